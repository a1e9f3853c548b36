// RTMP frames packetised by RTPEncoder and received by a real ffmpeg through
// the SDP the builders write; a capture socket gets a copy of every packet.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "core/config.h"
#include "media/annexb.h"
#include "media/avc.h"
#include "media/codec.h"
#include "media/shared_buffer.h"
#include "net/base_sock.h"
#include "rtp/rtp_packetizer.h"
#include "rtp/sdp_builder.h"
#include "tests/media/media_test_util.h"
#include "tests/rtp/peer_util.h"
#include "tests/rtp/rtp_test_util.h"
#include "tests/rtp/udp_test_util.h"

using namespace Ferrolite;

namespace {

// Reads RTP header fields straight from a captured datagram. Nothing checks the length, so the
// bytes must reach at least through the timestamp, eight bytes.
struct Packet {
    std::string bytes;
    // Byte 1 holds the marker in its top bit and the payload type in the other seven: 0xE0 is the
    // marker plus type 96.
    uint8_t pt() const { return static_cast<uint8_t>(bytes[1] & 0x7F); }
    bool marker() const { return (bytes[1] & 0x80) != 0; }
    uint16_t seq() const { return rd16(bytes.data() + 2); }
    uint32_t ts() const { return rd32(bytes.data() + 4); }
};

// One frame to send: its RTP time and its NAL units (video) or raw AU.
struct Frame {
    bool video{true};
    uint32_t rtp_ts{0};
    // Sender::send reads just units[0] of an audio frame, but walks the whole vector for video.
    std::vector<std::string> units;
};

// Writes the real port into a media line that the builder left at port 0. Without an exact
// "m=<media> 0 " match the text comes back unchanged, and ffmpeg would then not listen where the
// test sends.
std::string with_port(std::string sdp, const char* media, uint16_t port) {
    const std::string from = std::string("m=") + media + " 0 ";
    size_t at = sdp.find(from);
    if (at != std::string::npos) sdp.replace(at, from.size(), std::string("m=") + media + " " + std::to_string(port) + " ");
    return sdp;
}

// NAL units of an AVCC payload with 4-byte lengths
std::vector<std::string> avcc_units(const char* p, size_t n) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i + 4 <= n) {
        uint32_t len = rd32(reinterpret_cast<const uint8_t*>(p + i));
        i += 4;
        // i never exceeds n here, so n - i cannot wrap, while i + len could. A length that runs
        // past the end stops the walk and keeps the earlier units: 00 00 00 02 41 9A 00 00 00 09
        // 65 yields just 41 9A.
        if (len > n - i) break;
        out.emplace_back(p + i, len);
        i += len;
    }
    return out;
}

