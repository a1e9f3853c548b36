#include <gtest/gtest.h>

#include <memory>

#include "core/config.h"
#include "net/base_sock.h"
#include "rtsp/rtsp_rtp_out.h"
#include "tests/rtsp/rtsp_out_util.h"

using namespace rtsp_test;
using Ferrolite::CBaseSock;

namespace {

struct Frame {
    explicit Frame(SharedBuffer* f) : p(f) {}
    std::unique_ptr<SharedBuffer> p;
    SharedBuffer* get() { return p.get(); }
};

video_attr avc_sets() {
    video_attr a;
    a.sps = nal(25, 0x67);
    a.sps[1] = 0x64;
    a.pps = nal(4, 0x68);
    return a;
}

video_attr hevc_sets() {
    video_attr a;
    a.vps = nal(24, 0x40);
    a.vps[1] = 0x01;
    a.sps = nal(40, 0x42);
    a.sps[1] = 0x01;
    a.pps = nal(7, 0x44);
    a.pps[1] = 0x01;
    return a;
}

class SendCache {
public:
    explicit SendCache(int32_t bytes) : m_old(CBaseSock::s_nTcpSendCache) { CBaseSock::s_nTcpSendCache = bytes; }
    ~SendCache() { CBaseSock::s_nTcpSendCache = m_old; }

private:
    int32_t m_old;
};

}  // namespace

