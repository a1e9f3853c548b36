/*
 * Checks that RtpMaker cuts VP8 frames and H.264 NAL units into RTP packets that a receiver can
 * put back together. The size tests gather packets through the callback, compare header fields and
 * lengths with tables, and rejoin the payloads to match the input. The decode tests go further:
 * they encode a test clip with ffmpeg, packetize it, send the packets over loopback UDP to a
 * second ffmpeg, and compare the MD5 of each decoded frame with the source. These need ffmpeg and
 * skip themselves when the clip can't be encoded.
 */
#include "core/platform.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc/rtp_maker.h"
#include "tests/support/scratch.h"

namespace {

// One RTP packet with readers for its fixed 12-byte header: word(4) gives the timestamp and
// word(8) the SSRC, both big-endian. Nothing checks bounds, so a packet must hold the bytes asked
// for. Each byte is cast to unsigned before widening, because a signed char such as 0xA1 would
// otherwise spread its sign bit over the higher bytes.
struct Packet {
    std::string bytes;
    bool marker() const { return (static_cast<uint8_t>(bytes[1]) & 0x80) != 0; }
    uint8_t pt() const { return static_cast<uint8_t>(bytes[1]) & 0x7F; }
    uint16_t seq() const { return static_cast<uint16_t>((uint8_t(bytes[2]) << 8) | uint8_t(bytes[3])); }
    uint32_t word(size_t at) const {
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
               (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint8_t(bytes[at + 3]);
    }
    uint8_t at(size_t i) const { return static_cast<uint8_t>(bytes[i]); }
};

// The step of 13 is odd, so the pattern repeats only after 256 bytes. Neighbouring fragments of
// 1399 bytes therefore start at different points in it, and a lost, doubled or swapped fragment
// changes the rejoined text. The first byte is set apart because for H.264 it is the NAL header.
std::string bytes(size_t n, uint8_t first) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + 5);
    if (n) s[0] = static_cast<char>(first);
    return s;
}

struct Capture {
    RtpMaker maker;
    std::vector<Packet> out;
    Capture() {
        // The lambda holds this object's address, so a Capture has to stay where it was built; a
        // copy's callback would still fill the first one's vector. The bytes are copied out, so
        // the packets don't depend on the maker's buffer after the call.
        maker.packetCallback = [this](const uint8_t* d, size_t n) {
            out.push_back({std::string(reinterpret_cast<const char*>(d), n)});
        };
    }
};

}  // namespace

TEST(RtpMaker, ConstructedZeroed) {
    RtpMaker m;
    EXPECT_EQ(m.sequence, 0);
    EXPECT_EQ(m.ssrc, 0u);
    EXPECT_FALSE(m.packetCallback);
}

// frame length -> packet lengths and payload descriptors
TEST(RtpMaker, Vp8Sizes) {
    // A packet is 12 header bytes, 1 descriptor byte and the payload. The last packet may carry
    // 1400 payload bytes but an earlier one carries 1399: 2799 splits into 1399 + 1400, giving
    // 1412 and 1413, while 2800 needs a third packet with the 2 bytes left over, 15 in all.
    // Descriptor 0x10 marks the start of the frame and 0x00 a continuation.
    struct Case {
        size_t length;
        std::vector<size_t> sizes;
        std::vector<uint8_t> descriptors;
    } cases[] = {
        {1, {14}, {0x10}},
        {1400, {1413}, {0x10}},
        {1401, {1412, 15}, {0x10, 0x00}},
        {2799, {1412, 1413}, {0x10, 0x00}},
        {2800, {1412, 1412, 15}, {0x10, 0x00, 0x00}},
        // beyond sixteen fragments the descriptor stays a plain continuation
        {1399 * 20 + 7, std::vector<size_t>(20, 1412), std::vector<uint8_t>(20, 0x00)},
    };
    // Completes the 27987-byte case: twenty full packets, then one with the remaining 7 bytes, 7 +
    // 13 = 20. Only the first descriptor has the start bit.
    cases[5].sizes.push_back(20);
    cases[5].descriptors[0] = 0x10;
    cases[5].descriptors.push_back(0x00);
    for (const Case& c : cases) {
        Capture r;
        // Starting two below the 16-bit limit makes the longer cases run through 65534, 65535, 0,
        // so the wrap is tested too.
        r.maker.sequence = 65534;
        r.maker.ssrc = 0xA1B2C3D4;
        std::string f = bytes(c.length, 0x9D);
        r.maker.InputVp8Frame(reinterpret_cast<const uint8_t*>(f.data()), f.size(), 0x01020304);
        ASSERT_EQ(r.out.size(), c.sizes.size()) << c.length;
        std::string joined;
        for (size_t i = 0; i < r.out.size(); ++i) {
            const Packet& p = r.out[i];
            EXPECT_EQ(p.bytes.size(), c.sizes[i]) << c.length << " #" << i;
            EXPECT_EQ(p.at(0), 0x80);
            EXPECT_EQ(p.pt(), 100);
            EXPECT_EQ(p.marker(), i + 1 == r.out.size()) << c.length << " #" << i;
            EXPECT_EQ(p.seq(), static_cast<uint16_t>(65534 + i));
            EXPECT_EQ(p.word(4), 0x01020304u);
            EXPECT_EQ(p.word(8), 0xA1B2C3D4u);
            EXPECT_EQ(p.at(12), c.descriptors[i]) << c.length << " #" << i;
            joined += p.bytes.substr(13);
        }
        EXPECT_EQ(joined, f) << c.length;
    }
}

