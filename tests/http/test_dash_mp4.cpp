/*
 * Checks the MP4 boxes that DashMp4 writes for DASH, first byte by byte and then with real tools.
 * Track configuration goes in as FLV tag bodies through set_video and set_audio, DashMp4 writes
 * into an mp4_out_buf laid over a std::string, and the bytes up to b.pos are the result. Small
 * readers pick that output apart by box size and type. The last test turns a generated FLV into an
 * init segment and two fragments, and compares what ffmpeg and ffprobe report with the FLV values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "http/dash_mp4.h"
#include "tests/core/helpers_support.h"

namespace {

// Plain char may be signed, so each byte passes through uint8_t before widening; otherwise a byte
// such as 0x88 would sign-extend over the higher ones. The caller makes sure that at + 3 lies
// inside s.
uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// Box tree as "type(child child)" text, checking that each size covers
// exactly its children.
const std::vector<std::string> kContainers = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "mvex",
                                              "moof", "traf"};

// Walks the sibling boxes in [from, to) and calls itself for their children. ok is only ever
// lowered to false, so the caller sets it to true first and a failure deep in the nesting still
// shows at the top. On a bad size that level stops and returns the text gathered so far.
std::string tree(const std::string& s, size_t from, size_t to, bool* ok) {
    std::string out;
    while (from < to) {
        if (to - from < 8) {
            *ok = false;
            return out;
        }
        const uint32_t size = be32(s, from);
        const std::string type = s.substr(from + 4, 4);
        // A size below 8 cannot cover its own header, and 0 would keep the loop in place forever.
        // A size beyond to - from means the box reaches past its parent.
        if (size < 8 || size > to - from) {
            *ok = false;
            return out;
        }
        if (!out.empty()) out += ' ';
        out += type;
        bool container = false;
        for (const auto& c : kContainers) container |= c == type;
        if (container) out += "(" + tree(s, from + 8, from + size, ok) + ")";
        // sample entries carry their configuration box after a fixed head
        if (type == "stsd") out += "(" + tree(s, from + 16, from + size, ok) + ")";
        // 86 is the 8-byte box header plus the 78 fixed bytes of a video sample entry. For mp4a it
        // is 8 plus 28, and for stsd 8 plus version, flags and entry count.
        if (type == "avc1") out += "(" + tree(s, from + 86, from + size, ok) + ")";
        if (type == "mp4a") out += "(" + tree(s, from + 36, from + size, ok) + ")";
        from += size;
    }
    return out;
}

// Searches the raw bytes for the four letters instead of walking the tree, so the first match wins
// wherever it sits. The size field is the four bytes before the type, which is why a match below
// offset 4 is refused. The result includes the 8-byte header; a missing box gives an empty string.
std::string find_box(const std::string& s, const std::string& type) {
    const size_t at = s.find(type);
    if (at == std::string::npos || at < 4) return {};
    return s.substr(at - 4, be32(s, at - 4));
}

std::string init_segment(DashMp4& m, size_t room = 4096) {
    std::string buf(room, '\xAA');
    mp4_out_buf b(buf.data(), buf.size());
    m.generate_ftyp_moov(&b);
    return buf.substr(0, size_t(b.pos - reinterpret_cast<unsigned char*>(buf.data())));
}

// The first literal contains NUL bytes, so its length is given; without it the string would end
// after 0x17. These five bytes are the FLV video tag header, and avcC is expected to carry only
// what follows them.
const std::string kAvcBody = std::string("\x17\x00\x00\x00\x00", 5) + unhex("0164001fffe10004676400200100" "0468ee3cb0");
const std::string kAacBody = unhex("af001210");

TEST(DashMp4, InitSegmentBoxTree) {
    DashMp4 m;
    m.set_video(1280, 720, kAvcBody);
    m.set_audio(2, 2, 44100, kAacBody);
    const std::string init = init_segment(m);
    bool ok = true;
    EXPECT_EQ("ftyp moov(mvhd trak(tkhd mdia(mdhd hdlr minf(vmhd dinf(dref) stbl(stsd(avc1(avcC)) stts stsc stsz "
              "stco)))) trak(tkhd mdia(mdhd hdlr minf(smhd dinf(dref) stbl(stsd(mp4a(esds)) stts stsc stsz stco)))) "
              "mvex(trex))",
              tree(init, 0, init.size(), &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ("0000001c" "66747970" "69736f36" "00000001" "69736f6d" "69736f36" "64617368", hex(init.substr(0, 28)));
    // both tracks carry ID 1, the video one its size as 16.16
    const size_t v = init.find("tkhd"), a = init.find("tkhd", v + 4);
    // v points at the letters, four bytes into the box. Type, version with flags, creation time
    // and modification time take 4 bytes each, so the track ID is at v + 16.
    EXPECT_EQ(1u, be32(init, v + 16));
    EXPECT_EQ(1u, be32(init, a + 16));
    EXPECT_EQ(1280u << 16, be32(init, v + 80));
    EXPECT_EQ(720u << 16, be32(init, v + 84));
    // The upper half of this word is the track volume in 8.8 form: 0 for video, 0x0100 or 1.0 for
    // sound.
    EXPECT_EQ(0u, be32(init, v + 40) >> 16);
    EXPECT_EQ(0x0100u, be32(init, a + 40) >> 16);
    EXPECT_EQ(0u, be32(init, a + 80));
    EXPECT_EQ(kAvcBody.substr(5), find_box(init, "avcC").substr(8));
    EXPECT_EQ("00000020747265780000000000000001000000010000000000000000" "00000000", hex(find_box(init, "trex")));
    const std::string mp4a = find_box(init, "mp4a");
    EXPECT_EQ(2u, be32(mp4a, 24) >> 16);            // channels
    EXPECT_EQ(16u, be32(mp4a, 24) & 0xFFFF);        // sample size in bits
    EXPECT_EQ(44100u << 16, be32(mp4a, 32));        // 16.16 sample rate
}

TEST(DashMp4, EsdsBytes) {
    const struct {
        std::string config;
        std::string want;
    } cases[] = {
        {kAacBody,
         "00000027" "65736473" "00000000" "03" "19" "0001" "00" "04" "11" "40" "15" "000000" "0001f151" "0001f14d"
         "05" "02" "1210" "06" "01" "02"},
        // a long configuration wraps the one-byte lengths
        {std::string("\xaf\x00", 2) + std::string(200, '\x11'), ""},
    };
    for (const auto& c : cases) {
        DashMp4 m;
        m.set_audio(2, 2, 44100, c.config);
        std::string buf(1024, 0);
        mp4_out_buf b(buf.data(), buf.size());
        m.write_esds(&b);
        const std::string esds = buf.substr(0, size_t(b.pos - reinterpret_cast<unsigned char*>(buf.data())));
        if (!c.want.empty()) {
            EXPECT_EQ(c.want, hex(esds));
        }
        const size_t L = c.config.size();
        // 12 is the box header with version and flags, 5 the head of the outer descriptor, 15 the
        // decoder configuration, 2 the head of the specific part and 3 the closing descriptor. The
        // two FLV header bytes are left out, so L = 4 gives 12 + 5 + 15 + 2 + 2 + 3 = 39, or 0x27.
        ASSERT_EQ(12 + 5 + 15 + 2 + (L - 2) + 3, esds.size());
        // The outer length covers what follows byte 13: 3 + 15 + 2 + (L - 2) + 3 = L + 21, which
        // is 0x19 for L = 4. The one at byte 18 covers 13 + 2 + (L - 2) = L + 13, or 0x11.
        EXPECT_EQ(uint8_t((L + 21) & 0x7F), uint8_t(esds[13]));
        EXPECT_EQ(uint8_t((L + 13) & 0x7F), uint8_t(esds[18]));
        EXPECT_EQ(0x05, esds[32]);
        EXPECT_EQ(uint8_t((L - 2) & 0x7F), uint8_t(esds[33]));
        EXPECT_EQ(c.config.substr(2), esds.substr(34, L - 2));
        EXPECT_EQ(std::string("\x06\x01\x02", 3), esds.substr(esds.size() - 3));
    }
}

TEST(DashMp4, FragmentHeaderBytes) {
    DashMp4 m;
    // Going by the bytes expected below, the values are size, duration, delay, one that does not
    // reach the output, and the key mark.
    dash_mp4_sample_t s[2] = {{100, 40, 80, 0, 1}, {30, 40, 0, 40, 0}};
    std::string buf(512, 0);
    mp4_out_buf b(buf.data(), buf.size());
    m.write_styp(&b);
    m.write_sidx(&b, 1234, 1000, 3000);
    m.write_moof(&b, 1000, 2, s, kDashSampleSize | kDashSampleDuration | kDashSampleKey | kDashSampleDelay, 7);
    m.write_mdat(&b, 8 + 130);
    const std::string out = buf.substr(0, size_t(b.pos - reinterpret_cast<unsigned char*>(buf.data())));
    EXPECT_EQ("0000001c" "73747970" "69736f36" "00000001" "69736f6d" "69736f36" "64617368"
              // sidx: earliest 1000, first offset 0, one reference of 1234 bytes lasting 2000
              "0000002c" "73696478" "00000000" "00000001" "000003e8" "000003e8" "00000000" "0000" "0001"
              "000004d2" "000007d0" "90000000"
              // moof: mfhd, traf(tfhd, tfdt, trun)
              "00000074" "6d6f6f66" "00000010" "6d666864" "00000000" "00000007"
              "0000005c" "74726166" "00000010" "74666864" "00020000" "00000001"
              "00000010" "74666474" "00000000" "000003e8"
              "00000034" "7472756e" "00000f01" "00000002" "0000007c"
              "00000028" "00000064" "00000000" "00000050"
              "00000028" "0000001e" "00010000" "00000000"
              "0000008a6d646174",
              hex(out));
    // the data offset lands on the first byte after the mdat header
    const size_t moof = out.find("moof") - 4;
    // The offset counts from the start of moof: 0x74 + 8 = 0x7c. Adding 12 to the position of trun
    // skips its type, flags and sample count.
    EXPECT_EQ(be32(out, moof) + 8, be32(out, out.find("trun") + 12));
}

// A field left out of the mask must vanish from both the trun flags and the sample records,
// because a reader steps through the records by those flags alone. The lowest flag, for the data
// offset, is set even with an empty mask.
TEST(DashMp4, TrunFieldsFollowTheMask) {
    const struct {
        unsigned mask;
        uint32_t flags;
        unsigned fields;
    } cases[] = {
        {0, 0x000001, 0},
        {kDashSampleSize, 0x000201, 1},
        {kDashSampleDuration | kDashSampleKey, 0x000501, 2},
        {kDashSampleDelay, 0x000801, 1},
    };
    dash_mp4_sample_t s[3] = {{10, 20, 30, 0, 1}, {11, 21, 31, 0, 0}, {12, 22, 32, 0, 0}};
    for (const auto& c : cases) {
        DashMp4 m;
        std::string buf(512, 0);
        mp4_out_buf b(buf.data(), buf.size());
        m.write_moof(&b, 0, 3, s, c.mask, 1);
        const std::string out = buf.substr(0, size_t(b.pos - reinterpret_cast<unsigned char*>(buf.data())));
        const size_t trun = out.find("trun") - 4;
        EXPECT_EQ(c.flags, be32(out, trun + 8) & 0xFFFFFF) << c.mask;
        EXPECT_EQ(20 + 3 * 4 * c.fields, be32(out, trun)) << c.mask;
        EXPECT_EQ(be32(out, 0) + 8, be32(out, trun + 16)) << c.mask;
        // Without size and delay a record is 8 bytes, duration then flags, so the second sample
        // starts at trun + 28. The key sample has flags 0, the others 0x00010000.
        if (c.mask == (kDashSampleDuration | kDashSampleKey)) {
            EXPECT_EQ(20u, be32(out, trun + 20));
            EXPECT_EQ(0u, be32(out, trun + 24));
            EXPECT_EQ(21u, be32(out, trun + 28));
            EXPECT_EQ(0x00010000u, be32(out, trun + 32));
        }
    }
}

// A buffer that ends early keeps every field that fitted, never writes past
// its end, and every reserved size still covers what its box got.
TEST(DashMp4, ShortBufferStopsAtItsEnd) {
    DashMp4 m;
    m.set_video(640, 360, kAvcBody);
    m.set_audio(2, 2, 48000, kAacBody);
    const std::string full = init_segment(m);
    // The first rooms sit around field edges: ftyp ends at 28, the moov size at 32 and the moov
    // type at 36, so 31 leaves the size field one byte short.
    for (size_t room : std::vector<size_t>{0, 3, 20, 28, 31, 32, 36, 39, 100, 400, full.size() - 1}) {
        std::string buf(room + 16, '\xAA');
        mp4_out_buf b(buf.data(), room);
        m.generate_ftyp_moov(&b);
        const size_t used = size_t(b.pos - reinterpret_cast<unsigned char*>(buf.data()));
        ASSERT_LE(used, room);
        EXPECT_EQ(std::string(16, '\xAA'), buf.substr(room)) << room;
        if (room >= 28) {
            EXPECT_EQ(full.substr(0, 28), buf.substr(0, 28)) << room;
        }
        if (room >= 32) {
            // The moov size is filled in from what was really written: the used bytes minus the 28
            // of ftyp.
            EXPECT_EQ(used - 28, be32(buf, 28)) << room;
        }
        if (room >= 36) {
            EXPECT_EQ("moov", buf.substr(32, 4));
        }
    }
}

// ---- real frames ---------------------------------------------------------------

struct FlvTag {
    int type;
    uint32_t ts;
    std::string body;
};

std::vector<FlvTag> read_flv(const std::string& f) {
    std::vector<FlvTag> tags;
    // Skips the 9-byte FLV header and the 4-byte previous tag size that stands before the first
    // tag.
    size_t p = 13;
    while (p + 11 <= f.size()) {
        const uint32_t size = (uint32_t(uint8_t(f[p + 1])) << 16) | (uint32_t(uint8_t(f[p + 2])) << 8) |
                              uint8_t(f[p + 3]);
        // The fourth timestamp byte holds the top 8 bits, although it comes after the lower three.
        const uint32_t ts = (uint32_t(uint8_t(f[p + 7])) << 24) | (uint32_t(uint8_t(f[p + 4])) << 16) |
                            (uint32_t(uint8_t(f[p + 5])) << 8) | uint8_t(f[p + 6]);
        if (p + 11 + size > f.size()) break;
        tags.push_back({uint8_t(f[p]), ts, f.substr(p + 11, size)});
        p += 11 + size + 4;
    }
    return tags;
}

// One fragment of the given frames: moof, mdat header, the frames' bytes.
std::string fragment(DashMp4& m, const std::vector<FlvTag>& frames, size_t from, size_t to, uint32_t next_ts,
                     unsigned seq) {
    std::vector<dash_mp4_sample_t> samples;
    std::string data;
    for (size_t i = from; i < to; ++i) {
        const std::string& b = frames[i].body;
        // Composition time is a signed 24-bit number. 0xFFFFD8 reads as 16777176 and becomes -40
        // once 0x1000000 is subtracted. The body must hold at least five bytes; the test collects
        // only longer ones.
        int32_t cts = (int32_t(uint8_t(b[2])) << 16) | (int32_t(uint8_t(b[3])) << 8) | uint8_t(b[4]);
        if (cts & 0x800000) cts -= 0x1000000;
        dash_mp4_sample_t s;
        s.size = uint32_t(b.size() - 5);
        s.duration = (i + 1 < frames.size() ? frames[i + 1].ts : next_ts) - frames[i].ts;
        s.delay = uint32_t(cts);
        s.key = (uint8_t(b[0]) >> 4) == 1;
        samples.push_back(s);
        data += b.substr(5);
    }
    std::string buf(128 + samples.size() * 16, 0);
    mp4_out_buf out(buf.data(), buf.size());
    m.write_moof(&out, frames[from].ts, unsigned(samples.size()), samples.data(),
                 kDashSampleSize | kDashSampleDuration | kDashSampleKey | kDashSampleDelay, seq);
    m.write_mdat(&out, uint32_t(8 + data.size()));
    return buf.substr(0, size_t(out.pos - reinterpret_cast<unsigned char*>(buf.data()))) + data;
}

TEST(DashMp4, FfmpegDecodesInitAndFragments) {
    if (std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") != 0)
        GTEST_SKIP() << "ffmpeg not installed";
    test_support::TempDir dir;
    const std::string flv = dir / "src.flv";
    ASSERT_EQ(0, std::system(("timeout 60 ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                              "sine=sample_rate=44100 -t 2 -pix_fmt yuv420p -c:v libx264 -g 25 -c:a aac -ac 2 -f flv '" +
                              flv + "'")
                                 .c_str()));
    DashMp4 m;
    std::vector<FlvTag> video;
    for (const FlvTag& t : read_flv(test_support::get_file(flv))) {
        if (t.type == 9 && t.body.size() > 5 && t.body[1] == 0) m.set_video(320, 240, t.body);
        if (t.type == 9 && t.body.size() > 5 && t.body[1] == 1) video.push_back(t);
        if (t.type == 8 && t.body.size() > 2 && t.body[1] == 0) m.set_audio(2, 2, 44100, t.body);
    }
    ASSERT_EQ(50u, video.size());
    ASSERT_GT(m.video_config.size(), 5u);
    ASSERT_GT(m.audio_config.size(), 2u);

    std::string buf(4096, 0);
    mp4_out_buf b(buf.data(), buf.size());
    m.generate_ftyp_moov(&b);
    std::string file = buf.substr(0, size_t(b.pos - reinterpret_cast<unsigned char*>(buf.data())));
    // one fragment per group of pictures, as a DASH writer would cut them
    file += fragment(m, video, 0, 25, 0, 1);
    // Frame 49 has no successor, so its end is given as one frame length later, 1000 / 25 = 40 ms.
    // The first call's next_ts of 0 goes unused, since frame 25 follows in the list.
    file += fragment(m, video, 25, 50, video.back().ts + 40, 2);
    const std::string mp4 = dir / "out.mp4";
    test_support::put_file(mp4, file);

    EXPECT_EQ("", test_support::run("timeout 60 ffmpeg -v error -i '" + mp4 + "' -map 0:v -f null - 2>&1"));
    EXPECT_EQ("50\n", test_support::run("timeout 60 ffprobe -v error -count_frames -select_streams v:0 "
                                        "-show_entries stream=nb_read_frames -of csv=p=0 '" + mp4 + "'"));
    EXPECT_EQ("h264,320,240\n", test_support::run("timeout 60 ffprobe -v error -select_streams v:0 -show_entries "
                                                  "stream=codec_name,width,height -of csv=p=0 '" + mp4 + "'"));
    // composition offsets come through: pts = dts + the FLV composition time
    std::string want;
    for (size_t i = 0; i < 3; ++i) {
        const std::string& body = video[i].body;
        const uint32_t cts = (uint32_t(uint8_t(body[2])) << 16) | (uint32_t(uint8_t(body[3])) << 8) | uint8_t(body[4]);
        // ffprobe prints ticks of the track's timescale, so comparing them directly with FLV
        // milliseconds also pins that timescale to 1000.
        want += std::to_string(video[i].ts + cts) + "," + std::to_string(video[i].ts) + "\n";
    }
    EXPECT_EQ(want, test_support::run("timeout 60 ffprobe -v error -select_streams v:0 -read_intervals %+#3 "
                                      "-show_entries packet=pts,dts -of csv=p=0 '" + mp4 + "'"));
    // the sound track is described by its esds alone
    EXPECT_EQ("aac,44100,2\n", test_support::run("timeout 60 ffprobe -v error -select_streams a:0 -show_entries "
                                                 "stream=codec_name,sample_rate,channels -of csv=p=0 '" + mp4 + "'"));
}

}  // namespace
