// The file-task state machine driven through its command interface with a
// capturing sender and a clock the test moves.
#include "core/platform.h"
#include <json/json.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <atomic>
#include <random>
#include <thread>

#include "im/im_file.h"
#include "im/im_result.h"
#include "im/im_wire.h"
#include "tests/support/scratch.h"

using namespace im;
namespace fs = std::filesystem;

namespace {

// One package as it appeared on the wire. decode fills it from the raw bytes of a send,
// CaptureSender stores it in a Sent with its peer, and the fixture's jsons and seqs then split the
// chained JSON messages from the numbered file chunks. seq stays -1 when the header says that no
// sequence number follows.
struct Pkg {
    uint8_t cmd{0};
    bool chained{false};
    bool last{false};
    int64_t seq{-1};
    std::string token;
    std::string body;
};

// Walks a buffer that may hold several packages back to back. Each one is a 4-byte header, then
// the sequence number, the token and the body, in that order, so every length must be taken from
// the header before pos moves on.
std::vector<Pkg> decode(const std::string& bytes) {
    std::vector<Pkg> out;
    size_t pos = 0;
    while (pos + 4 <= bytes.size()) {
        const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
        Pkg p;
        p.cmd = b[0] & 0x7f;
        p.chained = b[0] & 0x80;
        const uint8_t tlen = b[1];
        // The last two header bytes form one big-endian word: bit 0 marks the last chunk, bits 1
        // and 2 give the size class of the sequence number, and the upper 13 bits the body length.
        // A last chunk of 1808 bytes with class 1 is 1808 * 8 + 2 + 1 = 14467, or 0x3883.
        const uint16_t word = static_cast<uint16_t>((b[2] << 8) | b[3]);
        p.last = word & 1;
        const int cls = (word >> 1) & 3;
        const size_t n = word >> 3;
        const size_t ss = kImSeqSize[cls];
        pos += 4;
        // Class 0 means that no number was sent. Other classes hold a big-endian number collected
        // in an unsigned 32-bit value, so 0xFFFFFFFF reads as 4294967295 and cannot be mistaken
        // for the -1 of "no number".
        if (cls) {
            uint32_t v = 0;
            for (size_t i = 0; i < ss; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[pos + i]);
            p.seq = v;
        }
        pos += ss;
        p.token = bytes.substr(pos, tlen);
        pos += tlen;
        p.body = bytes.substr(pos, n);
        pos += n;
        out.push_back(std::move(p));
    }
    // pos moves by the claimed lengths while substr cuts a body off at the end of the buffer, so a
    // body shorter than its header says, or stray bytes after the last package, make the two sizes
    // differ here.
    EXPECT_EQ(pos, bytes.size());
    return out;
}

// One decoded package with its receiver. Packages that left in the same send share equal bytes,
// which lets a test tell one joined send from several.
struct Sent {
    im_sock peer;
    Pkg pkg;
    std::string bytes;  // the whole send
};

// Stands in for the network: it records what the task machine sends and can refuse a set number of
// sends. It has no locking, so it fits only the tests that run on one thread.
class CaptureSender : public im_sender {
public:
    int send(const im_sock& peer, const std::string& bytes) override {
        // Counted before the refusal check, so a refused send counts as well although it leaves
        // nothing in out.
        ++sends;
        if (refuse_next > 0) {
            --refuse_next;
            return refuse_code;
        }
        for (auto& p : decode(bytes)) out.push_back(Sent{peer, p, bytes});
        return 0;
    }
    bool congested(const im_sock&) override { return false; }

    // Hands over what was sent since the last call and leaves the list empty, so a test that takes
    // after each step sees only the answer to that step.
    std::vector<Sent> take() {
        std::vector<Sent> r;
        r.swap(out);
        return r;
    }
    // Filled one entry per package, not per send: a joined send of three chunks and an "ask" adds
    // four entries but raises sends by one.
    std::vector<Sent> out;
    int sends{0};
    int refuse_next{0};
    // What a refused send returns. With this default a UDP download carries on as if the datagram
    // were lost, while -1 ends the task; RefusedDatagramCountsAsLost checks both.
    int refuse_code{111};
};

// Time stands still unless a test moves now, so timeouts can be hit to the millisecond without
// sleeping.
class TestClock : public im_clock {
public:
    int64_t now_ms() const override { return now; }
    int64_t now{1000000};
};

// The TCP peers made here share one loopback address and port and differ only in id, so a test
// that tells two of them apart relies on the connection id.
im_sock tcp_peer(uint64_t id) {
    sockaddr_storage a{};
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(40000);
    in.sin_addr.s_addr = htonl(0x7f000001);
    return im_sock::tcp(id, a);
}

// UDP peers have no connection id; the port is what sets two of them apart here, as with U and U2.
im_sock udp_peer(uint16_t port) {
    sockaddr_storage a{};
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(0x7f000001);
    return im_sock::udp(a);
}

Json::Value json_of(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// mt19937 yields the same sequence for the same seed on every platform, so a failing comparison
// can be repeated with identical data.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Gives each test its own folder, a fresh ImFileTasks and four peers. Requests go in through open,
// cmd, fcmd and chunk; answers are read back from sender, and time moves through tick.
class ImFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        base = dir.path();
        // The served root is a folder inside the scratch folder, not the scratch folder itself, so
        // a file that escaped through ".." would land in base, where a test can look for it.
        ims = base + "/ims";
        fs::create_directories(ims);
        limits.root = ims;
        limits.timeout_ms = 12000;
        make();
    }
    void TearDown() override {
        // The tasks go first because an unfinished upload keeps a temporary file below ims, and
        // the folder must not be removed under it.
        tasks.reset();
        fs::remove_all(base);
    }
    // Builds the task machine from the current limits. A test that changes limits calls this
    // again, which drops the old tasks before the new object exists.
    void make() {
        tasks.reset();
        tasks = std::make_unique<ImFileTasks>(sender, clock, limits);
    }

