/*
 * Brings the signalling service's shared parts up and down for one global instance. start() opens
 * the store and the hash pool first, then crypto, DTLS and SRTP; when one of these three fails,
 * the earlier ones of them are undone and an error text comes back, while the store is left as it
 * is. stop() takes down what is up.
 */
#include "rooms/rtc_manager.h"

#include "core/log.h"
#include "net/ssl_socket.h"
#include "rtc/dtls_socket.h"
#include "rtc/rtc_crypto.h"
#include "rtc/srtp_channel.h"

RtcManager rtcManager;

RtcManager::RtcManager() {
    m_userLock.init();
    m_roomLock.init();
    m_cameras.lock.init();
    m_monitors.lock.init();
    m_handleLock.init();
}

RtcManager::~RtcManager() { close_store(); }

std::string RtcManager::start() {
    if (m_started) return {};
    install_hooks();
    // accounts and rooms need no WebRTC: the store opens whatever follows
    open_store("ims.db", "ice_server.json");
    if (!m_hashPool.start()) log_error("rtc-manager hash pool failed: passwords are hashed inline");
    // Set before the WebRTC steps, so after a failure there stop() still closes the store.
    m_started = true;
    if (rtc::Crypto::ClassInit() != 0) return "inital crypto failed!";
    if (const int r = dtls::DtlsSocketContext::Init(); r != 0) {
        log_error("rtc-manager dtls certificate failed(%d)", r);
        rtc::Crypto::ClassDestroy();
        return "inital dtls socket context failed!";
    }
    if (srtp_rtc::SrtpChannel::inital() != 0) {
        dtls::DtlsSocketContext::Destroy();
        rtc::Crypto::ClassDestroy();
        return "inital srtp channel failed!";
    }
    m_webrtc = true;
    if (Ferrolite::CSSLSocket::s_sServerCert.empty()) log_info("rtc-manager build self-signed certificate.");
    return {};
}

std::string RtcManager::stop() {
    if (!m_started) return {};
    m_started = false;
    // the connections are gone: what still waits to be hashed has no one to answer
    m_hashPool.stop();
    // The pool has joined its threads by now, so none of its jobs is running while the store
    // closes.
    close_store();
    // Set only when all three WebRTC steps succeeded; a failed start has already undone its own.
    if (m_webrtc) {
        m_webrtc = false;
        dtls::DtlsSocketContext::Destroy();
        rtc::Crypto::ClassDestroy();
        srtp_rtc::SrtpChannel::unInital();
    }
    return {};
}
