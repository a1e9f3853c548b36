#pragma once
// Real H.264 + AAC frames for the container tests: ffmpeg encodes a short
// lavfi clip into FLV at test time and the tags come back as the hub carries
// them (FLV tag bodies with their timestamps).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/shared_buffer.h"
#include "tests/support/scratch.h"

namespace flvfix {

struct Tag {
    uint8_t type = 0;  // 8 audio, 9 video
    uint32_t timestamp = 0;
    std::string body;

    bool video() const { return type == 9; }
    bool sequence_header() const { return body.size() > 1 && body[1] == 0; }
    bool key() const { return video() && (uint8_t(body[0]) >> 4) == 1; }
    // composition offset of an AVC video tag, ms
    int32_t cts() const {
        if (!video() || body.size() < 5) return 0;
        return int32_t((uint32_t(uint8_t(body[2])) << 24 | uint32_t(uint8_t(body[3])) << 16 |
                        uint32_t(uint8_t(body[4])) << 8)) >> 8;
    }
};

using scratch::capture;
using scratch::TempDir;

inline bool have_tools() {
    return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

inline std::string slurp(const std::string& path) { return scratch::read_file(path); }

struct Options {
    int seconds = 10;
    int keyint = 50;  // frames at 25 fps
    bool audio = true;
    bool video = true;
    bool bframes = true;
    int audio_rate = 44100;
};

// The tags of a clip, or none when ffmpeg failed.
inline std::vector<Tag> make_clip(const std::string& dir, const Options& o) {
    const std::string out = dir + "/clip.flv";
    std::string cmd = "timeout 60 ffmpeg -nostdin -v error -y";
    if (o.video) cmd += " -f lavfi -i testsrc2=size=320x240:rate=25";
    if (o.audio) cmd += " -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(o.audio_rate);
    cmd += " -t " + std::to_string(o.seconds);
    if (o.video)
        cmd += " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -profile:v " +
               std::string(o.bframes ? "main -bf 2" : "baseline") + " -x264-params keyint=" +
               std::to_string(o.keyint) + ":min-keyint=" + std::to_string(o.keyint) + ":scenecut=0";
    if (o.audio) cmd += " -c:a aac -b:a 64k -ac 1";
    cmd += " -f flv '" + out + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    const std::string f = slurp(out);
    std::vector<Tag> tags;
    auto be = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(f[at + size_t(i)]);
        return v;
    };
    size_t pos = 13;
    while (pos + 11 <= f.size()) {
        Tag t;
        t.type = uint8_t(f[pos]) & 0x1F;
        const size_t len = be(pos + 1, 3);
        t.timestamp = be(pos + 4, 3) | (uint32_t(uint8_t(f[pos + 7])) << 24);
        if (pos + 11 + len > f.size()) break;
        t.body = f.substr(pos + 11, len);
        pos += 11 + len + 4;
        // the end-of-sequence tag carries no picture
        if (t.type == 9 && t.body[1] == 2) continue;
        if ((t.type == 8 || t.type == 9) && t.body.size() > 1) tags.push_back(std::move(t));
    }
    return tags;
}

// A frame as the hub hands it to its outputs; the caller deletes it.
inline SharedBuffer* frame_of(const Tag& t, uint32_t shift = 0) {
    auto* f = new SharedBuffer();
    f->auto_size(t.body.size());
    memcpy(f->data, t.body.data(), t.body.size());
    f->length = t.body.size();
    f->msg_type = t.type;
    f->kind = 2;
    f->timestamp = t.timestamp + shift;
    return f;
}

// Exit status 0 and nothing on stderr: the whole input decoded.
inline std::string decode_errors(const std::string& input_cmd) {
    return capture(input_cmd + " | timeout 60 ffmpeg -nostdin -v error -i - -f null - 2>&1");
}

inline bool xml_well_formed(const std::string& path) {
    return std::system(("xmllint --noout '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

}  // namespace flvfix