// NAL unit length -> packet lengths and FU headers (0 for a single packet)
TEST(RtpMaker, H264Sizes) {
    // Up to 1400 bytes the unit travels whole behind the 12-byte header. Above that its first byte
    // is dropped and the rest goes out in pieces of at most 1398 behind two FU bytes: 1401 leaves
    // 1400, cut into 1398 + 2, so 1412 and 16. In the FU header 0x80 marks the first piece, 0x40
    // the last, and the low five bits keep the NAL type, here 5.
    struct Case {
        size_t length;
        std::vector<size_t> sizes;
        std::vector<uint8_t> fu;
    } cases[] = {
        {1, {13}, {0}},
        {1400, {1412}, {0}},
        {1401, {1412, 16}, {0x85, 0x45}},
        {1 + 1398 + 1399, {1412, 1412, 15}, {0x85, 0x05, 0x45}},
        {1 + 1398 * 2, {1412, 1412}, {0x85, 0x45}},
    };
    for (const Case& c : cases) {
        Capture r;
        r.maker.sequence = 7;
        std::string nal = bytes(c.length, 0x65);  // nri 3, IDR slice
        r.maker.InputH264Frame(reinterpret_cast<const uint8_t*>(nal.data()), nal.size(), 90000);
        ASSERT_EQ(r.out.size(), c.sizes.size()) << c.length;
        std::string joined;
        for (size_t i = 0; i < r.out.size(); ++i) {
            const Packet& p = r.out[i];
            EXPECT_EQ(p.bytes.size(), c.sizes[i]) << c.length << " #" << i;
            EXPECT_EQ(p.marker(), i + 1 == r.out.size());
            EXPECT_EQ(p.seq(), 7 + i);
            EXPECT_EQ(p.word(4), 90000u);
            if (c.fu[i] == 0) {
                joined += p.bytes.substr(12);
                continue;
            }
            // The FU indicator keeps the top three bits of the NAL header and puts type 28 (FU-A)
            // in the low five: 0x60 | 28 = 0x7C.
            EXPECT_EQ(p.at(12), (0x65 & 0xE0) | 28);
            EXPECT_EQ(p.at(13), c.fu[i]) << c.length << " #" << i;
            // The original header byte is not in any fragment's payload, so it is put back once
            // before the pieces are joined.
            if (i == 0) joined += nal.substr(0, 1);
            joined += p.bytes.substr(14);
        }
        EXPECT_EQ(joined, nal) << c.length;
    }
}

// Length zero alone must stop the work, with a null pointer or a valid one, and must not use up a
// sequence number.
TEST(RtpMaker, EmptyInputGivesNothing) {
    Capture r;
    r.maker.InputVp8Frame(nullptr, 0, 1);
    r.maker.InputVp8Frame(reinterpret_cast<const uint8_t*>("x"), 0, 1);
    r.maker.InputH264Frame(nullptr, 0, 1);
    r.maker.InputH264Frame(reinterpret_cast<const uint8_t*>("x"), 0, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.maker.sequence, 0);
}

// Numbers are spent per packet even when no callback is set: 3000 VP8 bytes make 1399 + 1399 +
// 202, three packets, and 1401 H.264 bytes make two.
TEST(RtpMaker, NumbersAdvanceWithoutCallback) {
    RtpMaker m;
    std::string f = bytes(3000, 0x9D);
    m.InputVp8Frame(reinterpret_cast<const uint8_t*>(f.data()), f.size(), 0);
    m.InputH264Frame(reinterpret_cast<const uint8_t*>(f.data()), 1401, 0);
    EXPECT_EQ(m.sequence, 3 + 2);
}

