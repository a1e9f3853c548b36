// RTP from a real ffmpeg, rebuilt by RTP_RTMP, published into the hub
// through a socket-less publisher and played back over RTMP by ffprobe.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "media/media_url.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "rtp/rtp_rtmp.h"
#include "rtp/rtp_udp_server.h"
#include "rtp/sdp_parse.h"
#include "tests/media/media_test_util.h"
#include "tests/rtp/peer_util.h"

using namespace Ferrolite;

namespace {

struct Played {
    int64_t dts{0}, pts{0};
};

// packets per kind from ffprobe's "codec_type,pts,dts" lines
std::map<std::string, std::vector<Played>> parse_packets(const std::string& text) {
    std::map<std::string, std::vector<Played>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // On a line without a comma c1 + 1 wraps to 0 and the second search fails as well, so the
        // check below drops the line.
        size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
        if (c1 == std::string::npos || c2 == std::string::npos) continue;
        Played p;
        // atoll stops at the next comma and turns N/A into 0.
        p.pts = std::atoll(line.c_str() + c1 + 1);
        p.dts = std::atoll(line.c_str() + c2 + 1);
        out[line.substr(0, c1)].push_back(p);
    }
    return out;
}

// The in-process RTMP service, an RTP port in queue mode and the ingest
// thread that drains it into the bridge and the publisher.
class HubIngest {
public:
    HubIngest() : port_(false) {}
    // The ingest thread is joined first because it uses the port, the bridge and the publisher.
    // The publisher is taken out of the hub before the service stops, and the datagrams left in
    // the queue are freed after the port has been stopped.
    ~HubIngest() {
        stop_ = true;
        if (ingest_.joinable()) ingest_.join();
        if (registered_) rtmpManager.delete_publisher(url_, &publisher_);
        port_.stop();
        rtmpManager.stop();
        rtmpManager.unInital();
        while (udp_event* ev = port_.getParse().get_data()) delete ev;
    }

    // The address and port go into Config before the manager is initialised. Both start calls
    // report an error as text, so an empty string means success. RTP port 0 leaves the choice to
    // the system; rtp_port() tells the result.
    bool start(uint16_t rtmp_port) {
        Config::mRtmpPort = rtmp_port;
        Config::mRtmpIP = "127.0.0.1";
        rtmpManager.inital();
        if (!rtmpManager.start().empty()) return false;
        port_.getParse().setproxy(true);
        return port_.xstart("127.0.0.1", 0, 1).empty();
    }
    uint16_t rtp_port() { return port_.get_port(); }
    RTPDecoder& decoder() { return port_.getParse(); }
    RTP_RTMP& bridge() { return bridge_; }

    // Payload types and codec settings belong on the bridge before this call, since the thread
    // started here uses it without a lock. registered_ turns true only after the hub accepts the
    // publisher, so the destructor removes just what was added.
    bool publish(const std::string& url) {
        url_ = url;
        media_url mu;
        if (!mu.parse(url)) return false;
        rtmp_src_type src;
        src.kind = 1;
        src.url = url;
        publisher_.set_appsrc(src, mu);
        if (!rtmpManager.add_publisher(url, &publisher_, true)) return false;
        registered_ = true;
        bridge_.set_recycle([](udp_event* ev) { delete ev; });
        bridge_.init_rtmp(
            [this](const char* p, size_t n, rtmp_audio_hdr& h) {
                // Format 10 with packet type 0 is the AAC configuration, which has no duration and
                // would upset the check of frame distances.
                if (!(h.format == 10 && h.packet_type == 0)) audio_.push_back({h.dts, n});
                return publisher_.send_flv_audio(p, n, h) ? 0 : -1;
            },
            [this](const char* p, size_t n, rtmp_video_hdr& h) { return publisher_.send_flv_video(p, n, h) ? 0 : -1; });
        ingest_ = std::thread([this] {
            while (!stop_) {
                udp_event* ev = port_.getParse().get_data();
                if (!ev) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                bridge_.rtp_rtmp(ev);  // a datagram given back is deleted by the recycle function
            }
        });
        return true;
    }

    // audio frames' decoding times and sizes as the bridge stamped them;
    // read once halted
    std::vector<std::pair<int64_t, size_t>> audio_;

    // Joining the thread makes audio_ readable without a lock. The destructor can still run
    // afterwards, as joinable() is false by then.
    void halt() {
        stop_ = true;
        if (ingest_.joinable()) ingest_.join();
    }

private:
    RTPUdpServer port_;
    RTP_RTMP bridge_;
    RTMPSession publisher_{0, nullptr};
    std::string url_;
    bool registered_{false};
    std::atomic<bool> stop_{false};
    std::thread ingest_;
};

bool have_tools() { return mtest::run("ffmpeg -version") && mtest::run("ffprobe -version") && mtest::run("timeout --version"); }