    // Creates missing parent folders, so rel may be a path such as "d/big.bin". The stream is a
    // temporary that closes at the end of its statement, so the data is on file before the next
    // call opens it.
    void put_file(const std::string& rel, const std::string& data) {
        fs::create_directories(fs::path(ims + "/" + rel).parent_path());
        std::ofstream(ims + "/" + rel, std::ios::binary) << data;
    }
    std::string read_file(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    // Opens a task or a relay side and returns the result code, 0 for success. reply_out is filled
    // on refusal too, which is how the tests read "reason".
    int open(const im_sock& peer, const std::string& req, Json::Value* reply_out = nullptr) {
        Json::Value reply(Json::objectValue);
        const int r = tasks->open(peer, json_of(req), reply);
        if (reply_out) *reply_out = reply;
        return r;
    }
    // Delivers a JSON command. The kImChained bit marks the body as JSON; without it the same cmd
    // byte means a file chunk, as in chunk below.
    int cmd(const im_sock& peer, const std::string& json) {
        im_message m;
        m.cmd = kImCmdFile | kImChained;
        m.body = json;
        return tasks->command(peer, m);
    }
    // Builds a command for one task. extra goes in right after the task number, so it must start
    // with a comma.
    int fcmd(const im_sock& peer, const char* c, uint32_t id, int task, const std::string& extra = "") {
        return cmd(peer, "{\"cmd\":\"" + std::string(c) + "\",\"id\":" + std::to_string(id) + ",\"task\":" +
                             std::to_string(task) + extra + "}");
    }
    // Delivers one file chunk. A chunk has no JSON to name its task, so the token carries it: id
    // in four bytes and task in two, both big-endian. Id 9 and task 7 give 00 00 00 09 00 07.
    int chunk(const im_sock& peer, uint32_t id, uint16_t task, int32_t seq, const std::string& data) {
        im_message m;
        m.cmd = kImCmdFile;
        m.seq = seq;
        m.token_len = 6;
        const uint8_t t[6] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id), uint8_t(task >> 8),
                              uint8_t(task)};
        std::memcpy(m.token, t, 6);
        m.body = data;
        return tasks->command(peer, m);
    }
    // sent JSON messages and chunk packages apart
    static std::vector<Json::Value> jsons(const std::vector<Sent>& s) {
        std::vector<Json::Value> r;
        for (auto& x : s)
            if (x.pkg.chained) r.push_back(json_of(x.pkg.body));
        return r;
    }
    static std::vector<int64_t> seqs(const std::vector<Sent>& s) {
        std::vector<int64_t> r;
        for (auto& x : s)
            if (!x.pkg.chained) r.push_back(x.pkg.seq);
        return r;
    }
    // Half open like the "begin" and "end" of the protocol: range(256, 300) holds 256 to 299,
    // which is 44 numbers.
    static std::vector<int64_t> range(int64_t a, int64_t b) {
        std::vector<int64_t> r;
        for (int64_t i = a; i < b; ++i) r.push_back(i);
        return r;
    }
    // Moves the clock first and then runs housekeeping once in the calling thread. The default of
    // 6000 ms is half the 12000 ms timeout set in SetUp.
    void tick(int64_t ms = 6000) {
        clock.now += ms;
        tasks->time_loop();
    }
    // Unfinished uploads live under names that start with a dot. Any other dot file counts as
    // well, so a test that creates one itself must ask before doing so.
    bool temp_files_left() {
        for (auto& e : fs::recursive_directory_iterator(ims))
            if (e.path().filename().string()[0] == '.') return true;
        return false;
    }

    scratch::TempDir dir;
    std::string base, ims;
    CaptureSender sender;
    TestClock clock;
    ImFileLimits limits;
    std::unique_ptr<ImFileTasks> tasks;
    // The four peers differ by connection id or by port but share the address 127.0.0.1. Limits
    // counted per host therefore see them as one host.
    const im_sock A = tcp_peer(1);
    const im_sock B = tcp_peer(2);
    const im_sock U = udp_peer(5000);
    const im_sock U2 = udp_peer(5001);
};

TEST_F(ImFileTest, TcpDownloadOf10000BytesIsOneWindowThenAskfinAndClose) {
    const std::string data = random_bytes(10000, 1);
    put_file("a.bin", data);
    Json::Value reply;
    ASSERT_EQ(open(A, R"({"cmd":"download","id":9,"task":7,"url":"a.bin"})", &reply), 0);
    // A TCP download is cut into chunks of 4096 bytes, so 10000 bytes make 4096 + 4096 + 1808,
    // three chunks that fit easily in one window of 256.
    EXPECT_EQ(reply["mtu"].asUInt(), 4096u);
    EXPECT_EQ(reply["size"].asUInt64(), 10000u);
    EXPECT_EQ(reply["window"].asUInt(), 256u);

    ASSERT_EQ(fcmd(A, "start", 9, 7), 0);
    auto s = sender.take();
    ASSERT_EQ(s.size(), 4u);
    std::string got;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].pkg.cmd, kImCmdFile);
        EXPECT_FALSE(s[i].pkg.chained);
        EXPECT_EQ(s[i].pkg.seq, i);
        // The length is given because the token holds zero bytes, at which a plain C string would
        // end.
        EXPECT_EQ(s[i].pkg.token, std::string("\0\0\0\x09\0\x07", 6));
        EXPECT_EQ(s[i].pkg.last, i == 2);
        got += s[i].pkg.body;
    }
    EXPECT_EQ(s[2].pkg.body.size(), 1808u);
    EXPECT_EQ(got, data);
    EXPECT_EQ(s[0].bytes, s[3].bytes);  // a window leaves in one send, its "ask" with it
    const Json::Value ask = json_of(s[3].pkg.body);
    EXPECT_EQ(ask["cmd"].asString(), "ask");
    EXPECT_EQ(ask["begin"].asUInt(), 0u);
    // "end" is one past the last chunk sent, so 0 to 3 covers chunks 0, 1 and 2.
    EXPECT_EQ(ask["end"].asUInt(), 3u);
    EXPECT_EQ(ask["tid"].asInt(), 0);
    EXPECT_EQ(ask["qos"].asString(), "");
    EXPECT_EQ(tasks->task_state(A, 9, 7), kFileAsking);

    ASSERT_EQ(fcmd(A, "ack", 9, 7, R"(,"tid":0,"begin":0,"end":3,"qos":"0001.."})"), 0);  // TCP ignores the list
    auto j = jsons(sender.take());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cmd"].asString(), "askfin");
    // The closing handshake of a download: after the acknowledged last window the server sends
    // "askfin", the client answers "ackfin", and only then does the server send "close" and drop
    // the task.
    ASSERT_EQ(fcmd(A, "ackfin", 9, 7), 0);
    j = jsons(sender.take());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cmd"].asString(), "close");
    EXPECT_EQ(tasks->task_count(), 0u);
}

TEST_F(ImFileTest, EmptyFileAnswersStartWithAskfin) {
    put_file("empty", "");
    Json::Value reply;
    ASSERT_EQ(open(U, R"({"cmd":"download","id":1,"task":1,"url":"empty"})", &reply), 0);
    EXPECT_EQ(reply["mtu"].asUInt(), 1024u);
    EXPECT_EQ(reply["size"].asUInt64(), 0u);
    // With no chunks there is no window to ask about, so "start" skips the "ask" step and goes
    // straight to the closing handshake.
    ASSERT_EQ(fcmd(U, "start", 1, 1), 0);
    auto s = sender.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(json_of(s[0].pkg.body)["cmd"].asString(), "askfin");
}

TEST_F(ImFileTest, UdpDownloadOf300ChunksWithLossList) {
    // A UDP chunk holds 1024 bytes, so this size makes 299 full chunks and a last one of 924
    // bytes: a first window of 256 and a second of 44.
    const std::string data = random_bytes(300 * 1024 - 100, 2);
    put_file("d/big.bin", data);
    ASSERT_EQ(open(U, R"({"cmd":"download","id":5,"task":2,"url":"d/big.bin"})"), 0);
    ASSERT_EQ(fcmd(U, "start", 5, 2), 0);
    auto s = sender.take();
    EXPECT_EQ(seqs(s), range(0, 256));
    // 256 chunks plus the "ask", which travels as a datagram of its own. Over TCP the same window
    // leaves in one send.
    EXPECT_EQ(sender.sends, 257);  // a datagram per chunk
    auto j = jsons(s);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cmd"].asString(), "ask");
    EXPECT_EQ(j[0]["begin"].asUInt(), 0u);
    EXPECT_EQ(j[0]["end"].asUInt(), 256u);

    // The list names chunks 3 and 7 in two characters each, counted from "begin", and ".." closes
    // it. Just those two are sent again, followed by a "reask" for the whole window.
    ASSERT_EQ(fcmd(U, "ack", 5, 2, R"(,"tid":0,"begin":0,"end":256,"qos":"0307.."})"), 0);
    s = sender.take();
    EXPECT_EQ(seqs(s), (std::vector<int64_t>{3, 7}));
    EXPECT_EQ(s[0].pkg.body, data.substr(3 * 1024, 1024));
    j = jsons(s);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cmd"].asString(), "reask");
    EXPECT_EQ(j[0]["begin"].asUInt(), 0u);
    EXPECT_EQ(j[0]["end"].asUInt(), 256u);
    // The tid went up from 0 to 1 with the resend. This is what marks the repeated "ack" with tid
    // 0 below as stale.
    EXPECT_EQ(j[0]["tid"].asInt(), 1);
    EXPECT_EQ(j[0]["qos"].asString(), "0307..");

    // a stale acknowledgement changes nothing
    ASSERT_EQ(fcmd(U, "ack", 5, 2, R"(,"tid":0,"begin":0,"end":256,"qos":".."})"), 0);
    EXPECT_TRUE(sender.take().empty());

    // a repeated "start" skips no window
    ASSERT_EQ(fcmd(U, "start", 5, 2), 0);
    EXPECT_TRUE(sender.take().empty());

    // An empty list with the current tid confirms the window, and only now does the download move
    // on to chunks 256 to 299.
    ASSERT_EQ(fcmd(U, "reack", 5, 2, R"(,"tid":1,"begin":0,"end":256,"qos":".."})"), 0);
    s = sender.take();
    EXPECT_EQ(seqs(s), range(256, 300));
    // The second window starts at index 0 with chunk 256, so index 43 is chunk 299, the short last
    // one.
    EXPECT_EQ(s[43].pkg.body, data.substr(299 * 1024));
    EXPECT_TRUE(s[43].pkg.last);
    j = jsons(s);
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cmd"].asString(), "ask");
    EXPECT_EQ(j[0]["begin"].asUInt(), 256u);
    EXPECT_EQ(j[0]["end"].asUInt(), 300u);
}

