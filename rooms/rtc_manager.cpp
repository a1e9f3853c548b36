#include "rooms/rtc_manager.h"

#include "core/log.h"
#include "net/ssl_socket.h"
#include "rtc/dtls_socket.h"
#include "rtc/rtc_crypto.h"
#include "rtc/srtp_channel.h"

RtcManager rtcManager;

std::string RtcManager::start() {
    if (m_started) return {};
    if (rtc::Crypto::ClassInit() != 0) return "inital crypto failed!";
    if (dtls::DtlsSocketContext::Init() != 0) {
        rtc::Crypto::ClassDestroy();
        return "inital dtls socket context failed!";
    }
    if (srtp_rtc::SrtpChannel::inital() != 0) {
        dtls::DtlsSocketContext::Destroy();
        rtc::Crypto::ClassDestroy();
        return "inital srtp channel failed!";
    }
    m_started = true;
    if (Ferrolite::CSSLSocket::s_sServerCert.empty()) log_info("rtc-manager build self-signed certificate.");
    return {};
}

std::string RtcManager::stop() {
    if (!m_started) return {};
    m_started = false;
    dtls::DtlsSocketContext::Destroy();
    rtc::Crypto::ClassDestroy();
    srtp_rtc::SrtpChannel::unInital();
    return {};
}
