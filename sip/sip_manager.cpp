#include "sip/sip_manager.h"

#include "core/config.h"
#include "core/log.h"

SIPManager sipManager;

std::string SIPManager::start() {
    if (!Config::mSipEnable) {
        log_info("the sip server disable");
        return {};
    }
    log_info("the sip server ip: %s, port is: %d",
             Config::mSipIP.empty() ? (Config::mHasIPv6 ? "::" : "0.0.0.0") : Config::mSipIP.c_str(), Config::mSipPort);
    return Config::mSipMode == "tcp" ? m_tcp.open(Config::mSipIP, Config::mSipPort)
                                      : m_udp.open(Config::mSipIP, Config::mSipPort);
}

std::string SIPManager::stop() {
    if (!Config::mSipEnable) {
        log_info("the sip server disable");
        return {};
    }
    log_info("the sip server stop");
    m_tcp.close();
    m_udp.close();
    return {};
}