// Sends each packet twice, to the receiver's port and to its own capture socket, and owns both
// sockets. The sequence counters live in the caller's send_rtp_data, so one such record must serve
// a whole stream for the numbers to run on.
class Sender {
public:
    Sender(uint16_t video_port, uint16_t audio_port) : vport_(video_port), aport_(audio_port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        cap_ = udptest::client(100);
        int big = 8 << 20;
        // Linux grants this option to privileged processes. Elsewhere the call fails and the
        // default buffer stays, so draining after each frame also keeps the capture queue short.
        setsockopt(cap_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        // drain() depends on this: recv must return -1 on an empty queue instead of blocking.
        fcntl(cap_, F_SETFL, O_NONBLOCK);
    }
    ~Sender() {
        close(fd_);
        close(cap_);
    }

    // As a player's sender does: each packet numbered from the receiver's
    // counter, the marker only on the frame's last packet.
    void send(send_rtp_data& d, const Frame& f, bool h265) {
        d.timestamp = f.rtp_ts;
        if (!f.video) {
            d.data = reinterpret_cast<const uint8_t*>(f.units[0].data());
            d.length = f.units[0].size();
            // A failed ASSERT returns from send() alone, so the caller's loop goes on to the next
            // frame.
            ASSERT_EQ(RTPEncoder::pack_aac(d, recs_[0]), 0);
            // Bytes 2 and 3 of the RTP header hold the sequence number. It is written after
            // packing, and the counter moves once per packet.
            wr16(recs_[0].data + 2, d.aseq++);
            out(recs_[0], aport_);
            drain();
            return;
        }
        // The parameter sets go out once per Sender, with the first frame's timestamp and from the
        // same counter as the slices. check_stream therefore sees them as part of that frame and
        // expects their marker to be clear.
        if (!sps_sent_) {
            ASSERT_EQ(RTPEncoder::pack_sps(d, recs_[0]), 0);
            wr16(recs_[0].data + 2, d.vseq++);
            out(recs_[0], vport_);
            sps_sent_ = true;
        }
        const int limit = CBaseSock::s_nUdpMtuSize - 40;
        for (size_t i = 0; i < f.units.size(); ++i) {
            d.data = reinterpret_cast<const uint8_t*>(f.units[i].data());
            d.length = f.units[i].size();
            // The packer gets a bare pointer with no record count, so the room must exist before
            // the call. With a limit of 1003, a 2500-byte unit gets 2500 / 1000 + 2 = 4 records.
            // Taking the maximum keeps the vector from shrinking between units.
            recs_.resize(std::max(recs_.size(), d.length / static_cast<size_t>(limit - 3) + 2));
            const int n = h265 ? RTPEncoder::pack_h265(d, recs_.data(), limit) : RTPEncoder::pack_h264(d, recs_.data(), limit);
            ASSERT_GT(n, 0);
            for (int k = 0; k < n; ++k) {
                udp_event& e = recs_[static_cast<size_t>(k)];
                wr16(e.data + 2, d.vseq++);
                // Both conditions are needed: for a frame of two units cut into one and three
                // packets, just the fourth packet is marked.
                const bool marker = k + 1 == n && i + 1 == f.units.size();
                // Sets or clears the marker whatever the packer left there, and keeps the payload
                // type in the low seven bits.
                e.data[1] = static_cast<char>((e.data[1] & 0x7F) | (marker ? 0x80 : 0));
                out(e, vport_);
            }
        }
        drain();
    }

    // Moves what is queued on the capture socket into captured, one entry per datagram, until recv
    // has nothing more to give.
    void drain() {
        char buf[2048];
        ssize_t n;
        while ((n = ::recv(cap_, buf, sizeof buf, 0)) > 0) captured.push_back({std::string(buf, static_cast<size_t>(n))});
    }

    // Audio and video are mixed here in arrival order; check_stream separates them by payload
    // type.
    std::vector<Packet> captured;

private:
    int out(const udp_event& e, uint16_t port) {
        udptest::send(fd_, port, std::string(e.data, e.length));
        udptest::send(fd_, udptest::port_of(cap_), std::string(e.data, e.length));
        return 0;
    }

    int fd_{-1}, cap_{-1};
    uint16_t vport_, aport_;
    bool sps_sent_{false};
    // Must hold a record from the start, because the audio and parameter-set paths use recs_[0]
    // without resizing. Records are reused, so a packet has to be sent before the next pack call
    // overwrites it.
    std::vector<udp_event> recs_{1};
};

// Sequence numbers run on without a gap; the marker closes every video
// frame (the last packet of each RTP time) and every audio packet.
void check_stream(const std::vector<Packet>& all, uint8_t pt, bool video, size_t frames) {
    std::vector<Packet> s;
    for (const Packet& p : all)
        if (p.pt() == pt) s.push_back(p);
    ASSERT_FALSE(s.empty());
    size_t closed = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i) {
            // The cast back to 16 bits lets the wrap pass: 65535 + 1 becomes 0.
            EXPECT_EQ(static_cast<uint16_t>(s[i - 1].seq() + 1), s[i].seq()) << "pt " << int(pt) << " at " << i;
        }
        // Video times 0, 0, 3600 give false, true, true. Neighbouring frames must therefore differ
        // in RTP time, or the first one's marker would look misplaced.
        const bool last_of_frame = !video || i + 1 == s.size() || s[i + 1].ts() != s[i].ts();
        EXPECT_EQ(s[i].marker(), last_of_frame) << "pt " << int(pt) << " packet " << i;
        if (s[i].marker()) ++closed;
    }
    // For audio this also proves that each access unit fitted into one packet.
    EXPECT_EQ(closed, frames);
}

