#include "im/im_manager.h"

#include "core/config.h"
#include "core/log.h"

IMManager imManager;

std::string IMManager::start() {
    if (!Config::mImsEnable) {
        log_info("the ims server disable");
        return {};
    }
    std::string err = m_tcp.open(Config::mImIP, Config::mImTcpPort);
    if (!err.empty()) {
        log_info("the ims server start failed.");
        return err;
    }
    log_info("the ims server ip: %s, port is: %d", Config::mImIP.c_str(), Config::mImTcpPort);
    std::string udp_ip = Config::mImIP;
    err = m_udp.open(udp_ip, Config::mImUdpPort);
    if (!err.empty()) {
        m_tcp.close();
        return err;
    }
    return {};
}

std::string IMManager::stop() {
    if (!Config::mImsEnable) {
        log_info("the ims server disable");
        return {};
    }
    m_tcp.close();
    m_udp.close();
    return {};
}
