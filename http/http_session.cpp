#include "http/http_session.h"

#include <algorithm>
#include <new>

#include "core/config.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/log.h"
#include "core/result.h"
#include "core/text.h"
#include "http/http_client.h"
#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_path.h"
#include "http/http_record.h"
#include "http/http_upload.h"
#include "http/http_utils.h"
#include "http/live_playlists.h"
#include "http/websocket_frame.h"
#include "http/websocket_handler.h"
#include "media/media_url.h"
#include "net/address.h"
#include "net/base_sock.h"
#include "rtmp/rtmp_manager.h"

namespace {

bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
bool under(const std::string& path, const std::string& dir) { return path == dir || starts_with(path, dir + "/"); }

int application_type(const std::string& url) { return url.empty() ? 0 : rtmpManager.get_application_type(url); }

// The 9-byte FLV file header and the first previous-tag size.
std::string flv_file_header(int flags) {
    return std::string("FLV\x01", 4) + static_cast<char>(flags) + std::string("\x00\x00\x00\x09\x00\x00\x00\x00", 8);
}

// A key frame is kept past the limit, but not without end: a player that
// cannot take even the key frames would grow without bound.
uint32_t key_bound(uint32_t limit) {
    const uint64_t four = static_cast<uint64_t>(limit) * 4;
    const uint64_t b = four > 1048576 ? four : 1048576;
    return b > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(b);
}

int64_t elapsed_ms(const timeval& since) {
    timeval now{};
    gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) - since.tv_sec) * 1000 + (now.tv_usec - since.tv_usec) / 1000;
}

}  // namespace

HTTPSession::HTTPSession(int fd, void* server, bool tls) : HTTPHandler(fd, server, tls) {
    gettimeofday(&m_refTime, nullptr);
    m_dropTime = m_refTime;
}

HTTPSession::~HTTPSession() {
    m_hook.detach();
    delete m_authRequest;
    if (m_waiting) httpManager.task().del_m3u8(this);
    delete m_websocket;
    m_websocket = nullptr;
}

bool HTTPSession::idle_closable() {
    // players and sockets live on without requests; waiting sessions are
    // answered by the task pool
    return m_kind != kFlv && m_kind != kWebSocket && !m_queued.load() && !m_authAsking.load() &&
           m_output.queues[0].bytes == 0 && m_output.queues[1].bytes == 0;
}

bool HTTPSession::player_stalled(int64_t limit_ms) {
    const int kind = m_kind.load();
    // a signalling socket that stops reading has its own rule
    if (kind != kFlv && !(kind == kWebSocket && m_signalSince.load() == 0)) return false;
    return output_stalled(limit_ms);
}

bool HTTPSession::sign_in_overdue(int64_t now_ms, int64_t limit_ms) {
    const int64_t since = m_signalSince.load();
    return since != 0 && now_ms - since >= limit_ms && !m_websocket->signed_in();
}

void HTTPSession::check_alive(int64_t now_ms) {
    // set after the handler: a signalling connection's handler stays until the session goes
    if (m_signalSince.load() == 0 || !m_websocket->signed_in()) return;
    WebSocketHandler* ws = m_websocket;
    const int64_t ping = ws->ping_at();
    const int64_t input = last_input_ms();
    const bool answered = ping == 0 || ws->confirmed_ms() >= ping || input > ping;
    if (!answered) {
        if (now_ms - ping < CHttpServer::kPongWaitMs) return;
        log_info("websocket peer(%s) gone: no answer to a ping in %lld s", peer_text().c_str(),
                 static_cast<long long>(CHttpServer::kPongWaitMs / 1000));
        ws->mark_lost();
        app_close();
        return;
    }
    if (now_ms - std::max(ping, m_signalSince.load()) < CHttpServer::kPingEveryMs) return;
    std::string frame;
    WebSocketUtils::encode_frame(0x89, "", 0, frame);
    // stamped before it is queued: a pong confirms what was queued before the stamp
    ws->ping_sent(now_ms);
    send_data(frame);
}

