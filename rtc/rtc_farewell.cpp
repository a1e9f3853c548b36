/*
 * Answers STUN checks that still arrive for ended sessions and keeps the UDP ports they arrive on
 * alive meanwhile. add records an answer and hooks a callback into the port's server; a matching
 * datagram then goes through farewell_reply and draws the error. hold has to follow add, since it
 * keeps a port just when an answer names it, and adopt, expire or clear ends the holding. One lock
 * guards both tables, and a held server's callbacks are removed before that server is deleted.
 */
#include "rtc/rtc_farewell.h"

#include <memory>
#include <new>

#include "rtc/rtc_packet.h"
#include "rtc/rtc_transport.h"
#include "rtc/stun_packet.h"
#include "rtmp/rtmp_manager.h"
#include "rtp/rtp_udp_server.h"

namespace {
// above the 32-bit keys the transports register under
constexpr uint64_t kFirstKey = uint64_t(1) << 40;
}  // namespace

size_t farewell_reply(const uint8_t* data, size_t length, const std::string& ufrag, const std::string& pwd,
                      uint8_t* out, size_t capacity) {
    if (!rtc_packet::is_stun(data, length)) return 0;
    std::unique_ptr<RTC::StunPacket> p(RTC::StunPacket::Parse(data, length));
    if (!p || p->GetClass() != RTC::StunPacket::Request || p->GetMethod() != RTC::StunPacket::Binding) return 0;
    const std::string& user = p->GetUsername();
    // The user name must be ufrag, a colon and the peer's part. With ufrag "abcd", "abcd:xy"
    // passes, "abcdx:y" fails on the character at index 4, and plain "abcd" fails the size test,
    // which also keeps that index in range.
    if (user.size() <= ufrag.size() || user.compare(0, ufrag.size(), ufrag) != 0 || user[ufrag.size()] != ':')
        return 0;
    // only the peer that holds the password draws an answer
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
    if (!copy) return 0;
    std::copy(data, data + length, copy.get());
    std::unique_ptr<RTC::StunPacket> check(RTC::StunPacket::Parse(copy.get(), length));
    if (!check || check->CheckAuthentication(ufrag, pwd) != RTC::StunPacket::OK) return 0;
    std::unique_ptr<RTC::StunPacket> err(p->CreateErrorResponse(403));
    err->AuthenticateError(pwd);
    err->Serialize(out, capacity);
    return err->GetSize();
}

RtcFarewells::RtcFarewells() : m_nextKey(kFirstKey) { m_lock.init(); }

RtcFarewells::~RtcFarewells() { clear(); }

void RtcFarewells::add(const RtcTransport& t, int64_t now) {
    RTPUdpServer* server = t.rtpServer();
    if (!server || !t.iceDone()) return;
    const std::string ufrag = t.get_iceufrag();
    const std::string pwd = t.get_icepwd();
    if (ufrag.empty() || pwd.empty()) return;
    CAutoLock lock(m_lock);
    if (m_answers.size() >= kMaxAnswers) return;
    const uint64_t key = m_nextKey++;
    rtp_callback0 cb;
    // The callback outlives the transport, so it owns copies of the credentials and holds no
    // reference to t.
    cb.fn = [server, ufrag, pwd](Ferrolite::udp_event& ev, bool probe) {
        uint8_t reply[256];
        const size_t n = farewell_reply(reinterpret_cast<const uint8_t*>(ev.data), ev.length, ufrag, pwd, reply,
                                        sizeof reply);
        // A datagram that draws no reply is reported as -1 to a probe and as 0 otherwise.
        if (n == 0) return probe ? -1 : 0;
        const udp_local* local = RTPUdpServer::arrival();
        server->send_from(reinterpret_cast<const char*>(reply), static_cast<int>(n), ev.peer,
                          local ? *local : udp_local{});
        return 0;
    };
    // The entry is stored before the callback is registered: if the deque cannot grow, no callback
    // is left behind without a key to remove it by. The lock spans both steps, so expire cannot
    // take the entry in between.
    try {
        m_answers.push_back(answer{server, key, now + kAnswerMs});
    } catch (const std::bad_alloc&) {
        return;
    }
    server->add_rtp_callback(key, cb);
}

// Called with m_lock held. With a server given, before is ignored; without one, an answer is over
// once its end is reached, so one added at 1000 ends at 7000 and goes when before is 7000.
std::deque<RtcFarewells::answer> RtcFarewells::take_answers(RTPUdpServer* server, int64_t before) {
    std::deque<answer> gone, kept;
    for (const answer& a : m_answers) {
        const bool over = server ? a.server == server : a.until <= before;
        (over ? gone : kept).push_back(a);
    }
    m_answers.swap(kept);
    return gone;
}

void RtcFarewells::release(const std::deque<answer>& gone) {
    for (const answer& a : gone) a.server->del_rtp_callback(a.key);
}

void RtcFarewells::stop(const held_port& h) {
    h.server->stop();
    delete h.server;
    // The port number returns to the pool last, after the server using it is gone, so a new stream
    // cannot draw it too early.
    rtmpManager.put_port(h.port);
}

bool RtcFarewells::hold(RTPUdpServer* server, uint16_t port, size_t limit) {
    if (!server) return false;
    CAutoLock lock(m_lock);
    bool answered = false;
    for (const answer& a : m_answers) answered = answered || a.server == server;
    if (answered && m_held.size() < limit) {
        try {
            m_held.push_back(held_port{server, port});
            return true;
        } catch (const std::bad_alloc&) {
        }
    }
    // The caller will now stop this server, so answers naming it must go first; otherwise a later
    // expire would call into it through a stale pointer.
    release(take_answers(server, 0));
    return false;
}

// Ownership of the server passes to the caller, and port is written just when a server is
// returned.
RTPUdpServer* RtcFarewells::adopt(uint16_t& port) {
    CAutoLock lock(m_lock);
    if (m_held.empty()) return nullptr;
    const held_port h = m_held.front();
    m_held.pop_front();
    release(take_answers(h.server, 0));
    port = h.port;
    return h.server;
}

void RtcFarewells::expire(int64_t now) {
    std::deque<held_port> idle;
    {
        CAutoLock lock(m_lock);
        if (m_answers.empty() && m_held.empty()) return;
        release(take_answers(nullptr, now));
        // One remaining answer is enough to keep a port, so a port whose sessions ended at
        // different times waits for the last of them.
        for (auto it = m_held.begin(); it != m_held.end();) {
            bool answered = false;
            for (const answer& a : m_answers) answered = answered || a.server == it->server;
            if (answered) {
                ++it;
                continue;
            }
            idle.push_back(*it);
            it = m_held.erase(it);
        }
    }
    // a port's stop joins its thread: not under the lock
    for (const held_port& h : idle) stop(h);
}

void RtcFarewells::clear() {
    std::deque<held_port> all;
    {
        CAutoLock lock(m_lock);
        release(take_answers(nullptr, INT64_MAX));
        all.swap(m_held);
    }
    for (const held_port& h : all) stop(h);
}

size_t RtcFarewells::answers() {
    CAutoLock lock(m_lock);
    return m_answers.size();
}

size_t RtcFarewells::held() {
    CAutoLock lock(m_lock);
    return m_held.size();
}

RtcFarewells& webrtc_farewells() {
    static RtcFarewells table;
    return table;
}
