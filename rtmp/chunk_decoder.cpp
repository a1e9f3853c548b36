/*
 * Cuts the bytes in a connection's input ring into RTMP chunks and joins them into messages, with
 * one state per chunk stream id. parse takes one chunk at a time: headers are peeked, limits
 * checked, a payload attached and the data copied, and only then are the bytes consumed. A
 * complete message goes through finish_message to handle_rtmp, which may hold it; parse then does
 * nothing until resume_held offers it again. Payload buffers come from the shared pool for audio
 * and video and from own_cache for the rest, and go back by the same split.
 */
#include "rtmp/chunk_decoder.h"

#include <algorithm>
#include <new>

namespace {

// Message header bytes by chunk format: 11 is timestamp 3, length 3, type 1 and stream id 4.
// Format 1 omits the stream id, format 2 keeps only the timestamp, and format 3 has nothing and
// reuses the stored state.
constexpr int kMsgHeaderSize[4] = {11, 7, 3, 0};
constexpr uint32_t kExtendedMark = 0xFFFFFF;

uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | be24(p + 1); }
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
bool is_media(uint8_t type) { return type == 8 || type == 9; }

}  // namespace

RTMPDecoder::RTMPDecoder() {
    try {
        streams.reserve(10);
    } catch (...) {
        // the map still works, it only rehashes sooner
    }
}

// Payloads still attached are deleted, not pooled: the pool they came from
// may already be gone when a connection is torn down.
RTMPDecoder::~RTMPDecoder() {
    for (auto& kv : streams) {
        delete kv.second.payload;
        kv.second.payload = nullptr;
    }
    streams.clear();
}

size_t RTMPDecoder::reserved_bytes() const {
    size_t n = 0;
    for (const auto& kv : streams)
        if (kv.second.payload) n += kv.second.payload->capacity;
    return n;
}

void RTMPDecoder::give_back(SharedBuffer* buf, uint8_t type) {
    if (!buf) return;
    // Mirrors alloc_payload, which takes media payloads from app_pool or, with no pool set, from
    // safe_new.
    if (is_media(type)) {
        if (app_pool)
            app_pool->put_cache(buf);
        else
            delete buf;
    } else {
        recycle(buf);
    }
}

// Commands are small: the storage of a rare large one is let go rather
// than kept for the rest of the connection.
void RTMPDecoder::recycle(SharedBuffer* buf) {
    if (buf->capacity > kKeptPayload) {
        delete buf;
        return;
    }
    own_cache.cache.put_cache(buf);
}

void RTMPDecoder::drop_payload(RTMPStream* s) {
    if (!s->payload) return;
    m_buffered -= std::min(m_buffered, s->payload->length);
    // the stored type is the one the buffer was taken for
    give_back(s->payload, s->msg_type);
    s->payload = nullptr;
}

bool RTMPDecoder::too_big(unsigned long size) {
    if (size <= m_maxSize) return false;
    error = "payload too big(" + std::to_string(size) + ")";
    return true;
}

bool RTMPDecoder::parse_base_header(ring_buffer& in, rtmp_base_hdr& hdr) {
    uint8_t b[3] = {0, 0, 0};
    if (!in.peek(b, 1, 0)) return false;
    hdr.fmt = static_cast<uint8_t>(b[0] >> 6);
    const int id = b[0] & 0x3F;
    // The low six bits give ids 2 to 63 directly; 0 and 1 announce one or two more bytes. A byte
    // 10 after id 0 gives 64 + 10 = 74; bytes 5 and 2 after id 1 give 64 + 5 + 512 = 581. Nothing
    // is consumed here, so a short header can be read again later.
    if (id == 0) {
        if (!in.peek(b, 2, 0)) return false;
        hdr.size = 2;
        hdr.csid = 64 + b[1];
    } else if (id == 1) {
        if (!in.peek(b, 3, 0)) return false;
        hdr.size = 3;
        hdr.csid = 64 + b[1] + 256 * b[2];
    } else {
        hdr.size = 1;
        hdr.csid = id;
    }
    return true;
}