TEST_F(ImFileTest, BadLossListsCloseTheTask) {
    put_file("x", random_bytes(5000, 3));
    // Each of these lists breaks the format, for example "000.." with half a piece left over and
    // "0307" without the closing "..". A broken list ends the task with nothing resent, and the
    // same id and task can be opened again in the next round.
    for (const char* qos : {"000..", "0307", "-1..", "ab..", "99999"}) {
        ASSERT_EQ(open(U, R"({"cmd":"download","id":1,"task":1,"url":"x"})"), 0) << qos;
        ASSERT_EQ(fcmd(U, "start", 1, 1), 0);
        sender.take();
        EXPECT_EQ(fcmd(U, "ack", 1, 1, std::string(R"(,"tid":0,"begin":0,"end":5,"qos":")") + qos + "\"}"), kImFraming)
            << qos;
        EXPECT_EQ(tasks->task_count(), 0u) << qos;
        EXPECT_TRUE(sender.take().empty()) << qos;
    }
    // a piece of 5 followed by a letter is chunk begin + 5... past what was sent here
    ASSERT_EQ(open(U, R"({"cmd":"download","id":1,"task":1,"url":"x"})"), 0);
    ASSERT_EQ(fcmd(U, "start", 1, 1), 0);
    sender.take();
    // 5000 bytes make five UDP chunks, 0 to 4. The piece "4x" is read as 4, so the last chunk is
    // sent again and the tid becomes 1.
    ASSERT_EQ(fcmd(U, "ack", 1, 1, R"(,"tid":0,"begin":0,"end":5,"qos":"4x.."})"), 0);
    EXPECT_EQ(seqs(sender.take()), (std::vector<int64_t>{4}));
    // a loss list naming a chunk never sent
    EXPECT_EQ(fcmd(U, "reack", 1, 1, R"(,"tid":1,"begin":0,"end":5,"qos":"05.."})"), kImChunkRange);
    EXPECT_EQ(tasks->task_count(), 0u);
}

TEST_F(ImFileTest, UdpUploadMissingChunk2) {
    const std::string data = random_bytes(4 * 1000 - 10, 4);
    put_file("up.bin", "old content");
    ASSERT_EQ(open(U, R"({"cmd":"upload","id":3,"task":4,"url":"up.bin","mtu":1000,"window":4,"size":3990})"), 0);
    ASSERT_EQ(fcmd(U, "start", 3, 4), 0);
    // 3990 bytes at 1000 per chunk are three full chunks and one of 990. Chunk 2 is held back so
    // that the server has a gap to report.
    for (int n : {0, 1, 3}) ASSERT_EQ(chunk(U, 3, 4, n, data.substr(n * 1000, 1000)), 0) << n;
    ASSERT_EQ(fcmd(U, "ask", 3, 4, R"(,"tid":0,"begin":0,"end":4})"), 0);
    auto j = jsons(sender.take());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cmd"].asString(), "ack");
    // On upload the roles are swapped: the client asks and the server lists what it has not
    // received, here chunk 2.
    EXPECT_EQ(j[0]["qos"].asString(), "02..");
    EXPECT_EQ(j[0]["begin"].asUInt(), 0u);
    EXPECT_EQ(j[0]["end"].asUInt(), 4u);
    ASSERT_EQ(chunk(U, 3, 4, 2, data.substr(2000, 1000)), 0);
    // Each question has its own answer: "ask" is met with "ack" and "reask" with "reack", which
    // carries the tid of the question.
    ASSERT_EQ(fcmd(U, "reask", 3, 4, R"(,"tid":1,"begin":0,"end":4,"qos":"02.."})"), 0);
    j = jsons(sender.take());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cmd"].asString(), "reack");
    EXPECT_EQ(j[0]["qos"].asString(), "..");
    EXPECT_EQ(j[0]["tid"].asInt(), 1);
    // the target stays as it was until "askfin"
    EXPECT_EQ(read_file(ims + "/up.bin"), "old content");
    ASSERT_EQ(fcmd(U, "askfin", 3, 4), 0);
    j = jsons(sender.take());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cmd"].asString(), "ackfin");
    EXPECT_EQ(read_file(ims + "/up.bin"), data);
    EXPECT_FALSE(temp_files_left());
    EXPECT_EQ(tasks->task_state(U, 3, 4), kFileDone);  // stays until "close"
    // a lost "ackfin" is asked for again, also after a late duplicate chunk
    ASSERT_EQ(fcmd(U, "askfin", 3, 4), 0);
    EXPECT_EQ(jsons(sender.take())[0]["cmd"].asString(), "ackfin");
    // A chunk that arrives after completion is accepted but leaves the finished state alone, so
    // the following "askfin" is still answered with "ackfin".
    EXPECT_EQ(chunk(U, 3, 4, 1, data.substr(1000, 1000)), 0);
    ASSERT_EQ(fcmd(U, "askfin", 3, 4), 0);
    j = jsons(sender.take());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cmd"].asString(), "ackfin");
    EXPECT_EQ(tasks->task_state(U, 3, 4), kFileDone);
    ASSERT_EQ(fcmd(U, "close", 3, 4), 0);
    EXPECT_EQ(tasks->task_count(), 0u);
    EXPECT_EQ(read_file(ims + "/up.bin"), data);
}

