// Room shows on a real room with real transports on loopback: the command
// table, which packets reach watchers, the room's port and thread, and shows
// released while their publisher's ICE-TCP connection keeps sending.
#include "core/platform.h"
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "rooms/rtc_chat_room.h"
#include "rtc/dtls_socket.h"
#include "rtc/ice_tcp.h"
#include "rtc/rtc_crypto.h"
#include "rtc/rtc_transport.h"
#include "rtc/srtp_channel.h"
#include "rtc/stun_packet.h"
#include "rtmp/rtmp_manager.h"
#include "tests/rooms/signal_conn.h"
#include "tests/rtp/udp_test_util.h"
#include "tests/support/wait.h"

using namespace signal_test;
using test_support::wait_until;

namespace {

// AES-128 counter mode takes a 16-byte master key and a 14-byte salt for each direction, hence 30
// bytes. The two ends must be given the pair in mirrored order: the client passes kClientKey
// first, the transport kServerKey first. In the same order neither could open the other's packets.
const std::string kServerKey(30, 'S');
const std::string kClientKey(30, 'C');
const char* const kProfile = "SRTP_AES128_CM_SHA1_80";

std::string fixture(const std::string& name) {
    // A file that cannot be opened gives an empty string, not an error, so a wrong path shows up
    // only where a test checks or uses the text.
    std::ifstream in(std::string(LUMEN_SOURCE_DIR) + "/tests/rtc/fixtures/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the text just put in, so a replacement that contains the searched
    // text is not replaced again without end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string without_fingerprint(const std::string& sdp) {
    std::string out;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        end = end == std::string::npos ? sdp.size() : end + 1;
        // 14 is the length of "a=fingerprint:", compared at the start of a line only. Each line is
        // copied with its own line break, so what remains is still the same SDP, and a last line
        // without a break is kept too.
        if (sdp.compare(start, 14, "a=fingerprint:") != 0) out.append(sdp, start, end - start);
        start = end;
    }
    return out;
}

std::string candidate_lines(const std::string& sdp) {
    std::string out;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        end = end == std::string::npos ? sdp.size() : end + 1;
        // The same walk over lines as in without_fingerprint, but keeping the matches: 12 is the
        // length of "a=candidate:".
        if (sdp.compare(start, 12, "a=candidate:") == 0) out.append(sdp, start, end - start);
        start = end;
    }
    return out;
}

// what a watcher answers to the server's offer
std::string watcher_answer() {
    // The fingerprint stands on a line of its own, so without_fingerprint can take it out and
    // leave the rest intact. There is a video section only, and setup:active makes the watcher the
    // side that would open the DTLS handshake.
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "a=fingerprint:sha-256 "
           "B8:ED:FE:71:9A:FA:6F:C9:1A:9F:C7:23:92:ED:2F:25:73:7C:31:20:08:54:7C:DA:CB:29:14:90:6C:C9:82:A2\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=ice-ufrag:wtch\r\n"
           "a=ice-pwd:watcherpasswordwatcherpw\r\na=setup:active\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n";
}

std::string stun_request(const std::string& username, const std::string& pwd) {
    // A binding request as a controlling ICE agent sends it. With USE-CANDIDATE in it, one request
    // both checks the path and nominates it, so no second round is needed. The password must be
    // that of the side that receives the request, since that side checks the message integrity
    // with it.
    uint8_t tid[12];
    for (int i = 0; i < 12; ++i) tid[i] = static_cast<uint8_t>(rand());
    RTC::StunPacket req(RTC::StunPacket::Request, RTC::StunPacket::Binding, tid, nullptr, 0);
    req.SetUsername(username);
    req.SetPriority(1853817087);
    req.SetIceControlling(1);
    req.SetUseCandidate();
    req.Authenticate(pwd);
    uint8_t buf[512];
    req.Serialize(buf, sizeof buf);
    return std::string(reinterpret_cast<char*>(buf), req.GetSize());
}

