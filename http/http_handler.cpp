#include "http/http_handler.h"

#include <time.h>

#include <cstdlib>
#include <new>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "http/websocket_handler.h"
#include "net/address.h"
#include "net/ssl_socket.h"

CHttpServer::CHttpServer() {
    set_name("http server");
    m_liveLock.init();
}

CHttpServer::~CHttpServer() { stop(); }

std::string CHttpServer::start(const std::string& ip, unsigned short port, unsigned threads) {
    if (m_ssl && Ferrolite::CSSLSocket::s_ctxServer == nullptr) return "https server no ssl config.";
    setPoolCount(1024);
    // a refused start names the service the operator configured
    set_name(m_ssl ? "https server" : "http server");
    return xstart(ip, port, threads);
}

std::string CHttpServer::stop() {
    std::string r = Ferrolite::CAppTcpServer::stop();
    Ferrolite::report_unused_ends(m_unused, get_name());
    return r;
}

int CHttpServer::handleNew(Ferrolite::tcp_new& ev) {
    if (Config::mMaxMemory.load()) return Ferrolite::kNoMemory;
    auto* session = new (std::nothrow) HTTPSession(ev.fd, this, m_ssl);
    if (!session) return Ferrolite::kNoMemory;
    {
        CAutoLock lock(m_liveLock);
        try {
            m_live.insert(session);
        } catch (...) {
        }
    }
    session->set_unused_count(&m_unused);
    ev.handler = session;
    return 0;
}

int CHttpServer::handleClose(Ferrolite::tcp_event& ev) {
    if (ev.handler) {
        auto* session = static_cast<HTTPSession*>(ev.handler);
        {
            CAutoLock lock(m_liveLock);
            m_live.erase(session);
        }
        session->close();
        delete session;
    }
    return 0;
}

int CHttpServer::handleInput(Ferrolite::tcp_event& ev) { return ev.handler ? ev.handler->handleInput() : -1; }

int CHttpServer::handleOutput(Ferrolite::tcp_event& ev) { return ev.handler ? ev.handler->handleOutput() : -1; }

void CHttpServer::close_idle(int64_t now_ms, int64_t limit_ms) {
    Ferrolite::report_unused_ends(m_unused, get_name());
    CAutoLock lock(m_liveLock);
    for (HTTPHandler* h : m_live) {
        if (h->is_closed() || h->in_parse() || now_ms - h->last_input_ms() < limit_ms) continue;
        if (h->idle_closable()) {
            h->app_close();
        } else if (h->player_stalled(limit_ms)) {
            log_info("%s had been closed(max idle).", h->get_info().c_str());
            h->app_close();
        }
    }
}

void CHttpServer::close_unsigned(int64_t now_ms, int64_t limit_ms) {
    CAutoLock lock(m_liveLock);
    for (HTTPHandler* h : m_live)
        if (!h->is_closed() && h->sign_in_overdue(now_ms, limit_ms)) h->app_close();
}

void CHttpServer::check_alive(int64_t now_ms) {
    CAutoLock lock(m_liveLock);
    for (HTTPHandler* h : m_live)
        if (!h->is_closed()) h->check_alive(now_ms);
}

int64_t HTTPHandler::now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

HTTPHandler::HTTPHandler(int fd, void* server, bool tls) : Ferrolite::CTcpHandler(fd, tls, server) {
    m_parse.set_max(static_cast<uint32_t>(Config::mHttpMaxHeader), static_cast<uint32_t>(Config::mHttpMaxBody));
    m_parse.set_body_gate([this](HttpPackage& head) { return takes_body(head); });
    m_lastInput.store(now_ms());
    m_keepWriteInterest = !tls;
}

HTTPHandler::~HTTPHandler() = default;

int HTTPHandler::close() { return Ferrolite::CTcpHandler::close(); }

std::string HTTPHandler::peer_text() const { return Ferrolite::addr2str(m_peer); }

namespace {
constexpr int32_t kParseSlice = 4096;
}  // namespace

