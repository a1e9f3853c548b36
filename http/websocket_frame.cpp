/*
 * Turns the bytes a client sends into queued frames and whole messages, and wraps outgoing
 * payloads in unmasked server frames. putData moves bytes from the ring into m_frame in stages
 * (two header bytes, extended length, mask key, payload), and the stage flags let a later call
 * resume where the bytes ran out. Finished frames go through take_frame into m_frames, from which
 * getData hands out single frames or joined fragments. m_queuedBytes must follow that queue
 * exactly, since the cap in putData relies on it. The encoders keep no state and share one header
 * builder.
 */
#include "http/websocket_frame.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/result.h"
#include "net/send_data.h"

namespace {

// the header bytes of an unmasked frame of len payload bytes
size_t frame_header(uint8_t first, uint64_t len, uint8_t* h) {
    h[0] = first;
    if (len <= 125) {
        h[1] = static_cast<uint8_t>(len);
        return 2;
    }
    if (len < 65536) {
        // The marker 126 announces a 16-bit length, high byte first: 300 bytes give 126, 0x01,
        // 0x2C.
        h[1] = 126;
        h[2] = static_cast<uint8_t>(len >> 8);
        h[3] = static_cast<uint8_t>(len);
        return 4;
    }
    h[1] = 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
    return 10;
}

}  // namespace

// The failure is latched: nothing here clears m_failed, so putData refuses from then on. Returning
// false lets check_header pass the result straight on.
bool WebSocketParse::fail(uint16_t code) {
    m_failed = true;
    m_closeCode = code;
    return false;
}

// The rules a server applies to a client frame before its payload: no
// extension is ever agreed, so reserved bits and opcodes are errors; client
// frames are masked; control frames are final and short.
bool WebSocketParse::check_header() {
    const ws_package& h = m_frame;
    if (h.rsv1 || h.rsv2 || h.rsv3) return fail(kWsCloseProtocol);
    const uint8_t op = h.opcode;
    if ((op >= 3 && op <= 7) || op >= 11) return fail(kWsCloseProtocol);
    if (!h.mask) return fail(kWsCloseProtocol);
    // The 7-bit field is enough for this test, because 126 and 127 are the markers of the longer
    // length forms.
    if (op >= 8 && (!h.fin || h.length > 125)) return fail(kWsCloseProtocol);
    return true;
}

int WebSocketParse::putData(ring_buffer& ring) {
    if (m_failed) return Ferrolite::kRefused;
    for (;;) {
        if (m_headerRead == 0) {
            uint8_t h[2];
            // A lone first byte stays in the ring; nothing is consumed until both are there, so
            // the next call starts this stage afresh. The length and key stages wait the same way.
            if (ring.stored < 2 || !ring.peek(h, 2, 0)) return 0;
            ring.consume(2);
            m_headerRead = 2;
            m_frame = ws_package();
            m_frame.fin = (h[0] >> 7) & 1;
            m_frame.rsv1 = (h[0] >> 6) & 1;
            m_frame.rsv2 = (h[0] >> 5) & 1;
            m_frame.rsv3 = (h[0] >> 4) & 1;
            m_frame.opcode = h[0] & 0x0f;
            m_frame.mask = (h[1] >> 7) & 1;
            m_frame.length = h[1] & 0x7f;
            if (!check_header()) return Ferrolite::kRefused;
        }
        if (!m_lengthRead) {
            uint64_t len = m_frame.length;
            if (m_frame.length == 126) {
                uint8_t b[2];
                if (ring.stored < 2 || !ring.peek(b, 2, 0)) return 0;
                ring.consume(2);
                m_headerRead += 2;
                len = (static_cast<uint64_t>(b[0]) << 8) | b[1];
            } else if (m_frame.length == 127) {
                uint8_t b[8];
                if (ring.stored < 8 || !ring.peek(b, 8, 0)) return 0;
                ring.consume(8);
                m_headerRead += 8;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | b[i];
            }
            // also refuses 64-bit lengths that a 32-bit field would misread;
            // refused on the declared length, before any of it is held
            if (len > kWsMaxFrame || m_queuedBytes + len > kWsMaxQueued || queued_frames() >= kWsMaxFrames) {
                // The single-frame cap is tested first, so the sum with m_queuedBytes cannot wrap.
                // With 10 MiB queued, a frame declaring 7 MiB is refused, as 17 exceeds 16.
                fail(kWsCloseTooBig);
                return Ferrolite::kRefused;
            }
            // Control frames may arrive between fragments, so they leave the message count alone.
            if (m_frame.opcode < 8) {
                // Every data frame from a message's start to the continuation
                // that ends it counts: the queue joins all of them.
                m_messageBytes = m_inMessage || m_frame.opcode == 0 ? m_messageBytes + len : len;
                if (m_messageBytes > m_maxMessage) {
                    fail(kWsCloseTooBig);
                    return Ferrolite::kRefused;
                }
                if (!m_frame.fin && m_frame.opcode != 0) m_inMessage = true;
                // Only a final continuation ends an open message. A final data frame ends the
                // count just when no message is open; otherwise the count runs on. With a 1 MiB
                // bound, a 600 KiB opening fragment passes and a 600 KiB continuation is refused
                // on its header.
                if (m_frame.fin && (m_frame.opcode == 0 || !m_inMessage)) {
                    m_messageBytes = 0;
                    m_inMessage = false;
                }
            }
            // The caps above keep len at 16 MiB or less, so the narrowing loses nothing.
            m_length = static_cast<int32_t>(len);
            m_lengthRead = true;
        }
        if (!m_keyRead) {
            if (ring.stored < 4 || !ring.peek(m_key, 4, 0)) return 0;
            ring.consume(4);
            m_headerRead += 4;
            m_keyRead = true;
        }
        // The payload is taken as it arrives, so the ring never has to hold
        // a whole large frame; its storage grows with the bytes received.
        std::string& pl = m_frame.payload;
        // The payload's current size is the progress mark between calls; an empty frame wants 0
        // bytes and is complete at once.
        const size_t want = static_cast<size_t>(m_length) - pl.size();
        const size_t n = std::min<size_t>(want, static_cast<size_t>(ring.stored));
        if (n > 0) {
            const size_t at = pl.size();
            try {
                pl.resize(at + n);
            } catch (const std::bad_alloc&) {
                fail(kWsCloseTooBig);
                return Ferrolite::kNoMemory;
            }
            ring.peek(pl.data() + at, static_cast<int>(n), 0);
            ring.consume(static_cast<int>(n));
            // The key index counts from the start of the payload, not of this chunk: if 5 bytes
            // came earlier, the next one is unmasked with m_key[1].
            for (size_t i = at; i < at + n; ++i) pl[i] ^= static_cast<char>(m_key[i & 3]);
        }
        if (pl.size() < static_cast<size_t>(m_length)) return 0;
        take_frame(std::move(m_frame));
        // Back to the first stage, so the loop goes on with the next frame if the ring already
        // holds more.
        m_frame = ws_package();
        m_lengthRead = false;
        m_keyRead = false;
        m_headerRead = 0;
        m_length = 0;
    }
}

