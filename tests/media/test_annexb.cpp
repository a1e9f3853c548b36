/*
 * Checks how Annex B streams, whose units are set apart by start codes, are split and turned into
 * AVCC, where a four-byte length precedes each unit. Hand-built buffers fix the splitting, the
 * return codes and which units are left out. video_attr remembers parameter sets between calls, so
 * results depend on the order of calls that share one. The units in a list are views into the
 * input, which must outlive them. Encoder output finally makes the whole trip and is decoded
 * again.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "media/annexb.h"
#include "tests/media/media_test_util.h"

using mtest::bytes;

namespace {

const std::string kSc4 = bytes({0, 0, 0, 1});
const std::string kSc3 = bytes({0, 0, 1});

std::string view_of(const annex_data& u) { return std::string(u.data, static_cast<size_t>(u.size)); }

// The length is big-endian and does not count itself: a three-byte unit is preceded by 00 00 00
// 03.
std::string avcc_unit(const std::string& nal) {
    uint32_t n = static_cast<uint32_t>(nal.size());
    return bytes({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF), static_cast<int>((n >> 8) & 0xFF),
                  static_cast<int>(n & 0xFF)}) + nal;
}

}  // namespace

TEST(AnnexB, SplitsAtStartCodes) {
    const std::string sps = bytes({0x67, 0x42, 0x00, 0x1F}), pps = bytes({0x68, 0xCE}), idr = bytes({0x65, 0x88, 0x84});
    // A buffer must open with a four-byte start code, but later ones may have three. start_code
    // records which was found: 1 for four bytes, 2 for three.
    const std::string buf = kSc4 + sps + kSc4 + pps + kSc3 + idr;
    std::deque<annex_data> units;
    ASSERT_TRUE(avc_get_annexb(buf.data(), buf.size(), units));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].start_code, 1);
    EXPECT_EQ(units[1].start_code, 1);
    EXPECT_EQ(units[2].start_code, 2);
    EXPECT_EQ(view_of(units[0]), sps);
    EXPECT_EQ(view_of(units[1]), pps);
    EXPECT_EQ(view_of(units[2]), idr);
}

TEST(AnnexB, RefusedBuffers) {
    const std::string cases[] = {
        kSc3 + bytes({0x67, 0x42, 0x00}),       // three-byte start code first
        bytes({0, 0, 0, 2, 0x67, 0x42}),        // 00 00 00 not followed by 01
        bytes({0x67, 0, 0, 0, 1, 0x42}),        // no start code first
        kSc4,                                   // shorter than 5 bytes
    };
    for (const auto& c : cases) {
        std::deque<annex_data> units;
        EXPECT_FALSE(avc_get_annexb(c.data(), c.size(), units));
        EXPECT_TRUE(units.empty());
        video_attr attr;
        // Old content must be cleared even on refusal, so that a caller cannot take the previous
        // frame for this one.
        std::string out = "stale";
        EXPECT_EQ(annexb_2_avcc(true, c, attr, out), 2);
        EXPECT_TRUE(out.empty());
    }
    std::deque<annex_data> units;
    EXPECT_FALSE(avc_get_annexb(nullptr, 10, units));
}

TEST(AnnexB, EmptyUnitsAndZeroRuns) {
    // two start codes in a row: a unit of size 0
    const std::string twice = kSc4 + kSc4 + bytes({0x41, 0x9A});
    std::deque<annex_data> units;
    ASSERT_TRUE(avc_get_annexb(twice.data(), twice.size(), units));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].size, 0);
    video_attr attr;
    std::string out;
    // The two converters treat the empty unit differently: this one writes it as a zero length,
    // while annexb_2_avcc below leaves it out.
    EXPECT_EQ(get_annexb_sps_pps(twice, attr, out), -1);
    EXPECT_EQ(out, bytes({0, 0, 0, 0}) + avcc_unit(bytes({0x41, 0x9A})));
    EXPECT_EQ(annexb_2_avcc(true, twice, attr, out), 2);
    EXPECT_EQ(out, avcc_unit(bytes({0x41, 0x9A})));

    // a four-byte start code after further zero bytes is still found; the
    // extra zeros stay at the end of the unit before
    const std::string padded = kSc4 + bytes({0x41, 0x9A, 0, 0}) + kSc4 + bytes({0x41, 0x9B});
    units.clear();
    ASSERT_TRUE(avc_get_annexb(padded.data(), padded.size(), units));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(view_of(units[0]), bytes({0x41, 0x9A, 0, 0}));
    EXPECT_EQ(view_of(units[1]), bytes({0x41, 0x9B}));
}

TEST(AnnexB, H264ToAvccResults) {
    const std::string aud = bytes({0x09, 0xF0}), slice = bytes({0x41, 0x9A, 0x20});
    const std::string sps = bytes({0x67, 0x42, 0x00, 0x1F, 0x95}), pps = bytes({0x68, 0xCE, 0x38}),
                      idr = bytes({0x65, 0x88, 0x84, 0x21});
    video_attr attr;
    std::string out;
    // 2 means no key frame, 1 a key frame with known parameter sets, and 0 a key frame with new or
    // changed ones. The H.264 delimiter is dropped here, whereas the H.265 test expects its
    // delimiter in the output.
    EXPECT_EQ(annexb_2_avcc(true, kSc4 + aud + kSc4 + slice, attr, out), 2);
    EXPECT_EQ(out, avcc_unit(slice));

    const std::string key = kSc4 + sps + kSc4 + pps + kSc3 + idr;
    EXPECT_EQ(annexb_2_avcc(true, key, attr, out), 0);
    EXPECT_EQ(out, avcc_unit(idr));  // parameter sets are kept, not written
    EXPECT_EQ(attr.sps, sps);
    EXPECT_EQ(attr.pps, pps);
    EXPECT_EQ(annexb_2_avcc(true, key, attr, out), 1);  // same sets again: only the key frame counts
    std::string sps2 = sps;
    sps2.back() = 0x11;
    // Just the last SPS byte differs, and no PPS is sent. The stored PPS is enough for the key
    // frame to count, and the changed SPS turns the result back to 0.
    EXPECT_EQ(annexb_2_avcc(true, kSc4 + sps2 + kSc4 + idr, attr, out), 0);
    EXPECT_EQ(attr.sps, sps2);

    // list form walks earlier entries too and writes nothing
    video_attr fresh;
    std::deque<annex_data> list;
    EXPECT_EQ(annexb_2_avcc(true, key, fresh, list), 0);
    EXPECT_EQ(list.size(), 3u);
    const std::string two = kSc4 + slice + kSc4 + slice;
    // Two plain slices alone would give 2. The list still holds the key frame from the call
    // before, so the result is 1, and the two new units are appended to the three already there.
    EXPECT_EQ(annexb_2_avcc(true, two, fresh, list), 1);
    EXPECT_EQ(list.size(), 5u);
}

TEST(AnnexB, H265ToAvccResults) {
    const std::string vps = bytes({0x40, 0x01, 0x0C}), sps = bytes({0x42, 0x01, 0x01}), pps = bytes({0x44, 0x01, 0xC1}),
                      idr = bytes({0x26, 0x01, 0xAF}), aud = bytes({0x46, 0x01, 0x50});
    const std::string frame = kSc4 + aud + kSc4 + vps + kSc4 + sps + kSc4 + pps + kSc4 + idr;
    video_attr attr;
    std::string out;
    EXPECT_EQ(annexb_2_avcc(false, frame, attr, out), 0);
    EXPECT_EQ(out, avcc_unit(aud) + avcc_unit(idr));
    EXPECT_EQ(annexb_2_avcc(false, frame, attr, out), 1);
    EXPECT_EQ(attr.vps, vps);

    video_attr a2;
    EXPECT_EQ(get_annexb_sps_pps_vps(frame, a2, out), 0);
    EXPECT_EQ(out, avcc_unit(aud) + avcc_unit(idr));
    video_attr a3;
    std::deque<annex_data> list;
    // the list points into both frames, so both stay alive
    const std::string first = kSc4 + vps + kSc4 + sps, second = kSc4 + pps + kSc4 + idr;
    // The sets are gathered over two calls: VPS and SPS are not enough and give -1, then PPS and
    // the key unit complete them. Both a3 and the list must be carried over.
    EXPECT_EQ(get_annexb_sps_pps_vps(first, a3, list), -1);
    EXPECT_EQ(get_annexb_sps_pps_vps(second, a3, list), 0);
    EXPECT_EQ(a3.pps, pps);
}

TEST(AnnexB, AccessUnitDelimiters) {
    struct Case {
        codec_id codec;
        std::string added;
    } cases[] = {{CODEC_H264, bytes({0, 0, 0, 1, 0x09, 0xF0})},
                 {CODEC_H265, bytes({0, 0, 0, 1, 0x46, 0x01, 0x50})},
                 {CODEC_NONE, ""},
                 {CODEC_AAC, ""}};
    for (const auto& c : cases) {
        std::string out = "x";
        // True is returned even for a codec that gets no delimiter, so the result does not tell
        // whether bytes were added.
        EXPECT_TRUE(insert_aud(c.codec, out));
        EXPECT_EQ(out, "x" + c.added);
    }
}

TEST(AnnexB, FormatDetection) {
    struct Case {
        std::string data;
        int format;
    } cases[] = {
        {kSc3 + bytes({0x67}), 1},
        {bytes({5}) + kSc3 + bytes({0x67}), 1},
        {kSc4 + bytes({0x67}), 1},
        {bytes({0, 0, 0, 0, 1}), 2},
        {bytes({0, 0, 0, 9, 0x65, 1, 2}), 2},
        {"", 2},
    };
    for (const auto& c : cases) {
        h264_fmt f;
        h264_format(f, c.data.data(), c.data.size());
        EXPECT_EQ(f.format, c.format);
        h264_format(f, kSc4.data(), kSc4.size());
        EXPECT_EQ(f.format, c.format);  // decided once
    }
}

TEST(AnnexB, SliceFrameType) {
    struct Case {
        uint8_t type;
        uint64_t slice_type;
        uint8_t expect;
    } cases[] = {{1, 7, 15}, {1, 6, 17}, {1, 12, 16}, {5, 2, 15}, {1, 0, 16}, {1, 3, 16}, {2, 4, 15}};
    for (const auto& c : cases) {
        mtest::BitWriter w;
        w.u(8, c.type);
        // A slice header opens with the first macroblock, the slice type and the picture parameter
        // set id. For slice type 7 the bits are 1, 0001000 and 1, so with the stop bit the bytes
        // after the type are 88 C0.
        w.ue(0);
        w.ue(c.slice_type);
        w.ue(0);
        std::string nal = w.finish() + bytes({0xFF});
        h264_nalu_data n{c.type, static_cast<uint32_t>(nal.size()), reinterpret_cast<const uint8_t*>(nal.data()), 0};
        get_frame_type(n);
        EXPECT_EQ(n.frame_type, c.expect) << int(c.slice_type);
    }
    const uint8_t sei = 6, sps = 7, other = 9;
    for (uint8_t t : {sei, sps, other}) {
        // With null data and size 0, the answer must come from the type alone. 99 is a mark that
        // shows whether frame_type was written.
        h264_nalu_data n{t, 0, nullptr, 99};
        get_frame_type(n);
        EXPECT_EQ(n.frame_type, t == other ? 99 : t);
    }
    // One byte is a header with no slice type behind it, so frame_type has to stay untouched.
    h264_nalu_data empty{1, 1, reinterpret_cast<const uint8_t*>("\x41"), 99};
    get_frame_type(empty);
    EXPECT_EQ(empty.frame_type, 99);
}

namespace {

// Splits an Annex B stream into access units at its delimiters.
std::vector<std::string> access_units(const std::string& es, unsigned aud_type, bool h264) {
    std::vector<std::string> aus;
    std::deque<annex_data> units;
    if (!avc_get_annexb(es.data(), es.size(), units)) return aus;
    for (const annex_data& u : units) {
        // An empty unit has no header byte to take a type from.
        if (u.size <= 0) continue;
        unsigned t = h264 ? (u.data[0] & 0x1F) : ((static_cast<uint8_t>(u.data[0]) >> 1) & 0x3F);
        // A delimiter starts a new access unit. The first unit starts one in any case, as back()
        // needs an element.
        if (t == aud_type || aus.empty()) aus.emplace_back();
        // Start codes are written anew with four bytes, since annexb_2_avcc refuses a buffer that
        // opens with three.
        aus.back() += mtest::start_coded(std::string(u.data, static_cast<size_t>(u.size)));
    }
    return aus;
}

void round_trip(const std::string& dir, const std::string& name, const std::string& encode, bool h264) {
    const std::string src = dir + "/" + name + "." + (h264 ? "h264" : "hevc");
    const std::string back = dir + "/" + name + ".back." + (h264 ? "h264" : "hevc");
    ASSERT_TRUE(mtest::run("ffmpeg -v error -y " + encode + " '" + src + "'")) << name;
    const std::string es = mtest::read_file(src);
    std::vector<std::string> aus = access_units(es, h264 ? 9 : 35, h264);
    // A failed ASSERT leaves this helper alone, not the calling test, so the other codec is still
    // tried.
    ASSERT_GE(aus.size(), 25u) << name;

    // One attr serves the whole stream: the first access unit fills it and gives 0, later key
    // frames compare equal and give 1.
    video_attr attr;
    std::string rebuilt, avcc;
    int keys = 0, changes = 0;
    for (size_t i = 0; i < aus.size(); ++i) {
        int r = annexb_2_avcc(h264, aus[i], attr, avcc);
        if (i == 0) {
            EXPECT_EQ(r, 0) << name;
        }
        changes += r == 0;
        keys += r != 2;
        // The AVCC output lacks the parameter sets, so they are taken from attr after the
        // conversion. They are built for each access unit but inserted just before key units.
        std::string sets = h264 ? mtest::start_coded(attr.sps) + mtest::start_coded(attr.pps)
                                : mtest::start_coded(attr.vps) + mtest::start_coded(attr.sps) +
                                      mtest::start_coded(attr.pps);
        rebuilt += mtest::avcc_to_annexb(avcc, sets, h264);
    }
    EXPECT_EQ(changes, 1) << name;  // the sets never change after the first
    EXPECT_GE(keys, 1) << name;
    {
        // The inner scope closes the file, so its data is flushed before ffmpeg opens it.
        std::ofstream o(back, std::ios::binary);
        o << rebuilt;
    }
    std::string err_src, err_back;
    int n_src = mtest::decoded_frames(src, err_src);
    int n_back = mtest::decoded_frames(back, err_back);
    EXPECT_EQ(err_back, "") << name;
    // Without this, two files that both decode to nothing would pass as equal.
    EXPECT_GT(n_src, 0) << name;
    EXPECT_EQ(n_back, n_src) << name;
}

}  // namespace

// Encoder output split, turned into AVCC and written back as Annex B decodes
// cleanly to the same frames.
TEST(AnnexB, EncoderStreamsRoundTrip) {
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // aud=1 makes the encoder write the delimiters that access_units splits at. A key frame at
    // least every 10 frames gives the later ones whose sets must compare as unchanged.
    round_trip(dir.path(), "x264",
               "-f lavfi -i testsrc=size=1280x720:rate=30:duration=1 -pix_fmt yuv420p -c:v libx264 "
               "-preset ultrafast -g 10 -x264-params aud=1",
               true);
    if (!mtest::have_encoder("libx265")) GTEST_SKIP() << "libx265 missing";
    round_trip(dir.path(), "x265",
               "-f lavfi -i testsrc=size=1920x1080:rate=25:duration=1 -pix_fmt yuv420p -c:v libx265 "
               "-preset ultrafast -x265-params log-level=error:aud=1:keyint=10",
               false);
}