// A name up to the file system's limit is taken, the replaced file keeps its
// mode, and another upload's temporary name is neither read nor written.
TEST_F(ImFileTest, LongNamesModesAndTemporaryNames) {
    // 255 characters is the limit for one name on common file systems, so a temporary name made by
    // adding to the full target name would be too long to create.
    const std::string name(255, 'n');
    put_file("keep.bin", "old");
#ifndef _WIN32
    // Set outright so that the umask of the test run has no say in the mode compared at the end.
    ASSERT_EQ(chmod((ims + "/keep.bin").c_str(), 0644), 0);
#endif
    int task = 1;
    for (const std::string& url : {name, std::string("keep.bin")}) {
        ASSERT_EQ(open(A, R"({"cmd":"upload","id":7,"task":)" + std::to_string(task) + R"(,"url":")" + url +
                              R"(","mtu":100,"window":0,"size":3})"),
                  0)
            << url.size();
        ASSERT_EQ(fcmd(A, "start", 7, task), 0);
        ASSERT_EQ(chunk(A, 7, task, 0, "new"), 0);
        ASSERT_EQ(fcmd(A, "askfin", 7, task), 0);
        EXPECT_EQ(read_file(ims + "/" + url), "new");
        // A finished upload keeps its task until "close", so the second round needs another task
        // number.
        ++task;
    }
    EXPECT_FALSE(temp_files_left());
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat((ims + "/keep.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
    // The file really exists, so the download below is refused for its name and not for a missing
    // file. It is created after the check for leftover temporaries, which would otherwise find it.
    put_file(".up.bin.upload-YY7q4D", "half");
    EXPECT_NE(open(A, R"({"cmd":"download","id":8,"task":1,"url":".up.bin.upload-YY7q4D"})"), 0);
    EXPECT_NE(open(A, R"({"cmd":"upload","id":8,"task":2,"url":".up.bin.upload-YY7q4D","mtu":10,"window":0,"size":1})"),
              0);
}

TEST_F(ImFileTest, EachRefusalSaysWhy) {
    struct Case {
        const char* request;
        const char* reason;
    } cases[] = {
        {R"({"cmd":"download","id":1,"task":1,"url":"../x"})", "bad url"},
        {R"({"cmd":"download","id":1,"task":1,"url":"missing.bin"})", "no such file"},
        {R"({"cmd":"download","id":1,"task":1})", "no url"},
        {R"({"cmd":"upload","id":1,"task":1,"url":"u","mtu":0,"window":0,"size":1})", "mtu out of range"},
        {R"({"cmd":"upload","id":1,"task":1,"url":"u","mtu":"a","window":0,"size":1})",
         "mtu, window or size of the wrong type"},
        {R"({"cmd":"pspfile","id":1,"role":"send"})", "no token"},
        {R"({"cmd":"what","id":1})", "unknown cmd"},
        {R"({"id":1})", "no cmd"},
    };
    // The reason text is compared word for word, so changing the wording of a refusal in the task
    // code also means changing this table.
    for (const auto& c : cases) {
        Json::Value reply;
        EXPECT_NE(open(A, c.request, &reply), 0) << c.request;
        EXPECT_EQ(reply["reason"].asString(), c.reason) << c.request;
    }
}

TEST_F(ImFileTest, TcpUploadAnswersEmptyListsAndRefusesDotDot) {
    const std::string data = random_bytes(9000, 5);
    // 9000 bytes at 4096 per chunk are three chunks, the last of 808 bytes.
    ASSERT_EQ(open(A, R"({"cmd":"upload","id":1,"task":1,"url":"t/u.bin","mtu":4096,"window":0,"size":9000})"), 0);
    ASSERT_EQ(fcmd(A, "start", 1, 1), 0);
    ASSERT_EQ(chunk(A, 1, 1, 0, data.substr(0, 4096)), 0);
    ASSERT_EQ(fcmd(A, "ask", 1, 1, R"(,"tid":0,"begin":0,"end":3})"), 0);
    // Only chunk 0 has arrived, yet the list is empty: over TCP the server reports no losses, not
    // even when the "reask" names some. Completeness is left to "askfin".
    EXPECT_EQ(jsons(sender.take())[0]["qos"].asString(), "..");
    ASSERT_EQ(fcmd(A, "reask", 1, 1, R"(,"tid":0,"begin":0,"end":3,"qos":"0102.."})"), 0);
    EXPECT_EQ(jsons(sender.take())[0]["qos"].asString(), "..");
    ASSERT_EQ(chunk(A, 1, 1, 1, data.substr(4096, 4096)), 0);
    ASSERT_EQ(chunk(A, 1, 1, 2, data.substr(8192)), 0);
    ASSERT_EQ(fcmd(A, "askfin", 1, 1), 0);
    EXPECT_EQ(read_file(ims + "/t/u.bin"), data);

    for (const char* url : {"../u.bin", "a/../../u.bin", "\\\\..\\\\u.bin", "..", "x/.."}) {
        EXPECT_NE(open(A, std::string(R"({"cmd":"upload","id":2,"task":1,"mtu":10,"size":10,"url":")") + url + "\"}"),
                  0)
            << url;
    }
    EXPECT_FALSE(fs::exists(base + "/u.bin"));
    // The one remaining task is the finished first upload, which was never closed. None of the
    // refused opens left a task behind.
    EXPECT_EQ(tasks->task_count(), 1u);
}

TEST_F(ImFileTest, OpenRefusals) {
    put_file("f.bin", "12345");
    fs::create_directories(ims + "/dir");
    put_file("file", "x");
    // The rows share one ImFileTasks and send no task number, so order matters: rows meant to fail
    // come before the accepted row with the same peer and id. Placed after it they would be
    // refused as duplicates and prove nothing about the field under test.
    struct Row {
        im_sock peer;
        std::string req;
        int want;  // 0 or non-zero
    } rows[] = {
        {A, R"({"cmd":"upload","id":1,"url":"u","size":10})", 1},  // no mtu
        {A, R"({"cmd":"upload","id":1,"url":"u","size":10,"mtu":0})", 1},
        {A, R"({"cmd":"upload","id":1,"url":"u","size":10,"mtu":4097})", 1},
        {A, R"({"cmd":"upload","id":1,"url":"u","size":10,"mtu":5000})", 1},
        {A, R"({"cmd":"upload","id":1,"url":"u","size":10,"mtu":69632})", 1},  // 4096 in its low 16 bits
        {A, R"({"cmd":"upload","id":1,"url":"u","size":10,"mtu":4096})", 0},
        {U, R"({"cmd":"upload","id":1,"url":"u","size":10,"mtu":1600,"window":8})", 1},
        {U, R"({"cmd":"upload","id":1,"url":"u","size":10,"mtu":1523,"window":8})", 1},
        {U, R"({"cmd":"upload","id":1,"url":"u","size":10,"mtu":1522,"window":8})", 0},
        {U, R"({"cmd":"upload","id":2,"url":"u","size":10,"mtu":100,"window":0})", 1},
        {U, R"({"cmd":"upload","id":2,"url":"u","size":10,"mtu":100,"window":257})", 1},
        {U, R"({"cmd":"upload","id":2,"url":"u","size":10,"mtu":100,"window":300})", 1},
        {U, R"({"cmd":"upload","id":2,"url":"u","size":10,"mtu":100,"window":256})", 0},
        {U, R"({"cmd":"upload","id":3,"url":"u","size":4294967295,"mtu":1,"window":1})", 1},  // 0xFFFFFFFF chunks
        {U, R"({"cmd":"upload","id":3,"url":"u","size":4294967294,"mtu":1,"window":1})", 0},
        {A, R"({"cmd":"download","id":4,"url":"missing"})", 1},
        {A, R"({"cmd":"download","id":4,"url":"dir"})", 1},   // not a regular file
        {A, R"({"cmd":"download","id":4,"url":"file/x"})", 1},  // a folder that is a file
        {A, R"({"cmd":"upload","id":4,"url":"dir","size":1,"mtu":1})", 1},
        {A, R"({"cmd":"download","id":4,"url":"f.bin\u0000"})", 1},
        {A, R"({"cmd":"download","id":4,"url":"f\u0001.bin"})", 1},
        {A, R"({"cmd":"download","id":4,"url":""})", 1},
        {A, R"({"cmd":"download","id":4,"url":"sub/"})", 1},
        {A, R"({"cmd":"download","id":4,"url":"/f.bin"})", 0},
        {A, R"({"cmd":"what","id":5,"url":"f.bin"})", 1},
        {A, R"({"cmd":"download","id":"x","url":"f.bin"})", 1},
        {A, R"([1,2])", 1},
    };
    for (const auto& r : rows) {
        const int got = open(r.peer, r.req);
        EXPECT_EQ(got != 0, r.want != 0) << r.req << " -> " << got;
    }
    // One task for each accepted row: the uploads with mtu 4096, mtu 1522, window 256 and
    // 4294967294 chunks, and the download of "/f.bin", whose leading slash still leads into the
    // served root.
    EXPECT_EQ(tasks->task_count(), 5u);
    EXPECT_FALSE(fs::exists(ims + "/u"));  // uploads write a temporary name until "askfin"
}

TEST_F(ImFileTest, DuplicateOpenLeavesTheFirst) {
    put_file("a", random_bytes(5000, 6));
    ASSERT_EQ(open(A, R"({"cmd":"download","id":1,"task":1,"url":"a"})"), 0);
    ASSERT_EQ(fcmd(A, "start", 1, 1), 0);
    sender.take();
    // A task is known by its peer, id and task number together. The second open is refused
    // although its cmd differs, and the running download keeps its state.
    EXPECT_EQ(open(A, R"({"cmd":"upload","id":1,"task":1,"url":"a","mtu":10,"size":10})"), kImRegistered);
    EXPECT_EQ(tasks->task_state(A, 1, 1), kFileAsking);
    // the same numbers on another peer are another task
    EXPECT_EQ(open(B, R"({"cmd":"download","id":1,"task":1,"url":"a"})"), 0);
    EXPECT_EQ(tasks->task_count(), 2u);
}

TEST_F(ImFileTest, OtherPeersCommandsAndChunksAreUnknown) {
    put_file("a", random_bytes(5000, 7));
    ASSERT_EQ(open(A, R"({"cmd":"download","id":1,"task":1,"url":"a"})"), 0);
    ASSERT_EQ(open(U, R"({"cmd":"upload","id":2,"task":2,"url":"b","mtu":10,"window":4,"size":20})"), 0);
    for (const char* c : {"start", "close", "ack", "ackfin", "bogus"}) {
        // The owner is looked up before the command name is judged, so even "bogus" from a
        // stranger yields kImUnknownPeer and the task lives on. From the owner the same word ends
        // the task further down.
        EXPECT_EQ(fcmd(B, c, 1, 1, R"(,"tid":0)"), kImUnknownPeer) << c;
        EXPECT_EQ(fcmd(U2, c, 2, 2, R"(,"tid":0)"), kImUnknownPeer) << c;
    }
    EXPECT_EQ(chunk(U2, 2, 2, 0, "0123456789"), kImUnknownPeer);
    EXPECT_EQ(chunk(B, 2, 2, 0, "0123456789"), kImUnknownPeer);
    EXPECT_TRUE(sender.take().empty());
    EXPECT_EQ(tasks->task_state(A, 1, 1), kFileAdded);
    EXPECT_EQ(tasks->task_state(U, 2, 2), kFileAdded);
    // the owner's "stop" changes nothing; an unknown command ends its task
    EXPECT_EQ(fcmd(A, "stop", 1, 1), 0);
    EXPECT_EQ(tasks->task_state(A, 1, 1), kFileAdded);
    EXPECT_EQ(fcmd(A, "bogus", 1, 1), kImUnknownFileCmd);
    EXPECT_EQ(tasks->task_count(), 1u);
}

TEST_F(ImFileTest, PeerCloseDeletesAllItsTasksAndTemporaries) {
    put_file("a", random_bytes(5000, 8));
    put_file("keep", "keep me");
    ASSERT_EQ(open(A, R"({"cmd":"download","id":1,"task":1,"url":"a"})"), 0);
    ASSERT_EQ(open(A, R"({"cmd":"download","id":1,"task":2,"url":"a"})"), 0);
    ASSERT_EQ(open(A, R"({"cmd":"upload","id":1,"task":3,"url":"keep","mtu":4,"size":8})"), 0);
    // The chunk is taken without a "start" before it. It puts data into a temporary file, so there
    // is something for peer_closed to remove.
    ASSERT_EQ(chunk(A, 1, 3, 0, "abcd"), 0);
    ASSERT_EQ(open(B, R"({"cmd":"download","id":1,"task":1,"url":"a"})"), 0);
    EXPECT_TRUE(temp_files_left());
    tasks->peer_closed(A);
    // What remains is B's task, which has the same id and task number as one of A's but belongs to
    // another peer.
    EXPECT_EQ(tasks->task_count(), 1u);
    EXPECT_EQ(tasks->task_state(B, 1, 1), kFileAdded);
    EXPECT_FALSE(temp_files_left());
    EXPECT_EQ(read_file(ims + "/keep"), "keep me");
    // the peer may open as many again
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ(open(A, R"({"cmd":"download","id":1,"task":)" + std::to_string(t) + R"(,"url":"a"})"), 0);
}

TEST_F(ImFileTest, OpenTasksAreCappedPerPeerAndInAll) {
    put_file("a", "data");
    // Small limits keep the sums plain: A stops at its own 4, B takes the last 2 of 6, and U is
    // then refused by the total although it has no task of its own.
    limits.per_peer = 4;
    limits.total = 6;
    make();
    int ok = 0;
    for (int t = 0; t < 2000; ++t) ok += open(A, R"({"cmd":"download","id":1,"task":)" + std::to_string(t) + R"(,"url":"a"})") == 0;
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(open(B, R"({"cmd":"download","id":1,"task":1,"url":"a"})"), 0);
    EXPECT_EQ(open(B, R"({"cmd":"download","id":1,"task":2,"url":"a"})"), 0);
    EXPECT_NE(open(U, R"({"cmd":"download","id":1,"task":1,"url":"a"})"), 0);
    EXPECT_EQ(tasks->task_count(), 6u);
    // a closed task frees its place
    ASSERT_EQ(fcmd(B, "close", 1, 2), 0);
    EXPECT_EQ(open(U, R"({"cmd":"download","id":1,"task":1,"url":"a"})"), 0);
}

TEST_F(ImFileTest, ChunkNumberAndLengthMustFitTheFile) {
    // want is the exact result code. A chunk must have the one length that fits its place: 10
    // bytes for chunks 0 and 1, 5 for chunk 2.
    struct Row {
        int32_t seq;
        size_t len;
        int want;
    } rows[] = {
        {0, 10, 0}, {1, 10, 0}, {2, 5, 0},  // 25 bytes in chunks of 10: the last holds 5
        {2, 10, kImChunkRange}, {1, 9, kImChunkRange}, {0, 11, kImChunkRange},
        {3, 10, kImChunkRange}, {-1, 10, kImChunkRange},  // sequence 0xFFFFFFFF
        {0, 0, kImChunkRange},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(open(U, R"({"cmd":"upload","id":1,"task":1,"url":"c","mtu":10,"window":3,"size":25})"), 0);
        EXPECT_EQ(chunk(U, 1, 1, r.seq, std::string(r.len, 'x')), r.want) << r.seq << "/" << r.len;
        // A chunk that does not fit ends its task, while a good one leaves it open.
        EXPECT_EQ(tasks->task_count(), r.want ? 0u : 1u);
        // Clears the task of an accepted row, since the next row opens the same id and task again.
        tasks->peer_closed(U);
    }
    EXPECT_FALSE(temp_files_left());
}

TEST_F(ImFileTest, OffsetsPastFourGigabytes) {
    const uint64_t size = (5ull << 30) + 7;
    ASSERT_EQ(open(A, R"({"cmd":"upload","id":1,"task":1,"url":"huge","mtu":4096,"size":)" + std::to_string(size) + "}"), 0);
    // The last chunk is (5368709127 - 1) / 4096 = 1310720 and starts at byte 5368709120. Cut to 32
    // bits that offset would be 1073741824, and the file would end up far too short.
    const uint32_t last = static_cast<uint32_t>((size - 1) / 4096);
    ASSERT_EQ(chunk(A, 1, 1, static_cast<int32_t>(last), std::string(7, 'z')), 0);
    std::string tmp;
    // The upload is the only thing in the folder, so whatever entry is found is its temporary
    // file, and the test need not know how the name is built.
    for (auto& e : fs::directory_iterator(ims)) tmp = e.path().string();
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(fs::file_size(tmp), size);  // sparse: the bytes land at their 64-bit offset
    // stdio with a 64-bit seek: mingw's ifstream cannot seek past 4 GiB
    FILE* f = std::fopen(tmp.c_str(), "rb");
    ASSERT_NE(f, nullptr);
#ifdef _WIN32
    const int moved = _fseeki64(f, static_cast<__int64>(size - 7), SEEK_SET);
#else
    const int moved = fseeko(f, static_cast<off_t>(size - 7), SEEK_SET);
#endif
    // One byte more than is read, and zeroed, so the text is terminated for the comparison below.
    char buf[8] = {};
    const size_t got = moved == 0 ? std::fread(buf, 1, 7, f) : 0;
    std::fclose(f);
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(std::string(buf), "zzzzzzz");
}

TEST_F(ImFileTest, ScatteredChunksEndTheirUploadAtTheBitmapBudget) {
    // Room for four bitmap pages. The chunks below lie kPageBits apart, so each one needs a page
    // of its own.
    limits.bitmap_bytes = 4 * ChunkBitmap::kPageBytes;
    make();
    const std::string req = R"({"cmd":"upload","id":1,"task":1,"url":"s","mtu":1,"window":1,"size":4000000000})";
    ASSERT_EQ(open(U, req), 0);
    int n = 0, r = 0;
    for (; n < 100 && r == 0; ++n) r = chunk(U, 1, 1, n * ChunkBitmap::kPageBits, "x");
    // Chunks for n = 0 to 3 use up the four pages and the fifth, with n = 4, fails. The loop
    // raises n once more before it sees the error, hence 5.
    EXPECT_EQ(n, 5);
    EXPECT_EQ(r, kImFileIo);
    EXPECT_EQ(tasks->task_count(), 0u);
    // its pages came back with it
    ASSERT_EQ(open(U, req), 0);
    // Four pages are available again only if the failed upload returned all of its own; a single
    // page kept back would make one of these chunks fail.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(chunk(U, 1, 1, i * ChunkBitmap::kPageBits, "x"), 0);
}

TEST_F(ImFileTest, IncompleteUploadNeverReplacesTheTarget) {
    put_file("t", "precious");
    // Three ways to end a half-received upload: an early "askfin", a "close" from the client and a
    // stop of the whole machine. In each case the target must keep its content and the temporary
    // file must go.
    for (int end = 0; end < 3; ++end) {
        ASSERT_EQ(open(U, R"({"cmd":"upload","id":1,"task":1,"url":"t","mtu":4,"window":4,"size":8})"), 0);
        ASSERT_EQ(chunk(U, 1, 1, 0, "abcd"), 0);
        if (end == 0) {
            EXPECT_EQ(fcmd(U, "askfin", 1, 1), kImChunkRange);  // chunk 1 missing
        } else if (end == 1) {
            EXPECT_EQ(fcmd(U, "close", 1, 1), 0);
        } else {
            tasks->stop();
        }
        EXPECT_EQ(tasks->task_count(), 0u) << end;
        EXPECT_EQ(read_file(ims + "/t"), "precious") << end;
        EXPECT_FALSE(temp_files_left()) << end;
    }
}

TEST_F(ImFileTest, AskSpanningMoreThanTheWindowIsRefused) {
    for (const char* span : {R"("begin":0,"end":257)", R"("begin":0,"end":2147483648)", R"("begin":10,"end":300)",
                             R"("begin":0,"end":"x")"}) {
        for (const char* c : {"ask", "reask"}) {
            // 100000 bytes at 10 per chunk make 10000 chunks, so a span such as 10 to 300 lies
            // well inside the file and is refused only for covering 290 chunks with a window of
            // 256.
            ASSERT_EQ(open(U, R"({"cmd":"upload","id":1,"task":1,"url":"w","mtu":10,"window":256,"size":100000})"), 0);
            EXPECT_EQ(fcmd(U, c, 1, 1, std::string(R"(,"tid":0,"qos":"..",)") + span), kImFraming) << c << span;
            EXPECT_EQ(tasks->task_count(), 0u);
            EXPECT_TRUE(sender.take().empty());
        }
    }
    ASSERT_EQ(open(U, R"({"cmd":"upload","id":1,"task":1,"url":"w","mtu":10,"window":256,"size":100000})"), 0);
    // A span of exactly 256 is allowed even when it does not start at 0. No chunk has arrived, so
    // all 256 are listed as lost.
    ASSERT_EQ(fcmd(U, "ask", 1, 1, R"(,"tid":0,"begin":256,"end":512})"), 0);
    auto j = jsons(sender.take());
    ASSERT_EQ(j.size(), 1u);
    std::vector<uint32_t> lost;
    ASSERT_TRUE(im_loss_read(j[0]["qos"].asString(), 256, lost));
    EXPECT_EQ(lost.size(), 256u);
}

TEST_F(ImFileTest, RefusedDatagramCountsAsLost) {
    put_file("r", random_bytes(10 * 1024, 9));
    ASSERT_EQ(open(U, R"({"cmd":"download","id":1,"task":1,"url":"r"})"), 0);
    sender.refuse_next = 1;  // chunk 0 stays in a full socket buffer
    ASSERT_EQ(fcmd(U, "start", 1, 1), 0);
    auto s = sender.take();
    // The refused chunk 0 does not stop the window: the other nine still go out, and the client's
    // loss list brings the missing one back.
    EXPECT_EQ(seqs(s), range(1, 10));
    ASSERT_EQ(fcmd(U, "ack", 1, 1, R"(,"tid":0,"begin":0,"end":10,"qos":"00.."})"), 0);
    EXPECT_EQ(seqs(sender.take()), (std::vector<int64_t>{0}));
    // a hard error ends the task
    sender.refuse_next = 1;
    // The ten chunks fit in one window, so the empty "reack" leads straight to the "askfin". That
    // is the send refused with -1, and this time the task does not survive.
    sender.refuse_code = -1;
    EXPECT_NE(fcmd(U, "reack", 1, 1, R"(,"tid":1,"begin":0,"end":10,"qos":".."})"), 0);
    EXPECT_EQ(tasks->task_count(), 0u);
}

TEST_F(ImFileTest, IdleTasksExpireAfterTwelveSeconds) {
    put_file("d", random_bytes(100, 10));
    put_file("u", "old");
    ASSERT_EQ(open(A, R"({"cmd":"upload","id":1,"task":1,"url":"u","mtu":10,"size":1000})"), 0);
    ASSERT_EQ(open(A, R"({"cmd":"download","id":1,"task":2,"url":"d"})"), 0);
    ASSERT_EQ(fcmd(A, "start", 1, 2), 0);
    sender.take();
    clock.now += 5000;
    // The upload is written to 5000 ms after it was opened. If that counted as activity, it would
    // live until 17000 ms and the last count would not be 0.
    ASSERT_EQ(chunk(A, 1, 1, 0, "0123456789"), 0);  // chunk writes are no activity
    // 5000 + 6000 = 11000 ms of idling is still below the timeout of 12000; the next 1000 ms reach
    // it exactly, and both tasks go.
    tick(6000);
    EXPECT_EQ(tasks->task_count(), 2u);
    tick(1000);
    EXPECT_EQ(tasks->task_count(), 0u);
    EXPECT_TRUE(sender.take().empty());  // TCP tasks are never resent
    EXPECT_FALSE(temp_files_left());
    EXPECT_EQ(read_file(ims + "/u"), "old");
}

TEST_F(ImFileTest, UnansweredUdpAskIsResent21TimesThenExpires) {
    put_file("d", random_bytes(3000, 11));
    ASSERT_EQ(open(U, R"({"cmd":"download","id":1,"task":1,"url":"d"})"), 0);
    ASSERT_EQ(fcmd(U, "start", 1, 1), 0);
    auto first = sender.take();
    // The "ask" is the last package after the three chunks. A resend must match it byte for byte,
    // so repeating the question does not raise the tid.
    const std::string ask = first.back().bytes;
    int resends = 0;
    // The bound of 100 ends the loop with a failed check should the task never expire.
    while (tasks->task_count() == 1 && resends < 100) {
        tick();
        for (auto& s : sender.take()) {
            EXPECT_EQ(s.bytes, ask);
            ++resends;
        }
    }
    EXPECT_EQ(resends, 21);
    // a tick within 600 ms of the last activity resends nothing
    ASSERT_EQ(open(U, R"({"cmd":"download","id":1,"task":1,"url":"d"})"), 0);
    ASSERT_EQ(fcmd(U, "start", 1, 1), 0);
    sender.take();
    // 500 ms after "start" is too soon for a resend, so a client that is merely slow does not get
    // the question twice.
    tick(500);
    EXPECT_TRUE(sender.take().empty());
    // a download waiting on its "ackfin" gets a fresh "askfin"
    ASSERT_EQ(fcmd(U, "ack", 1, 1, R"(,"tid":0,"begin":0,"end":3,"qos":".."})"), 0);
    EXPECT_EQ(jsons(sender.take())[0]["cmd"].asString(), "askfin");
    tick();
    auto j = jsons(sender.take());
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["cmd"].asString(), "askfin");
}