bool HTTPSession::reply_pending() {
    if (m_hook.waiting()) return true;
    // a stream's player is never done; its input is read as it comes
    if (m_kind == kFlv || m_kind == kWebSocket) return false;
    if (m_queued.load() || m_file.is_open()) return true;
    int64_t queued;
    {
        CAutoLock lock(m_output.lock);
        queued = m_output.queues[0].bytes + m_output.queues[1].bytes;
    }
    if (queued == 0) {
        m_bodyOut = false;
        return false;
    }
    // one file body in flight at a time keeps the descriptors it holds to one
    return m_bodyOut || queued >= Ferrolite::CBaseSock::s_nTcpSendCache;
}

std::string HTTPSession::player_address() const {
    sockaddr_storage a{};
    Ferrolite::addr_unmap(m_peer, a);
    if (a.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(a).sin_port = 0;
    else if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(a).sin6_port = 0;
    return Ferrolite::addr2str(a);
}

std::string HTTPSession::get_info() {
    const char* scheme = m_tls ? "https" : "http";
    std::string kind;
    switch (m_kind) {
        case kHls: kind = std::string(scheme) + "-hls(obj: "; break;
        case kFlv: kind = std::string(scheme) + "-flv(obj: "; break;
        case kWebSocket: kind = std::string(m_tls ? "websocks" : "websock") + "-flv(obj: "; break;
        case kFile: kind = std::string(scheme) + "-file(obj: "; break;
        default: return {};
    }
    char tail[160];
    snprintf(tail, sizeof(tail), "%p, ip: %s, sock: %d)", static_cast<void*>(this), peer_text().c_str(), m_sock);
    return kind + tail;
}

int HTTPSession::close() {
    // an answer still to come goes nowhere
    m_hook.detach();
    if (m_joined) {
        // nothing more is queued, the blocks go back while their stream's
        // pools are sure to exist, then the stream lets go
        {
            CAutoLock lock(m_output.lock);
            m_leaving = true;
        }
        drop_queues();
        m_joined = false;
        rtmpManager.delete_flv(m_streamUrl, this);
    }
    HTTPHandler::close();
    if ((m_kind == kFlv || m_kind == kWebSocket) && !m_streamUrl.empty()) {
        log_info("%s close(%d)", get_info().c_str(), m_sock);
    }
    return 0;
}

bool HTTPSession::is_local_peer() const { return Ferrolite::is_localhost_ip(reinterpret_cast<const sockaddr*>(&m_peer)); }

std::string HTTPSession::auth_target(HttpPackage& request) {
    const std::string path = request.get_url(false);
    std::string url;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        url += url_encode_part(path.substr(start, slash - start));
        if (slash < path.size()) url += "/";
        start = slash + 1;
    }
    char sep = '?';
    for (const auto& p : request.get_params()) {
        url += sep + url_encode_part(p.name) + "=" + url_encode_part(p.value);
        sep = '&';
    }
    return url;
}

int HTTPSession::ask_hook(const std::string& role, const std::string& target) {
    switch (m_hook.ask("http", role, target, player_address(), this)) {
        case hook_wait::verdict::allowed: return 1;
        case hook_wait::verdict::refused: return 0;
        case hook_wait::verdict::waiting: break;
    }
    m_authAsking.store(true);
    return -1;
}

bool HTTPSession::check_auth(const std::string& role, HttpPackage& request) {
    if (is_local_peer()) return true;
    const int r = ask_hook(role, auth_target(request));
    if (r == 1) return true;
    if (r == 0) send_failed("401", "Unauthorized(third)");
    return false;
}

bool HTTPSession::authorise(const std::string& role, const std::string&) {
    // the handlers hand over the decoded url, whose "&" and "?" can no longer
    // be told from data: the request itself is encoded instead
    if (!m_current) return false;
    return ask_hook(role, auth_target(*m_current)) == 1;
}

int HTTPSession::resume_deferred() {
    const int answer = m_hook.take();
    m_authAsking.store(false);
    HttpPackage* request = m_authRequest;
    m_authRequest = nullptr;
    if (!request) return 0;
    m_hook.replay(answer);
    const int r = dispatch(request);
    m_hook.replay(-1);
    return r;
}

std::string HTTPSession::mime_type(const std::string& ext) { return httpManager.get_mime(ext); }

