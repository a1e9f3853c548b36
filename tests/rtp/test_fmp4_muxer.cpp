/*
 * Checks the fragmented MP4 writer at two levels: single box encoders against sizes and offsets
 * worked out by hand, and whole files written by FMp4Muxer. The files are read back with a small
 * box walker, in which find() and count() rest on children(), and some are also run through ffmpeg
 * tools. The fixture makes an FLV clip and keeps its codec configurations in info. Its write()
 * then drives the muxer in order: open, initialisation part, samples cut into fragments, close.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "rtp/fmp4_muxer.h"
#include "rtp/mp4_box.h"
#include "tests/support/flv_fixture.h"

using flvfix::Tag;

namespace {

// Each byte goes through uint8_t first, because a signed char of 0x80 or more would otherwise
// spread its sign over the higher bytes. There is no bounds check: at + 4 must not exceed the
// size.
uint32_t be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint8_t(s[at + 3]);
}

std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(char(b));
    return s;
}

// A default Box, with an empty type and size 0, stands for "not found".
struct Box {
    std::string type;
    size_t at = 0, size = 0;  // whole box
};

// the boxes directly inside [from, to)
std::vector<Box> children(const std::string& d, size_t from, size_t to) {
    std::vector<Box> out;
    while (from + 8 <= to) {
        Box b{d.substr(from + 4, 4), from, be32(d, from)};
        // A size below 8 cannot cover the box's own header, and a size of 0 would keep the walk on
        // the same spot for ever. Such a box, or one reaching past its parent, ends the list; the
        // boxes before it are kept.
        if (b.size < 8 || from + b.size > to) break;
        out.push_back(b);
        from += b.size;
    }
    return out;
}

// first box along the path; a full box's children start after its 4 extra bytes
Box find(const std::string& d, std::vector<std::string> path) {
    size_t from = 0, to = d.size();
    Box found;
    for (const std::string& want : path) {
        bool ok = false;
        for (const Box& b : children(d, from, to))
            if (b.type == want) {
                found = b;
                // Of the full boxes only meta gets the skip. A path leading through another one,
                // such as stsd, would start reading its children at the wrong byte.
                from = b.at + 8 + (want == "meta" ? 4 : 0);
                to = b.at + b.size;
                ok = true;
                break;
            }
        if (!ok) return Box{};
    }
    return found;
}

// Looks at one level only; boxes nested deeper are not counted.
size_t count(const std::string& d, size_t from, size_t to, const std::string& type) {
    size_t n = 0;
    for (const Box& b : children(d, from, to)) n += b.type == type;
    return n;
}

TEST(Mp4Box, EncodedSizesAndFields) {
    Mp4aBox a;
    a.channelcount = 2;
    a.samplerate = 44100;
    a.config = bytes({0x12, 0x10});
    const std::string mp4a = a.encoder();
    EXPECT_EQ(mp4a.size(), 87u);
    EXPECT_EQ(a.header.size, 87u);
    // The esds follows the 8-byte box header and 28 bytes of audio sample entry. Its 51 bytes are
    // a 12-byte full box header, a 5-byte descriptor head (tag and four length bytes) and 34 bytes
    // of content. The nested descriptors start at 12, 20 and 38.
    const size_t esds = 36;
    EXPECT_EQ(be32(mp4a, esds), 51u);
    EXPECT_EQ(mp4a.substr(esds + 12, 5), bytes({0x03, 0x80, 0x80, 0x80, 34}));
    EXPECT_EQ(mp4a.substr(esds + 20, 5), bytes({0x04, 0x80, 0x80, 0x80, 20}));
    EXPECT_EQ(mp4a.substr(esds + 38, 7), bytes({0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10}));
    // The rate is a 16.16 fixed-point field: 48000 is 0xBB80 in the upper half. 96000 does not fit
    // in 16 bits, and the test expects 0 rather than a truncated value.
    for (auto [rate, field] : {std::pair<uint32_t, uint32_t>{48000, 0xBB800000}, {96000, 0}}) {
        a.samplerate = rate;
        EXPECT_EQ(be32(a.encoder(), 32), field) << rate;
    }

    IlstBox ilst;
    NameBox n;
    memcpy(n.type, "\xA9too", 4);
    n.value = "lumen_castd/1";
    ilst.entries.push_back(n);
    const std::string il = ilst.encoder();
    // The data box takes 8 header bytes, 4 of type, 4 of locale and the 13 characters of the
    // value, 29 in all; the entry's own header makes it 37.
    EXPECT_EQ(ilst.entries[0].size, 37u);
    EXPECT_EQ(be32(il, 16), 29u);  // the data box

    TfraBox tfra;
    tfra.track_ID = 1;
    tfra.entries.resize(3);
    // 24 bytes up to and including the entry count, then 3 entries of 19. The count is left unset
    // here, so the encoder has to take it from entries.
    EXPECT_EQ(tfra.encoder().size(), 81u);
    EXPECT_EQ(tfra.number_of_entry, 3u);

    MoofBox moof;
    TrafBox t;
    t.tfhd.header.flags = 0x39;
    t.trun.header.flags = 0x205;
    t.samples.resize(3);
    moof.trafs.push_back(t);
    const std::string mf = moof.encoder();
    EXPECT_EQ(mf.size(), 124u);
    // The offset runs from the start of the moof to the first sample byte: 124 bytes of moof plus
    // the 8-byte mdat header.
    EXPECT_EQ(moof.trafs[0].trun.data_offset, 132);
    EXPECT_EQ(moof.trafs[0].trun.sample_count, 3u);

    Avc1Box v;
    v.sps = bytes({0x67, 0x4d, 0x00, 0x2a});
    v.pps = bytes({0x68, 0xee});
    std::string enc = v.encoder();
    // avcC content starts after the 86 bytes of the avc1 entry and its own 8-byte header. Built
    // from the SPS, it repeats profile 77, compatibility 0 and level 42 from the SPS bytes 0x4d,
    // 0x00, 0x2a.
    EXPECT_EQ(enc.substr(86 + 8), bytes({1, 77, 0, 42, 0xFF, 0xE1, 0, 4, 0x67, 0x4d, 0x00, 0x2a, 1, 0, 2, 0x68, 0xee}));
    // A ready configuration wins over sps and pps, which are still set, and is written unchanged.
    v.config = bytes({1, 0x64, 0, 0x1f, 0xff});
    enc = v.encoder();
    EXPECT_EQ(enc.substr(86 + 8), v.config);

    StblBox none;
    const std::string st = none.encoder();
    EXPECT_EQ(be32(st, 8), 16u);  // stsd with entry_count 1 and no entry
    EXPECT_EQ(be32(st, 20), 1u);
}

class FMp4 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!flvfix::have_tools()) GTEST_SKIP() << "ffmpeg not installed";
        flvfix::Options o;
        o.seconds = 6;
        tags = flvfix::make_clip(dir.path(), o);
        ASSERT_FALSE(tags.empty());
        // Sequence headers carry the decoder configurations. The FLV prefix is cut off, 5 bytes
        // for video and 2 for audio, as info needs the bare configuration.
        for (const Tag& t : tags)
            if (t.sequence_header()) (t.video() ? info.avc_config : info.audio_config) = t.body.substr(t.video() ? 5 : 2);
        info.width = 320;
        info.height = 240;
        info.channels = 1;
        info.sample_rate = 44100;
        path = dir.path() + "/out.mp4";
    }
    // fragments cut before every video key frame
    void write(FMp4Muxer& m, uint32_t shift) {
        // A failed ASSERT leaves only this helper; the calling test carries on with whatever file
        // there is.
        ASSERT_EQ(m.open(path), 0);
        ASSERT_EQ(m.build_ftyp_moov(info), 0);
        for (const Tag& t : tags) {
            if (t.sequence_header()) continue;
            // The pending fragment is closed before the key frame is added, so the key frame opens
            // the next one.
            if (t.key()) m.build_moof_mdat();
            const uint32_t dts = t.timestamp + shift;
            if (t.video())
                m.build_sample(FMP4_VIDEO, dts, dts + uint32_t(t.cts()), t.body.data() + 5, uint32_t(t.body.size() - 5));
            else
                m.build_sample(FMP4_AUDIO, dts, dts, t.body.data() + 2, uint32_t(t.body.size() - 2));
        }
        // No key frame follows the last samples, so their fragment has to be written here, before
        // close().
        m.build_moof_mdat();
        m.close();
    }
    flvfix::TempDir dir;
    std::vector<Tag> tags;
    // Tests edit this before write(): an empty avc_config or audio_config leaves that track out of
    // the file.
    fmp4_info info;
    std::string path;
};

TEST_F(FMp4, DecodesWithTheSourceTimesRebased) {
    FMp4Muxer m;
    write(m, 5000);  // a publisher's clock that did not start at 0
    EXPECT_EQ(flvfix::decode_errors("cat '" + path + "'"), "");
    std::istringstream rows(flvfix::capture("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,duration "
                                            "-of csv=p=0 '" + path + "'"));
    std::vector<std::string> got, want;
    for (std::string line; std::getline(rows, line);)
        if (!line.empty()) got.push_back(line);
    // Expected times come from the tags without the 5000 ms shift, at 90 ticks per millisecond. A
    // tag at 40 ms with a composition offset of 80 gives "10800,3600,3600"; the duration of 3600
    // is one 40 ms frame and is expected of the last frame too.
    for (const Tag& t : tags)
        if (t.video() && !t.sequence_header())
            want.push_back(std::to_string((t.timestamp + t.cts()) * 90) + "," + std::to_string(t.timestamp * 90) + ",3600");
    EXPECT_EQ(got, want);
    // audio keeps its place beside the video on the shared clock
    const std::string first_audio = flvfix::capture(
        "ffprobe -v error -select_streams a:0 -show_entries packet=pts -of csv=p=0 -read_intervals %+#1 '" + path + "'");
    uint32_t audio_ts = 0;
    for (const Tag& t : tags)
        if (!t.video() && !t.sequence_header()) {
            audio_ts = t.timestamp;
            break;
        }
    // The audio track counts in samples at 44100 Hz, and the division rounds down: 23 ms becomes
    // 1014.
    EXPECT_EQ(std::atoi(first_audio.c_str()), int(uint64_t(audio_ts) * 44100 / 1000));

    // the index ends the file and names every fragment
    const std::string d = flvfix::slurp(path);
    const Box mfra = find(d, {"mfra"});
    ASSERT_EQ(mfra.at + mfra.size, d.size());
    // The last four bytes of the file repeat the size of mfra, so a reader can find the index from
    // the end.
    EXPECT_EQ(be32(d, d.size() - 4), mfra.size);
    const Box tfra = find(d, {"mfra", "tfra"});
    EXPECT_EQ(be32(d, tfra.at + 20), count(d, 0, d.size(), "moof"));
}

TEST_F(FMp4, TrackLayouts) {
    // Track IDs are fixed, 1 for video and 2 for audio, whichever tracks exist. Audio alone
    // therefore still has ID 2 and a next ID of 3, while video alone gives 1 and 2. The audio's
    // alternate group is 1 beside video and 0 alone.
    const struct {
        bool video, audio;
        size_t traks;
        uint32_t next_track;
        uint32_t first_track;
        uint16_t audio_group;
    } cases[] = {{true, true, 2, 3, 1, 1}, {true, false, 1, 2, 1, 0}, {false, true, 1, 3, 2, 0}};
    const fmp4_info full = info;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.video) + std::to_string(c.audio));
        // Start again from the full set, since the previous case may have cleared a configuration.
        info = full;
        if (!c.video) info.avc_config.clear();
        if (!c.audio) info.audio_config.clear();
        FMp4Muxer m;
        write(m, 0);
        const std::string d = flvfix::slurp(path);
        const Box moov = find(d, {"moov"});
        EXPECT_EQ(count(d, moov.at + 8, moov.at + moov.size, "trak"), c.traks);
        const Box mvhd = find(d, {"moov", "mvhd"});
        EXPECT_EQ(be32(d, mvhd.at + mvhd.size - 4), c.next_track);
        const Box tkhd = find(d, {"moov", "trak", "tkhd"});
        EXPECT_EQ(be32(d, tkhd.at + 20), c.first_track);
        const Box moof = find(d, {"moof"});
        EXPECT_EQ(count(d, moof.at + 8, moof.at + moof.size, "traf"), c.traks);
        const Box mfra = find(d, {"mfra"});
        EXPECT_EQ(count(d, mfra.at + 8, mfra.at + mfra.size, "tfra"), c.traks);
        EXPECT_EQ(find(d, {"moov", "udta", "meta", "ilst"}).type, "ilst");
        if (c.audio) {
            // the audio trak is the last one
            size_t at = 0;
            for (const Box& b : children(d, moov.at + 8, moov.at + moov.size))
                if (b.type == "trak") at = b.at;
            // The tkhd comes first in the trak, after its 8-byte header, and keeps the group in
            // its bytes 42 and 43.
            EXPECT_EQ(d[at + 8 + 43], char(c.audio_group));  // tkhd alternate_group, low byte
        }
        EXPECT_EQ(flvfix::decode_errors("cat '" + path + "'"), "");
    }
}

TEST_F(FMp4, FragmentsIndexAndDefaults) {
    FMp4Muxer m;
    info.audio_config.clear();
    ASSERT_EQ(m.open(path), 0);
    ASSERT_EQ(m.build_ftyp_moov(info), 0);
    EXPECT_TRUE(m.is_init());
    // One length-prefixed NAL unit: a 4-byte length of 1, then a single IDR header byte.
    const std::string sample = bytes({0, 0, 0, 1, 0x65});
    for (uint32_t ms : {0u, 40u, 80u}) m.build_sample(FMP4_VIDEO, ms, ms, sample.data(), 5);
    m.build_sample(FMP4_AUDIO, 0, 0, sample.data(), 5);  // no such track: dropped
    ASSERT_EQ(m.build_moof_mdat(), 0);
    for (uint32_t ms : {120u, 160u, 200u}) m.build_sample(FMP4_VIDEO, ms, ms, sample.data(), 5);
    ASSERT_EQ(m.build_moof_mdat(), 0);
    m.close();
    EXPECT_EQ(m.build_moof_mdat(), -1);

    const std::string d = flvfix::slurp(path);
    std::vector<Box> moofs;
    for (const Box& b : children(d, 0, d.size()))
        if (b.type == "moof") moofs.push_back(b);
    ASSERT_EQ(moofs.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        const Box mfhd = children(d, moofs[i].at + 8, moofs[i].at + moofs[i].size)[0];
        EXPECT_EQ(be32(d, mfhd.at + 12), i + 1);
        // The mdat directly follows its moof. A stored audio sample would raise the first one from
        // 23 to 28 bytes.
        EXPECT_EQ(be32(d, moofs[i].at + moofs[i].size + 0), 8u + 15u);  // mdat: header + three samples
    }
    const Box tfra = find(d, {"mfra", "tfra"});
    ASSERT_EQ(be32(d, tfra.at + 20), 2u);
    // Skips the 24 bytes before the entries and the first 19-byte entry. Time and offset are
    // 64-bit, so the checks read their low halves at 4 and 12; the time is 120 ms, or 10800 ticks.
    const size_t second = tfra.at + 24 + 19;
    EXPECT_EQ(be32(d, second + 4), 3u * 3600u);           // time
    EXPECT_EQ(be32(d, second + 12), uint32_t(moofs[1].at));  // moof offset

    // AAC frame length from the configuration: 1024, 960 with frameLengthFlag
    for (auto [asc, frame] : {std::pair<std::string, uint32_t>{bytes({0x12, 0x10}), 1024}, {bytes({0x12, 0x14}), 960}}) {
        fmp4_info a = info;
        a.avc_config.clear();
        a.audio_config = asc;
        FMp4Muxer am;
        am.open(path);
        am.build_ftyp_moov(a);
        am.build_moof_mdat();  // an empty fragment still carries the defaults
        am.close();
        const std::string ad = flvfix::slurp(path);
        const Box tfhd = find(ad, {"moof", "traf", "tfhd"});
        EXPECT_EQ(be32(ad, tfhd.at + 24), frame);  // after track_ID and base_data_offset
        // The empty fragment is indexed as well: mfra header 8, tfra 24 plus one entry of 19, and
        // 16 for the closing mfro.
        EXPECT_EQ(find(ad, {"mfra"}).size, 8u + 24u + 19u + 16u);
    }
    // closed right after the initialisation part: an index without entries
    FMp4Muxer empty;
    // The path is reused, so the exact list of top-level boxes below also shows that open() drops
    // the earlier content.
    empty.open(path);
    empty.build_ftyp_moov(info);
    empty.close();
    const std::string ed = flvfix::slurp(path);
    std::vector<std::string> top;
    for (const Box& b : children(ed, 0, ed.size())) top.push_back(b.type);
    EXPECT_EQ(top, (std::vector<std::string>{"ftyp", "moov", "mfra"}));
    EXPECT_EQ(find(ed, {"ftyp"}).size, 36u);
    EXPECT_EQ(find(ed, {"mfra"}).size, 8u + 24u + 16u);
}

// A plain TEST, so it runs without ffmpeg too. Before open(), the calls that write the
// initialisation part or a fragment return -1, while build_sample() and build_mfra() return 0.
TEST(FMp4Plain, WithoutAFileNothingIsWritten) {
    FMp4Muxer m;
    fmp4_info info;
    info.avc_config = bytes({1, 0x64, 0, 0x1f, 0xff});
    EXPECT_EQ(m.build_ftyp_moov(info), -1);
    EXPECT_EQ(m.build_sample(FMP4_VIDEO, 0, 0, "x", 1), 0);
    EXPECT_EQ(m.build_moof_mdat(), -1);
    EXPECT_EQ(m.build_mfra(), 0);
    EXPECT_FALSE(m.is_init());
}

}  // namespace
