// Drives the file-task layer with fuzzed opens, JSON file commands, chunks,
// clock steps and peer closes against a temporary ims folder. After each
// input every task is stopped: no temporary upload file may be left, nothing
// may appear beside ims, and every message sent must be whole packages.
#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "im/im_file.h"
#include "im/im_wire.h"

namespace fs = std::filesystem;
using namespace im;

namespace {

// whole packages, each with a body of at most 4096 bytes
bool whole_packages(const std::string& b) {
    size_t pos = 0;
    while (pos < b.size()) {
        if (b.size() - pos < 4) return false;
        const auto* p = reinterpret_cast<const uint8_t*>(b.data() + pos);
        const uint16_t word = static_cast<uint16_t>((p[2] << 8) | p[3]);
        const size_t n = word >> 3;
        if (n > kImMaxBody) return false;
        pos += 4 + kImSeqSize[(word >> 1) & 3] + p[1] + n;
    }
    return pos == b.size();
}

class CheckSender : public im_sender {
public:
    int send(const im_sock&, const std::string& bytes) override {
        if (!whole_packages(bytes)) __builtin_trap();
        // a full socket now and then
        return (++count % 97) == 0 ? 111 : 0;
    }
    bool congested(const im_sock&) override { return false; }
    uint64_t count{0};
};

class StepClock : public im_clock {
public:
    int64_t now_ms() const override { return now; }
    int64_t now{0};
};

struct Env {
    std::string base, ims;
    Env() {
        char tmpl[] = "/tmp/fuzz-imfile-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        base = tmpl;
        ims = base + "/ims";
        fs::create_directories(ims + "/d");
        std::ofstream(ims + "/a.bin") << std::string(10000, 'a');
        std::ofstream(ims + "/d/b.bin") << std::string(3000, 'b');
        std::ofstream(ims + "/empty");
    }
    // back to the fixture: nothing else in ims or beside it
    void check_and_reset() {
        for (auto& e : fs::recursive_directory_iterator(ims)) {
            // an upload's temporary file: ".<name>.upload-XXXXXX"
            const std::string n = e.path().filename();
            if (e.is_regular_file() && n[0] == '.' && n.size() > 14 && n.compare(n.size() - 14, 8, ".upload-") == 0)
                __builtin_trap();
        }
        for (auto& e : fs::directory_iterator(base))
            if (e.path().filename() != "ims") __builtin_trap();
        for (auto& e : fs::directory_iterator(ims)) {
            const std::string n = e.path().filename();
            if (n != "a.bin" && n != "d" && n != "empty") fs::remove_all(e.path());
        }
    }
};

im_sock peer_of(uint8_t b) {
    sockaddr_storage a{};
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(4000 + (b & 1)));
    in.sin_addr.s_addr = htonl(0x7f000001);
    return (b & 2) ? im_sock::udp(a) : im_sock::tcp(1 + (b & 1), a);
}

}  // namespace

// Input: records of [op][peer][len][len bytes]. op % 5: 0 open (JSON),
// 1 file command (JSON), 2 chunk (6-byte token, 4-byte seq, body),
// 3 clock step of len * 100 ms and a tick, 4 the peer closes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    CheckSender sender;
    StepClock clock;
    ImFileLimits limits;
    limits.root = env.ims;
    limits.timeout_ms = 12000;
    limits.per_peer = 4;
    limits.total = 8;
    {
        ImFileTasks tasks(sender, clock, limits);
        size_t pos = 0;
        while (pos + 3 <= size) {
            const uint8_t op = data[pos] % 5;
            const im_sock peer = peer_of(data[pos + 1]);
            const size_t len = std::min<size_t>(data[pos + 2], size - pos - 3);
            const std::string arg(reinterpret_cast<const char*>(data + pos + 3), len);
            pos += 3 + len;
            switch (op) {
                case 0: {
                    Json::Value req, reply(Json::objectValue);
                    Json::CharReaderBuilder b;
                    std::string err;
                    std::unique_ptr<Json::CharReader> r(b.newCharReader());
                    if (r->parse(arg.data(), arg.data() + arg.size(), &req, &err)) tasks.open(peer, req, reply);
                    break;
                }
                case 1: {
                    im_message m;
                    m.cmd = kImCmdFile | kImChained;
                    m.body = arg;
                    tasks.command(peer, m);
                    break;
                }
                case 2: {
                    if (arg.size() < 10) break;
                    im_message m;
                    m.cmd = kImCmdFile;
                    m.token_len = 6;
                    std::memcpy(m.token, arg.data(), 6);
                    uint32_t seq;
                    std::memcpy(&seq, arg.data() + 6, 4);
                    m.seq = static_cast<int32_t>(seq);
                    m.body = std::string_view(arg).substr(10);
                    tasks.command(peer, m);
                    break;
                }
                case 3:
                    clock.now += static_cast<int64_t>(len) * 100;
                    tasks.time_loop();
                    break;
                default:
                    tasks.peer_closed(peer);
            }
        }
        tasks.stop();
        if (tasks.task_count() != 0) __builtin_trap();
    }
    env.check_and_reset();
    return 0;
}