// G.711 and AAC: one packet per frame, the clock of the codec, the
// subscription's own counter.
TEST(RtspRtpOut, AudioPackets) {
    struct Case {
        int codec;       // server codec id
        int flv_format;  // FLV sound format
        uint32_t rate;
        uint16_t pt;
        size_t samples;
        size_t packet;     // RTP packet bytes
        uint32_t ts_step;  // between frames 1000 ms apart
    } cases[] = {
        {CODEC_G711A, 7, 8000, 8, 160, 172, 8000},
        {CODEC_G711U, 8, 8000, 0, 160, 172, 8000},
        {CODEC_AAC, 10, 44100, 97, 300, 316, 44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        RTSPRtpOut out;
        out.set_audio(c.codec, c.rate, c.pt, 0x1234);
        Player p;
        p.audio_state.aseq = 65535;  // wraps
        rtsp_out_sub s = p.sub(2, true);
        Frame f0(audio_frame(c.flv_format, 5000, c.samples));
        Frame f1(audio_frame(c.flv_format, 6000, c.samples));
        EXPECT_EQ(out.put_audio(f0.get(), &s, 1), 1);
        EXPECT_EQ(out.put_audio(f1.get(), &s, 1), 1);
        auto fr = frames_of(p.conn.bytes());
        ASSERT_EQ(fr.size(), 2u);
        for (auto& x : fr) {
            EXPECT_EQ(x.channel, 2);
            EXPECT_EQ(x.rtp.size(), c.packet);
            EXPECT_EQ(pt_of(x.rtp), c.pt);
            EXPECT_EQ(ssrc_of(x.rtp), 0x1234u);
            EXPECT_EQ(marker_of(x.rtp), c.codec == CODEC_AAC);
        }
        EXPECT_EQ(seq_of(fr[0].rtp), 65535);
        EXPECT_EQ(seq_of(fr[1].rtp), 0);
        EXPECT_EQ(ts_of(fr[1].rtp) - ts_of(fr[0].rtp), c.ts_step);
        EXPECT_EQ(ts_of(fr[0].rtp), static_cast<uint32_t>(uint64_t{5000} * c.rate / 1000));
        if (c.codec == CODEC_AAC) {
            // AU-headers-length 16, then the 13-bit size and index 0
            EXPECT_EQ(Ferrolite::rd16(fr[0].rtp.data() + 12), 16);
            EXPECT_EQ(Ferrolite::rd16(fr[0].rtp.data() + 14), c.samples << 3);
        }
    }
}

TEST(RtspRtpOut, AudioEdges) {
    RTSPRtpOut out;
    Player p;
    rtsp_out_sub s = p.sub(2, true);
    Frame f(audio_frame(10, 0, 100));
    EXPECT_EQ(out.put_audio(f.get(), &s, 1), 0);  // no codec yet
    out.set_audio(CODEC_AAC, 48000, 97, 1);
    Frame seq(test_support::frame_of(kMsgAudio, 2, std::string("\xAF\x00\x11\x90", 4)));
    Frame header_only(test_support::frame_of(kMsgAudio, 2, std::string("\xAF\x01", 2)));
    Frame big(audio_frame(10, 0, 1485));  // over one packet
    EXPECT_EQ(out.put_audio(seq.get(), &s, 1), 0);
    EXPECT_EQ(out.put_audio(header_only.get(), &s, 1), 0);
    EXPECT_EQ(out.put_audio(big.get(), &s, 1), 0);
    // a player whose video has not started hears nothing yet
    rtsp_out_sub waiting = p.sub(2, true, false);
    EXPECT_EQ(out.put_audio(f.get(), &waiting, 1), 1);
    EXPECT_TRUE(p.conn.bytes().empty());
    EXPECT_EQ(p.audio_state.aseq, 0);
}

// A 3000-byte IDR after a small unit: parameter sets first (new player), the
// small unit whole, the IDR in three FU-A fragments, one marker at the end;
// the parameter sets and SEI of the frame itself never go out as units.
TEST(RtspRtpOut, H264KeyFrame) {
    RTSPRtpOut out;
    const video_attr sets = avc_sets();
    out.set_video(CODEC_H264, 4, sets, 96, 0xABCD);
    Player tcp, udp;
    udp.state.addr = udp_dest(5000);
    UdpRecorder rec;
    out.set_udp(&rec);
    rtsp_out_sub subs[] = {tcp.sub(4), udp.sub()};
    Frame f(video_frame(7, true, 1000, {nal(10, 0x09), sets.sps, sets.pps, nal(8, 0x06), nal(40, 0x65), nal(3000, 0x65)},
                        40));
    EXPECT_EQ(out.put_video(f.get(), subs, 2), 1);

    auto fr = frames_of(tcp.conn.bytes());
    ASSERT_EQ(fr.size(), 5u);
    ASSERT_EQ(rec.sent.size(), 5u);
    for (size_t i = 0; i < fr.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fr[i].channel, 4);
        EXPECT_EQ(seq_of(fr[i].rtp), i);
        EXPECT_EQ(ts_of(fr[i].rtp), 1040u * 90);
        EXPECT_EQ(ssrc_of(fr[i].rtp), 0xABCDu);
        EXPECT_EQ(pt_of(fr[i].rtp), 96);
        EXPECT_EQ(marker_of(fr[i].rtp), i == 4);
        EXPECT_LE(fr[i].rtp.size(), static_cast<size_t>(RTSPRtpOut::mtu() + 12));
        // the two players get the same bytes
        EXPECT_EQ(rec.sent[i].rtp, fr[i].rtp);
        EXPECT_EQ(rec.sent[i].port, 5000);
    }
    // STAP-A: SPS then PPS, each after its size
    EXPECT_EQ(static_cast<uint8_t>(fr[0].rtp[12]), 0x78);
    EXPECT_EQ(Ferrolite::rd16(fr[0].rtp.data() + 13), sets.sps.size());
    EXPECT_EQ(fr[0].rtp.substr(15, sets.sps.size()), sets.sps);
    EXPECT_EQ(static_cast<uint8_t>(fr[1].rtp[12]), 0x65);
    EXPECT_EQ(fr[1].rtp.size(), 12u + 40);
    std::string idr;
    for (int i = 2; i < 5; ++i) {
        const uint8_t fu_ind = static_cast<uint8_t>(fr[i].rtp[12]);
        const uint8_t fu_hdr = static_cast<uint8_t>(fr[i].rtp[13]);
        EXPECT_EQ(fu_ind, (0x65 & 0xE0) | 28);
        EXPECT_EQ(fu_hdr & 0x1F, 5);
        EXPECT_EQ((fu_hdr & 0x80) != 0, i == 2);
        EXPECT_EQ((fu_hdr & 0x40) != 0, i == 4);
        idr += fr[i].rtp.substr(14);
    }
    EXPECT_EQ(std::string(1, '\x65') + idr, nal(3000, 0x65));
    EXPECT_EQ(tcp.state.vseq, 5);
    EXPECT_EQ(tcp.state.sps, sets.sps);

    // the next frame: no parameter sets again
    Frame g(video_frame(7, false, 1033, {nal(500, 0x41)}));
    out.put_video(g.get(), subs, 2);
    fr = frames_of(tcp.conn.bytes());
    ASSERT_EQ(fr.size(), 6u);
    EXPECT_EQ(seq_of(fr[5].rtp), 5);
    EXPECT_EQ(static_cast<uint8_t>(fr[5].rtp[12]), 0x41);
    EXPECT_TRUE(marker_of(fr[5].rtp));
}

