/*
 * Runs the HTTP service as a whole: it starts and stops the worker tasks, the two listeners and
 * the optional WebRTC and TURN parts in a fixed order, and undoes a start that fails half-way.
 * Worker 0 also sweeps the connections between its tasks. Authorisation is put to an outside HTTP
 * service, either blocking or through a pool that calls back. Viewers of HLS and DASH are counted
 * from the time of their last request, and time_loop clears out the old ones. The player table and
 * the WebRTC hook each have their own lock.
 */
#include "http/http_manager.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "core/config.h"
#include "core/files.h"
#include "core/os.h"
#include "core/log.h"
#include "core/markup.h"
#include "core/platform.h"
#include "core/result.h"
#include "core/text.h"
#include "http/http_client.h"
#include "http/http_session.h"
#include "http/websocket_handler.h"
#include "net/address.h"
#include "net/base_sock.h"
#include "net/ssl_socket.h"

HTTPManager httpManager;
http_rtc_hooks HTTPManager::rtc_hooks;
http_center_hooks HTTPManager::center_hooks;

namespace {

// Monotonic, so a change of the wall clock neither skips nor rushes a sweep.
int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
#ifdef _WIN32
    // Winsock's select refuses empty sets instead of sleeping
    Sleep(static_cast<DWORD>(ms));
#else
    // select without descriptor sets only waits for the time-out, here split into seconds and
    // microseconds: 20 ms is {0, 20000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    select(0, nullptr, nullptr, nullptr, &tv);
#endif
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// a "%" not followed by two hex digits stays as it is
std::string decode_once(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Each escape is decoded once and its result is not looked at again: "%2541" becomes
        // "%41", not "A". The length test keeps both digits inside the string.
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Letters, digits and "-._~" pass; any other byte becomes "%" and two upper-case digits, so "a b"
// gives "a%20b". The loop variable is unsigned to keep c >> 4 within 0 to 15 for bytes above 0x7f.
std::string url_encode_part(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

std::string encode_part(const std::string& s) { return url_encode_part(s); }

// The explicit length 3 puts the NUL into the search set; a plain C string would end before it.
bool has_crlf_nul(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// a client's name in a log line: control bytes escaped, so it cannot forge lines
std::string loggable(const std::string& s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        // The backslash is escaped as well, so a name that really contains "\x0a" does not look
        // like an escaped line feed.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string any_addr() { return Config::mHasIPv6 ? "::" : "0.0.0.0"; }

// With a configured address there is one URL, taken from Config::mHttpIP, which start sets just
// before the call. Without one, each local address gets its own line, IPv6 in brackets.
void log_urls(const char* scheme, const std::string& configured, int port) {
    if (!configured.empty()) {
        log_info("the %s server ip: %s, port is: %d", scheme, Config::mHttpIP.c_str(), port);
        log_info("the %s url %s://%s:%d", scheme, scheme, Config::mHttpIP.c_str(), port);
        return;
    }
    log_info("the %s server ip: %s, port is: %d", scheme, any_addr().c_str(), port);
    for (const auto& card : Ferrolite::s_allAddr) {
        const std::string host = card.is_ipv6 ? "[" + card.ip + "]" : card.ip;
        log_info("the %s url %s://%s:%d", scheme, scheme, host.c_str(), port);
    }
}

}  // namespace

// Builds the URL asked of the authorisation service by decoding the client's URL and encoding it
// afresh. With type "play" and role "p1", "/live/a b?x=1&role=admin" ends as
// "/live/a%20b?x=1&type=play&role=p1" behind the configured host and path. Returns false with out
// empty when the path is refused.
bool auth_request(const std::string& type, const std::string& role, const std::string& url, std::string& out) {
    out.clear();
    const size_t q = url.find('?');
    const std::string path = decode_once(url.substr(0, q));
    // Tested after decoding, so "%0d%0a" is caught as well as the raw bytes.
    if (has_crlf_nul(path)) return false;
    std::string target;
    size_t start = 0;
    // segment by segment, so the separators survive and nothing else does
    while (start <= path.size()) {
        // start may equal the size, as after a trailing slash: the last segment is then empty,
        // adds nothing, and the loop ends. An escaped slash was decoded above and counts as a
        // separator.
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        target += encode_part(path.substr(start, slash - start));
        if (slash < path.size()) target += "/";
        start = slash + 1;
    }
    if (!Config::mAuthPath.empty()) target = Config::mAuthPath + target;
    std::string query;
    if (q != std::string::npos) {
        const std::string text = url.substr(q + 1);
        size_t p = 0;
        while (p <= text.size()) {
            size_t amp = text.find('&', p);
            if (amp == std::string::npos) amp = text.size();
            const std::string item = text.substr(p, amp - p);
            p = amp + 1;
            if (item.empty()) continue;
            const size_t eq = item.find('=');
            // Names are compared decoded, so "%72ole" is dropped like "role". An item without "="
            // keeps its name and gets an empty value: "flag" becomes "flag=".
            const std::string name = decode_once(item.substr(0, eq));
            const std::string value = eq == std::string::npos ? std::string() : decode_once(item.substr(eq + 1));
            // the two names are ours: a client must not choose its own role
            if (name == "type" || name == "role") continue;
            query += encode_part(name) + "=" + encode_part(value) + "&";
        }
    }
    query += "type=" + encode_part(type) + "&role=" + encode_part(role);
    out = std::string(Config::mAuthSSL ? "https://" : "http://") + Config::mAuthHost + target + "?" + query;
    return true;
}

HTTPManager::HTTPManager() {
    m_http.set_ssl(false);
    m_https.set_ssl(true);
    m_task.init();
    m_playerLock.init();
    m_hookLock.init();
    m_rtcLock.init();
}

HTTPManager::~HTTPManager() {
    m_stopping = true;
    m_webrtc = nullptr;
}

// A file that does not load leaves the map as it was. emplace keeps the first type when an
// extension is listed twice.
void HTTPManager::load_mime(const std::string& path, std::unordered_map<std::string, std::string>& map) {
    CMarkup xml;
    if (!xml.Load(path)) return;
    if (!xml.FindElem("mime")) return;
    if (!xml.IntoElem()) return;
    while (xml.FindElem("item")) {
        const std::string ext = xml.GetAttrib("ext");
        const std::string type = xml.GetAttrib("mime");
        if (ext.empty() || type.empty()) continue;
        map.emplace(ext, type);
    }
    xml.OutOfElem();
}

// The search goes on behind the inserted address, so the loop ends even if that address contains
// the placeholder. The result tells start whether the page has to be written back.
bool HTTPManager::patch_index(std::string& page, const std::string& addr) {
    static const std::string kHolder = "192.168.1.1:8181";
    bool found = false;
    size_t pos = 0;
    while ((pos = page.find(kHolder, pos)) != std::string::npos) {
        page.replace(pos, kHolder.size(), addr);
        pos += addr.size();
        found = true;
    }
    return found;
}

// Reads without a lock: start fills the table before it starts any worker or listener. An unknown
// extension gives an empty string.
std::string HTTPManager::get_mime(const std::string& ext) const {
    auto it = m_mime.find(ext);
    return it == m_mime.end() ? std::string() : it->second;
}

// What a killed process left half-written: spooled request bodies, and
// uploads that never took their names.
static void clear_leftovers(const std::string& work) {
    std::vector<std::string> names;
    int spools = 0;
    if (Ferrolite::os_dir_names(work + "tmp", names))
        for (const std::string& n : names)
            if (n.compare(0, 6, ".cache") == 0 && Ferrolite::os_unlink(work + "tmp/" + n) == 0) ++spools;
    const int uploads = Ferrolite::remove_upload_temps(work + "vod") + Ferrolite::remove_upload_temps(work + "ims");
    if (spools || uploads) log_info("http-manager removed %d spooled bodies and %d unfinished uploads", spools, uploads);
}

// Returns an empty string on success and a message otherwise. Workers come first, then the WebRTC
// state, the listeners and TURN, so a connection finds what it needs already running.
std::string HTTPManager::start() {
    if (!Config::mHttpEnable && !Config::mHttpSSL) {
        log_info("the http server disable");
        return "the http server disable\r\n";
    }
    const std::string work = Ferrolite::get_work_path(true);
    if (Config::mHttpHome.empty()) Config::mHttpHome = work + "html";
    if (!Ferrolite::is_directory(Config::mHttpHome)) {
        log_info("the http server home path invalid(%s).", Config::mHttpHome.c_str());
        Config::mHttpHome = work + "html";
    }
    m_mime.clear();
    load_mime(work + "mime.xml", m_mime);
    // Done before the workers and listeners start, so that no upload or spooled body of this run
    // can be removed.
    clear_leftovers(work);
    // Each listener overwrites Config::mHttpIP with the address it reports. The copy lets the HTTP
    // listener bind to what was configured, not to what HTTPS reported.
    const std::string configured = Config::mHttpIP;

    Ferrolite::CBaseSock::inital();
    m_stopping = false;
    if (m_task.start() != 0) {
        // Nothing but the socket layer is up yet, so this path releases that alone and does not
        // need undo.
        m_stopping = true;
        Ferrolite::CBaseSock::unInital();
        log_info("the http server start failed(cache).");
        return "the http server start failed(cache).";
    }
    // a failed start releases in the order stop does: no worker left, then
    // no listener, then no stream on the WebRTC state, then that state
    auto undo = [this] {
        m_stopping = true;
        m_task.stop();
        // undo stops both listeners whichever step failed, so stop must accept a listener that was
        // not started.
        m_http.stop();
        m_https.stop();
        if (rtc_hooks.streams_stop) rtc_hooks.streams_stop();
        if (rtc_hooks.rtc_stop) rtc_hooks.rtc_stop();
        Ferrolite::CBaseSock::unInital();
    };
    // the DTLS certificate exists before a listener takes the first offer
    if (rtc_hooks.rtc_start) {
        const std::string err = rtc_hooks.rtc_start();
        // the service runs on without WebRTC: its endpoints refuse offers
        if (!err.empty()) log_error("the rtc manager start failed( %s )", err.c_str());
    }
    if (Config::mHttpSSL) {
        if (Ferrolite::CSSLSocket::hasKeyCert(false) != 0) {
            undo();
            log_info("the https server must config key & cert.");
            return "the https server must config key & cert.";
        }
        std::string err = m_https.start(configured, Config::mHttpsPort, 16);
        if (!err.empty()) {
            undo();
            log_info("the https server start failed.");
            return err;
        }
        Config::mHttpIP = m_https.get_ip("");
        log_urls("https", configured, Config::mHttpsPort);
    }
    if (Config::mHttpEnable) {
        std::string err = m_http.start(configured, Config::mHttpPort, 16);
        if (!err.empty()) {
            undo();
            log_info("the http server start failed.");
            return err;
        }
        Config::mHttpIP = m_http.get_ip("");
        log_urls("http", configured, Config::mHttpPort);
    }
    if (Config::mTurnEnable) {
        // With TURN enabled, a missing hook counts as an error and fails the whole start, unlike a
        // failed rtc_start, which is only logged.
        std::string err = rtc_hooks.turn_start ? rtc_hooks.turn_start(Config::mTurnIP, Config::mTurnPort, 16)
                                               : std::string("the webrtc tcp server is not built in");
        if (!err.empty()) {
            undo();
            log_info("the webrtc tcp server start failed.");
            return err;
        }
        m_turnStarted = true;
        log_info("the turn server ip: %s, port is: %d",
                 Config::mTurnIP.empty() ? any_addr().c_str() : Config::mTurnIP.c_str(), Config::mTurnPort);
    }
    // The last step that can fail is behind us, which is why undo stops neither the TURN server
    // nor the center hooks.
    if (center_hooks.start) center_hooks.start();
    if (Config::mHasWebRtc) {
        const std::string index = Config::mHttpHome + "/index.html";
        std::string page = Ferrolite::read_file_data(index);
        // The page is given the HTTPS address; the configured port stands in when the listener
        // reports port 0.
        const std::string addr = m_https.get_ip("") + ":" + std::to_string(m_https.get_port() ? m_https.get_port() : Config::mHttpsPort);
        if (!page.empty() && patch_index(page, addr)) Ferrolite::write_file_data(index, page);
    }
    // Set last, so that stop releases only what a complete start has set up.
    m_started = true;
    return {};
}

// m_stopping is raised first, so workers looping in exec_cache return at their next round.
// m_started is cleared before the release, so a second stop does not release again.
std::string HTTPManager::stop() {
    m_stopping = true;
    // the asks still waiting are refused; their connections are told
    m_authPool.stop();
    if (!Config::mHttpEnable && !Config::mHttpSSL) {
        log_info("the http server disable");
        return "the http server disable\r\n";
    }
    // a start that never ran or failed has released everything itself
    if (m_started) {
        m_started = false;
        m_task.stop();
        m_http.stop();
        m_https.stop();
        if (m_turnStarted && rtc_hooks.turn_stop) rtc_hooks.turn_stop();
        m_turnStarted = false;
        // no endpoint may outlive the WebRTC state the signalling service frees
        if (rtc_hooks.streams_stop) rtc_hooks.streams_stop();
        if (rtc_hooks.rtc_stop) rtc_hooks.rtc_stop();
        if (center_hooks.stop) center_hooks.stop();
        Ferrolite::CBaseSock::unInital();
    }
    log_info("the http server stop");
    if (Config::mTurnEnable) log_info("the turn server stop");
    return {};
}

// exec_cache calls this on worker 0 after each round; the 500 ms gap keeps a busy worker from
// walking the connections each time.
void HTTPManager::idle_sweep() {
    const int64_t now = mono_ms();
    if (now - m_lastSweep < 500) return;
    m_lastSweep = now;
    // a signalling socket is never idle, but one that never signs in ends
    m_http.close_unsigned(now, CHttpServer::kSignInMs);
    m_https.close_unsigned(now, CHttpServer::kSignInMs);
    m_http.check_alive(now);
    m_https.check_alive(now);
    // The pointer is loaded once into a local, so the one tested is the one called even if it is
    // replaced meanwhile.
    if (const ws_tick_call_t tick = WebSocketHandler::s_rtcTickCall.load()) tick();
    // Zero or less turns off the idle rule alone; the sign-in and ping checks above have already
    // run.
    if (Config::mHttpIdle <= 0) return;
    const int64_t limit = static_cast<int64_t>(Config::mHttpIdle) * 1000;
    m_http.close_idle(now, limit);
    m_https.close_idle(now, limit);
}

// Runs a worker's tasks until m_stopping is set, or until a round finds no work and keep_running
// is unset or returns 0. As long as there is work, keep_running is not asked.
int HTTPManager::exec_cache(int worker, const std::function<int()>& keep_running) {
    int idle = 0;
    for (;;) {
        if (m_stopping) return 0;
        int work = m_task.exec(worker);
        if (worker == 0) idle_sweep();
        if (work > 0) {
            idle = 0;
            continue;
        }
        if (!keep_running || keep_running() == 0) return 0;
        // The pause grows while nothing happens: idle rises by 2 a round, so there are 30 rounds
        // of 1 ms, 30 of 5 ms, then 20 ms each. Any work sets it back to 1 ms.
        sleep_ms(idle + 1 <= 59 ? 1 : (idle + 1 <= 119 ? 5 : 20));
        idle += 2;
    }
}

std::string HTTPManager::dump_info() {
    std::string out = "------------------------------------ http-manager ------------------------------------\r\n";
    out += "the http socket count is : " + std::to_string(m_http.isRun() ? m_http.getSockCount() : 0) + "\r\n";
    out += "the https socket count is : " + std::to_string(m_https.isRun() ? m_https.getSockCount() : 0) + "\r\n";
    out += "\r\n";
    out += m_task.dump();
    return out;
}

int64_t HTTPManager::player_window_ms() {
    // a player that missed two reloads has gone
    const int64_t segment = std::max(Config::mHlsDuration, Config::mDashDuration);
    // Three segments, but at least ten seconds: a 5 s segment gives 15000 ms, a 2 s one 10000 ms
    // rather than 6000.
    return std::max<int64_t>(10000, 3000 * segment);
}

// Kind 2 counts as HLS and 3 as DASH; a repeated request just renews the time. now_ms must come
// from the clock used when counting and pruning. If memory runs out the viewer goes uncounted and
// the request carries on.
void HTTPManager::add_player_count(const std::string& url, const std::string& peer, int kind, int64_t now_ms) {
    CAutoLock lock(m_playerLock);
    try {
        auto& players = m_players[url];
        // one entry per kind and address: a peer cannot grow the table
        players[std::to_string(kind) + " " + peer] = {kind, now_ms};
    } catch (...) {
    }
}

// Expired entries are skipped here and left for prune_players to erase. An entry exactly as old as
// the window still counts.
void HTTPManager::get_player_count(const std::string& url, int& hls, int& dash, int64_t now_ms) {
    hls = 0;
    dash = 0;
    const int64_t window = player_window_ms();
    CAutoLock lock(m_playerLock);
    auto it = m_players.find(url);
    if (it == m_players.end()) return;
    for (auto& kv : it->second) {
        if (now_ms - kv.second.last_ms > window) continue;
        if (kv.second.kind == 2) ++hls;
        else if (kv.second.kind == 3) ++dash;
    }
}

void HTTPManager::get_player_count(const std::string& url, int& hls, int& dash) {
    get_player_count(url, hls, dash, HTTPHandler::now_ms());
}

// erase returns the next element, so the iterator advances only when nothing was erased. A URL
// without players goes too, or the table would keep each URL once watched.
void HTTPManager::prune_players(int64_t now_ms) {
    const int64_t window = player_window_ms();
    CAutoLock lock(m_playerLock);
    for (auto it = m_players.begin(); it != m_players.end();) {
        auto& players = it->second;
        for (auto p = players.begin(); p != players.end();) {
            if (now_ms - p->second.last_ms > window) p = players.erase(p);
            else ++p;
        }
        if (players.empty()) it = m_players.erase(it);
        else ++it;
    }
}

void HTTPManager::add_webrtc(const webrtc_hook_t& hook) {
    CAutoLock lock(m_hookLock);
    m_webrtc = hook;
}

// Stores the hook it is given, as add_webrtc does; passing an empty one leaves none installed.
void HTTPManager::del_webrtc(const webrtc_hook_t& hook) {
    CAutoLock lock(m_hookLock);
    m_webrtc = hook;
}

// Returns a copy, so the caller can run the hook without holding m_hookLock.
webrtc_hook_t HTTPManager::get_webrtc_hook() {
    CAutoLock lock(m_hookLock);
    return m_webrtc;
}

// io goes out in the "WebRtc" header and comes back holding the answer, which replaces it even
// when the call fails. Any method other than POST is sent as GET, without the body.
bool HTTPManager::get_webrtc(const std::string& host, const std::string& path, std::string& io,
                             const std::string& method, const std::string& body, const std::string& type) {
    std::list<_tagHttpHead> headers{{"WebRtc", io}};
    const bool post = method == "POST";
    if (post && !type.empty()) headers.push_back({"Content-Type", type});
    if (post) headers.push_back({"Content-Length", std::to_string(body.size())});
    std::string answer;
    const int rc = HTTPClient::call(post ? "POST" : "GET", "http://" + host + path, post ? body : std::string(), answer,
                                    &headers, kGatewayCallMs);
    io = answer;
    return rc == 0;
}

namespace {

int auth_limit_ms() { return Config::mAuthTimeout > 0 ? Config::mAuthTimeout : 3000; }

// The return code alone decides and the reply's body is ignored. Any failure of the call counts as
// a refusal.
bool auth_call(const std::string& type, const std::string& role, const std::string& url, const std::string& target,
               int limit_ms) {
    std::string body;
    const int rc = HTTPClient::call_get(target, body, nullptr, limit_ms);
    if (rc != 0) {
        // The query may carry a client's credentials, so the log shows "/live/a?***" in place of
        // the full URL.
        const std::string shown = url.substr(0, url.find('?')) + (url.find('?') != std::string::npos ? "?***" : "");
        log_info("http-manager auth(type: %s, role: %s, url: %s) refused(%d)", type.c_str(), loggable(role).c_str(),
                 loggable(shown).c_str(), rc);
    }
    return rc == 0;
}

}  // namespace

// Blocks the caller for the length of the call; auth_async is the form that does not wait. With no
// authorisation host configured, everything is allowed.
bool HTTPManager::auth_url(const std::string& type, const std::string& role, const std::string& url) {
    if (Config::mAuthHost.empty()) return true;
    std::string target;
    if (!auth_request(type, role, url, target)) {
        log_info("http-manager auth(type: %s, role: %s) refused bad path", type.c_str(), loggable(role).c_str());
        return false;
    }
    return auth_call(type, role, url, target, auth_limit_ms());
}

// The result tells the caller whether to wait. With no host configured or a bad path the decision
// is returned at once and answer is not called; asked means it was handed to the pool with the
// request.
HTTPManager::auth_ask HTTPManager::auth_async(const std::string& type, const std::string& role,
                                              const std::string& url, const std::string& key,
                                              std::function<void(bool)> answer) {
    if (Config::mAuthHost.empty()) return auth_ask::allowed;
    std::string target;
    if (!auth_request(type, role, url, target)) {
        log_info("http-manager auth(type: %s, role: %s) refused bad path", type.c_str(), loggable(role).c_str());
        return auth_ask::refused;
    }
    if (!m_authPool.running() && !m_authPool.start()) {
        log_error("http-manager auth pool failed: refused");
        return auth_ask::refused;
    }
    // The strings are captured by value because the call runs later, when the caller's references
    // may be gone. It uses the time the pool passes in, not the full limit again.
    const AskPool::refusal r = m_authPool.submit(
        key, auth_limit_ms(),
        [type, role, url, target](int left_ms) { return auth_call(type, role, url, target, left_ms); },
        std::move(answer));
    if (r == AskPool::refusal::none) return auth_ask::asked;
    // The first refusal is logged in full; time_loop reports how many more followed, so a flood of
    // asks does not flood the log.
    if (m_authBusy.first())
        log_info("http-manager auth(type: %s, role: %s, ip: %s) refused busy(%s)", type.c_str(),
                 loggable(role).c_str(), key.c_str(), r == AskPool::refusal::key_over ? "address" : "pool");
    return auth_ask::refused;
}

void HTTPManager::time_loop() {
    if (const uint32_t n = m_authBusy.take_more()) log_info("http-manager %u more auth asks refused busy", n);
    if (rtc_hooks.streams_time_loop) rtc_hooks.streams_time_loop();
    prune_players(HTTPHandler::now_ms());
}

bool whxp_parse_path(const std::string& url, std::string& key) {
    key = url;
    const size_t at = key.find("webrtc://");
    if (at == std::string::npos) return false;
    key.erase(0, at + 9);
    const size_t slash = key.find('/');
    if (slash == std::string::npos) return false;
    key.erase(0, slash + 1);
    const size_t q = key.find('?');
    if (q != std::string::npos) key.erase(q);
    return true;
}
