#pragma once
// The seam between the IM service (listeners, framing, task pools) and the
// file-task layer it hands file opens and command-10 messages to.
//
// Threads: open() and command() run on the task pools: one TCP connection's
// messages strictly one after another, UDP messages in any order and in
// parallel. peer_closed() runs on the TCP pool as the connection's final
// task, after its last message; time_loop() on the housekeeping thread,
// stop() on the thread stopping the service. The file layer locks its own state; it may call the sender from
// any of these while holding its lock (its lock comes before the listener's).
#include "core/platform.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Json {
class Value;
}

namespace im {

// A peer of the service. TCP peers are named by a connection id the service
// never hands out twice, so a late reply cannot reach a later connection that
// got the same descriptor; UDP peers by the datagram's sender address.
struct im_sock {
    uint8_t is_tcp{0};
    uint64_t conn{0};        // TCP: the connection id (never 0); UDP: 0
    sockaddr_storage addr{};  // UDP: the sender; TCP: the connection's remote address

    static im_sock tcp(uint64_t conn, const sockaddr_storage& remote);
    static im_sock udp(const sockaddr_storage& sender);
};

// same transport and connection id (TCP) or same address and port (UDP)
bool same_peer(const im_sock& a, const im_sock& b);
struct im_sock_hash {
    size_t operator()(const im_sock& s) const;
};
struct im_sock_equal {
    bool operator()(const im_sock& a, const im_sock& b) const { return same_peer(a, b); }
};
// The peer's address without its port (an IPv4-mapped IPv6 address as its
// IPv4 form), as raw bytes: the key of the caps per source address, which
// a peer cannot dodge with more connections or ports.
std::string peer_host(const im_sock& s);
// "tcp#<id> <addr>" or "udp <addr>", for log lines
std::string peer_text(const im_sock& s);

// One decoded message as a handler sees it; the views live for the call only.
struct im_message {
    uint8_t cmd{0};     // the first package's command byte (bit 7: chained)
    int32_t seq{-1};    // the first package's sequence number, -1 for none
    uint8_t token_len{0};  // 0 when absent or longer than 8 bytes (dropped)
    uint8_t token[8]{};
    std::string_view body;  // every body of the chain, in order

    uint8_t command() const { return cmd & 0x7f; }
    bool chained() const { return (cmd & 0x80) != 0; }
};

// Results of im_sender::send besides 0 (sent or queued):
// 2017 the TCP connection is gone; 111 the UDP socket stayed full after the
// send retries (count the datagram lost); -1 any other failure.
class im_sender {
public:
    virtual ~im_sender() = default;
    // bytes: whole packages as the writers of im_wire.h make them
    virtual int send(const im_sock& peer, const std::string& bytes) = 0;
    // TCP: the connection's output is above its congestion mark; UDP: false
    virtual bool congested(const im_sock& peer) = 0;
};

// Monotonic milliseconds; tests hand in a clock they move themselves.
class im_clock {
public:
    virtual ~im_clock() = default;
    virtual int64_t now_ms() const = 0;
};

// The file tasks and relays: everything of command 6 "type" "file" and of
// commands 10 and 32.
class im_file_service {
public:
    virtual ~im_file_service() = default;
    // An open with "type" "file". Adds its keys to reply ("mtu", "size",
    // "window" of a download); non-zero makes the service answer "prepare".
    virtual int open(const im_sock& peer, const Json::Value& request, Json::Value& reply) = 0;
    // A command-10 message: chained JSON file command or a stream chunk.
    virtual int command(const im_sock& peer, const im_message& msg) = 0;
    // every 6000 ms: expiry and resends
    virtual void time_loop() = 0;
    // a TCP connection closed: its tasks and relay sides go with it (the
    // peer carries the connection id only)
    virtual void peer_closed(const im_sock& peer) = 0;
    // the service stops: every task's file is closed and the tasks dropped
    virtual void stop() = 0;
    // a file task or relay side is registered on this TCP connection (the
    // peer carries the connection id only): its silence is no idleness
    virtual bool holds(const im_sock& peer) {
        (void)peer;
        return false;
    }
};

// Made by the file-task layer; the service owns the result and keeps sender
// and clock alive longer than it.
std::unique_ptr<im_file_service> make_file_service(im_sender& sender, const im_clock& clock);

// the monotonic clock the running service hands in
class im_steady_clock : public im_clock {
public:
    int64_t now_ms() const override;
};

}  // namespace im

namespace im {

// Client text for a log line: at most 256 bytes, control bytes and bytes
// above 0x7e as \xNN, a cut marked with "...".
std::string log_quote(std::string_view text, size_t max = 256);

}  // namespace im
