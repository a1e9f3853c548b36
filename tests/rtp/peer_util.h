#pragma once
// Real peers for the RTP tests: ffmpeg children with a hard end, free UDP
// port pairs, and an FLV tag reader for ffmpeg-made fixtures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace peer {

// A child process that is always reaped: interrupted, then killed.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::string& out_file = "", const std::string& err_file = "") {
        pid_ = fork();
        if (pid_ > 0) setpgid(pid_, pid_);
        if (pid_ == 0) {
            // the interrupt that ends it must not stay blocked or ignored
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGINT, SIG_DFL);
            // its own group, so that a wrapper (timeout) and its command
            // are signalled together
            setpgid(0, 0);
            if (!out_file.empty()) {
                FILE* f = freopen(out_file.c_str(), "w", stdout);
                (void)f;
            }
            FILE* e = freopen(err_file.empty() ? "/dev/null" : err_file.c_str(), "w", stderr);
            (void)e;
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    // waits up to ms for the child to leave by itself; its exit status or -1
    int wait_for(int ms) {
        for (int i = 0; pid_ > 0 && i <= ms / 20; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pid_ > 0 ? -1 : status_;
    }
    // SIGINT lets ffmpeg finish its output; SIGKILL when it does not leave
    int stop() {
        if (pid_ <= 0) return status_;
        kill(-pid_, SIGINT);
        if (wait_for(3000) >= 0) return status_;
        kill(-pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = 137;
        return status_;
    }

private:
    pid_t pid_{-1};
    int status_{-1};
};

inline bool udp_free(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

inline bool tcp_free(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// an even port with `count` free ports from it (RTP, RTCP, ...)
inline uint16_t free_ports(int count) {
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u);
    for (int tries = 0; tries < 500; ++tries) {
        uint16_t p = static_cast<uint16_t>(20000 + 2 * (rng() % 15000));
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) ok = udp_free(static_cast<uint16_t>(p + i)) && tcp_free(static_cast<uint16_t>(p + i));
        if (ok) return p;
    }
    return 0;
}

// until something binds the UDP port (the peer is ready to receive)
inline bool wait_bound(uint16_t port, int ms) {
    for (int i = 0; i <= ms / 20; ++i) {
        if (!udp_free(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct FlvTag {
    uint8_t type{0};
    uint32_t timestamp{0};
    std::string body;
};

inline std::vector<FlvTag> read_flv(const std::string& file) {
    std::vector<FlvTag> tags;
    if (file.size() < 13 || file.compare(0, 3, "FLV") != 0) return tags;
    auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(file[i])); };
    size_t pos = (u8(5) << 24 | u8(6) << 16 | u8(7) << 8 | u8(8)) + 4;
    while (pos + 11 <= file.size()) {
        FlvTag t;
        t.type = static_cast<uint8_t>(u8(pos) & 0x1F);
        size_t size = u8(pos + 1) << 16 | u8(pos + 2) << 8 | u8(pos + 3);
        t.timestamp = u8(pos + 7) << 24 | u8(pos + 4) << 16 | u8(pos + 5) << 8 | u8(pos + 6);
        if (pos + 11 + size > file.size()) break;
        t.body = file.substr(pos + 11, size);
        tags.push_back(std::move(t));
        pos += 11 + size + 4;
    }
    return tags;
}

}  // namespace peer