// TCP players share each packet's payload block; only their 16-byte header
// blocks are their own.
TEST(RtspRtpOut, PayloadSharedAcrossPlayers) {
    RTSPRtpOut out;
    out.set_video(CODEC_H264, 4, avc_sets(), 96, 1);
    Player a, b;
    rtsp_out_sub subs[] = {a.sub(0), b.sub(1)};
    Frame f(video_frame(7, true, 0, {nal(4000, 0x65)}));
    out.put_video(f.get(), subs, 2);
    auto ba = a.conn.blocks(), bb = b.conn.blocks();
    ASSERT_EQ(ba.size(), bb.size());
    ASSERT_EQ(ba.size(), 2u * 4);  // parameter sets + 3 fragments
    for (size_t i = 0; i < ba.size(); i += 2) {
        EXPECT_EQ(ba[i]->length, 16);
        EXPECT_NE(ba[i], bb[i]);
        EXPECT_EQ(ba[i + 1], bb[i + 1]);
        EXPECT_EQ(ba[i + 1]->references.load(), 2u);
    }
    // the blocks outlive the packetiser and go back when the players let go
    { RTSPRtpOut gone; }
    a.conn.drain();
    b.conn.drain();
}

TEST(RtspRtpOut, PoolOutlivesPacketiser) {
    Player p;
    {
        RTSPRtpOut out;
        out.set_audio(CODEC_G711U, 8000, 0, 1);
        rtsp_out_sub s = p.sub(2, true);
        Frame f(audio_frame(8, 0, 160));
        out.put_audio(f.get(), &s, 1);
    }
    EXPECT_EQ(frames_of(p.conn.bytes()).size(), 1u);
    p.conn.drain();  // the last block frees the pool (ASan watches)
}

// A player that joins mid-GOP waits for the key frame; a changed header
// reaches players that are under way before their next unit.
TEST(RtspRtpOut, StartAndChangedParameterSets) {
    RTSPRtpOut out;
    video_attr sets = avc_sets();
    out.set_video(CODEC_H264, 4, sets, 96, 1);
    Player p;
    rtsp_out_sub s = p.sub();
    Frame inter(video_frame(7, false, 0, {nal(100, 0x41)}));
    out.put_video(inter.get(), &s, 1);
    EXPECT_TRUE(p.conn.bytes().empty());
    Frame key(video_frame(7, true, 40, {nal(100, 0x65)}));
    out.put_video(key.get(), &s, 1);
    auto fr = frames_of(p.conn.bytes());
    ASSERT_EQ(fr.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(fr[0].rtp[12]), 0x78);

    video_attr wider = sets;
    wider.sps[5] = 0x55;
    out.set_video(CODEC_H264, 4, wider, 96, 1);
    out.put_video(inter.get(), &s, 1);
    fr = frames_of(p.conn.bytes());
    ASSERT_EQ(fr.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(fr[2].rtp[12]), 0x78);
    EXPECT_EQ(fr[2].rtp.substr(15, wider.sps.size()), wider.sps);
    EXPECT_EQ(static_cast<uint8_t>(fr[3].rtp[12]), 0x41);
    EXPECT_EQ(p.state.sps, wider.sps);

    // a frame of nothing but parameter sets and delimiters makes no packet
    Frame only_sets(video_frame(7, true, 80, {wider.sps, wider.pps, nal(2, 0x09)}));
    EXPECT_EQ(out.put_video(only_sets.get(), &s, 1), 0);
    EXPECT_EQ(frames_of(p.conn.bytes()).size(), 4u);
}

