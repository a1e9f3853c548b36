#pragma once
// One UDP port carrying RTP and RTCP for one stream or room. Callback mode
// shares the port between peers, each bound to its sender address by the
// first datagram its callback claims; queue mode hands every datagram to the
// embedded decoder for the owner's thread.
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "core/jmutex.h"
#include "core/platform.h"
#include "net/address.h"
#include "net/udp_server.h"
#include "rtp/rtp_reorder.h"

#ifndef _WIN32
struct mmsghdr;

// A full send buffer is waited on for at most this long per send, then the
// datagrams still waiting are dropped: the relay thread feeding hundreds of
// players must slow to the link's pace, not stall behind a dead one.
constexpr int kUdpSendWaitMs = 20;

// The datagrams in order by sendmmsg, waiting for room (at most wait_ms in
// all); one the kernel refuses (a peer unreachable) is skipped. The number
// the kernel took.
unsigned udp_send_batch(int fd, mmsghdr* msg, unsigned count, int wait_ms = kUdpSendWaitMs);

// Segmentation offload: one message carries several datagrams to one peer,
// all of the segment size but the last, which may be shorter; the kernel or
// the card cuts them apart. Off for the process once the kernel refuses it.
constexpr unsigned kUdpMaxSegments = 64;
constexpr size_t kUdpMaxTrainBytes = 60000;  // under the 64 KiB of one IP datagram
constexpr size_t kUdpSegmentControlSize = 32;
bool udp_gso_enabled();
void udp_set_gso_enabled(bool on);
// The control message asking for segments of size bytes, written at buf: its
// length (0 when capacity is short). It goes last in a message's control.
size_t udp_segment_control(uint16_t size, void* buf, size_t capacity);
// udp_send_batch for messages that may be trains: a train the kernel refuses
// turns segmentation off and leaves datagram by datagram, as does every later
// one. The number of datagrams taken.
unsigned udp_send_trains(int fd, mmsghdr* msg, unsigned count, int wait_ms = kUdpSendWaitMs);
// The system call every send above goes through; a test puts a refusing
// kernel in its place (nullptr: the system's).
using udp_sendmmsg_fn = int (*)(int fd, mmsghdr* msg, unsigned count, int flags);
void udp_set_sendmmsg(udp_sendmmsg_fn fn);

// A port's work thread reads its socket until it is empty inside one
// udp_drain_scope. Meanwhile a sender on that thread may hold datagrams for
// the drained socket back (to send them as trains): it sets pending, which
// runs once when the scope ends. A sender whose datagram must not pass the
// held ones runs udp_flush_pending first.
struct udp_drain {
    int fd{-1};  // the socket being drained; -1 outside a drain
    void (*pending)(){nullptr};
};
udp_drain& udp_thread_drain();
void udp_flush_pending();
class udp_drain_scope {
public:
    explicit udp_drain_scope(int fd);
    ~udp_drain_scope();
    udp_drain_scope(const udp_drain_scope&) = delete;
    udp_drain_scope& operator=(const udp_drain_scope&) = delete;

private:
    int m_prev;
};
#endif

// The local address a datagram arrived at, so an answer can leave from it:
// the shared port binds every address, and a peer drops a reply whose
// source differs from the address it sent to.
struct udp_local {
    sockaddr_storage addr{};  // family 0: unknown, the kernel picks
    int ifindex{0};
    bool known() const { return addr.ss_family != 0; }
};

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

    // Callback mode reads with the arrival address; queue mode as the base.
    std::string start(unsigned threads) override;
    std::string stop() override;
    // The arrival address of the datagram a callback is handling on this
    // thread; nullptr outside a callback or when it is unknown.
    static const udp_local* arrival();
    // send_to from local's address (plain send_to when unknown); bytes or -1
    int send_from(const char* data, int len, const sockaddr_storage& peer, const udp_local& local);
    // The control message that makes a sendmsg leave from local: its length
    // in buf (0 when unknown or buf is too small).
    size_t source_control(const udp_local& local, void* buf, size_t capacity) const;
    static constexpr size_t kSourceControlSize = 64;

    bool callback_mode() const { return m_callbackMode; }
    size_t bound_count();
    size_t registered_count();

private:
    int handle_callback(Ferrolite::udp_event& ev);
    int handle_queue(Ferrolite::udp_event& ev);
    bool may_echo(const sockaddr_storage& from);
    void unbind_key(uint64_t key);
    static int read_pkt(void* server, unsigned thread);
    int read_arrivals(unsigned thread);
    int receive_arrival(Ferrolite::udp_event& ev, udp_local& local);

    const bool m_callbackMode;
    Ferrolite::RTPDecoder m_decoder;
    JMutex m_lock;  // both callback maps; never held with m_peerLock
    std::unordered_map<uint64_t, rtp_callback0> m_registered;
    Ferrolite::addr_key_map<rtp_callback1> m_bound{true};
    JMutex m_peerLock;
    bool m_hasPeer{false};
    sockaddr_storage m_peer{};
    int64_t m_lastEcho{0};
    int m_family{0};  // the socket's, once started
    Ferrolite::udp_work_threads m_arrivalWork;
};
