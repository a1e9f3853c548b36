#include "http/http_manager.h"

#include "core/config.h"
#include "core/log.h"
#include "net/base_sock.h"
#include "net/ssl_socket.h"

HTTPManager httpManager;

void HTTPManager::release() {
    m_https.close();
    m_http.close();
    if (m_sockRef) {
        Ferrolite::CBaseSock::unInital();
        m_sockRef = false;
    }
}

std::string HTTPManager::start() {
    if (!Config::mHttpEnable && !Config::mHttpSSL) {
        log_info("the http server disable");
        return "the http server disable\r\n";
    }
    Ferrolite::CBaseSock::inital();
    m_sockRef = true;
    if (Config::mHttpSSL) {
        if (Ferrolite::CSSLSocket::hasKeyCert(false) != 0) {
            release();
            return "the https server must config key & cert.";
        }
        std::string ip = Config::mHttpIP;
        std::string err = m_https.open(ip, Config::mHttpsPort);
        if (!err.empty()) {
            log_info("the https server start failed.");
            release();
            return err;
        }
        log_info("the https server ip: %s, port is: %d", ip.c_str(), Config::mHttpsPort);
    }
    if (Config::mHttpEnable) {
        std::string ip = Config::mHttpIP;
        std::string err = m_http.open(ip, Config::mHttpPort);
        if (!err.empty()) {
            log_info("the http server start failed.");
            release();
            return err;
        }
        log_info("the http server ip: %s, port is: %d", ip.c_str(), Config::mHttpPort);
    }
    if (Config::mTurnEnable) log_info("the webrtc tcp server is not available in this build, skipped");
    return {};
}

std::string HTTPManager::stop() {
    if (!Config::mHttpEnable && !Config::mHttpSSL) {
        log_info("the http server disable");
        return "the http server disable\r\n";
    }
    release();
    log_info("the http server stop");
    log_info("the turn server stop");
    return {};
}
