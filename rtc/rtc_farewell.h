#pragma once
// The ended WHIP/WHEP sessions' peers go on checking consent on the port
// they used. Silence leaves a browser "connected" for half a minute (a
// closed DTLS transport still counts as connected); an error response to
// its check makes it fail the pair, and its ICE, at once. So for a while
// after a session's end its checks are answered 403, and a stream's port
// that ended with such peers stays bound (and taken from the pool) until
// then. Owner: the WHIP/WHEP service; the second timer expires entries.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "core/jmutex.h"

class RtcTransport;
class RTPUdpServer;

class RtcFarewells {
public:
    // Chromium checks a stable pair every 2.5 s: two checks fall in it
    static constexpr int64_t kAnswerMs = 6000;
    static constexpr size_t kMaxAnswers = 4096;

    RtcFarewells();
    ~RtcFarewells();
    RtcFarewells(const RtcFarewells&) = delete;
    RtcFarewells& operator=(const RtcFarewells&) = delete;

    // A transport about to stop whose peer completed ICE: its peer's checks
    // on the transport's port are answered with an error until now +
    // kAnswerMs. Nothing when the table is full or the peer never did ICE.
    void add(const RtcTransport& transport, int64_t now);
    // An ended stream's running port, after its transports stopped: kept
    // until its answers expire, at most `limit` of them at once. False, its
    // answers gone, when it has none or no room: the caller stops it.
    bool hold(RTPUdpServer* server, uint16_t port, size_t limit);
    // The oldest held port for a new stream when the pool is dry: its
    // answers end; nullptr when none is held.
    RTPUdpServer* adopt(uint16_t& port);
    // answers past their time end; held ports without answers are stopped,
    // deleted and go back to the pool
    void expire(int64_t now);
    // everything ends now (the service stops)
    void clear();
    size_t answers();
    size_t held();

private:
    struct answer {
        RTPUdpServer* server;
        uint64_t key;
        int64_t until;
    };
    struct held_port {
        RTPUdpServer* server;
        uint16_t port;
    };
    // removes the answers on server (all when null), returning them
    std::deque<answer> take_answers(RTPUdpServer* server, int64_t before);
    static void release(const std::deque<answer>& gone);
    static void stop(const held_port& h);

    // Lock order: before a port's lock (its callbacks take nothing of ours)
    JMutex m_lock;
    uint64_t m_nextKey;
    std::deque<answer> m_answers;  // in order of their end
    std::deque<held_port> m_held;  // oldest first
};

RtcFarewells& webrtc_farewells();

// The answer to a binding request for `ufrag` on an ended session: a 403
// signed with `pwd`, written to out (its length; 0 when the datagram is no
// such request).
size_t farewell_reply(const uint8_t* data, size_t length, const std::string& ufrag, const std::string& pwd,
                      uint8_t* out, size_t capacity);