std::string rtp_packet(int pt, uint16_t seq, uint32_t ssrc, const std::string& payload) {
    std::string p(12, '\0');
    // 0x80 is RTP version 2 with no padding, extension or contributing sources, so the header is
    // exactly 12 bytes. Sequence number and SSRC are written high byte first: SSRC 0x1234 becomes
    // 00 00 12 34. The timestamp stays zero, and the marker bit is clear for a payload type below
    // 128.
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(pt);
    p[2] = static_cast<char>(seq >> 8), p[3] = static_cast<char>(seq);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    return p + payload;
}

// The remote browser of a watcher: a UDP socket and its SRTP session.
struct Client {
    Client() : fd(udptest::client(500)) {
        // The suite is set before the keys, and it must be the one connect() hands to the
        // transport. The object owns its socket and closes it when it goes.
        srtp.setCryptoSuite(kProfile);
        srtp.setRtpParams(kClientKey, kServerKey);
    }
    ~Client() { close(fd); }
    // binds the transport to this socket and gives it the keys a handshake would
    bool connect(RtcTransport* t, uint16_t port) {
        // An ICE username names the receiver's fragment first and the sender's after the colon,
        // and the request is signed with the transport's own password.
        udptest::send(fd, port, stun_request(t->get_iceufrag() + ":cli", t->get_icepwd()));
        // The reply can reach this thread before the transport's state is seen to change, so
        // iceDone is polled. Without a reply the function returns before any keys are set, which
        // lets a test call it again on the same transport later.
        if (udptest::recv(fd).empty() || !wait_until([&] { return t->iceDone(); })) return false;
        t->onDtlsCompleted(kProfile, kServerKey, kClientKey);
        return t->srtpReady();
    }
    // the next RTP payload type received, -1 on time-out
    int next_pt() {
        std::string d = udptest::recv(fd);
        if (d.size() < 12) return -1;
        int n = static_cast<int>(d.size());
        // SRTP leaves the header readable, but the packet is opened all the same: -2 then means
        // that something arrived which the agreed keys do not fit, as distinct from -1 for nothing
        // usable. The mask drops the marker bit, so 0xE0 reads as 96.
        if (srtp.unprotectRtp(reinterpret_cast<uint8_t*>(&d[0]), &n) != 0) return -2;
        return static_cast<uint8_t>(d[1]) & 0x7F;
    }
    int fd;
    srtp_rtc::SrtpChannel srtp;
};

// The receive threads of rooms' UDP servers, by the name the server gives
// them: the process's other threads (a sanitizer's, a helper's) are not
// counted. A joined thread stays listed until the kernel has finished its
// exit, which on a busy machine can be well after the join returned.
int room_threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // A thread may end between the listing and this open. The read then fails and the
            // thread is simply not counted.
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name.rfind("us:epoll:work", 0) == 0) ++n;
        }
        closedir(d);
    }
    return n;
}

int tcp_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = udptest::loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // With a limit of one second on reads and writes, a server that stops answering or reading
    // makes the call fail instead of hanging the test. The caller closes the returned descriptor.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

