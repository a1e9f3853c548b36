/*
 * Keeps the map from stream key to SRTApplication and ties SRT publishers and players to the RTMP
 * hub. An application is made by whichever comes first, publisher or player, and is removed when
 * one leaves and can_recycle() agrees. m_lock guards the map; m_ingestLock serialises the joining
 * and leaving of encoders, the endpoints with a socket, and is taken before m_lock. The hub's
 * locks also come before m_lock, so the calls into rtmpManager and the bridging are made with
 * m_lock released. start() and stop() bracket the SRT library around the listener.
 */
#include "srt/srt_manager.h"

#include <srt/srt.h>

#include <cinttypes>
#include <new>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "media/media_url.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "srt/srt_application.h"
#include "srt/srt_endpoint.h"

SRTManager srtManager;

SRTManager::SRTManager() { m_lock.init(); }

// After stop() the map is already empty and this does nothing; otherwise the applications owned
// here are freed now.
SRTManager::~SRTManager() { recycle(); }

bool SRTManager::srt_parse_path(const std::string& url, std::string& key) {
    key = url;
    if (url.find("srt://") == std::string::npos) return false;
    key.erase(0, 6);
    const auto slash = key.find('/');
    if (slash == std::string::npos) return false;
    key.erase(0, slash + 1);
    const auto q = key.find('?');
    if (q != std::string::npos) key.erase(q);
    return true;
}

// The parse result is ignored, so a URL it rejects still maps to a key, namely whatever the parse
// left there.
std::string SRTManager::stream_key(const std::string& url) {
    std::string key;
    srt_parse_path(to_live_url(url), key);
    return key;
}

bool SRTManager::add_publish(SRTEndpoint* s) {
    const std::string u = s->get_url(true);
    const std::string key = stream_key(u);
    // Held until bridge_start() has returned, so no other encoder's join or leave and no
    // end_ingests() runs between the limit check and the hub join. The converter has no socket and
    // skips both the lock and the limit.
    std::unique_lock<std::mutex> ingest(m_ingestLock, std::defer_lock);
    if (s->get_sock() != -1) ingest.lock();
    if (s->get_sock() != -1 && rtmpManager.max_publisher()) {
        log_info("srt-manager add application(url: %s) failed( maxcount )!", u.c_str());
        return false;
    }
    SRTApplication* app;
    {
        CAutoLock g(m_lock);
        auto it = m_apps.find(key);
        if (it != m_apps.end()) {
            app = it->second;
            // An application may exist without a publisher because players came first; the
            // publisher then joins them. A second publisher for the same key is refused.
            if (app->has_publish()) {
                log_info("srt-manager has exist publisher(obj: %p, url: %s)!", static_cast<void*>(s), u.c_str());
                return false;
            }
        } else {
            app = new (std::nothrow) SRTApplication();
            if (!app) {
                log_info("srt-manager add application(url: %s) failed(no memory)!", u.c_str());
                return false;
            }
            app->inital(u);
            m_apps.emplace(key, app);
            log_info("srt-manager add application(obj: %p, url: %s)!", static_cast<void*>(app), u.c_str());
        }
        app->add_publish(s);
        log_info("srt-manager add publisher(obj: %p, url: %s)!", static_cast<void*>(s), u.c_str());
    }
    // into the hub only now: the hub takes its locks before ours. The
    // application stays: only this endpoint's own del_publish removes it.
    if (s->get_sock() != -1) app->bridge_start(s);
    return true;
}

bool SRTManager::add_player(SRTEndpoint* s) {
    const std::string u = s->get_url(true);
    const std::string key = stream_key(u);
    // With SRT output off, a player is still welcome if an SRT publisher feeds the key, or if
    // nobody publishes yet; only a stream held by the hub alone is refused.
    if (!Config::mHasSrt && !has_srt_publisher(key)) {
        // the hub makes no SRT output of its streams: a player of one held
        // there would wait for ever. Asked with no lock of ours held, as
        // the hub's locks come first.
        media_url address;
        if (address.parse(u) && rtmpManager.has_publisher(address.rtmp_url())) {
            log_info("srt-manager add player(obj: %p, url: %s) failed( no srt output )!", static_cast<void*>(s),
                     u.c_str());
            return false;
        }
    }
    CAutoLock g(m_lock);
    auto it = m_apps.find(key);
    SRTApplication* app;
    if (it != m_apps.end()) {
        app = it->second;
    } else {
        app = new (std::nothrow) SRTApplication();
        if (!app) {
            log_info("srt-manager add application(url: %s) failed(no memory)!", u.c_str());
            return false;
        }
        app->inital(u);
        m_apps.emplace(key, app);
        log_info("srt-manager add application(obj: %p, url: %s)!", static_cast<void*>(app), u.c_str());
    }
    app->add_player(s);
    log_info("srt-manager add player(obj: %p, url: %s)!", static_cast<void*>(s), u.c_str());
    return true;
}

