#include "rtp/ps_demux.h"

#include <cstring>

#include "core/config.h"

namespace Ferrolite {

namespace {

constexpr size_t kPackHeader = 14;

bool start_code(const uint8_t* p, uint8_t id) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == id; }

// Bytes of a pack header with its stuffing; 0 when it does not fit.
size_t pack_header_size(const uint8_t* p, size_t rem) {
    if (rem < kPackHeader) return 0;
    size_t n = kPackHeader + (p[13] & 0x07);
    return n <= rem ? n : 0;
}

bool emit(RTPStream* s, std::vector<media_data*>& out, const char* p, size_t n, uint32_t ts) {
    if (n == 0) return true;
    media_data* m = s->get_media_cache();
    if (!m) return false;
    m->type = static_cast<uint8_t>(p[0] & 0x1F);
    m->timestamp = ts;
    m->data.assign(p, n);
    out.push_back(m);
    return true;
}

// Start codes (3- or 4-byte) in es from `from`; position of the 00 00 01.
size_t next_start(const std::string& es, size_t from) {
    for (size_t i = from; i + 3 <= es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) return i;
    return std::string::npos;
}

// A NAL unit ends before the zero bytes that open the next start code.
size_t trim_zeros(const std::string& es, size_t from, size_t end) {
    while (end > from && es[end - 1] == 0) --end;
    return end;
}

// a sender whose units never end (no start code, no marker) must not grow
// the carry without bound; the rest of the unit is skipped as bytes before
// the next start code
void drop_carry(RTPStream* s, uint32_t ts, size_t limit) {
    s->ps_carry().clear();
    s->ps_carry().shrink_to_fit();
    s->ps_oversize().print("ps video(ts: %u) unit over %llu bytes dropped", ts, static_cast<unsigned long long>(limit));
}

void release_held(RTPStream* s, std::vector<media_data*>& out) {
    std::vector<media_data*>& held = s->ps_held();
    out.insert(out.end(), held.begin(), held.end());
    held.clear();
}

}  // namespace

size_t ps_access_unit_end(const std::vector<media_data*>& units, size_t from) {
    if (from >= units.size()) return units.size();
    const uint32_t ts = units[from]->timestamp;
    auto slice = [](const media_data* u) { return u->type >= 1 && u->type <= 5; };
    bool picture = slice(units[from]);
    for (size_t i = from + 1; i < units.size(); ++i) {
        const media_data* u = units[i];
        if (u->timestamp != ts || u->type == 9) return i;
        if (slice(u)) {
            // first_mb_in_slice 0: its ue(v) is the single bit 1
            if (picture && u->data.size() > 1 && (static_cast<uint8_t>(u->data[1]) & 0x80)) return i;
            picture = true;
        } else if (picture && (u->type == 6 || u->type == 7 || u->type == 8 || (u->type >= 14 && u->type <= 18))) {
            return i;
        }
    }
    return units.size();
}

size_t ps_max_unit() {
    constexpr size_t kRtmpMaxMessage = 0xFFFFFF;
    const size_t configured = static_cast<size_t>(static_cast<unsigned>(Config::mRtmpMaxSize));
    return configured < kRtmpMaxMessage ? configured : kRtmpMaxMessage;
}

int ps_walk_pack(RTPStream* s, const uint8_t* b, size_t size, uint32_t ts, std::string& es,
                 std::vector<media_data*>* audio) {
    size_t pos = pack_header_size(b, size);
    if (pos == 0) return 0;
    size_t rem = size - pos;
    while (rem > 3) {
        const uint8_t* p = b + pos;
        if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
            s->huge().print("no know %x %x %x %x", static_cast<int>(static_cast<int8_t>(p[0])),
                            static_cast<int>(static_cast<int8_t>(p[1])), static_cast<int>(static_cast<int8_t>(p[2])),
                            static_cast<int>(static_cast<int8_t>(p[3])));
            return 0;
        }
        const uint8_t id = p[3];
        if (id == 0xB9) return 0;  // program end
        if (id == 0xBA) {
            // a sender that puts two packs in one datagram
            size_t h = pack_header_size(p, rem);
            if (h == 0) return 0;
            pos += h;
            rem -= h;
            continue;
        }
        if (rem < 6) return 0;
        const size_t total = size_t(rd16(p + 4)) + 6;
        if (total > rem) return 0;  // length runs past the pack: lost bytes
        const bool video = id >= 0xE0 && id <= 0xEF;
        const bool sound = id >= 0xC0 && id <= 0xDF;
        if (video || sound) {
            // only the MPEG-2 PES header is understood
            if (total < 9 || (p[6] & 0xC0) != 0x80 || size_t(9) + p[8] > total) {
                s->huge().print("ps pes(0x%02x) bad header, skip it", id);
            } else {
                const size_t from = size_t(9) + p[8];
                if (video) {
                    es.append(reinterpret_cast<const char*>(p + from), total - from);
                } else if (audio && total > from) {
                    media_data* m = s->get_media_cache();
                    if (!m) return -1;
                    m->timestamp = ts;
                    m->data.assign(reinterpret_cast<const char*>(p + from), total - from);
                    audio->push_back(m);
                } else {
                    s->huge().print("audio ps frame, skip it");
                }
            }
        } else if (id == 0xBD) {
            s->huge().print("private frame, skip it");
        }
        // system header, stream map, padding and any other stream: skipped
        pos += total;
        rem -= total;
    }
    return 0;
}

