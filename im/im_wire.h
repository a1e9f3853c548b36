#pragma once
// The IM package layout and its writers. Pure: bytes out, no I/O.
//
// A package: command byte (bits 0-6 command, bit 7 chained fragment), token
// length, big-endian control word (bit 0 last, bits 1-2 sequence class, bits
// 3-15 body length), then the sequence number (0, 1, 2 or 4 bytes by class),
// the token and the body.
#include <cstdint>
#include <string>

namespace im {

constexpr uint32_t kImHeaderSize = 4;
// the largest body a package may carry; more is a framing error
constexpr uint32_t kImMaxBody = 4096;
// a token longer than this is read and dropped
constexpr uint32_t kImMaxToken = 8;
// the largest whole message (a chain's bodies together); more is a framing error
constexpr uint64_t kImMaxMessage = 1u << 20;

constexpr uint8_t kImChained = 0x80;
constexpr uint8_t kImCmdMask = 0x7f;

// command numbers; a reply is the request's number plus one
constexpr uint8_t kImCmdRtt = 2;
constexpr uint8_t kImCmdRttReply = 3;
constexpr uint8_t kImCmdDiscard = 4;
constexpr uint8_t kImCmdOpen = 6;
constexpr uint8_t kImCmdOpenReply = 7;
constexpr uint8_t kImCmdClose = 8;
constexpr uint8_t kImCmdFile = 10;
constexpr uint8_t kImCmdRelayNotice = 32;

// sequence number bytes by class
constexpr uint32_t kImSeqSize[4] = {0, 1, 2, 4};

struct im_css_seq {
    uint8_t b[4]{};
};

struct im_css_param {
    uint8_t cmd{0};
    uint32_t seq{0};    // stream packages only
    uint32_t count{0};  // stream packages only
    uint8_t token_len{0};
    const void* token{nullptr};
    uint64_t body_len{0};
    const void* body{nullptr};
};

// 1 for 0-255 packages, 2 up to 65535, 3 beyond
int im_css_seq_flag(uint64_t count);
void im_css_seq_hton(im_css_seq& seq, uint32_t value, int cls);
// class 0: 0xFFFFFFFF; a class above 3: 0
uint32_t im_css_seq_ntoh(const im_css_seq& seq, int cls);

// Appends the message as chained packages of 4096 (big) or 1024 body bytes;
// returns 0.
int im_css_pack_common(std::string& out, const im_css_param& param, bool big = true);
// Appends one stream package; -1 (nothing appended) for a body over 4096.
int im_css_pack_stream(std::string& out, const im_css_param& param);

}  // namespace im
