#include "rtp/rtp_udp_server.h"

#include <chrono>

using namespace Ferrolite;

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RTPUdpServer::RTPUdpServer(bool callback_mode) : CAppUdpServer(callback_mode), m_callbackMode(callback_mode) {
    m_name = "rtp udp-server";
    m_lock.init();
    m_peerLock.init();
    if (!callback_mode) m_decoder.setrecycle([this](udp_event* ev) { put_cache(ev); });
}

RTPUdpServer::~RTPUdpServer() {
    // the work threads call into the decoder and the maps: end them first
    stop();
}

void RTPUdpServer::unbind_key(uint64_t key) {
    bool found = false;
    sockaddr_storage addr{};
    m_bound.for_each([&](const sockaddr_storage& a, rtp_callback1& cb) {
        if (!found && cb.key == key) {
            found = true;
            addr = a;
        }
    });
    if (found) m_bound.erase(addr);
}

void RTPUdpServer::add_rtp_callback(uint64_t key, const rtp_callback0& cb) {
    CAutoLock g(m_lock);
    m_registered[key] = cb;
    unbind_key(key);
}

void RTPUdpServer::del_rtp_callback(uint64_t key) {
    CAutoLock g(m_lock);
    m_registered.erase(key);
    unbind_key(key);
}

size_t RTPUdpServer::bound_count() {
    CAutoLock g(m_lock);
    return m_bound.size();
}

size_t RTPUdpServer::registered_count() {
    CAutoLock g(m_lock);
    return m_registered.size();
}

void RTPUdpServer::set_peer(const sockaddr_storage& peer) {
    CAutoLock g(m_peerLock);
    m_peer = peer;
    m_hasPeer = true;
}

int RTPUdpServer::handleInput(udp_event& ev) { return m_callbackMode ? handle_callback(ev) : handle_queue(ev); }

int RTPUdpServer::handle_callback(udp_event& ev) {
    CAutoLock g(m_lock);
    if (rtp_callback1* bound = m_bound.find(ev.peer)) {
        if (bound->fn) bound->fn(ev, false);
        return 0;
    }
    for (auto it = m_registered.begin(); it != m_registered.end(); ++it) {
        if (!it->second.fn || it->second.fn(ev, true) != 0) continue;
        rtp_callback1 cb{it->first, it->second.fn};
        m_registered.erase(it);
        m_bound.insert(ev.peer, std::move(cb));
        break;
    }
    return 0;
}

// Only the peer we stream with gets its keep-alive back, and not faster than
// the interval: an echo to anyone would let a forged source, or two of our
// own ports, bounce datagrams forever.
bool RTPUdpServer::may_echo(const sockaddr_storage& from) {
    CAutoLock g(m_peerLock);
    if (!m_hasPeer || !addr_equal(m_peer, from)) return false;
    const int64_t now = now_ms();
    if (m_lastEcho != 0 && now - m_lastEcho < kEchoIntervalMs) return false;
    m_lastEcho = now;
    return true;
}

int RTPUdpServer::handle_queue(udp_event& ev) {
    if (ev.length < kRtpHeaderSize) {
        if (may_echo(ev.peer)) send_to(ev.data, ev.length, ev.peer, 0);
    } else {
        CAutoLock g(m_peerLock);
        if (!m_hasPeer) {
            m_peer = ev.peer;
            m_hasPeer = true;
        }
    }
    return m_decoder.put_data(ev);
}