// The queue is looked at when a frame goes out: a congested player loses
// whole frames, its video then waits for a key frame while its audio comes
// back at once, and a second player is not affected.
TEST(RtspRtpOut, CongestionAtSendTime) {
    SendCache limit(3000);
    RTSPRtpOut out;
    out.set_video(CODEC_H264, 4, avc_sets(), 96, 1);
    out.set_audio(CODEC_G711A, 8000, 8, 2);
    Player slow, fast;
    rtsp_out_sub v[] = {slow.sub(0), fast.sub(0)};
    rtsp_out_sub a[] = {slow.sub(2, true), fast.sub(2, true)};
    Frame key(video_frame(7, true, 0, {nal(5000, 0x65)}));
    Frame inter(video_frame(7, false, 33, {nal(800, 0x41)}));
    Frame sound(audio_frame(7, 40, 160));
    out.put_video(key.get(), v, 2);  // 5 kB queued: over the limit from now on
    const size_t queued = slow.conn.bytes().size();
    fast.conn.drain();
    out.put_video(inter.get(), v, 2);
    out.put_audio(sound.get(), a, 2);
    EXPECT_EQ(slow.conn.bytes().size(), queued);
    EXPECT_TRUE(slow.wait_key);
    EXPECT_FALSE(fast.wait_key);
    EXPECT_EQ(frames_of(fast.conn.bytes()).size(), 2u);
    const uint16_t vseq = slow.state.vseq;

    // drained, with no request of its own: audio at once, video from a key frame
    slow.conn.drain();
    slow.wait_key = true;
    out.put_video(inter.get(), v, 1);
    EXPECT_TRUE(slow.conn.bytes().empty());
    out.put_audio(sound.get(), a, 1);
    EXPECT_EQ(frames_of(slow.conn.bytes()).size(), 1u);
    out.put_video(key.get(), v, 1);
    auto fr = frames_of(slow.conn.bytes());
    ASSERT_EQ(fr.size(), 1u + 4);
    EXPECT_FALSE(slow.wait_key);
    // dropped packets took no sequence numbers
    EXPECT_EQ(seq_of(fr[1].rtp), vseq);
    EXPECT_EQ(static_cast<uint8_t>(fr[1].rtp[12]), 0x7C);  // no parameter sets again: a fragment
}

// A queue that takes only part of a frame: the frame is reported unsent, the
// rest of its packets leave a gap in the sequence, and video waits for a key.
TEST(RtspRtpOut, FrameCutShortByAFullQueueLeavesAGapAndWaitsForAKey) {
    RTSPRtpOut out;
    out.set_video(CODEC_H264, 4, avc_sets(), 96, 1);
    Player p;
    rtsp_out_sub v[] = {p.sub(0)};
    Frame key(video_frame(7, true, 0, {nal(5000, 0x65)}));
    Frame inter(video_frame(7, false, 33, {nal(800, 0x41)}));
    out.put_video(key.get(), v, 1);
    ASSERT_FALSE(p.wait_key);
    p.conn.drain();
    const uint16_t before = p.state.vseq;
    // room left in the queue for one packet's two blocks
    Ferrolite::tcp_send_data filler;
    Ferrolite::block_fifo* fifo;
    {
        CAutoLock g(p.conn.m_output.lock);
        fifo = &p.conn.m_output.queues[p.conn.m_output.index].fifo;
        while (fifo->size() < Ferrolite::block_fifo::kMaxSlots - 2) ASSERT_TRUE(fifo->push_back(&filler));
    }
    out.put_video(key.get(), v, 1);  // 4 fragments, the sets already sent
    EXPECT_TRUE(p.wait_key);
    EXPECT_EQ(p.state.vseq, static_cast<uint16_t>(before + 4));
    {
        CAutoLock g(p.conn.m_output.lock);
        while (fifo->size() > 2) fifo->pop_front();
    }
    const size_t sent = frames_of(p.conn.bytes()).size();
    EXPECT_EQ(sent, 1u);
    out.put_video(inter.get(), v, 1);
    EXPECT_EQ(frames_of(p.conn.bytes()).size(), sent);
    out.put_video(key.get(), v, 1);
    auto fr = frames_of(p.conn.bytes());
    ASSERT_EQ(fr.size(), sent + 4);
    EXPECT_EQ(seq_of(fr[sent].rtp), static_cast<uint16_t>(before + 4));
    EXPECT_FALSE(p.wait_key);
}