// Packets per output stream in ffmpeg's framecrc listing, up to `span`
// seconds after the stream's first packet: the tail sent after the source
// only pushes the last source frames out of ffmpeg's parser and jitter queue.
std::map<int, size_t> framecrc_counts(const std::string& text, double span) {
    std::map<int, size_t> n;
    std::map<int, double> first;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        int stream = 0;
        long long dts = 0, pts = 0;
        if (std::sscanf(line.c_str(), "%d, %lld, %lld", &stream, &dts, &pts) != 3) continue;
        // The clock is chosen by stream index, so the SDP has to list video first and the audio
        // must be 48 kHz.
        const double rate = stream == 0 ? 90000.0 : 48000.0;
        // Each stream is measured from its own first entry, so a start offset added by ffmpeg does
        // not change the count.
        if (!first.count(stream)) first[stream] = static_cast<double>(dts) / rate;
        // With a span of 2.5, a source frame at 1.96 s is counted and a tail frame at 3.0 s is
        // not.
        if (static_cast<double>(dts) / rate - first[stream] < span) ++n[stream];
    }
    return n;
}

// ffmpeg listening on the SDP; frames go out once it is bound; an
// interrupt ends it, its listing flushed packet by packet.
std::map<int, size_t> through_ffmpeg(const mtest::TempDir& dir, const std::string& sdp_text, const video_attr& sets,
                                     uint16_t vport, uint16_t aport,
                                     const std::vector<Frame>& frames, bool h265, std::vector<Packet>& captured, std::string& log, std::string& crc, double span) {
    {
        // The inner block closes the file, so the whole SDP is on disk before ffmpeg opens it.
        std::ofstream f(dir.file("out.sdp"));
        f << sdp_text;
    }
    // Stream copy makes the listing count received access units without decoding them. The
    // whitelist is needed because an SDP read from a file opens further protocols, and timeout
    // bounds a run that hangs.
    peer::Child ff({"timeout", "--foreground", "20", "ffmpeg", "-hide_banner", "-nostdin", "-protocol_whitelist", "file,udp,rtp",
                    "-analyzeduration", "100000", "-i", dir.file("out.sdp"), "-c", "copy", "-flush_packets", "1", "-f", "framecrc", "-y",
                    dir.file("out.crc")},
                   "", dir.file("ffmpeg.log"));
    EXPECT_TRUE(ff.started());
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failure
    // the run goes on.
    EXPECT_TRUE(peer::wait_bound(vport, 5000));
    // An audio port of 0 means that the SDP has no audio stream to wait for.
    EXPECT_TRUE(aport == 0 || peer::wait_bound(aport, 5000));

    // One record per stream keeps the sequence counters and SSRCs apart. The payload types must
    // match the 96 and 97 given to the SDP builder.
    send_rtp_data v, a;
    v.payload_type = 96;
    v.ssrc = 0x11111111;
    // the SDP's parameter sets also go in band before the first frame
    v.sps = sets.sps;
    v.pps = sets.pps;
    v.vps = sets.vps;
    a.payload_type = 97;
    a.ssrc = 0x22222222;
    Sender s(vport, aport);
    for (const Frame& f : frames) {
        if (f.video) {
            s.send(v, f, h265);
        } else {
            s.send(a, f, h265);
        }
        // UDP has no flow control, so the pause keeps a burst from overrunning a receive buffer.
        // The counts rest on RTP times, not on this pace.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Gives ffmpeg time to read what is still queued; its log and listing are read after it has
    // been stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.drain();
    ff.stop();
    captured = s.captured;
    log = mtest::read_file(dir.file("ffmpeg.log"));
    crc = mtest::read_file(dir.file("out.crc"));
    return framecrc_counts(crc, span);
}

bool have_tools() { return mtest::run("ffmpeg -version") && mtest::run("timeout --version"); }

}  // namespace

