#pragma once
// Server side of the RTMP handshake as a pure codec: the caller feeds the
// connection's input ring and sends the replies it is handed (S0 after C0,
// S1 and S2 after C1). Plain and digest schemes; C2 is taken unchecked.
#include <cstdint>
#include <string>

#include "core/ring_buffer.h"

constexpr int kHandshakeSize = 1536;
// bytes each side has sent once C2 is in: C0/S0 + C1/S1 + C2/S2
constexpr uint32_t kHandshakeBytes = 1 + 2 * kHandshakeSize;
constexpr uint8_t kRtmpVersion = 3;

// One handshake packet (C1, C2, S1, S2): time, version, filler or digest.
struct RtmpHandshake {
    unsigned char data[kHandshakeSize];
};

// Peers key their digests with these; they must stay byte-exact.
extern const unsigned char kRtmpClientKey[62];
extern const unsigned char kRtmpServerKey[68];
constexpr int kClientKeyUsed = 30;
constexpr int kServerKeyUsed = 36;

// Printable filler; nothing for len <= 0.
void random_generate(char* buf, int len);

// Offset of the 32-byte digest for a base (8 or 772) of a packet.
int rtmp_digest_offset(const unsigned char* packet, int base);
// The 32 bytes at the digest position of the 764-byte block at `base`;
// *position receives where they are.
std::string get_C1_digest(const unsigned char* base, const unsigned char** position);
// HMAC-SHA256 with the first 30 bytes of the client key over `rest` equals `digest`.
bool check_C1_Digest(const std::string& digest, const std::string& rest);
// Packet digest: HMAC-SHA256(key, packet without the 32 bytes at offset).
bool rtmp_packet_digest(const unsigned char* packet, int offset, const unsigned char* key, int key_len,
                        unsigned char out[32]);
// Fills S1 and S2 of the digest scheme (schema 0: S1 digest at base 772,
// otherwise base 8). false when the digests could not be computed.
bool send_complex_S0S1S2(int schema, const std::string& clientDigest, RtmpHandshake& s1, RtmpHandshake& s2);

class RTMPServerHandshake {
public:
    // handshake states; kChunks means the chunk stream follows
    enum { kWaitC0 = 0, kWaitC1 = 1, kWaitC2 = 2, kChunks = 3 };
    // step results besides a negative failure
    enum { kWait = 0, kTaken = 1 };

    RTMPServerHandshake() = default;
    virtual ~RTMPServerHandshake() = default;

    int state() const { return m_state; }

    // Each step takes its packet only when all of it is in the ring.
    // C0: kTaken -> send s0(); -1 when the version is not 3 (error set).
    int handle_c0(ring_buffer& in, std::string& error);
    // C1: kTaken -> send s1() then s2().
    int handle_c1(ring_buffer& in);
    // C2: kTaken -> handshake done; what is left in the ring is chunk data.
    int handle_c2(ring_buffer& in);

    // Runs every step the ring allows, appending the replies to `out`.
    // 0, or -1 with the error text set.
    int parse(ring_buffer& in, std::string& out, std::string& error);

    uint8_t s0() const { return kRtmpVersion; }
    const RtmpHandshake& s1() const { return m_s1; }
    const RtmpHandshake& s2() const { return m_s2; }
    // the C1 digest verified and S1/S2 use the digest scheme
    bool complex() const { return m_complex; }

private:
    void plain_answer(const RtmpHandshake& c1);

    int m_state{kWaitC0};
    bool m_complex{false};
    RtmpHandshake m_s1{};
    RtmpHandshake m_s2{};
};