bool RTMPDecoder::alloc_chunk(unsigned csid, RTMPStream** out) {
    // Shortcuts past the map for audio and video. A slot is filled below by a lookup that finds a
    // state already typed 8 or 9; the chunk that creates a state cannot fill it, because parse
    // stores the type only afterwards.
    if (audio_stream && csid == audio_csid) {
        *out = audio_stream;
        return true;
    }
    if (video_stream && csid == video_csid) {
        *out = video_stream;
        return true;
    }
    auto it = streams.find(csid);
    if (it != streams.end()) {
        RTMPStream* s = &it->second;  // map nodes never move, so the slots stay valid
        if (!audio_stream && s->msg_type == 8) {
            audio_csid = csid;
            audio_stream = s;
        } else if (!video_stream && s->msg_type == 9) {
            video_csid = csid;
            video_stream = s;
        }
        *out = s;
        return true;
    }
    // every state lives as long as the connection, so their number is bounded
    if (streams.size() >= kMaxChunkStreams) {
        error = "bad rtmp chunk";
        return false;
    }
    try {
        auto res = streams.try_emplace(csid);
        if (!res.second) {
            error = "bad rtmp chunk";
            return false;
        }
        *out = &res.first->second;
    } catch (...) {
        error = "bad rtmp chunk";
        return false;
    }
    return true;
}

bool RTMPDecoder::alloc_payload(RTMPStream* s, unsigned char type, unsigned long size) {
    if (too_big(size)) return false;
    SharedBuffer* buf = nullptr;
    if (is_media(type)) {
        buf = app_pool ? app_pool->get_cache(size) : safe_new<SharedBuffer>();
        if (!buf) {
            error = "no memory1!!!";
            return false;
        }
        buf->kind = 2;
    } else {
        buf = own_cache.cache.get_cache();
        if (!buf) {
            error = "no memory2!!!";
            return false;
        }
        buf->reset();
    }
    // Storage for the first chunk only; the rest is reserved as it arrives,
    // so a declared length alone costs nothing.
    const unsigned long first = std::min<unsigned long>(size, in_chunk_size > 0 ? in_chunk_size : 0);
    if (!buf->auto_size(first)) {
        error = "no memory3!!!";
        // The buffer is not attached yet and s->msg_type may still be that of the previous
        // message, so it goes back by the type it was taken for.
        give_back(buf, type);
        return false;
    }
    s->payload = buf;
    return true;
}

// With a declared length of 1000 and chunks of 128, the storage asked for goes 128, 256, 512 and
// then 1000, as doubling 512 is cut to the declared length.
bool RTMPDecoder::grow_payload(RTMPStream* s, size_t need) {
    SharedBuffer* p = s->payload;
    if (p->capacity >= need) return true;
    // doubling keeps a message in small chunks from reallocating per chunk,
    // never past the declared length
    size_t want = std::max(need, p->capacity * 2);
    want = std::min(want, static_cast<size_t>(std::max<int32_t>(s->msg_length, 0)));
    if (want < need) want = need;
    return p->auto_size(want);
}

