// The WebRTC members of the HTTP service: its stream registry and the
// binding of ICE-TCP connections, built here beside the endpoints they
// drive.
#include <openssl/rand.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "core/log.h"
#include "http/http_manager.h"
#include "rtc/http_webrtc.h"
#include "rtc/rtc_farewell.h"
#include "rtc/rtc_transport.h"

namespace {

// Lookups and inserts by URL in the registry all use this key, so that an add and a later delete
// of one stream meet at the same entry.
std::string key_of(const std::string& url) {
    std::string key;
    whxp_parse_path(url, key);
    return key;
}

// Callers take the player out of its application and its id out of m_rtcIds first, as nothing can
// read the object afterwards.
void delete_player(WebRtcWhepEndpoint* p, const std::string& url) {
    log_info("http-manager delete player(obj: %p, url: %s)!", static_cast<void*>(p), url.c_str());
    delete p;
}

}  // namespace

// Draws a random positive 63-bit id and reserves it in m_rtcIds; a zero or an id already taken is
// drawn again. Returns 0 when the random source fails, which callers report as no_memory. Both
// callers hold m_rtcLock, which guards the set, and whoever ends the endpoint must erase its id.
int64_t HTTPManager::new_endpoint_id() {
    for (;;) {
        uint64_t r = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return 0;
        const int64_t id = static_cast<int64_t>(r & 0x7FFFFFFFFFFFFFFFull);
        if (id > 0 && m_rtcIds.insert(id).second) return id;
    }
}

