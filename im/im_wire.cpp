/*
 * Turns messages into IM packages appended to the caller's string. Both packers let put_header lay
 * out everything before the body, then append the body themselves. A message cut into fragments is
 * numbered from 0 with one sequence width throughout, while a stream package carries the number
 * its caller gives.
 */
#include "im/im_wire.h"

namespace im {

// Takes the number of packages, not the highest sequence number: 256 packages already get two
// bytes although their last number is 255.
int im_css_seq_flag(uint64_t count) {
    if (count < 256) return 1;
    if (count < 65536) return 2;
    return 3;
}

void im_css_seq_hton(im_css_seq& seq, uint32_t value, int cls) {
    switch (cls) {
        case 1:
            seq.b[0] = static_cast<uint8_t>(value);
            break;
        case 2:
            seq.b[0] = static_cast<uint8_t>(value >> 8);
            seq.b[1] = static_cast<uint8_t>(value);
            break;
        case 3:
            seq.b[0] = static_cast<uint8_t>(value >> 24);
            seq.b[1] = static_cast<uint8_t>(value >> 16);
            seq.b[2] = static_cast<uint8_t>(value >> 8);
            seq.b[3] = static_cast<uint8_t>(value);
            break;
        default:
            break;
    }
}

// The class 0 result has the same bits as the int32 -1 that stands for no number in
// im_css_package.
uint32_t im_css_seq_ntoh(const im_css_seq& seq, int cls) {
    switch (cls) {
        case 0:
            return 0xFFFFFFFFu;
        case 1:
            return seq.b[0];
        case 2:
            return (uint32_t(seq.b[0]) << 8) | seq.b[1];
        case 3:
            return (uint32_t(seq.b[0]) << 24) | (uint32_t(seq.b[1]) << 16) | (uint32_t(seq.b[2]) << 8) | seq.b[3];
        default:
            return 0;
    }
}

static void put_header(std::string& out, uint8_t cmd, const im_css_param& p, int cls, bool last, uint32_t len,
                       uint32_t seq) {
    // Length 1000, class 2, last: 8000 | 4 | 1 = 8005, sent as 1f 45. The length has 13 bits, so
    // callers must keep it below 8192.
    uint16_t word = static_cast<uint16_t>((len << 3) | (uint32_t(cls) << 1) | (last ? 1u : 0u));
    char h[4] = {static_cast<char>(cmd), static_cast<char>(p.token_len), static_cast<char>(word >> 8),
                 static_cast<char>(word & 0xff)};
    out.append(h, 4);
    if (cls > 0) {
        im_css_seq s;
        im_css_seq_hton(s, seq, cls);
        out.append(reinterpret_cast<const char*>(s.b), kImSeqSize[cls]);
    }
    if (p.token_len > 0 && p.token) out.append(static_cast<const char*>(p.token), p.token_len);
}

int im_css_pack_common(std::string& out, const im_css_param& p, bool big) {
    const uint64_t frag = big ? 4096 : 1024;
    const uint8_t cmd = static_cast<uint8_t>(p.cmd | kImChained);
    const char* body = static_cast<const char*>(p.body);
    // A body that fits, an empty one included, goes out as a single last package without a
    // sequence number.
    if (p.body_len <= frag) {
        put_header(out, cmd, p, 0, true, static_cast<uint32_t>(p.body_len), 0);
        if (p.body_len) out.append(body, p.body_len);
        return 0;
    }
    // Rounds up: 10000 bytes in fragments of 4096 make 3 packages, the last with 10000 - 8192 =
    // 1808 bytes.
    const uint64_t n = (p.body_len + frag - 1) / frag;
    const int cls = im_css_seq_flag(n);
    out.reserve(out.size() + p.body_len + n * (4 + kImSeqSize[cls] + p.token_len));
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t len = i + 1 == n ? p.body_len - (n - 1) * frag : frag;
        put_header(out, cmd, p, cls, i + 1 == n, static_cast<uint32_t>(len), static_cast<uint32_t>(i));
        out.append(body + i * frag, len);
    }
    return 0;
}

int im_css_pack_stream(std::string& out, const im_css_param& p) {
    if (p.body_len > kImMaxBody) return -1;
    const int cls = im_css_seq_flag(p.count);
    // Without the count > 0 test, a count of 0 would wrap to 0xFFFFFFFF and could match a sequence
    // number.
    const bool last = p.count > 0 && p.seq == p.count - 1;
    put_header(out, static_cast<uint8_t>(p.cmd & kImCmdMask), p, cls, last, static_cast<uint32_t>(p.body_len), p.seq);
    if (p.body_len) out.append(static_cast<const char*>(p.body), p.body_len);
    return 0;
}

}  // namespace im