int HTTPHandler::parse_data() {
    m_lastInput.store(now_ms());
    // a request being answered (an authorisation call can take seconds) is
    // not idle; its clock restarts when the answer is done
    struct Busy {
        HTTPHandler* h;
        explicit Busy(HTTPHandler* x) : h(x) { h->m_inParse.store(true); }
        ~Busy() {
            h->m_lastInput.store(now_ms());
            h->m_inParse.store(false);
        }
    } busy(this);
    ring_buffer& ring = m_input;
    if (m_closing) {
        // the refusal is on its way out; what the peer sends behind it is not read
        ring.consume(ring.stored);
        return 0;
    }
    if (m_websocket) return websocket_input(ring);
    for (;;) {
        if (m_unframed) ring.consume(ring.stored);
        // One request at a time: the next is parsed only once the reply before
        // it is on its way and little enough waits, and none after a reply
        // that closes the connection. Until then the socket is not read either.
        if ((ring.stored > 0 || m_parse.get_packCount() > 0) && (m_closeAfterSend || reply_pending())) {
            m_held = true;
            return 0;
        }
        if (m_parse.get_packCount() > 0) {
            m_served.store(true, std::memory_order_relaxed);
            handle_message();
            if (m_websocket) {
                // bytes after the upgrade request belong to the WebSocket side
                if (ring.stored > 0) return websocket_input(ring);
                return 0;
            }
            if (is_closed()) return 0;
            continue;
        }
        if (ring.stored <= 0) return 0;
        // a slice at a time: the parser takes every request a piece holds,
        // and a request of a few bytes becomes a package many times its size
        const int32_t first = static_cast<int32_t>(ring.area_end - ring.read_pos);
        int32_t len = ring.stored < first ? ring.stored : first;
        if (len > kParseSlice) len = kParseSlice;
        const char* piece = reinterpret_cast<const char*>(ring.read_pos);
        const int rc = m_parse.put_data(piece, len, nullptr);
        ring.consume(len);
        if (rc == kHttpBodyRefused) {
            // the head is queued and answered in its turn (see handle_message)
            m_unframed = true;
            continue;
        }
        if (rc != 0 && rc != Ferrolite::kContinue) {
            log_info("http-session(obj: %p, ip: %s) parse data failed(%d)", static_cast<void*>(this), peer_text().c_str(), rc);
            if (rc != kHttpBadRequest && rc != kHttpHeadTooLarge) return Ferrolite::kRefused;
            // the peer is told why before the connection ends
            ring.consume(ring.stored);
            m_closing = true;
            m_closeAfterSend = true;
            if (rc == kHttpHeadTooLarge)
                send_failed("431", "Request Header Fields Too Large");
            else
                send_failed("400", "Bad Request");
            return 0;
        }
    }
}

bool HTTPHandler::hold_input() { return m_held || (m_websocket && m_websocket->waiting()); }

int HTTPHandler::websocket_resume() {
    const int r = m_websocket->resume();
    if (r == WebSocketHandler::kClosed && m_websocket->close_sent()) return end_after_close();
    if (r != 0) return r;
    if (!m_websocket->waiting()) resume_input();
    return 0;
}

int HTTPHandler::websocket_input(ring_buffer& ring) {
    const int r = m_websocket->process(ring);
    const bool answered = (r == WebSocketHandler::kClosed && m_websocket->close_sent()) ||
                          (r == Ferrolite::kRefused && m_websocket->close_code() != 0);
    if (!answered) return r;
    ring.consume(ring.stored);
    return end_after_close();
}

int HTTPHandler::end_after_close() {
    // our close frame is queued: the connection ends once it is sent
    m_closing = true;
    m_closeAfterSend = true;
    return 0;
}

int HTTPHandler::handleOutput() {
    bool finishing = false;
    int nomem = 0;
    if (!m_closing && body_waiting()) {
        const int next = handle_nextcall();
        if (next == 2009) finishing = true;
        if (next == 2020) {
            flush_send(Ferrolite::kSockDisarmOut);
            return 2020;
        }
    }
    for (;;) {
        const int rc = Ferrolite::CTcpHandler::handleOutput();
        if (rc != 0) return rc;
        if (!finishing && !m_closing) {
            const int next = handle_nextcall();
            if (next == 2009) {
                finishing = true;
                continue;
            }
            if (next == 2020) {
                flush_send(Ferrolite::kSockDisarmOut);
                return 2020;
            }
            if (next == Ferrolite::kNoMemory) {
                // no block now: a few quick retries, then wait for the next event
                if (++nomem > 8) return 0;
                continue;
            }
            if (next != -1) continue;
        }
        // the queue is empty and the reply has no body left to pump
        if (finishing || m_closing) {
            const int f = flush_send(Ferrolite::kSockDisarmOut);
            if (f != 0) return f;
        }
        if (m_closeAfterSend && !reply_pending()) {
            app_close();
            return 2009;
        }
        if (!m_closing && deferred_ready()) {
            const int p = resume_deferred();
            if (p != 0) return p;
            if (is_closed()) return 0;
            continue;
        }
        if (m_websocket && !m_closing && m_websocket->ready()) {
            // a message's work came back: its answer, then what waited behind it
            const int p = websocket_resume();
            if (p != 0) return p;
            continue;
        }
        if (m_held && !reply_pending()) {
            // the waiting pipelined requests go on; the socket is read again
            // once none of them holds the input any more
            m_held = false;
            finishing = false;
            nomem = 0;
            const int p = parse_data();
            if (p != 0 && p != Ferrolite::kContinue) return p;
            if (!m_held) resume_input();
            continue;
        }
        return 0;
    }
}

void HTTPHandler::send_failed(const std::string& code, const std::string& reason) {
    HttpResponse res(m_version, m_closeReply);
    res.init_failed(code, reason, m_origin);
    send_data(res.get_header());
}

void HTTPHandler::send_ok(const std::string& body, const std::string& type) {
    HttpResponse res(m_version, m_closeReply);
    char len[32];
    snprintf(len, sizeof(len), "%lu", static_cast<unsigned long>(body.size()));
    res.init_ok(type, len, m_origin);
    send_data(m_headOnly ? res.get_header() : res.get_header() + body);
}

void http_data_random(HTTPHandler* handler) {
    char buf[8192];
    for (char& c : buf) c = static_cast<char>(rand());
    for (;;) {
        handler->in_buffer().append(buf, sizeof(buf));
        handler->parse_data();
    }
}
