/*
 * Checks a transport stream muxer from single fields up to whole files. The writers for CRC, PAT,
 * PMT, PES header and adaptation field are called directly and their bytes compared with worked
 * values. The muxer tests hand it a Sink, whose callbacks lend one packet buffer and copy out each
 * finished packet, then read PIDs, counters and payloads back with the small bit readers below.
 * The last test muxes real encoder output and lets ffmpeg decode it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "media/mpeg_ts.h"
#include "media_test_util.h"

namespace {

// The call's parentheses keep the commas of the byte list from splitting an EXPECT_EQ argument.
std::vector<uint8_t> hexv(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Collects the muxer's packets.
struct Sink {
    std::vector<std::string> packets;
    // alloc lends this same buffer for each packet, so the bytes last only until the next one is
    // built; write has to copy them. Being a member, it leaves release nothing to free.
    uint8_t buf[kTsPacket];
    static void* alloc(void* p, size_t) { return static_cast<Sink*>(p)->buf; }
    static void release(void*, void*) {}
    static int write(void* p, const void* pkt, size_t n) {
        static_cast<Sink*>(p)->packets.emplace_back(static_cast<const char*>(pkt), n);
        return 0;
    }
    // The callbacks cast their first argument back to Sink, so the Sink must stay at its address
    // for as long as the muxer is used.
    mpeg_ts_t* create() {
        static const mpeg_ts_func_t f = {&Sink::alloc, &Sink::release, &Sink::write};
        return mpeg_ts_create(&f, this);
    }
};

// A PID is 13 bits: the low five of byte 1, then byte 2. Bytes 0x50 0x00 give 0x1000. The uint8_t
// casts stop a signed char from extending its sign into the result.
int pid_of(const std::string& p) { return ((uint8_t(p[1]) & 0x1F) << 8) | uint8_t(p[2]); }
bool pusi(const std::string& p) { return uint8_t(p[1]) & 0x40; }
// 1 means payload only, 2 adaptation field only, 3 both, so has_af just tests the upper bit.
int afc(const std::string& p) { return (uint8_t(p[3]) >> 4) & 3; }
int cc(const std::string& p) { return uint8_t(p[3]) & 0x0F; }
bool has_af(const std::string& p) { return afc(p) & 2; }
// -1 means no field at all, which differs from a field of length 0: that one still takes up its
// length byte.
int af_len(const std::string& p) { return has_af(p) ? uint8_t(p[4]) : -1; }
// The flags byte exists only when the length is above 0; with length 0, byte 5 already belongs to
// the payload.
bool has_pcr(const std::string& p) { return has_af(p) && af_len(p) > 0 && (uint8_t(p[5]) & 0x10); }
bool rai(const std::string& p) { return has_af(p) && af_len(p) > 0 && (uint8_t(p[5]) & 0x40); }
// The length byte does not count itself, so a field of length 7 puts the payload at 5 + 7 = 12.
std::string payload(const std::string& p) {
    size_t at = has_af(p) ? 5 + af_len(p) : 4;
    return p.substr(at);
}

}  // namespace

TEST(MpegTs, Crc32MatchesMpeg2CheckValue) {
    const std::string s = "123456789";
    // The usual check value for this CRC, which is not reflected and has no final XOR. That is
    // also why a section followed by its own CRC gives 0 in the tests below.
    EXPECT_EQ(ts_crc32(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0x0376E6E7u);
}

TEST(MpegTs, PatBytesAndCrc) {
    struct Case {
        std::vector<std::pair<int, int>> programs;  // number, pmt pid
        // Counts the bytes after the length field: five of header, four per program and four of
        // CRC, so 9 with no program and 17 with two.
        int section_length;
        std::vector<uint8_t> entries;
    };
    const Case cases[] = {
        {{{1, 0x1000}, {2, 0x101}}, 17, hexv({0x00, 0x01, 0xF0, 0x00, 0x00, 0x02, 0xE1, 0x01})},
        {{}, 9, {}},
    };
    for (const Case& c : cases) {
        std::deque<ts_pat_program> progs;
        for (auto [n, pid] : c.programs) {
            ts_pat_program p{};
            p.program_number = n;
            p.pmt_pid = pid;
            progs.push_back(p);
        }
        uint8_t pkt[kTsPacket];
        ASSERT_EQ(ts_write_pat(pkt, progs, 0), kTsPacket);
        // Sync byte, payload start on PID 0, payload only with counter 0, then a pointer_field of
        // 0, which puts the section at byte 5.
        EXPECT_EQ(std::vector<uint8_t>(pkt, pkt + 5), hexv({0x47, 0x40, 0x00, 0x10, 0x00}));
        EXPECT_EQ(((pkt[6] & 0x0F) << 8) | pkt[7], c.section_length);
        // The program entries follow the eight-byte section header, at 5 + 8 = 13.
        EXPECT_EQ(std::vector<uint8_t>(pkt + 13, pkt + 13 + c.entries.size()), c.entries);
        // a section with its CRC appended has a zero residue
        const size_t end = 5 + 3 + c.section_length;
        EXPECT_EQ(ts_crc32(pkt + 5, end - 5), 0u);
        // The section ends at 5 + 3 + 17 = 25 with two programs and at 17 with none; the rest of
        // the packet is stuffing.
        for (size_t i = end; i < kTsPacket; ++i) ASSERT_EQ(pkt[i], 0xFF) << i;
    }
}

TEST(MpegTs, PmtCarriesTypesPcrPidVersionAndCrc) {
    std::deque<ts_pmt_stream> streams(2);
    streams[0].stream_type = kTsTypeH264;
    streams[0].elementary_PID = 0x100;
    streams[1].stream_type = kTsTypeG711U;
    streams[1].elementary_PID = 0x101;
    uint8_t pkt[kTsPacket];
    // After the packet's own PID come the PCR PID and the table version; the last argument is the
    // continuity counter. The checks below read each of them back.
    ts_write_pmt(pkt, 0x1000, 0x100, 3, streams, 7);
    EXPECT_EQ(pid_of(std::string(reinterpret_cast<char*>(pkt), kTsPacket)), 0x1000);
    EXPECT_EQ(pkt[3] & 0x0F, 7);
    const uint8_t* s = pkt + 5;
    EXPECT_EQ(s[0], 0x02);
    const int sl = ((s[1] & 0x0F) << 8) | s[2];
    // Nine fixed bytes after the length field, four of CRC and five for each of the two streams:
    // 23.
    EXPECT_EQ(sl, 9 + 4 + 2 * 5);
    // The version sits in bits 1 to 5; bit 0 is the current/next indicator.
    EXPECT_EQ((s[5] >> 1) & 0x1F, 3);
    EXPECT_EQ(((s[8] & 0x1F) << 8) | s[9], 0x100);
    // Each entry is the type, the PID under three set reserved bits (0x100 becomes E1 00) and a
    // descriptor length of 0 under four set bits (F0 00).
    EXPECT_EQ(std::vector<uint8_t>(s + 12, s + 22), hexv({0x1B, 0xE1, 0x00, 0xF0, 0x00, 0x91, 0xE1, 0x01, 0xF0, 0x00}));
    EXPECT_EQ(ts_crc32(s, 3 + sl), 0u);
}

TEST(MpegTs, PesHeaderLengthsAndTimeFields) {
    struct Case {
        uint8_t stream_id;
        uint8_t flags;
        uint64_t pts, dts;
        int length;
        std::vector<uint8_t> times;
    };
    // 90000 is split 3, 15 and 15 bits, with a marker bit after each part: 90000 >> 15 is 2,
    // stored as 2 * 2 + 1 = 0x05, and the low seven bits, 16, end as 0x21. The header is 9 bytes
    // plus 5 per time stamp, so 14 or 19. Stream id 0xBE has no optional part and stops after 6
    // bytes.
    const Case cases[] = {
        {0xE0, 2, 90000, 0, 14, hexv({0x21, 0x00, 0x05, 0xBF, 0x21})},
        // the 34th bit is cut away
        {0xE0, 2, 0x3FFFFFFFFull, 0, 14, hexv({0x2F, 0xFF, 0xFF, 0xFF, 0xFF})},
        {0xE0, 3, 90000, 90000, 19, hexv({0x31, 0x00, 0x05, 0xBF, 0x21, 0x11, 0x00, 0x05, 0xBF, 0x21})},
        {0xBE, 2, 90000, 0, 6, {}},
    };
    for (const Case& c : cases) {
        ts_pes pes;
        pes.stream_id = c.stream_id;
        pes.PTS_DTS_flags = c.flags;
        pes.PTS = c.pts;
        pes.DTS = c.dts;
        uint8_t out[32];
        ASSERT_EQ(ts_write_pes(out, pes), c.length);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 3), hexv({0, 0, 1}));
        if (!c.times.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(out + 9, out + 9 + c.times.size()), c.times);
        }
    }
}

TEST(MpegTs, PcrOfOneSecond) {
    ts_adapt_field af;
    af.PCR_flag = 1;
    af.random_access_indicator = 1;
    // 27000000 is 300 * 90000, so the base is 90000 and the extension 0. The base without its
    // lowest bit is 45000, or 0xAFC8; that bit then leads the 0x7E byte.
    af.PCR = 27000000;
    uint8_t out[8];
    // One flags byte (0x40 random access, 0x10 PCR) and six bytes of PCR; the length byte is not
    // part of the result. One byte less room gives -1.
    ASSERT_EQ(ts_write_adapt(af, out, 8), 7);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), hexv({0x50, 0x00, 0x00, 0xAF, 0xC8, 0x7E, 0x00}));
    EXPECT_EQ(ts_write_adapt(af, out, 6), -1);
}

// A frame of 170 bytes has 184 bytes with its 14-byte PES header. That fills a packet without an
// adaptation field, but runs 8 bytes over beside the PCR field, which leaves 176.
TEST(MpegTs, PacketsFillExactlyAndReassemble) {
    // sizes around the packet edges: with and without the 8-byte PCR field
    for (size_t size : {1u, 170u, 175u, 176u, 177u, 182u, 183u, 184u, 360u, 9964u}) {
        Sink sink;
        mpeg_ts_t* ts = sink.create();
        const int a = mpeg_ts_add_stream(ts, kTsTypeAac, nullptr, 0);
        std::string data(size, '\x5A');
        // 7 is odd, so the pattern repeats only after 256 bytes, and a lost or shifted byte shows
        // up in the comparison.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
        ASSERT_EQ(mpeg_ts_write(ts, a, 0, 9000, 9000, data.data(), data.size()), 0);
        ASSERT_GE(sink.packets.size(), 3u);
        std::string pes;
        // Packets 0 and 1 are the PAT and PMT; the frame starts at 2, and only that packet may
        // carry the start flag.
        for (size_t i = 2; i < sink.packets.size(); ++i) {
            const std::string& p = sink.packets[i];
            ASSERT_EQ(p.size(), size_t(kTsPacket));
            ASSERT_EQ(uint8_t(p[0]), 0x47);
            EXPECT_EQ(pusi(p), i == 2);
            // A field of length 1 holds just the flags, so stuffing can begin only beyond that, or
            // beyond 7 bytes when a PCR is there.
            if (has_af(p) && af_len(p) > 1) {
                // stuffing after the fields is all 0xFF
                const size_t fields = has_pcr(p) ? 7 : 1;
                for (size_t k = 5 + fields; k < size_t(5 + af_len(p)); ++k) ASSERT_EQ(uint8_t(p[k]), 0xFF);
            }
            pes += payload(p);
        }
        ASSERT_GE(pes.size(), 14u) << size;
        // Equal pts and dts give a header with the PTS alone: 9 + 5 = 14 bytes.
        EXPECT_EQ(pes.substr(14), data) << size;
        // audio carries its length: header rest + payload
        EXPECT_EQ((uint8_t(pes[4]) << 8) | uint8_t(pes[5]), int(8 + size)) << size;
        mpeg_ts_destroy(ts);
    }
}

TEST(MpegTs, ContinuityPcrAndRandomAccessPerStream) {
    Sink sink;
    mpeg_ts_t* ts = sink.create();
    const int v = mpeg_ts_add_stream(ts, kTsTypeH264, nullptr, 0);
    const int a = mpeg_ts_add_stream(ts, kTsTypeAac, nullptr, 0);
    std::string frame(400, 'v');
    for (int i = 0; i < 40; ++i) {
        // Frames 0, 10, 20 and 30 are key frames. 3600 ticks of the 90 kHz clock are 40 ms.
        mpeg_ts_write(ts, v, i % 10 == 0 ? MPEG_FLAG_IDR_FRAME : 0, i * 3600, i * 3600, frame.data(), frame.size());
        mpeg_ts_write(ts, a, 0, i * 3600, i * 3600, frame.data(), 100);
    }
    // a second muxer counts on its own
    Sink other;
    mpeg_ts_t* ts2 = other.create();
    const int v2 = mpeg_ts_add_stream(ts2, kTsTypeH264, nullptr, 0);
    mpeg_ts_write(ts2, v2, MPEG_FLAG_IDR_FRAME, 0, 0, frame.data(), frame.size());
    // Packet 2 is the first video packet after the tables. A counter shared between muxers would
    // carry on from the frames written above.
    EXPECT_EQ(cc(other.packets[2]), 0);

    std::map<int, int> last;
    int psi = 0, keys = 0;
    for (size_t i = 0; i < sink.packets.size(); ++i) {
        const std::string& p = sink.packets[i];
        const int pid = pid_of(p);
        if (last.count(pid)) {
            // The counter has four bits and runs separately for each PID, tables included, so 15
            // is followed by 0.
            ASSERT_EQ(cc(p), (last[pid] + 1) & 0x0F) << "pid " << pid << " packet " << i;
        }
        last[pid] = cc(p);
        if (pid == 0) {
            ++psi;
            // PAT, then PMT, then the key frame
            EXPECT_EQ(pid_of(sink.packets[i + 1]), 0x1000);
            EXPECT_EQ(pid_of(sink.packets[i + 2]), v);
        }
        if (pid == a) {
            // With video present the clock travels on the video PID alone.
            EXPECT_FALSE(has_pcr(p));
        }
        if (pid == v && pusi(p)) {
            EXPECT_TRUE(has_pcr(p));
            // The delimiter comes right after the 14 header bytes. Its length is passed to the
            // string because the literal starts with a zero byte.
            const std::string pl = payload(p);
            // the muxer adds the delimiter the frames lack
            EXPECT_EQ(pl.substr(14, 6), std::string("\x00\x00\x00\x01\x09\xF0", 6));
            if (rai(p)) ++keys;
        }
    }
    // One set of tables and one random access mark for each of the four key frames.
    EXPECT_EQ(psi, 4);
    EXPECT_EQ(keys, 4);
    mpeg_ts_destroy(ts);
    mpeg_ts_destroy(ts2);
}

TEST(MpegTs, AudioOnlyCarriesPcrAndResetRepeatsTables) {
    Sink sink;
    mpeg_ts_t* ts = sink.create();
    const int a = mpeg_ts_add_stream(ts, kTsTypeG711A, nullptr, 0);
    std::string frame(160, 'a');
    mpeg_ts_write(ts, a, 0, 0, 0, frame.data(), frame.size());
    mpeg_ts_write(ts, a, 0, 1800, 1800, frame.data(), frame.size());
    // The second write above goes out without tables; after the reset the third is led by PAT and
    // PMT again.
    mpeg_ts_reset(ts);
    mpeg_ts_write(ts, a, 0, 3600, 3600, frame.data(), frame.size());
    std::vector<int> pids;
    for (auto& p : sink.packets) pids.push_back(pid_of(p));
    // Each 160-byte frame fits one packet: with its header it is 174 bytes, and 176 are free even
    // beside a PCR.
    EXPECT_EQ(pids, (std::vector<int>{0, 0x1000, a, a, 0, 0x1000, a}));
    EXPECT_TRUE(has_pcr(sink.packets[2]));
    EXPECT_TRUE(rai(sink.packets[2]));
    mpeg_ts_destroy(ts);
}

TEST(MpegTs, ChangedStreamTypeGetsNewPmtVersion) {
    Sink sink;
    mpeg_ts_t* ts = sink.create();
    const int v = mpeg_ts_add_stream(ts, kTsTypeH264, nullptr, 0);
    std::string frame(50, 'v');
    mpeg_ts_write(ts, v, 0, 0, 0, frame.data(), frame.size());
    ASSERT_EQ(mpeg_ts_change_stream(ts, v, kTsTypeH265), 0);
    EXPECT_EQ(mpeg_ts_change_stream(ts, 0x1234, kTsTypeH265), -1);
    mpeg_ts_write(ts, v, 0, 3600, 3600, frame.data(), frame.size());
    std::vector<std::string> pmts;
    for (auto& p : sink.packets)
        if (pid_of(p) == 0x1000) pmts.push_back(p);
    ASSERT_EQ(pmts.size(), 2u);
    // Byte 10 is the section's sixth byte, after four header bytes and the pointer_field.
    // Receivers skip a PMT whose version they already know, so a new type needs a new number.
    auto version = [](const std::string& p) { return (uint8_t(p[10]) >> 1) & 0x1F; };
    EXPECT_NE(version(pmts[0]), version(pmts[1]));
    // The first stream entry starts at 5 + 12 = 17 with its type.
    EXPECT_EQ(uint8_t(pmts[0][17]), kTsTypeH264);
    EXPECT_EQ(uint8_t(pmts[1][17]), kTsTypeH265);
    mpeg_ts_destroy(ts);
}

// Real frames: an H.264 elementary stream with delimiters and ADTS AAC,
// muxed and read back by the reference tools.
TEST(MpegTs, FfmpegDecodesMuxedRealFrames) {
    if (!mtest::run("(command -v ffmpeg && command -v ffprobe)")) GTEST_SKIP() << "ffmpeg not installed";
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string h264 = dir.file("v.h264"), aac = dir.file("a.aac"), out = dir.file("out.ts");
    // aud=1 writes the delimiters that the split below looks for, and without B-frames the
    // decoding order is the display order, so one time serves as both pts and dts.
    ASSERT_TRUE(mtest::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -pix_fmt yuv420p "
                           "-c:v libx264 -preset ultrafast -g 25 -bf 0 -x264-params aud=1 -f h264 '" + h264 + "'"));
    ASSERT_TRUE(mtest::run("ffmpeg -v error -y -f lavfi -i sine=sample_rate=44100 -t 2 -c:a aac -f adts '" + aac + "'"));
    const std::string v = mtest::read_file(h264), a = mtest::read_file(aac);
    // access units begin at each delimiter
    std::vector<std::string> units;
    const std::string aud("\x00\x00\x00\x01\x09", 5);
    for (size_t at = v.find(aud); at != std::string::npos;) {
        // The search resumes behind the current delimiter, otherwise it would find the same one
        // again. The last unit runs to the end of the data.
        size_t next = v.find(aud, at + 5);
        units.push_back(v.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    std::vector<std::string> frames;
    for (size_t at = 0; at + 7 <= a.size();) {
        // The ADTS frame length has 13 bits over three bytes (2, 8 and 3) and includes the header.
        const size_t len = ((uint8_t(a[at + 3]) & 3) << 11) | (uint8_t(a[at + 4]) << 3) | (uint8_t(a[at + 5]) >> 5);
        // A length below the seven-byte header is no valid frame, and 0 would keep the loop in
        // place forever.
        if (len < 7) break;
        frames.push_back(a.substr(at, len));
        at += len;
    }
    ASSERT_EQ(units.size(), 50u);
    // Two seconds hold about 86 frames of 1024 samples; the bound is loose because the encoder may
    // add some.
    ASSERT_GT(frames.size(), 50u);

    struct FileSink : Sink {
        std::string bytes;
        static int write(void* p, const void* pkt, size_t n) {
            static_cast<FileSink*>(p)->bytes.append(static_cast<const char*>(pkt), n);
            return 0;
        }
    } sink;
    // create() would bind Sink::write, since static functions are not virtual, so this table names
    // FileSink::write itself.
    static const mpeg_ts_func_t f = {&Sink::alloc, &Sink::release, &FileSink::write};
    mpeg_ts_t* ts = mpeg_ts_create(&f, &sink);
    const int as = mpeg_ts_add_stream(ts, kTsTypeAac, nullptr, 0);
    const int vs = mpeg_ts_add_stream(ts, kTsTypeH264, nullptr, 0);
    size_t ai = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const int64_t t = 90000 + static_cast<int64_t>(i) * 3600;
        // 1024 samples per AAC frame at 44.1 kHz
        while (ai < frames.size() && 90000 + static_cast<int64_t>(ai) * 1024 * 90000 / 44100 <= t) {
            // Computed from the index each time, so rounding does not add up: frame 1 is at 90000
            // + 2089. Audio due by the time of a video unit is written before it.
            const int64_t at = 90000 + static_cast<int64_t>(ai) * 1024 * 90000 / 44100;
            mpeg_ts_write(ts, as, 0, at, at, frames[ai].data(), frames[ai].size());
            ++ai;
        }
        const bool key = units[i].find(std::string("\x00\x00\x01\x65", 4)) != std::string::npos ||
                         units[i].find(std::string("\x00\x00\x00\x01\x65", 5)) != std::string::npos;
        // These units bring their own delimiters; the flag tells the muxer so.
        mpeg_ts_write(ts, vs, (key ? MPEG_FLAG_IDR_FRAME : 0) | MPEG_FLAG_H264_H265_WITH_AUD, t, t, units[i].data(),
                      units[i].size());
    }
    mpeg_ts_destroy(ts);
    ASSERT_EQ(sink.bytes.size() % kTsPacket, 0u);
    {
        // The inner block closes the file, and so flushes it, before the tools read it.
        std::ofstream o(out, std::ios::binary);
        o << sink.bytes;
    }
    std::string errors;
    EXPECT_EQ(mtest::decoded_frames(out, errors), 50);
    EXPECT_EQ(errors, "");
    const std::string streams = mtest::capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + out + "'");
    EXPECT_NE(streams.find("h264"), std::string::npos);
    EXPECT_NE(streams.find("aac"), std::string::npos);
}
