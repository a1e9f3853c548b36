// Answers to Chromium offers, offer checks and candidate lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "net/address.h"
#include "rtc/rtc_sdp.h"
#include "rtp/sdp_parse.h"

namespace {

// Reads in binary mode, so the CRLF line ends of the fixture reach the parser unchanged on
// platforms that would otherwise translate them. A file that can't be opened gives an empty string
// here, and the failure shows up later in the caller's checks.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(LUMEN_SOURCE_DIR) + "/tests/rtc/fixtures/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits at CRLF. A final CRLF adds no empty last element, while an empty line in the middle is
// kept as an empty string: "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        // Text after the last CRLF still counts as a line. The step of 2 below then moves past the
        // end of the text, which ends the loop.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// the m-sections of a description, each as its lines
std::vector<std::vector<std::string>> sections_of(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& l : lines_of(text)) {
        // A new group starts at each m= line. Lines before the first one are session level and are
        // dropped by the check below, so secs[0][0] is an m= line.
        if (l.compare(0, 2, "m=") == 0) out.emplace_back();
        if (!out.empty()) out.back().push_back(l);
    }
    return out;
}

// Compares whole lines, so "nack" is not satisfied by "nack pli". Use has_part for a fragment,
// above all to show that something is absent in any form.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

bool has_part(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Copies the global settings when constructed and puts them back in the destructor, which also
// runs when an ASSERT returns early. It has to be declared before the first change, or the changed
// value is what gets saved and restored.
struct ConfigGuard {
    std::string nat_rtp = Config::mNatRtp, nat_turn = Config::mNatTurn, vcodec = Config::mRtcVCodec;
    bool enable = Config::mTurnEnable, ipv6 = Config::mHasIPv6;
    uint16_t port = Config::mTurnPort;
    std::deque<Ferrolite::net_card> addrs = Ferrolite::s_allAddr;
    ~ConfigGuard() {
        Config::mNatRtp = nat_rtp;
        Config::mNatTurn = nat_turn;
        Config::mRtcVCodec = vcodec;
        Config::mTurnEnable = enable;
        Config::mHasIPv6 = ipv6;
        Config::mTurnPort = port;
        Ferrolite::s_allAddr = addrs;
    }
};

// Leaves payload numbers and codec names unset, because answer() takes them from the parsed offer.
// The ice text is a ready block of attribute lines, each with its own CRLF.
rtc_sdp_local local_values() {
    rtc_sdp_local l;
    l.ice = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijklmn\r\na=ice-lite\r\na=ice-options:trickle\r\n"
            "a=fingerprint:sha-256 AA:BB\r\n";
    l.audio_ssrc = 1000;
    l.video_ssrc = 1001;
    return l;
}

// Answer as an endpoint builds it: rtpmap lines chosen by codec name.
std::string answer(const std::string& offer_text, bool sending, const std::string& acodec = "opus",
                   const std::string& vcodec = "vp8", std::deque<rtc_section>* out = nullptr) {
    // Takes the path of a real answer: parse the offer, look up one payload per kind by codec
    // name, mark which sections are taken, then write the text. The parsed offer stays alive until
    // the end, and the same two lookups feed both the local values and sections().
    SdpParse offer;
    EXPECT_EQ(offer.put_data(offer_text), 0);
    sdp_value audio, video;
    offer.get_rtpmap("audio", acodec, audio, 0);
    offer.get_rtpmap("video", vcodec, video, 0);
    rtc_sdp_local local = local_values();
    local.audio_pt = static_cast<unsigned>(audio.payload());
    local.video_pt = static_cast<unsigned>(video.payload());
    local.audio_codec = audio.get_mediavalue();
    local.video_codec = video.get_mediavalue();
    std::deque<rtc_section> list;
    // sections() has to return 0 even when it takes no section at all. That outcome is seen in the
    // taken flags and in the empty text from write(), not in this result.
    EXPECT_EQ(rtc_sdp::sections(offer, audio, video, acodec, vcodec, list), 0);
    if (out) *out = list;
    // The second argument picks sendonly or recvonly. The third is true for an answer, which gives
    // setup:passive, whereas the room offer further down passes false and gets actpass.
    return rtc_sdp::write(list, sending, true, local, "a=candidate:4 1 udp 1076302079 127.0.0.1 40000 typ host\r\n"
                                                     "a=end-of-candidates\r\n");
}

}  // namespace