bool SRTManager::has_srt_publisher(const std::string& key) {
    CAutoLock g(m_lock);
    auto it = m_apps.find(key);
    return it != m_apps.end() && it->second->has_publish();
}

// Works in three stages: the conversion thread is stopped, the endpoint is detached under m_lock,
// then the hub session and perhaps the application are destroyed with m_lock released.
bool SRTManager::del_publish(SRTEndpoint* s) {
    const std::string u = s->get_url(true);
    const std::string key = stream_key(u);
    std::unique_lock<std::mutex> ingest(m_ingestLock, std::defer_lock);
    if (s->get_sock() != -1) ingest.lock();
    // an encoder's conversion ends before any lock is taken: it feeds the hub
    if (s->get_sock() != -1) {
        CAutoLock g(m_lock);
        auto it = m_apps.find(key);
        SRTApplication* app = it != m_apps.end() ? it->second : nullptr;
        // An encoder refused as a second publisher finds the first one's application under the
        // same key. It never joined it, so this comparison keeps it from stopping the other's
        // thread.
        if (app && app == s->get_application()) {
            // Released before waiting: the conversion thread may be inside the hub, whose locks
            // come before this one, and waiting for it with m_lock held could deadlock.
            g.unlock();
            app->stop_thread(s);
        }
    }
    RTMPSession* hub = nullptr;
    SRTApplication* gone = nullptr;
    {
        CAutoLock g(m_lock);
        // Looked up afresh, as m_lock was released since the first search and the map may have
        // changed.
        auto it = m_apps.find(key);
        if (it == m_apps.end()) {
            log_info("srt-manager delete publisher(obj: %p, url: %s) failed!", static_cast<void*>(s), u.c_str());
            return false;
        }
        SRTApplication* app = it->second;
        if (!app->del_publish(s, &hub)) {
            log_info("srt-manager delete publisher(obj: %p, url: %s) failed(notfound)!", static_cast<void*>(s),
                     u.c_str());
            return false;
        }
        log_info("srt-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(s), u.c_str());
        if (app->can_recycle()) {
            log_info("srt-manager delete application(obj: %p, url: %s)!", static_cast<void*>(app), u.c_str());
            // Taken out of the map under the lock, so no later lookup can reach it, and deleted
            // only after the lock is released.
            m_apps.erase(it);
            gone = app;
        }
    }
    if (hub) {
        media_url address;
        address.parse(u);
        // del_publish() handed over the session, so it is freed here, but only after the hub was
        // told to drop it.
        rtmpManager.delete_publisher(address.rtmp_url(), hub);
        delete hub;
    }
    if (gone) {
        gone->unInital();
        delete gone;
    }
    return true;
}

// Needs neither the ingest lock nor the hub, as a player has no session there. The last one to
// leave can take the application with it if no publisher keeps it.
bool SRTManager::del_player(SRTEndpoint* s) {
    const std::string u = s->get_url(true);
    const std::string key = stream_key(u);
    SRTApplication* gone = nullptr;
    {
        CAutoLock g(m_lock);
        auto it = m_apps.find(key);
        if (it == m_apps.end()) {
            log_info("srt-manager delete player(obj: %p, url: %s) failed.", static_cast<void*>(s), u.c_str());
            return false;
        }
        SRTApplication* app = it->second;
        if (!app->del_player(s)) {
            log_info("srt-manager delete player(obj: %p, url: %s) failed(notfound).", static_cast<void*>(s),
                     u.c_str());
            return false;
        }
        log_info("srt-manager delete player(obj: %p, url: %s)!", static_cast<void*>(s), u.c_str());
        if (app->can_recycle()) {
            m_apps.erase(it);
            gone = app;
        }
    }
    if (gone) {
        gone->unInital();
        log_info("srt-manager delete application(obj: %p, url: %s)!", static_cast<void*>(gone), u.c_str());
        delete gone;
    }
    return true;
}

// Ends the hub side of each encoder's stream while its application stays in the map; the encoder's
// own del_publish() still has to remove that.
void SRTManager::end_ingests() {
    std::lock_guard<std::mutex> ingest(m_ingestLock);
    // An encoder's application goes only with that encoder's leave, which
    // waits for the ingest lock: the ones listed stay.
    std::vector<SRTApplication*> apps;
    {
        CAutoLock g(m_lock);
        for (auto& [key, app] : m_apps)
            if (app->has_publish() && !app->is_rtmp()) apps.push_back(app);
    }
    // The list was copied so that this loop can run without m_lock, as delete_publisher() takes
    // the hub's locks. end_ingest() fills in the URL the session is registered under and passes on
    // its ownership; null means there is nothing to drop.
    for (SRTApplication* app : apps) {
        std::string hub_url;
        if (RTMPSession* hub = app->end_ingest(hub_url)) {
            rtmpManager.delete_publisher(hub_url, hub);
            delete hub;
        }
    }
}

// Deletes only the applications not fed by a converter, yet empties the whole map, so a
// converter's later del_publish() finds no entry and returns false.
void SRTManager::recycle() {
    std::vector<SRTApplication*> owned;
    {
        CAutoLock g(m_lock);
        for (auto& [key, app] : m_apps)
            if (!app->is_rtmp()) owned.push_back(app);
        // the converter-fed ones stay with their converters
        m_apps.clear();
    }
    for (SRTApplication* app : owned) {
        app->unInital();
        delete app;
    }
}

bool SRTManager::has_publish(const std::string&) { return false; }

std::deque<std::string> SRTManager::get_all_application() {
    std::deque<std::string> out;
    CAutoLock g(m_lock);
    for (auto& [key, app] : m_apps) out.push_back(app->get_url());
    return out;
}

// The key has the form stream_key() yields, such as "live/a"; an unknown one gives an empty list.
std::deque<rtmp_node> SRTManager::get_all_session(const std::string& key) {
    CAutoLock g(m_lock);
    auto it = m_apps.find(key);
    if (it == m_apps.end()) return {};
    return it->second->get_all_session();
}

void SRTManager::time_loop() {
    {
        CAutoLock g(m_lock);
        for (auto& [key, app] : m_apps) app->time_loop();
    }
    // after the idle rule marked its publishers
    m_server.request_sweep();
}

bool SRTManager::is_run() { return m_server.isRun(); }

std::string SRTManager::dump_info() {
    std::string out = "------------------------------------ srt-manager ------------------------------------\r\n";
    out += "srt server socket count is : " + std::to_string(m_server.getSockCount()) + "\r\n";
    CAutoLock g(m_lock);
    char line[64];
    // The text takes 23 characters, a 64-bit count at most 20 and the line end 2, so with the
    // terminator 46 of the 64 bytes are used.
    snprintf(line, sizeof line, "the application count: %lu\r\n", static_cast<unsigned long>(m_apps.size()));
    out += line;
    for (auto& [key, app] : m_apps) out += "  url: " + key + "\r\n";
    return out;
}

// An empty string means success, and also that SRT is disabled; anything else is the server's
// error text. The library must be started before the server opens its socket, and is closed again
// if that fails.
std::string SRTManager::start() {
    if (!Config::mSrtEnable) {
        log_info("the srt server disable");
        return std::string();
    }
    srt_startup();
    const char* shown = !Config::mSrtIP.empty() ? Config::mSrtIP.c_str() : Config::mHasIPv6 ? "::" : "0.0.0.0";
    log_info("the srt server ip: %s, port is: %d", shown, static_cast<int>(Config::mSrtPort));
    std::string r = m_server.start(Config::mSrtIP, Config::mSrtPort);
    if (!r.empty())
        srt_cleanup();
    else
        Config::mSrtIP = m_server.get_ip();
    return r;
}

std::string SRTManager::stop() {
    if (!Config::mSrtEnable) {
        log_info("the srt server disable");
        return std::string();
    }
    log_info("the srt server stop");
    // The server goes first, because its thread relays messages into the applications that
    // recycle() deletes.
    std::string r = m_server.stop();
    // the connections go with their applications before the library closes
    // what is left
    recycle();
    srt_cleanup();
    return r;
}