void HTTPSession::queue_waiting() {
    m_waiting = true;
    m_awaitLive = false;
    m_queued = true;
    httpManager.task().add_m3u8(this);
}

int HTTPSession::handle_message() {
    HttpPackage* request = m_parse.get_packet();
    if (!request) {
        log_info("http-session(obj: %p, ip: %s) handle_message empty", static_cast<void*>(this), peer_text().c_str());
        return 0;
    }
    return dispatch(request);
}

int HTTPSession::dispatch(HttpPackage* request) {
    std::string raw = request->get_url(false);
    std::string host = request->get_value("host");
    m_origin = request->get_value("Origin");
    m_version = request->get_version();
    m_closeReply = request->wants_close();
    const std::string method = request->get_method();
    m_headOnly = method == "HEAD";
    if (request->body_refused()) {
        // No entry that reads a body serves this head, so the answer is the
        // head's alone: the dispatch's 501, or 400 for a GET or HEAD that
        // carries one. What follows the head cannot be framed: the
        // connection ends with the answer.
        m_closeReply = true;
        m_closeAfterSend = true;
        if (method == "GET" || method == "HEAD")
            send_failed("400", "Bad Request");
        else
            send_failed("501", "Not Implemented");
        delete request;
        return 0;
    }
    std::string path;
    if (!http_normal_path(raw, path)) {
        // the same answer whether or not something exists there
        send_failed("400", "Bad request");
        delete request;
        return 0;
    }
    const std::string live = "/" + Config::mAppLive + "/";
    const std::string rec = "/" + Config::mAppRec + "/";
    m_current = request;
    // HEAD is answered as GET would be: its entries leave out the body
    if (method == "GET" || method == "HEAD") {
        if (starts_with(path, live)) handle_live(path, host, *request);
        else if (starts_with(path, rec)) handle_rec(path, host, *request);
        else if (under(path, "/vod")) handle_vod(path, host, *request);
        else if (under(path, "/ims")) handle_ims(path, host, *request);
        else if (HttpUtils::web_api(path)) handle_api(path, host, *request);
        else if (starts_with(path, "/webrtc/socket")) handle_wsrtc(path, host, *request);
        else if (starts_with(path, "/iptv/")) handle_iptv(path, host, *request);
        // whether the file is there the opening tells (501 when it is not)
        else if (!HttpUtils::web_deny(ta2w(path))) handle_web(path, host, *request);
        else send_failed("501", "Not Implemented");
    } else if (method == "POST") {
        if (under(path, "/vod") || under(path, "/ims")) handle_upload(path, host, *request);
        else if (starts_with(path, "/whip/v1")) handle_whip(path, host, *request);
        else if (starts_with(path, "/whep/v1")) handle_whep(path, host, *request);
        else if (ends_with(path, ".wms")) income_wms(media_url::rtmp_url(host, path, ".wms"), *request);
        else if (HttpUtils::web_api(path)) handle_api(path, host, *request);
        else send_failed("501", "Not Implemented");
    } else if (method == "DELETE") {
        if (starts_with(path, "/whip/v1")) handle_whip(path, host, *request);
        else if (starts_with(path, "/whep/v1")) handle_whep(path, host, *request);
        else send_failed("501", "Not Implemented");
    } else if (method == "OPTIONS" && !request->get_value("Access-Control-Request-Method").empty() &&
               (starts_with(path, "/whip/v1") || starts_with(path, "/whep/v1"))) {
        // a page of another origin asks before its application/sdp POST and
        // its DELETE; no credentials come with the question
        HttpResponse res(m_version, m_closeReply);
        res.init_preflight("POST, DELETE, OPTIONS", m_origin);
        send_data(res.get_header());
    } else {
        send_failed("501", "Not Implemented");
    }
    m_current = nullptr;
    if (m_authAsking.load()) {
        // answered when the hook is: the request is kept for its second dispatch
        m_authRequest = request;
        return 0;
    }
    // the reply says "Connection: Close": the connection ends once it is out;
    // a stream's player is answered for as long as the stream lasts
    if (m_closeReply && m_kind != kFlv && m_kind != kWebSocket) m_closeAfterSend = true;
    delete request;
    return 0;
}

