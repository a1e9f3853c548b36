/*
 * Builds SDP descriptions from codec headers through rtsp_hub_sdp and compares the text that
 * SdpParse encodes. Each test begins with header(), adds video and audio sections in some order
 * and then reads encoder(). Video is expected first with streamid=0 and audio after it with
 * streamid=1, whichever was added first. Further tests add a section a second time to see it
 * replaced, and pass AAC headers with different rates or with defects.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/text.h"
#include "tests/media/aac_rates.h"
#include "rtsp/rtsp_hub_sdp.h"

namespace {

// The length is given because the third byte is NUL and would end a plain literal. Bytes 1 to 3,
// 64 00 1F, are what profile-level-id shows in the expected text.
const std::string kSps("\x67\x64\x00\x1F\xAC\xD9\x40\x50", 8);
const std::string kPps("\x68\xEB\xE3\xCB", 4);

video_attr avc() {
    video_attr a;
    a.sps = kSps;
    a.pps = kPps;
    return a;
}

// Each set is three bytes long, so its base64 form has four characters and no padding: 40 01 0C
// appears as QAEM.
video_attr hevc() {
    video_attr a;
    a.vps = std::string("\x40\x01\x0C", 3);
    a.sps = std::string("\x42\x01\x01", 3);
    a.pps = std::string("\x44\x01\xC1", 3);
    return a;
}

// FLV AAC sequence header: sound byte, packet type 0, AudioSpecificConfig
const std::string kAac44Stereo("\xAF\x00\x12\x10", 4);  // LC, 44100 Hz, 2 channels
// The config bits read 00010 1011 0001: object type 2, frequency index 11 for 8000 Hz, and one
// channel.
const std::string kAac8Mono("\xAF\x00\x15\x88", 4);     // LC, 8000 Hz, 1 channel

// The address passed to header() shows up only in the "c=" line; the origin line keeps the
// loopback address.
const std::string kHdr4 = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=lumen_castd\r\nc=IN IP4 10.1.2.3\r\nt=0 0\r\n";
// Built from kSps and kPps during static initialisation. Objects in one source file are
// initialised in order of definition, so those two must stay above this one.
const std::string kH264 = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                          "a=fmtp:96 packetization-mode=1; profile-level-id=64001F; sprop-parameter-sets=" +
                          base64_encode(kSps) + "," + base64_encode(kPps) + ";\r\na=control:streamid=0\r\n";
// The config value is the hex form of the header without its first two bytes: AF 00 12 10 leaves
// 1210.
const std::string kAacSec = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
                            "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; sizelength=13; "
                            "indexlength=3; indexdeltalength=3; config=1210\r\na=control:streamid=1\r\n";

}  // namespace

// The whole text of a hub stream's description for each mix of tracks and
// order of their headers.
TEST(RtspHubSdp, Templates) {
    // The builders return void because ASSERT_TRUE needs that. A failed assertion leaves only the
    // lambda, and the text is still compared afterwards.
    struct Case {
        const char* name;
        std::function<void(SdpParse&)> build;
        std::string text;
    } cases[] = {
        {"h264 then aac",
         [](SdpParse& s) {
             rtsp_hub_sdp::header(s, "10.1.2.3", false);
             rtsp_hub_sdp::h264(s, 96, avc());
             audio_attr a;
             ASSERT_TRUE(rtsp_hub_sdp::aac(s, 97, kAac44Stereo, a));
         },
         kHdr4 + kH264 + kAacSec},
        {"aac first still lists video first",
         [](SdpParse& s) {
             rtsp_hub_sdp::header(s, "10.1.2.3", false);
             audio_attr a;
             ASSERT_TRUE(rtsp_hub_sdp::aac(s, 97, kAac44Stereo, a));
             rtsp_hub_sdp::h264(s, 96, avc());
         },
         kHdr4 + kH264 + kAacSec},
        {"g711 a-law only",
         [](SdpParse& s) {
             rtsp_hub_sdp::header(s, "10.1.2.3", false);
             // pcm returns the RTP payload type that it wrote: 10 gives 8 here and 11 gives 0 in
             // the next case. Both are static types, so the section needs no rtpmap line.
             EXPECT_EQ(rtsp_hub_sdp::pcm(s, 10), 8);
         },
         kHdr4 + "m=audio 0 RTP/AVP 8\r\na=control:streamid=1\r\n"},
        {"h265 with mu-law",
         [](SdpParse& s) {
             rtsp_hub_sdp::header(s, "10.1.2.3", false);
             EXPECT_EQ(rtsp_hub_sdp::pcm(s, 11), 0);
             rtsp_hub_sdp::h265(s, 98, hevc());
         },
         kHdr4 + "m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\na=fmtp:98 sprop-vps=QAEM; sprop-sps=QgEB; "
                 "sprop-pps=RAHB\r\na=control:streamid=0\r\nm=audio 0 RTP/AVP 0\r\na=control:streamid=1\r\n"},
        {"ipv6, short sps has no profile digits",
         [](SdpParse& s) {
             rtsp_hub_sdp::header(s, "fd00::5", true);
             video_attr v;
             // Two bytes end before the three profile bytes at positions 1 to 3, so
             // profile-level-id is written empty and the rest of the line stays as usual.
             v.sps = std::string("\x67\x42", 2);
             v.pps = kPps;
             rtsp_hub_sdp::h264(s, 96, v);
         },
         "v=0\r\no=- 0 0 IN IP6 ::1\r\ns=lumen_castd\r\nc=IN IP6 fd00::5\r\nt=0 0\r\n"
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1; profile-level-id=; "
         "sprop-parameter-sets=Z0I=,aOvjyw==;\r\na=control:streamid=0\r\n"},
    };
    for (const Case& c : cases) {
        // Adds the case name to each failure below, including those raised inside the builder.
        SCOPED_TRACE(c.name);
        SdpParse sdp;
        c.build(sdp);
        EXPECT_EQ(sdp.encoder(), c.text);
    }
}

// A changed header replaces its section in place of adding one: a later
// DESCRIBE has the new parameter sets and AAC configuration.
TEST(RtspHubSdp, ChangedHeadersReplace) {
    SdpParse sdp;
    rtsp_hub_sdp::header(sdp, "10.1.2.3", false);
    rtsp_hub_sdp::h264(sdp, 96, avc());
    audio_attr a;
    ASSERT_TRUE(rtsp_hub_sdp::aac(sdp, 97, kAac44Stereo, a));
    EXPECT_EQ(a.sample_rate, 44100u);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.config, std::string("\x12\x10", 2));

    video_attr wider = avc();
    // This is the last of the three profile bytes, so 64001F turns into 640028 in the description.
    wider.sps[3] = 0x28;  // level 4.0
    rtsp_hub_sdp::h264(sdp, 96, wider);
    ASSERT_TRUE(rtsp_hub_sdp::aac(sdp, 97, kAac8Mono, a));
    EXPECT_EQ(a.sample_rate, 8000u);
    // Four sections were written, yet there are still two: each second call took the place of the
    // first.
    ASSERT_EQ(sdp.medias.size(), 2u);
    const std::string text = sdp.encoder();
    EXPECT_NE(text.find("profile-level-id=640028;"), std::string::npos) << text;
    EXPECT_NE(text.find("sprop-parameter-sets=" + base64_encode(wider.sps) + ","), std::string::npos);
    EXPECT_NE(text.find("MPEG4-GENERIC/8000/1"), std::string::npos);
    EXPECT_NE(text.find("config=1588"), std::string::npos);
    EXPECT_LT(text.find("m=video"), text.find("m=audio"));

    video_attr back;
    // Reads the parameter sets back, which shows that the newer SPS is the one in effect.
    EXPECT_EQ(sdp.get_2ps(back), 0);
    EXPECT_EQ(back.sps, wider.sps);
    EXPECT_EQ(back.pps, kPps);
}

// rtpmap's clock and the config come from the AudioSpecificConfig, never
// from the tag's rate field (3 for every AAC rate).
TEST(RtspHubSdp, AacRateFromTheAudioSpecificConfig) {
    for (const aactest::Rate& r : aactest::rates()) {
        SdpParse sdp;
        rtsp_hub_sdp::header(sdp, "10.1.2.3", false);
        audio_attr a;
        ASSERT_TRUE(rtsp_hub_sdp::aac(sdp, 97, aactest::flv_header(r), a)) << r.hz;
        EXPECT_EQ(a.sample_rate, r.hz);
        EXPECT_EQ(a.channels, 1);
        char hex[8];
        // The casts keep bytes from 0x80 up from being sign-extended, which would print eight
        // digits in place of two. Four digits and the NUL fit into the eight characters.
        std::snprintf(hex, sizeof hex, "%02X%02X", static_cast<unsigned char>(aactest::asc(r)[0]),
                      static_cast<unsigned char>(aactest::asc(r)[1]));
        const std::string text = sdp.encoder();
        EXPECT_NE(text.find("rtpmap:97 MPEG4-GENERIC/" + std::to_string(r.hz) + "/1"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("config=") + hex), std::string::npos) << text;
    }
}

// A header needs its two leading bytes and at least two bytes of config, so three bytes are too
// few.
TEST(RtspHubSdp, AacHeaderRefused) {
    SdpParse sdp;
    rtsp_hub_sdp::header(sdp, "10.1.2.3", false);
    audio_attr a;
    EXPECT_FALSE(rtsp_hub_sdp::aac(sdp, 97, std::string("\xAF\x00\x12", 3), a));
    // sampling-frequency index 13 names no rate
    EXPECT_FALSE(rtsp_hub_sdp::aac(sdp, 97, std::string("\xAF\x00\x16\x80", 4), a));
    // A refused header must leave no audio section behind, or the description would offer a track
    // that can't be set up.
    EXPECT_TRUE(sdp.medias.empty());
    // an explicit extension travels whole in config
    ASSERT_TRUE(rtsp_hub_sdp::aac(sdp, 97, std::string("\xAF\x00\x13\x10\x56\xE5\x98", 7), a));
    // All five bytes after AF 00 are expected. The line end in the search makes sure that nothing
    // follows them.
    EXPECT_NE(sdp.encoder().find("config=131056E598\r\n"), std::string::npos) << sdp.encoder();
}