TEST_F(ImFileTest, RelayNotices) {
    // the receiver waits over TCP; the sender arrives with its meta
    ASSERT_EQ(open(A, R"({"cmd":"pspfile","id":11,"role":"recv","token":"tk"})"), 0);
    EXPECT_TRUE(sender.take().empty());
    ASSERT_EQ(open(B, R"({"cmd":"pspfile","id":22,"role":"send","token":"tk","meta":{"name":"f","size":3}})"), 0);
    auto s = sender.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(same_peer(s[0].peer, A));
    EXPECT_EQ(s[0].pkg.cmd, kImCmdRelayNotice);
    EXPECT_TRUE(s[0].pkg.chained);
    const Json::Value n = json_of(s[0].pkg.body);
    // The notice goes to the side that was already waiting and carries the id and meta of the side
    // that has just arrived.
    EXPECT_EQ(n["id"].asUInt(), 22u);
    EXPECT_EQ(n["cmd"].asString(), "start");
    EXPECT_EQ(n["meta"]["name"].asString(), "f");
    // a taken side refuses a newcomer and tells nobody
    EXPECT_EQ(open(U, R"({"cmd":"pspfile","id":33,"role":"send","token":"tk"})"), kImRegistered);
    EXPECT_EQ(open(U, R"({"cmd":"pspfile","id":33,"role":"recv","token":"tk"})"), kImRegistered);
    EXPECT_TRUE(sender.take().empty());
    EXPECT_EQ(tasks->relay_count(), 1u);
    tasks->peer_closed(A);
    // A relay lives as long as one of its sides is there, so the count drops only when B leaves
    // too.
    EXPECT_EQ(tasks->relay_count(), 1u);
    tasks->peer_closed(B);
    EXPECT_EQ(tasks->relay_count(), 0u);

    // the receiver arriving second tells the waiting sender, without meta
    ASSERT_EQ(open(A, R"({"cmd":"pspfile","id":1,"role":"send","token":"t2","meta":7})"), 0);
    // A role other than "send" makes the newcomer a receiver. Only a sender brings meta along, so
    // the notice has none, not even the 7 that the waiting sender had given.
    ASSERT_EQ(open(B, R"({"cmd":"pspfile","id":2,"role":"other","token":"t2"})"), 0);
    s = sender.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_TRUE(same_peer(s[0].peer, A));
    EXPECT_FALSE(json_of(s[0].pkg.body).isMember("meta"));
    EXPECT_EQ(json_of(s[0].pkg.body)["id"].asUInt(), 2u);
    // stop drops the relays but does not retire the object: the opens that follow are accepted as
    // before.
    tasks->stop();
    EXPECT_EQ(tasks->relay_count(), 0u);

    // a sender without an id arriving second counts as a receiver
    ASSERT_EQ(open(A, R"({"cmd":"pspfile","id":5,"role":"send","token":"t3"})"), 0);
    // The "send" side of "t3" is already taken by A. B is let in because id 0 turns it into the
    // receiver; with a real id it would be refused like the newcomer to "tk".
    ASSERT_EQ(open(B, R"({"cmd":"pspfile","id":0,"role":"send","token":"t3"})"), 0);
    EXPECT_EQ(sender.take().size(), 1u);
    tasks->stop();

    // a waiting side that disconnects leaves no relay
    ASSERT_EQ(open(A, R"({"cmd":"pspfile","id":5,"role":"recv","token":"t4"})"), 0);
    tasks->peer_closed(A);
    EXPECT_EQ(tasks->relay_count(), 0u);
    ASSERT_EQ(open(B, R"({"cmd":"pspfile","id":6,"role":"send","token":"t4"})"), 0);
    // With A gone there is nobody to notify, so B becomes the first side of a new relay.
    EXPECT_TRUE(sender.take().empty());
}

