// IM file load client of bench/bench_im_files.sh: N clients download or
// upload one file over TCP or UDP in windows of chunks, optionally losing a
// share of the chunks on purpose (UDP: received chunks dropped before they
// count, sent ones not sent), and report the bytes moved and the rate.
//   im_load tcp|udp down|up PORT URL CLIENTS [LOSS_PERCENT] [UPLOAD_BYTES]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A kFile package carries either a JSON command or a file chunk. The chained flag tells them
// apart.
constexpr uint8_t kFile = 10, kOpen = 6, kOpenReply = 7;

// Class of the chunk number's width, chosen from the chunk count: 255 chunks give class 1 (one
// byte), 256 give class 2 (two bytes) and 65536 give class 3 (four bytes). Class 0, used for
// commands, has no number.
int seq_class(uint64_t count) { return count < 256 ? 1 : count < 65536 ? 2 : 3; }

// Appends one package: command byte, token length, a big-endian 16-bit word, then number, token
// and body. The word holds the body length in its upper 13 bits, so n must not exceed 8191, then
// two class bits and the last flag. n = 1024 in class 1 without the flag gives 0x2002.
void package(std::string& out, uint8_t cmd, bool chained, bool last, int cls, uint32_t seq, const std::string& token,
             const char* body, size_t n) {
    const uint16_t word = static_cast<uint16_t>((n << 3) | (cls << 1) | (last ? 1 : 0));
    out += static_cast<char>((cmd & 0x7f) | (chained ? 0x80 : 0));
    out += static_cast<char>(token.size());
    out += static_cast<char>(word >> 8);
    out += static_cast<char>(word & 0xff);
    const int sz[4] = {0, 1, 2, 4};
    // High byte first: 300 in class 2 becomes 0x01 0x2C. In class 0 the loop does not run.
    for (int i = sz[cls] - 1; i >= 0; --i) out += static_cast<char>(seq >> (8 * i));
    out += token;
    out.append(body, n);
}

std::string message(uint8_t cmd, const std::string& json) {
    std::string out;
    package(out, cmd, true, true, 0, 0, "", json.data(), json.size());
    return out;
}

// id and task are fixed at 1 to match the open request. extra must bring its own leading comma,
// since it is pasted before the closing brace.
std::string fcmd(const char* cmd, const std::string& extra = "") {
    return message(kFile, std::string("{\"cmd\":\"") + cmd + "\",\"id\":1,\"task\":1" + extra + "}");
}

struct Pkg {
    uint8_t cmd;
    bool chained;
    uint32_t seq;
    std::string body;
};

// one package from the front of buf; false when incomplete
bool cut(std::string& buf, size_t& pos, Pkg& p) {
    if (buf.size() - pos < 4) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(buf.data() + pos);
    const uint16_t word = static_cast<uint16_t>((b[2] << 8) | b[3]);
    const int cls = (word >> 1) & 3;
    const int sz[4] = {0, 1, 2, 4};
    // Header, number, token and body together: a 1024-byte chunk in class 1 with a 6-byte token
    // needs 4 + 1 + 6 + 1024 = 1035 bytes.
    const size_t n = word >> 3, need = 4 + sz[cls] + b[1] + n;
    // pos has not moved yet, so the caller can append more bytes and try again.
    if (buf.size() - pos < need) return false;
    p.cmd = b[0] & 0x7f;
    p.chained = b[0] & 0x80;
    p.seq = 0;
    for (int i = 0; i < sz[cls]; ++i) p.seq = (p.seq << 8) | b[4 + i];
    p.body.assign(buf.data() + pos + 4 + sz[cls] + b[1], n);
    pos += need;
    return true;
}