// the SDP ffmpeg writes for its RTP outputs, once it is complete
std::string wait_sdp(const std::string& path) {
    // 250 rounds of 20 ms give ffmpeg 5 seconds. The search for m= runs first, so back() is not
    // called on an empty string.
    for (int i = 0; i < 250; ++i) {
        std::string s = mtest::read_file(path);
        if (s.find("m=") != std::string::npos && s.back() == '\n') return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
}

struct Case {
    const char* name;
    const char* audio_codec;  // ffmpeg encoder
    // 97 selects the AAC setup and its clock check; other values take the G.711 path.
    int audio_pt;
    int sample_rate;
};

// Encodes five seconds of test picture and tone, has ffmpeg send them as RTP in real time, and
// reads them back from the hub with ffprobe. The temporary directory is declared first and so
// outlives the hub and the sender that reads from it. The container is forced with -f, so the name
// t.mkv does not decide it: AAC goes into MP4, A-law into Matroska.
void play_back(const Case& c) {
    mtest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // High profile with B frames: the bridge's synthesised decoding times
    // must still run forward with pts >= dts
    ASSERT_TRUE(mtest::run(std::string("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=") +
                           std::to_string(c.sample_rate) + " -t 5 -c:v libx264 -profile:v high -bf 2 -g 25 -pix_fmt yuv420p -c:a " +
                           c.audio_codec + " -ac 1 -ar " + std::to_string(c.sample_rate) + " -f " +
                           (std::string(c.audio_codec) == "aac" ? "mp4" : "matroska") + " '" + dir.file("t.mkv") + "'"));

    const uint16_t rtmp_port = peer::free_ports(1);
    ASSERT_NE(rtmp_port, 0);
    HubIngest hub;
    ASSERT_TRUE(hub.start(rtmp_port));
    const uint16_t rtp = hub.rtp_port();

    // ffmpeg first, to learn the parameter sets from its SDP
    peer::Child sender({"timeout", "--foreground", "20", "ffmpeg", "-hide_banner", "-nostdin", "-re", "-i", dir.file("t.mkv"),
                        "-map", "0:v", "-c", "copy", "-f", "rtp", "-payload_type", "96", "-ssrc", "1111",
                        "rtp://127.0.0.1:" + std::to_string(rtp), "-map", "0:a", "-c", "copy", "-f", "rtp", "-payload_type",
                        std::to_string(c.audio_pt), "-ssrc", "2222", "rtp://127.0.0.1:" + std::to_string(rtp), "-sdp_file",
                        dir.file("in.sdp")});
    ASSERT_TRUE(sender.started());
    const std::string sdp_text = wait_sdp(dir.file("in.sdp"));
    ASSERT_FALSE(sdp_text.empty());
    SdpParse sdp;
    ASSERT_EQ(sdp.put_data(sdp_text), 0);
    video_attr v;
    ASSERT_EQ(sdp.get_2ps(v), 0) << sdp_text;
    // Decoder and bridge have to agree on each payload type, here 96 for H.264.
    hub.decoder().seth264(96);
    hub.bridge().set_h264(96, v);
    if (c.audio_pt == 97) {
        audio_attr a;
        ASSERT_EQ(sdp.get_aac(a), 0) << sdp_text;
        hub.decoder().setaac(97);
        hub.bridge().set_aac(97, a);
    } else {
        hub.decoder().setpcm(c.audio_pt);
        hub.bridge().set_pcm(c.audio_pt);
    }
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live/x";
    ASSERT_TRUE(hub.publish(url));

    const std::string probed = mtest::capture("timeout 20 ffprobe -v error -read_intervals %+2.5 -show_entries "
                                              "packet=codec_type,pts,dts -of csv=p=0 '" + url + "' 2>/dev/null");
    sender.stop();
    hub.halt();
    auto packets = parse_packets(probed);
    // operator[] adds an empty list for a missing kind, so a stream that did not arrive fails here
    // with size 0.
    ASSERT_GT(packets["video"].size(), 10u) << probed;
    ASSERT_GT(packets["audio"].size(), 10u) << probed;
    for (const auto& kv : packets) {
        for (size_t i = 0; i < kv.second.size(); ++i) {
            EXPECT_GE(kv.second[i].pts, kv.second[i].dts) << kv.first << " " << i;
            if (i) {
                EXPECT_GE(kv.second[i].dts, kv.second[i - 1].dts) << kv.first << " " << i;
            }
        }
    }
    // the bridge's own audio clock: AAC frames of 1024 samples 21 or 22 ms
    // apart at 48 kHz; a G.711 frame lasts its byte count over 8 kHz
    const auto& au = hub.audio_;
    ASSERT_GT(au.size(), 10u);
    size_t regular = 0;
    for (size_t i = 1; i < au.size(); ++i) {
        // The step is the length of the earlier frame: after 160 G.711 bytes it must be 160 * 1000
        // / 8000 = 20 ms. For AAC, 1024 / 48000 s is 21.33 ms, hence the two accepted values.
        const int64_t step = au[i].first - au[i - 1].first;
        if (c.audio_pt == 97) {
            if (step == 21 || step == 22) ++regular;
        } else {
            EXPECT_EQ(step, static_cast<int64_t>(au[i - 1].second * 1000 / 8000)) << i;
            ++regular;
        }
    }
    // Nine steps in ten must be regular: of 100 steps, 10 may differ. This leeway matters for AAC
    // only, as each G.711 step has been checked and counted above.
    EXPECT_GE(regular * 10, (au.size() - 1) * 9) << c.name;
}

}  // namespace

TEST(RtpHubPeer, H264AndAacPlayBackWithMonotonicTimes) {
    if (!have_tools() || !mtest::have_encoder("libx264")) {
        GTEST_SKIP() << "ffmpeg with libx264 needed";
    }
    play_back({"aac", "aac", 97, 48000});
}

TEST(RtpHubPeer, H264AndG711PlayBackWithMonotonicTimes) {
    if (!have_tools() || !mtest::have_encoder("libx264")) {
        GTEST_SKIP() << "ffmpeg with libx264 needed";
    }
    // Payload type 8 is the static number for A-law, so no audio settings are needed from the SDP.
    play_back({"alaw", "pcm_alaw", 8, 8000});
}
