#pragma once
// Program-stream builders for the PS tests and the fuzz corpus.
#include <cstdint>
#include <string>

#include "rtp/rtp_packet.h"

namespace pstest {

inline std::string be16(size_t v) {
    std::string s(2, '\0');
    Ferrolite::wr16(&s[0], static_cast<uint16_t>(v));
    return s;
}

inline std::string pack_header(int stuffing = 0) {
    std::string p("\x00\x00\x01\xBA", 4);
    p += std::string("\x44\x00\x04\x00\x04\x01\x01\x89\xC3", 9);
    p.push_back(static_cast<char>(0xF8 | stuffing));
    p += std::string(static_cast<size_t>(stuffing), '\xFF');
    return p;
}

inline std::string system_header() {
    std::string body("\x80\x01\x01\x04\xE1\xFF\xE0\xE0\x80", 9);
    return std::string("\x00\x00\x01\xBB", 4) + be16(body.size()) + body;
}

// stream map naming one elementary stream (type 0x1B H.264 on 0xE0 by default)
inline std::string stream_map(uint8_t type = 0x1B, uint8_t id = 0xE0) {
    std::string es;
    es.push_back(static_cast<char>(type));
    es.push_back(static_cast<char>(id));
    es += be16(0);
    std::string body("\xE0\xFF", 2);
    body += be16(0);  // program stream info
    body += be16(es.size()) + es;
    body += std::string("\x00\x00\x00\x00", 4);  // CRC, not checked
    return std::string("\x00\x00\x01\xBC", 4) + be16(body.size()) + body;
}

inline std::string pes(uint8_t id, const std::string& payload) {
    std::string h("\x80\x80\x05\x21\x00\x01\x00\x01", 8);  // PTS only
    return std::string("\x00\x00\x01", 3) + static_cast<char>(id) + be16(h.size() + payload.size()) + h + payload;
}

inline std::string padding(size_t n) {
    return std::string("\x00\x00\x01\xBE", 4) + be16(n) + std::string(n, '\xFF');
}

inline std::string annexb(const std::string& nal, bool four = true) {
    return std::string(four ? "\x00\x00\x00\x01" : "\x00\x00\x01", four ? 4 : 3) + nal;
}

}  // namespace pstest
