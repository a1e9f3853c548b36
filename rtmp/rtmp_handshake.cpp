/*
 * Implements the server's half of the RTMP handshake on an input ring, without touching a socket.
 * The state moves from C0 to C1 to C2 to the chunk stream, one step for each complete packet, and
 * a step called in another state does nothing. C1 decides the answer: a zero version field or a
 * digest that fails to verify gets the plain reply, a verified digest gets S1 and S2 signed with
 * the server key. parse chains the steps for callers that want the replies as one string.
 */
#include "rtmp/rtmp_handshake.h"

#include <random>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

#include "core/log.h"

const unsigned char kRtmpClientKey[62] = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l', 'a', 's', 'h', ' ', 'P',
    'l', 'a', 'y', 'e', 'r', ' ', '0', '0', '1',
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,
    0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

// Used at two lengths: the S1 digest is keyed with the first 36 bytes, the key for S2 is derived
// with all 68.
const unsigned char kRtmpServerKey[68] = {
    'G', 'e', 'n', 'u', 'i', 'n', 'e', ' ', 'A', 'd', 'o', 'b', 'e', ' ', 'F', 'l', 'a', 's', 'h', ' ', 'M',
    'e', 'd', 'i', 'a', ' ', 'S', 'e', 'r', 'v', 'e', 'r', ' ', '0', '0', '1',
    0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57,
    0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

namespace {

constexpr int kDigestLen = 32;
// Behind the 8 bytes of time and version a packet has two blocks of 764 bytes, at 8 and at 8 + 764
// = 772. The digest lies in one of them.
constexpr int kBase772 = 772;
constexpr int kBase8 = 8;

const char kFiller[46] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrs";
// The array's 46th byte is the terminator; the modulo 45 in random_generate never picks it.
static_assert(sizeof(kFiller) == 46, "45 filler characters");

bool hmac_sha256(const unsigned char* key, int key_len, const unsigned char* data, size_t len,
                 unsigned char out[32]) {
    unsigned int out_len = 0;
    if (!HMAC(EVP_sha256(), key, key_len, data, len, out, &out_len)) return false;
    return out_len == kDigestLen;
}

bool take_packet(ring_buffer& in, RtmpHandshake& p) {
    // Nothing is consumed until the whole packet is there, so a partial one stays in the ring for
    // the next call.
    if (in.stored < kHandshakeSize) return false;
    return in.read_erase(p.data, kHandshakeSize, 0) == 1;
}

}  // namespace

void random_generate(char* buf, int len) {
    // filler only, not a secret: a per-thread generator, since rand() takes a
    // process-wide lock that every handshake on every work thread fights over
    thread_local std::minstd_rand gen(std::random_device{}());
    for (int i = 0; i < len; ++i) buf[i] = kFiller[gen() % 45];
}

int rtmp_digest_offset(const unsigned char* packet, int base) {
    const unsigned char* b = packet + base;
    unsigned sum = static_cast<unsigned>(b[0]) + b[1] + b[2] + b[3];
    // With base 772 and four bytes that sum to 1000, the remainder is 272 and the digest starts at
    // 772 + 4 + 272 = 1048. The largest remainder, 727, puts its end at base + 763, still inside
    // the 764-byte block.
    return base + 4 + static_cast<int>(sum % 728);
}

// Same position rule as rtmp_digest_offset, but base is the address of the block, which must have
// 764 readable bytes. The pointer given back refers to the caller's packet and is valid only as
// long as that is.
std::string get_C1_digest(const unsigned char* base, const unsigned char** position) {
    unsigned sum = static_cast<unsigned>(base[0]) + base[1] + base[2] + base[3];
    const unsigned char* at = base + 4 + sum % 728;
    if (position) *position = at;
    return std::string(reinterpret_cast<const char*>(at), kDigestLen);
}

bool check_C1_Digest(const std::string& digest, const std::string& rest) {
    unsigned char mac[kDigestLen];
    if (!hmac_sha256(kRtmpClientKey, kClientKeyUsed, reinterpret_cast<const unsigned char*>(rest.data()),
                     rest.size(), mac))
        return false;
    // The size is tested first, so memcmp cannot read past a short digest.
    return digest.size() == kDigestLen && memcmp(digest.data(), mac, kDigestLen) == 0;
}

bool rtmp_packet_digest(const unsigned char* packet, int offset, const unsigned char* key, int key_len,
                        unsigned char out[32]) {
    // The 1504 bytes around the digest are joined into one piece. The offset must lie in 0 to
    // 1504; rtmp_digest_offset yields at most 1503.
    unsigned char rest[kHandshakeSize - kDigestLen];
    memcpy(rest, packet, static_cast<size_t>(offset));
    memcpy(rest + offset, packet + offset + kDigestLen, static_cast<size_t>(kHandshakeSize - offset - kDigestLen));
    return hmac_sha256(key, key_len, rest, sizeof(rest), out);
}

bool send_complex_S0S1S2(int schema, const std::string& clientDigest, RtmpHandshake& s1, RtmpHandshake& s2) {
    const int base = schema == 0 ? kBase772 : kBase8;
    memset(s1.data, 0, 4);
    // the version a digest-aware peer expects from a server
    s1.data[4] = 4;
    s1.data[5] = 5;
    s1.data[6] = 0;
    s1.data[7] = 1;
    // The filler has to come before the offset is computed, since the four bytes that select the
    // digest position are filler themselves.
    random_generate(reinterpret_cast<char*>(s1.data + 8), kHandshakeSize - 8);
    const int at = rtmp_digest_offset(s1.data, base);
    unsigned char digest[kDigestLen];
    if (!rtmp_packet_digest(s1.data, at, kRtmpServerKey, kServerKeyUsed, digest)) return false;
    // The digest was computed without these 32 bytes, so writing them does not invalidate it.
    memcpy(s1.data + at, digest, kDigestLen);

    unsigned char key2[kDigestLen];
    // S2 proves that the client's digest was read: its key is the HMAC of that digest, and the
    // last 32 bytes of S2 are the HMAC of the 1504 before them. If this fails, S1 is already
    // overwritten, and handle_c1 replaces both packets with the plain answer.
    if (!hmac_sha256(kRtmpServerKey, sizeof(kRtmpServerKey),
                     reinterpret_cast<const unsigned char*>(clientDigest.data()), clientDigest.size(), key2))
        return false;
    random_generate(reinterpret_cast<char*>(s2.data + 8), kHandshakeSize - 8);
    random_generate(reinterpret_cast<char*>(s2.data), 8);
    return hmac_sha256(key2, kDigestLen, s2.data, kHandshakeSize - kDigestLen,
                       s2.data + kHandshakeSize - kDigestLen);
}

int RTMPServerHandshake::handle_c0(ring_buffer& in, std::string& error) {
    if (m_state != kWaitC0 || in.stored < 1) return kWait;
    uint8_t c0 = 0;
    if (in.read_erase(&c0, 1, 0) != 1) return kWait;
    // The byte is already consumed and the state stays at C0, so the caller has to end the
    // connection.
    if (c0 != kRtmpVersion) {
        error = "only plaintext handshake supported";
        return -1;
    }
    m_state = kWaitC1;
    return kTaken;
}

void RTMPServerHandshake::plain_answer(const RtmpHandshake& c1) {
    m_complex = false;
    memset(m_s1.data, 0, 8);
    // the time field carries the version byte in its top byte, as peers have always seen it
    m_s1.data[0] = kRtmpVersion;
    random_generate(reinterpret_cast<char*>(m_s1.data + 8), kHandshakeSize - 8);
    // The plain scheme echoes C1 unchanged as S2.
    m_s2 = c1;
}

int RTMPServerHandshake::handle_c1(ring_buffer& in) {
    if (m_state != kWaitC1) return kWait;
    RtmpHandshake c1;
    if (!take_packet(in, c1)) return kWait;
    // Advanced before the answer is chosen, because each path below ends in a reply and C2 follows
    // either way.
    m_state = kWaitC2;
    if (c1.data[4] == 0 && c1.data[5] == 0 && c1.data[6] == 0 && c1.data[7] == 0) {
        plain_answer(c1);
        return kTaken;
    }
    const int bases[2] = {kBase772, kBase8};
    // The index doubles as the schema number, so S1 carries its digest in the same block where the
    // client's was found.
    for (int i = 0; i < 2; ++i) {
        const unsigned char* at = nullptr;
        std::string digest = get_C1_digest(c1.data + bases[i], &at);
        const size_t off = static_cast<size_t>(at - c1.data);
        std::string rest(reinterpret_cast<const char*>(c1.data), off);
        rest.append(reinterpret_cast<const char*>(c1.data) + off + kDigestLen, kHandshakeSize - off - kDigestLen);
        if (check_C1_Digest(digest, rest)) {
            if (send_complex_S0S1S2(i, digest, m_s1, m_s2)) {
                m_complex = true;
                return kTaken;
            }
            // The client's digest was right but the reply could not be computed; trying the other
            // block would not help, so the plain answer is used.
            break;
        }
    }
    log_info("try rtmp complex schema1 failed");
    plain_answer(c1);
    return kTaken;
}

int RTMPServerHandshake::handle_c2(ring_buffer& in) {
    if (m_state != kWaitC2) return kWait;
    RtmpHandshake c2;
    if (!take_packet(in, c2)) return kWait;
    m_state = kChunks;
    return kTaken;
}

int RTMPServerHandshake::parse(ring_buffer& in, std::string& out, std::string& error) {
    // Runs until a step has too little input. With C0 and C1 both in the ring, one call appends 1
    // + 1536 + 1536 = 3073 bytes; once the chunk state is reached, the ring is left alone.
    for (;;) {
        int r;
        switch (m_state) {
            case kWaitC0:
                r = handle_c0(in, error);
                if (r < 0) return -1;
                if (r == kTaken) out.push_back(static_cast<char>(s0()));
                break;
            case kWaitC1:
                r = handle_c1(in);
                if (r == kTaken) {
                    out.append(reinterpret_cast<const char*>(m_s1.data), kHandshakeSize);
                    out.append(reinterpret_cast<const char*>(m_s2.data), kHandshakeSize);
                }
                break;
            case kWaitC2:
                r = handle_c2(in);
                break;
            default:
                return 0;
        }
        if (r != kTaken) return 0;
    }
}
