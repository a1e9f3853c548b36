#pragma once
// RFC 6455 frames: the incremental parser of client frames and the server's
// frame encoders. No I/O.
#include <cstdint>
#include <string>
#include <vector>

#include "core/ring_buffer.h"

namespace Ferrolite {
class tcp_send_data;
}

// one frame or one assembled message; the payload is unmasked
struct ws_package {
    uint8_t fin : 1 {0};
    uint8_t rsv1 : 1 {0};
    uint8_t rsv2 : 1 {0};
    uint8_t rsv3 : 1 {0};
    uint8_t opcode : 4 {0};
    uint8_t mask : 1 {0};
    uint8_t length : 7 {0};
    std::string payload;
};

// Frames wait in the queue until their message is complete, so what a peer
// may make us hold is capped: one frame's payload, the payload bytes queued
// (an unfinished fragmented message included) and the number of queued frames.
constexpr uint32_t kWsMaxFrame = 16u * 1024 * 1024;
constexpr uint64_t kWsMaxQueued = 16u * 1024 * 1024;
constexpr size_t kWsMaxFrames = 4096;
// frame queue slots a connection gets with its first frame
constexpr size_t kWsFrameSlots = 4;

// close status codes the parser asks for when it gives up on a peer
constexpr uint16_t kWsCloseProtocol = 1002;
constexpr uint16_t kWsCloseTooBig = 1009;

class WebSocketParse {
public:
    WebSocketParse() = default;
    virtual ~WebSocketParse() = default;

    // Takes every byte the ring holds; a frame is queued once its payload is
    // all there. 0, or 110 once the peer broke a rule (an unmasked frame, a
    // reserved bit or opcode, a fragmented or over-long control frame: close
    // 1002) or a frame or the queue went over a cap (1009); 1005 no memory.
    // After a failure every later call answers 110 and close_code() says why.
    int putData(ring_buffer& ring);
    uint16_t close_code() const { return m_closeCode; }
    // A smaller bound on one data message, a frame or the fragments of one
    // message together, checked on the declared lengths (close 1009).
    void set_max_message(uint64_t bytes) { m_maxMessage = bytes; }
    // The next deliverable message: 0, or -1 when none is complete. A control
    // frame between fragments comes out alone; a continuation frame with no
    // message before it is dropped.
    int getData(ws_package& out);

    size_t queued_frames() const { return m_frames.size() - m_head; }
    // slots of the frame queue; kept while the connection lives
    size_t frame_capacity() const { return m_frames.capacity(); }

private:
    void take_frame(ws_package&& frame);
    ws_package& queued(size_t i) { return m_frames[m_head + i]; }
    void pop_front();
    // drops the queued frames [i, j)
    void erase_queued(size_t i, size_t j);
    bool check_header();
    bool fail(uint16_t code);

    bool m_lengthRead{false};
    bool m_keyRead{false};
    // the frame being read, its payload as far as it came
    ws_package m_frame;
    int32_t m_length{0};
    uint8_t m_key[4]{};
    uint64_t m_headerRead{0};
    // Queued frames are m_frames[m_head..]; the array keeps its capacity,
    // so a connection queueing one message at a time allocates no queue
    // storage after its first (a node-based queue would allocate a node
    // every few messages, each one outliving the burst that made it).
    std::vector<ws_package> m_frames;
    size_t m_head{0};
    uint64_t m_queuedBytes{0};
    bool m_failed{false};
    uint16_t m_closeCode{0};
    uint64_t m_maxMessage{kWsMaxQueued};
    // the declared payload of the data message being read, fragments so far included
    uint64_t m_messageBytes{0};
    // a data frame without FIN began a message no continuation has ended yet
    bool m_inMessage{false};
};

class WebSocketUtils {
public:
    WebSocketUtils() = delete;

    // one unmasked binary frame (FIN, opcode 2); always 0, nothing written
    // when the destination cannot grow
    static int encode_single(const std::string& payload, ring_buffer& ring);
    static int encode_single(const char* payload, int32_t len, ring_buffer& ring);
    static int encode_single(const std::string& payload, Ferrolite::tcp_send_data* block);
    static int encode_single(const char* payload, int32_t len, Ferrolite::tcp_send_data* block);
    // one unmasked text frame (FIN, opcode 1)
    static int encode_message(const std::string& text, std::string& out);
    // binary message in fragments of n bytes (n > 0); nothing for an empty payload
    static int encode_multiple(const std::string& payload, int32_t n, std::string& out);
    // the answer to a ping carries the ping's payload (at most 125 bytes)
    static int encode_pong(const std::string& ping_payload, std::string& out);
    // one unmasked frame with the given first byte (FIN, RSV, opcode)
    static void encode_frame(uint8_t first, const char* payload, uint64_t len, std::string& out);
    // the header bytes (at most 10) of an unmasked frame of len payload bytes
    static size_t frame_header(uint8_t first, uint64_t len, uint8_t* h);
    // a close frame carrying a status code
    static void encode_close(uint16_t code, std::string& out);
};