TEST_F(ImFileTest, UdpRelaySidesExpireAndTheMapIsCapped) {
    limits.relays = 2;
    make();
    ASSERT_EQ(open(U, R"({"cmd":"pspfile","id":1,"role":"recv","token":"a"})"), 0);
    ASSERT_EQ(open(A, R"({"cmd":"pspfile","id":1,"role":"recv","token":"b"})"), 0);
    EXPECT_EQ(open(A, R"({"cmd":"pspfile","id":1,"role":"recv","token":"c"})"), kImRegistered);
    EXPECT_EQ(open(A, R"({"cmd":"pspfile","id":1,"role":"recv","token":""})"), kImRegistered);
    // a UDP target is told nothing
    ASSERT_EQ(open(B, R"({"cmd":"pspfile","id":2,"role":"send","token":"a"})"), 0);
    EXPECT_TRUE(sender.take().empty());
    // 9 minutes leave the UDP side in place, and 61 seconds more bring the idle time to 601000 ms,
    // just past ten minutes.
    tick(9 * 60 * 1000);
    EXPECT_EQ(tasks->relay_count(), 2u);
    tick(61 * 1000);
    EXPECT_EQ(tasks->relay_count(), 2u);  // "a" keeps its TCP side
    tasks->peer_closed(B);
    // Closing B removes relay "a" completely, which shows that U's side had already expired, since
    // a remaining side would have kept the relay.
    EXPECT_EQ(tasks->relay_count(), 1u);
    EXPECT_EQ(open(A, R"({"cmd":"pspfile","id":1,"role":"recv","token":"c"})"), 0);
}