TEST(RtcSdpAnswer, ChromiumPublisherIsAnsweredReceiveOnly) {
    ConfigGuard g;
    // The address family of the origin line below follows this flag, so it is set here and not
    // left to the default.
    Config::mHasIPv6 = false;
    const std::string text = answer(fixture("chromium_offer_whip.sdp"), false);
    const auto all = lines_of(text);
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[0], "v=0");
    EXPECT_EQ(all[1], "o=- 111 999 IN IP4 127.0.0.1");
    EXPECT_TRUE(has(all, "a=group:BUNDLE 0 1"));
    EXPECT_TRUE(has(all, "a=msid-semantic: WMS lumen_castd_a0 lumen_castd_v0"));
    // session level, where a peer answering our offer looks for it
    EXPECT_LT(text.find("a=ice-lite"), text.find("m="));
    const auto secs = sections_of(text);
    ASSERT_EQ(secs.size(), 2u);
    const auto& audio = secs[0];
    EXPECT_EQ(audio[0], "m=audio 9 UDP/TLS/RTP/SAVPF 111");
    EXPECT_EQ(audio[1], "a=mid:0");
    // Mid and direction are checked by index, so their place right after the m= line is part of
    // what is expected. The attributes below are looked up anywhere in the section.
    EXPECT_EQ(audio[2], "a=recvonly");
    EXPECT_TRUE(has(audio, "a=setup:passive"));
    EXPECT_TRUE(has(audio, "a=rtpmap:111 opus/48000/2"));
    EXPECT_TRUE(has(audio, "a=fmtp:111 minptime=10;useinbandfec=1"));
    EXPECT_TRUE(has(audio, "a=ice-lite"));
    EXPECT_TRUE(has(audio, "a=ssrc:1000 cname:audio"));
    EXPECT_TRUE(has(audio, "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level"));
    EXPECT_EQ(audio.back(), "a=end-of-candidates");
    const auto& video = secs[1];
    EXPECT_EQ(video[0], "m=video 9 UDP/TLS/RTP/SAVPF 96");
    EXPECT_EQ(video[2], "a=recvonly");
    EXPECT_TRUE(has(video, "a=rtpmap:96 VP8/90000"));
    EXPECT_TRUE(has(video, "a=rtcp-fb:96 nack pli"));
    EXPECT_TRUE(has(video, "a=rtcp-fb:96 ccm fir"));
    EXPECT_TRUE(has(video, "a=ssrc:1001 msid:lumen_castd_v0 lumen_castd_v0"));
    EXPECT_FALSE(has_part(video, "a=fmtp:96"));
    // we send neither feedback, so a receive-only section must not ask for it
    for (const auto& sec : secs) {
        EXPECT_FALSE(has_part(sec, "goog-remb"));
        EXPECT_FALSE(has_part(sec, "transport-cc"));
        EXPECT_FALSE(has_part(sec, "transport-wide-cc"));
    }
}

