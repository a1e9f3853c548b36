#include "srt/srt_manager.h"

#include "core/config.h"
#include "core/log.h"

SRTManager srtManager;

std::string SRTManager::start() {
    if (!Config::mSrtEnable) {
        log_info("the srt server disable");
        return {};
    }
    log_info("the srt server ip: %s, port is: %d",
             Config::mSrtIP.empty() ? (Config::mHasIPv6 ? "::" : "0.0.0.0") : Config::mSrtIP.c_str(), Config::mSrtPort);
    return m_listener.open(Config::mSrtIP, Config::mSrtPort);
}

std::string SRTManager::stop() {
    if (!Config::mSrtEnable) {
        log_info("the srt server disable");
        return {};
    }
    log_info("the srt server stop");
    m_listener.close();
    return {};
}