bool tcp_send(int fd, const std::string& packet) {
    // Over TCP each packet is preceded by its length in two bytes, high byte first: 422 bytes are
    // announced as 01 A6.
    std::string f(2, '\0');
    f[0] = static_cast<char>(packet.size() >> 8);
    f[1] = static_cast<char>(packet.size());
    f += packet;
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
    // otherwise SIGPIPE would end the whole test process. A frame written only in part counts as
    // failed, since the stream would be out of step after it.
    return ::send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

bool tcp_answered(int fd) {
    uint8_t hdr[2];
    // Reads one whole frame, the length first and then that many bytes. It proves that a reply
    // came, not what the reply says.
    if (::recv(fd, hdr, 2, MSG_WAITALL) != 2) return false;
    std::string body((hdr[0] << 8) | hdr[1], '\0');
    return body.empty() || ::recv(fd, &body[0], body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size());
}

class RoomShows : public ::testing::Test {
protected:
    // a pool port another test process holds is skipped; each process draws
    // its own range so parallel runs seldom meet
    void SetUp() override {
        saved_min = Config::mRtpMinPort;
        saved_max = Config::mRtpMaxPort;
        // Process 12345 gives 345 * 4 = 1380 and so the range 33380 to 33420. The highest possible
        // start is 32000 + 5999 * 4 = 55996, so start and end both fit a 16-bit port.
        Config::mRtpMinPort = static_cast<uint16_t>(32000 + (getpid() % 6000) * 4);
        Config::mRtpMaxPort = static_cast<uint16_t>(Config::mRtpMinPort + 40);
    }
    void TearDown() override {
        Config::mRtpMinPort = saved_min;
        Config::mRtpMaxPort = saved_max;
    }
    uint16_t saved_min{0}, saved_max{0};

    static void SetUpTestSuite() {
        // These are states of the process, not of a room, so they are set up once for the suite
        // and taken down in reverse order. Each call returns 0 on success.
        ASSERT_EQ(rtc::Crypto::ClassInit(), 0);
        ASSERT_EQ(dtls::DtlsSocketContext::Init(), 0);
        ASSERT_EQ(srtp_rtc::SrtpChannel::inital(), 0);
    }
    static void TearDownTestSuite() {
        srtp_rtc::SrtpChannel::unInital();
        dtls::DtlsSocketContext::Destroy();
        rtc::Crypto::ClassDestroy();
    }
};

// three guests in one live room; the room's id
uint32_t three_in_a_room(Service& s, FakeConn& a, FakeConn& b, FakeConn& c) {
    // The first guest's reply carries the room's id, which the others need for join_room. A reply
    // without one reads as 0, which callers can test for.
    const uint32_t gid = s.live(a, "a", "show room", "pw", true)["data"]["gid"].asUInt();
    s.live(b, "b", "show room", "pw", false);
    s.live(c, "c", "show room", "pw", false);
    for (FakeConn* f : {&a, &b, &c}) s.send(*f, "join_room", obj({{"room", gid}}));
    return gid;
}

}  // namespace