TEST(RtcSdpAnswer, ChromiumPlayerIsAnsweredSendOnlyWithAllFeedback) {
    const std::string text = answer(fixture("chromium_offer_whep.sdp"), true, "opus", "h264");
    const auto secs = sections_of(text);
    ASSERT_EQ(secs.size(), 2u);
    EXPECT_EQ(secs[0][2], "a=sendonly");
    EXPECT_TRUE(has(secs[0], "a=setup:passive"));
    const auto& video = secs[1];
    // the first H264 line of the offer, with its own parameters
    ASSERT_EQ(video[0].compare(0, 27, "m=video 9 UDP/TLS/RTP/SAVPF"), 0);
    // The prefix checked above is 27 characters long and a space follows it, so what starts at 28
    // is the payload number. Reading it from the answer ties the rtpmap, rtcp-fb and fmtp lines to
    // the number in the m= line.
    const std::string pt = video[0].substr(28);
    EXPECT_TRUE(has(video, "a=rtpmap:" + pt + " H264/90000"));
    for (const char* fb : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"})
        EXPECT_TRUE(has(video, "a=rtcp-fb:" + pt + " " + fb)) << fb;
    EXPECT_TRUE(has_part(video, "a=fmtp:" + pt + " level-asymmetry-allowed=1;packetization-mode="));
    EXPECT_TRUE(has_part(video, "transport-wide-cc"));
}

TEST(RtcSdpAnswer, SectionsNotTakenAreRejectedInPlace) {
    std::deque<rtc_section> list;
    const std::string text = answer(fixture("chromium_offer_whip_data.sdp"), false, "opus", "vp8", &list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list[0].taken);
    EXPECT_TRUE(list[1].taken);
    EXPECT_FALSE(list[2].taken);
    const auto all = lines_of(text);
    EXPECT_TRUE(has(all, "a=group:BUNDLE 0 1"));
    const auto secs = sections_of(text);
    ASSERT_EQ(secs.size(), 3u);
    // Compared as a whole, since a section that is not taken has just these three lines: port 0
    // with the offered protocol and format, its mid, and inactive. It carries no ICE, fingerprint
    // or candidate lines, and its mid 2 is missing from the bundle group above.
    EXPECT_EQ(secs[2], (std::vector<std::string>{"m=application 0 UDP/DTLS/SCTP webrtc-datachannel", "a=mid:2",
                                                  "a=inactive"}));
}

TEST(RtcSdpAnswer, RejectionTable) {
    const std::string whip = fixture("chromium_offer_whip.sdp");
    // PCMU only: no opus for the audio section
    std::string pcmu = whip;
    {
        const size_t m = pcmu.find("m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126");
        ASSERT_NE(m, std::string::npos);
        // 51 is the length of the whole m= line without its CRLF. The loop below then removes the
        // attribute lines of payload 111, so neither the format list nor an rtpmap line offers
        // opus any more.
        pcmu.replace(m, 51, "m=audio 9 UDP/TLS/RTP/SAVPF 0");
        for (const char* drop : {"a=rtpmap:111 opus/48000/2\r\n", "a=rtcp-fb:111 transport-cc\r\n",
                                 "a=fmtp:111 minptime=10;useinbandfec=1\r\n"}) {
            const size_t at = pcmu.find(drop);
            ASSERT_NE(at, std::string::npos) << drop;
            pcmu.erase(at, std::string(drop).size());
        }
    }
    // no mid in the video section
    std::string no_mid = whip;
    // "a=mid:1" and its CRLF make 9 characters. If the fixture had no such line, erase would throw
    // at npos instead of quietly leaving the offer unchanged.
    no_mid.erase(no_mid.find("a=mid:1\r\n"), 9);

    struct Case {
        const char* name;
        std::string offer;
        std::string vcodec;
        std::vector<bool> taken;
        std::string bundle;  // empty: no answer at all
    } cases[] = {
        {"pcmu only audio", pcmu, "vp8", {false, true}, "a=group:BUNDLE 1"},
        {"video without mid", no_mid, "vp8", {true, false}, "a=group:BUNDLE 0"},
        {"video codec not offered", whip, "h265", {true, false}, "a=group:BUNDLE 0"},
        {"nothing usable", pcmu, "h265", {false, false}, ""},
    };
    for (const Case& c : cases) {
        std::deque<rtc_section> list;
        const std::string text = answer(c.offer, false, "opus", c.vcodec, &list);
        // Sections that are not taken stay in the list, so its size matches the offer. This has to
        // hold before the loop indexes both containers.
        ASSERT_EQ(list.size(), c.taken.size()) << c.name;
        for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].taken, c.taken[i]) << c.name << " " << i;
        // With nothing taken there is no answer text, so there are no sections or ports to look
        // at.
        if (c.bundle.empty()) {
            EXPECT_EQ(text, "") << c.name;
            continue;
        }
        EXPECT_TRUE(has(lines_of(text), c.bundle)) << c.name;
        const auto secs = sections_of(text);
        ASSERT_EQ(secs.size(), 2u) << c.name;
        for (size_t i = 0; i < 2; ++i) {
            const std::string port = c.taken[i] ? " 9 " : " 0 ";
            // Ten characters cover the kind, the port and the space after it, as in "m=audio 0 ".
            // Port 9 marks a taken section and port 0 a rejected one.
            EXPECT_EQ(secs[i][0].substr(0, 10), (i == 0 ? "m=audio" : "m=video") + port) << c.name;
        }
    }
    // a rejected section keeps its first offered format
    const auto secs = sections_of(answer(pcmu, false));
    // The first 0 is the port of the rejected section. The last one is payload 0, the single
    // format left in the edited offer.
    EXPECT_EQ(secs[0][0], "m=audio 0 UDP/TLS/RTP/SAVPF 0");
}