int RTMPDecoder::parse(ring_buffer& in) {
    // what follows a held message waits for its answer
    if (m_held) return 0;
    for (;;) {
        if (in.stored <= 0) return 0;
        rtmp_base_hdr bh;
        if (!parse_base_header(in, bh)) return error.empty() ? 0 : -1;

        const int mh = kMsgHeaderSize[bh.fmt];
        // Returning before any consume leaves the ring untouched, so the next parse starts again
        // at this chunk's first byte.
        if (in.stored < bh.size + mh) return 0;
        uint8_t hdr[11] = {0};
        if (mh > 0) in.peek(hdr, mh, bh.size);

        RTMPStream* s = nullptr;
        if (!alloc_chunk(static_cast<unsigned>(bh.csid), &s)) return -1;

        int64_t length;
        if (bh.fmt <= 1) {
            length = be24(hdr + 3);
        } else {
            if (s->msg_length < 0) {
                error = "bad msg length";
                return -1;
            }
            length = s->msg_length;
        }
        const int64_t have = s->payload ? static_cast<int64_t>(s->payload->length) : 0;
        // A 300-byte message with a chunk size of 128 arrives as 128, 128 and 44. The result is
        // negative when a new header declares less than has already been received.
        const int64_t chunk = std::min<int64_t>(in_chunk_size, length - have);
        if (chunk < 0) {
            error = "bad chunk length";
            return -1;
        }
        // Refused before waiting for the data: a declared length (also one
        // changed mid-message) and the bytes held for unfinished messages
        // are bounded by the limit.
        if ((!s->payload || bh.fmt <= 1) && too_big(static_cast<unsigned long>(length))) return -1;
        if (m_buffered + static_cast<size_t>(chunk) > m_maxSize) {
            // Called for the error text it sets; the sum is already known to be over the limit.
            too_big(m_buffered + static_cast<unsigned long>(chunk));
            return -1;
        }

        // Format 3 has no timestamp field to carry the mark, so it relies on what the first chunk
        // of a message recorded.
        const bool ext = bh.fmt <= 2 ? be24(hdr) == kExtendedMark : s->ext_timestamp != 0;
        const int head = bh.size + mh + (ext ? 4 : 0);
        if (in.stored < head + chunk) return 0;

        const uint8_t type = bh.fmt <= 1 ? hdr[6] : s->msg_type;
        // No payload means a new message begins. A header in mid-message may repeat the type but
        // not change it: drop_payload chooses where the buffer goes by msg_type, and a changed
        // type could send it to the wrong place.
        if (!s->payload) {
            if (!alloc_payload(s, type, static_cast<unsigned long>(length))) return -1;
        } else if (bh.fmt <= 1 && type != s->msg_type) {
            drop_payload(s);
            error = "bad stream";
            return -1;
        }
        // Has to come before grow_payload, which caps the storage at msg_length.
        if (bh.fmt <= 1) {
            s->msg_length = static_cast<int32_t>(length);
            s->msg_type = type;
            if (bh.fmt == 0) s->msg_stream_id = le32(hdr + 7);
        }

        uint32_t value = bh.fmt <= 2 ? be24(hdr) : static_cast<uint32_t>(s->timestamp_delta);
        if (ext) {
            uint8_t e[4];
            in.peek(e, 4, bh.size + mh);
            value = be32(e);
        }
        SharedBuffer* p = s->payload;
        // The time is set while the message is still empty; later chunks keep it. Format 0 with
        // 5000 stores a delta of 0, so completion adds nothing; a next message in format 1 with 40
        // completes at 5040.
        if (p->length == 0) {
            s->ext_timestamp = ext ? 1 : 0;
            if (bh.fmt == 0) {
                s->timestamp_delta = 0;
                s->timestamp = static_cast<int32_t>(value);
            } else {
                s->timestamp_delta = static_cast<int32_t>(value);
            }
        }

        if (chunk > 0) {
            if (!grow_payload(s, p->length + static_cast<size_t>(chunk))) {
                drop_payload(s);
                error = "no memory3!!!";
                return -1;
            }
            in.peek(p->data + p->length, static_cast<int>(chunk), head);
            p->length += static_cast<size_t>(chunk);
            m_buffered += static_cast<size_t>(chunk);
        }
        in.consume(static_cast<int>(head + chunk));

        if (static_cast<int64_t>(p->length) > length) {
            drop_payload(s);
            error = "bad rtmp message";
            return -1;
        }
        if (static_cast<int64_t>(p->length) < length) continue;

        // A complete message no longer counts as unfinished, even if the handler then holds it.
        m_buffered -= std::min(m_buffered, p->length);
        if (length > largest_message) largest_message = static_cast<int>(length);
        // wraps like the 32-bit clock it is
        s->timestamp = static_cast<int32_t>(static_cast<uint32_t>(s->timestamp) +
                                            static_cast<uint32_t>(s->timestamp_delta));
        const int r = finish_message(s);
        if (r != 0) return r < 0 ? -1 : 0;
    }
}

int RTMPDecoder::finish_message(RTMPStream* s) {
    SharedBuffer* p = s->payload;
    const uint8_t done_type = s->msg_type;
    current = s;
    m_hold = false;
    const bool ok = handle_rtmp();
    if (ok && m_hold) {
        // the payload stays with its chunk stream, which takes no chunk meanwhile
        m_hold = false;
        m_held = s;
        return 1;
    }
    m_hold = false;
    s->payload = nullptr;
    // The payload is given back on failure for media too, so a handler that returns false must not
    // have kept it.
    if (!ok) {
        give_back(p, done_type);
        return -1;
    }
    if (!is_media(done_type)) recycle(p);
    return 0;
}

int RTMPDecoder::resume_held(ring_buffer& in) {
    RTMPStream* s = m_held;
    if (!s) return parse(in);
    // Cleared before the handler runs, because parse returns at once while it is set; if the
    // handler holds again, finish_message sets it anew.
    m_held = nullptr;
    const int r = finish_message(s);
    if (r != 0) return r < 0 ? -1 : 0;
    return parse(in);
}