TEST_F(RoomShows, LimitsAndStatesOfTheCommands) {
    Service s;
    FakeConn a, b, c;
    const uint32_t gid = three_in_a_room(s, a, b, c);
    ASSERT_NE(gid, 0u);
    const int ia = a.ws.getID(), ib = b.ws.getID();
    const std::string offer = fixture("chromium_offer_whip.sdp");
    const std::string whep = fixture("chromium_offer_whep.sdp");
    ASSERT_FALSE(offer.empty());
    ASSERT_FALSE(whep.empty());
    // What a reply must hold as its sdp: kNone no such value, kEmpty one that reads as an empty
    // string, kText a description with a SHA-256 fingerprint.
    enum Sdp { kNone, kEmpty, kText };
    struct Step {
        FakeConn* who;
        const char* word;
        Json::Value data;
        const char* code;  // "" when there is no reply
        Sdp sdp;
    };
    auto show = [&](int type) { return obj({{"gid", gid}, {"type", type}}); };
    auto with_sdp = [](Json::Value v, const std::string& sdp) {
        v["sdp"] = sdp;
        return v;
    };
    auto watch = [&](int tid, int type, bool on) {
        return obj({{"gid", gid}, {"tid", tid}, {"type", type}, {"watch", on}});
    };
    auto peer = [&](int tid, int type, const std::string& sdp) {
        return obj({{"gid", gid}, {"tid", tid}, {"type", type}, {"sdp", sdp}});
    };
    Json::Value by_whep = watch(ia, 1, true);
    by_whep["mode"] = 1;
    // The rows are one sequence, each run on the state the rows before it left, so moving or
    // dropping one changes what later rows get. Types 2 and 3 share a limit of one show in the
    // room, and the room holds three in all. With three present, c's type 2 hears of the count and
    // not of the screen, so the count is checked first. A refused answer or offer leaves the watch
    // in place: the same member succeeds with a good one right after.
    const Step steps[] = {
        {&a, "on_show", show(1), "0", kNone},
        {&a, "whip_show", with_sdp(show(1), offer), "0", kText},
        {&b, "on_show", show(2), "0", kNone},
        {&c, "on_show", show(2), "room show reach max screen", kNone},
        {&c, "on_show", show(3), "room show reach max screen", kNone},
        // a second type-1 show of the same member is the third show
        {&a, "on_show", show(1), "0", kNone},
        {&c, "on_show", show(1), "room show reach max count", kNone},
        {&c, "on_show", show(2), "room show reach max count", kNone},
        {&b, "answer_show", peer(ia, 1, watcher_answer()), "bad ice", kNone},
        {&b, "watch_show", watch(ia, 1, true), "0", kText},
        {&b, "watch_show", watch(ia, 1, true), "user is watching", kNone},
        {&b, "answer_show", peer(ia, 1, without_fingerprint(watcher_answer())), "bad ice", kNone},
        {&b, "answer_show", peer(ia, 1, watcher_answer()), "0", kNone},
        {&c, "watch_show", by_whep, "0", kNone},
        {&c, "whep_show", peer(ia, 1, without_fingerprint(whep)), "bad ice", kEmpty},
        {&c, "whep_show", peer(ia, 1, whep), "0", kText},
        // b's screen show was never negotiated; b has no type-1 show
        {&c, "watch_show", watch(ib, 2, true), "watch show failed", kNone},
        {&c, "whep_show", peer(ib, 1, whep), "bad ice", kEmpty},
        {&c, "watch_show", watch(ia, 1, false), "0", kNone},
        {&c, "watch_show", watch(ia, 1, false), "0", kNone},
        {&c, "whip_show", with_sdp(show(1), offer), "user no onshow", kNone},
        {&b, "whip_show", with_sdp(show(2), without_fingerprint(offer)), "bad ice", kNone},
        {&c, "candidate_show", obj({{"gid", gid}, {"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"}}), "", kNone},
        {&c, "on_show", obj({{"gid", 99999}, {"type", 1}}), "room not exist", kNone},
        {&b, "watch_show", watch(12345, 1, true), "peer no in room", kNone},
        {&a, "off_show", show(1), "0", kNone},
        // what is found now is a's second type-1 show, not negotiated
        {&b, "watch_show", watch(ia, 1, true), "watch show failed", kNone},
        {&a, "off_show", show(1), "0", kNone},
        {&a, "off_show", show(1), "user no onshow", kNone},
        {&b, "off_show", show(2), "0", kNone},
    };
    int row = 0;
    for (const Step& t : steps) {
        ++row;
        // Emptied before each command, so that the reply found below, or the silence expected,
        // belongs to this step and not to an earlier one.
        t.who->got.clear();
        s.send(*t.who, t.word, t.data);
        if (!*t.code) {
            EXPECT_TRUE(t.who->got.empty()) << row;
            continue;
        }
        // Held as const, so that looking up a missing "data" or "sdp" gives null instead of adding
        // the key.
        const Json::Value r = t.who->last(t.word);
        ASSERT_EQ(r["code"].asString(), t.code) << row << " " << t.word;
        const Json::Value& sdp = r["data"]["sdp"];
        switch (t.sdp) {
        case kNone: EXPECT_TRUE(sdp.isNull()) << row; break;
        case kEmpty: EXPECT_EQ(sdp.asString(), "") << row; break;
        case kText: EXPECT_NE(sdp.asString().find("a=fingerprint:sha-256 "), std::string::npos) << row; break;
        }
    }
    // only the answered offer was announced, each end of a's two shows too
    auto notes = [](const FakeConn& f, const char* word, int fid) {
        int n = 0;
        // A notice to the room and the reply to a command can carry the same word; only the reply
        // has a "code", which is how the two are told apart.
        for (const auto& m : f.got)
            if (m["msg"].asString() == word && m["data"]["fid"].asInt() == fid && !m.isMember("code")) ++n;
        return n;
    };
    // The table has ended all its shows by now, so the counts below start from an empty stage.
    // Here a offers with a show and is announced once to each of the others, while c offers
    // without one and is not announced at all.
    b.got.clear();
    c.got.clear();
    s.send(a, "on_show", show(1));
    s.send(a, "whip_show", with_sdp(show(1), offer));
    s.send(c, "whip_show", with_sdp(show(1), offer));
    s.send(a, "off_show", show(1));
    EXPECT_EQ(notes(b, "on_show", ia), 1);
    EXPECT_EQ(notes(c, "on_show", ia), 1);
    EXPECT_EQ(notes(b, "on_show", c.ws.getID()), 0);
    EXPECT_EQ(notes(b, "off_show", ia), 1);
    // The publisher gets the reply to its own command but no notice about itself.
    EXPECT_EQ(notes(a, "off_show", ia), 0);
}

