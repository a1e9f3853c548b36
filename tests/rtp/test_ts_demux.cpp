/*
 * Builds MPEG-TS packets by hand, feeds them to `ts_parse_data` and checks the frames, timestamps,
 * log lines and return codes. Payload from `pat`, `pmt` and `pes` goes through `packet` into
 * 188-byte packets, and `Sink::feed` passes the joined buffer to the parser, copies finished
 * frames out and recycles their records. A frame counts as finished once the next PES start on its
 * PID arrives, so the newest one is read from `parser.h264` or `parser.aac` instead of
 * `Sink::frames`. The tables have to be fed before media packets, because PIDs mean nothing to the
 * parser until then. The closing parameterised test compares the results with ffmpeg and ffprobe
 * output.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "rtp/ts_demux.h"
#include "tests/rtp/rtp_test_util.h"

namespace {

constexpr int kPmtPid = 0x1000;
constexpr int kVideoPid = 0x100;
constexpr int kAudioPid = 0x101;

// Returns one 188-byte packet, with a short payload pushed to the end by an adaptation field. With
// `afc` left at -1 the payload size decides: 184 bytes or more gives payload only (1), less gives
// adaptation plus payload (3). Pass 2 for a packet without payload. An explicit 3 needs a payload
// of at most 183 bytes, or the length below goes negative.
std::string packet(int pid, bool pusi, int cc, const std::string& payload, int afc = -1) {
    std::string p;
    p.push_back(0x47);
    p.push_back(static_cast<char>((pusi ? 0x40 : 0) | (pid >> 8)));
    p.push_back(static_cast<char>(pid & 0xFF));
    if (afc < 0) afc = payload.size() >= 184 ? 1 : 3;
    p.push_back(static_cast<char>((afc << 4) | (cc & 0x0F)));
    if (afc & 2) {
        // The length byte does not count itself: a 3-byte payload gives 180, so 4 + 1 + 180 + 3 =
        // 188. A 183-byte payload gives 0, and then even the flags byte is left out.
        const int len = 183 - static_cast<int>(afc & 1 ? payload.size() : 0);
        p.push_back(static_cast<char>(len));
        if (len > 0) {
            p.push_back(0);
            p.append(static_cast<size_t>(len - 1), '\xFF');
        }
    }
    // Payload beyond the packet's end is cut off silently, so a caller with more than 184 bytes
    // must split it over several packets.
    if (afc & 1) p += payload.substr(0, 188 - p.size());
    return p;
}

// Expects a section starting at its table id with two placeholder bytes for the length. The length
// counts what follows those three bytes plus the CRC: a PAT with one program has 12 bytes, so 12 -
// 3 + 4 = 13.
std::string section_tail(std::string s) {
    const size_t len = s.size() - 3 + 4;
    s[1] = static_cast<char>(0xB0 | (len >> 8));
    s[2] = static_cast<char>(len & 0xFF);
    s.append(4, '\0');  // CRC, not checked
    return std::string(1, '\0') + s;  // pointer_field 0
}

// Each program takes four bytes, with the three reserved bits above the 13-bit PID set: program 1
// on 0x1000 becomes 00 01 F0 00.
std::string pat(const std::vector<std::pair<int, int>>& programs) {
    std::string s = mtest::bytes({0x00, 0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00});
    for (auto [number, pid] : programs)
        s += mtest::bytes({number >> 8, number & 0xFF, 0xE0 | (pid >> 8), pid & 0xFF});
    return section_tail(s);
}

std::string pmt(const std::vector<std::pair<int, int>>& streams, int version = 0) {
    // The version sits above the current/next bit, so version 1 turns 0xC1 into 0xC3. The bytes
    // 0xE1 0x00 fix the PCR PID at 0x100, whatever streams are listed.
    std::string s = mtest::bytes({0x02, 0, 0, 0x00, 0x01, 0xC1 | (version << 1), 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00});
    for (auto [type, pid] : streams) s += mtest::bytes({type, 0xE0 | (pid >> 8), pid & 0xFF, 0xF0, 0x00});
    return section_tail(s);
}

// Splits a 33-bit time into 3, 15 and 15 bits, each group closed by a marker bit of 1, with
// `prefix` in the top four bits. For prefix 2 and 9000 the bytes are 21 00 01 46 51.
std::string time_bytes(int prefix, int64_t v) {
    return mtest::bytes({static_cast<int>((prefix << 4) | ((v >> 29) & 0x0E) | 1), static_cast<int>((v >> 22) & 0xFF),
                         static_cast<int>(((v >> 14) & 0xFE) | 1), static_cast<int>((v >> 7) & 0xFF),
                         static_cast<int>(((v << 1) & 0xFE) | 1)});
}

// PES header with PTS (and DTS when dts >= 0), `stuffing` extra header bytes
std::string pes(int sid, int64_t pts, int64_t dts, const std::string& data, int stuffing = 0) {
    // The PES packet length is left at 0, meaning unbounded, so a frame's end has to be found from
    // the next start.
    std::string h = mtest::bytes({0, 0, 1, sid, 0, 0, 0x80});
    std::string fields;
    // A negative `pts` leaves out both times, even if `dts` is given.
    if (pts < 0) {
        h.push_back(0);
    } else if (dts < 0) {
        h.push_back(static_cast<char>(0x80));
        fields = time_bytes(2, pts);
    } else {
        h.push_back(static_cast<char>(0xC0));
        fields = time_bytes(3, pts) + time_bytes(1, dts);
    }
    fields.append(static_cast<size_t>(stuffing), '\xFF');
    // The header length covers times and stuffing and is a single byte, so with a PTS alone
    // `stuffing` may reach 250 (5 + 250 = 255).
    h.push_back(static_cast<char>(fields.size()));
    return h + fields + data;
}

std::string fill(char c, size_t n) { return std::string(n, c); }

// Holds its own copy of a frame, because the parser's record is reused after the drain.
struct Frame {
    uint32_t type;
    int64_t pts, dts;
    std::string data;
};

// The SRT ingest's side of the contract: drain, recycle front first.
struct Sink {
    ts_parser parser;
    std::vector<Frame> frames;
    // The name turns up in the log lines as "srt( test )", which several tests search for.
    Sink() { parser.name = "test"; }
    // One test frees the parser itself to see the closing log lines, so `ts_parser_free` has to
    // accept a second call on the same parser.
    ~Sink() { ts_parser_free(parser); }
    int feed(const std::string& buf) {
        // The copy is gone when `feed` returns, so payload that tests read from the parser later
        // must be held by its records, not by the input.
        std::vector<char> copy(buf.begin(), buf.end());
        const int r = ts_parse_data(copy.data(), static_cast<int>(copy.size()), parser);
        // Runs whatever `r` is, so frames finished before a malformed packet are still collected.
        for (ts_media_data* f : parser.ready) {
            frames.push_back({f->stream_type, f->PTS, f->DTS, f->data});
            parser.free_list.push_front(f);
        }
        // Without this the next call would collect the same records again and put them on the free
        // list twice.
        parser.ready.clear();
        return r;
    }
};

// PAT and PMT in the order the parser needs, since the PMT's PID is learnt from the PAT. Type 27
// is H.264 and 15 is ADTS AAC; both packets use counter 0.
std::string tables() {
    return packet(0, true, 0, pat({{1, kPmtPid}})) + packet(kPmtPid, true, 0, pmt({{27, kVideoPid}, {15, kAudioPid}}));
}

// Returns the log text and hands the parse result back through `result`. Stdout capture cannot be
// nested, so don't call this while another capture is active.
std::string capture_feed(Sink& s, const std::string& buf, int* result) {
    testing::internal::CaptureStdout();
    *result = s.feed(buf);
    return testing::internal::GetCapturedStdout();
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// ------------------------------------------------------------ packets and tables

TEST(TsDemux, FramesLeaveAtTheNextPesStart) {
    // The second video start pushes out the first frame, while the audio PES has no successor and
    // stays in its slot. Interleaving the two PIDs must not mix their data.
    Sink s;
    const std::string a = fill('a', 50), b = fill('b', 184);
    const std::string msg = tables() + packet(kVideoPid, true, 0, pes(0xE0, 9000, 6000, a)) +
                            packet(kVideoPid, false, 1, b) + packet(kAudioPid, true, 0, pes(0xC0, 7000, -1, "AAC")) +
                            packet(kVideoPid, true, 2, pes(0xE0, 12600, 9600, "next")) +
                            packet(kAudioPid, false, 1, "more");
    // Seven packets of 188 bytes, counting the two from `tables`.
    ASSERT_EQ(msg.size(), 1316u);
    EXPECT_EQ(s.feed(msg), 0);
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0].type, kTsStreamH264);
    EXPECT_EQ(s.frames[0].pts, 9000);
    EXPECT_EQ(s.frames[0].dts, 6000);
    EXPECT_EQ(s.frames[0].data, a + b);
    ASSERT_TRUE(s.parser.aac && s.parser.h264);
    EXPECT_EQ(s.parser.aac->data, "AAC" + std::string("more"));
    EXPECT_EQ(s.parser.aac->PTS, 7000);
    // A PES with only a PTS uses it as DTS too.
    EXPECT_EQ(s.parser.aac->DTS, 7000);
    EXPECT_EQ(s.parser.h264->data, "next");
    EXPECT_EQ(s.parser.pmt.PCR_PID, 0x100);
}

TEST(TsDemux, ShortBuffersAndTails) {
    Sink s;
    const std::string p = packet(0, true, 0, pat({{1, kPmtPid}}));
    // One byte short of a packet is no error, but nothing is parsed or kept: if these 187 bytes
    // were held back, the full packet in the next call would be misaligned.
    EXPECT_EQ(s.feed(p.substr(0, 187)), 0);
    EXPECT_EQ(s.parser.pmt_pid, static_cast<uint32_t>(-1));
    // The 12 trailing bytes look like sync bytes, yet a remainder shorter than a packet is
    // ignored.
    EXPECT_EQ(s.feed(p + fill('\x47', 12)), 0);
    EXPECT_EQ(s.parser.pmt_pid, static_cast<uint32_t>(kPmtPid));
}

TEST(TsDemux, PidsOutsideThePmtAreSkipped) {
    Sink s;
    // Between the two halves of a video frame come listed streams of other types, null packets, a
    // packet without payload and an unlisted PID starting at counter 3. None of them may break the
    // frame or cause an error.
    const std::string msg =
        packet(0, true, 0, pat({{1, kPmtPid}})) +
        packet(kPmtPid, true, 0, pmt({{27, kVideoPid}, {15, kAudioPid}, {6, 0x102}, {0x86, 0x103}})) +
        packet(kVideoPid, true, 0, pes(0xE0, 100, -1, "one")) + packet(0x102, true, 0, pes(0xBD, 100, -1, "sub")) +
        packet(0x1FFF, false, 0, fill('\xFF', 184)) + packet(0x1FF, false, 0, "", 2) +  // PCR only
        packet(0x103, true, 0, std::string("\0\xFC", 2)) + packet(0x500, false, 3, fill('x', 184)) +
        packet(kVideoPid, false, 1, "two") + packet(kVideoPid, true, 2, pes(0xE0, 200, -1, "three"));
    EXPECT_EQ(s.feed(msg), 0);
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0].data, "onetwo");
    // Streams that yield no frames are still recorded from the PMT.
    EXPECT_EQ(s.parser.pmt.streams.size(), 4u);
}

TEST(TsDemux, PatChoosesProgramOne) {
    struct Case {
        std::vector<std::pair<int, int>> programs;
        uint32_t pmt_pid;
        uint16_t network_pid;
        size_t entries;
    } cases[] = {
        {{{3, 0x300}, {1, kPmtPid}}, kPmtPid, 0, 2},
        {{{2, 0x200}}, static_cast<uint32_t>(-1), 0, 1},
        {{{0, 0x10}, {1, 0x1001}, {1, 0x1002}}, 0x1001, 0x10, 2},
    };
    // The PMT is sent on 0x1000 in each round, so it is read in the first case alone. In the
    // third, the first entry for program 1 wins, 0x1001, and the entry for program 0 supplies the
    // network PID.
    for (const Case& c : cases) {
        Sink s;
        const std::string msg = packet(0, true, 0, pat(c.programs)) +
                                packet(kPmtPid, true, 0, pmt({{27, kVideoPid}})) +
                                packet(kVideoPid, true, 0, pes(0xE0, 1, -1, "v"));
        EXPECT_EQ(s.feed(msg), 0);
        EXPECT_EQ(s.parser.pmt_pid, c.pmt_pid);
        EXPECT_EQ(s.parser.network_pid, c.network_pid);
        EXPECT_EQ(s.parser.programs.size(), c.entries);
        // without the PMT nothing is known of the video PID
        EXPECT_EQ(s.parser.h264 != nullptr, c.pmt_pid == static_cast<uint32_t>(kPmtPid));
    }
}

TEST(TsDemux, FirstPmtWithStreamsStays) {
    Sink s;
    // An empty PMT does not settle the stream list, so the second one is taken. Once streams are
    // known the third is ignored despite its new version, and the audio PID it adds stays unknown.
    const std::string msg = packet(0, true, 0, pat({{1, kPmtPid}})) + packet(kPmtPid, true, 0, pmt({})) +
                            packet(kPmtPid, true, 1, pmt({{27, kVideoPid}})) +
                            packet(kPmtPid, true, 2, pmt({{27, kVideoPid}, {15, kAudioPid}}, 1)) +
                            packet(kAudioPid, true, 0, pes(0xC0, 1, -1, "a"));
    EXPECT_EQ(s.feed(msg), 0);
    EXPECT_EQ(s.parser.pmt.streams.size(), 1u);
    EXPECT_EQ(s.parser.pmt.pid_type.size(), 1u);
    EXPECT_EQ(s.parser.pmt.version_number, 0);
    EXPECT_EQ(s.parser.aac, nullptr);
}

// ------------------------------------------------------------ PES

TEST(TsDemux, PesTimesAndPayloadStart) {
    // 8589934591, the largest time that fits 33 bits; it catches a parser that loses the top bit
    // or works in 32 bits.
    const int64_t big = (int64_t{1} << 33) - 1;
    struct Case {
        const char* name;
        std::string pes;
        int64_t pts, dts;
        std::string data;
    } cases[] = {
        {"pts and dts", pes(0xE0, 90000, 87000, "x"), 90000, 87000, "x"},
        {"pts only", pes(0xE0, 4500, -1, "y"), 4500, 4500, "y"},
        {"33 bits", pes(0xE0, big, big - 1, "z"), big, big - 1, "z"},
        {"stuffed header", pes(0xE0, 100, -1, "w", 7), 100, 100, "w"},
        {"no optional header", mtest::bytes({0, 0, 1, 0xBF, 0, 3}) + "raw", 0, 0, "raw"},
    };
    // No second start is sent, so the frame is still open and is checked in the parser's slot.
    // Stream id 0xBF has no flags or times: its data begins right after the six fixed bytes, and
    // both times stay 0.
    for (const Case& c : cases) {
        Sink s;
        ASSERT_EQ(s.feed(tables() + packet(kVideoPid, true, 0, c.pes)), 0) << c.name;
        ASSERT_TRUE(s.parser.h264) << c.name;
        EXPECT_EQ(s.parser.h264->PTS, c.pts) << c.name;
        EXPECT_EQ(s.parser.h264->DTS, c.dts) << c.name;
        EXPECT_EQ(s.parser.h264->data, c.data) << c.name;
    }
}

TEST(TsDemux, PesWithoutTimeTakesTheLastOfTheCall) {
    Sink s;
    ASSERT_EQ(s.feed(tables() + packet(kVideoPid, true, 0, pes(0xE0, 3000, 1000, "a")) +
                     packet(kVideoPid, true, 1, pes(0xE0, -1, -1, "b")) +
                     packet(kVideoPid, true, 2, pes(0xE0, 6000, -1, "c"))),
              0);
    ASSERT_EQ(s.frames.size(), 2u);
    // "b" has no times of its own and inherits both from "a", not just the PTS.
    EXPECT_EQ(s.frames[1].pts, 3000);
    EXPECT_EQ(s.frames[1].dts, 1000);
    // a new call knows no earlier time
    ASSERT_EQ(s.feed(packet(kVideoPid, true, 3, pes(0xE0, -1, -1, "d"))), 0);
    EXPECT_EQ(s.parser.h264->PTS, 0);
}

TEST(TsDemux, HeaderFillingThePacketStartsAFrame) {
    Sink s;
    // 184 payload bytes: 9 fixed + 175 header bytes (PTS and stuffing)
    const std::string head = pes(0xE0, 500, -1, "", 170);
    ASSERT_EQ(head.size(), 184u);
    EXPECT_EQ(s.feed(tables() + packet(kVideoPid, true, 0, head) + packet(kVideoPid, false, 1, "body") +
                     packet(kVideoPid, true, 2, pes(0xE0, 900, -1, "n"))),
              0);
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0].data, "body");
    EXPECT_EQ(s.frames[0].pts, 500);
}

TEST(TsDemux, ContinuityLossDropsToTheNextStart) {
    Sink s;
    ASSERT_EQ(s.feed(tables()), 0);
    int r = 0;
    // Counter 7 is missing. "C" is dropped, and so are "D" and "E" although 9 and 10 follow on,
    // because the frame already has a hole; the start at 11 ends the dropping.
    const std::string out = capture_feed(
        s,
        packet(kVideoPid, true, 5, pes(0xE0, 1, -1, "A")) + packet(kVideoPid, false, 6, "B") +
            packet(kVideoPid, false, 8, "C") + packet(kVideoPid, false, 9, "D") + packet(kVideoPid, false, 10, "E") +
            packet(kVideoPid, true, 11, pes(0xE0, 2, -1, "F")) + packet(kVideoPid, false, 12, "G"),
        &r);
    EXPECT_EQ(r, 0);
    // The numbers are the counter received and the last one seen.
    EXPECT_EQ(count_of(out, "srt( test ) had been drop h264 package(8 : 6)"), 1) << out;
    EXPECT_EQ(count_of(out, "had been drop"), 1) << out;
    ASSERT_EQ(s.frames.size(), 1u);
    // The part received before the gap is delivered as a shortened frame, not thrown away.
    EXPECT_EQ(s.frames[0].data, "AB");
    EXPECT_EQ(s.parser.h264->data, "FG");
    EXPECT_EQ(s.parser.video_cc, 12);
}

TEST(TsDemux, AacLossRunsAreCountedAfterTheFirst) {
    Sink s;
    ASSERT_EQ(s.feed(tables()), 0);
    std::string msg;
    int vcc = 0;
    // Video with an unbroken counter runs between the audio packets, which shows that loss is
    // tracked per stream.
    auto video = [&] {
        const int cc = vcc++;
        return packet(kVideoPid, cc == 0, cc & 15, cc == 0 ? pes(0xE0, 1, -1, "v") : "v");
    };
    // The gap before 3 opens the first run, which the start at 6 closes; the gap before 6 is not
    // counted. The gap before 9 opens the second run, and the one before 11 falls inside it, so
    // the count is 2.
    for (auto [pusi, cc] : std::vector<std::pair<bool, int>>{{true, 0}, {false, 1}, {false, 3}, {false, 4},
                                                              {true, 6}, {false, 7}, {false, 9}, {false, 11}}) {
        msg += packet(kAudioPid, pusi, cc, pusi ? pes(0xC0, 1, -1, "a") : "a");
        msg += video();
    }
    int r = 0;
    const std::string out = capture_feed(s, msg, &r);
    EXPECT_EQ(r, 0);
    // two runs of lost packets: the first is logged, the second counted
    EXPECT_EQ(count_of(out, "srt( test ) had been drop aac package"), 1) << out;
    EXPECT_EQ(count_of(out, "h264"), 0) << out;
    EXPECT_EQ(s.parser.loss_log.count(), 2u);
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0].data, "aa");
}

TEST(TsDemux, TenThousandBadPacketsAddAFewLines) {
    Sink s;
    ASSERT_EQ(s.feed(tables()), 0);
    // The third byte should be 1 for a start code; 2 makes the PES invalid.
    const std::string bad_start = packet(kVideoPid, true, 0, mtest::bytes({0, 0, 2, 0xE0, 0, 0, 0x80, 0x80, 5}) + "zz");
    testing::internal::CaptureStdout();
    int failed = 0;
    // each message: a good start, a lost packet, then a bad start that ends it
    for (int i = 0; i < 5000; ++i) {
        const std::string msg = packet(kVideoPid, true, 1, pes(0xE0, i, -1, "v")) + packet(kVideoPid, false, 3, "x") +
                                bad_start;
        failed += s.feed(msg) == -1;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed, 5000);
    // 5000 losses and 5000 bad starts leave one line each, since repeats are counted and not
    // printed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out.substr(0, 2000);
    EXPECT_EQ(count_of(out, "srt( test ) had been drop h264 package(3 : 1)"), 1) << out.substr(0, 2000);
    EXPECT_EQ(count_of(out, "srt( test ) parse_ts_pes start_code_prefix error."), 1) << out.substr(0, 2000);
    // the stream's end reports the rest
    testing::internal::CaptureStdout();
    // Freeing the parser prints the held-back totals, 5000 - 1 = 4999 for each kind.
    ts_parser_free(s.parser);
    const std::string end = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(end.begin(), end.end(), '\n'), 2) << end;
    EXPECT_NE(end.find("srt( test ) 4999 more bad ts stream starts after the first"), std::string::npos) << end;
    EXPECT_NE(end.find("srt( test ) 4999 more ts package losses after the first"), std::string::npos) << end;
}

TEST(TsDemux, AdaptationOnlyAndDuplicatePacketsAreNoLoss) {
    Sink s;
    ASSERT_EQ(s.feed(tables()), 0);
    int r = 0;
    // A packet without payload repeats counter 0 and the next one still takes 1. The second "B"
    // and the second start "D" repeat a counter with payload and must be skipped, or the data
    // would be "ABBC" and an extra frame would leave.
    const std::string out = capture_feed(
        s,
        packet(kVideoPid, true, 0, pes(0xE0, 1, -1, "A")) + packet(kVideoPid, false, 0, "", 2) +
            packet(kVideoPid, false, 1, "B") + packet(kVideoPid, false, 1, "B") + packet(kVideoPid, false, 2, "C") +
            packet(kVideoPid, true, 3, pes(0xE0, 2, -1, "D")) + packet(kVideoPid, true, 3, pes(0xE0, 2, -1, "D")),
        &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out.find("drop"), std::string::npos) << out;
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0].data, "ABC");
    EXPECT_EQ(s.parser.h264->data, "D");
}

TEST(TsDemux, JoiningInsideAPesWaitsForItsStart) {
    struct Case {
        int cc;
        const char* log;
    } cases[] = {{0, nullptr}, {7, "srt( test ) had been drop h264 package(7 : -1)"}};
    for (const Case& c : cases) {
        Sink s;
        int r = 0;
        const std::string out = capture_feed(
            s,
            tables() + packet(kVideoPid, false, c.cc, "tail") + packet(kAudioPid, true, 0, pes(0xC0, 5, -1, "a")) +
                packet(kVideoPid, false, c.cc + 1, "tail") + packet(kVideoPid, true, c.cc + 2, pes(0xE0, 9, -1, "v")),
            &r);
        EXPECT_EQ(r, 0) << c.cc;
        ASSERT_TRUE(s.parser.aac) << c.cc;
        EXPECT_EQ(s.parser.aac->data, "a");
        ASSERT_TRUE(s.parser.h264) << c.cc;
        EXPECT_EQ(s.parser.h264->data, "v");
        if (c.log) {
            EXPECT_EQ(count_of(out, c.log), 1) << out;
        } else {
            EXPECT_EQ(out.find("drop"), std::string::npos) << out;
        }
    }
}

TEST(TsDemux, RecordsAreRecycledFrontFirst) {
    Sink s;
    ASSERT_EQ(s.feed(tables() + packet(kVideoPid, true, 0, pes(0xE0, 1, -1, "a")) +
                     packet(kVideoPid, true, 1, pes(0xE0, 2, -1, "b"))),
              0);
    ASSERT_EQ(s.parser.free_list.size(), 1u);
    // This is the record that carried "a"; "b" is still open in another one.
    ts_media_data* recycled = s.parser.free_list.front();
    ASSERT_EQ(s.feed(packet(kVideoPid, true, 2, pes(0xE0, 3, -1, "c"))), 0);
    // The new start takes its record from the front of the list before "b" is drained, so "a"'s
    // record comes back. Its old data must be cleared, or this frame would read "ac".
    EXPECT_EQ(s.parser.h264, recycled);
    EXPECT_EQ(s.parser.h264->data, "c");
    // "b" was recycled after the parse and keeps its content until the record is used again.
    EXPECT_EQ(s.parser.free_list.front()->data, "b");
}

// A PAT packet with its pointer field or section length replaced.
std::string psi_with(int pointer, int section_length) {
    std::string p = packet(0, true, 1, pat({{1, kPmtPid}}));
    // Index of the pointer field, just after the adaptation field. Here the field length is 166,
    // so `hl` is 171. The cast matters because 166 would be negative as a signed char.
    const size_t hl = 5 + static_cast<uint8_t>(p[4]);
    p[hl] = static_cast<char>(pointer);
    // A negative value keeps the valid length, so a case can damage the pointer field alone.
    if (section_length >= 0) {
        p[hl + 2] = static_cast<char>(0xB0 | (section_length >> 8));
        p[hl + 3] = static_cast<char>(section_length & 0xFF);
    }
    return p;
}

TEST(TsDemux, MalformedPacketEndsTheBuffer) {
    using Mutate = std::function<std::string()>;
    const std::string video_start = packet(kVideoPid, true, 0, pes(0xE0, 1, -1, "v"));
    struct Case {
        const char* name;
        Mutate first;  // the packet that fails, after the tables
        // Null where the case checks just the return code and not the log.
        const char* log;
    } cases[] = {
        {"lost sync", [] { std::string p = packet(0x200, false, 0, "x"); p[0] = 0x46; return p; }, nullptr},
        {"transport error", [] { std::string p = packet(0x200, false, 0, "x"); p[1] |= 0x80; return p; }, nullptr},
        {"no adaptation nor payload", [] { std::string p = packet(0x200, false, 0, "x"); p[3] &= 0x0F; return p; }, nullptr},
        {"adaptation overrun", [] { std::string p = packet(0x200, false, 0, "", 2); p[4] = static_cast<char>(184); return p; }, nullptr},
        {"start without payload byte", [] { return packet(kVideoPid, true, 0, "", 3); }, nullptr},
        {"pointer overrun", [] { return psi_with(200, -1); }, nullptr},
        {"pat section too long", [] { return psi_with(0, 0xFFF); }, nullptr},
        {"pes start code", [] { return packet(kVideoPid, true, 0, mtest::bytes({0, 0, 2, 0xE0, 0, 0, 0x80, 0x80, 5}) + "zzzzz"); },
         "srt( test ) parse_ts_pes start_code_prefix error."},
        {"pes header beyond packet", [] { return packet(kVideoPid, true, 0, pes(0xE0, 1, -1, "", 250).substr(0, 40)); },
         "srt( test ) bad h264 ts stream"},
    };
    // Each fault breaks one bound or flag. An adaptation length of 184 needs 4 + 1 + 184 = 189
    // bytes, one too many, and a PES header claiming 9 + 255 bytes cannot fit in a packet.
    for (const Case& c : cases) {
        Sink s;
        // The tables go in a call of their own, so they are in place for the later calls and the
        // -1 below comes from the faulty packet.
        ASSERT_EQ(s.feed(tables()), 0);
        // the packet after the faulty one is not looked at
        const std::string msg = c.first() + packet(kAudioPid, true, 0, pes(0xC0, 1, -1, "a"));
        int r = 0;
        const std::string out = capture_feed(s, msg, &r);
        EXPECT_EQ(r, -1) << c.name;
        EXPECT_EQ(s.parser.aac, nullptr) << c.name;
        if (c.log) {
            EXPECT_NE(out.find(c.log), std::string::npos) << c.name << ": " << out;
        }
        // the parser stays usable
        EXPECT_EQ(s.feed(video_start), 0) << c.name;
        EXPECT_NE(s.parser.h264, nullptr) << c.name;
    }
}

// ------------------------------------------------------------ ffmpeg streams

struct TsCase {
    const char* name;
    const char* encoder;  // needed by the case
    const char* args;
    uint32_t video_type;
    // Expected to be true where a fixed mux rate makes ffmpeg pad the stream with PID 0x1FFF.
    bool null_packets;
};

class TsStream : public ::testing::TestWithParam<TsCase> {};

struct ProbePacket {
    int64_t pts, dts;
    size_t size;
};

// ADTS frame lengths of an AAC PES payload
std::vector<size_t> adts_frames(const std::string& d) {
    std::vector<size_t> out;
    size_t i = 0;
    while (i + 7 <= d.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(d.data() + i);
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) break;
        // A 13-bit length, header included, spread over three bytes: low bits 0 in `p[3]`, 0x2E in
        // `p[4]` and 0x7F in `p[5]` give 368 + 3 = 371.
        const size_t len = ((p[3] & 0x03u) << 11) | (static_cast<size_t>(p[4]) << 3) | (p[5] >> 5);
        // A length below the 7-byte header is invalid, and 0 would keep the loop from advancing.
        if (len < 7 || i + len > d.size()) break;
        out.push_back(len);
        i += len;
    }
    if (i != d.size()) out.push_back(0);  // marks a payload that is not whole ADTS frames
    return out;
}

TEST_P(TsStream, FramesMatchTheProbe) {
    const TsCase& c = GetParam();
    // Skips where ffmpeg lacks an encoder, so a pass on such a machine says nothing about this
    // case.
    if (!mtest::have_encoder(c.encoder) || !mtest::have_encoder("aac")) GTEST_SKIP() << "no " << c.encoder;
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string ts = dir.file("a.ts");
    const std::string enc = std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                                        "sine=frequency=440:sample_rate=44100 -t 2 -pix_fmt yuv420p ") +
                            c.args + " -c:a aac -b:a 64k -f mpegts '" + ts + "'";
    ASSERT_TRUE(mtest::run(enc)) << enc;
    const std::string bytes = mtest::read_file(ts);
    ASSERT_EQ(bytes.size() % 188, 0u);

    size_t nulls = 0;
    for (size_t i = 0; i + 188 <= bytes.size(); i += 188)
        nulls += ((static_cast<uint8_t>(bytes[i + 1]) & 0x1F) << 8 | static_cast<uint8_t>(bytes[i + 2])) == 0x1FFF;
    EXPECT_EQ(nulls > 0, c.null_packets);

    Sink s;
    // Seven packets per call, so frames cross call boundaries and the parser must carry open ones
    // over. The last piece may be shorter but is still whole packets, as checked above.
    for (size_t i = 0; i < bytes.size(); i += 1316) ASSERT_EQ(s.feed(bytes.substr(i, 1316)), 0) << "at " << i;

    Json::Value root;
    {
        std::istringstream in(mtest::capture("ffprobe -v error -show_entries packet=stream_index,pts,dts,size:stream=index,codec_type -of json '" + ts + "'"));
        Json::CharReaderBuilder b;
        std::string err;
        ASSERT_TRUE(Json::parseFromStream(b, in, &root, &err)) << err;
    }
    std::map<int, std::string> kinds;
    for (const auto& st : root["streams"]) kinds[st["index"].asInt()] = st["codec_type"].asString();
    std::vector<ProbePacket> video, audio;
    for (const auto& p : root["packets"]) {
        // ffprobe writes `size` as a JSON string but the times as numbers, hence the separate
        // conversion.
        ProbePacket pp{p["pts"].asInt64(), p["dts"].asInt64(), static_cast<size_t>(mtest::to_int(p["size"]))};
        (kinds[p["stream_index"].asInt()] == "video" ? video : audio).push_back(pp);
    }
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());

    std::vector<const Frame*> vframes, aframes;
    for (const Frame& f : s.frames) (f.type == kTsStreamAac ? aframes : vframes).push_back(&f);
    // The last video frame has no successor, so it is fetched from the slot of its codec.
    ts_media_data* vslot = c.video_type == kTsStreamH265 ? s.parser.h265 : s.parser.h264;
    ASSERT_TRUE(vslot);
    ASSERT_TRUE(s.parser.aac);

    // every PES but the last of each stream has left the demuxer
    ASSERT_EQ(vframes.size() + 1, video.size());
    for (size_t i = 0; i < vframes.size(); ++i) {
        EXPECT_EQ(vframes[i]->type, c.video_type);
        EXPECT_EQ(vframes[i]->pts, video[i].pts) << i;
        EXPECT_EQ(vframes[i]->dts, video[i].dts) << i;
        // the decoder's parser may move the first zero of a 4-byte start code
        // to the access unit before it
        EXPECT_LE(std::max(vframes[i]->data.size(), video[i].size) - std::min(vframes[i]->data.size(), video[i].size), 1u)
            << i;
        // Accepts both start code forms: three zeros open the 4-byte one, 00 00 01 the 3-byte one.
        EXPECT_EQ(vframes[i]->data.compare(0, 3, std::string("\0\0\0", 3)) == 0 ||
                      vframes[i]->data.compare(0, 3, std::string("\0\0\1", 3)) == 0,
                  true);
    }
    // byte for byte the elementary stream that ffmpeg itself takes out
    const std::string es = dir.file("a.es");
    ASSERT_TRUE(mtest::run("ffmpeg -v error -y -i '" + ts + "' -map 0:v -c copy -f " +
                           (c.video_type == kTsStreamH265 ? "hevc" : "h264") + " '" + es + "'"));
    std::string ours;
    for (const Frame* f : vframes) ours += f->data;
    // Without the frame still held by the parser the stream would end one access unit early.
    ours += vslot->data;
    EXPECT_TRUE(ours == mtest::read_file(es)) << ours.size() << " bytes";
    // Frames leave in decoding order, so a PTS that falls from one to the next proves reordering.
    // Without it the PTS and DTS checks above would say little.
    EXPECT_NE(std::adjacent_find(vframes.begin(), vframes.end(),
                                 [](const Frame* a, const Frame* b) { return a->pts > b->pts; }),
              vframes.end())
        << "B-frames expected";

    // Index of the next ffprobe audio packet, carried across PES packets. A PES time belongs to
    // its first AAC frame, so `pts` is compared before `k` moves on.
    size_t k = 0;
    std::vector<std::pair<const std::string*, int64_t>> aes;
    for (const Frame* f : aframes) aes.push_back({&f->data, f->pts});
    aes.push_back({&s.parser.aac->data, s.parser.aac->PTS});
    for (auto [data, pts] : aes) {
        ASSERT_LT(k, audio.size());
        EXPECT_EQ(pts, audio[k].pts) << k;
        for (size_t len : adts_frames(*data)) {
            ASSERT_LT(k, audio.size());
            EXPECT_EQ(len, audio[k].size) << k;
            ++k;
        }
    }
    // Catches audio packets that ffprobe saw but the demuxer did not deliver.
    EXPECT_EQ(k, audio.size());
}

// The last argument names each run after its case; gtest accepts just letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, TsStream,
    ::testing::Values(TsCase{"h264_aac", "libx264", "-c:v libx264 -bf 3 -g 25", kTsStreamH264, false},
                      TsCase{"h265_aac", "libx265", "-c:v libx265 -x265-params log-level=none:bframes=3:keyint=25",
                             kTsStreamH265, false},
                      TsCase{"h264_muxrate", "libx264", "-c:v libx264 -bf 2 -g 25 -muxrate 4M", kTsStreamH264, true}),
    [](const ::testing::TestParamInfo<TsCase>& i) { return std::string(i.param.name); });

}  // namespace
