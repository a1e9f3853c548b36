/*
 * Builds IM packages byte by byte, feeds them to the parsers through a ring buffer and turns the
 * results into plain values that tests can compare. The builders don't use the library's own
 * packer, so a test can also write headers that the packer wouldn't. Parsed packages are copied
 * into msg_view and freed at once, and capture_sender keeps outgoing bytes instead of sending
 * them.
 */
#pragma once
// Byte builders and captures shared by the IM unit tests.
#include "core/platform.h"

#include <cstdint>
#include <string>
#include <vector>

#include "core/ring_buffer.h"
#include "im/im_parse.h"
#include "im/im_service.h"

namespace im_test {

// one package as a client would write it; body_len overrides the length field
inline std::string package(uint8_t cmd, const std::string& body, bool chained, bool last, int cls, uint32_t seq,
                           const std::string& token = "", int body_len = -1) {
    const uint32_t n = body_len < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(body_len);
    // Packs 13 bits of body length, 2 bits of sequence class and the last flag. A body of 1000
    // bytes with class 2 and last unset gives 8000 + 4 = 8004, or 0x1f44. Lengths above 8191 lose
    // their upper bits in the cast.
    const uint16_t word = static_cast<uint16_t>((n << 3) | (uint32_t(cls) << 1) | (last ? 1u : 0u));
    std::string out;
    out += static_cast<char>((cmd & 0x7f) | (chained ? 0x80 : 0));
    out += static_cast<char>(token.size());
    out += static_cast<char>(word >> 8);
    out += static_cast<char>(word & 0xff);
    // The class, 0 to 3, selects how many sequence bytes follow, highest byte first. 300 with
    // class 2 is written as 01 2c; class 1 would keep only the low byte, 44, and class 0 writes
    // none.
    const int sizes[4] = {0, 1, 2, 4};
    for (int i = sizes[cls] - 1; i >= 0; --i) out += static_cast<char>((seq >> (8 * i)) & 0xff);
    return out + token + body;
}

// Uses a one-byte sequence, so seq wraps above 255.
inline std::string frag(uint8_t cmd, uint32_t seq, bool last, const std::string& body = "b") {
    return package(cmd, body, true, last, 1, seq);
}

// Port and address are given in host byte order. The storage is zeroed first, so equal arguments
// give equal bytes throughout.
inline sockaddr_storage addr4(uint16_t port, uint32_t ip = 0x7f000001) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip);
    return s;
}

struct msg_view {
    uint8_t cmd;
    int32_t seq;
    std::string body;
    size_t packages;
    bool operator==(const msg_view&) const = default;
};

inline msg_view view(const im::im_css_package* p) {
    msg_view v{p->cmd, p->seq, {}, 0};
    // Read the body before the loop, which moves p to the end of the chain. Command and sequence
    // are those of the first package, and p must not be null.
    im::im_css_get_body(p, v.body);
    for (; p; p = p->next) ++v.packages;
    return v;
}

// every whole message the parser yields, freed afterwards
inline std::vector<msg_view> drain(im::IMCSSParse& parser) {
    std::vector<msg_view> out;
    while (im::im_css_package* p = parser.get()) {
        out.push_back(view(p));
        im::im_css_free_package(p);
    }
    return out;
}

inline std::vector<msg_view> drain(im::IMUdpReader& reader) {
    std::vector<msg_view> out;
    while (im::im_css_package* p = reader.get()) {
        out.push_back(view(p));
        im::im_css_free_package(p);
    }
    return out;
}

struct ring {
    ring_buffer r;
    ring() { r.inital(2048); }
    void add(const std::string& s) { r.append(s.data(), static_cast<int>(s.size())); }
};

struct sent {
    im::im_sock peer;
    std::string bytes;
};

// Records each send even when result is set to an error, so a test can check both what was tried
// and how the caller reacts.
class capture_sender : public im::im_sender {
public:
    int send(const im::im_sock& peer, const std::string& bytes) override {
        out.push_back({peer, bytes});
        return result;
    }
    bool congested(const im::im_sock&) override { return false; }
    std::vector<sent> out;
    int result{0};
};

}  // namespace im_test
