#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtp/ps_demux.h"
#include "tests/media/media_test_util.h"
#include "tests/rtp/ps_test_util.h"
#include "tests/rtp/rtp_packet_util.h"

using namespace Ferrolite;
using namespace pstest;

namespace {

std::string nal(uint8_t header, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(0x40 + i % 50);
    s[0] = static_cast<char>(header);
    return s;
}

const std::string kSps = nal(0x67, 12), kPps = nal(0x68, 4), kSei = nal(0x06, 8), kIdr = nal(0x65, 900);

struct Demux {
    RTPStream stream;
    std::vector<media_data*> video, audio;
    Demux() { stream.set_type(kMediaPsH264); }
    ~Demux() { clear(); }
    void clear() {
        for (auto* m : video) stream.put_media_cache(m);
        for (auto* m : audio) stream.put_media_cache(m);
        video.clear();
        audio.clear();
    }
    // the stream cut into RTP packets of `chunk` bytes, all with timestamp ts
    int frame(const std::string& ps, uint32_t ts, bool marker = true, size_t chunk = 500, bool want_audio = false) {
        std::vector<std::string> dgrams;
        for (size_t i = 0; i < ps.size(); i += chunk) {
            rtptest::RtpFields s;
            s.seq = seq++;
            s.ts = ts;
            s.marker = marker && i + chunk >= ps.size();
            dgrams.push_back(rtptest::rtp(s, ps.substr(i, chunk)));
        }
        std::vector<rtp_package_t> recs(dgrams.size());
        std::vector<rtp_package_t*> pkts;
        for (size_t i = 0; i < dgrams.size(); ++i) {
            recs[i] = rtptest::packet(dgrams[i]);
            pkts.push_back(&recs[i]);
        }
        return get_data_ps(&stream, pkts, &video, want_audio ? &audio : nullptr);
    }
    // one release holding several frames (the reorder queue hands a frame at
    // timestamp 0 out with the next): each {pack, timestamp} one packet
    int release(const std::vector<std::pair<std::string, uint32_t>>& frames, bool marker = true) {
        std::vector<std::string> dgrams;
        for (const auto& f : frames) {
            rtptest::RtpFields s;
            s.seq = seq++;
            s.ts = f.second;
            s.marker = marker;
            dgrams.push_back(rtptest::rtp(s, f.first));
        }
        std::vector<rtp_package_t> recs(dgrams.size());
        std::vector<rtp_package_t*> pkts;
        for (size_t i = 0; i < dgrams.size(); ++i) {
            recs[i] = rtptest::packet(dgrams[i]);
            pkts.push_back(&recs[i]);
        }
        return get_data_ps(&stream, pkts, &video, nullptr);
    }
    std::vector<uint32_t> times() const {
        std::vector<uint32_t> t;
        for (auto* m : video) t.push_back(m->timestamp);
        return t;
    }
    std::vector<int> types() const {
        std::vector<int> t;
        for (auto* m : video) t.push_back(m->type);
        return t;
    }
    uint16_t seq = 100;
};

std::string idr_es() { return annexb(kSps) + annexb(kPps) + annexb(kSei) + annexb(kIdr); }

}  // namespace

TEST(PsDemux, IdrPackAcrossThreePackets) {
    // GB28181 layout: pack, system header, stream map, one video PES
    Demux d;
    std::string ps = pack_header() + system_header() + stream_map() + pes(0xE0, idr_es());
    ASSERT_EQ(d.frame(ps, 3600, true, ps.size() / 3 + 1), 0);
    EXPECT_EQ(d.types(), (std::vector<int>{7, 8, 6, 5}));
    for (auto* m : d.video) EXPECT_EQ(m->timestamp, 3600u);
    ASSERT_EQ(d.video.size(), 4u);
    EXPECT_EQ(d.video[0]->data, kSps);
    EXPECT_EQ(d.video[3]->data, kIdr);
}

