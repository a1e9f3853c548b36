// The SRT caller client: its URL checks, and a real listener
// (srt-live-transmit fed by ffmpeg over UDP) whose stream it stores.
#include <gtest/gtest.h>
#include "core/platform.h"
#include <signal.h>
#include <srt/srt.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "srt/srt_client.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"

namespace {

TEST(SrtClient, RefusesBadUrlsWith110) {
    const char* bad[] = {nullptr, "udp://10.0.0.5:9000", "srt://10.0.0.5/live/cam1", "srt://10.0.0.5",
                         "srt://10.0.0.5:/live/cam1", "srt://10.0.0.5:x/live", "srt://:9000/live/cam1",
                         "srt://10.0.0.5:70000/live/cam1", "SRT://10.0.0.5:9000/live/cam1"};
    CSrtClient c;
    for (const char* url : bad) EXPECT_EQ(c.connect(url, 0), Ferrolite::kRefused) << (url ? url : "null");
    EXPECT_FALSE(c.isRun());
    EXPECT_EQ(c.disconnect(), 0);
}

// a UDP port free on loopback at this moment
uint16_t free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A shell command in its own process group, ended with the group.
class Child {
public:
    explicit Child(const std::string& cmd) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

private:
    pid_t pid_{-1};
};

class CallerClient : public ::testing::Test {
protected:
    void SetUp() override {
        srt_startup();
        ASSERT_TRUE(dir_.ok());
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override {
        std::filesystem::current_path(cwd_);
        srt_cleanup();
    }
    scratch::TempDir dir_;
    std::filesystem::path cwd_;
};

TEST_F(CallerClient, StoresWhatAListenerSendsInSrtTsAndEndsWhenItBreaks) {
    const uint16_t udp = free_udp_port();
    const uint16_t srt = free_udp_port();
    auto relay = std::make_unique<Child>("exec timeout 40 srt-live-transmit -q udp://:" + std::to_string(udp) + " 'srt://:" +
                std::to_string(srt) + "?mode=listener' >/dev/null 2>&1");
    Child source("exec timeout 40 ffmpeg -v error -nostdin -re -f lavfi -i testsrc2=size=320x240:rate=30 -t 30 "
                 "-c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p -f mpegts 'udp://127.0.0.1:" +
                 std::to_string(udp) + "?pkt_size=1316' >/dev/null 2>&1");
    // an existing file is extended, not replaced
    scratch::run("printf '' > srt.ts");

    CSrtClient c;
    // the listener may not be up yet: the connection completes (or not) in
    // the background, so try again until bytes arrive; they come after the
    // 3 s receive latency
    bool got = false;
    for (int attempt = 0; attempt < 4 && !got; ++attempt) {
        ASSERT_EQ(c.connect(("srt://127.0.0.1:" + std::to_string(srt) + "/live/x").c_str(), 0), Ferrolite::kOk);
        EXPECT_TRUE(c.isRun());
        got = test_support::wait_until([] { return std::filesystem::exists("srt.ts") &&
                                                   std::filesystem::file_size("srt.ts") > 1316 * 20; },
                                       8000);
        if (!got) c.disconnect();
    }
    ASSERT_TRUE(got) << "no data from the listener";
    const auto first = std::filesystem::file_size("srt.ts");
    EXPECT_TRUE(test_support::wait_until([&] { return std::filesystem::file_size("srt.ts") > first + 50000; }, 10000));
    // the listener goes: the library reports the socket broken once the
    // peer-idle time runs out, and the loop closes it and ends by itself
    relay.reset();
    EXPECT_TRUE(test_support::wait_until([&] { return !c.isRun(); }, 20000));
    EXPECT_EQ(c.disconnect(), 0);
    const std::string codec =
        scratch::capture("timeout 20 ffprobe -v error -select_streams v:0 -show_entries stream=codec_name "
                         "-of default=nw=1:nk=1 srt.ts");
    EXPECT_EQ(codec.substr(0, 5), "h264\n") << codec;
}

}  // namespace
