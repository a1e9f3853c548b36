#include "rtmp/rtmp_server.h"

#include "core/config.h"
#include "core/result.h"
#include "net/ssl_socket.h"
#include "rtmp/rtmp_session.h"

CRtmpServer::CRtmpServer() {
    set_name("rtmp server");
    m_liveLock.init();
}

CRtmpServer::~CRtmpServer() {
    if (isRun()) stop();
}

std::string CRtmpServer::start(const std::string& ip, unsigned short port, unsigned int threads) {
    if (Config::mRtmpSSL && !Ferrolite::CSSLSocket::s_ctxServer) return "the rtmps server must config key & cert.";
    setPoolCount(1024);
    // a refused start names the service the operator configured
    set_name(Config::mRtmpSSL ? "rtmps server" : "rtmp server");
    return xstart(ip, port, threads);
}

std::string CRtmpServer::stop() {
    std::string r = Ferrolite::CAppTcpServer::stop();
    Ferrolite::report_unused_ends(m_unused, get_name());
    Ferrolite::report_unused_ends(m_refused, get_name(), "refused");
    return r;
}

int CRtmpServer::handleNew(Ferrolite::tcp_new& rec) {
    if (Config::mMaxMemory.load()) return Ferrolite::kNoMemory;
    auto* s = new (std::nothrow) RTMPSession(rec.fd, this);
    if (!s) return Ferrolite::kNoMemory;
    {
        // a connection the idle sweep cannot see could stay for ever
        CAutoLock g(m_liveLock);
        try {
            m_live.insert(s);
        } catch (...) {
            g.unlock();
            delete s;
            return Ferrolite::kNoMemory;
        }
    }
    s->set_unused_count(&m_unused, &m_refused);
    rec.handler = s;
    return 0;
}

int CRtmpServer::handleClose(Ferrolite::tcp_event& ev) {
    if (ev.handler) {
        auto* s = static_cast<RTMPSession*>(ev.handler);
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

int CRtmpServer::handleInput(Ferrolite::tcp_event& ev) { return ev.handler ? ev.handler->handleInput() : -1; }

int CRtmpServer::handleOutput(Ferrolite::tcp_event& ev) { return ev.handler ? ev.handler->handleOutput() : -1; }

void CRtmpServer::close_idle() {
    Ferrolite::report_unused_ends(m_unused, get_name());
    Ferrolite::report_unused_ends(m_refused, get_name(), "refused");
    // app_close only marks the socket for its work thread, and waits for
    // nothing but a running write, so holding the set's lock is cheap
    CAutoLock g(m_liveLock);
    for (RTMPSession* s : m_live) s->max_idle();
}