TEST(PsDemux, PackLayouts) {
    struct Case {
        const char* name;
        std::string ps;
        std::vector<int> types;
    };
    std::string es = idr_es();
    std::vector<Case> cases = {
        {"stuffing 3", pack_header(3) + pes(0xE0, es), {7, 8, 6, 5}},
        {"audio before video is skipped", pack_header() + pes(0xC0, "\xFF\xF1 aac") + pes(0xE0, es), {7, 8, 6, 5}},
        {"padding and private streams skipped",
         pack_header() + padding(20) + pes(0xBD, "priv") + pes(0xE2, es) + padding(3), {7, 8, 6, 5}},
        {"stream id 0xEF", pack_header() + pes(0xEF, es), {7, 8, 6, 5}},
        {"video split over PES packets",
         pack_header() + pes(0xE0, es.substr(0, 333)) + pes(0xE0, es.substr(333)), {7, 8, 6, 5}},
        {"three-byte start codes", pack_header() + pes(0xE0, annexb(kSps, false) + annexb(kIdr, false)), {7, 5}},
        {"PES running past the pack keeps what came before",
         pack_header() + pes(0xE0, annexb(kSps) + annexb(kPps)) + std::string("\x00\x00\x01\xE0\x7F\xFF\x80\x80\x00", 9) +
             annexb(kIdr),
         {7, 8}},
        {"garbage ends the walk", pack_header() + pes(0xE0, annexb(kSps)) + "\x12\x34\x56\x78junk", {7}},
        {"bytes before the first pack ignored", "leftover" + pack_header() + pes(0xE0, es), {7, 8, 6, 5}},
        {"two packs in one frame", pack_header() + pes(0xE0, annexb(kSps) + annexb(kPps)) + pack_header() +
                                        pes(0xE0, annexb(kIdr)),
         {7, 8, 5}},
    };
    for (const Case& c : cases) {
        Demux d;
        // one pack per packet when it fits: a pack start must open a packet
        EXPECT_EQ(d.frame(c.ps, 9000, true, 1400), 0) << c.name;
        EXPECT_EQ(d.types(), c.types) << c.name;
    }
}

TEST(PsDemux, AudioUnitsOnlyWhenAsked) {
    Demux d;
    std::string ps = pack_header() + pes(0xC0, "AUDIO") + pes(0xE0, annexb(kIdr));
    ASSERT_EQ(d.frame(ps, 1, true, 1400, true), 0);
    ASSERT_EQ(d.audio.size(), 1u);
    EXPECT_EQ(d.audio[0]->data, "AUDIO");
    EXPECT_EQ(d.types(), (std::vector<int>{5}));
}

TEST(PsDemux, UnitContinuingIntoNextFrameIsCarried) {
    // packs cut mid-NAL, as a DVD-style muxer writes them; no marker until the end
    Demux d;
    std::string es = idr_es() + annexb(nal(0x41, 700));
    std::string a = pack_header() + pes(0xE0, es.substr(0, 600));
    std::string b = pack_header() + pes(0xE0, es.substr(600, 500));
    std::string c = pack_header() + pes(0xE0, es.substr(1100));
    ASSERT_EQ(d.frame(a, 10, false, 1400), 0);
    EXPECT_TRUE(d.video.empty());  // the frame waits for its open IDR slice
    ASSERT_EQ(d.frame(b, 20, false, 1400), 0);
    ASSERT_EQ(d.types(), (std::vector<int>{7, 8, 6, 5}));  // the next slice is still open
    EXPECT_EQ(d.video[3]->data, kIdr);
    for (auto* m : d.video) EXPECT_EQ(m->timestamp, 10u);
    ASSERT_EQ(d.frame(c, 30, true, 1400), 0);
    ASSERT_EQ(d.types(), (std::vector<int>{7, 8, 6, 5, 1}));
    EXPECT_EQ(d.video[4]->data, nal(0x41, 700));
    EXPECT_EQ(d.video[4]->timestamp, 20u);
}

