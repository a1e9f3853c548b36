#pragma once
// The media frame every protocol exchanges, its size-class pools and the
// drop rule of send queues.
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/flv.h"
#include "net/send_data.h"

// Growable byte storage under every frame; grows to the exact size asked and
// never shrinks.
class PayloadBuffer {
public:
    PayloadBuffer() = default;
    virtual ~PayloadBuffer();
    PayloadBuffer(const PayloadBuffer&) = delete;
    PayloadBuffer& operator=(const PayloadBuffer&) = delete;

    // Tests against the capacity, not the length.
    char* read_buffer(size_t offset);
    char* write_buffer();
    bool auto_size(size_t size);

    size_t length{0};
    size_t capacity{0};
    char* data{nullptr};

    // frames alive, and the largest size ever asked of auto_size; read by
    // the status report from any thread
    static std::atomic<uint32_t> bufcount;
    static std::atomic<uint32_t> bufmax;
};

// One RTMP message body (an FLV audio/video tag body or AMF0 data) with its
// type and time. Not reference-counted: one owner at a time, and its life
// ends in the put_cache of the pool it came from. Only chunk_data is shared.
class SharedBuffer : public PayloadBuffer {
public:
    SharedBuffer();
    ~SharedBuffer() override;

    // Keeps the storage; gives the chunk block reference back.
    void reset();
    // Drops the frame's reference on its chunk block, if any.
    void release_chunk();
    bool copy(SharedBuffer* other);
    std::string get_aac_hdr() const;
    std::string get_sps_pps() const;

    // FLV tag body writers: they append at length and write nothing (false)
    // when header and payload do not fit the capacity.
    bool write_audio(rtmp_audio_hdr& hdr, const char* payload, size_t n);
    bool write_video(rtmp_video_hdr& hdr, const char* payload, size_t n);

    // FLV tag body queries; none changes the frame.
    int get_codec_aid() const;
    bool is_audio_aac() const;
    bool is_audio_sequence_header() const;
    int get_codec_vid() const;
    int get_frame_type() const;
    bool is_video_keyframe() const;
    int get_video_offset() const;
    bool is_video_sequence_header() const;
    bool is_sps_change(std::string& stored) const;
    bool is_aac_change(std::string& stored) const;
    int get_pts_time() const;
    bool getAvccData(int length_size, const std::string& parameter_sets, std::string& out) const;
    bool getAnnexbData(const std::string& parameter_sets, std::string& out) const;
    bool getNaluData(int length_size, bool with_prefix, std::vector<rtmp_buffer>& out) const;

    // 0 plain message, 1 one-off for a single connection, 2 shared media
    // frame (the only kind a ShrinkPolicy may drop)
    uint8_t kind{0};
    uint8_t msg_type{0};
    int32_t gop_hold{0};
    uint32_t timestamp{0};
    // one reference held by the frame; given back on reset, on return to
    // the pool and on destruction
    Ferrolite::tcp_send_data* chunk_data{nullptr};

private:
    bool body_equals(const std::string& stored) const;
};

// A stream's frame pools in three size classes. Frames give their chunk
// block back when they return here or are destroyed, so the owner must
// destroy this cache before the send-block pool those blocks belong to
// (declare it after that pool).
class SharedBufferCache {
public:
    SharedBufferCache();
    virtual ~SharedBufferCache() = default;
    SharedBufferCache(const SharedBufferCache&) = delete;
    SharedBufferCache& operator=(const SharedBufferCache&) = delete;

    // A reset frame, not yet sized for `size`; null when allocation fails.
    SharedBuffer* get_cache(size_t size);
    void put_cache(SharedBuffer* frame);
    void free_cache();
    std::string get_info(const std::string& prefix) const;

    // declared smallest first so destruction empties max, mid, min
    CFifoQueue<SharedBuffer> recv_min;
    CFifoQueue<SharedBuffer> recv_mid;
    CFifoQueue<SharedBuffer> recv_max;

private:
    CFifoQueue<SharedBuffer>& pool_for(size_t size);
};

// The drop rule of one send queue. No lock of its own: the owner calls it
// under the lock of the queue it guards.
class ShrinkPolicy {
public:
    ShrinkPolicy();
    virtual ~ShrinkPolicy() = default;

    // true: drop the frame instead of queueing it
    bool maxcount(SharedBuffer* frame, uint32_t queued_frames);
    bool maxbytes(SharedBuffer* frame, uint32_t queued_bytes);
    bool maxbytes(bool is_audio, bool is_key, uint32_t queued_bytes);

    bool wait_key{true};
    uint32_t limit{16};
    uint32_t dropped_audio{0};
    int32_t pending_audio{0};
    uint32_t dropped_video{0};
    int32_t pending_video{0};
    std::string name;
    timeval last_report{};

private:
    bool decide(SharedBuffer* frame, uint32_t queued);
    void report();
};

// Reassembly state of one chunk stream in the RTMP chunk decoder.
struct RTMPStream {
    RTMPStream() { empty(); }
    void empty();

    uint8_t ext_timestamp;
    int32_t timestamp_delta;
    uint8_t msg_type;
    int32_t msg_length;
    uint32_t msg_stream_id;
    int32_t timestamp;
    SharedBuffer* payload;  // not owned
};
