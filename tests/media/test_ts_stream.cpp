/*
 * Checks a packetiser that cuts one frame at a time into 188-byte packets and passes each to an
 * output callback. Packets collects them in memory, and the helpers below read header bits, clock
 * and payload back. Fixture builds a stream with the default payload writers, while other tests
 * leave parts out to see the calls refused. The caller writes PAT and PMT itself and sets the
 * clock through the parameters. The last tests send real frames through ffprobe and run the
 * built-in self test over a pipe.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "media/ts_stream.h"
#include "media_test_util.h"

namespace {

struct Packets {
    std::vector<std::string> list;
    // The packet is copied during the call, so the writer is free to reuse its buffer afterwards.
    static void out(void* user, const uint8_t* p, int n) {
        static_cast<Packets*>(user)->list.emplace_back(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
};

int pid_of(const std::string& p) { return ((uint8_t(p[1]) & 0x1F) << 8) | uint8_t(p[2]); }
bool pusi(const std::string& p) { return uint8_t(p[1]) & 0x40; }
int cc_of(const std::string& p) { return uint8_t(p[3]) & 0x0F; }
bool has_af(const std::string& p) { return uint8_t(p[3]) & 0x20; }
int af_len(const std::string& p) { return has_af(p) ? uint8_t(p[4]) : -1; }
// Four header bytes, or 5 plus the field length, as that length leaves out its own byte.
std::string payload_of(const std::string& p) { return p.substr(has_af(p) ? 5 + af_len(p) : 4); }
// The base has 33 bits: bytes 6 to 9 and the top bit of byte 10. Bytes 00 00 AF C8 7E give 0xAF *
// 512 + 0xC8 * 2 = 90000. Widening to 64 bits comes first, because byte 6 shifted by 25 does not
// fit in 32.
uint64_t pcr_base(const std::string& p) {
    const auto b = [&](int i) { return static_cast<uint64_t>(uint8_t(p[i])); };
    return (b(6) << 25) | (b(7) << 17) | (b(8) << 9) | (b(9) << 1) | (b(10) >> 7);
}

// The stream receives the address of sink, so a Fixture must not be copied or moved. The
// destructor body frees the stream while sink still exists.
struct Fixture {
    Packets sink;
    ts_stream* ts = nullptr;
    explicit Fixture(int64_t clock = 0) {
        ts_param p;
        p.pcr_clock = clock;
        p.user = &sink;
        p.output = &Packets::out;
        ts = ts_write_init(&p);
        ts_use_default_payloads(ts);
    }
    ~Fixture() { ts_write_free(ts); }
};

}  // namespace

TEST(TsStream, FrameCutsIntoPacketsEndingExactly) {
    // The clock stays at 90000 for the whole frame, so both packets carry the same PCR.
    Fixture f(90000);
    ASSERT_NE(f.ts, nullptr);
    std::string data;
    for (int i = 0; i < 170; ++i) data.push_back(static_cast<char>(i));
    ts_frame_info frame;
    frame.kind = 0;
    frame.time = 123456;
    frame.size = 170;
    frame.data = reinterpret_cast<const uint8_t*>(data.data());
    ASSERT_EQ(ts_write_frame(f.ts, &frame), 0);
    // 184 bytes to send: 176 after flags and PCR, then 8 after 168 stuffing bytes
    ASSERT_EQ(f.sink.list.size(), 2u);
    const std::string& a = f.sink.list[0];
    const std::string& b = f.sink.list[1];
    EXPECT_EQ(af_len(a), 7);
    // 4 + 1 + 175 = 180 bytes lie before the last 8 payload bytes. Of the 175, seven are flags and
    // PCR and 168 are stuffing.
    EXPECT_EQ(af_len(b), 175);
    EXPECT_TRUE(pusi(a));
    EXPECT_FALSE(pusi(b));
    for (const auto& p : f.sink.list) {
        EXPECT_EQ(p.size(), 188u);
        EXPECT_EQ(uint8_t(p[0]), 0x47);
        EXPECT_EQ(pid_of(p), 0x101);
        EXPECT_EQ(uint8_t(p[5]) & 0x50, 0x50);  // PCR and random access
        EXPECT_EQ(pcr_base(p), 90000u);
    }
    // Stuffing starts behind the packet header, the length byte, the flags and the PCR: 4 + 1 + 1
    // + 6 = 12.
    EXPECT_EQ(b.substr(12, 168), std::string(168, '\xFF'));
    const std::string pes = payload_of(a) + payload_of(b);
    ASSERT_EQ(pes.size(), 184u);
    // Start code and the stream id of the first audio stream.
    EXPECT_EQ(pes.substr(0, 4), std::string("\x00\x00\x01\xC0", 4));
    EXPECT_EQ((uint8_t(pes[7]) >> 6), 2);  // PTS only
    EXPECT_EQ(pes.substr(14), data);
}

TEST(TsStream, KindsKeepTheirOwnContinuityAndVideoGetsADelimiter) {
    Fixture f;
    // Frames without data still produce one packet each, which leaves exactly one counter value
    // per call.
    ts_frame_info audio, video;
    video.kind = 1;
    std::vector<int> a_cc, v_cc;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(ts_write_frame(f.ts, &audio), 0);
        ASSERT_EQ(ts_write_frame(f.ts, &video), 0);
    }
    // Kind 0 goes out on PID 0x101, so the other PID here is video.
    for (const auto& p : f.sink.list) (pid_of(p) == 0x101 ? a_cc : v_cc).push_back(cc_of(p));
    ASSERT_EQ(a_cc.size(), 20u);
    ASSERT_EQ(v_cc.size(), 20u);
    for (size_t i = 1; i < 20; ++i) {
        EXPECT_EQ(a_cc[i], (a_cc[i - 1] + 1) % 16);
        EXPECT_EQ(v_cc[i], (v_cc[i - 1] + 1) % 16);
    }
    // Audio was written first, so packet 1 is the first video packet: 14 header bytes and the 6 of
    // the delimiter.
    const std::string v = payload_of(f.sink.list[1]);
    ASSERT_EQ(v.size(), 20u);
    EXPECT_EQ(v.substr(14), std::string("\x00\x00\x00\x01\x09\xF0", 6));
}

TEST(TsStream, PsiPacketsAndIncompleteStreams) {
    Fixture f;
    ASSERT_EQ(ts_write_pat(f.ts), 0);
    ASSERT_EQ(ts_write_pmt(f.ts), 0);
    ASSERT_EQ(f.sink.list.size(), 2u);
    const std::string& pat = f.sink.list[0];
    EXPECT_EQ(pid_of(pat), 0);
    EXPECT_TRUE(pusi(pat));
    EXPECT_EQ(pat[4], 0);  // pointer_field
    // Eight header bytes and one program entry, without the CRC, which follows at byte 17.
    const std::string section = pat.substr(5, 12);
    EXPECT_EQ(section.substr(8, 4), std::string("\x00\x01\xF0\x00", 4));  // program 1 -> 0x1000
    // Here the CRC is worked out over the section alone and compared with the four stored bytes,
    // most significant first.
    const uint32_t crc = ts_crc32(reinterpret_cast<const uint8_t*>(section.data()), section.size());
    const std::string c = pat.substr(17, 4);
    EXPECT_EQ(crc, (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) | (uint8_t(c[2]) << 8) |
                       uint8_t(c[3]));
    EXPECT_EQ(pat.substr(21), std::string(188 - 21, '\xFF'));
    const std::string& pmt = f.sink.list[1];
    EXPECT_EQ(pid_of(pmt), 0x1000);
    EXPECT_EQ(uint8_t(pmt[5]), 0x02);

    ts_param p;
    // No output and no payload writers are set, so each of the write calls below must return -1.
    ts_stream* bare = ts_write_init(&p);
    ASSERT_NE(bare, nullptr);
    ts_frame_info frame;
    EXPECT_EQ(ts_write_pat(bare), -1);
    EXPECT_EQ(ts_write_pmt(bare), -1);
    EXPECT_EQ(ts_write_frame(bare, &frame), -1);
    EXPECT_EQ(ts_write_frame(f.ts, nullptr), -1);
    EXPECT_EQ(ts_write_pat(nullptr), -1);
    EXPECT_EQ(ts_write_init(nullptr), nullptr);
    ts_write_free(bare);
    // a payload writer that fails leaves nothing emitted
    const size_t before = f.sink.list.size();
    // Replaces the PES payload writer of a working stream. A lambda without captures converts to a
    // plain function pointer.
    f.ts->pes.payload = [](ts_packet_source*, const ts_frame_info*) { return -1; };
    EXPECT_EQ(ts_write_frame(f.ts, &frame), -1);
    EXPECT_EQ(f.sink.list.size(), before);
}

// H.264 and AAC from ffmpeg, written through the packetiser, read back by
// ffprobe frame for frame
TEST(TsStream, FfprobeReadsBackEveryFrame) {
    if (!mtest::have_encoder("libx264")) GTEST_SKIP() << "no libx264";
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string h264 = dir.file("v.h264"), aac = dir.file("a.aac"), out = dir.file("out.ts");
    // No B-frames, so units come in display order and their times can be computed from the index.
    ASSERT_TRUE(mtest::run("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -g 10 "
                           "-bf 0 -pix_fmt yuv420p -f h264 '" + h264 + "'"));
    ASSERT_TRUE(mtest::run("ffmpeg -v error -f lavfi -i sine=sample_rate=48000 -t 2 -c:a aac -f adts '" + aac +
                           "'"));
    struct Unit {
        int64_t pos, size;
    };
    // Lists where each coded frame lies in a file, as offset and size, so that frames can be cut
    // out without parsing the formats here.
    const auto units = [](const std::string& path) {
        std::vector<Unit> v;
        std::istringstream in(mtest::capture("ffprobe -v error -show_entries packet=pos,size -of csv=p=0 '" +
                                             path + "'"));
        std::string line;
        while (std::getline(in, line)) {
            const size_t comma = line.find(',');
            // A line without a comma holds no packet and is skipped.
            if (comma == std::string::npos) continue;
            // ffprobe lists size before pos whatever the order asked
            v.push_back({std::atoll(line.substr(comma + 1).c_str()), std::atoll(line.substr(0, comma).c_str())});
        }
        return v;
    };
    const std::string vbytes = mtest::read_file(h264), abytes = mtest::read_file(aac);
    const std::vector<Unit> vu = units(h264), au = units(aac);
    ASSERT_EQ(vu.size(), 50u);
    // Two seconds at 48 kHz make about 94 frames of 1024 samples.
    ASSERT_GT(au.size(), 80u);

    struct File {
        FILE* f;
        static void out(void* user, const uint8_t* p, int n) { fwrite(p, 1, static_cast<size_t>(n), static_cast<File*>(user)->f); }
    } file{fopen(out.c_str(), "wb")};
    ASSERT_NE(file.f, nullptr);
    ts_param p;
    p.user = &file;
    p.output = &File::out;
    ts_stream* ts = ts_write_init(&p);
    ASSERT_NE(ts, nullptr);
    ts_use_default_payloads(ts);
    // ts_write_frame emits only the frame's own packets, so the tables are written here, ahead of
    // the frames that need them.
    ASSERT_EQ(ts_write_pat(ts), 0);
    ASSERT_EQ(ts_write_pmt(ts), 0);
    size_t vi = 0, ai = 0;
    const int64_t base = 90000;
    while (vi < vu.size() || ai < au.size()) {
        const int64_t vt = base + static_cast<int64_t>(vi) * 3600;
        // 1024 samples at 48 kHz are exactly 1920 ticks of 90 kHz, so nothing is rounded.
        const int64_t at = base + static_cast<int64_t>(ai) * 1920;
        // Merges both lists by time, video first on a tie, and drains the other list when one is
        // used up. Video at 90000 is followed by audio at 90000 and 91920, then by video at 93600.
        const bool video = ai >= au.size() || (vi < vu.size() && vt <= at);
        ts_frame_info f;
        f.kind = video ? 1 : 0;
        const Unit& u = video ? vu[vi++] : au[ai++];
        const std::string& src = video ? vbytes : abytes;
        // Checks the reported range before a pointer into the file is formed from it.
        ASSERT_LE(u.pos + u.size, static_cast<int64_t>(src.size()));
        f.time = video ? vt : at;
        f.size = static_cast<int32_t>(u.size);
        f.data = reinterpret_cast<const uint8_t*>(src.data() + u.pos);
        // The clock runs 9000 ticks, 100 ms, behind the frame time, so a decoder has the frame
        // before it is due.
        ts->param.pcr_clock = f.time - 9000;
        ASSERT_EQ(ts_write_frame(ts, &f), 0);
    }
    ts_write_free(ts);
    // Closing flushes the last packets, which must happen before the tools open the file.
    fclose(file.f);

    const std::string errors = mtest::capture("ffmpeg -v error -i '" + out + "' -f null - 2>&1");
    EXPECT_EQ(errors, "");
    std::istringstream in(mtest::capture("ffprobe -v error -show_entries packet=codec_type,pts,size -of csv=p=0 '" +
                                         out + "'"));
    std::string line;
    size_t nv = 0, na = 0;
    while (std::getline(in, line)) {
        if (line.rfind("video", 0) == 0) {
            // each unit keeps its bytes, after the delimiter the packetiser adds
            std::vector<std::string> fields;
            std::istringstream cells(line);
            for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
            ASSERT_GE(fields.size(), 3u) << line;
            EXPECT_EQ(std::atoll(fields[1].c_str()), 90000 + static_cast<int64_t>(nv) * 3600) << line;
            // The six extra bytes are the delimiter put in front of each video frame.
            EXPECT_EQ(std::atoll(fields[2].c_str()), vu[nv].size + 6) << line;
            ++nv;
        } else if (line.rfind("audio", 0) == 0) {
            ++na;
        }
    }
    EXPECT_EQ(nv, vu.size());
    EXPECT_EQ(na, au.size());
}

TEST(TsStream, SelfTestWritesPsiThenBothKindsUntilOutputCloses) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With the signal ignored, writing to the closed pipe fails with an error that ts_main can
        // see, instead of killing the child.
        signal(SIGPIPE, SIG_IGN);
        dup2(fds[1], 1);
        // The child must drop its own read end. As long as it held one, the pipe would still have
        // a reader and the write would never fail.
        close(fds[0]);
        close(fds[1]);
        // _exit skips the exit handlers and buffered output copied from the parent. ts_main is
        // expected to return 1 once output fails, which becomes exit status 0.
        _exit(ts_main() == 1 ? 0 : 3);
    }
    // Without this the parent would hold a write end itself and never see end of file if the child
    // stopped early.
    close(fds[1]);
    std::string got;
    char buf[188 * 8];
    // A read may return any part of a packet, so bytes are gathered until 40 packets, 7520 bytes,
    // are there.
    while (got.size() < 188 * 40) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    // Closing the read end is what stops the child. It has to come before waitpid, or the child
    // could block on a full pipe and the wait would not end.
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GE(got.size(), 188u * 40);
    EXPECT_EQ(pid_of(got.substr(0, 188)), 0);
    EXPECT_EQ(pid_of(got.substr(188, 188)), 0x1000);
    // After the two tables the kinds alternate, one packet each, with video at the even places.
    for (size_t i = 2; i < 40; ++i) EXPECT_EQ(pid_of(got.substr(i * 188, 188)), i % 2 ? 0x101 : 0x100) << i;
}
