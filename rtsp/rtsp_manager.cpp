#include "rtsp/rtsp_manager.h"

#include "core/config.h"
#include "core/log.h"

RTSPManager rtspManager;

std::string RTSPManager::start() {
    if (!Config::mRtspEnable) {
        log_info("the rtsp server disable");
        return {};
    }
    log_info("the rtsp server ip: %s, port is: %d",
             Config::mRtspIP.empty() ? (Config::mHasIPv6 ? "::" : "0.0.0.0") : Config::mRtspIP.c_str(), Config::mRtspPort);
    return m_listener.open(Config::mRtspIP, Config::mRtspPort);
}

std::string RTSPManager::stop() {
    if (!Config::mRtspEnable) {
        log_info("the rtsp server disable");
        return {};
    }
    log_info("the rtsp server stop");
    m_listener.close();
    return {};
}
