#pragma once
// The incremental decoder of one RTSP connection: bytes in, text messages
// and interleaved frames ("$", channel, 16-bit length, payload) out.
#include "core/data_bell.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/jmutex.h"
#include "net/sock_events.h"
#include "rtsp/rtsp_package.h"

class ring_buffer;

// an interleaved frame longer than a datagram record holds
constexpr int kRtspFrameTooLong = 2003;
constexpr uint32_t kRtspMaxFrame = 1536;
// the largest body a message may declare
constexpr int64_t kRtspMaxBody = 64 * 1024;

// Supplier of the datagram record a frame's payload lands in, and the way
// back for a record whose frame is dropped before anybody took it.
using rtsp_alloc = std::function<Ferrolite::udp_event*()>;
using rtsp_release = std::function<void(Ferrolite::udp_event*)>;

// One interleaved frame; its payload sits in a datagram record so RTP read
// from the connection takes the path RTP read from a UDP port takes.
class RTSPTcpData {
public:
    RTSPTcpData() = default;
    // a record still held goes back through its release, or is deleted
    virtual ~RTSPTcpData();
    RTSPTcpData(const RTSPTcpData&) = delete;
    RTSPTcpData& operator=(const RTSPTcpData&) = delete;

    // Takes the next frame's bytes from the front of the buffer, possibly
    // over several calls: 0 complete, 2023 more needed, 1005 no record,
    // 2003 longer than a record.
    int putData(std::string& buffer, const rtsp_alloc& alloc);
    // the same on a span: used is what it took from it
    int putData(const char* data, size_t size, size_t& used, const rtsp_alloc& alloc);

    // the frame as on the wire; built once; empty without a record
    std::string getTcpData();
    Ferrolite::udp_event* getData() const { return m_record; }
    // the caller now owns the record
    void empty() { m_record = nullptr; }
    // RTP payload type of a payload longer than 11 bytes, else -1
    int getPayload() const;
    void setSsrc(uint32_t ssrc);
    uint8_t getChannelId() const { return m_header[1]; }
    uint16_t getLength() const { return m_length; }
    void set_release(std::shared_ptr<const rtsp_release> release) { m_release = std::move(release); }

private:
    int obtain(const rtsp_alloc& alloc);

    uint32_t m_consumed{0};
    uint8_t m_header[4]{};
    uint16_t m_length{0};
    Ferrolite::udp_event* m_record{nullptr};
    std::string m_wire;
    std::shared_ptr<const rtsp_release> m_release;
};

class RTSPDecoder {
public:
    RTSPDecoder();
    virtual ~RTSPDecoder();
    RTSPDecoder(const RTSPDecoder&) = delete;
    RTSPDecoder& operator=(const RTSPDecoder&) = delete;

    // Drains the ring and decodes what it holds: 0 all decoded, 2023 a unit
    // is incomplete (its bytes stay), 110 refused, 1005 no memory, 2003 a
    // frame too long. Units decoded before a failure stay queued.
    int putData(ring_buffer& ring);
    int putData(const char* data, size_t size);

    // oldest message, the caller's to delete; not locked (the feeding thread's)
    RTSPPackage* getPacket();
    // oldest frame, the caller's to delete; under the frame lock
    RTSPTcpData* getData();
    size_t getPackCount() const { return m_messages.size(); }
    size_t getFrameCount();
    std::string getBuffer() const { return m_buffer.substr(m_pos); }

    // bytes a header block may reach before its blank line; 0 refuses any
    // message split across reads
    void set_max(uint32_t max) { m_maxHeader = max; }
    // Record supplier and its way back, replacing any earlier pair; empty
    // functions take it off (records are then plain heap ones). Both run
    // under the frame lock, so it is safe from another thread; they must
    // not take a lock that is held around calls into this decoder (the
    // stream application's): only a pool's own.
    void set_alloc(rtsp_alloc alloc, rtsp_release release = nullptr);
    // true: complete frames are dropped as they are decoded (a connection
    // nobody reads frames from); the length limit still applies
    void set_discard(bool discard) { m_discard.store(discard); }
    // queue bound, the oldest frame dropped for a new one; 0 no bound
    void set_max_frames(size_t max);
    // drops every queued frame, records going back through the release;
    // the count dropped
    size_t clear_frames();
    // rung once per read that queued frames (null: nobody waits for them);
    // the bell must outlive its use here or be taken off first
    void set_bell(DataBell* bell) { m_bell.store(bell, std::memory_order_release); }
    // frames dropped by the bound or the discard mode
    uint64_t dropped_frames() const { return m_dropped.load(std::memory_order_relaxed); }
    // true while the decoder expects interleaved frames
    bool binary_mode() const { return m_mode; }
    // What the last refusal (110, 1005, 2003) was, as its log line: the
    // decoder writes no log, its owner decides whether this one is worth it.
    const std::string& error() const { return m_error; }

    // why: the text of the fault on failure
    static bool parse_first_line(const std::string& line, RTSPPackage* package, const char** why = nullptr);
    static bool parse_header(std::string block, RTSPPackage* package, const char** why = nullptr);
    static bool getQuery(const std::string& url, std::vector<rtsp_attr>& list) {
        return rtsp_get_query(url, list);
    }
    static bool getKeyValue(const std::string& text, const std::string& sep, std::string& name,
                            std::string& value) {
        return rtsp_key_value(text, sep, name, value);
    }

private:
    int decode();
    int decode_frame(bool& locked);
    int decode_message();
    void push_frame(RTSPTcpData* frame);
    void refused(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    bool m_mode{false};
    uint32_t m_maxHeader{0};
    JMutex m_frameLock;
    std::string m_buffer;
    // start of the undecoded bytes; the decoded front is cut once per call
    size_t m_pos{0};
    // how far the undecoded text was searched for its blank line
    size_t m_scanned{0};
    std::deque<RTSPPackage*> m_messages;
    std::deque<RTSPTcpData*> m_frames;
    rtsp_alloc m_alloc;
    std::shared_ptr<const rtsp_release> m_release;
    std::atomic<bool> m_discard{false};
    size_t m_maxFrames{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<DataBell*> m_bell{nullptr};
    bool m_queued{false};  // a frame was queued in this read
    std::string m_error;
};