void WebSocketParse::take_frame(ws_package&& frame) {
    // slots before the head are spent: move the rest down instead of growing
    if (m_head > 0) erase_queued(0, 0);
    // a few at once from the first frame on: a client that later sends two
    // commands in one write does not move the queue
    if (m_frames.capacity() == 0) m_frames.reserve(kWsFrameSlots);
    // Counted before the move, which may empty the payload.
    m_queuedBytes += frame.payload.size();
    m_frames.push_back(std::move(frame));
}

void WebSocketParse::pop_front() {
    // Taking a frame only advances the head. Once the last one is taken the array is cleared,
    // which keeps its capacity. At least one frame must be queued.
    if (++m_head < m_frames.size()) return;
    m_frames.clear();
    m_head = 0;
}

// Both indices count from m_head, not from the start of the array. The caller adjusts
// m_queuedBytes. With i and j both 0 only the spent slots go: head 2 of 5 slots leaves 3 frames
// and head 0.
void WebSocketParse::erase_queued(size_t i, size_t j) {
    const auto at = [this](size_t k) { return m_frames.begin() + static_cast<std::ptrdiff_t>(k); };
    if (i > 0) {
        m_frames.erase(at(m_head + i), at(m_head + j));
        return;
    }
    // from the front: the spent slots go in the same move
    m_frames.erase(at(0), at(m_head + j));
    m_head = 0;
}

int WebSocketParse::getData(ws_package& out) {
    // A message's opening frame stays queued until the whole message is taken, so a continuation
    // at the front has no opening frame.
    while (queued_frames() > 0 && queued(0).opcode == 0) {
        m_queuedBytes -= queued(0).payload.size();
        pop_front();
    }
    const size_t n = queued_frames();
    if (n == 0) return -1;
    if (queued(0).fin) {
        m_queuedBytes -= queued(0).payload.size();
        out = std::move(queued(0));
        pop_front();
        return 0;
    }
    // The front frame opens an unfinished message, so look for the first final frame behind it.
    // For an open text fragment, a ping and a final continuation, the first call returns the ping
    // and the next joins the two fragments.
    for (size_t i = 1; i < n; ++i) {
        ws_package& f = queued(i);
        if (!f.fin) continue;
        if (f.opcode != 0) {
            m_queuedBytes -= f.payload.size();
            out = std::move(f);
            erase_queued(i, i + 1);
            return 0;
        }
        // Frames 0 to i-1 all have FIN clear, so no control frame is among them. The joined
        // message takes its header fields from the first frame: the opcode is the message's, while
        // fin stays 0.
        ws_package msg = queued(0);
        msg.payload.clear();
        size_t total = 0;
        for (size_t k = 0; k <= i; ++k) total += queued(k).payload.size();
        try {
            msg.payload.reserve(total);
        } catch (const std::bad_alloc&) {
            // The queue and its byte count are still untouched, so a later call can try the join
            // again.
            return -1;
        }
        for (size_t k = 0; k <= i; ++k) msg.payload += queued(k).payload;
        m_queuedBytes -= total;
        erase_queued(0, i + 1);
        out = std::move(msg);
        return 0;
    }
    return -1;
}

