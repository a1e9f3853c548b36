#pragma once
// RTMP chunk stream decoder: chunks from a connection's input ring in,
// complete messages out through handle_rtmp(). No I/O of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/ring_buffer.h"
#include "media/shared_buffer.h"
#include "net/send_data.h"

// The decoder's free list of non-media payloads. Also used by the one-off
// senders on other threads, hence always locked.
class SingleBufferCache {
public:
    SingleBufferCache() : cache(3, true, "") {}
    virtual ~SingleBufferCache() = default;

    CFifoQueue<SharedBuffer> cache;
};

struct rtmp_base_hdr {
    uint8_t fmt{0};
    uint8_t size{0};  // bytes of the basic header, 1 to 3
    int csid{0};
};

class RTMPDecoder {
public:
    // A connection that has not completed connect may not make the decoder
    // hold more than this; the session raises it afterwards.
    static constexpr uint32_t kPreConnectMaxSize = 64 * 1024;
    // Live chunk streams per connection; a real peer uses a handful.
    static constexpr size_t kMaxChunkStreams = 64;
    // largest storage of a finished non-media message kept for reuse
    static constexpr size_t kKeptPayload = 64 * 1024;

    RTMPDecoder();
    virtual ~RTMPDecoder();
    RTMPDecoder(const RTMPDecoder&) = delete;
    RTMPDecoder& operator=(const RTMPDecoder&) = delete;

    // One complete message, `current` set. true: handled; for audio (8) and
    // video (9) the owner has taken current->payload.
    virtual bool handle_rtmp() = 0;

    // 0: all complete chunks consumed, the rest waits; -1: failure, `error` set.
    int parse(ring_buffer& in);
    // Called from handle_rtmp: the message in hand is kept, and parsing stops
    // after it with the rest of the input unread, until resume_held hands it
    // to handle_rtmp again (its answer is worked out elsewhere).
    void hold_current() { m_hold = true; }
    bool holding() const { return m_held != nullptr; }
    // the held message again, then the input behind it; results as parse
    int resume_held(ring_buffer& in);

    // false when the basic header is longer than the bytes held.
    bool parse_base_header(ring_buffer& in, rtmp_base_hdr& hdr);
    bool alloc_chunk(unsigned csid, RTMPStream** out);
    // Checks `size` against the message limit and attaches an empty payload;
    // storage grows later as the chunk data arrives.
    bool alloc_payload(RTMPStream* s, unsigned char type, unsigned long size);
    void set_sharedbuffer(SharedBufferCache* pool) { app_pool = pool; }

    // Largest message accepted, and the most bytes of unfinished messages
    // held at once (all chunk streams together).
    void set_max_message_size(uint32_t n) { m_maxSize = n; }
    uint32_t max_message_size() const { return m_maxSize; }
    // bytes of unfinished messages held now, and the storage behind them
    size_t buffered_bytes() const { return m_buffered; }
    size_t reserved_bytes() const;
    size_t chunk_stream_count() const { return streams.size(); }

    int largest_message{0};
    int in_chunk_size{128};
    int out_chunk_size{128};
    uint32_t audio_csid{0};
    RTMPStream* audio_stream{nullptr};
    uint32_t video_csid{0};
    RTMPStream* video_stream{nullptr};
    RTMPStream* current{nullptr};
    std::string error;
    std::unordered_map<uint32_t, RTMPStream> streams;
    SingleBufferCache own_cache;
    SharedBufferCache* app_pool{nullptr};

protected:
    // Returns a payload to where a message of that type takes it from.
    void give_back(SharedBuffer* buf, uint8_t type);

private:
    // 1 held, 0 done, -1 failed; the message of s is complete
    int finish_message(RTMPStream* s);
    bool m_hold{false};
    RTMPStream* m_held{nullptr};

    void recycle(SharedBuffer* buf);
    void drop_payload(RTMPStream* s);
    bool too_big(unsigned long size);
    bool grow_payload(RTMPStream* s, size_t need);

    uint32_t m_maxSize{kPreConnectMaxSize};
    size_t m_buffered{0};
};