TEST(PsDemux, UnitThatNeverEndsIsDroppedPastTheLargestFrame) {
    // one start code, then frames of unit bytes with no marker and no start code
    Demux d;
    const std::string body = nal(0x41, 1400).substr(1);
    ASSERT_EQ(d.frame(pack_header() + pes(0xE0, annexb(nal(0x41, 1400))), 0, false, 1500), 0);
    size_t most = 0;
    for (uint32_t i = 1; i <= 20000; ++i) {
        ASSERT_EQ(d.frame(pack_header() + pes(0xE0, body), i * 3600, false, 1500), 0);
        most = std::max(most, d.stream.ps_carry().size());
    }
    EXPECT_LE(most, ps_max_unit());
    EXPECT_GT(most, ps_max_unit() / 2);  // a long unit is still carried
    EXPECT_EQ(d.stream.ps_oversize().count(), 1u);
    EXPECT_TRUE(d.video.empty());
    // the next unit after a start code comes out whole
    ASSERT_EQ(d.frame(pack_header() + pes(0xE0, body + annexb(kIdr)), 99, true, 1500), 0);
    ASSERT_EQ(d.types(), (std::vector<int>{5}));
    EXPECT_EQ(d.video[0]->data, kIdr);
}

TEST(PsDemux, ReleasedThroughTheStream) {
    // the reorder queue hands PS frames to the demuxer
    RTPStream s;
    s.set_type(kMediaPsH264);
    std::string ps = pack_header() + stream_map() + pes(0xE0, idr_es());
    std::vector<media_data*> out;
    uint16_t seq = 1;
    for (uint32_t ts : {1000u, 4600u, 8200u, 11800u}) {
        rtptest::RtpFields fields;
        fields.seq = seq++;
        fields.ts = ts;
        fields.marker = true;
        s.put_data(rtptest::event(rtptest::rtp(fields, ps)), 1000);
        s.get_media_data(out);
    }
    ASSERT_EQ(out.size(), 8u);  // two frames out, two still waiting
    EXPECT_EQ(out[4]->timestamp, 4600u);
    for (auto* m : out) s.put_media_cache(m);
}

TEST(PsDemux, FfmpegProgramStream) {
    mtest::TempDir dir;
    if (!mtest::have_encoder("libx264")) GTEST_SKIP() << "no libx264";
    std::string src = dir.file("src.h264"), vob = dir.file("t.vob");
    ASSERT_TRUE(mtest::run("ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -t 2 -c:v libx264 -g 10 "
                           "-bf 0 -f h264 '" + src + "'"));
    ASSERT_TRUE(mtest::run("ffmpeg -v error -y -i '" + src + "' -c copy -f vob '" + vob + "'"));
    std::string raw = mtest::read_file(src), ps = mtest::read_file(vob);
    ASSERT_FALSE(ps.empty());
    // every NAL unit of the source, in order
    std::vector<std::string> want;
    for (size_t at = raw.find(std::string("\x00\x00\x01", 3)); at != std::string::npos;) {
        size_t next = raw.find(std::string("\x00\x00\x01", 3), at + 3);
        size_t end = next == std::string::npos ? raw.size() : next;
        while (end > at + 3 && raw[end - 1] == 0) --end;
        want.push_back(raw.substr(at + 3, end - at - 3));
        at = next;
    }
    // one RTP frame per 2048-byte pack
    Demux d;
    const std::string start("\x00\x00\x01\xBA", 4);
    std::vector<size_t> packs;
    for (size_t at = ps.find(start); at != std::string::npos; at = ps.find(start, at + 4)) packs.push_back(at);
    ASSERT_GT(packs.size(), 10u);
    for (size_t i = 0; i < packs.size(); ++i) {
        size_t end = i + 1 < packs.size() ? packs[i + 1] : ps.size();
        d.frame(ps.substr(packs[i], end - packs[i]), static_cast<uint32_t>(i * 90), i + 1 == packs.size(), 1400);
    }
    ASSERT_EQ(d.video.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(d.video[i]->data, want[i]) << "unit " << i;
    // parameter sets before the first IDR
    std::vector<int> t = d.types();
    ASSERT_GE(t.size(), 3u);
    size_t idr = 0;
    while (idr < t.size() && t[idr] != 5) ++idr;
    ASSERT_LT(idr, t.size());
    bool sps = false, pps = false;
    for (size_t i = 0; i < idr; ++i) sps = sps || t[i] == 7, pps = pps || t[i] == 8;
    EXPECT_TRUE(sps && pps);
}

namespace {

const std::string kAud("\x09\xF0", 2);
// slices with first_mb_in_slice 0 (a picture's first) and 1
const std::string kIdr0 = "\x65\x88" + std::string(40, 'i'), kIdr1 = "\x65\x40" + std::string(40, 'j');
const std::string kP0 = "\x41\x9A" + std::string(30, 'p'), kP1 = "\x41\x40" + std::string(30, 'q');

std::string frame_pack(const std::vector<std::string>& nals) {
    std::string es;
    for (const std::string& n : nals) es += annexb(n);
    return pack_header() + pes(0xE0, es);
}

}  // namespace

TEST(PsDemux, AccessUnitBoundaries) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, uint32_t>> units;
        std::vector<size_t> ends;  // the end of each access unit in turn
    };
    const Case cases[] = {
        {"delimiters", {{kAud, 1}, {kSps, 1}, {kPps, 1}, {kIdr0, 1}, {kAud, 1}, {kP0, 1}}, {4, 6}},
        {"slices of one picture", {{kSps, 1}, {kIdr0, 1}, {kIdr1, 1}, {kP0, 1}, {kP1, 1}}, {3, 5}},
        {"parameter sets and SEI after a slice", {{kIdr0, 1}, {kSei, 1}, {kP0, 1}, {kPps, 1}, {kP1, 1}}, {1, 3, 5}},
        {"timestamp change", {{kSps, 0}, {kIdr0, 0}, {kP1, 3600}, {kP1, 7200}}, {2, 3, 4}},
        {"no slice yet", {{kSei, 5}, {kSps, 5}, {kSei, 5}}, {3}},
    };
    for (const Case& c : cases) {
        RTPStream s;
        s.set_type(kMediaPsH264);
        std::vector<media_data*> units;
        for (const auto& u : c.units) {
            media_data* m = s.get_media_cache();
            m->type = static_cast<uint8_t>(u.first[0] & 0x1F);
            m->timestamp = u.second;
            m->data = u.first;
            units.push_back(m);
        }
        std::vector<size_t> ends;
        for (size_t at = 0; at < units.size(); at = ends.back()) ends.push_back(ps_access_unit_end(units, at));
        EXPECT_EQ(ends, c.ends) << c.name;
        for (auto* m : units) s.put_media_cache(m);
    }
}