bool HTTPSession::takes_body(HttpPackage& head) {
    // the entries of handle_message that read a body; every other answer
    // comes from the head alone
    std::string path;
    if (!http_normal_path(head.get_url(false), path)) return false;
    const std::string method = head.get_method();
    const bool rtc = starts_with(path, "/whip/v1") || starts_with(path, "/whep/v1");
    if (method == "POST")
        return under(path, "/vod") || under(path, "/ims") || rtc || ends_with(path, ".wms") || HttpUtils::web_api(path);
    return method == "DELETE" && rtc;
}

int (*HTTPSession::api_process)(const std::string&, HTTPSession*, HttpPackage&) = nullptr;

int HTTPSession::handle_api(const std::string& path, std::string& host, HttpPackage& request) {
    // a page of another site must not drive the API through a browser that
    // runs on this machine
    if (request.get_method() == "POST" && !m_origin.empty() && m_origin != "http://" + host && m_origin != "https://" + host) {
        send_failed("403", "Forbidden");
        return 0;
    }
    if (!check_auth("api", request)) return 0;
    if (api_process && api_process(path, this, request) == Ferrolite::kOk) return 0;
    send_failed("501", "Not Implemented");
    return 0;
}

int HTTPSession::handle_whip(const std::string&, std::string&, HttpPackage& request) {
    if (!check_auth("whip", request)) return 0;
    if (HTTPManager::rtc_hooks.whip) return HTTPManager::rtc_hooks.whip(this, request);
    send_failed("501", "Not Implemented");
    return 0;
}

int HTTPSession::handle_whep(const std::string&, std::string&, HttpPackage& request) {
    if (!check_auth("whep", request)) return 0;
    if (HTTPManager::rtc_hooks.whep) return HTTPManager::rtc_hooks.whep(this, request);
    send_failed("501", "Not Implemented");
    return 0;
}

int HTTPSession::handle_iptv(const std::string&, std::string&, HttpPackage& request) {
    check_auth("iptv", request);
    return 0;
}

int HTTPSession::handle_wsrtc(const std::string&, std::string&, HttpPackage& request) {
    if (request.is_websocket() && !m_headOnly) return income_websocket("", request);
    send_failed("500", "only support wss.");
    return 0;
}

int HTTPSession::handle_live(const std::string& path, std::string& host, HttpPackage& request) {
    std::string p = path;
    // a HEAD has no answer to upgrade with
    if (request.is_websocket() && !m_headOnly) return income_websocket(media_url::rtmp_url(host, p, ".flv"), request);
    if (ends_with(path, ".flv")) return income_flv(media_url::rtmp_url(host, p, ".flv"), request);
    if (ends_with(path, ".wms")) return income_wms(media_url::rtmp_url(host, p, ".wms"), request);
    return income_hls(media_url::file_url(host, p), request);
}

int HTTPSession::handle_rec(const std::string& path, std::string& host, HttpPackage& request) {
    return HttpFiles::handle_rec(*this, path, host, request);
}

int HTTPSession::handle_vod(const std::string& path, std::string& host, HttpPackage& request) {
    return HttpFiles::handle_vod(*this, path, host, request);
}

int HTTPSession::handle_ims(const std::string& path, std::string& host, HttpPackage& request) {
    return HttpFiles::handle_ims(*this, path, host, request);
}

int HTTPSession::handle_upload(const std::string& path, std::string& host, HttpPackage& request) {
    return HttpFiles::handle_upload(*this, path, host, request);
}

int HTTPSession::handle_web(const std::string& path, std::string& host, HttpPackage& request) {
    return HttpFiles::handle_web(*this, path, host, request);
}

void HTTPSession::leave_stream() {
    {
        CAutoLock lock(m_output.lock);
        m_leaving = true;
    }
    drop_queues();
}