// a value of the server's styled JSON: "key" : value
std::string field(const std::string& j, const char* key) {
    const std::string k = std::string("\"") + key + "\"";
    size_t at = j.find(k);
    if (at == std::string::npos) return "";
    at = j.find(':', at + k.size());
    if (at == std::string::npos) return "";
    ++at;
    while (at < j.size() && j[at] == ' ') ++at;
    // A quoted value ends at the next quote. Any other value is taken as digits and minus signs,
    // so words such as true come back empty.
    if (at < j.size() && j[at] == '"') {
        const size_t e = j.find('"', at + 1);
        return j.substr(at + 1, e - at - 1);
    }
    size_t e = at;
    while (e < j.size() && (isdigit(static_cast<unsigned char>(j[e])) || j[e] == '-')) ++e;
    return j.substr(at, e - at);
}
// A missing key gives an empty string, which converts to 0.
uint64_t num(const std::string& j, const char* key) { return strtoull(field(j, key).c_str(), nullptr, 10); }

// Writes chunk numbers as two-digit offsets from begin, in three groups for the hundreds 0, 1 and
// 2. With begin 256, the chunks 259, 371 and 500 have offsets 3, 115 and 244 and give "03.15.44".
// No chunks give "..", which means nothing is missing.
std::string loss_write(uint32_t begin, const std::vector<uint32_t>& chunks) {
    std::string g[3];
    char two[3];
    for (uint32_t n : chunks) {
        const uint32_t o = n - begin;
        // Three groups reach offset 299. A number below begin wraps to a huge unsigned value and
        // is dropped here too.
        if (o >= 300) continue;
        snprintf(two, sizeof(two), "%02u", o % 100);
        g[o / 100] += two;
    }
    return g[0] + "." + g[1] + "." + g[2];
}

// The reverse of loss_write: each dot moves on to the next hundred and each digit pair is one
// chunk. "03.15.44" with begin 256 gives 259, 371 and 500.
std::vector<uint32_t> loss_read(const std::string& q, uint32_t begin) {
    std::vector<uint32_t> out;
    int grp = 0;
    for (size_t i = 0; i < q.size();) {
        if (q[i] == '.') {
            ++grp;
            ++i;
            continue;
        }
        out.push_back(begin + 100 * grp + (q[i] - '0') * 10 + (q[i + 1] - '0'));
        i += 2;
    }
    return out;
}

