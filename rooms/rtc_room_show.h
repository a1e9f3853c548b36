#pragma once
// One WebRTC show of a room: the publisher's transport and one transport per
// watcher, all on the room's UDP port (and the ICE-TCP listener). The
// publisher's decrypted RTP is written to every watcher as it arrives.
//
// Threads: the set-up operations run on a command thread under the room
// lock; the fan-out runs on the thread that decrypted the packet (the
// room's UDP thread, or an ICE-TCP connection's). Lock order: UDP server
// lock (or ICE-TCP link lock) -> show lock -> a watcher's send lock.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/jmutex.h"
#include "rtp/sdp_parse.h"

class RtcTransport;
class RTPUdpServer;
class RtcTcpKeys;

class rtc_room_show {
public:
    rtc_room_show(int32_t publisher, int32_t type, RtcTransport* transport);
    ~rtc_room_show();
    rtc_room_show(const rtc_room_show&) = delete;
    rtc_room_show& operator=(const rtc_room_show&) = delete;

    int32_t get_uid() const { return m_uid; }
    int32_t get_type() const { return m_type; }
    RtcTransport* publisher() const { return m_publisher; }

    // 0 with the answer in answer; 110 when the offer is not usable (no
    // fingerprint, nothing of the configured codecs): the show stays as it was
    int answer_sdp(const std::string& offer, std::string& answer, RtcTcpKeys* keys);
    // Creates the watcher's transport on server and its offer (out): false,
    // nothing created, without a negotiated publisher or on failure.
    bool get_watch(int32_t watcher, RTPUdpServer* server, const std::string& local, std::string& out);
    // the watcher's answer to our offer; 0 or -1
    int set_watch(int32_t watcher, const std::string& answer, RtcTcpKeys* keys);
    // the watcher's own offer; 0 with the answer in text, else -1
    int set_whep(int32_t watcher, std::string& text, RtcTcpKeys* keys);
    // 2021 when the watcher has a transport here, else 0
    int has_watch(int32_t watcher);
    void off_watch(int32_t watcher);
    // stops and deletes every transport
    void release();

    size_t watcher_count();
    // the watcher's transport, valid while the room lock is held
    RtcTransport* find_watch(int32_t watcher);
    // the payload types the fan-out tells media by (-1: none chosen)
    int audio_pt() const { return static_cast<int>(m_payloads.load() & 0xFFFF) - 1; }
    int video_pt() const { return static_cast<int>(m_payloads.load() >> 16) - 1; }

    // the fan-out: one decrypted packet of the publisher to every watcher
    void relay(const char* data, int length);

private:
    RtcTransport* find_locked(const std::string& tag);
    // the watcher's transport while its ICE has not completed, else nullptr
    RtcTransport* waiting_watcher(int32_t watcher);

    int32_t m_uid;
    int32_t m_type;
    sdp_value m_audioFmtp;
    sdp_value m_videoFmtp;
    sdp_value m_audioRtpmap;
    sdp_value m_videoRtpmap;
    SdpParse m_offer;
    RtcTransport* m_publisher;
    // the fan-out is installed once: replacing it while a packet path runs
    // it would free the running function
    bool m_dispatching{false};
    // (video + 1) << 16 | (audio + 1), 0 for none: both change in one store
    std::atomic<uint32_t> m_payloads{0};
    JMutex m_lock;  // the watcher list
    std::vector<RtcTransport*> m_watchers;
};