int HTTPSession::put_data(Ferrolite::tcp_send_data* block, bool audio, bool key) {
    if (m_kind != kFlv && m_kind != kWebSocket) return 0;
    CAutoLock lock(m_output.lock);
    if (m_leaving || is_closed()) return 0;
    Ferrolite::tcp_send_queue& q = m_output.queues[m_output.index];
    // A fan-out batch queues several frames before the writer runs: only a
    // player whose socket filled is slow, and only then does the limit apply.
    const int64_t waiting = m_output.behind ? q.bytes.load() : 0;
    const uint32_t queued = waiting > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(waiting);
    bool drop;
    if (!audio && key && queued > key_bound(m_shrink.limit)) {
        // the GOP it starts is lost too: video waits for the next key frame
        drop = true;
        m_shrink.wait_key = true;
    } else {
        drop = m_shrink.maxbytes(audio, key, queued);
    }
    if (drop) {
        if (audio) ++m_dropAudio;
        else ++m_dropVideo;
        if (elapsed_ms(m_dropTime) >= 30000) {
            log_info("%s drop frame( audio: %d, video : %d )", get_info().c_str(), m_dropAudio, m_dropVideo);
            m_dropAudio = 0;
            m_dropVideo = 0;
            gettimeofday(&m_dropTime, nullptr);
        }
    } else if (block && block->length > 0 && q.fifo.push_back(block)) {
        block->add_ref();
        q.bytes += block->length;
    }
    return out_flush();
}

int HTTPSession::income_flv(const std::string& url, HttpPackage& request) {
    // with FLV output off no stream has an FLV form to play
    if (!Config::mHasFlv) {
        send_failed("404", "Not found stream");
        return 0;
    }
    if (!check_auth("player", request)) return 0;
    const int flags = application_type(url);
    if (flags != 1 && flags != 4 && flags != 5) {
        refuse_source(url);
        return 0;
    }
    if (m_headOnly) {
        // the head a player would get, then the end: nothing joins the stream
        HttpResponse res(m_version, m_closeReply);
        res.init_ok("video/x-flv", "chunked", m_origin);
        send_data(res.get_header());
        return 0;
    }
    Ferrolite::tcp_send_data* block = get_cache();
    if (!block) {
        send_failed("500", "no memory.");
        return 0;
    }
    block->add_ref();
    {
        CAutoLock lock(m_output.lock);
        HttpResponse res(m_version, m_closeReply);
        res.init_ok("video/x-flv", "chunked", m_origin);
        const std::string head = res.get_header();
        block->append(head.data(), static_cast<int32_t>(head.size()));
        HttpUtils::chunk_data(flv_file_header(flags), block);
        Ferrolite::tcp_send_queue& q = m_output.queues[m_output.index];
        if (block->length > 0 && q.fifo.push_back(block)) {
            block->add_ref();
            q.bytes += block->length;
        }
        out_flush();
    }
    block->release();
    m_streamUrl = url;
    m_kind = kFlv;
    if (!join_stream(url)) send_failed("500", "build play stream failed.");
    return 0;
}

void HTTPSession::refuse_source(const std::string& url) {
    // one that exists but has no media yet stays a bad source
    if (!rtmpManager.has_application(url))
        send_failed("404", "Not found stream");
    else
        send_failed("500", "bad rtmp source.");
}

bool HTTPSession::join_stream(const std::string& url) {
    {
        // set before the first tag can come
        CAutoLock lock(m_output.lock);
        m_shrink.name = get_info();
        m_shrink.limit = static_cast<uint32_t>(Config::mFlvBlock);
    }
    m_joined = true;
    if (!rtmpManager.add_flv(url, this)) {
        m_joined = false;
        return false;
    }
    if (static_cast<uint32_t>(Config::mFlvBlock) > 12582912)
        log_info("shrink policy bytes(%u) too big!!!", static_cast<unsigned>(Config::mFlvBlock));
    return true;
}