TEST(RtspRtpOut, H265Packets) {
    RTSPRtpOut out;
    const video_attr sets = hevc_sets();
    out.set_video(CODEC_H265, 4, sets, 98, 3);
    Player p;
    rtsp_out_sub s = p.sub(0);
    std::string idr = nal(3000, 19 << 1);
    idr[1] = 0x01;
    Frame f(video_frame(Config::mCodecIdH265, true, 0, {sets.vps, sets.sps, sets.pps, idr}));
    EXPECT_EQ(out.put_video(f.get(), &s, 1), 1);
    auto fr = frames_of(p.conn.bytes());
    ASSERT_EQ(fr.size(), 4u);
    // aggregation packet: VPS, SPS, PPS
    EXPECT_EQ(static_cast<uint8_t>(fr[0].rtp[12]), 0x60);
    EXPECT_EQ(static_cast<uint8_t>(fr[0].rtp[13]), 0x01);
    EXPECT_EQ(Ferrolite::rd16(fr[0].rtp.data() + 14), sets.vps.size());
    EXPECT_EQ(fr[0].rtp.substr(16, sets.vps.size()), sets.vps);
    std::string body = idr.substr(0, 2);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(pt_of(fr[i].rtp), 98);
        EXPECT_EQ(static_cast<uint8_t>(fr[i].rtp[12]), 0x62);
        EXPECT_EQ(static_cast<uint8_t>(fr[i].rtp[13]), 0x01);
        const uint8_t fu = static_cast<uint8_t>(fr[i].rtp[14]);
        EXPECT_EQ(fu & 0x3F, 19);
        EXPECT_EQ((fu & 0x80) != 0, i == 1);
        EXPECT_EQ((fu & 0x40) != 0, i == 3);
        EXPECT_EQ(marker_of(fr[i].rtp), i == 3);
        body += fr[i].rtp.substr(15);
    }
    EXPECT_EQ(body, idr);
}

// A player that joins behind one under way gets the parameter sets the
// frame packed for it, not the bytes an earlier packet left in their slot.
TEST(RtspRtpOut, JoinerBehindPlayerUnderWay) {
    RTSPRtpOut out;
    const video_attr sets = avc_sets();
    out.set_video(CODEC_H264, 4, sets, 96, 1);
    out.set_audio(CODEC_G711A, 8000, 8, 2);
    Player old, joiner;
    rtsp_out_sub first = old.sub(0);
    Frame key(video_frame(7, true, 0, {nal(2000, 0x65)}));
    out.put_video(key.get(), &first, 1);
    rtsp_out_sub a = old.sub(2, true);
    Frame sound(audio_frame(7, 20, 160));
    out.put_audio(sound.get(), &a, 1);
    old.conn.drain();

    rtsp_out_sub both[] = {old.sub(0), joiner.sub(0)};
    out.put_video(key.get(), both, 2);
    auto fo = frames_of(old.conn.bytes());
    auto fj = frames_of(joiner.conn.bytes());
    ASSERT_EQ(fo.size(), 2u);
    ASSERT_EQ(fj.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(fj[0].rtp[12]), 0x78);
    EXPECT_EQ(fj[0].rtp.substr(15, sets.sps.size()), sets.sps);
    EXPECT_EQ(fj[1].rtp.substr(12), fo[0].rtp.substr(12));
    EXPECT_EQ(fj[2].rtp.substr(12), fo[1].rtp.substr(12));
}

