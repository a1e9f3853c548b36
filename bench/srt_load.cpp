// SRT play load: N live-mode callers with one stream id, bound to a few
// shared local UDP ports (the library runs its receive and send threads per
// bound port, so a few ports keep the client's own threads few), all read on
// one epoll thread. Each player counts bytes, messages and breaks of the TS
// continuity counter per PID; the library's own receive-loss count is taken
// at the end.
//   srt_load --port P [--host 127.0.0.1] [--streamid ID] [--players N]
//            [--local-ports K] [--port-span M] [--warmup S] [--seconds S]
//            [--pid PID]...
// With --port-span M, player i calls port + i % M (M relays, one player each).
// Prints one line of key=value figures: the CPU of the listed processes
// (utime+stime) over the measured window and per GB delivered in it,
// players connected, players without loss (a continuous TS and no loss the
// library reported), time from connect to first message (p50, max).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <srt/srt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One caller's state, touched only by the thread that runs main. A Player keeps its slot in ps for
// the whole run, because index finds it by slot number.
struct Player {
    SRTSOCKET sock{SRT_INVALID_SOCK};
    bool connected{false};
    bool failed{false};
    bool got{false};
    // Set just before srt_connect, so first_ms covers the handshake as well as the wait for data.
    Clock::time_point started;
    double first_ms{0};
    uint64_t bytes{0};
    // The share of bytes received after the first CPU reading; gb and the bitrate rest on it, so
    // warmup traffic stays out of them.
    uint64_t window_bytes{0};
    uint64_t messages{0};
    uint64_t cc_breaks{0};
    uint64_t bad_sync{0};
    // last counter per PID; the few PIDs of one program
    uint16_t pids[8]{};
    // cc[i] belongs to pids[i]; only the first npids slots hold values.
    int8_t cc[8]{};
    int npids{0};

    // Compares each payload packet's counter with the last one seen on its PID. That state carries
    // over between messages, so they must be passed in the order received. A short tail is not
    // examined, only counted in bad_sync: 1400 bytes give 7 packets and a tail of 84.
    void check_ts(const uint8_t* p, int len) {
        if (len % 188 != 0) ++bad_sync;
        for (int at = 0; at + 188 <= len; at += 188) {
            const uint8_t* t = p + at;
            if (t[0] != 0x47) {
                ++bad_sync;
                continue;
            }
            // The PID is 13 bits, the low five of byte 1 above byte 2: 0x41 0x00 gives 0x01 << 8 |
            // 0x00 = 256.
            const uint16_t pid = static_cast<uint16_t>((t[1] & 0x1F) << 8 | t[2]);
            if (pid == 0x1FFF || !(t[3] & 0x10)) continue;  // stuffing, no payload
            const int8_t c = static_cast<int8_t>(t[3] & 0x0F);
            int i = 0;
            while (i < npids && pids[i] != pid) ++i;
            if (i == npids) {
                // The table is full, so packets of a ninth PID are left out of the continuity
                // check.
                if (npids == 8) continue;
                pids[npids] = pid;
                cc[npids++] = c;
                continue;
            }
            // The counter has four bits and wraps: after 15 the next one expected is (15 + 1) &
            // 0x0F = 0.
            if (c != ((cc[i] + 1) & 0x0F)) ++cc_breaks;
            // Taken even after a break, so that one gap counts once and not again on the packets
            // that follow.
            cc[i] = c;
        }
    }
};

// Sums user and system time in seconds since each process started, so a caller needs the
// difference of two readings. A process whose stat file cannot be read adds nothing.
double cpu_of(const std::vector<int>& pids) {
    double total = 0;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (int pid : pids) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself hold spaces or ')', so fields are
        // counted from the last ')'.
        const size_t close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream in(s.substr(close + 2));
        std::string field;
        unsigned long ut = 0, st = 0;
        // The first word after the name is field 3, the state; 14 and 15 are utime and stime in
        // clock ticks. At 100 ticks a second, a sum of 250 is 2.5 s.
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) ut = std::stoul(field);
            if (i == 15) st = std::stoul(field);
        }
        total += static_cast<double>(ut + st) / tick;
    }
    return total;
}

// Nearest-rank percentile on a sorted copy, 0 for no values. With 10 values, p = 0.5 gives 0.5 * 9
// + 0.5 = 5, the sixth smallest, and p = 1.0 gives 9.5, cut to 9, the largest.
double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

