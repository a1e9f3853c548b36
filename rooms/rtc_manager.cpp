#include "rooms/rtc_manager.h"

#include "core/log.h"

RtcManager rtcManager;

RtcManager::RtcManager() {
    m_userLock.init();
    m_roomLock.init();
}

RtcManager::~RtcManager() { close_store(); }

std::string RtcManager::start() {
    install_hooks();
    // the process-wide WebRTC state is set up here, before the store opens
    open_store("ims.db", "ice_server.json");
    m_started = true;
    return {};
}

std::string RtcManager::stop() {
    close_store();
    m_started = false;
    return {};
}