namespace {

// RTP by convention takes an even port and leaves the next odd one to RTCP. Returns 0 when fifty
// tries give no even port.
uint16_t free_even_udp_port() {
    for (int tries = 0; tries < 50; ++tries) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        uint16_t port = 0;
        // The port in the address is still zero, so the kernel picks a free one and getsockname
        // reads it back.
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) == 0)
            port = ntohs(a.sin_port);
        close(s);
        if (port && (port & 1) == 0) return port;
    }
    return 0;
}

// Probes by binding, which fails while another socket holds the port. The probe socket is closed
// at once so that it doesn't keep the port from ffmpeg.
bool port_taken(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool taken = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(s);
    return taken;
}

// The frames' MD5 lines as ffmpeg decodes the file, timestamps left out.
std::vector<std::string> decoded_md5(const std::string& file) {
    // A framemd5 line is comma-separated with the hash last, and lines starting with # are
    // headers. Timestamps are dropped because the received stream needn't carry the same ones as
    // the source. If ffmpeg prints nothing, the list is empty.
    std::string text = scratch::capture("ffmpeg -v error -nostdin -i '" + file + "' -map 0:v -f framemd5 - 2>/dev/null");
    std::vector<std::string> md5;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t last = line.rfind(',');
        if (last != std::string::npos) md5.push_back(line.substr(last + 1));
    }
    return md5;
}

// ffmpeg receives the packets as described by an SDP of payload type 100
// and copies the stream into `out` in `format`.
bool ffmpeg_receive(const scratch::TempDir& dir, const std::string& rtpmap, const std::vector<std::string>& pkts,
                    const std::string& format, const std::string& out, std::string& log_text) {
    uint16_t port = free_even_udp_port();
    if (!port) return false;
    const std::string sdp_path = dir.file("in.sdp"), log_path = dir.file("ffmpeg.log");
    {
        // The inner scope closes the stream, so the SDP is fully on disk before the child starts
        // reading it. rtpmap may carry further SDP lines after its own, as the H.264 test does.
        std::ofstream sdp(sdp_path);
        sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=lumen\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            << "m=video " << port << " RTP/AVP 100\r\na=rtpmap:100 " << rtpmap << "\r\n";
    }
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setpgid(0, 0);
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        // timeout replaces the child and so keeps its pid, and it passes a SIGINT on to ffmpeg.
        // Its 20-second limit also ends an ffmpeg that is never interrupted.
        execlp("timeout", "timeout", "--foreground", "-s", "INT", "20", "ffmpeg", "-v", "info", "-nostdin", "-y",
               "-analyzeduration", "100000", "-reorder_queue_size", "0", "-protocol_whitelist", "file,udp,rtp", "-i",
               sdp_path.c_str(), "-c", "copy", "-f", format.c_str(), out.c_str(), static_cast<char*>(nullptr));
        // Reached only if the exec fails; _exit leaves without running the exit handlers inherited
        // from the test process.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // UDP packets sent before ffmpeg has bound its port would be lost, so sending waits until the
    // port is seen as taken, for up to ten seconds.
    while (!port_taken(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool listening = port_taken(port);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (size_t i = 0; listening && i < pkts.size(); ++i) {
        sendto(s, pkts[i].data(), pkts[i].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // A short pause after every eighth packet lets ffmpeg empty its socket buffer; a burst
        // that overflows it would be dropped silently.
        if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(s);
    // Leaves time for the last packets to be read. SIGINT then makes ffmpeg stop and finish its
    // output file, and waitpid must come before the log and output are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    log_text = scratch::read_file(log_path);
    return listening;
}

// Reads a little-endian number; the caller must make sure that four bytes are there.
uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) | (uint32_t(uint8_t(s[at + 2])) << 16) |
           (uint32_t(uint8_t(s[at + 3])) << 24);
}

}  // namespace

TEST(RtpMaker, Vp8DecodesFrameForFrame) {
    scratch::TempDir dir;
    const std::string src = dir.file("src.ivf");
    // a detailed picture at a high rate: the key frame spans many packets
    if (!scratch::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 1 -c:v libvpx -b:v 3M "
                      "-g 10 -auto-alt-ref 0 -f ivf '" + src + "'"))
        GTEST_SKIP() << "ffmpeg with libvpx not available";
    const std::string ivf = scratch::read_file(src);
    ASSERT_GT(ivf.size(), 32u);
    RtpMaker maker;
    maker.sequence = 65000;  // crosses the wrap
    maker.ssrc = 0x1234;
    std::vector<std::string> pkts;
    maker.packetCallback = [&](const uint8_t* d, size_t n) { pkts.emplace_back(reinterpret_cast<const char*>(d), n); };
    size_t pos = 32;  // file header
    uint32_t ts = 0;
    size_t frames = 0, largest = 0;
    // Each IVF frame has a 12-byte header: four bytes of size, then a timestamp that is skipped
    // here. A frame cut off by the end of the file ends the loop.
    while (pos + 12 <= ivf.size()) {
        uint32_t size = le32(ivf, pos);
        pos += 12;
        if (pos + size > ivf.size()) break;
        maker.InputVp8Frame(reinterpret_cast<const uint8_t*>(ivf.data() + pos), size, ts);
        largest = std::max<size_t>(largest, size);
        pos += size;
        // At 25 frames per second, one frame lasts 90000 / 25 = 3600 ticks of the RTP clock.
        ts += 3600;
        ++frames;
    }
    ASSERT_GT(largest, 1400u) << "no frame needs fragments";
    const std::string out = dir.file("out.ivf");
    std::string log;
    ASSERT_TRUE(ffmpeg_receive(dir, "VP8/90000", pkts, "ivf", out, log)) << "ffmpeg never opened the port";
    std::vector<std::string> want = decoded_md5(src), got = decoded_md5(out);
    // Confirms that the loop above found as many frames as ffmpeg decodes. The encoder's
    // -auto-alt-ref 0 matters here, since hidden reference frames would add stored frames that
    // show no picture.
    ASSERT_EQ(want.size(), frames);
    EXPECT_EQ(got, want) << log;
}