int HTTPSession::income_websocket(const std::string& url, HttpPackage& request) {
    if (!url.empty() && !Config::mHasFlv) {
        send_failed("404", "Not found stream");
        return 0;
    }
    const std::string key = request.get_value("Sec-WebSocket-Key");
    // an upgrade without a key is no WebSocket handshake, and 13 is the one
    // version spoken here: the answer says so
    if (key.find_first_not_of(" \t") == std::string::npos) {
        send_failed("400", "Bad Request");
        return 0;
    }
    std::string version = request.get_value("Sec-WebSocket-Version");
    version.erase(version.find_last_not_of(" \t") + 1);
    if (version != "13") {
        HttpResponse res(m_version);
        res.init_failed("426", "Upgrade Required", m_origin);
        res.set_unknown("Sec-WebSocket-Version", "13");
        send_data(res.get_header());
        return 0;
    }
    if (!url.empty() && !check_auth("player", request)) return 0;
    const std::string protocol = request.get_value("Sec-WebSocket-Protocol");
    const std::string accept = base64_encode(CSha1::encode_bin(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
    HttpResponse res(m_version, m_closeReply);
    res.init_websocket(accept, protocol, m_origin);
    const int flags = application_type(url);
    if (!url.empty() && flags != 1 && flags != 4 && flags != 5) {
        refuse_source(url);
        return 0;
    }
    Ferrolite::tcp_send_data* block = get_cache();
    if (!block) {
        send_failed("500", "no memory.");
        return 0;
    }
    block->add_ref();
    auto* ws = new (std::nothrow) WebSocketHandler();
    if (!ws) {
        block->release();
        send_failed("500", "no enough memory.");
        return 0;
    }
    m_kind = kWebSocket;
    ws->setTcpHandler(this);
    if (url.empty()) {
        // A signalling peer that stops reading would have a busy room's
        // notes queue up without bound: past the send cache it is closed
        // instead (its exit hook logs it off).
        auto stalled = [this, ws] {
            if (is_closed()) return true;
            int64_t queued;
            {
                CAutoLock lock(m_output.lock);
                queued = m_output.queues[0].bytes + m_output.queues[1].bytes;
            }
            if (queued <= Ferrolite::CBaseSock::s_nTcpSendCache) return false;
            // what waits unsent never reached it
            ws->mark_lost();
            app_close();
            return true;
        };
        ws->setSendCall([this, stalled](const std::string& frame) {
            return stalled() ? static_cast<int>(WebSocketHandler::kClosed) : send_data(frame);
        });
        ws->setBlockCall([this, stalled](Ferrolite::tcp_send_data* frame) {
            return stalled() ? static_cast<int>(WebSocketHandler::kClosed) : send_data1(frame);
        });
        // a command is a few hundred bytes: a larger text only costs its parse
        ws->set_max_message(WebSocketHandler::kSignalMaxMessage);
    } else {
        ws->setSendCall([this](const std::string& frame) { return send_data(frame); });
    }
    m_websocket = ws;
    if (url.empty()) m_signalSince.store(now_ms());
    const std::string head = res.get_header();
    if (block->reserve(block->length + static_cast<int32_t>(head.size()))) {
        memcpy(block->data + block->length, head.data(), head.size());
        block->length += static_cast<int32_t>(head.size());
    }
    if (!url.empty()) WebSocketUtils::encode_single(flv_file_header(flags), block);
    send_data1(block);
    block->release();
    out_flush();
    if (url.empty()) return 0;
    m_streamUrl = url;
    if (!join_stream(url)) {
        {
            CAutoLock lock(m_output.lock);
            delete m_websocket;
            m_websocket = nullptr;
        }
        send_failed("500", "build play stream failed1.");
    }
    return 0;
}

int HTTPSession::income_wms(const std::string& url, HttpPackage& request) {
    if (!check_auth("player", request)) return 0;
    Ferrolite::tcp_send_data* block = get_cache();
    if (!block) return Ferrolite::kNoMemory;
    // the replies below are short texts that join the connection's queue:
    // the block only shows there is memory to answer with
    block->add_ref();
    block->release();
    if (Config::mHasWebRtc) {
        // a relaying server names the stream it asks for
        std::string stream = request.get_value("WebRtc");
        if (stream.empty()) stream = url;
        const webrtc_hook_t hook = httpManager.get_webrtc_hook();
        const std::string body = hook ? hook(stream, Ferrolite::sock_str_local(m_sock), request) : std::string();
        if (body.empty())
            send_failed("404", "Not found stream");
        else
            send_ok(body, "text/plain");
        return 0;
    }
    rtmp_webrtc gateway;
    if (!rtmpManager.get_webrtc(url, gateway)) {
        send_failed("404", "Not found stream");
        return 0;
    }
    // the gateway call blocks: a task worker makes it and answers
    m_gatewayHost = gateway.http;
    m_gatewayPath = auth_target(request);
    m_gatewayStream = url;
    m_gatewayMethod = request.get_method() == "POST" ? "POST" : "GET";
    m_gatewayBody = m_gatewayMethod == "POST" ? HTTPClient::body_of(request) : std::string();
    m_gatewayType = request.get_value("Content-Type");
    m_awaitGateway = true;
    queue_waiting();
    return 0;
}

void HTTPSession::send_gateway() {
    m_awaitGateway = false;
    std::string body = m_gatewayStream;
    const bool ok = httpManager.get_webrtc(m_gatewayHost, m_gatewayPath, body, m_gatewayMethod, m_gatewayBody,
                                           m_gatewayType);
    m_gatewayBody.clear();
    if (ok)
        send_ok(body, "text/plain");
    else
        send_failed("404", "Not found sdp");
}

int HTTPSession::income_hls(const std::string& file, HttpPackage& request) {
    m_hlsList = false;
    m_dashList = false;
    if (file.empty()) {
        // the Host value was no host name or address
        send_failed("400", "Bad request");
        return 0;
    }
    struct Ending {
        const char* suffix;
        int kind;
        bool list;
        const char* type;
    };
    static const Ending kEndings[] = {{".ts", kHls, false, "video/MP2T"},      {".m4a", kDash, false, "audio/mp4"},
                                      {".m4v", kDash, false, "video/mp4"},     {"/init.mp4", kDash, false, "video/mp4"},
                                      {".m4s", kDash, false, "video/mp4"},     {".m3u8", kHls, true, ""},
                                      {".mpd", kDash, true, ""}};
    const Ending* hit = nullptr;
    for (const auto& e : kEndings)
        if (ends_with(file, e.suffix)) {
            hit = &e;
            break;
        }
    if (!hit) {
        send_failed("301", "Moved Permanently");
        return 0;
    }
    m_file.reset();
    std::string live = file;
    bool is_rec = false;
    std::string app;
    const std::string path = request.get_url(false);
    std::string host = request.get_value("host");
    std::string candidate;
    if (!hit->list) {
        // a failed check leaves the text as it was
        std::string rewritten = live;
        if (HttpUtils::handle_url(rewritten, is_rec, app)) live = rewritten;
    } else {
        if (!check_auth("player", request)) return 0;
        if (!HttpUtils::handle_url(live, is_rec, app)) {
            m_file.reset();
            send_failed("400", "Bad request");
            return 0;
        }
        const std::string ext = hit->kind == kHls ? ".m3u8" : ".mpd";
        live.insert(live.rfind(ext), "/live");
        m_hlsList = hit->kind == kHls;
        m_dashList = hit->kind == kDash;
        m_kind = hit->kind;
        std::string h = host, p = path;
        candidate = media_url::rtmp_url(h, p, ext);
    }
    const std::string full = ta2w(Config::mHttpLivePath + live);
    const bool climbs = ("/" + live + "/").find("/../") != std::string::npos;
    if (!climbs && !hit->list && m_file.open(full) == 0) {
        m_missCount = 0;
        m_targetPath = full;
        m_kind = hit->kind;
        m_closeAfterSend = request.is_http10();
        m_file.seek();
        HttpResponse res(m_version, m_closeReply);
        res.init_ok(hit->type, std::to_string(m_file.bytes_left), m_origin);
        if (request.get_method() == "HEAD") m_file.reset();
        send_data(res.get_header());
        return 0;
    }
    // a playlist no running writer keeps is what a killed run left: no
    // stream is behind it
    const bool kept = !hit->list || LivePlaylists::has(full);
    if (!climbs && kept && Ferrolite::exists_file(full) && !Ferrolite::is_directory(full)) {
        m_missCount = 0;
        if (hit->list) {
            m_targetPath = full;
            m_waiting = true;
            m_awaitLive = false;
            if (!candidate.empty()) httpManager.add_player_count(candidate, player_address(), m_kind, now_ms());
            m_queued = true;
            httpManager.task().add_m3u8(this);
            return 0;
        }
        // there, but not a regular file that opens
        log_info("open file %s failed", full.c_str());
        m_file.reset();
        send_failed("500", "open file failed");
        return 0;
    }
    gettimeofday(&m_refTime, nullptr);
    m_waiting = true;
    m_kind = kMissing;
    m_awaitLive = true;
    m_queued = true;
    httpManager.task().add_m3u8(this);
    return 0;
}

int HTTPSession::send_m3u8() {
    if (m_awaitLive && elapsed_ms(m_refTime) <= 1999) return kStayQueued;
    // The flag drops once the answer is queued, and the connection's writer
    // is asked again: it holds pipelined requests (and a closing reply's
    // close) until then, and may have found the queue empty in between.
    struct Answered {
        HTTPSession* s;
        ~Answered() {
            s->m_queued = false;
            CAutoLock lock(s->m_output.lock);
            s->out_flush();
        }
    } answered{this};
    if (m_awaitGateway) {
        send_gateway();
        return 0;
    }
    if (m_awaitLive) {
        if (m_missCount <= 32) {
            ++m_missCount;
            send_failed("404", "Not found");
        } else {
            app_close();
            log_info("%s force closed(too many request:404)", get_info().c_str());
        }
        return 0;
    }
    if (!m_hlsList && !m_dashList) return HttpFiles::send_rec_query(*this);
    std::string body, type;
    const std::string livePath = ta2w(Config::mHttpLivePath);
    if (!livePath.empty() && m_targetPath.compare(0, livePath.size(), livePath) == 0) {
        body = Ferrolite::read_file_data(tw2a(m_targetPath));
        if (body.empty()) {
            send_failed("500", "read async file failed.");
            return 0;
        }
        HttpResponse res(m_version, m_closeReply);
        res.init_ok(m_hlsList ? "application/vnd.apple.mpegurl" : "application/xml+dash", std::to_string(body.size()),
                    m_origin);
        send_data(m_headOnly ? res.get_header() : res.get_header() + body);
        return 0;
    }
    if (HttpFiles::rec_playlist(m_targetPath, m_dashList, body, type))
        send_ok(body, type);
    else
        send_failed("500", "read async file failed.");
    return 0;
}

int HTTPSession::handle_nextcall() {
    if (m_kind != kHls && m_kind != kDash && m_kind != kFile) return -1;
    Ferrolite::tcp_send_data* block = get_cache();
    if (!block) return Ferrolite::kNoMemory;
    block->add_ref();
    int rc;
    bool lost = false;
    {
        CAutoLock lock(m_output.lock);
        // A body larger than one piece is queued as file blocks: plain
        // sockets send them from the page cache, TLS reads them piece by
        // piece as it encrypts. A smaller one is copied with its head.
        const int64_t piece = Config::mHttpChunk > 0 ? Config::mHttpChunk : 8192;
        if (m_file.bytes_left > piece)
            rc = m_file.read_block(block);
        else
            rc = m_file.read_data(block);
        if ((rc == 0 || rc == HttpFileResult::kLastPiece) && block->length > 0) {
            if (block->is_file() && !m_fileSocket) {
                m_fileSocket = true;
                // Once per connection: a send buffer that holds a whole
                // segment lets one sendfile take it with no wait for room,
                // and no delay sends its tail at once.
                Ferrolite::set_sock_buffer(get_sock(), true,
                                           std::max(Ferrolite::CBaseSock::s_nMaxWriteBuf, kFileSendBuffer));
                Ferrolite::set_sock_nodelay(get_sock(), true);
            }
            Ferrolite::tcp_send_queue& q = m_output.queues[m_output.index];
            if (q.fifo.push_back(block)) {
                block->add_ref();
                q.bytes += block->length;
                m_bodyOut = true;
                m_congested.store(q.bytes > Ferrolite::CBaseSock::s_nTcpSendCache ? 1 : 0);
            } else {
                lost = true;
            }
        }
    }
    block->release();
    if (lost) {
        // the piece has left the file: a body with a hole must not go on
        app_close();
        return HttpFileResult::kStopSend;
    }
    return rc;
}
