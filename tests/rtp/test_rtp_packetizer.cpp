/*
 * Checks RTP packing first byte by byte and then with a real stream. The early tests call the
 * RTPEncoder functions on made-up units and compare sizes, headers and refusals at the edges. The
 * later ones share one x264 stream from h264_fixture, which packetise turns into RTP packets: one
 * test shuffles these and rebuilds the access units through RTPStream, the other sends them to an
 * ffmpeg process over UDP and counts the frames it wrote. Without a working ffmpeg the later tests
 * are skipped.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "media/annexb.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/rtp_reorder.h"
#include "tests/rtp/rtp_packet_util.h"

using namespace Ferrolite;

namespace {

// The pattern repeats only every 256 bytes, so a lost or moved byte shows up in comparisons. n
// must be at least 1, as byte 0 is overwritten with the header.
std::string unit(size_t n, uint8_t header) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    s[0] = static_cast<char>(header);
    return s;
}

// Only a pointer to u is stored, so u must outlive the state. frame_end is set, which asks for the
// marker on the last packet.
send_rtp_data state(const std::string& u, uint8_t pt = 96) {
    send_rtp_data d;
    d.payload_type = pt;
    d.ssrc = 0x0BADF00D;
    d.timestamp = 123456;
    d.data = reinterpret_cast<const uint8_t*>(u.data());
    d.length = u.size();
    d.frame_end = 1;
    return d;
}

const uint8_t* bytes_of(const udp_event& e) { return reinterpret_cast<const uint8_t*>(e.data); }

}  // namespace

// The limit covers what follows the 12-byte RTP header. An FU-A spends 2 of the 1460 bytes on its
// own headers and drops the NAL header, leaving 1458: 5000 gives 4999 = 3 * 1458 + 625. A unit of
// 1459 would fill exactly one fragment, which may not be start and end at once, so it goes out
// whole.
TEST(RtpPacketizer, H264SplitSizes) {
    struct Case {
        size_t len;
        std::vector<size_t> fragments;  // NAL payload bytes per FU-A; empty = single packet
    } cases[] = {
        {1448, {}},
        // what one fragment would carry goes as a single packet instead
        {1449, {}},
        {1459, {}},
        {1460, {1458, 1}},
        {5000, {1458, 1458, 1458, 625}},
        {2917, {1458, 1458}},
        {2918, {1458, 1458, 1}},
    };
    std::vector<udp_event> out(8);
    for (const Case& c : cases) {
        std::string u = unit(c.len, 0x65);
        send_rtp_data d = state(u);
        int n = RTPEncoder::pack_h264(d, out.data(), 1460);
        if (c.fragments.empty()) {
            ASSERT_EQ(n, 1) << c.len;
            EXPECT_EQ(out[0].length, c.len + 12);
            EXPECT_EQ(bytes_of(out[0])[1], 0x80 | 96);
            EXPECT_EQ(std::memcmp(out[0].data + 12, u.data(), c.len), 0);
            continue;
        }
        ASSERT_EQ(n, int(c.fragments.size())) << c.len;
        // Fragments leave out the NAL header byte, so it is put back before the pieces are joined.
        std::string rebuilt(1, u[0]);
        for (int i = 0; i < n; ++i) {
            const uint8_t* b = bytes_of(out[i]);
            EXPECT_EQ(out[i].length, c.fragments[i] + 14);
            EXPECT_EQ(b[0], 0x80);
            EXPECT_EQ(b[12], 0x7C);  // FU indicator of 0x65
            // The FU header repeats the NAL type, 5, and adds 0x80 on the first and 0x40 on the
            // last fragment.
            uint8_t fu = 0x05 | (i == 0 ? 0x80 : 0) | (i == n - 1 ? 0x40 : 0);
            EXPECT_EQ(b[13], fu);
            EXPECT_EQ((b[1] & 0x80) != 0, i == n - 1);
            EXPECT_EQ(rd32(b + 8), 0x0BADF00Du);
            rebuilt.append(out[i].data + 14, c.fragments[i]);
        }
        EXPECT_EQ(rebuilt, u);
    }
    std::string u = unit(5000, 0x41);
    send_rtp_data d = state(u);
    d.frame_end = 0;
    int n = RTPEncoder::pack_h264(d, out.data(), 1460);
    // With frame_end clear even the last fragment carries no marker, since more of the frame is to
    // come.
    for (int i = 0; i < n; ++i) EXPECT_EQ(bytes_of(out[i])[1] & 0x80, 0);
    d.length = 0;
    EXPECT_EQ(RTPEncoder::pack_h264(d, out.data(), 1460), -1);
    d.length = 10;
    // The limit is checked on its own: 2 leaves no room for data after the FU headers, and 5000 is
    // refused although the unit has just 10 bytes.
    EXPECT_EQ(RTPEncoder::pack_h264(d, out.data(), 2), -1);
    EXPECT_EQ(RTPEncoder::pack_h264(d, out.data(), 5000), -1);
}

// H.265 has a two-byte NAL header and three bytes of fragment headers, so 1457 bytes fit: 2998 = 2
// * 1457 + 84. The first header byte becomes type 49, 49 << 1 = 0x62, and the real type 19 moves
// to the third byte, as 0x93 with the start bit, 0x13 in the middle and 0x53 with the end bit.
TEST(RtpPacketizer, H265Fragments) {
    std::string u = unit(3000, 19 << 1);
    u[1] = 0x01;
    send_rtp_data d = state(u);
    std::vector<udp_event> out(4);
    ASSERT_EQ(RTPEncoder::pack_h265(d, out.data(), 1460), 3);
    size_t sizes[] = {1457, 1457, 84};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].length, sizes[i] + 15);
        EXPECT_EQ(bytes_of(out[i])[12], 0x62);
        EXPECT_EQ(bytes_of(out[i])[13], 0x01);
    }
    EXPECT_EQ(bytes_of(out[0])[14], 0x93);
    EXPECT_EQ(bytes_of(out[1])[14], 0x13);
    EXPECT_EQ(bytes_of(out[2])[14], 0x53);
    std::string small = unit(100, 1 << 1);
    d = state(small);
    ASSERT_EQ(RTPEncoder::pack_h265(d, out.data(), 1460), 1);
    EXPECT_EQ(out[0].length, 112);
    // One byte cannot hold the two-byte NAL header, so the unit is refused.
    std::string one(1, '\x02');
    d = state(one);
    EXPECT_EQ(RTPEncoder::pack_h265(d, out.data(), 1460), -1);
    // never a lone fragment with both the start and the end bit
    for (size_t len : {1449u, 1459u}) {
        std::string u2 = unit(len, 1 << 1);
        d = state(u2);
        ASSERT_EQ(RTPEncoder::pack_h265(d, out.data(), 1460), 1) << len;
        EXPECT_EQ(out[0].length, len + 12);
    }
    // Without its header this unit has 1458 bytes, one more than a fragment takes, which makes it
    // the shortest that is split.
    std::string edge = unit(1460, 1 << 1);
    d = state(edge);
    ASSERT_EQ(RTPEncoder::pack_h265(d, out.data(), 1460), 2);
    EXPECT_EQ(bytes_of(out[0])[14], 0x81);
    EXPECT_EQ(bytes_of(out[1])[14], 0x41);
}

TEST(RtpPacketizer, AudioPackets) {
    udp_event out;
    std::string aac = unit(371, 0x21);
    send_rtp_data d = state(aac, 97);
    d.aseq = 77;
    ASSERT_EQ(RTPEncoder::pack_aac(d, out), 0);
    EXPECT_EQ(out.length, 387);
    const uint8_t* b = bytes_of(out);
    EXPECT_EQ(b[1], 0x80 | 97);
    EXPECT_EQ(rd16(b + 2), 77);
    // The first two bytes give the length of the AU headers in bits, 16. The size sits in the
    // upper 13 bits of the next two: 371 << 3 = 0x0B98.
    EXPECT_EQ(b[12], 0x00);
    EXPECT_EQ(b[13], 0x10);
    EXPECT_EQ(b[14], 0x0B);
    EXPECT_EQ(b[15], 0x98);
    std::string big = unit(1485, 0x21);
    d = state(big, 97);
    // With 16 bytes of headers the frame would need 1501 bytes. The 5 shows that a refused pack
    // leaves the record's length untouched.
    out.length = 5;
    EXPECT_EQ(RTPEncoder::pack_aac(d, out), -1);
    EXPECT_EQ(out.length, 5);

    std::string pcm = unit(160, 0xFF);
    d = state(pcm, 0);
    ASSERT_EQ(RTPEncoder::pack_pcm(d, out), 0);
    EXPECT_EQ(out.length, 172);
    // PCM packets carry no marker even though state() sets frame_end, while the AAC packet above
    // does.
    EXPECT_EQ(bytes_of(out)[1], 0);
    std::string opus = unit(1489, 0xFF);
    d = state(opus, 111);
    EXPECT_EQ(RTPEncoder::pack_opus(d, out), -1);
}

TEST(RtpPacketizer, ParameterSets) {
    udp_event out;
    send_rtp_data d;
    d.payload_type = 96;
    d.vseq = 9;
    d.sps = unit(25, 0x67);
    d.pps = unit(4, 0x68);
    ASSERT_EQ(RTPEncoder::pack_sps(d, out), 0);
    // 12 header bytes, 1 for the STAP-A header, and a two-byte size before each set: 12 + 1 + 2 +
    // 25 + 2 + 4 = 46.
    EXPECT_EQ(out.length, 46);
    const uint8_t* b = bytes_of(out);
    EXPECT_EQ(b[1], 96);
    EXPECT_EQ(rd16(b + 2), 9);
    EXPECT_EQ(b[12], 0x78);
    EXPECT_EQ(rd16(b + 13), 25);
    EXPECT_EQ(rd16(b + 15 + 25), 4);

    // A VPS switches the packing to H.265: a two-byte aggregation header of type 48 (48 << 1 =
    // 0x60) and three sized units. It has to be cleared again to get back to H.264.
    d.vps = unit(20, 0x40);
    ASSERT_EQ(RTPEncoder::pack_sps(d, out), 0);
    EXPECT_EQ(out.length, 12 + 2 + 6 + 25 + 4 + 20);
    EXPECT_EQ(b[12], 0x60);
    EXPECT_EQ(b[13], 0x01);

    d.vps.clear();
    d.sps = unit(1480, 0x67);
    out.length = 3;
    EXPECT_EQ(RTPEncoder::pack_sps(d, out), -1);
    EXPECT_EQ(out.length, 3);
}

TEST(RtpPacketizer, Vp8Descriptors) {
    std::vector<udp_event> out(4);
    std::string small = unit(100, 0x10);
    send_rtp_data d = state(small, 98);
    ASSERT_EQ(RTPEncoder::pack_vp8(d, out.data(), 1460), 1);
    EXPECT_EQ(out[0].length, 113);
    EXPECT_EQ(bytes_of(out[0])[12], 0x10);
    std::string frame = unit(3000, 0x10);
    d = state(frame, 98);
    d.frame_end = 0;  // not used for VP8
    // The descriptor takes one byte, which leaves 1459 for data. Its 0x10 marks the start of the
    // partition, so it appears on the first packet alone, and the marker goes on the last whatever
    // frame_end says.
    ASSERT_EQ(RTPEncoder::pack_vp8(d, out.data(), 1460), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bytes_of(out[i])[12], i == 0 ? 0x10 : 0x00);
        EXPECT_EQ((bytes_of(out[i])[1] & 0x80) != 0, i == 2);
    }
    EXPECT_EQ(out[2].length, 3000 - 2 * 1459 + 13);
    d.length = 0;
    // An empty VP8 frame gives 0 packets, not -1 as with H.264.
    EXPECT_EQ(RTPEncoder::pack_vp8(d, out.data(), 1460), 0);
}

// ---------------------------------------------------------------------------
// Real data: an x264 stream made at run time

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen name into its argument, so this must be a writable array. On
        // failure path stays empty, and the destructor then removes nothing.
        char t[] = "/tmp/lumen_rtp_XXXXXX";
        if (mkdtemp(t)) path = t;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Returns standard output only; the exit status is dropped. A command that fails without output
// gives an empty string, which atoi in the callers reads as 0 frames.
std::string run_out(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

using AccessUnit = std::vector<std::string>;

// Splits an Annex B stream into access units: one starts at an AUD, SEI or
// parameter set, or at a slice with first_mb_in_slice 0, once the current
// unit holds a slice.
std::vector<AccessUnit> access_units(const std::string& annexb) {
    std::deque<annex_data> nals;
    std::vector<AccessUnit> aus;
    if (!avc_get_annexb(annexb.data(), annexb.size(), nals)) return aus;
    bool has_slice = false;
    for (const annex_data& n : nals) {
        if (n.size <= 0) continue;
        uint8_t t = n.data[0] & 0x1F;
        bool slice = t >= 1 && t <= 5;
        // first_mb_in_slice is the first field of the slice header in Exp-Golomb code, where 0 is
        // the single bit 1. A set top bit after the NAL header thus means the first slice of a
        // picture.
        bool starts = (t == 9 || t == 7 || t == 8 || t == 6) || (slice && n.size > 1 && (n.data[1] & 0x80));
        // For SPS, PPS, SEI, IDR, P the first four form one unit, because no slice has been seen
        // until the IDR, and the P slice opens the next.
        if (aus.empty() || (has_slice && starts)) {
            aus.emplace_back();
            has_slice = false;
        }
        // The bytes are copied because the list entries point into the stream, which the callers
        // may drop.
        aus.back().emplace_back(n.data, n.size);
        if (slice) has_slice = true;
    }
    return aus;
}

struct Fixture {
    TempDir dir;
    std::string file;
    std::vector<AccessUnit> aus;
    std::string sps, pps;
    int frames = 0;
    bool ok = false;
};

Fixture& h264_fixture() {
    static Fixture f;
    // made is set before the work, so a failed encode is not tried again and each later caller
    // gets the same fixture with ok still false. The directory lives until the program ends.
    static bool made = false;
    if (made) return f;
    made = true;
    f.file = f.dir.path + "/src.h264";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx264 "
                      "-pix_fmt yuv420p -g 12 -bf 0 -f h264 '" + f.file + "' >/dev/null 2>&1";
    if (f.dir.path.empty() || std::system(cmd.c_str()) != 0) return f;
    f.aus = access_units(slurp(f.file));
    for (auto& au : f.aus)
        for (auto& n : au) {
            // Only the first SPS and PPS are kept; packetise sends these in place of the sets
            // found in later units.
            if ((n[0] & 0x1F) == 7 && f.sps.empty()) f.sps = n;
            if ((n[0] & 0x1F) == 8 && f.pps.empty()) f.pps = n;
        }
    f.frames = std::atoi(run_out("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                 "stream=nb_read_frames -of csv=p=0 '" + f.file + "'").c_str());
    f.ok = !f.aus.empty() && !f.sps.empty() && !f.pps.empty() && f.frames > 0;
    return f;
}

// Every access unit as RTP: parameter sets aggregated in one STAP-A, the
// other NAL units single or FU-A; sequence numbers and marker stamped per
// packet as the sender does.
std::vector<std::string> packetise(const Fixture& f, uint16_t first_seq) {
    std::vector<std::string> pkts;
    std::vector<udp_event> cache(64);
    uint16_t seq = first_seq;
    uint32_t ts = 90000;
    for (const AccessUnit& au : f.aus) {
        std::vector<const std::string*> rest;
        bool sets = false;
        for (const std::string& n : au) {
            uint8_t t = n[0] & 0x1F;
            if (t == 7 || t == 8) sets = true;
            else rest.push_back(&n);
        }
        send_rtp_data d;
        d.payload_type = 96;
        d.ssrc = 0x5EED;
        d.timestamp = ts;
        if (sets) {
            d.sps = f.sps;
            d.pps = f.pps;
            d.vseq = seq++;
            udp_event e;
            if (RTPEncoder::pack_sps(d, e) == 0) pkts.emplace_back(e.data, e.length);
        }
        for (size_t i = 0; i < rest.size(); ++i) {
            d.data = reinterpret_cast<const uint8_t*>(rest[i]->data());
            d.length = rest[i]->size();
            // The last NAL unit of the access unit ends the frame, so only its final packet may
            // get the marker.
            d.frame_end = i + 1 == rest.size();
            // Dividing by 1000 instead of 1458 overestimates the fragments, so the cache is large
            // enough: 5000 bytes reserve 7 records and use 4.
            if (cache.size() < d.length / 1000 + 2) cache.resize(d.length / 1000 + 2);
            int n = RTPEncoder::pack_h264(d, cache.data(), 1460);
            for (int k = 0; k < n; ++k) {
                // The packer leaves numbering to the sender. Numbers run on across frames and wrap
                // from 65535 to 0 through the 16-bit type.
                wr16(cache[k].data + 2, seq++);
                cache[k].data[1] = static_cast<char>((cache[k].data[1] & 0x7F) |
                                                     ((k == n - 1 && d.frame_end) ? 0x80 : 0));
                pkts.emplace_back(cache[k].data, cache[k].length);
            }
        }
        // 25 frames a second on the 90 kHz clock are 3600 ticks apart. The stream has no B frames,
        // so decoding order is also display order.
        ts += 3600;
    }
    return pkts;
}

}  // namespace

TEST(RtpPacketizer, RealStreamRoundTrip) {
    Fixture& f = h264_fixture();
    if (!f.ok) GTEST_SKIP() << "ffmpeg with libx264 not available";
    std::vector<std::string> pkts = packetise(f, 65500);  // crosses the wrap
    // swap neighbours now and then, as a network might
    for (size_t i = 3; i + 1 < pkts.size(); i += 7) std::swap(pkts[i], pkts[i + 1]);

    RTPStream s;
    s.set_type(kMediaH264);
    std::map<uint32_t, AccessUnit> got;
    std::vector<media_data*> units;
    // The units belong to the stream: their bytes are copied and each is handed back through
    // put_media_cache before the list is cleared.
    auto drain = [&] {
        s.get_media_data(units);
        for (auto* m : units) {
            got[m->timestamp].push_back(m->data);
            s.put_media_cache(m);
        }
        units.clear();
    };
    uint16_t seq = 0;
    for (const std::string& p : pkts) {
        s.put_data(rtptest::event(p), 100000);
        seq = rd16(p.data() + 2);
        drain();
    }
    // two later frames push the last one out
    for (uint32_t k = 1; k <= 2; ++k) {
        // The filler packets hold an access unit delimiter and have timestamps beyond the last
        // real frame, so they cannot mix with the units compared below.
        s.put_data(rtptest::event(rtptest::rtp(96, ++seq, 90000 + 3600 * uint32_t(f.aus.size() + k), "\x09\xF0", 0x5EED)), 100000);
        drain();
    }
    drain();
    ASSERT_GE(got.size(), f.aus.size());
    uint32_t ts = 90000;
    // Equality covers order and bytes. It holds because packetise sends the SPS and PPS ahead of
    // the other NAL units, which is also their place in the encoded units.
    for (size_t i = 0; i < f.aus.size(); ++i, ts += 3600) ASSERT_EQ(got[ts], f.aus[i]) << "access unit " << i;
}

namespace {

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The socket is
// closed so that ffmpeg can bind the port; 0 means that no port was found.
uint16_t free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &l) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// A failed bind tells that someone holds the port. The probe closes its own socket at once, as it
// would otherwise keep ffmpeg out.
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

}  // namespace

TEST(RtpPacketizer, RealPeerReceivesEveryFrame) {
    Fixture& f = h264_fixture();
    if (!f.ok) GTEST_SKIP() << "ffmpeg with libx264 not available";
    uint16_t port = free_udp_port();
    while (port && (port & 1)) port = free_udp_port();  // RTP on an even port
    ASSERT_NE(port, 0);
    std::string sdp_path = f.dir.path + "/in.sdp", out_path = f.dir.path + "/out.h264",
                log_path = f.dir.path + "/ffmpeg.log";
    {
        // The inner block closes the file, so the SDP is fully written before ffmpeg starts. It
        // also hands over the parameter sets in base64.
        std::ofstream sdp(sdp_path);
        sdp << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=lumen\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
            << "m=video " << port << " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
            << "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" << base64_encode(f.sps) << ","
            << base64_encode(f.pps) << "\r\n";
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);  // keep the signals of timeout away from the test
        int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execlp("timeout", "timeout", "--foreground", "-s", "INT", "20", "ffmpeg", "-v", "info", "-nostdin", "-y", "-analyzeduration", "100000",
               "-protocol_whitelist", "file,udp,rtp", "-i", sdp_path.c_str(), "-c", "copy", "-f", "h264",
               out_path.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails. _exit skips static destructors, which in the child would
        // delete the fixture directory the parent still uses.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // UDP packets sent before ffmpeg has bound the port would be lost, so the sender waits up to
    // 10 seconds for it.
    while (!port_taken(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The result is kept and asserted only after the child has been stopped and waited for;
    // returning here would leave it running.
    bool listening = port_taken(port);

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::vector<std::string> pkts = packetise(f, 1000);
    for (size_t i = 0; listening && i < pkts.size(); ++i) {
        sendto(s, pkts[i].data(), pkts[i].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // A pause after every 8 packets lets the receiver empty its socket buffer, since UDP drops
        // what does not fit.
        if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // after its start ffmpeg takes one SIGINT as "finish": the output is
    // closed once its blocked read gives up (some 10 s)
    kill(pid, SIGINT);
    int status = 0;
    // The output is complete only once the child has ended, so the frames are counted after this
    // wait.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(listening) << "ffmpeg never opened the port";
    int frames = std::atoi(run_out("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 '" + out_path + "' 2>/dev/null").c_str());
    EXPECT_EQ(frames, f.frames) << slurp(log_path);
}