bool set_flag(SRTSOCKET s, SRT_SOCKOPT opt, bool v) { return srt_setsockflag(s, opt, &v, sizeof(v)) == 0; }

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", streamid;
    int port = 0, players = 10, local_ports = 4, span = 1;
    double warmup = 3, seconds = 10;
    std::vector<int> watch;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--host") host = v;
        else if (k == "--port") port = atoi(v);
        else if (k == "--streamid") streamid = v;
        else if (k == "--players") players = atoi(v);
        else if (k == "--local-ports") local_ports = std::max(1, atoi(v));
        else if (k == "--port-span") span = std::max(1, atoi(v));
        else if (k == "--warmup") warmup = atof(v);
        else if (k == "--seconds") seconds = atof(v);
        else if (k == "--pid") watch.push_back(atoi(v));
        else {
            fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // port starts at 0, so leaving out --port ends here as well.
    if (port <= 0 || players <= 0) {
        fprintf(stderr, "usage: srt_load --port P [--streamid ID] [--players N] ...\n");
        return 2;
    }
    srt_startup();
    srt_setloglevel(2);  // critical only: failed handshakes are counted instead

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &remote.sin_addr);

    const int eid = srt_epoll_create();
    std::vector<Player> ps(static_cast<size_t>(players));
    std::unordered_map<SRTSOCKET, size_t> index;
    // One entry per shared local port, 0 until its first bind. Players take them in turn: with 4
    // entries, players 0, 4 and 8 share entry 0.
    std::vector<uint16_t> bound(static_cast<size_t>(local_ports), 0);
    for (size_t i = 0; i < ps.size(); ++i) {
        Player& p = ps[i];
        p.sock = srt_create_socket();
        // The transmission type goes first because setting it resets other options, latency among
        // them, to that type's defaults.
        const int live = SRTT_LIVE;
        srt_setsockflag(p.sock, SRTO_TRANSTYPE, &live, sizeof(live));
        if (!streamid.empty())
            srt_setsockflag(p.sock, SRTO_STREAMID, streamid.data(), static_cast<int>(streamid.size()));
        const int latency = 120;
        srt_setsockflag(p.sock, SRTO_LATENCY, &latency, sizeof(latency));
        // a listener busy sending to hundreds answers handshakes late
        const int conn_timeout = 10000;
        srt_setsockflag(p.sock, SRTO_CONNTIMEO, &conn_timeout, sizeof(conn_timeout));
        set_flag(p.sock, SRTO_REUSEADDR, true);
        // With both off, connect returns before the handshake ends and an empty receive returns an
        // error at once; a blocking call would hold up all the players on this one thread.
        set_flag(p.sock, SRTO_RCVSYN, false);
        set_flag(p.sock, SRTO_SNDSYN, false);
        // callers of one local port share the library's channel for it
        uint16_t& lp = bound[i % bound.size()];
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Port 0 lets the system choose on an entry's first bind; the choice is read back below
        // for the players that follow.
        local.sin_port = htons(lp);
        inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
        // A player that fails here never enters the epoll set or index; its socket is still closed
        // at the end.
        if (srt_bind(p.sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            p.failed = true;
            continue;
        }
        if (lp == 0) {
            sockaddr_in got{};
            int n = sizeof(got);
            srt_getsockname(p.sock, reinterpret_cast<sockaddr*>(&got), &n);
            lp = ntohs(got.sin_port);
        }
        // Registered before the connect call, so the end of the handshake, reported as writable,
        // cannot be missed.
        int events = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
        srt_epoll_add_usock(eid, p.sock, &events);
        index[p.sock] = i;
        p.started = Clock::now();
        sockaddr_in to = remote;
        // With port 9000 and span 3, player 4 calls 9000 + 4 % 3 = 9001.
        to.sin_port = htons(static_cast<uint16_t>(port + static_cast<int>(i) % span));
        if (srt_connect(p.sock, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == SRT_ERROR) p.failed = true;
        // a burst of handshakes would fill the listener's backlog
        if (i % 20 == 19) usleep(50000);
    }

    // Taken after the connect loop, so its pauses do not use up the warmup. With the defaults the
    // window runs from 3 s to 13 s after t0.
    const auto t0 = Clock::now();
    const auto w0 = t0 + std::chrono::milliseconds(static_cast<int64_t>(warmup * 1000));
    const auto w1 = w0 + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    // A negative cpu0 means the window has not opened; cpu_of gives no negative reading.
    double cpu0 = -1, cpu1 = 0;
    std::vector<SRTSOCKET> rd(static_cast<size_t>(players) + 16), wr(static_cast<size_t>(players) + 16);
    // A live-mode message carries at most 1456 bytes, so one always fits.
    std::vector<uint8_t> buf(1500);
    while (true) {
        const auto now = Clock::now();
        if (cpu0 < 0 && now >= w0) cpu0 = cpu_of(watch);
        if (now >= w1) break;
        // The counts go in as capacity and come back as the number ready, so they are set anew
        // before each wait.
        int rn = static_cast<int>(rd.size()), wn = static_cast<int>(wr.size());
        // A timeout also returns a negative value, so this is the normal path of a quiet 100 ms,
        // back to the clock checks.
        if (srt_epoll_wait(eid, rd.data(), &rn, wr.data(), &wn, 100, nullptr, nullptr, nullptr, nullptr) < 0) continue;
        const bool in_window = cpu0 >= 0;
        for (int i = 0; i < wn; ++i) {
            auto it = index.find(wr[static_cast<size_t>(i)]);
            if (it == index.end()) continue;
            Player& p = ps[it->second];
            const SRT_SOCKSTATUS st = srt_getsockstate(p.sock);
            if (st == SRTS_CONNECTED) {
                p.connected = true;
                // Write interest ends here: a connected socket is writable nearly all the time and
                // would make each wait return at once.
                int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
                srt_epoll_update_usock(eid, p.sock, &events);
            } else if (st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST) {
                p.failed = true;
                srt_epoll_remove_usock(eid, p.sock);
            }
        }
        for (int i = 0; i < rn; ++i) {
            auto it = index.find(rd[static_cast<size_t>(i)]);
            if (it == index.end()) continue;
            Player& p = ps[it->second];
            while (true) {
                const int n = srt_recvmsg(p.sock, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()));
                if (n <= 0) {
                    // SRT_EASYNCRCV only says that the queue is empty; another error ends the
                    // player.
                    if (n < 0 && srt_getlasterror(nullptr) != SRT_EASYNCRCV) {
                        p.failed = true;
                        srt_epoll_remove_usock(eid, p.sock);
                    }
                    break;
                }
                if (!p.got) {
                    p.got = true;
                    p.connected = true;
                    p.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - p.started).count();
                }
                p.bytes += static_cast<uint64_t>(n);
                if (in_window) p.window_bytes += static_cast<uint64_t>(n);
                ++p.messages;
                p.check_ts(buf.data(), n);
            }
        }
    }
    // Read before the statistics and closing below, so that teardown is not charged to the window.
    cpu1 = cpu_of(watch);
    if (cpu0 < 0) cpu0 = cpu1;

    int connected = 0, lossless = 0, receiving = 0, failed = 0;
    uint64_t window = 0, breaks = 0, lost = 0;
    std::vector<double> firsts;
    for (Player& p : ps) {
        // A player that connected and broke later counts in both connected and failed.
        connected += p.connected;
        failed += p.failed;
        window += p.window_bytes;
        breaks += p.cc_breaks;
        if (!p.got) continue;
        ++receiving;
        firsts.push_back(p.first_ms);
        SRT_TRACEBSTATS st{};
        int64_t plost = 0;
        // Must come before srt_close. The totals cover the whole connection, so a loss during
        // warmup also keeps a player out of lossless.
        if (srt_bistats(p.sock, &st, 0, 1) == 0) plost = st.pktRcvLossTotal + st.pktRcvDropTotal;
        lost += static_cast<uint64_t>(plost);
        if (!p.failed && p.cc_breaks == 0 && p.bad_sync == 0 && plost == 0 && p.window_bytes > 0) ++lossless;
    }
    for (Player& p : ps)
        if (p.sock != SRT_INVALID_SOCK) srt_close(p.sock);
    srt_epoll_release(eid);
    srt_cleanup();

    const double gb = static_cast<double>(window) / 1e9;
    const double cpu = cpu1 - cpu0;
    // 125,000,000 window bytes over 10 s with 10 players receiving make 1000 Mbit, 100 a second,
    // 10 per player.
    printf("players=%d connected=%d failed=%d receiving=%d lossless=%d window_s=%.1f gb=%.3f mbit_per_player=%.2f cpu_s=%.2f "
           "cpu_s_per_gb=%.3f first_ms_p50=%.0f first_ms_max=%.0f cc_breaks=%llu srt_lost=%llu\n",
           players, connected, failed, receiving, lossless, seconds, gb,
           receiving ? static_cast<double>(window) * 8 / 1e6 / seconds / receiving : 0.0, cpu,
           gb > 0 ? cpu / gb : 0.0, pct(firsts, 0.5), pct(firsts, 1.0), static_cast<unsigned long long>(breaks),
           static_cast<unsigned long long>(lost));
    return 0;
}
