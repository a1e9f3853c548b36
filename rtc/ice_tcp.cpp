/*
 * Carries a peer's packets over ICE-TCP. The listener makes one handler per accepted connection;
 * the handler cuts the stream into packets and, once a STUN request has bound it through the key
 * map, passes them to the transport. Handler and transport meet in a shared link, whose lock
 * guards the transport pointer; where the map's lock is needed too, it is taken first. A
 * connection that stays unbound is ended by close_unbound, which depends on being called again and
 * again.
 */
#include "rtc/ice_tcp.h"

#include <new>

#include "core/config.h"
#include "core/log.h"
#include "core/result.h"
#include "net/address.h"
#include "net/base_sock.h"
#include "rtc/rtc_transport.h"
#include "rtc/stun_packet.h"
#include "rtp/rtp_stats.h"

// ---- key map

bool IceTcpKeyMap::add_tcp_rtp(const std::string& key, RtcTransport* transport) {
    CAutoLock g(m_lock);
    try {
        // emplace does not overwrite: for a key already listed the first transport stays and the
        // second caller gets false.
        return m_keys.emplace(key, transport).second;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void IceTcpKeyMap::del_tcp_rtp(const std::string& key, RtcTransport* transport) {
    CAutoLock g(m_lock);
    auto it = m_keys.find(key);
    // The transport is compared too, so one whose add was refused as a duplicate cannot remove the
    // entry of the other.
    if (it != m_keys.end() && it->second == transport) m_keys.erase(it);
}

// Looks up the whole USERNAME, not a prefix. The map's lock is held to the end, so del_tcp_rtp
// waits for a bind in progress and the transport stays listed throughout.
bool IceTcpKeyMap::bind_tcp_rtp(const std::string& username, uint8_t* request, size_t length,
                                const std::shared_ptr<IceTcpLink>& link) {
    if (!link) return false;
    CAutoLock g(m_lock);
    auto it = m_keys.find(username);
    if (it == m_keys.end()) return false;
    RtcTransport* t = it->second;
    // a peer that knows the user name but not the password binds nothing
    if (!t->authenticates(request, length)) return false;
    CAutoLock l(link->lock);
    // A link binds once, and not after close has cleared its handler, even if a shared pointer
    // still keeps the link itself alive.
    if (link->transport || !link->handler.load()) return false;
    if (!t->bind_tcp(link)) return false;
    // Set only after the transport has accepted the link, so a refused bind leaves it free for a
    // later request.
    link->transport = t;
    return true;
}

size_t IceTcpKeyMap::size() {
    CAutoLock g(m_lock);
    return m_keys.size();
}

// ---- connection

RTPHandler::RTPHandler(int fd, void* server, RtcTcpKeys* keys)
    // plain TCP: peers frame straight onto the stream
    : Ferrolite::CTcpHandler(fd, false, server), m_keys(keys), m_createdMs(static_cast<int64_t>(Ferrolite::rtp_now_ms())) {
    // On failure the link stays empty; handleNew checks for that and drops the handler.
    m_link = std::shared_ptr<IceTcpLink>(new (std::nothrow) IceTcpLink());
    if (m_link) m_link->handler.store(this);
    m_name = fd >= 0 ? Ferrolite::sock_str_remote(fd) : std::string();
    log_info("webrtc rtp-tcp(%s) handler build", m_name.c_str());
}

RTPHandler::~RTPHandler() { log_info("webrtc rtp-tcp(%s) handler destroy", m_name.c_str()); }

// One read may bring several packets or part of one, so the loop drains the framer until it yields
// no further packet.
int RTPHandler::parse_data() {
    if (!m_link) return Ferrolite::kNoMemory;
    uint8_t* data = nullptr;
    size_t length = 0;
    for (;;) {
        const int r = m_framer.next(m_input, data, length);
        if (r == Ferrolite::kNoMemory) return r;
        if (r != 1) return Ferrolite::kOk;
        on_packet(data, length);
    }
}

void RTPHandler::on_packet(uint8_t* data, size_t length) {
    if (!m_link) return;
    const rtc_packet::kind k = rtc_packet::classify(data, length);
    if (k == rtc_packet::kind::other) return;
    if (k == rtc_packet::kind::stun && !m_bound.load()) {
        // the map takes the link's lock itself, so none is held here
        RTC::StunPacket* p = RTC::StunPacket::Parse(data, length);
        if (!p) return;
        std::string username;
        try {
            username = p->GetUsername();
        } catch (const std::bad_alloc&) {
        }
        delete p;
        // Until a bind succeeds, each STUN packet with a user name tries again. The request that
        // binds is not used up: it goes on to parse_stun below like any later one.
        if (!username.empty() && m_keys && m_keys->bind_tcp_rtp(username, data, length, m_link)) m_bound.store(true);
    }
    // Held while the transport parses, so close cannot detach it in the middle of a packet.
    CAutoLock g(m_link->lock);
    RtcTransport* t = m_link->transport;
    // Before the bind and after the detach there is no transport, and packets of every kind are
    // dropped.
    if (!t) return;
    t->touch();
    switch (k) {
    case rtc_packet::kind::stun:
        t->parse_stun(data, length, true, m_peer);
        break;
    case rtc_packet::kind::rtcp:
        t->parse_rtcp(data, length);
        break;
    case rtc_packet::kind::rtp:
        t->parse_rtp(data, length);
        break;
    case rtc_packet::kind::dtls:
        t->parse_dtls(data, length);
        break;
    default:
        break;
    }
}

int RTPHandler::send_data(const uint8_t* data, size_t length) {
    // The frame's length field has 16 bits, so 65535 bytes is the largest packet that can be sent.
    if (length > 0xFFFF) return Ferrolite::kRefused;
    if (is_congested()) {
        // a stalled peer: drop instead of queueing without end; the flag
        // is refreshed only by a send, so look at what still waits
        CAutoLock g(m_output.lock);
        if (m_output.queues[m_output.index].bytes > Ferrolite::CBaseSock::s_nTcpSendCache)
            return Ferrolite::kWouldBlock;
    }
    Ferrolite::tcp_send_data* block = get_cache();
    if (!block) return Ferrolite::kNoMemory;
    // This reference is given back by the release below on both paths, also when reserve fails.
    block->add_ref();
    int r = Ferrolite::kNoMemory;
    // Two bytes more for the length prefix: a packet of 1200 bytes takes a block of 1202.
    if (block->reserve(static_cast<int32_t>(length + 2))) {
        rtc_packet::tcp_framer::frame(data, length, reinterpret_cast<uint8_t*>(block->data));
        block->length = static_cast<int32_t>(length + 2);
        r = send_data1(block);
    }
    block->release();
    return r;
}

int RTPHandler::close() {
    Ferrolite::CTcpHandler::close();
    m_framer.release();
    if (m_link) {
        CAutoLock g(m_link->lock);
        RtcTransport* t = m_link->transport;
        // Cleared under the link's lock, so a packet handled later finds no transport.
        m_link->transport = nullptr;
        // the transport lets go of the link before the handler is marked
        // gone: while the link is its own, the handler is alive
        if (t) t->unbind_tcp(m_link.get());
        m_link->handler.store(nullptr);
    }
    log_info("webrtc rtp-tcp(%s) close(%d)", m_name.c_str(), m_lastError);
    return 0;
}

// ---- listener

RTPTcpServer::RTPTcpServer(RtcTcpKeys* keys) : m_keys(keys) {
    set_name("rtp tcp server");
    m_liveLock.init();
}

RTPTcpServer::~RTPTcpServer() {
    if (isRun()) stop();
}

std::string RTPTcpServer::start(const std::string& ip, unsigned short port, unsigned threads) {
    setPoolCount(1024);
    return xstart(ip, port, threads);
}

std::string RTPTcpServer::stop() { return Ferrolite::CAppTcpServer::stop(); }

int RTPTcpServer::handleNew(Ferrolite::tcp_new& rec) {
    // While the memory limit flag is set, new connections are refused before anything is allocated
    // for them.
    if (Config::mMaxMemory.load()) return Ferrolite::kNoMemory;
    auto* h = new (std::nothrow) RTPHandler(rec.fd, this, m_keys);
    if (!h) return Ferrolite::kNoMemory;
    if (!h->link()) {
        delete h;
        return Ferrolite::kNoMemory;
    }
    {
        // a connection the sweep cannot see could stay unbound for ever
        CAutoLock g(m_liveLock);
        try {
            m_live.insert(h);
        } catch (...) {
            g.unlock();
            delete h;
            return Ferrolite::kNoMemory;
        }
    }
    // Handed over only once the handler is complete and listed; each failure above deletes it and
    // leaves the record untouched.
    rec.handler = h;
    return 0;
}

int RTPTcpServer::handleClose(Ferrolite::tcp_event& ev) {
    if (ev.handler) {
        auto* h = static_cast<RTPHandler*>(ev.handler);
        {
            // Taken out of the set before it is closed and deleted, so close_unbound cannot reach
            // a handler that is going away.
            CAutoLock g(m_liveLock);
            m_live.erase(h);
        }
        h->close();
        delete h;
        // Input and output events check this pointer and return -1 when it is null.
        ev.handler = nullptr;
    }
    return 0;
}

int RTPTcpServer::handleInput(Ferrolite::tcp_event& ev) { return ev.handler ? ev.handler->handleInput() : -1; }

int RTPTcpServer::handleOutput(Ferrolite::tcp_event& ev) { return ev.handler ? ev.handler->handleOutput() : -1; }

// now_ms has to come from the same clock as the handlers' creation time, which is rtp_now_ms. A
// connection is ended as soon as its age equals the limit, not just beyond it. The set is not
// changed here: the entry goes when handleClose runs.
void RTPTcpServer::close_unbound(int64_t now_ms) {
    // app_close only marks the socket for its work thread, so holding the
    // set's lock is cheap
    CAutoLock g(m_liveLock);
    for (RTPHandler* h : m_live)
        if (!h->bound() && now_ms - h->created_ms() >= RTPHandler::kUnboundLimitMs) h->app_close();
}

// Counts bound and unbound connections alike.
size_t RTPTcpServer::connection_count() {
    CAutoLock g(m_liveLock);
    return m_live.size();
}
