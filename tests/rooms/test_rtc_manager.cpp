#include <gtest/gtest.h>

#include "net/ssl_socket.h"
#include "rooms/rtc_manager.h"
#include "rtc/dtls_socket.h"

// The WebRTC state lives from start to stop, and again after a restart.
TEST(RtcManager, StartAndStopCarryTheWebRtcState) {
    RtcManager m;
    EXPECT_NE(dtls::DtlsSocketContext::IsInit(), 0);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(m.start(), "") << round;
        EXPECT_EQ(m.start(), "");  // a second start keeps what the first made
        EXPECT_EQ(dtls::DtlsSocketContext::IsInit(), 0);
        EXPECT_EQ(m.stop(), "");
        EXPECT_NE(dtls::DtlsSocketContext::IsInit(), 0);
        EXPECT_EQ(m.stop(), "");
    }
}

// A configured certificate that cannot be used fails the start, and undoes it.
TEST(RtcManager, UnusableConfiguredCertificateFailsTheStart) {
    const std::string key = Ferrolite::CSSLSocket::s_sServerKey, cert = Ferrolite::CSSLSocket::s_sServerCert;
    Ferrolite::CSSLSocket::s_sServerKey = "/nonexistent/key.pem";
    Ferrolite::CSSLSocket::s_sServerCert = "/nonexistent/cert.pem";
    RtcManager m;
    EXPECT_EQ(m.start(), "inital dtls socket context failed!");
    EXPECT_NE(dtls::DtlsSocketContext::IsInit(), 0);
    EXPECT_EQ(m.stop(), "");
    Ferrolite::CSSLSocket::s_sServerKey = key;
    Ferrolite::CSSLSocket::s_sServerCert = cert;
    ASSERT_EQ(m.start(), "");
    EXPECT_EQ(m.stop(), "");
}