TEST(RtpMaker, H264DecodesFrameForFrame) {
    scratch::TempDir dir;
    const std::string src = dir.file("src.h264");
    // Without B-frames (-bf 0) the coding order is also the display order, so timestamps can
    // simply rise from picture to picture.
    if (!scratch::run("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 1 -c:v libx264 -b:v 3M "
                      "-pix_fmt yuv420p -g 10 -bf 0 -f h264 '" + src + "'"))
        GTEST_SKIP() << "ffmpeg with libx264 not available";
    const std::string annexb = scratch::read_file(src);
    // NAL units between start codes; an access unit starts at an AUD,
    // SEI, parameter set or the first slice of a picture
    std::vector<std::pair<size_t, size_t>> nals;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= annexb.size()) {
        if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                // A start code may be 00 00 00 01, and the search matches its last three bytes.
                // The extra zero would then be counted in the unit before; it can be trimmed
                // because a NAL unit never ends in a zero byte.
                if (end > start && annexb[end - 1] == 0) --end;
                nals.emplace_back(start, end - start);
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) nals.emplace_back(start, annexb.size() - start);
    RtpMaker maker;
    std::vector<std::string> pkts;
    maker.packetCallback = [&](const uint8_t* d, size_t n) { pkts.emplace_back(reinterpret_cast<const char*>(d), n); };
    uint32_t ts = 0;
    bool had_slice = false, fragmented = false;
    for (auto [at, len] : nals) {
        uint8_t type = annexb[at] & 0x1F;
        bool slice = type >= 1 && type <= 5;
        // The byte after a slice's NAL header begins with first_mb_in_slice in Exp-Golomb code,
        // where a leading 1 bit means zero: the slice opens a new picture.
        bool starts = type == 9 || type == 7 || type == 8 || type == 6 ||
                      (slice && len > 1 && (uint8_t(annexb[at + 1]) & 0x80));
        // The clock moves only once a slice has been seen, so the units leading up to a picture
        // share its timestamp: types 7, 8, 6, 5 all get 0, and a following type 1 that opens a
        // picture gets 3600.
        if (had_slice && starts) {
            ts += 3600;
            had_slice = false;
        }
        if (slice) had_slice = true;
        if (len > 1400) fragmented = true;
        maker.InputH264Frame(reinterpret_cast<const uint8_t*>(annexb.data() + at), len, ts);
    }
    ASSERT_TRUE(fragmented) << "no NAL unit needs fragments";
    const std::string out = dir.file("out.h264");
    std::string log;
    ASSERT_TRUE(ffmpeg_receive(dir, "H264/90000\r\na=fmtp:100 packetization-mode=1", pkts, "h264", out, log))
        << "ffmpeg never opened the port";
    std::vector<std::string> want = decoded_md5(src), got = decoded_md5(out);
    // One second at 25 frames per second. The fixed count also keeps two empty lists from passing
    // as equal.
    ASSERT_EQ(want.size(), 25u);
    EXPECT_EQ(got, want) << log;
}