TEST_F(RoomShows, LeavingTheRoomEndsEachShowForTheOthersClosingDoesNot) {
    const struct {
        const char* how;
        std::vector<std::string> told;  // what another member hears of the publisher, in order
    } cases[] = {
        {"leave_room", {"off_show 1", "off_show 2", "user_group off"}},
        {"close", {}},
    };
    for (const auto& c : cases) {
        Service s;
        FakeConn a, b, w;
        const uint32_t gid = three_in_a_room(s, a, b, w);
        const int ia = a.ws.getID();
        for (int type : {1, 2}) s.send(a, "on_show", obj({{"gid", gid}, {"type", type}}));
        s.send(w, "watch_show", obj({{"gid", gid}, {"tid", ia}, {"type", 1}, {"watch", true}}));
        // Forgets the joins and the starts of the shows, so that only what the departure causes is
        // compared.
        b.got.clear();
        w.got.clear();
        if (std::string(c.how) == "close") s.close(a);
        else s.send(a, c.how, obj({{"room", gid}}));
        for (FakeConn* f : {&b, &w}) {
            std::vector<std::string> heard;
            for (const auto& m : f->got) {
                const Json::Value& d = m["data"];
                if (m["msg"] == "off_show" && d["fid"].asInt() == ia && d["gid"].asUInt() == gid && !m.isMember("code"))
                    heard.push_back("off_show " + d["type"].asString());
                // Both kinds of notice go into one list in order of arrival, so the comparison
                // also checks that the shows end before the member is reported gone. After a close
                // the list must be empty.
                if (m["msg"] == "user_group" && d["peer"].asInt() == ia)
                    heard.push_back("user_group " + d["state"].asString());
            }
            EXPECT_EQ(heard, c.told) << c.how;
        }
    }
}