int get_data_ps(RTPStream* s, std::vector<rtp_package_t*>& pkts, std::vector<media_data*>* video,
                std::vector<media_data*>* audio) {
    if (!s || pkts.empty()) return 0;
    struct pack {
        std::string bytes;
        uint32_t ts;
    };
    std::vector<pack> packs;
    std::string buf;
    uint32_t ts = 0;
    for (rtp_package_t* pkt : pkts) {
        if (init_rtp_payload(pkt) == kRtpNoPayload) continue;
        const uint8_t* p = rtp_payload(pkt);
        const size_t n = rtp_payload_size(pkt);
        if (n >= 4 && start_code(p, 0xBA) && !buf.empty()) {
            packs.push_back({std::move(buf), ts});
            buf.clear();
        }
        ts = rtp_timestamp(pkt);
        buf.append(reinterpret_cast<const char*>(p), n);
    }
    if (buf.size() > 3) packs.push_back({std::move(buf), ts});

    std::string es;
    // where each pack's video begins in es: a unit takes the time of the
    // pack it starts in (a release may hold more than one frame)
    std::vector<std::pair<size_t, uint32_t>> marks;
    for (const pack& k : packs) {
        // a frame may open with the tail of a pack of an earlier frame
        size_t at = k.bytes.find(std::string("\x00\x00\x01\xBA", 4));
        if (at == std::string::npos || k.bytes.size() - at <= 3) continue;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(k.bytes.data()) + at;
        if (marks.empty() || marks.back().second != k.ts) marks.emplace_back(es.size(), k.ts);
        if (ps_walk_pack(s, b, k.bytes.size() - at, k.ts, es, audio) != 0) return -1;
    }
    if (!video) return 0;
    auto time_at = [&](size_t off) {
        uint32_t t = marks.empty() ? ts : marks.front().second;
        for (const auto& m : marks) {
            if (m.first > off) break;
            t = m.second;
        }
        return t;
    };

    std::string& carry = s->ps_carry();
    std::vector<media_data*>& held = s->ps_held();
    const bool frame_end = rtp_marker(pkts.back());
    size_t at = next_start(es, 0);
    const size_t limit = ps_max_unit();
    if (!carry.empty()) {
        // the unit left open by the previous frame runs up to our first start code
        size_t end = at == std::string::npos ? es.size() : at;
        const size_t more = trim_zeros(es, 0, end);
        if (carry.size() + more > limit) {
            drop_carry(s, ts, limit);
            release_held(s, *video);
        } else {
            carry.append(es, 0, more);
            if (at != std::string::npos || frame_end) {
                // whole now: its frame goes out with it
                bool ok = emit(s, held, carry.data(), carry.size(), s->ps_carry_ts());
                carry.clear();
                release_held(s, *video);
                if (!ok) return -1;
            }
        }
    } else {
        release_held(s, *video);
        if (at != std::string::npos && es.find_first_not_of('\0') < at)
            s->huge().print("ps video(ts: %u) bytes before the first start code, skip them", ts);
    }
    // without a marker the last unit may run on into the next frame: this
    // frame's units wait with it until it ends
    std::vector<media_data*>& out = frame_end ? *video : held;
    while (at != std::string::npos) {
        const size_t from = at + 3;
        const size_t next = next_start(es, from);
        if (next == std::string::npos) {
            if (frame_end) {
                if (!emit(s, out, es.data() + from, es.size() - from, time_at(from))) return -1;
            } else if (es.size() - from > limit) {
                drop_carry(s, ts, limit);
                release_held(s, *video);
            } else {
                carry.assign(es, from, std::string::npos);
                s->ps_carry_ts() = time_at(from);
            }
            break;
        }
        const size_t end = trim_zeros(es, from, next);
        if (!emit(s, out, es.data() + from, end - from, time_at(from))) return -1;
        at = next;
    }
    return 0;
}

}  // namespace Ferrolite