TEST(RtpPeerOut, FlvH264AndAacReachFfmpegFrameForFrame) {
    if (!have_tools() || !mtest::have_encoder("libx264")) {
        GTEST_SKIP() << "ffmpeg with libx264 needed";
    }
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // large key frames so that units are fragmented
    ASSERT_TRUE(mtest::run("ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                           "-t 2 -c:v libx264 -preset ultrafast -g 25 -b:v 1500k -pix_fmt yuv420p -c:a aac -ac 1 -ar 48000 '" +
                           dir.file("in.flv") + "'"));
    const std::vector<peer::FlvTag> tags = peer::read_flv(mtest::read_file(dir.file("in.flv")));
    ASSERT_FALSE(tags.empty());

    video_attr vattr;
    audio_attr aattr;
    std::string aac_hdr;
    std::vector<Frame> frames;
    size_t vframes = 0, aframes = 0;
    for (const peer::FlvTag& t : tags) {
        // Each FLV tag is rebuilt as an RTMP message, so that the library's own sequence-header
        // checks and parsers run on it.
        SharedBuffer f;
        ASSERT_TRUE(f.auto_size(t.body.size()));
        std::memcpy(f.data, t.body.data(), t.body.size());
        f.length = t.body.size();
        f.msg_type = t.type;
        f.timestamp = t.timestamp;
        if (t.type == 9) {
            if (f.is_video_sequence_header()) {
                int nlen = 0;
                ASSERT_EQ(get_rtmp_sps_pps(f.get_sps_pps(), nlen, vattr), 0);
                continue;
            }
            if (f.data[1] != 1) continue;  // end of sequence
            // The four bytes read are the packet type and a signed 24-bit composition offset. The
            // mask drops the type, and shifting up and back down extends the sign: 0xFFFFD8
            // becomes -40.
            const int32_t cts = static_cast<int32_t>((rd32(reinterpret_cast<const uint8_t*>(f.data + 1)) & 0xFFFFFF) << 8) >> 8;
            Frame fr;
            // RTP carries the presentation time: 40 ms plus an offset of 80 ms gives 120 * 90 =
            // 10800.
            fr.rtp_ts = static_cast<uint32_t>((static_cast<int64_t>(f.timestamp) + cts) * 90);
            // Five bytes precede the AVCC data: frame type and codec, packet type, and the
            // three-byte offset.
            fr.units = avcc_units(f.data + 5, f.length - 5);
            ASSERT_FALSE(fr.units.empty());
            frames.push_back(std::move(fr));
            ++vframes;
        } else if (t.type == 8) {
            if (f.is_audio_sequence_header()) {
                aac_hdr = f.get_aac_hdr();
                ASSERT_TRUE(rtmp_parse_aac_header(aac_hdr, aattr));
                continue;
            }
            Frame fr;
            fr.video = false;
            // The rate comes from the sequence header, which must therefore precede the first
            // access unit. At 48000 Hz, 21 ms becomes 1008; a 32-bit product would overflow after
            // about 89 seconds.
            fr.rtp_ts = static_cast<uint32_t>(static_cast<uint64_t>(f.timestamp) * aattr.sample_rate / 1000);
            fr.units.emplace_back(f.data + 2, f.length - 2);
            frames.push_back(std::move(fr));
            ++aframes;
        }
    }
    ASSERT_FALSE(vattr.sps.empty());
    // framecrc_counts divides audio times by a fixed 48000, so another rate would distort its
    // span.
    ASSERT_EQ(aattr.sample_rate, 48000u);
    ASSERT_GT(vframes, 40u);

    // Video takes the first port and audio the third, leaving the port after each for RTCP.
    const uint16_t vport = peer::free_ports(4);
    ASSERT_NE(vport, 0);
    const uint16_t aport = static_cast<uint16_t>(vport + 2);
    SdpParse sdp;
    sdp.init_hdr("127.0.0.1", false);
    sdp.init_h264(96, vattr, true);
    audio_attr sdp_audio = aattr;
    sdp_audio.config = aac_config(aac_hdr);
    sdp.init_aac(97, sdp_audio, true);
    const std::string text = with_port(with_port(sdp.encoder(), "video", vport), "audio", aport);

    std::vector<Packet> captured;
    // Fixed before the loop, because the tail is appended to the vector being read.
    const size_t source = frames.size();
    for (size_t i = 0; i < source; ++i) {
        Frame f = frames[i];
        // The tail repeats the source's first second, 90000 video ticks or 48000 audio ticks,
        // moved three seconds later. A video frame at 0 comes back at 270000, past the two-second
        // source.
        if (f.video ? f.rtp_ts >= 90000u : f.rtp_ts >= 48000u) continue;
        f.rtp_ts += f.video ? 3 * 90000u : 3 * 48000u;
        frames.push_back(std::move(f));
    }
    // The tail holds 25 video frames, one second at 25 fps; the rest of what was appended is
    // audio.
    const size_t vtotal = vframes + 25, atotal = frames.size() - source - 25 + aframes;
    std::string log, crc;
    std::map<int, size_t> got = through_ffmpeg(dir, text, vattr, vport, aport, frames, false, captured, log, crc, 2.5);
    EXPECT_EQ(got[0], vframes) << text << log;
    EXPECT_EQ(got[1], aframes) << crc.substr(0, 2000);
    // The capture also saw the tail, so these totals exceed the counts expected from ffmpeg.
    check_stream(captured, 96, true, vtotal);
    check_stream(captured, 97, false, atotal);
}

