#pragma once
// One UDP port carrying RTP and RTCP for one stream or room. Callback mode
// shares the port between peers, each bound to its sender address by the
// first datagram its callback claims; queue mode hands every datagram to the
// embedded decoder for the owner's thread.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "core/jmutex.h"
#include "net/address.h"
#include "net/udp_server.h"
#include "rtp/rtp_reorder.h"

struct rtp_callback0 {
    sockaddr_storage addr{};  // carried along, not matched
    // (datagram, probe): with probe true, 0 claims the datagram and its sender
    std::function<int(Ferrolite::udp_event&, bool)> fn;
};

struct rtp_callback1 {
    uint64_t key{0};  // registration key
    std::function<int(Ferrolite::udp_event&, bool)> fn;
};

class RTPUdpServer : public Ferrolite::CAppUdpServer {
public:
    // keep-alive echoes toward the expected peer, at most one per interval
    static constexpr int64_t kEchoIntervalMs = 1000;

    explicit RTPUdpServer(bool callback_mode);
    ~RTPUdpServer() override;

    // Callbacks run under the server's lock: they must not register or
    // remove callbacks of the same server.
    void add_rtp_callback(uint64_t key, const rtp_callback0& cb);
    void del_rtp_callback(uint64_t key);
    Ferrolite::RTPDecoder& getParse() { return m_decoder; }

    // Queue mode: the only sender whose short datagrams are echoed. Without
    // one, the sender of the first RTP datagram becomes it.
    void set_peer(const sockaddr_storage& peer);

    int handleInput(Ferrolite::udp_event& ev) override;

    bool callback_mode() const { return m_callbackMode; }
    size_t bound_count();
    size_t registered_count();

private:
    int handle_callback(Ferrolite::udp_event& ev);
    int handle_queue(Ferrolite::udp_event& ev);
    bool may_echo(const sockaddr_storage& from);
    void unbind_key(uint64_t key);

    const bool m_callbackMode;
    Ferrolite::RTPDecoder m_decoder;
    JMutex m_lock;  // both callback maps; never held with m_peerLock
    std::unordered_map<uint64_t, rtp_callback0> m_registered;
    Ferrolite::addr_key_map<rtp_callback1> m_bound{true};
    JMutex m_peerLock;
    bool m_hasPeer{false};
    sockaddr_storage m_peer{};
    int64_t m_lastEcho{0};
};
