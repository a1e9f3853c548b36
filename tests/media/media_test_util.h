/*
 * Packs values into bits from the high end of each byte down, asks ffmpeg and ffprobe through the
 * shell about files, and rewraps length-prefixed units with start codes. The shell helpers hand
 * back text or parsed JSON, with empty, null or 0 standing for a tool that gave nothing usable.
 * Paths go into the commands inside single quotes, so they must not contain one.
 */
#pragma once
// Shared by the codec tests: a bit writer for hand-built parameter sets and
// ffmpeg fixtures made at run time in a temporary directory.
#include <json/json.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace mtest {

class BitWriter {
public:
    void u(unsigned n, uint64_t v) {
        for (unsigned i = n; i > 0; --i) bit((v >> (i - 1)) & 1);
    }
    // Exp-Golomb: v + 1 in binary, preceded by one zero fewer than it has digits. 4 becomes 101
    // and is written 00101; 0 is the single bit 1.
    void ue(uint64_t v) {
        uint64_t x = v + 1;
        unsigned bits = 0;
        for (uint64_t t = x; t; t >>= 1) ++bits;
        u(bits - 1, 0);
        u(bits, x);
    }
    void se(int64_t v) { ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
    // rbsp_stop_one_bit and alignment
    std::string finish() {
        // This changes the writer, so finish is called once, after the last field: a second call
        // would append another stop bit. No emulation prevention bytes are inserted.
        bit(1);
        while (nbits_ % 8) bit(0);
        return bytes_;
    }
    std::string raw() {
        std::string b = bytes_;
        return b;
    }

private:
    void bit(unsigned b) {
        if (nbits_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (nbits_ % 8)));
        ++nbits_;
    }
    std::string bytes_;
    size_t nbits_ = 0;
};

inline std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

using scratch::capture;
using scratch::read_file;
using scratch::run;
using scratch::TempDir;

inline bool have_encoder(const std::string& name) {
    std::string list = capture("ffmpeg -hide_banner -encoders 2>/dev/null");
    // The spaces demand a whole word, so libx264 is not found inside libx264rgb.
    return list.find(" " + name + " ") != std::string::npos;
}

// The first stream of `path` as ffprobe reports it.
inline Json::Value probe(const std::string& path) {
    std::string text = capture("ffprobe -v error -show_streams -of json '" + path + "'");
    Json::CharReaderBuilder b;
    Json::Value root;
    std::string err;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &root, &err)) return Json::Value();
    return root["streams"][0];
}

inline int rate_of(const Json::Value& stream, const char* key) {
    std::string r = stream[key].asString();
    size_t slash = r.find('/');
    if (slash == std::string::npos) return 0;
    int num = std::atoi(r.substr(0, slash).c_str()), den = std::atoi(r.substr(slash + 1).c_str());
    // Whole-number division: 30000/1001 comes back as 29.
    return den ? num / den : 0;
}

inline int to_int(const Json::Value& v) { return v.isString() ? std::atoi(v.asCString()) : v.asInt(); }

// Decodes `path` and returns the frame count, with what ffmpeg printed.
inline int decoded_frames(const std::string& path, std::string& errors) {
    errors = capture("ffmpeg -v error -i '" + path + "' -f null - 2>&1");
    std::string n = capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                            "stream=nb_read_frames -of csv=p=0 '" + path + "'");
    return std::atoi(n.c_str());
}

// Annex B from AVCC framing, the parameter sets (already start-coded)
// placed before each key unit.
inline std::string avcc_to_annexb(const std::string& avcc, const std::string& param_sets, bool h264) {
    std::string out;
    size_t i = 0;
    while (i + 4 <= avcc.size()) {
        uint32_t n = (static_cast<uint8_t>(avcc[i]) << 24) | (static_cast<uint8_t>(avcc[i + 1]) << 16) |
                     (static_cast<uint8_t>(avcc[i + 2]) << 8) | static_cast<uint8_t>(avcc[i + 3]);
        i += 4;
        // Comparing with what remains, not adding n to i, keeps a huge length from wrapping. A
        // truncated unit ends the output and is left out.
        if (n > avcc.size() - i) break;
        // H.264 keeps the type in the low five bits, H.265 in bits 1 to 6: 0x65 gives 5 and 0x26
        // gives 19, both key units.
        unsigned t = h264 ? (avcc[i] & 0x1F) : ((static_cast<uint8_t>(avcc[i]) >> 1) & 0x3F);
        bool key = h264 ? (t == 5) : (t >= 16 && t <= 21);
        if (key) out += param_sets;
        out.append("\x00\x00\x00\x01", 4);
        out.append(avcc, i, n);
        i += n;
    }
    return out;
}

inline std::string start_coded(const std::string& nal) { return std::string("\x00\x00\x00\x01", 4) + nal; }

}  // namespace mtest
