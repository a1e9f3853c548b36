#include "rtsp/rtsp_handler.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "net/ssl_socket.h"
#include "rtsp/rtsp_session.h"

using namespace Ferrolite;

RTSPHandler::RTSPHandler(int fd, void* server) : CTcpHandler(fd, Config::mRtspSSL && (fd != 0 || server), server) {
    if (fd != 0 || server) {
        const clock_t first = clock();
        const clock_t second = clock();
        m_sessionId = std::to_string(static_cast<long long>(second)) + std::to_string(static_cast<long long>(first));
        m_decoder.set_max(static_cast<uint32_t>(Config::mRtspMaxHeader > 0 ? Config::mRtspMaxHeader : 8192));
        // a player's frames (RTCP over TCP) have no reader: dropped as decoded
        m_decoder.set_discard(true);
    } else {
        m_bridgeLock.init();
    }
}

RTSPHandler::~RTSPHandler() = default;

int RTSPHandler::parse_data() {
    if (request_waiting()) return 0;
    const int r = m_decoder.putData(m_input);
    // every complete request, in order, whatever the read ended in
    while (m_decoder.getPackCount() > 0 && !is_closed() && !request_waiting()) {
        m_served.store(true, std::memory_order_relaxed);
        handle_message();
    }
    if (r == 0 || r == kContinue) return 0;
    if (!m_refusals || m_refusals->first()) {
        m_served.store(true, std::memory_order_relaxed);
        if (!m_decoder.error().empty()) log_error("%s", m_decoder.error().c_str());
        log_error("%s parse data failed( %d )", get_info().c_str(), r);
    } else {
        m_quiet = true;
    }
    return kRefused;
}

int RTSPHandler::put_data(int channel, const udp_event& record) {
    if (channel < 0 || channel > 255) return kRefused;
    tcp_send_data* block = get_cache();
    if (!block) return kNoMemory;
    block->add_ref();
    const char head[4] = {'$', static_cast<char>(channel), static_cast<char>(record.length >> 8),
                          static_cast<char>(record.length & 0xff)};
    int r = kNoMemory;
    if (block->reserve(4 + record.length)) {
        block->append(head, 4);
        block->append(record.data, record.length);
        r = send_data1(block);
    }
    block->release();
    return r;
}

// what a stalled player's dropped backlog held goes back to the system at
// the housekeeping pass, which hands every heap's free pages back
int RTSPHandler::close() { return CTcpHandler::close(); }

// The producers' queue: the one the writer holds is its own. Only a player
// whose socket filled is slow; a burst of the source, or a writer that has
// not run yet, leaves bytes here for a player that keeps up.
int64_t RTSPHandler::backlog() {
    CAutoLock g(m_output.lock);
    return m_output.behind ? m_output.queues[m_output.index].bytes.load() : 0;
}

bool rtsp_parse_path(const std::string& url, std::string& key) {
    key = url;
    if (url.find("rtsp://") != std::string::npos)
        key.erase(0, 7);
    else if (url.find("rtsps://") != std::string::npos)
        key.erase(0, 8);
    else
        return false;
    const size_t slash = key.find('/');
    if (slash == std::string::npos) return false;
    key.erase(0, slash + 1);
    const size_t q = key.find('?');
    if (q != std::string::npos) key.erase(q);
    return true;
}

CRtspServer::CRtspServer() {
    set_name("rtsp server");
    m_liveLock.init();
}

CRtspServer::~CRtspServer() {
    if (isRun()) stop();
}

std::string CRtspServer::start(const std::string& ip, unsigned short port, unsigned int threads) {
    if (Config::mRtspSSL && !CSSLSocket::s_ctxServer) return "the rtsps server must config key & cert.";
    setPoolCount(1024);
    // a refused start names the service the operator configured
    set_name(Config::mRtspSSL ? "rtsps server" : "rtsp server");
    return xstart(ip, port, threads);
}

std::string CRtspServer::stop() {
    std::string r = CAppTcpServer::stop();
    report_refusals();
    return r;
}

void CRtspServer::report_refusals() {
    if (const uint32_t n = m_refusals.take_more())
        log_info("%s %u more connections refused for their bytes after the first", get_name().c_str(), n);
    Ferrolite::report_unused_ends(m_unused, get_name());
}

int CRtspServer::handleNew(tcp_new& rec) {
    if (Config::mMaxMemory.load()) return kNoMemory;
    auto* s = new (std::nothrow) RTSPSession(rec.fd, this);
    if (!s) return kNoMemory;
    {
        CAutoLock g(m_liveLock);
        try {
            m_live.insert(s);
        } catch (...) {
            g.unlock();
            delete s;
            return kNoMemory;
        }
    }
    s->set_refusals(&m_refusals);
    s->set_unused_count(&m_unused);
    rec.handler = s;
    return 0;
}

int CRtspServer::handleClose(tcp_event& ev) {
    if (ev.handler) {
        auto* s = static_cast<RTSPSession*>(ev.handler);
        {
            CAutoLock g(m_liveLock);
            m_live.erase(s);
        }
        s->close();
        delete s;
        ev.handler = nullptr;
    }
    return 0;
}

int CRtspServer::handleInput(tcp_event& ev) { return ev.handler ? ev.handler->handleInput() : -1; }

int CRtspServer::handleOutput(tcp_event& ev) { return ev.handler ? ev.handler->handleOutput() : -1; }

void CRtspServer::close_idle() {
    report_refusals();
    // registered sessions are watched by their stream application
    CAutoLock g(m_liveLock);
    for (RTSPSession* s : m_live)
        if (!s->registered()) s->max_idle();
}