TEST_F(ImFileTest, OneHostCannotTakeTheRelayOrTaskTables) {
    put_file("a", "data");
    make();
    // Takes the peer by value and changes only the IPv4 address, so A and U themselves stay on
    // 127.0.0.1.
    auto on_host = [](im_sock s, uint32_t ip) {
        reinterpret_cast<sockaddr_in&>(s.addr).sin_addr.s_addr = htonl(ip);
        return s;
    };
    // 1,100 relay opens with distinct tokens from one UDP sender
    int ok = 0;
    for (int i = 0; i < 1100; ++i)
        ok += open(U, R"({"cmd":"pspfile","id":1,"role":"recv","token":"flood)" + std::to_string(i) + R"("})") == 0;
    // The tokens all differ, so it is the limit per host that stops the flood and not a side
    // already taken.
    EXPECT_EQ(ok, static_cast<int>(kImRelaySidesPerHost));
    // another port or a TCP connection of that host is the same host
    EXPECT_EQ(open(U2, R"({"cmd":"pspfile","id":1,"role":"recv","token":"n1"})"), kImRegistered);
    // A is a TCP peer with its own connection, yet it is refused because the sides are counted by
    // address.
    EXPECT_EQ(open(A, R"({"cmd":"pspfile","id":1,"role":"recv","token":"n1"})"), kImRegistered);
    // the neighbour's two sides meet
    const im_sock N = on_host(A, 0x7f000002), M = on_host(U, 0x7f000003);
    ASSERT_EQ(open(N, R"({"cmd":"pspfile","id":2,"role":"recv","token":"n1"})"), 0);
    ASSERT_EQ(open(M, R"({"cmd":"pspfile","id":3,"role":"send","token":"n1"})"), 0);
    EXPECT_EQ(sender.take().size(), 1u);
    EXPECT_TRUE(tasks->holds(N));
    // B has no side of its own, so holds is false even though its host is at the limit. The
    // question is about the peer, not the host.
    EXPECT_FALSE(tasks->holds(B));
    // a side that leaves gives its host's place back
    tick(11 * 60 * 1000);
    // After 11 minutes the idle UDP sides have expired, and U2 can use the places that U had
    // taken.
    EXPECT_EQ(open(U2, R"({"cmd":"pspfile","id":1,"role":"recv","token":"again"})"), 0);

    // file tasks: 32 per connection, kImFileTasksPerHost over all of a host's
    ok = 0;
    // Ten connections try 32 tasks each, 320 opens in all. No single connection goes beyond 32, so
    // the count shows the limit that holds for the whole host.
    for (uint64_t conn = 10; conn < 20; ++conn)
        for (int t = 0; t < 32; ++t)
            ok += open(on_host(tcp_peer(conn), 0x7f000004),
                       R"({"cmd":"download","id":1,"task":)" + std::to_string(t) + R"(,"url":"a"})") == 0;
    EXPECT_EQ(ok, static_cast<int>(kImFileTasksPerHost));
    EXPECT_EQ(open(N, R"({"cmd":"download","id":1,"task":1,"url":"a"})"), 0);
    EXPECT_TRUE(tasks->holds(N));
    // Connection 10 opened first and so holds tasks. Closing it frees places on the host, and a
    // new connection may use them.
    tasks->peer_closed(on_host(tcp_peer(10), 0x7f000004));
    EXPECT_EQ(open(on_host(tcp_peer(30), 0x7f000004), R"({"cmd":"download","id":1,"task":1,"url":"a"})"), 0);
}

