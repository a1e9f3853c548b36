// Load client of bench/bench_signal.sh: N signalling connections register,
// log in again with their digest, join 20 live rooms and churn (leave and
// re-enter) for a while, counting the room notes they receive.
// In the "social" mode (bench/bench_signal_social.sh) the logged-in clients
// instead message random online peers while half of them, members of one
// group chat, receive the messages of ten group senders.
//   signal_load PORT PID [clients] [threads] [seconds] [rooms|social]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Set once in main before any thread starts, so the worker threads can read it through dial
// without a lock.
int g_port = 0;

// Opens a blocking TCP connection to the loopback address and upgrades it to a WebSocket. The
// caller owns the returned descriptor; on failure the socket is already closed and the result is
// -1.
int dial() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    // Without this, Nagle's algorithm could hold a small frame back until earlier data is
    // acknowledged, and that wait would end up in the measured latencies.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const char* req =
        "GET /webrtc/socket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (write(fd, req, strlen(req)) < 0) {
        close(fd);
        return -1;
    }
    // The header is read one byte at a time so that nothing after the blank line is consumed: a
    // frame sent right behind it stays in the socket for the first await. The 4096 limit ends the
    // loop when no blank line comes.
    std::string head;
    char c;
    while (head.size() < 4096 && read(fd, &c, 1) == 1) {
        head += c;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    // Only the status is looked at. An early close leaves head short or empty, which fails here
    // too.
    if (head.find(" 101 ") == std::string::npos) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends text as one frame, with the mask bit that the protocol demands of clients. Only the 7-bit
// and 16-bit length forms are written, so text must stay below 65536 bytes. A frame may take
// several writes, so two threads must not send on the same descriptor at once.
bool send_text(int fd, const std::string& text) {
    std::string f;
    // The final-fragment bit plus opcode 1, a whole text message in one frame.
    f += static_cast<char>(0x81);
    const size_t n = text.size();
    // A payload of 5 bytes gives the single length byte 0x85; one of 200 bytes gives 0xFE, then
    // 0x00 0xC8.
    if (n < 126) f += static_cast<char>(0x80 | n);
    else {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    }
    f.append(4, '\0');  // the zero key leaves the payload as it is
    f += text;
    size_t off = 0;
    // write may take fewer bytes than offered, so the rest is sent from where it stopped; half a
    // frame would put the whole stream out of step.
    while (off < f.size()) {
        const ssize_t w = write(fd, f.data() + off, f.size() - off);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// takes complete frames out of buf; payloads appended to out
void frames(std::string& buf, std::vector<std::string>& out) {
    // Offset of the first byte not yet handed out. It moves on by whole frames only, so what
    // remains in buf afterwards is at most the beginning of one frame, which the next read
    // completes.
    size_t at = 0;
    for (;;) {
        const size_t left = buf.size() - at;
        if (left < 2) break;
        const unsigned char* b = reinterpret_cast<const unsigned char*>(buf.data() + at);
        // The low seven bits are the length itself, or 126 or 127 to say that 2 or 8 length bytes
        // follow, high byte first. With 126 and then 0x00 0xC8, n is 200 and the payload starts at
        // byte 4. No mask key is expected, since servers send unmasked.
        size_t n = b[1] & 0x7F, off = 2;
        if (n == 126) {
            if (left < 4) break;
            n = (b[2] << 8) | b[3];
            off = 4;
        } else if (n == 127) {
            if (left < 10) break;
            n = 0;
            for (int i = 2; i < 10; ++i) n = (n << 8) | b[i];
            off = 10;
        }
        // The header is there but the payload is not complete: at stays on the header, and the
        // frame is parsed again from its start next time.
        if (left < off + n) break;
        out.emplace_back(buf, at + off, n);
        at += off + n;
    }
    // one move for the whole batch, not one per frame
    buf.erase(0, at);
}

// blocks until a frame holding want arrives
bool await(int fd, std::string& buf, const char* want, std::string* got = nullptr) {
    // Frames without want are dropped, and so are those that came in the same batch behind the
    // match; only an incomplete last frame survives in buf. Callers must therefore not count on
    // seeing any other message later. There is no timeout: false means that the connection closed
    // or the read failed, and got is then left as it was.
    std::vector<std::string> out;
    for (;;) {
        frames(buf, out);
        for (auto& p : out)
            if (p.find(want) != std::string::npos) {
                if (got) *got = p;
                return true;
            }
        out.clear();
        char tmp[65536];
        const ssize_t r = read(fd, tmp, sizeof tmp);
        if (r <= 0) return false;
        buf.append(tmp, static_cast<size_t>(r));
    }
}

// Returns the 16 digest bytes as 32 lower-case hex digits.
std::string md5_hex(const std::string& s) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    char h[33];
    // Each call writes two digits and a terminating zero, which the next call overwrites; the last
    // zero is why h has 33 places.
    for (int i = 0; i < 16; ++i) snprintf(h + 2 * i, 3, "%02x", d[i]);
    return std::string(h, 32);
}

// Resident memory of the process in KiB, or 0 when its status cannot be read, for instance because
// it has ended. The percentages computed from it guard their divisor for that case.
long rss_kb(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// seconds the threads of pid ran and waited runnable for a cpu, summed over
// them (/proc/PID/task/*/schedstat): a wait near the run time is a machine
// short of cores, not a slow program
struct Sched {
    double run{0}, wait{0};
    long switches{0};  // voluntary: each a sleep the thread was woken from
};
// Takes the pid as text so that "self" works as well as a number. The counters are totals since
// each thread began, so callers subtract two snapshots. Only threads alive at the call are seen,
// and the result is all zeros when the directory cannot be opened.
Sched sched_of(const std::string& pid) {
    Sched s;
    const std::string dir = "/proc/" + pid + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return s;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        double run = 0, wait = 0;
        // The first two numbers are nanoseconds on a cpu and nanoseconds waiting for one. A thread
        // that ended after it was listed fails to read here and adds nothing.
        if (f >> run >> wait) {
            s.run += run / 1e9;
            s.wait += wait / 1e9;
        }
        std::ifstream st(dir + "/" + e->d_name + "/status");
        std::string line;
        // The comparison is anchored at the start of the line, so the nonvoluntary_ctxt_switches
        // line does not match.
        while (std::getline(st, line))
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) s.switches += atol(line.c_str() + 24);
    }
    closedir(d);
    return s;
}

// Reads the number after the first colon behind key. atoi skips blanks, so "id":42 and "id" : 42
// both give 42; a missing key gives 0. Callers pass key with its quotes, which keeps "id" from
// matching inside "gid" or "tid".
int number_after(const std::string& text, const char* key) {
    const size_t p = text.find(key);
    if (p == std::string::npos) return 0;
    size_t q = text.find(':', p);
    return q == std::string::npos ? 0 : atoi(text.c_str() + q + 1);
}

// State of one client connection. It carries no lock: in every phase a connection is worked on by
// one thread at a time, and the threads are joined before the next phase starts.
struct Conn {
    // -1 while there is no open connection; the room mode skips such entries.
    int fd{-1};
    int id{0};
    int room{0};
    // Bytes received but not yet parsed, kept here because a frame may be split over several
    // reads.
    std::string buf;
    // Answers still owed to the last leave and join pair of the churn; a new pair is sent only at
    // 0.
    int pending{0};
};


// the wall clock: the kernel stamps received segments with it
long now_us() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

// read() that also tells when the kernel took in the last segment read
// (SO_TIMESTAMPNS), or 0
ssize_t read_stamped(int fd, char* buf, size_t n, long& arrived_us) {
    iovec v{buf, n};
    // The CMSG macros read cmsghdr structures in place, so the buffer needs their alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t r = recvmsg(fd, &m, 0);
    arrived_us = 0;
    // After a failed or empty read there is no stamp to look for, and arrived_us stays 0.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); r > 0 && c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t;
            // Copied out because the data of a control message need not be aligned for a timespec.
            memcpy(&t, CMSG_DATA(c), sizeof t);
            arrived_us = t.tv_sec * 1000000L + t.tv_nsec / 1000;
        }
    return r;
}