// The leading :: picks the file-local builder; without it this method would call itself.
size_t WebSocketUtils::frame_header(uint8_t first, uint64_t len, uint8_t* h) { return ::frame_header(first, len, h); }

void WebSocketUtils::encode_frame(uint8_t first, const char* payload, uint64_t len, std::string& out) {
    uint8_t h[10];
    const size_t n = frame_header(first, len, h);
    // Appends to whatever out holds. Reserving the full size first means the appends need no
    // further memory, so a failed allocation leaves out as it was. The failure is not reported; a
    // caller that cares compares sizes.
    try {
        out.reserve(out.size() + n + len);
        out.append(reinterpret_cast<const char*>(h), n);
        if (len) out.append(payload, len);
    } catch (const std::bad_alloc&) {
    }
}

int WebSocketUtils::encode_single(const std::string& payload, ring_buffer& ring) {
    return encode_single(payload.data(), static_cast<int32_t>(payload.size()), ring);
}

int WebSocketUtils::encode_single(const char* payload, int32_t len, ring_buffer& ring) {
    if (len < 0 || (len > 0 && !payload)) return 0;
    uint8_t h[10];
    const size_t n = frame_header(0x82, static_cast<uint64_t>(len), h);
    // Summed in 64 bits, so a length near INT32_MAX cannot wrap before the limit test.
    const int64_t total = static_cast<int64_t>(n) + len;
    if (total + ring.stored > INT32_MAX) return 0;
    // both parts or neither: make room for the whole frame first
    if (ring.stored + total > ring.size || !ring.area) {
        std::string frame;
        encode_frame(0x82, payload, static_cast<uint64_t>(len), frame);
        // A size other than total means encode_frame ran out of memory; the ring then gets
        // nothing.
        if (static_cast<int64_t>(frame.size()) == total) ring.append(frame.data(), static_cast<int>(total));
        return 0;
    }
    // The room is already there, so header and payload go in separately without a temporary copy.
    ring.append(h, static_cast<int>(n));
    if (len) ring.append(payload, len);
    return 0;
}

int WebSocketUtils::encode_single(const std::string& payload, Ferrolite::tcp_send_data* block) {
    return encode_single(payload.data(), static_cast<int32_t>(payload.size()), block);
}

int WebSocketUtils::encode_single(const char* payload, int32_t len, Ferrolite::tcp_send_data* block) {
    if (!block || len < 0 || (len > 0 && !payload)) return 0;
    uint8_t h[10];
    const size_t n = frame_header(0x82, static_cast<uint64_t>(len), h);
    // The block may already hold data: the frame goes behind it, and the length moves on only
    // after both parts are copied.
    const int64_t need = static_cast<int64_t>(block->length) + static_cast<int64_t>(n) + len;
    if (need > INT32_MAX || !block->reserve(static_cast<int32_t>(need))) return 0;
    memcpy(block->data + block->length, h, n);
    if (len) memcpy(block->data + block->length + n, payload, static_cast<size_t>(len));
    block->length = static_cast<int32_t>(need);
    return 0;
}

int WebSocketUtils::encode_message(const std::string& text, std::string& out) {
    encode_frame(0x81, text.data(), text.size(), out);
    return 0;
}

int WebSocketUtils::encode_multiple(const std::string& payload, int32_t n, std::string& out) {
    // A step of 0 would never advance the loop, and a negative one would turn into a huge size.
    if (n <= 0) return 0;
    const size_t step = static_cast<size_t>(n);
    size_t pos = 0;
    bool first = true;
    while (pos < payload.size()) {
        const size_t take = std::min(step, payload.size() - pos);
        const bool last = pos + take == payload.size();
        // FIN goes on the last fragment and opcode 2 on the first, the others being continuations.
        // Five bytes with n = 2 give first bytes 0x02, 0x00, 0x80; a payload that fits one
        // fragment gives 0x82.
        const uint8_t b0 = static_cast<uint8_t>((last ? 0x80 : 0) | (first ? 2 : 0));
        encode_frame(b0, payload.data() + pos, take, out);
        pos += take;
        first = false;
    }
    return 0;
}

int WebSocketUtils::encode_pong(const std::string& ping_payload, std::string& out) {
    // A control frame may carry no more than 125 bytes, so a longer payload is cut.
    encode_frame(0x8A, ping_payload.data(), std::min<size_t>(ping_payload.size(), 125), out);
    return 0;
}

void WebSocketUtils::encode_close(uint16_t code, std::string& out) {
    // The status goes high byte first: 1002 is 0x03EA, so the frame is 0x88, 0x02, 0x03, 0xEA.
    const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    encode_frame(0x88, status, 2, out);
}