sockaddr_in server_addr(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// buf holds received bytes and pos marks where the next uncut package begins.
struct Conn {
    int fd{-1};
    bool tcp{true};
    sockaddr_in to{};
    std::string buf;
    size_t pos{0};

    // For UDP this only makes the socket and succeeds without any contact, so an absent server
    // shows up later, in open.
    bool connect_to(int port, bool t) {
        tcp = t;
        to = server_addr(port);
        fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        // Asks for 8 MiB so that bursts of chunks fit in the socket buffers. The kernel may grant
        // less.
        int big = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        if (tcp) {
            int one = 1;
            // Without this, Nagle's algorithm could hold back small commands that the other side
            // is waiting for.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
        }
        return true;
    }
    void send_all(const std::string& s) {
        if (!tcp) {
            // whole packages, one per datagram
            size_t p = 0;
            // cut takes a non-const string, so the package boundaries are found on a copy.
            std::string copy = s;
            Pkg k;
            while (p < copy.size()) {
                const size_t start = p;
                if (!cut(copy, p, k)) break;
                sendto(fd, copy.data() + start, p - start, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            }
            return;
        }
        size_t off = 0;
        while (off < s.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a SIGPIPE that would end the whole
            // process.
            const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // next package, or false after timeout_ms
    bool next(Pkg& p, int timeout_ms) {
        while (true) {
            // Look in the buffer before waiting, since one receive can bring several packages.
            if (cut(buf, pos, p)) return true;
            // Used bytes are dropped only after 1 MiB has gathered, which avoids shifting the
            // buffer for each package.
            if (pos > (1 << 20)) {
                buf.erase(0, pos);
                pos = 0;
            }
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, timeout_ms) <= 0) return false;
            char tmp[65536];
            const ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
            if (n <= 0) return false;
            if (!tcp) {  // a datagram holds whole packages
                buf.erase(0, pos);
                pos = 0;
            }
            buf.append(tmp, static_cast<size_t>(n));
        }
    }
    // Sends the request up to 20 times, waiting 500 ms for a package each time, because UDP may
    // lose the request or the reply. An empty result fails the callers' check for code 0.
    std::string open(const std::string& req) {
        for (int i = 0; i < 20; ++i) {
            send_all(message(kOpen, req));
            Pkg p;
            while (next(p, 500))
                if (p.cmd == kOpenReply) return p.body;
        }
        return "";
    }
};

// Shared by all client threads and read by main once they have been joined.
std::atomic<uint64_t> g_bytes{0};
std::atomic<int> g_failed{0};

void download(int port, bool tcp, const std::string& url, double loss, uint32_t seed) {
    Conn c;
    if (!c.connect_to(port, tcp)) return void(++g_failed);
    const std::string r = c.open("{\"type\":\"file\",\"cmd\":\"download\",\"id\":1,\"task\":1,\"url\":\"" + url + "\"}");
    if (field(r, "code") != "0") return void(++g_failed);
    const uint64_t size = num(r, "size"), mtu = num(r, "mtu");
    // Rounds up so that a short tail gets its own chunk: 10000 bytes at 4096 make 3 chunks.
    const uint32_t count = static_cast<uint32_t>((size + mtu - 1) / mtu);
    std::vector<uint8_t> have(count, 0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    // The latest command is kept because over UDP it is sent again whenever the server stays
    // silent.
    std::string last = fcmd("start");
    c.send_all(last);
    uint64_t got = 0;
    bool fin = false;
    Pkg p;
    while (true) {
        // TCP gives up after 30 s of silence. UDP resends after 300 ms, but once ackfin has been
        // sent silence counts as the end, as the close itself may have been lost.
        if (!c.next(p, tcp ? 30000 : 300)) {
            if (tcp || fin) break;
            c.send_all(last);
            continue;
        }
        if (p.cmd != kFile) continue;
        if (!p.chained) {
            // Range and duplicates are checked first, so each chunk counts once. A chunk dropped
            // on purpose stays unmarked and is reported missing in the next answer.
            if (p.seq < count && !have[p.seq] && !(loss > 0 && u(rng) < loss)) {
                have[p.seq] = 1;
                got += p.body.size();
            }
            continue;
        }
        const std::string c2 = field(p.body, "cmd");
        if (c2 == "ask" || c2 == "reask") {
            const uint32_t b = static_cast<uint32_t>(num(p.body, "begin")), e = static_cast<uint32_t>(num(p.body, "end"));
            std::vector<uint32_t> miss;
            // TCP does not lose chunks, so there the list stays empty and the answer says "..".
            if (!tcp)
                for (uint32_t n = b; n < e && n < count; ++n)
                    if (!have[n]) miss.push_back(n);
            // The answer repeats the server's tid and range: ask is met with ack and reask with
            // reack.
            last = fcmd(c2 == "ask" ? "ack" : "reack", ",\"tid\":" + field(p.body, "tid") + ",\"begin\":" +
                                                           std::to_string(b) + ",\"end\":" + std::to_string(e) +
                                                           ",\"qos\":\"" + loss_write(b, miss) + "\"");
            c.send_all(last);
        } else if (c2 == "askfin") {
            last = fcmd("ackfin");
            c.send_all(last);
            fin = true;
        } else if (c2 == "close") {
            break;
        }
    }
    g_bytes += got;
    // A transfer that ended early or with gaps is a failure, though its bytes still count towards
    // the rate.
    if (got != size) ++g_failed;
    close(c.fd);
}

void upload(int port, bool tcp, const std::string& url, uint64_t size, double loss, uint32_t seed, int idx) {
    Conn c;
    if (!c.connect_to(port, tcp)) return void(++g_failed);
    // A window of 256 keeps each offset within the 300 that the loss text can express.
    const uint32_t mtu = tcp ? 4096 : 1024, window = 256;
    // Each client writes its own name, so parallel uploads do not share a target.
    const std::string name = url + "." + std::to_string(idx);
    const std::string r = c.open("{\"type\":\"file\",\"cmd\":\"upload\",\"id\":1,\"task\":1,\"url\":\"" + name +
                                 "\",\"mtu\":" + std::to_string(mtu) + ",\"window\":256,\"size\":" +
                                 std::to_string(size) + "}");
    if (field(r, "code") != "0") return void(++g_failed);
    const uint32_t count = static_cast<uint32_t>((size + mtu - 1) / mtu);
    std::string chunk(mtu, 'x');
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    const std::string token = {0, 0, 0, 1, 0, 1};
    c.send_all(fcmd("start"));
    uint32_t tid = 0;
    auto send_chunks = [&](const std::vector<uint32_t>& list) {
        std::string out;
        for (uint32_t n : list) {
            // Loss is simulated by not sending. The server then reports the chunk as missing and
            // it comes round again.
            if (!tcp && loss > 0 && u(rng) < loss) continue;
            // The last chunk carries the rest: for 10000 bytes at 4096, chunk 2 has 10000 - 8192 =
            // 1808. The 64-bit cast keeps the product from overflowing in large files.
            const size_t len = n + 1 < count ? mtu : size - uint64_t(n) * mtu;
            package(out, kFile, false, n + 1 == count, seq_class(count), n, token, chunk.data(), len);
            if (!tcp) {
                c.send_all(out);
                out.clear();
            }
        }
        if (tcp) c.send_all(out);
    };
    // Repeats msg, up to 100 times, until a command named want arrives. Other packages are
    // skipped, and an empty result means that no answer came.
    auto answer = [&](const std::string& msg, const char* want) -> std::string {
        for (int i = 0; i < 100; ++i) {
            c.send_all(msg);
            Pkg p;
            while (c.next(p, tcp ? 30000 : 300))
                if (p.chained && field(p.body, "cmd") == want) return p.body;
        }
        return "";
    };
    // One window at a time: the next starts only after the server reports nothing missing in this
    // one.
    for (uint32_t b = 0; b < count; b += window) {
        const uint32_t e = std::min(count, b + window);
        std::vector<uint32_t> todo;
        for (uint32_t n = b; n < e; ++n) todo.push_back(n);
        bool first = true;
        while (true) {
            send_chunks(todo);
            const std::string range = ",\"tid\":" + std::to_string(tid++) + ",\"begin\":" + std::to_string(b) +
                                      ",\"end\":" + std::to_string(e);
            // The first round asks about the whole window. Later rounds use reask and list the
            // chunks just sent again.
            const std::string a = first ? answer(fcmd("ask", range), "ack")
                                        : answer(fcmd("reask", range + ",\"qos\":\"" + loss_write(b, todo) + "\""),
                                                 "reack");
            first = false;
            if (a.empty()) return void(++g_failed);
            const std::string q = field(a, "qos");
            if (q == "..") break;
            todo = loss_read(q, b);
        }
    }
    // askfin comes after the last window is complete. close is then sent without waiting for a
    // reply.
    if (answer(fcmd("askfin"), "ackfin").empty()) return void(++g_failed);
    c.send_all(fcmd("close"));
    g_bytes += size;
    close(c.fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s tcp|udp down|up PORT URL CLIENTS [LOSS_PERCENT] [UPLOAD_BYTES]\n", argv[0]);
        return 2;
    }
    const bool tcp = strcmp(argv[1], "tcp") == 0;
    const bool down = strcmp(argv[2], "down") == 0;
    const int port = atoi(argv[3]);
    const std::string url = argv[4];
    const int clients = atoi(argv[5]);
    // A percentage becomes a fraction, so 5 means 0.05.
    const double loss = argc > 6 ? atof(argv[6]) / 100.0 : 0;
    const uint64_t up_bytes = argc > 7 ? strtoull(argv[7], nullptr, 10) : (256ull << 20);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; ++i)
        ts.emplace_back([=] {
            if (down)
                download(port, tcp, url, loss, 1000 + i);
            else
                upload(port, tcp, url, up_bytes, loss, 1000 + i, i);
        });
    // The totals are final only after all clients have ended. The time measured includes opening
    // and closing the transfers.
    for (auto& t : ts) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("bytes=%llu seconds=%.3f MBps=%.1f failed=%d\n", static_cast<unsigned long long>(g_bytes.load()), secs,
           g_bytes.load() / secs / 1e6, g_failed.load());
    return g_failed.load() ? 1 : 0;
}
