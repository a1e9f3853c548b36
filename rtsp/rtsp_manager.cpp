#include "rtsp/rtsp_manager.h"

#include <new>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "media/media_url.h"
#include "net/server_base.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_session.h"

RTSPManager rtspManager;

RTSPManager::RTSPManager() { m_lock.init(); }

// at process exit the applications are left to the system
RTSPManager::~RTSPManager() { m_apps.clear(); }

std::string RTSPManager::stream_key(const std::string& url) {
    const std::string live = to_live_url(url);
    if (live.empty()) return std::string();
    std::string key;
    rtsp_parse_path(live, key);
    return key;
}

RTSPApplication* RTSPManager::find_or_create(const std::string& key, const std::string& url) {
    auto it = m_apps.find(key);
    if (it != m_apps.end()) return it->second;
    auto* app = new (std::nothrow) RTSPApplication();
    if (!app) {
        log_error("rtsp-manager add application(url: %s) failed(no memory)!", url.c_str());
        return nullptr;
    }
    app->inital(url);
    try {
        m_apps.emplace(key, app);
    } catch (...) {
        delete app;
        log_error("rtsp-manager add application(url: %s) failed(no memory)!", url.c_str());
        return nullptr;
    }
    log_info("rtsp-manager add application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
    return app;
}

bool RTSPManager::add_publish(const std::string& url, RTSPSession* session) {
    const std::string live = to_live_url(url);
    if (live.empty()) {
        log_error("rtsp-manager bad url publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
        return false;
    }
    if (session && !session->is_rtmp() && rtmpManager.max_publisher()) {
        log_error("rtsp-manager add application(url: %s) failed( maxcount )!", url.c_str());
        return false;
    }
    std::string key;
    rtsp_parse_path(live, key);
    std::unique_lock<std::mutex> ingest(m_ingestLock, std::defer_lock);
    if (session && !session->is_rtmp()) ingest.lock();
    RTSPApplication* app = nullptr;
    {
        CAutoLock g(m_lock);
        auto it = m_apps.find(key);
        if (it != m_apps.end() && it->second->has_publish()) {
            log_error("rtsp-manager has exist publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
            return false;
        }
        app = find_or_create(key, url);
        if (!app) return false;
        app->set_url(url);
        app->add_publish(session);
        log_info("rtsp-manager add publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
    }
    // The bridge enters the hub, so it runs with no RTSP lock held. The
    // application stays: only this session's own close (on this thread)
    // can take its publisher away.
    app->start_ingest(session, url);
    return true;
}

bool RTSPManager::add_player(const std::string& url, RTSPSession* session) {
    const std::string key = stream_key(url);
    CAutoLock g(m_lock);
    auto it = m_apps.find(key);
    if (it == m_apps.end() || !it->second->has_publish()) return false;
    it->second->add_player(session);
    log_info("rtsp-manager add player(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
    return true;
}

bool RTSPManager::has_publish(const std::string& url) {
    const std::string key = stream_key(url);
    CAutoLock g(m_lock);
    auto it = m_apps.find(key);
    return it != m_apps.end() && it->second->has_publish();
}

bool RTSPManager::del_publish(const std::string& url, RTSPSession* session) {
    const std::string key = stream_key(url);
    std::unique_lock<std::mutex> ingest(m_ingestLock, std::defer_lock);
    if (session && !session->is_rtmp()) ingest.lock();
    RTSPApplication* app = nullptr;
    {
        CAutoLock g(m_lock);
        auto it = m_apps.find(key);
        if (it == m_apps.end()) {
            log_error("rtsp-manager delete publisher(obj: %p, url: %s) failed!", static_cast<void*>(session), url.c_str());
            return false;
        }
        app = it->second;
        if (!app->is_publisher(session)) {
            log_error("rtsp-manager delete publisher(obj: %p, url: %s) failed(notfound)!", static_cast<void*>(session),
                      url.c_str());
            return false;
        }
    }
    // The ingest thread feeds the hub: it stops before any RTSP lock is
    // taken again. The application cannot go meanwhile, the session still
    // being its publisher.
    app->stop_ingest(session);
    RTMPSession* hub = nullptr;
    std::string hub_url;
    RTSPApplication* recycled = nullptr;
    {
        CAutoLock g(m_lock);
        app->del_publish(session, &hub, &hub_url);
        log_info("rtsp-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
        if (app->can_recycle()) {
            app->unInital();
            log_info("rtsp-manager delete application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
            m_apps.erase(key);
            recycled = app;
        }
    }
    delete recycled;
    if (hub) {
        rtmpManager.delete_publisher(hub_url, hub);
        delete hub;
    }
    return true;
}

void RTSPManager::end_ingests() {
    std::lock_guard<std::mutex> ingest(m_ingestLock);
    // Only an announcing publisher's leave takes its application away, and
    // that waits for the ingest lock: the ones listed stay.
    std::vector<RTSPApplication*> apps;
    {
        CAutoLock g(m_lock);
        for (auto& kv : m_apps)
            if (kv.second->has_ingest()) apps.push_back(kv.second);
    }
    for (RTSPApplication* app : apps) {
        RTMPSession* hub = nullptr;
        std::string hub_url;
        app->end_ingest(&hub, &hub_url);
        if (hub) {
            rtmpManager.delete_publisher(hub_url, hub);
            delete hub;
        }
    }
}

bool RTSPManager::del_player(const std::string& url, RTSPSession* session) {
    const std::string key = stream_key(url);
    RTSPApplication* recycled = nullptr;
    {
        CAutoLock g(m_lock);
        auto it = m_apps.find(key);
        if (it == m_apps.end()) {
            log_error("rtsp-manager delete player(obj: %p, url: %s) failed.", static_cast<void*>(session), url.c_str());
            return false;
        }
        RTSPApplication* app = it->second;
        if (!app->del_player(session)) {
            log_error("rtsp-manager delete player(obj: %p, url: %s) failed(notfound).", static_cast<void*>(session),
                      url.c_str());
            return false;
        }
        log_info("rtsp-manager delete player(obj: %p, url: %s)!", static_cast<void*>(session), url.c_str());
        if (app->can_recycle()) {
            app->unInital();
            log_info("rtsp-manager delete application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
            m_apps.erase(it);
            recycled = app;
        }
    }
    delete recycled;
    return true;
}

std::deque<std::string> RTSPManager::get_all_application() {
    std::deque<std::string> out;
    CAutoLock g(m_lock);
    for (auto& kv : m_apps) out.push_back(kv.second->get_url());
    return out;
}

std::deque<rtmp_node> RTSPManager::get_all_session(const std::string& key) {
    CAutoLock g(m_lock);
    auto it = m_apps.find(key);
    return it == m_apps.end() ? std::deque<rtmp_node>() : it->second->get_all_session();
}

size_t RTSPManager::application_count() {
    CAutoLock g(m_lock);
    return m_apps.size();
}

void RTSPManager::time_loop() {
    if (!Config::mRtspEnable) return;
    {
        CAutoLock g(m_lock);
        for (auto& kv : m_apps) kv.second->time_loop();
    }
    m_server.close_idle();
}

std::string RTSPManager::dump_info() {
    std::string out = "------------------------------------ rtsp-manager ------------------------------------\r\n";
    out += "the rtsp socket count is : " + std::to_string(m_server.getSockCount()) + "\r\n";
    {
        CAutoLock g(m_lock);
        out += "the application count: " + std::to_string(m_apps.size()) + "\r\n";
        for (auto& kv : m_apps) out += "  url: " + kv.first + "\r\n";
    }
    out += "\r\n";
    return out;
}

std::string RTSPManager::start() {
    if (!Config::mRtspEnable) {
        log_info("the rtsp server disable");
        return {};
    }
    log_info("the rtsp server ip: %s, port is: %d",
             Config::mRtspIP.empty() ? (Config::mHasIPv6 ? "::" : "0.0.0.0") : Config::mRtspIP.c_str(), Config::mRtspPort);
    std::string r = m_server.start(Config::mRtspIP, Config::mRtspPort, 16);
    if (r.empty()) Config::mRtspIP = m_server.get_ip(std::string());
    return r;
}

std::string RTSPManager::stop() {
    if (!Config::mRtspEnable) {
        log_info("the rtsp server disable");
        return {};
    }
    log_info("the rtsp server stop");
    return m_server.stop();
}