// The lock is held from the lookup to the insert, so two offers for one URL cannot both create a
// stream. On success the registry owns the publisher until the stream ends; on failure it is not
// deleted here and stays with the caller.
rtc_place HTTPManager::add_publish(const std::string& url, WebRtcWhipEndpoint* publisher, std::string& answer,
                                   int64_t* id) {
    const std::string key = key_of(url);
    CAutoLock lock(m_rtcLock);
    auto it = m_rtcApps.find(key);
    if (it != m_rtcApps.end() && it->second->has_publish()) {
        log_info("http-manager has exist publisher(obj: %p, url: %s)!", static_cast<void*>(it->second->publisher()),
                 url.c_str());
        return rtc_place::exists;
    }
    // every application in the registry has a publisher
    HttpWebRtcApplication* app = new (std::nothrow) HttpWebRtcApplication();
    if (!app) {
        log_info("http-manager add application(url: %s) failed(no memory)!", url.c_str());
        return rtc_place::no_memory;
    }
    if (!app->inital(url)) {
        log_error("http-manager add application(url: %s) failed(no media port)!", url.c_str());
        delete app;
        return rtc_place::no_port;
    }
    publisher->id = new_endpoint_id();
    // No id was reserved in this case, so only the application has to be undone.
    if (publisher->id == 0) {
        delete app;
        return rtc_place::no_memory;
    }
    app->add_publish(publisher);
    // The answer is asked for once the publisher is attached, but before the stream enters
    // m_rtcApps, so a stream that could not be answered is never found by others.
    answer = publisher->answer_sdp();
    if (answer.empty()) {
        // the offer left nothing to answer: the stream is not created
        app->del_publish(publisher);
        // The publisher outlives this failure and the application does not, so its transport is
        // dropped before the application is deleted.
        publisher->drop_transport();
        m_rtcIds.erase(publisher->id);
        delete app;
        return rtc_place::bad_sdp;
    }
    m_rtcApps[key] = app;
    if (!publisher->miss.empty())
        log_info("webrtc whip( %s ) offer taken in part( %s )", url.c_str(), publisher->miss.c_str());
    if (id) *id = publisher->id;
    log_info("http-manager add application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
    log_info("http-manager add publisher(obj: %p, url: %s)!", static_cast<void*>(publisher), url.c_str());
    return rtc_place::ok;
}

// Works in two halves: under the lock the stream leaves the registry, then it is torn down
// unlocked. From the first half on, lookups miss it and the URL can be published again.
bool HTTPManager::del_publish(const std::string& url, int64_t id) {
    const std::string key = key_of(url);
    CAutoLock lock(m_rtcLock);
    auto it = m_rtcApps.find(key);
    if (it == m_rtcApps.end()) {
        log_info("http-manager delete publisher(obj: %p, url: %s) failed!", static_cast<void*>(nullptr), url.c_str());
        return false;
    }
    HttpWebRtcApplication* app = it->second;
    WebRtcWhipEndpoint* publisher = app->publisher();
    // The id must be that of the current publisher, so a late delete meant for an earlier one
    // cannot end the stream that took over its URL.
    if (!publisher || publisher->id != id) {
        log_info("http-manager delete publisher(obj: %p, url: %s) failed(notfound)!", static_cast<void*>(publisher),
                 url.c_str());
        return false;
    }
    m_rtcApps.erase(it);
    m_rtcIds.erase(publisher->id);
    // Raised under the same lock that covers the erase: webrtc_stop_all either finds the stream in
    // the map or sees this count above zero and waits.
    m_rtcEnding.fetch_add(1);
    lock.unlock();
    // out of the registry, the stream's port is stopped without the lock:
    // its threads' joins would hold every other offer and answer meanwhile
    app->del_publish(publisher);
    std::deque<WebRtcWhepEndpoint*> players;
    app->recycle(players);
    // The application is destroyed before the endpoints it served are deleted, and is itself
    // deleted last.
    app->destroy();
    if (!players.empty()) {
        // The lock is taken again just for the shared id set, and before the players are deleted,
        // since their ids are read from them.
        CAutoLock ids(m_rtcLock);
        for (WebRtcWhepEndpoint* p : players) m_rtcIds.erase(p->id);
    }
    for (WebRtcWhepEndpoint* p : players) delete_player(p, url);
    log_info("http-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(publisher), url.c_str());
    delete publisher;
    log_info("http-manager delete application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
    delete app;
    // Comes after the last delete, because webrtc_stop_all takes zero to mean that nothing is
    // still being torn down.
    m_rtcEnding.fetch_sub(1);
    return true;
}

// A player can only join a stream that has a publisher. As with add_publish, a refused player is
// not deleted here and remains the caller's.
rtc_place HTTPManager::add_player(const std::string& url, WebRtcWhepEndpoint* player, std::string& answer,
                                  int64_t* id) {
    const std::string key = key_of(url);
    CAutoLock lock(m_rtcLock);
    auto it = m_rtcApps.find(key);
    if (it == m_rtcApps.end() || !it->second->has_publish()) {
        log_info("http-manager add application(url: %s) failed(no application)!", url.c_str());
        return rtc_place::no_stream;
    }
    HttpWebRtcApplication* app = it->second;
    player->id = new_endpoint_id();
    if (player->id == 0) return rtc_place::no_memory;
    app->add_player(player);
    answer = player->answer_sdp();
    if (answer.empty()) {
        // Undoes the steps above: out of the application, transport dropped, id released. The
        // stream itself goes on.
        app->del_player(player);
        player->drop_transport();
        m_rtcIds.erase(player->id);
        return rtc_place::bad_sdp;
    }
    if (!player->miss.empty())
        log_info("webrtc whep( %s ) offer taken in part( %s )", url.c_str(), player->miss.c_str());
    if (id) *id = player->id;
    log_info("http-manager add player(obj: %p, url: %s)!", static_cast<void*>(player), url.c_str());
    return rtc_place::ok;
}

// Unlike del_publish this stays under the lock to the end, as the application keeps running and is
// not destroyed.
bool HTTPManager::del_player(const std::string& url, int64_t id) {
    const std::string key = key_of(url);
    CAutoLock lock(m_rtcLock);
    auto it = m_rtcApps.find(key);
    if (it == m_rtcApps.end()) {
        log_info("http-manager delete player(obj: %p, url: %s) failed.", static_cast<void*>(nullptr), url.c_str());
        return false;
    }
    WebRtcWhepEndpoint* player = it->second->find_player(id);
    if (!player || !it->second->del_player(player)) return false;
    // The id is released before the delete, since it is read from the player.
    m_rtcIds.erase(player->id);
    delete_player(player, url);
    return true;
}

bool HTTPManager::has_publish(const std::string& url) {
    const std::string key = key_of(url);
    CAutoLock lock(m_rtcLock);
    auto it = m_rtcApps.find(key);
    return it != m_rtcApps.end() && it->second->has_publish();
}

// Counts applications, which equals publishers because a stream enters the registry only with one.
int HTTPManager::get_publish_count() {
    CAutoLock lock(m_rtcLock);
    return static_cast<int>(m_rtcApps.size());
}

std::deque<std::string> HTTPManager::get_whip_list() {
    std::deque<std::string> out;
    CAutoLock lock(m_rtcLock);
    for (auto& [key, app] : m_rtcApps) {
        WebRtcWhipEndpoint* pub = app->publisher();
        // Joined with a semicolon here, while get_all_session uses a slash: "live;cam" against
        // "live/cam".
        if (pub) out.push_back(pub->app + ";" + pub->name);
    }
    return out;
}

std::deque<std::string> HTTPManager::get_all_application() {
    std::deque<std::string> out;
    CAutoLock lock(m_rtcLock);
    for (auto& [key, app] : m_rtcApps) out.push_back(app->url());
    return out;
}

whip_app_info HTTPManager::get_all_session(const std::string& url) {
    whip_app_info info;
    const std::string key = key_of(url);
    CAutoLock lock(m_rtcLock);
    auto it = m_rtcApps.find(key);
    // An unknown URL yields the default-constructed info, not an error.
    if (it == m_rtcApps.end()) return info;
    info.application = it->second;
    info.url = it->second->url();
    WebRtcWhipEndpoint* pub = it->second->publisher();
    if (pub) info.name = pub->app + "/" + pub->name;
    return info;
}

namespace {

// silence: the inactivity rule, else the ICE deadline
void end_streams(HTTPManager& m, int64_t now, bool silence) {
    // What is needed to finish a stream once it has left the map: the URL is copied for the log
    // lines, and the players go down with their application.
    struct ended {
        HttpWebRtcApplication* app;
        std::string url;
        std::deque<WebRtcWhepEndpoint*> players;
    };
    std::vector<ended> gone;
    // Players that ended while their stream goes on, each with the URL for its log line.
    std::deque<std::pair<std::string, WebRtcWhepEndpoint*>> left;
    {
        CAutoLock lock(m.m_rtcLock);
        for (auto it = m.m_rtcApps.begin(); it != m.m_rtcApps.end();) {
            HttpWebRtcApplication* app = it->second;
            std::deque<WebRtcWhepEndpoint*> players;
            // Either rule reports whether the whole stream is over and fills players with those to
            // delete, which can happen without the stream ending.
            const bool over = silence ? app->time_loop(now, players) : app->end_unconnected(now, players);
            for (WebRtcWhepEndpoint* p : players) m.m_rtcIds.erase(p->id);
            if (over) {
                WebRtcWhipEndpoint* pub = app->publisher();
                if (pub) m.m_rtcIds.erase(pub->id);
                gone.push_back({app, app->url(), std::move(players)});
                // erase returns the next entry, so the increment below must be skipped.
                it = m.m_rtcApps.erase(it);
                continue;
            }
            for (WebRtcWhepEndpoint* p : players) left.emplace_back(app->url(), p);
            ++it;
        }
        // One count for the whole pass, raised before the lock is released so that webrtc_stop_all
        // cannot miss it. The test is repeated at the end, and neither list changes in between, so
        // up and down stay paired.
        if (!gone.empty() || !left.empty()) m.m_rtcEnding.fetch_add(1);
    }
    // Stopping a stream's port joins its threads: with the registry locked,
    // a burst of ended streams would hold every offer and answer meanwhile.
    for (auto& [url, p] : left) delete_player(p, url);
    for (ended& e : gone) {
        e.app->destroy();
        for (WebRtcWhepEndpoint* p : e.players) delete_player(p, e.url);
        // The publisher was not detached, so the application still gives it; it is fetched and
        // deleted before the application goes.
        WebRtcWhipEndpoint* pub = e.app->publisher();
        log_info("http-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(pub), e.url.c_str());
        delete pub;
        log_info("http-manager delete application(obj: %p, url: %s)!", static_cast<void*>(e.app), e.url.c_str());
        delete e.app;
    }
    if (!gone.empty() || !left.empty()) m.m_rtcEnding.fetch_sub(1);
}

}  // namespace

void HTTPManager::webrtc_time_loop(int64_t now) { end_streams(*this, now, true); }

void HTTPManager::webrtc_end_unconnected(int64_t now) { end_streams(*this, now, false); }

// Ends all streams and returns only when teardowns begun by other threads are done as well.
void HTTPManager::webrtc_stop_all() {
    std::unordered_map<std::string, HttpWebRtcApplication*> apps;
    {
        CAutoLock lock(m_rtcLock);
        // The swap empties the registry in one step, so no other call can find these streams and
        // the slow teardown runs without the lock.
        apps.swap(m_rtcApps);
        m_rtcIds.clear();
    }
    for (auto& [key, app] : apps) {
        const std::string url = app->url();
        std::deque<WebRtcWhepEndpoint*> players;
        // Fetched before it is detached, as the pointer is needed for the delete further down.
        WebRtcWhipEndpoint* pub = app->publisher();
        if (pub) app->del_publish(pub);
        app->recycle(players);
        app->destroy();
        for (WebRtcWhepEndpoint* p : players) delete_player(p, url);
        log_info("http-manager delete publisher(obj: %p, url: %s)!", static_cast<void*>(pub), url.c_str());
        delete pub;
        log_info("http-manager delete application(obj: %p, url: %s)!", static_cast<void*>(app), url.c_str());
        delete app;
    }
    // what an ending elsewhere took out stops before the service's stop returns
    while (m_rtcEnding.load() > 0) usleep(1000);
    // Cleared after the wait, so no teardown counted in m_rtcEnding is still running at this
    // point.
    webrtc_farewells().clear();
}