TEST_F(ImFileTest, LogQuoteIsBoundedAndEscaped) {
    // A control byte is written as \x and two hex digits, so a quoted value cannot start a new
    // line in the log.
    EXPECT_EQ(im_log_quote("a\nb\x01"), "a\\x0ab\\x01");
    EXPECT_EQ(im_log_quote(std::string("a\0b", 3)), "a\\x00b");
    const std::string q = im_log_quote(std::string(1000, 'x'));
    // Long text is cut after 256 characters and "..." is added, which keeps one request from
    // filling the log.
    EXPECT_EQ(q, std::string(256, 'x') + "...");
    // bad JSON of any size is refused without harm
    EXPECT_EQ(cmd(A, std::string(100000, '{')), kImFraming);
    EXPECT_EQ(cmd(A, R"({"cmd":5,"id":1,"task":1})"), kImFraming);
    EXPECT_EQ(cmd(A, R"([])"), kImFraming);
}

}  // namespace

namespace {

// The sender for the threaded test. Several threads call send at once, which the plain vector and
// counters of CaptureSender could not take, so only an atomic count is kept. Relaxed order is
// enough as no other data depends on it.
class CountSender : public im_sender {
public:
    int send(const im_sock&, const std::string&) override {
        sends.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    bool congested(const im_sock&) override { return false; }
    std::atomic<int> sends{0};
};

// One thread moves the time while the others read it through the task machine, so now has to be
// atomic.
class AtomicClock : public im_clock {
public:
    int64_t now_ms() const override { return now.load(); }
    std::atomic<int64_t> now{0};
};

}  // namespace

// Peers working their own tasks while housekeeping ticks and other peers
// close: every task ends exactly once and nothing is left.
TEST(ImFileThreads, PeersTicksAndClosesTogether) {
    scratch::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string ims = dir.path() + "/ims";
    fs::create_directories(ims);
    std::ofstream(ims + "/f") << random_bytes(50000, 12);
    CountSender sender;
    AtomicClock clock;
    ImFileLimits limits;
    limits.root = ims;
    limits.timeout_ms = 12000;
    {
        ImFileTasks tasks(sender, clock, limits);
        auto json = [](const std::string& t) { return json_of(t); };
        std::vector<std::thread> ts;
        // Odd numbers become UDP peers and even ones TCP peers, so both kinds run side by side,
        // each on its own thread with its own port or connection id.
        for (int p = 0; p < 6; ++p) {
            ts.emplace_back([&, p] {
                const im_sock me = p % 2 ? udp_peer(static_cast<uint16_t>(6000 + p)) : tcp_peer(100 + p);
                for (int round = 0; round < 40; ++round) {
                    Json::Value reply(Json::objectValue);
                    // Only three ids are in use, so a peer often meets a task of its own that is
                    // still open. That open is refused and the rest of the round is skipped.
                    const std::string id = std::to_string(round % 3);
                    if (tasks.open(me, json(R"({"cmd":"download","task":1,"url":"f","id":)" + id + "}"), reply) != 0)
                        continue;
                    im_message m;
                    m.cmd = kImCmdFile | kImChained;
                    const std::string start = R"({"cmd":"start","task":1,"id":)" + id + "}";
                    m.body = start;
                    // The results are not checked: the ticking thread may let the task expire
                    // between two calls, and either outcome is legal. What counts is the state
                    // after all threads are done.
                    tasks.command(me, m);
                    // 50000 bytes make 49 UDP chunks of 1024, so this acknowledgement covers the
                    // whole file for the UDP peers and reports chunks 1 and 2 as lost.
                    const std::string ack = R"({"cmd":"ack","task":1,"tid":0,"begin":0,"end":49,"qos":"0102..","id":)" + id + "}";
                    m.body = ack;
                    tasks.command(me, m);
                    Json::Value up(Json::objectValue);
                    // The upload is left unfinished on purpose, so that expiry, peer_closed and
                    // the final stop have temporary files to clear away.
                    tasks.open(me, json(R"({"cmd":"upload","task":2,"url":"u/)" + std::to_string(p) +
                                        R"(","mtu":10,"window":4,"size":20,"id":)" + id + "}"),
                               up);
                    if (round % 5 == 0) tasks.peer_closed(me);
                }
            });
        }
        // 200 steps of 1000 ms are 200 seconds of test time against a timeout of 12, so tasks can
        // expire while their peers are still working on them.
        ts.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                clock.now += 1000;
                tasks.time_loop();
            }
        });
        // All threads must be joined before stop, or a late open could add a task after the
        // clearing and upset the count.
        for (auto& t : ts) t.join();
        tasks.stop();
        EXPECT_EQ(tasks.task_count(), 0u);
    }
    // Runs after the block has destroyed the task machine, so a dot file found now is a temporary
    // that nobody will remove any more.
    for (auto& e : fs::recursive_directory_iterator(ims))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    fs::remove_all(dir.path());
}