// Parameter sets too large for one packet are not sent and take no number;
// the frame's own packets still go out, each player's counter wrapping.
TEST(RtspRtpOut, OversizeParameterSetsStayBehind) {
    RTSPRtpOut out;
    video_attr sets = avc_sets();
    sets.sps = nal(1500, 0x67);
    out.set_video(CODEC_H264, 4, sets, 96, 1);
    Player tcp, udp;
    udp.state.addr = udp_dest(5002);
    tcp.state.vseq = 65535;
    udp.state.vseq = 65534;
    UdpRecorder rec;
    out.set_udp(&rec);
    rtsp_out_sub subs[] = {tcp.sub(0), udp.sub()};
    Frame key(video_frame(7, true, 0, {nal(2000, 0x65)}));
    EXPECT_EQ(out.put_video(key.get(), subs, 2), 1);
    const auto fr = frames_of(tcp.conn.bytes());
    ASSERT_EQ(fr.size(), 2u);
    ASSERT_EQ(rec.sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(static_cast<uint8_t>(fr[i].rtp[12]), 0x7C);  // FU-A of the IDR, no aggregation packet
        EXPECT_EQ(marker_of(fr[i].rtp), i == 1);
        EXPECT_EQ(fr[i].rtp.substr(4), rec.sent[i].rtp.substr(4));
    }
    EXPECT_EQ(seq_of(fr[0].rtp), 65535);
    EXPECT_EQ(seq_of(fr[1].rtp), 0);
    EXPECT_EQ(seq_of(rec.sent[0].rtp), 65534);
    EXPECT_EQ(seq_of(rec.sent[1].rtp), 65535);
    EXPECT_EQ(tcp.state.vseq, 1);
    EXPECT_EQ(udp.state.vseq, 0);
}

// A UDP player is never seen taking its packets, so each frame sent counts
// as its activity; an interleaved one counts only when its writer gets bytes
// out, so one that stops reading is idle however much is queued for it.
TEST(RtspRtpOut, OnlyAUdpPlayerIsActiveForWhatIsSentToIt) {
    const struct {
        const char* what;
        bool udp;
    } cases[] = {{"interleaved", false}, {"udp", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RTSPRtpOut out;
        UdpRecorder udp;
        out.set_udp(&udp);
        out.set_audio(CODEC_G711U, 8000, 0, 1);
        Player p;
        if (c.udp) p.audio_state.addr = udp_dest(5000);
        rtsp_out_sub s = p.sub(2, true);
        p.conn.m_lastActiveUs.store(1);
        Frame f(audio_frame(8, 0, 160));
        EXPECT_EQ(out.put_audio(f.get(), &s, 1), 1);
        EXPECT_EQ(p.conn.m_lastActiveUs.load() != 1, c.udp);
        p.conn.drain();
    }
}

// What a stalled player's queue hands back to the pool when it goes is freed
// past what players that keep up need, not kept for the stream's life.
TEST(RtspRtpOut, PoolKeepsABoundedFreeList) {
    rtsp_block_pool* pool = rtsp_block_pool::create();
    ASSERT_NE(pool, nullptr);
    std::vector<Ferrolite::tcp_send_data*> held;
    for (int i = 0; i < 4 * rtsp_block_pool::kKeepIdle; ++i) {
        held.push_back(pool->get());
        ASSERT_NE(held.back(), nullptr);
        ASSERT_TRUE(held.back()->append("x", 1));
    }
    for (auto* b : held) b->release();
    EXPECT_EQ(pool->idle(), rtsp_block_pool::kKeepIdle);
    pool->close();
}