// Takes microseconds and returns milliseconds, sorting v in place. With 200 values and pct 99 the
// index is 200 * 99 / 100 = 198; pct must stay below 100 to keep the index inside v.
double percentile(std::vector<long>& v, int pct) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() * static_cast<size_t>(pct) / 100] / 1000.0;
}

// Like number_after but with a long result, which the microsecond times from now_us need: they do
// not fit an int.
long number_long(const std::string& text, const char* key) {
    const size_t p = text.find(key);
    if (p == std::string::npos) return 0;
    const size_t q = text.find(':', p);
    return q == std::string::npos ? 0 : atol(text.c_str() + q + 1);
}

// A variable that is unset or empty gives the fallback; text that is not a number gives 0.
long env_long(const char* name, long fallback) {
    const char* v = getenv(name);
    return v && *v ? atol(v) : fallback;
}

// Logged-in conns: direct messages at DIRECT_RATE per second in all to
// random online peers, and GROUP_RATE group messages per second from ten
// members of a group of the first `members` clients.
int social(std::vector<Conn>& conns, int threads, int seconds, int pid, std::atomic<int>& failed) {
    const int clients = static_cast<int>(conns.size());
    const int members = std::min(clients, static_cast<int>(env_long("GROUP_MEMBERS", 1000)));
    // The senders are the first entries of conns, and these are also the first members of the
    // group.
    const int senders = std::min(members, 10);
    const long direct_rate = env_long("DIRECT_RATE", 25000);
    const long group_rate = env_long("GROUP_RATE", 250);
    // Client 0 creates the group, so it is a member from the start, and the invitations begin with
    // client 1.
    Conn& owner = conns[0];
    send_text(owner.fd, "{\"msg\":\"add_group_chat\",\"data\":{\"name\":\"bench\",\"bulletin\":\"\"}}");
    std::string got;
    if (!await(owner.fd, owner.buf, ": \"add_group_chat\"", &got)) return 1;
    const long gid = number_long(got, "\"id\"");
    // members by invitation and acceptance, then into the group's room
    for (int i = 1; i < members; ++i) {
        Conn& c = conns[static_cast<size_t>(i)];
        send_text(owner.fd, "{\"msg\":\"invite_group_chat\",\"data\":{\"gid\":" + std::to_string(gid) +
                                ",\"tid\":" + std::to_string(c.id) + ",\"time\":0,\"msg\":\"\"}}");
        // Waiting until the invitation has reached the client makes sure that the acceptance
        // cannot get to the server ahead of it.
        if (!await(c.fd, c.buf, ": \"invite_group_chat\"")) ++failed;
        send_text(c.fd, "{\"msg\":\"accept_group_chat\",\"data\":{\"gid\":" + std::to_string(gid) +
                            ",\"tid\":" + std::to_string(owner.id) + ",\"time\":0,\"msg\":\"\"}}");
        if (!await(c.fd, c.buf, ": \"accept_group_chat\"")) ++failed;
    }
    // the owner's acknowledgements and answers wait in its socket: dropped below
    for (int i = 0; i < members; ++i) {
        Conn& c = conns[static_cast<size_t>(i)];
        send_text(c.fd, "{\"msg\":\"login_group_chat\",\"data\":{\"gid\":" + std::to_string(gid) + "}}");
        // A reply counts as good only with code 0. When await fails, the || stops there, so the
        // text that got still holds from the previous client is not examined.
        if (!await(c.fd, c.buf, ": \"login_group_chat\"", &got) || got.find("\"code\" : \"0\"") == std::string::npos) ++failed;
    }
    // the presence notes of the logins are read and dropped before the clock starts
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto& c : conns) {
        char tmp[65536];
        for (;;) {
            // Without blocking, an empty socket returns -1 and ends the loop.
            const ssize_t r = recv(c.fd, tmp, sizeof tmp, MSG_DONTWAIT);
            if (r <= 0) break;
        }
        // The bytes thrown away may continue a frame whose beginning is in buf. Both must go for
        // parsing to restart at a frame boundary, which relies on the sockets having fallen quiet
        // during the sleep.
        c.buf.clear();
    }
    const long rss_start = rss_kb(pid);
    long rss_peak = rss_start;
    const Sched server0 = sched_of(std::to_string(pid)), client0 = sched_of("self");

    std::atomic<long> direct{0}, group{0}, acks{0};
    // Guards the three merged vectors. Each worker collects into vectors of its own and takes the
    // lock once, at its end.
    std::mutex lat_lock;
    // delivery time split at the receiving socket: sent to taken in by the
    // kernel (sender, server, loopback) and taken in to read by this client
    std::vector<long> lat_all, wire_all, lag_all;
    for (auto& c : conns) {
        int one = 1;
        // read_stamped finds a kernel time only on sockets with this option set; without it wire
        // and lag would stay empty.
        setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    }
    std::atomic<bool> stop{false};
    // Rounded up so that every client has a thread. With 1000 clients and 64 threads per is 16:
    // thread 62 gets the last 8 clients, from 992 on, and thread 63 gets none.
    const int per = (clients + threads - 1) / threads;
    std::vector<std::thread> ts;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            const int first = t * per, last = std::min(clients, first + per);
            if (first >= last) return;
            const int ep = epoll_create1(0);
            for (int i = first; i < last; ++i) {
                epoll_event e{};
                e.events = EPOLLIN;
                // The event carries the index into conns, not the descriptor, so that the handler
                // finds the connection's buffer directly.
                e.data.u32 = static_cast<uint32_t>(i);
                epoll_ctl(ep, EPOLL_CTL_ADD, conns[static_cast<size_t>(i)].fd, &e);
            }
            // The fixed seed gives each thread its own sequence of peers, the same in every run.
            std::mt19937 rng(static_cast<unsigned>(t * 7919 + 1));
            std::vector<long> lat, wire, lag;
            lat.reserve(1 << 16);
            wire.reserve(1 << 16);
            lag.reserve(1 << 16);
            long mine_direct = 0, mine_group = 0, mine_acks = 0;
            // this thread's share of both rates, as credit that grows with time
            const double direct_share = static_cast<double>(direct_rate) * (last - first) / clients;
            int my_senders = 0;
            for (int i = first; i < last; ++i) my_senders += i < senders;
            // Only threads that hold senders get a share. In the same example all ten senders fall
            // to thread 0, which carries the whole group rate.
            const double group_share = static_cast<double>(group_rate) * my_senders / senders;
            double direct_sent = 0, group_sent = 0;
            int rr = first, gr = 0;
            std::vector<std::string> out;
            Clock::time_point drain_end{};
            for (;;) {
                // The default time point means that draining has not begun. The first pass that
                // sees stop sets the end two seconds ahead; until then the thread only reads.
                if (stop.load() && drain_end == Clock::time_point{}) drain_end = Clock::now() + std::chrono::seconds(2);
                if (drain_end != Clock::time_point{} && Clock::now() >= drain_end) break;
                if (!stop.load()) {
                    const double el = std::chrono::duration<double>(Clock::now() - start).count();
                    // At 400 per second, 10 ms after the start 4 messages are due. A pass that
                    // comes late sends all it has missed in a burst, so the offered rate does not
                    // sink when the loop is held up.
                    while (direct_sent + 1 <= direct_share * el) {
                        Conn& c = conns[static_cast<size_t>(rr)];
                        rr = rr + 1 < last ? rr + 1 : first;
                        direct_sent += 1;
                        // Draws from one fewer than there are clients and then steps over the
                        // sender: with 4 clients and sender 2, the draws 0, 1 and 2 become 0, 1
                        // and 3. It needs at least two clients.
                        int peer = static_cast<int>(rng() % static_cast<unsigned>(clients - 1));
                        if (peer >= &c - conns.data()) ++peer;
                        // The send time travels in the message itself, and the receiving thread
                        // takes it from there to compute the latency.
                        send_text(c.fd, "{\"msg\":\"msg_user\",\"data\":{\"tid\":" + std::to_string(conns[static_cast<size_t>(peer)].id) +
                                            ",\"type\":5,\"time\":" + std::to_string(now_us()) + ",\"msg\":\"hello\"}}");
                    }
                    // my_senders is tested first because the choice of the sender below divides by
                    // it.
                    while (my_senders && group_sent + 1 <= group_share * el) {
                        group_sent += 1;
                        // Picks this thread's senders in turn: seen numbers them from 0, and the
                        // one equal to gr % my_senders is taken. With three senders and gr at 4
                        // that is number 1.
                        int s = first;
                        for (int k = 0, seen = -1; k < last - first; ++k)
                            if (first + k < senders && ++seen == gr % my_senders) s = first + k;
                        ++gr;
                        send_text(conns[static_cast<size_t>(s)].fd,
                                  "{\"msg\":\"msg_group_chat\",\"data\":{\"gid\":" + std::to_string(gid) +
                                      ",\"type\":1,\"time\":" + std::to_string(now_us()) + ",\"msg\":\"to all of you\"}}");
                    }
                }
                epoll_event ev[256];
                // The wait of 1 ms at most brings the thread back to the credit check even when
                // nothing arrives, which keeps the sending evenly paced.
                const int n = epoll_wait(ep, ev, 256, 1);
                for (int k = 0; k < n; ++k) {
                    Conn& c = conns[ev[k].data.u32];
                    char tmp[65536];
                    long arrived = 0;
                    const ssize_t r = read_stamped(c.fd, tmp, sizeof tmp, arrived);
                    if (r <= 0) {
                        // epoll would report a closed connection again on every wait, so it is
                        // taken out. The descriptor stays open here because main closes them all
                        // at the end.
                        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                        ++failed;
                        continue;
                    }
                    c.buf.append(tmp, static_cast<size_t>(r));
                    out.clear();
                    frames(c.buf, out);
                    // One time for all frames of this read, as they all reached the client with
                    // it.
                    const long now = now_us();
                    for (auto& p : out) {
                        // Tested before the message names, so that an answer which also names
                        // msg_user or msg_group_chat counts as an acknowledgement and not as a
                        // delivery.
                        const bool ack = p.find("\"code\"") != std::string::npos;
                        if (ack) {
                            ++mine_acks;
                        } else if (p.find(": \"msg_user\"") != std::string::npos) {
                            // What arrives during the drain is left out, because the rates are
                            // divided by the time up to stop.
                            if (stop.load()) continue;
                            ++mine_direct;
                            const long sent = number_long(p, "\"time\"");
                            lat.push_back(now - sent);
                            // Without a stamp only the total latency is recorded, so wire and lag
                            // can hold fewer values than lat.
                            if (arrived) {
                                wire.push_back(arrived - sent);
                                lag.push_back(now - arrived);
                            }
                        } else if (p.find(": \"msg_group_chat\"") != std::string::npos) {
                            if (!stop.load()) ++mine_group;
                        }
                    }
                }
            }
            direct += mine_direct;
            group += mine_group;
            acks += mine_acks;
            std::lock_guard<std::mutex> g(lat_lock);
            lat_all.insert(lat_all.end(), lat.begin(), lat.end());
            wire_all.insert(wire_all.end(), wire.begin(), wire.end());
            lag_all.insert(lag_all.end(), lag.begin(), lag.end());
            close(ep);
        });
    for (int s = 0; s < seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Sampled once a second; a shorter spike between two samples is not seen.
        rss_peak = std::max(rss_peak, rss_kb(pid));
    }
    // Taken before stop is set, while the workers still exist: sched_of cannot see the time of
    // threads that have ended.
    const Sched server1 = sched_of(std::to_string(pid)), client1 = sched_of("self");
    stop = true;
    // Measured before the joins, which last through the two drain seconds.
    const double run_s = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : ts) t.join();
    // Read after the drain, so that messages still queued at stop do not count as memory the
    // server keeps.
    const long rss_end = rss_kb(pid);
    // The workers are joined, so the shared vectors can be sorted without the lock.
    const double p99 = percentile(lat_all, 99), p50 = percentile(lat_all, 50);
    printf("social: %d clients, %d in group %ld, %d group senders, offered %ld direct/s and %ld group messages/s\n",
           clients, members, gid, senders, direct_rate, group_rate);
    printf("direct messages: %.0f delivered per second over %.1f s, p50 %.2f ms, p99 %.2f ms\n", direct.load() / run_s,
           run_s, p50, p99);
    printf("  of which sent to in the receiver's socket (server): p50 %.2f ms, p99 %.2f ms; "
           "in the socket to read (load client): p50 %.2f ms, p99 %.2f ms\n",
           percentile(wire_all, 50), percentile(wire_all, 99), percentile(lag_all, 50), percentile(lag_all, 99));
    // Cpu seconds divided by elapsed seconds give cores: 45 s of run time in a run of 30 s is 1.5
    // cores.
    printf("cores busy: server %.2f, waiting runnable %.2f; load client %.2f, waiting runnable %.2f\n",
           (server1.run - server0.run) / run_s, (server1.wait - server0.wait) / run_s,
           (client1.run - client0.run) / run_s, (client1.wait - client0.wait) / run_s);
    printf("server wake-ups: %.0f per second\n", (server1.switches - server0.switches) / run_s);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    printf("group deliveries: %.0f per second\n", group.load() / run_s);
    printf("server RSS: %ld KiB at the start, peak %ld KiB, %ld KiB at the end (%+.1f %%)\n", rss_start, rss_peak, rss_end,
           100.0 * (rss_end - rss_start) / (rss_start ? rss_start : 1));
    fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: signal_load PORT PID [clients] [threads] [seconds] [rooms|social]\n");
        return 2;
    }
    g_port = atoi(argv[1]);
    const int pid = atoi(argv[2]);
    const int clients = argc > 3 ? atoi(argv[3]) : 2000;
    const int threads = argc > 4 ? atoi(argv[4]) : 64;
    const int seconds = argc > 5 ? atoi(argv[5]) : 30;
    const bool social_mode = argc > 6 && strcmp(argv[6], "social") == 0;
    constexpr int kRooms = 20;
    // Sized once and never resized: the threads hold references to its elements, and social
    // derives a sender's index from the element's address.
    std::vector<Conn> conns(static_cast<size_t>(clients));

    // the 20 rooms, each created by a guest that stays in it
    std::vector<Conn> owners(kRooms);
    for (int r = 0; r < kRooms; ++r) {
        Conn& o = owners[static_cast<size_t>(r)];
        o.fd = dial();
        if (o.fd < 0) return 1;
        send_text(o.fd, "{\"msg\":\"login\",\"data\":{\"name\":\"owner\",\"room\":\"bench" + std::to_string(r) +
                            "\",\"password\":\"pw\",\"create\":true}}");
        std::string got;
        if (!await(o.fd, o.buf, "\"gid\"", &got)) return 1;
        o.room = number_after(got, "\"gid\"");
        // a live room without members goes at the next close of any connection
        send_text(o.fd, "{\"msg\":\"join_room\",\"data\":{\"room\":" + std::to_string(o.room) + "}}");
        if (!await(o.fd, o.buf, "\"users_group\"")) return 1;
    }

    // registration, then the timed logins on new connections
    std::atomic<int> next{0};
    // Runs step once for each client. The threads draw indices from the shared counter, so no
    // index is handed out twice and step may write to its own slots of conns and lat without a
    // lock. It returns after all steps are done, which separates the phases.
    auto run = [&](auto&& step) {
        std::vector<std::thread> ts;
        next = 0;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&] {
                for (int i = next++; i < clients; i = next++) step(conns[static_cast<size_t>(i)], i);
            });
        for (auto& t : ts) t.join();
    };
    std::atomic<int> failed{0};
    const auto reg_start = Clock::now();
    run([&](Conn& c, int i) {
        int fd = dial();
        std::string buf, got;
        // Stops at the first step that fails. got is then still empty and the id becomes 0.
        if (fd < 0 || !send_text(fd, "{\"msg\":\"register\",\"data\":{\"name\":\"load" + std::to_string(i) +
                                         "\",\"pwd\":\"pw\",\"sex\":1}}") ||
            !await(fd, buf, "\"register\"", &got)) {
            ++failed;
        }
        c.id = number_after(got, "\"id\"");
        // The login must come from a new connection, so this one is used for the registration
        // alone.
        if (fd >= 0) close(fd);
    });
    const double reg_s = std::chrono::duration<double>(Clock::now() - reg_start).count();
    // the server logs each closed one off before the same id logs in again
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> lat(static_cast<size_t>(clients), 0);
    const auto login_start = Clock::now();
    run([&](Conn& c, int i) {
        c.fd = dial();
        // Started after dial, so the latency covers the digest, the request and the reply but not
        // the connection set-up.
        const auto t0 = Clock::now();
        // For id 7 this hashes the text 7, appends pw to the hex digits and hashes again. The pw
        // has to be the password given at registration.
        const std::string digest = md5_hex(md5_hex(std::to_string(c.id)) + "pw");
        if (c.fd < 0 ||
            !send_text(c.fd, "{\"msg\":\"login\",\"data\":{\"id\":" + std::to_string(c.id) + ",\"password\":\"" + digest + "\"}}")) {
            ++failed;
            return;
        }
        std::string got;
        if (!await(c.fd, c.buf, ": \"login\"", &got) || got.find("\"code\" : \"0\"") == std::string::npos) ++failed;
        lat[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Spreads the clients evenly over the rooms: client 25 gets room 25 % 20 = 5.
        c.room = owners[static_cast<size_t>(i % kRooms)].room;
    });
    const double login_s = std::chrono::duration<double>(Clock::now() - login_start).count();
    std::sort(lat.begin(), lat.end());
    const long rss_logged = rss_kb(pid);
    printf("registrations: %d in %.2f s (%.0f/s)\n", clients, reg_s, clients / reg_s);
    // With 2000 clients this is entry 1980 of the sorted latencies.
    printf("logins: %d in %.2f s (%.0f/s), p99 reply %.1f ms, failed %d\n", clients, login_s, clients / login_s,
           lat[static_cast<size_t>(clients * 99 / 100)], failed.load());
    fflush(stdout);
    printf("server RSS after logins: %ld KiB (%.1f KiB per client)\n", rss_logged, static_cast<double>(rss_logged) / clients);
    if (social_mode) {
        const int rc = social(conns, threads, seconds, pid, failed);
        printf("failed: %d\n", failed.load());
        for (auto& c : conns)
            if (c.fd >= 0) close(c.fd);
        for (auto& o : owners) close(o.fd);
        // rc is 1 when the group could not be created; that case is not counted in failed, so both
        // are tested.
        return rc || failed.load() ? 1 : 0;
    }

    // The owners read what their rooms send, as every member does: a reader
    // that stops would have the server hold its queue, which is no growth of
    // the server's own.
    std::atomic<bool> owners_stop{false};
    std::thread owners_reader([&] {
        const int ep = epoll_create1(0);
        for (size_t r = 0; r < owners.size(); ++r) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = static_cast<uint32_t>(r);
            epoll_ctl(ep, EPOLL_CTL_ADD, owners[r].fd, &e);
        }
        char tmp[65536];
        while (!owners_stop.load()) {
            epoll_event ev[32];
            // The timeout lets the thread notice owners_stop even when the rooms are silent.
            const int n = epoll_wait(ep, ev, 32, 20);
            for (int k = 0; k < n; ++k) {
                Conn& o = owners[ev[k].data.u32];
                // The bytes are thrown away without parsing, since only keeping the socket empty
                // matters here.
                if (o.fd >= 0 && read(o.fd, tmp, sizeof tmp) <= 0) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, o.fd, nullptr);
                    close(o.fd);
                    // Marks the entry closed, so that the clean-up at the end does not close the
                    // same descriptor number twice.
                    o.fd = -1;
                }
            }
        }
        close(ep);
    });

    // everyone enters its room
    run([&](Conn& c, int) {
        if (c.fd < 0) return;
        send_text(c.fd, "{\"msg\":\"join_room\",\"data\":{\"room\":" + std::to_string(c.room) + "}}");
        std::string got;
        if (!await(c.fd, c.buf, ": \"join_room\"", &got) || got.find("\"code\" : \"0\"") == std::string::npos) ++failed;
    });

    // churn: each connection leaves and re-enters, one round at a time
    std::atomic<long> notes{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    // A fixed split, so that through the whole churn one thread alone touches the buf and pending
    // of a connection.
    const int per = (clients + threads - 1) / threads;
    const auto churn_start = Clock::now();
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            const int ep = epoll_create1(0);
            const int first = t * per, last = std::min(clients, first + per);
            for (int i = first; i < last; ++i) {
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.u32 = static_cast<uint32_t>(i);
                if (conns[static_cast<size_t>(i)].fd >= 0) epoll_ctl(ep, EPOLL_CTL_ADD, conns[static_cast<size_t>(i)].fd, &e);
            }
            long mine = 0;
            std::vector<std::string> out;
            // after the churn, two seconds of reading only: what the server
            // still had queued is taken before its RSS is read
            Clock::time_point drain_end{};
            for (;;) {
                if (stop.load() && drain_end == Clock::time_point{}) drain_end = Clock::now() + std::chrono::seconds(2);
                if (drain_end != Clock::time_point{} && Clock::now() >= drain_end) break;
                for (int i = first; i < last && !stop.load(); ++i) {
                    Conn& c = conns[static_cast<size_t>(i)];
                    // Skips a connection whose last pair is not fully answered, so each has at
                    // most one pair under way and the server's pace sets the churn rate.
                    if (c.fd < 0 || c.pending) continue;
                    const std::string r = std::to_string(c.room);
                    send_text(c.fd, "{\"msg\":\"leave_room\",\"data\":{\"room\":" + r + "}}");
                    send_text(c.fd, "{\"msg\":\"join_room\",\"data\":{\"room\":" + r + "}}");
                    // One answer for the leave and one for the join; each lowers the count below.
                    c.pending = 2;
                }
                epoll_event ev[256];
                const int n = epoll_wait(ep, ev, 256, 5);
                for (int k = 0; k < n; ++k) {
                    Conn& c = conns[ev[k].data.u32];
                    char tmp[65536];
                    const ssize_t r = read(c.fd, tmp, sizeof tmp);
                    if (r <= 0) {
                        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                        close(c.fd);
                        // The send loop passes over this connection from now on, and it is missing
                        // from the count of open ones at the end.
                        c.fd = -1;
                        continue;
                    }
                    c.buf.append(tmp, static_cast<size_t>(r));
                    out.clear();
                    frames(c.buf, out);
                    for (auto& p : out) {
                        // Notes about the room are counted; only answers naming leave_room or
                        // join_room lower pending.
                        if (p.find(": \"user_group\"") != std::string::npos) {
                            if (!stop.load()) ++mine;
                        }
                        else if (p.find(": \"leave_room\"") != std::string::npos || p.find(": \"join_room\"") != std::string::npos)
                            --c.pending;
                    }
                }
            }
            notes += mine;
            close(ep);
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    const double churn_s = std::chrono::duration<double>(Clock::now() - churn_start).count();
    for (auto& t : ts) t.join();
    // The owners go on reading until the workers have drained, so that their rooms' queues are
    // empty too when the memory is read.
    owners_stop = true;
    owners_reader.join();
    const long rss_end = rss_kb(pid);
    // Connections lost during the churn show up in this count and not in failed.
    int alive = 0;
    for (auto& c : conns) alive += c.fd >= 0;
    printf("churn: %.0f room notes delivered per second over %.1f s, %d of %d connections open\n", notes.load() / churn_s,
           churn_s, alive, clients);
    printf("server RSS at the end: %ld KiB (%.1f KiB per client, %+.1f %% against after the logins)\n", rss_end,
           static_cast<double>(rss_end) / clients, 100.0 * (rss_end - rss_logged) / (rss_logged ? rss_logged : 1));
    fflush(stdout);
    // LUMEN_BENCH_HOLD=s keeps the connections open a while, for a look at the server
    if (const char* hold = getenv("LUMEN_BENCH_HOLD")) std::this_thread::sleep_for(std::chrono::seconds(atoi(hold)));
    for (auto& c : conns)
        if (c.fd >= 0) close(c.fd);
    for (auto& o : owners)
        if (o.fd >= 0) close(o.fd);
    return failed.load() ? 1 : 0;
}
