/*
 * Checks RTMPPusher and RTMPForwarder against fake targets that play back a scripted reply. A
 * pusher is connected, told its stream and connect properties, and driven through the publish
 * exchange by rtmp_build, whose result code tells kinds of failure apart. A second group puts an
 * accepted pusher into an application and records which audio, video and metadata messages reach
 * it. The last tests run queued jobs through the forwarder and look at the connect properties it
 * builds. Tests that need another time bound change Config::mFwdTimeout, which the fixture
 * restores.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_forwarder.h"
#include "hub/rtmp_pusher.h"
#include "media/amf0.h"
#include "tests/hub/hub_test_util.h"
#include "tests/hub/rtmp_peer.h"
#include "tests/support/wait.h"

namespace {

using FakeTarget = hubtest::FakeGateway;
using hubtest::chunk;
using hubtest::command;

// An onStatus command in AMF0: the name, transaction 0, a null in place of the command object,
// then an object whose code carries the outcome.
std::string status(const char* code) {
    RtmpEncoder e;
    amf_write::write(&e, "onStatus");
    amf_write::write(&e, 0.0);
    amf_write::write_null(&e);
    AMFObject info;
    info.emplace("code", AMFValue(code));
    amf_write::write(&e, info);
    return chunk(3, e.data);
}

// Message type 1 on chunk stream 2 sets the chunk size, four bytes with the highest first: 4096
// goes out as 00 00 10 00.
std::string chunk_size(uint32_t v) {
    std::string p(4, '\0');
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
    return chunk(2, p, 1);
}

class Pusher : public ::testing::Test {
protected:
    void SetUp() override { Config::mFwdTimeout = 3000; }
    void TearDown() override { Config::mFwdTimeout = 6000; }
};

TEST_F(Pusher, OnlyPublishStartBuildsTheForward) {
    // The results for transactions 1 and 4 answer connect and createStream; the last argument is
    // the stream id given out. They are not enough to finish: the status that follows decides, or
    // an error for transaction 6, the publish. In the table 110 is a refusal, 108 an unusable
    // chunk size and 112 no answer in time.
    const std::string accept = command("_result", 1) + command("_result", 4, 1);
    struct {
        const char* what;
        std::string script;
        int result;
    } cases[] = {
        {"accepted", accept + status("NetStream.Publish.Start"), 0},
        {"bad name", accept + status("NetStream.Publish.BadName"), 110},
        {"connect refused", command("_error", 1), 110},
        {"publish refused", accept + command("_error", 6), 110},
        {"chunk size 0", chunk_size(0), 108},
        {"chunk size too big", chunk_size(0x1000000), 108},
        {"usable chunk size", chunk_size(4096) + accept + status("NetStream.Publish.Start"), 0},
        {"silent", std::string(), 112},
    };
    for (auto& c : cases) {
        // The silent target would hold the build for the full 3000, so its bound is cut. It is the
        // last case, and TearDown sets the value again.
        if (c.result == 112) Config::mFwdTimeout = 300;
        FakeTarget target(c.script);
        RTMPPusher p(nullptr, false);
        ASSERT_EQ(p.connect(target.address(), 3000), 0) << c.what;
        p.set_stream("cam1");
        p.set_conninfo(AMFObject{});
        EXPECT_EQ(p.rtmp_build(false), c.result) << c.what;
        EXPECT_EQ(p.is_ready(), c.result == 0) << c.what;
        if (c.result == 0) {
            // publish names the stream and carries this server's port
            EXPECT_TRUE(test_support::wait_until([&] { return target.received().find("onMetaData") != std::string::npos; }));
            const std::string got = target.received();
            EXPECT_NE(got.find("publish"), std::string::npos);
            EXPECT_NE(got.find("cam1"), std::string::npos);
            EXPECT_NE(got.find("lumen_castd"), std::string::npos);
        }
        p.disconnect();
    }
}

namespace {
// the input side runs on the client poll thread under its lock
struct LockedPusher : RTMPPusher {
    using RTMPPusher::RTMPPusher;
    int chunk_size_in() {
        CAutoLock g(s_mutexEpollClient);
        return in_chunk_size;
    }
};
}  // namespace

TEST_F(Pusher, TargetRepeatingOddMessagesAddsAFewLines) {
    RtmpEncoder notify;
    amf_write::write(&notify, "onFoo");
    std::string odd;
    // 5000 pairs make 10000 messages, the number the closing line must report.
    for (int i = 0; i < 5000; ++i) odd += chunk(4, notify.data, 18) + chunk(5, "x", 15);
    // the chunk size last: once it is taken, every odd message before it was
    FakeTarget target(hubtest::publish_start() + odd + chunk_size(4096));
    std::string during, after;
    {
        LockedPusher p(nullptr, false);
        ASSERT_EQ(p.connect(target.address(), 3000), 0);
        p.set_stream("cam1");
        p.set_conninfo(AMFObject{});
        // Output is captured in two parts: what is printed while the link is up, and what
        // disconnect and the destructor add. The second capture ends after the scope so that it
        // takes in both. The checks on built and taken wait until the first capture is over, as
        // their failure text would otherwise count as log lines.
        testing::internal::CaptureStdout();
        const int built = p.rtmp_build(false);
        const bool taken = test_support::wait_until([&] { return p.chunk_size_in() == 4096; }, 10000);
        during = testing::internal::GetCapturedStdout();
        EXPECT_EQ(built, 0);
        EXPECT_TRUE(taken);
        testing::internal::CaptureStdout();
        p.disconnect();
    }
    after = testing::internal::GetCapturedStdout();
    EXPECT_LE(std::count(during.begin(), during.end(), '\n'), 6) << during.substr(0, 2000);
    EXPECT_NE(during.find("notify1 onFoo"), std::string::npos) << during.substr(0, 2000);
    EXPECT_NE(after.find(" 10000 more messages not served after the first"), std::string::npos) << after;
}

TEST_F(Pusher, ConnectFailsWithinItsBound) {
    Config::mFwdTimeout = 300;
    {
        FakeTarget mute("", false);  // accepts, never answers the handshake
        RTMPPusher p(nullptr, false);
        EXPECT_EQ(p.connect(mute.address(), 3000), 102);
        EXPECT_TRUE(p.is_close());
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);  // nobody listens there now
    RTMPPusher p(nullptr, false);
    EXPECT_EQ(p.connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 2000), 102);
}

TEST_F(Pusher, MatchesAndRebuildsItsTarget) {
    FakeTarget target(command("_result", 1) + command("_result", 4, 5) + status("NetStream.Publish.Start"));
    RTMPPusher p(nullptr, false);
    ASSERT_EQ(p.connect(target.address(), 3000), 0);
    p.set_rewrite("rtmp://h/app/s", false);
    p.set_stream("ignored");
    EXPECT_EQ(p.get_stream(), "s");
    // A target matches when both the address and the rewrite agree. Without full the application
    // URL is compared, with full the URL including the stream, and port 1935 counts as no port. An
    // empty url in the table stands for the fake target's own address.
    struct {
        const char* url;
        const char* rewrite;
        bool full;
        bool match;
    } cases[] = {
        {"", "rtmp://h/app", false, true},
        {"", "rtmp://h:1935/app/s", true, true},
        {"", "rtmp://h/app", true, false},
        {"", "", false, false},
        {"10.0.0.9", "rtmp://h/app", false, false},
    };
    for (const auto& c : cases) {
        rtmp_reconnect t;
        t.url = *c.url ? c.url : target.address();
        t.rewrite = c.rewrite;
        t.full_url = c.full;
        EXPECT_EQ(p.is_match(t), c.match) << c.url << " " << c.rewrite;
    }
    const rtmp_reconnect again = p.get_vhost();
    EXPECT_EQ(again.url, target.address());
    EXPECT_EQ(again.rewrite, "rtmp://h/app");
    EXPECT_FALSE(again.full_url);
    EXPECT_EQ(p.rtmp_build(false), 0);
    p.disconnect();
}

}  // namespace

namespace {

using namespace hubtest;

struct App : RTMPApplication {
    App() { inital("rtmp://h/live/s"); }
    // The dispatcher says whether it kept the frame. One it did not keep still belongs to the
    // caller and has to go back to buffer_cache.
    void feed(uint8_t type, uint32_t ts, const std::string& body) {
        SharedBuffer* f = make_frame(*this, type, ts, body);
        const bool kept = type == 8 ? dispatch_audio(f) : dispatch_video(f);
        if (!kept) buffer_cache.put_cache(f);
    }
};

// A forward whose output, once it is up, is noted instead of sent.
struct NotedPusher : RTMPPusher {
    NotedPusher() : RTMPPusher(nullptr, false) {}
    // Before noting is set the real put_data runs, so the publish exchange works as usual.
    int put_data(SharedBuffer* f) override {
        if (!noting) return RTMPPusher::put_data(f);
        // Such a chunk starts with one basic header byte and eleven message header bytes, so the
        // body begins at 12. The length test also keeps length - 12 from going below zero. Both
        // branches copy the bytes, so got does not depend on the frame living on.
        if (f->kind == 1 && f->chunk_data && f->chunk_data->length >= 12) {
            // a message of its own: one chunk with a full header
            const Ferrolite::tcp_send_data* b = f->chunk_data;
            got.push_back({f->msg_type, f->timestamp, std::string(b->data + 12, b->length - 12), nullptr});
        } else {
            got.push_back({f->msg_type, f->timestamp, std::string(f->data, f->length), nullptr});
        }
        return 0;
    }
    bool noting{false};
    std::vector<Sent> got;
};

// A stream with a publisher and one forward that the target accepted.
struct Forwarded {
    // Expectations and not assertions, because gtest's ASSERT macros return and cannot be used in
    // a constructor. The publish exchange has to finish before noting is set, and noting comes
    // before add_forward so that whatever the application sends on joining is recorded.
    Forwarded() {
        pub.role = RTMPSession::kRolePublisher;
        EXPECT_TRUE(app.add_publisher(&pub, true));
        EXPECT_EQ(fwd->connect(target.address(), 3000), 0);
        fwd->set_stream("s");
        fwd->set_conninfo(AMFObject{});
        EXPECT_EQ(fwd->rtmp_build(false), 0);
        EXPECT_TRUE(fwd->is_ready());
        fwd->noting = true;
        EXPECT_TRUE(app.add_forward(fwd, &pub));  // the application owns it now
    }
    // Members are destroyed in reverse order, pub before app, so the publisher must be taken out
    // while both still exist. fwd is not deleted here, as the application owns it.
    ~Forwarded() { app.delete_publisher(&pub); }
    void meta(double audiocodecid) {
        AMFObject m;
        m.emplace("audiocodecid", AMFValue(audiocodecid));
        app.dispatch_meta_1(m);
    }
    FakeGateway target;
    App app;
    Peer pub;
    NotedPusher* fwd{new NotedPusher};
};

}  // namespace

// The metadata names the codec before any audio is fed. For AAC the frame ahead of the header is
// dropped, and the header comes out twice before the frame marked 7.
TEST(Forward, AudioOnlyAfterItsHeaderAndMetadataUpdatesSent) {
    const std::string pcm = std::string("\x72", 1) + std::string(10, 'g');
    struct {
        const char* what;
        double codec;
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        // the frame before the header would not decode at the target
        {"aac", 10, {aac_frame(), aac_header(), aac_frame(7)}, {aac_header(), aac_header(), aac_frame(7)}},
        {"g711 needs no header", 8, {pcm}, {pcm}},
    };
    for (auto& c : cases) {
        Forwarded f;
        f.meta(c.codec);
        ASSERT_FALSE(f.fwd->got.empty()) << c.what;
        EXPECT_EQ(f.fwd->got[0].type, 18) << c.what;
        uint32_t ts = 0;
        for (const std::string& body : c.in) f.app.feed(8, ts += 40, body);
        std::vector<std::string> audio;
        for (const Sent& s : f.fwd->got)
            if (s.type == 8) audio.push_back(s.body);
        EXPECT_EQ(audio, c.out) << c.what;
        // a later update reaches the forward too
        const size_t before = f.fwd->got.size();
        f.meta(c.codec);
        ASSERT_EQ(f.fwd->got.size(), before + 1) << c.what;
        EXPECT_EQ(f.fwd->got.back().type, 18) << c.what;
        EXPECT_NE(f.fwd->got.back().body.find("onMetaData"), std::string::npos) << c.what;
    }
}

TEST(Forward, UnknownCodecsReachNoForward) {
    Forwarded f;
    f.app.feed(8, 0, aac_frame());  // no header, no metadata: the codec is not known
    f.app.feed(9, 0, std::string("\x1C\x01", 2) + std::string(20, 'v'));  // an On2 VP6 key frame
    EXPECT_TRUE(f.fwd->got.empty());
}

namespace {
rtmp_forward_job job_to(const std::string& address) {
    rtmp_forward_job j;
    j.app_url = "rtmp://127.0.0.1/live/cam1";
    j.tag = "rtmp-app(test)";
    j.target.url = address;
    j.stream = "cam1";
    return j;
}
}  // namespace

// Targets that accept and never answer each hold an attempt until its bound;
// the good target queued behind them is built meanwhile, and a stop cuts the
// hanging attempts short instead of waiting them out.
TEST_F(Pusher, SilentTargetsHoldOnlyTheirOwnAttempts) {
    std::vector<std::unique_ptr<FakeTarget>> mute;
    for (int i = 0; i < 8; ++i) mute.push_back(std::make_unique<FakeTarget>("", false));
    FakeTarget good;
    std::mutex m;
    std::vector<std::pair<std::string, bool>> results;
    RTMPForwarder f;
    // The callback is handed the built pusher and has to close and delete it; null means the
    // attempt failed. results is filled from the forwarder's side while the test reads it, hence
    // the lock.
    f.start([&](const rtmp_forward_job& j, RTMPPusher* p) {
        {
            std::lock_guard<std::mutex> g(m);
            results.emplace_back(j.target.url, p != nullptr);
        }
        if (p) {
            p->disconnect();
            delete p;
        }
    });
    std::deque<rtmp_forward_job> jobs;
    for (auto& t : mute) jobs.push_back(job_to(t->address()));
    jobs.push_back(job_to(good.address()));
    f.post(jobs);
    auto count = [&] {
        std::lock_guard<std::mutex> g(m);
        return results.size();
    };
    // One after another, eight attempts of 3000 ms would take 24 s and miss the 20 s limit, so
    // this also shows that they overlap.
    ASSERT_TRUE(test_support::wait_until([&] { return count() == 9; }, 20000));
    {
        std::lock_guard<std::mutex> g(m);
        // the good one first, built; every silent one after it, failed
        EXPECT_EQ(results.front(), std::make_pair(good.address(), true));
        for (size_t i = 1; i < results.size(); ++i) EXPECT_FALSE(results[i].second) << results[i].first;
    }

    // a stop while attempts hang: nothing reported, no bound waited out
    Config::mFwdTimeout = 60000;
    for (auto& t : mute) jobs.push_back(job_to(t->address()));
    f.post(jobs);
    ASSERT_TRUE(test_support::wait_until([&] {
        for (auto& t : mute)
            if (t->received().size() < 1537) return false;
        return true;
    }));
    const auto t0 = std::chrono::steady_clock::now();
    f.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The attempts that stop cuts off do not reach the callback: the count is still the nine of
    // the first round.
    EXPECT_EQ(count(), 9u);
}

// An RTMP publisher's own connect goes on as it came; a stream without one
// (SRT, RTSP) names its app and tcUrl from its own address.
TEST(ForwardConnect, AppAndTcUrlComeFromTheStreamWhenThePublisherSentNone) {
    AMFObject rtmp;
    rtmp.emplace("app", AMFValue("cams"));
    rtmp.emplace("tcUrl", AMFValue("rtmp://10.0.0.9/cams"));
    struct {
        const char* what;
        std::string app_url;
        AMFObject props;
        std::string app, tcurl;
    } cases[] = {
        {"srt or rtsp source", "rtmp://127.0.0.1:1936/live/s1", AMFObject{}, "live", "rtmp://127.0.0.1:1936/live"},
        {"rtmp source", "rtmp://127.0.0.1/live/s1", rtmp, "cams", "rtmp://10.0.0.9/cams"},
        {"no stream address", "", AMFObject{}, "", ""},
    };
    for (auto& c : cases) {
        rtmp_forward_job j = job_to("127.0.0.1:1");
        j.app_url = c.app_url;
        j.conninfo = c.props;
        const AMFObject got = RTMPForwarder::connect_of(j);
        // A missing key, a value that is no string and a null string all read as empty, so the
        // last case also passes when the keys are absent.
        auto text = [&](const char* key) {
            auto it = got.find(key);
            return it == got.end() || it->second.type != AMF_STRING || !it->second.value.string
                       ? std::string()
                       : *it->second.value.string;
        };
        EXPECT_EQ(text("app"), c.app) << c.what;
        EXPECT_EQ(text("tcUrl"), c.tcurl) << c.what;
    }
}