TEST(RtpPeerOut, RawH265ReachesFfmpegFrameForFrame) {
    if (!have_tools() || !mtest::have_encoder("libx265")) {
        GTEST_SKIP() << "ffmpeg with libx265 needed";
    }
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Without B-frames decode order equals display order, so the frame index alone gives the RTP
    // times below.
    ASSERT_TRUE(mtest::run("ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -t 2 -c:v libx265 -preset ultrafast "
                           "-x265-params bframes=0:keyint=25:log-level=error -f hevc '" + dir.file("in.h265") + "'"));
    const std::vector<std::string> nals = rtest::split_annexb(mtest::read_file(dir.file("in.h265")));
    ASSERT_FALSE(nals.empty());

    // access units: a new one starts at a parameter set, AUD or prefix SEI,
    // or at a first slice, once the current one holds a picture
    std::vector<std::string> aus;
    bool has_picture = false;
    for (const std::string& n : nals) {
        const unsigned t = (static_cast<uint8_t>(n[0]) >> 1) & 0x3F;
        const bool vcl = t < 32;
        // The top bit of the byte after the two-byte NAL header marks a picture's first slice.
        // Types 32 to 35 are VPS, SPS, PPS and AUD; 39 is prefix SEI.
        const bool starts = vcl ? (n.size() > 2 && (static_cast<uint8_t>(n[2]) & 0x80)) : (t >= 32 && t <= 35) || t == 39;
        // has_picture keeps VPS, SPS, PPS and the first slice together: until a slice is in, a
        // starting unit joins the current access unit.
        if (aus.empty() || (starts && has_picture)) {
            aus.emplace_back();
            has_picture = false;
        }
        aus.back() += mtest::start_coded(n);
        has_picture = has_picture || vcl;
    }

    video_attr attr;
    std::string sets;
    ASSERT_EQ(get_annexb_sps_pps_vps(aus[0], attr, sets), 0);
    std::vector<Frame> frames;
    for (size_t i = 0; i < aus.size(); ++i) {
        std::string avcc;
        const int kind = annexb_2_avcc(false, aus[i], attr, avcc);
        ASSERT_GE(kind, 0);
        SharedBuffer f;
        // The five extra bytes are for the video header that write_video puts in front, the same
        // five skipped when the units are read back.
        ASSERT_TRUE(f.auto_size(avcc.size() + 5));
        rtmp_video_hdr h{static_cast<uint8_t>(kind == 1 ? 1 : 2), static_cast<uint8_t>(Config::mCodecIdH265), 1,
                         static_cast<int64_t>(i * 40), static_cast<int64_t>(i * 40)};
        ASSERT_TRUE(f.write_video(h, avcc.data(), avcc.size()));
        Frame fr;
        // 90000 / 25 = 3600 ticks per frame, so the last source frame, number 49, lies at 176400,
        // or 1.96 s.
        fr.rtp_ts = static_cast<uint32_t>(i * 3600);
        fr.units = avcc_units(f.data + 5, f.length - 5);
        ASSERT_FALSE(fr.units.empty());
        frames.push_back(std::move(fr));
    }
    const size_t source = frames.size();
    ASSERT_EQ(source, 50u);
    for (size_t i = 0; i < 25; ++i) {
        Frame f = frames[i];
        f.rtp_ts += 3 * 90000u;
        frames.push_back(std::move(f));
    }

    const uint16_t vport = peer::free_ports(2);
    ASSERT_NE(vport, 0);
    SdpParse sdp;
    sdp.init_hdr("127.0.0.1", false);
    sdp.init_h265(96, attr, true);
    const std::string text = with_port(sdp.encoder(), "video", vport);
    std::vector<Packet> captured;
    std::string log, crc;
    std::map<int, size_t> got = through_ffmpeg(dir, text, attr, vport, 0, frames, true, captured, log, crc, 2.5);
    EXPECT_EQ(got[0], source) << text << log;
    check_stream(captured, 96, true, frames.size());
}