TEST_F(RoomShows, OnlyTheChosenPayloadTypesReachWatchers) {
    RtcChatRoom room;
    ASSERT_TRUE(room.on_show(1, 1, "127.0.0.1"));
    // an offer without the configured audio codec: its audio is no media of the show
    std::string sdp = replaced(fixture("chromium_offer_whip.sdp"), "opus/48000/2", "speex/48000/2");
    // set_show takes the offer and writes the answer over it in the same string, so sdp holds the
    // room's answer from here on.
    ASSERT_EQ(room.set_show(1, 1, sdp), 0);
    EXPECT_EQ(sdp.find("m=audio 9 "), std::string::npos);  // rejected in the answer
    rtc_room_show* show = room.find_show(1, 1);
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->audio_pt(), -1);
    EXPECT_EQ(show->video_pt(), 96);
    std::string offer;
    ASSERT_TRUE(room.get_watch(1, 1, 2, offer, "[::ffff:127.0.0.1]:8080"));
    EXPECT_EQ(offer.find("m=audio"), std::string::npos);
    EXPECT_NE(offer.find("m=video"), std::string::npos);
    // the member's address, unmapped and without the port of its connection
    EXPECT_NE(offer.find(" 127.0.0.1 " + std::to_string(room.media_port()) + " typ host"), std::string::npos);
    // only the candidates: a random SSRC of the offer may hold those digits
    EXPECT_EQ(candidate_lines(offer).find("8080"), std::string::npos);

    Client watcher;
    // no handshake before the answer has named the watcher's certificate
    EXPECT_FALSE(watcher.connect(show->find_watch(2), room.media_port()));
    EXPECT_FALSE(show->find_watch(2)->iceDone());
    ASSERT_TRUE(room.set_watch(1, 1, 2, watcher_answer()));
    ASSERT_TRUE(watcher.connect(show->find_watch(2), room.media_port()));
    // The one type that may pass is sent last: had 111 or 100 been relayed, it would have been
    // read first. The time-out after it shows that nothing else was sent.
    for (int pt : {111, 100, 96}) {
        const std::string p = rtp_packet(pt, 7, 0x1234, std::string(100, 'v'));
        show->relay(p.data(), static_cast<int>(p.size()));
    }
    EXPECT_EQ(watcher.next_pt(), 96);
    EXPECT_EQ(watcher.next_pt(), -1);

    // a repeated offer with opus answers again and relays audio from then on
    sdp = fixture("chromium_offer_whip.sdp");
    ASSERT_EQ(room.set_show(1, 1, sdp), 0);
    EXPECT_NE(sdp.find("m=audio 9 "), std::string::npos);
    // The same show object and the watcher's existing connection go on being used; only the
    // payload types chosen from the offer have changed, from -1 to 111 for audio.
    EXPECT_EQ(show->audio_pt(), 111);
    const std::string a = rtp_packet(111, 8, 0x99, std::string(50, 'a'));
    show->relay(a.data(), static_cast<int>(a.size()));
    EXPECT_EQ(watcher.next_pt(), 111);
    room.destroy();
}

TEST_F(RoomShows, PortAndThreadOnlyWhileShowsExist) {
    // past the pool's first call one port is left: a port kept would starve the next room
    rtmpManager.put_port(rtmpManager.get_port());
    const uint16_t lo = Config::mRtpMinPort;
    // With lo at 33380 the range now ends at 33383, and the room below is expected on 33382.
    Config::mRtpMaxPort = static_cast<uint16_t>(lo + 3);
    rtmpManager.put_port(rtmpManager.get_port());

    // a server thread an earlier test joined may still be finishing its exit
    ASSERT_TRUE(wait_until([] { return room_threads() == 0; }));
    {
        // The first show of a room opens its port and starts its thread, later ones share both,
        // and the last one to go releases them. A room that finds no free port refuses the show
        // and keeps no port.
        RtcChatRoom first, second;
        EXPECT_EQ(first.media_port(), 0);
        ASSERT_TRUE(first.on_show(1, 1, ""));
        const uint16_t port = first.media_port();
        EXPECT_EQ(port, lo + 2);
        EXPECT_EQ(room_threads(), 1);
        ASSERT_TRUE(first.on_show(1, 2, ""));
        EXPECT_EQ(room_threads(), 1);
        // the only free port is the first room's
        EXPECT_FALSE(second.on_show(2, 1, ""));
        EXPECT_EQ(second.media_port(), 0);
        // One of two shows has ended, so the port must stay: the other still needs it.
        EXPECT_TRUE(first.off_show(1, 1));
        EXPECT_EQ(first.media_port(), port);
        // not a member of this bare room, yet its shows go with it
        EXPECT_FALSE(first.leave(1));
        EXPECT_EQ(first.media_port(), 0);
        EXPECT_TRUE(wait_until([] { return room_threads() == 0; }));
        ASSERT_TRUE(second.on_show(2, 1, ""));
        EXPECT_EQ(second.media_port(), port);
        // destroy with a show running gives the port back
        second.destroy();
        EXPECT_EQ(second.media_port(), 0);
        ASSERT_TRUE(first.on_show(1, 1, ""));
        EXPECT_EQ(first.media_port(), port);
        // A type of -1 ends the member's show without naming its type.
        EXPECT_TRUE(first.off_show(1, -1));
    }
    EXPECT_TRUE(wait_until([] { return room_threads() == 0; }));
}