// A first frame at timestamp 0 is released with the next: each unit keeps
// the time of the pack it came in.
TEST(PsDemux, UnitsOfAReleaseKeepTheirFramesTimes) {
    Demux d;
    ASSERT_EQ(d.release({{frame_pack({kSps, kPps, kIdr0}), 0}, {frame_pack({kP0}), 3600}}), 0);
    EXPECT_EQ(d.types(), (std::vector<int>{7, 8, 5, 1}));
    EXPECT_EQ(d.times(), (std::vector<uint32_t>{0, 0, 0, 3600}));
    EXPECT_EQ(ps_access_unit_end(d.video, 0), 3u);
}

// Senders that never set the marker: a frame's units go out together, at
// their own time, once the next frame shows the last of them ended; a unit
// cut across packs is still joined.
TEST(PsDemux, FramesWithoutMarkerGoOutWholeAtTheirOwnTimes) {
    struct Case {
        const char* name;
        size_t chunk;  // packet size: each frame's pack in one packet or cut in several
    };
    for (const Case& c : {Case{"one packet a frame", 1400}, Case{"frames cut in packets", 25}}) {
        Demux d;
        const std::vector<std::vector<std::string>> frames = {
            {kAud, kSps, kPps, kIdr0, kIdr1}, {kAud, kP0}, {kAud, kP0, kP1}, {kAud, kP0}};
        std::vector<size_t> after;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(d.frame(frame_pack(frames[i]), static_cast<uint32_t>(3600 * (i + 1)), false, c.chunk), 0);
            after.push_back(d.video.size());
        }
        // each frame out whole when the next begins; the last still waits
        EXPECT_EQ(after, (std::vector<size_t>{0, 5, 7, 10})) << c.name;
        EXPECT_EQ(d.types(), (std::vector<int>{9, 7, 8, 5, 5, 9, 1, 9, 1, 1})) << c.name;
        EXPECT_EQ(d.times(), (std::vector<uint32_t>{3600, 3600, 3600, 3600, 3600, 7200, 7200, 10800, 10800, 10800}))
            << c.name;
        ASSERT_EQ(d.video.size(), 10u);
        EXPECT_EQ(d.video[4]->data, kIdr1) << c.name;
    }
}
