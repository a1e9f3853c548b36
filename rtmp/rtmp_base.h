#pragma once
// The common base of every RTMP endpoint: chunk decoding (inherited),
// per-receiver serialisation and the one-off message senders.
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "media/shared_buffer.h"
#include "net/send_data.h"
#include "rtmp/chunk_decoder.h"

class RTMPBase : public RTMPDecoder {
public:
    RTMPBase() = default;
    ~RTMPBase() override = default;

    // The owner queues a frame for sending; it never takes the frame itself.
    virtual int put_data(SharedBuffer* frame) = 0;
    // The owner's description; the false form opens its log lines.
    virtual std::string get_info(bool detail) = 0;

    // Serialises a pooled media frame (kind 2) for this receiver alone.
    int build_stream(SharedBuffer* frame, Ferrolite::tcp_send_data& block);

    void put_signal(unsigned char type, unsigned int stream, const std::string& payload, unsigned int timestamp,
                    int chunk_stream);
    void put_meta(const std::string& payload) { put_signal(18, 1, payload, 0, 5); }
    void put_audio(const std::string& payload, unsigned int timestamp) { put_signal(8, 1, payload, timestamp, 6); }
    void put_video(const std::string& payload, unsigned int timestamp) { put_signal(9, 1, payload, timestamp, 7); }

    // Under the owner's send lock; nothing is queued while set.
    bool closing{false};
    // Set under the send lock too, so no frame is queued once it is; atomic
    // since the stream's dispatch reads it under the stream lock.
    std::atomic<bool> paused{false};
    // 1: full type-0 headers for per-receiver frames; otherwise build2
    uint16_t header_mode{1};
    uint32_t msg_stream_id{1};
    uint32_t peer_ack{0};
    uint64_t last_audio_ts{0};
    uint64_t last_audio_len{0};
    uint64_t last_video_ts{0};
    uint64_t last_video_len{0};
    timeval connect_time{};
    ShrinkPolicy shrink;
    // a publisher's time jumps, met once per frame of every receiver
    LogFirst sync_log;
};

// Appends the frame with headers compressed against the receiver's last
// audio/video state; the bytes of the message, or only the count for a null
// block. 0 and the block unchanged when the block cannot grow.
int build2(RTMPBase* receiver, SharedBuffer* frame, Ferrolite::tcp_send_data* block);