TEST_F(RoomShows, ReleasedWhileThePublishersIceTcpKeepsSending) {
    // Server and room both keep a pointer to this map, so it is declared first and is destroyed
    // last.
    IceTcpKeyMap keys;
    RTPTcpServer tcp(&keys);
    // Port 0 lets the system choose a free one, read back with get_port. start returns an error
    // text, empty on success.
    ASSERT_TRUE(tcp.start("127.0.0.1", 0, 1).empty());
    RtcChatRoom room;
    room.set_tcp_keys(&keys);
    const std::string offer = fixture("chromium_offer_whip.sdp");
    for (int round = 0; round < 12; ++round) {
        ASSERT_TRUE(room.on_show(1, 1, "127.0.0.1"));
        // A fresh copy each round, because set_show overwrites its argument with the answer.
        std::string sdp = offer;
        ASSERT_EQ(room.set_show(1, 1, sdp), 0);
        rtc_room_show* show = room.find_show(1, 1);
        // This pointer is good only until off_show releases the show. The sending thread below
        // therefore uses nothing but its socket and a channel of its own.
        RtcTransport* pub = show->publisher();
        std::string watch;
        ASSERT_TRUE(room.get_watch(1, 1, 2, watch, "127.0.0.1"));
        ASSERT_TRUE(room.set_watch(1, 1, 2, watcher_answer()));
        Client watcher;
        ASSERT_TRUE(watcher.connect(show->find_watch(2), room.media_port()));

        const int fd = tcp_connect(tcp.get_port());
        ASSERT_GE(fd, 0);
        // The username of this request is the publisher's TCP key, by which the server finds the
        // transport this connection belongs to. Media may follow only once the request is answered
        // and the transport has its keys.
        ASSERT_TRUE(tcp_send(fd, stun_request(pub->getTcpRtpKey(), pub->get_icepwd())));
        ASSERT_TRUE(tcp_answered(fd));
        ASSERT_TRUE(wait_until([&] { return pub->iceDone(); }));
        pub->onDtlsCompleted(kProfile, kServerKey, kClientKey);
        std::atomic<bool> done{false};
        // From here to the join only EXPECT is used: an ASSERT would return at once and destroy a
        // thread still joinable, which ends the process.
        std::thread sender([&] {
            srtp_rtc::SrtpChannel out;
            out.setCryptoSuite(kProfile);
            out.setRtpParams(kClientKey, kServerKey);
            for (uint16_t seq = 1; !done.load() && seq < 20000; ++seq) {
                // Two packets in three are video and every third is audio: sequence 1 and 2 carry
                // 96, 3 carries 111. protectRtp works in place and appends its tag, so 32 spare
                // bytes follow the packet.
                std::string p = rtp_packet(seq % 3 ? 96 : 111, seq, 0x5151, std::string(400, 'x')) + std::string(32, '\0');
                // 12 bytes of header and 400 of payload go in; on return n is the protected size,
                // 422 with the suite's 10-byte tag, and only that much is sent.
                int n = 412;
                if (out.protectRtp(reinterpret_cast<uint8_t*>(&p[0]), &n) != 0) break;
                if (!tcp_send(fd, p.substr(0, static_cast<size_t>(n)))) break;
            }
        });
        // the fan-out runs on the connection's thread
        EXPECT_GE(watcher.next_pt(), 0) << round;
        // Odd rounds wait 1, 3, up to 11 milliseconds and even rounds do not wait, so the release
        // meets the running stream at different points.
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round));
        EXPECT_TRUE(room.off_show(1, 1));
        // The show is released while the thread may still be sending; only then is it told to
        // stop. The socket is closed after the join, since a descriptor closed earlier could be
        // reused while the thread writes to it.
        done.store(true);
        sender.join();
        close(fd);
    }
    EXPECT_EQ(room.media_port(), 0);
    // Each round's publisher had a key in this map, and each release must have taken it out again.
    EXPECT_EQ(keys.size(), 0u);
    tcp.stop();
}