TEST(RtcSdpAnswer, SecondSectionOfAKindIsRejected) {
    std::string two = fixture("chromium_offer_whep.sdp");
    const size_t video = two.find("m=video");
    // Copies from m=audio up to m=video, which needs the audio section to come first in the
    // fixture. The copy ends with a CRLF, so it stays well formed when appended.
    std::string audio_sec = two.substr(two.find("m=audio"), video - two.find("m=audio"));
    const size_t mid = audio_sec.find("a=mid:0");
    // The copy gets a mid of its own, so the bundle group and the rejected section below show
    // which of the two audio sections was taken.
    audio_sec.replace(mid, 7, "a=mid:7");
    two += audio_sec;
    std::deque<rtc_section> list;
    const std::string text = answer(two, true, "opus", "vp8", &list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_FALSE(list[2].taken);
    EXPECT_TRUE(has(lines_of(text), "a=group:BUNDLE 0 1"));
    EXPECT_EQ(sections_of(text)[2][1], "a=mid:7");
}

TEST(RtcSdpOffer, ChecksSizeAndFingerprint) {
    const std::string whip = fixture("chromium_offer_whip.sdp");
    std::string fp;
    // Returns 0 and fills the fingerprint for a usable offer. The table below expects 110 with an
    // empty fingerprint for the others.
    EXPECT_EQ(rtc_sdp::check_offer(whip, fp), 0);
    EXPECT_EQ(fp, "B8:ED:FE:71:9A:FA:6F:C9:1A:9F:C7:23:92:ED:2F:25:73:7C:31:20:08:54:7C:DA:CB:29:14:90:6C:C9:82:A2");

    // The first sha-256 line in the text wins, at session or media level, and a sha-1 line does
    // not count. The algorithm name matches in either case, while the value keeps its case and
    // loses trailing spaces. The size limit is inclusive: 65536 bytes pass and 65537 fail, even
    // though the padded offer holds a good fingerprint.
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::string fingerprint;
    } cases[] = {
        {"no fingerprint", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n", 110, ""},
        {"sha-1 only", "v=0\r\na=fingerprint:sha-1 AA:BB\r\nm=audio 9 X 1\r\n", 110, ""},
        {"upper-case algorithm", "v=0\r\nm=audio 9 X 1\r\na=fingerprint:SHA-256 ab:cd \r\n", 0, "ab:cd"},
        {"session level first", "v=0\r\na=fingerprint:sha-256 11\r\nm=audio 9 X 1\r\na=fingerprint:sha-256 22\r\n",
         0, "11"},
        {"first media one", "v=0\r\nm=audio 9 X 1\r\na=fingerprint:sha-256 22\r\nm=video 9 X 2\r\n"
                            "a=fingerprint:sha-256 33\r\n", 0, "22"},
        {"over 64 KiB", whip + std::string(65536 - whip.size() + 1, 'x'), 110, ""},
        {"exactly 64 KiB", whip + std::string(65536 - whip.size(), 'x'), 0,
         "B8:ED:FE:71:9A:FA:6F:C9:1A:9F:C7:23:92:ED:2F:25:73:7C:31:20:08:54:7C:DA:CB:29:14:90:6C:C9:82:A2"},
        {"empty value", "v=0\r\na=fingerprint:sha-256 \r\n", 110, ""},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, so a value left by an earlier one can't be taken for this
        // result.
        std::string got;
        EXPECT_EQ(rtc_sdp::check_offer(c.text, got), c.result) << c.name;
        EXPECT_EQ(got, c.fingerprint) << c.name;
    }
}

TEST(RtcSdpCandidates, RulesTable) {
    ConfigGuard g;
    Ferrolite::s_allAddr = {{false, "eth0", "192.0.2.1"}, {true, "eth1", "2001:db8::1"}};
    Config::mTurnPort = 8888;
    struct Case {
        const char* name;
        std::string nat_rtp, nat_turn;
        bool enable;
        std::string best;
        std::vector<std::string> lines;
    } cases[] = {
        {"nat rtp and turn", "203.0.113.5", "203.0.113.5:443", true, "10.0.0.1",
         {"a=candidate:4 1 udp 1076302079 203.0.113.5 40000 typ host",
          "a=candidate:1 1 tcp 100 203.0.113.5 443 typ host tcptype passive"}},
        {"nat rtp, turn empty", "203.0.113.5", "", true, "", {"a=candidate:4 1 udp 1076302079 203.0.113.5 40000 typ host",
                                                              "a=candidate:1 1 tcp 100  0 typ host tcptype passive"}},
        {"nat turn without port", "203.0.113.5", "198.51.100.2", true, "",
         {"a=candidate:4 1 udp 1076302079 203.0.113.5 40000 typ host",
          "a=candidate:1 1 tcp 100 198.51.100.2 0 typ host tcptype passive"}},
        {"nat rtp, ice-tcp off", "203.0.113.5", "203.0.113.5:443", false, "",
         {"a=candidate:4 1 udp 1076302079 203.0.113.5 40000 typ host"}},
        {"best ip", "", "", true, "10.0.0.1", {"a=candidate:4 1 udp 1076302079 10.0.0.1 40000 typ host",
                                               "a=candidate:1 1 tcp 100 10.0.0.1 8888 typ host tcptype passive"}},
        {"best ipv6", "", "", false, "::1", {"a=candidate:4 1 udp 1076302079 ::1 40000 typ host"}},
        {"local addresses", "", "", true, "",
         {"a=candidate:4 1 udp 1076302079 192.0.2.1 40000 typ host",
          "a=candidate:1 1 tcp 100 192.0.2.1 8888 typ host tcptype passive",
          "a=candidate:4 1 udp 1076302079 2001:db8::1 40000 typ host",
          "a=candidate:1 1 tcp 100 2001:db8::1 8888 typ host tcptype passive"}},
    };
    for (const Case& c : cases) {
        Config::mNatRtp = c.nat_rtp;
        Config::mNatTurn = c.nat_turn;
        Config::mTurnEnable = c.enable;
        std::string first, second;
        rtc_sdp::init_candidates(first, second, c.best, 40000);
        // Both outputs have to carry the same candidate block, so checking the lines of the first
        // one is enough below.
        EXPECT_EQ(first, second) << c.name;
        std::vector<std::string> want = c.lines;
        want.push_back("a=end-of-candidates");
        EXPECT_EQ(lines_of(first), want) << c.name;
    }
}

TEST(RtcSdpSession, Ipv6OriginAndEmptyLists) {
    ConfigGuard g;
    Config::mHasIPv6 = true;
    // The section is built by hand with the few fields needed here, and without an offer.
    std::deque<rtc_section> list(1);
    list[0].idx.media = "video";
    list[0].idx.mid = "v";
    list[0].taken = true;
    EXPECT_EQ(lines_of(rtc_sdp::init_sdp_session(list))[1], "o=- 111 999 IN IP6 ::1");
    list[0].taken = false;
    // The same list gives no session text once its one section is not taken, so the result depends
    // on the taken flags and not on the list size.
    EXPECT_EQ(rtc_sdp::init_sdp_session(list), "");
    EXPECT_EQ(rtc_sdp::write({}, true, true, local_values(), ""), "");
}

TEST(RtcSdpOffer, RoomOfferSendsAndOffersActpass) {
    std::list<sdp_media_idx> records(2);
    records.front().media = "audio";
    records.front().mid = "a";
    records.back().media = "video";
    records.back().mid = "v";
    std::deque<rtc_section> list;
    // This overload builds the sections from the records alone, with no offer to match codecs
    // against.
    rtc_sdp::sections(records, list);
    const std::string text = rtc_sdp::write(list, true, false, local_values(), "a=end-of-candidates\r\n");
    for (const auto& sec : sections_of(text)) {
        EXPECT_TRUE(has(sec, "a=sendonly"));
        // As the offering side we leave the DTLS role open, and the peer picks it in its answer.
        // Our own answers state passive instead.
        EXPECT_TRUE(has(sec, "a=setup:actpass"));
    }
}
