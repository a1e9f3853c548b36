// RTSP play load: N players on epoll threads, each doing DESCRIBE, SETUP of
// the first two media sections over TCP (interleaved 0-1, 2-3) and PLAY, then
// following the interleaved RTP frame by frame without copying the payload.
//   rtsp_load --port P [--host 127.0.0.1] [--path /live/s] [--players N]
//             [--threads T] [--warmup S] [--seconds S] [--pid PID]...
// Per RTP channel the sequence numbers are followed: a packet that is not the
// one after the last is a gap (the packets skipped are counted). Time to the
// first key frame runs from the connect to the first video packet that starts
// an IDR/IRAP picture (a single unit, the first of an aggregation, the start
// of a fragment) or carries the parameter sets in front of one.
// Prints one line of key=value figures; the CPU of the listed processes
// (utime+stime) is taken over the measured window.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/proc_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

// Filled once by parse_options() before the threads start, then read by the workers through a
// reference. The host has to be a numeric IPv4 address, because run() hands it to inet_pton(),
// which does no name lookup.
struct Options {
    std::string host{"127.0.0.1"};
    int port{554};
    std::string path{"/live/s"};
    int players{100};
    int threads{4};
    double warmup{3.0};
    double seconds{15.0};
    std::vector<int> pids;
};

// A player moves left to right, one step per successful reply, with Connecting left when the
// socket first becomes writable. Dead can be entered from any phase and is final: run() skips
// further events for such a player.
enum class Phase { Connecting, Describe, Setup, Play, Playing, Dead };
enum class Codec { None, H264, H265, Audio };

struct Track {
    Codec codec{Codec::None};
    std::string control;
};

// Sequence state of one interleaved channel. The number is followed outside the measured window
// too, so the first packet inside the window is compared with its real predecessor and not with a
// stale value.
struct Channel {
    bool have_seq{false};
    uint16_t last_seq{0};
    uint64_t packets{0};
    uint64_t gaps{0};
};

// Owned by a single worker thread while the load runs, so nothing here needs a lock. main() reads
// the figures only after joining the threads.
struct Player {
    int fd{-1};
    Phase phase{Phase::Connecting};
    bool failed{false};
    Clock::time_point started;
    // Milliseconds since started; a negative value means no key picture has been seen yet, and
    // rtp() stops looking once it is set.
    double first_key_ms{-1};
    // Number of the last request sent. One request is outstanding at a time, so reply() needs only
    // this value to match an answer.
    uint32_t cseq{0};
    std::string session;
    std::vector<Track> tracks;
    size_t setup_done{0};
    // Received bytes, of which those before in_pos are already consumed. Moving an offset spares
    // shifting the buffer after each frame; parse() drops the consumed part now and then.
    std::string in;
    size_t in_pos{0};
    std::string out;
    Channel channels[4];
    uint64_t packets{0};
};

// The only state that crosses threads: main() sets the two flags and the workers poll them, while
// the workers add to window_bytes.
struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    std::atomic<uint64_t> window_bytes{0};
};

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower() is undefined for negative values, which a plain
    // char above 127 may give.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Value of a header, matched without regard to case, or an empty string if it is absent. The key
// starts with a line break, so a name is found only at the start of a line and never in the status
// line. Lowering keeps the length, so an offset found in the lowered copy is valid in the
// original.
std::string field(const std::string& head, const char* name) {
    const std::string l = lower(head);
    const std::string key = "\r\n" + lower(name) + ":";
    size_t p = l.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    size_t e = head.find("\r\n", p);
    std::string v = head.substr(p, e == std::string::npos ? std::string::npos : e - p);
    v.erase(0, v.find_first_not_of(' '));
    return v;
}

// The media sections' codecs and controls, video or audio, in order.
std::vector<Track> read_sdp(const std::string& sdp) {
    std::vector<Track> out;
    std::istringstream in(sdp);
    std::string line;
    // Attributes ahead of the first media section belong to the whole session; a control line
    // there must not be taken for a track's, and out.back() would have no element to refer to.
    bool in_media = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            in_media = true;
            Track t;
            // None marks a video section whose codec is still to be read from its rtpmap line. If
            // that names neither known codec it stays None, and starts_key() then never reports a
            // key picture for the track.
            t.codec = line.rfind("m=video", 0) == 0 ? Codec::None : Codec::Audio;
            out.push_back(t);
        } else if (in_media && line.rfind("a=rtpmap:", 0) == 0 && out.back().codec == Codec::None) {
            const std::string l = lower(line);
            if (l.find("h264") != std::string::npos) out.back().codec = Codec::H264;
            if (l.find("h265") != std::string::npos) out.back().codec = Codec::H265;
        } else if (in_media && line.rfind("a=control:", 0) == 0) {
            out.back().control = line.substr(10);
        }
    }
    return out;
}

// Judges one RTP payload by its NAL unit header, without reassembling anything. The length checks
// cover the furthest byte each branch reads; audio and unknown codecs fall through to false.
bool starts_key(Codec codec, const uint8_t* p, size_t n) {
    if (codec == Codec::H264 && n >= 2) {
        const int t = p[0] & 0x1f;
        if (t == 5 || t == 7) return true;
        // An aggregation packet has its own header byte and a two-byte size before the first inner
        // unit, so that unit's type is in byte 3.
        if (t == 24 && n >= 4) return (p[3] & 0x1f) == 5 || (p[3] & 0x1f) == 7;
        // In a fragment the real type sits in the second byte, next to the start bit. For example
        // 0x7C 0x85 is type 28 with the start bit set and inner type 5, so it counts; 0x7C 0x05 is
        // a later piece of the same unit and does not.
        if (t == 28) return (p[1] & 0x80) && (p[1] & 0x1f) == 5;
        return false;
    }
    if (codec == Codec::H265 && n >= 3) {
        // The H.265 type occupies six bits above the lowest one: a first byte of 0x26 gives 19, an
        // IDR picture, and 0x40 gives 32, a parameter set.
        const int t = (p[0] >> 1) & 0x3f;
        auto irap = [](int u) { return (u >= 16 && u <= 21) || (u >= 32 && u <= 34); };
        if (irap(t)) return true;
        if (t == 48 && n >= 5) return irap((p[4] >> 1) & 0x3f);
        if (t == 49) return (p[2] & 0x80) && ((p[2] & 0x3f) >= 16 && (p[2] & 0x3f) <= 21);
    }
    return false;
}

// Drives its players from one thread with a single epoll set. Events lead to writable() or
// readable(); readable() feeds parse(), which hands media to rtp() and answers to reply(), and
// reply() sends the next request. The options and shared state are held by reference and must
// outlive the worker.
class Worker {
public:
    Worker(const Options& o, Shared& sh, int count) : opt_(o), sh_(sh), players_(static_cast<size_t>(count)) {}
    ~Worker() {
        for (auto& p : players_)
            if (p.fd >= 0) close(p.fd);
        if (ep_ >= 0) close(ep_);
    }
    std::vector<Player>& players() { return players_; }

    void run() {
        ep_ = epoll_create1(0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(opt_.port));
        inet_pton(AF_INET, opt_.host.c_str(), &addr.sin_addr);
        for (size_t i = 0; i < players_.size(); ++i) {
            Player& p = players_[i];
            // Taken before the socket is even created, so the key frame time includes the TCP
            // handshake and the whole RTSP exchange.
            p.started = Clock::now();
            p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            int one = 1;
            // Requests are small and each waits for the previous answer, so they should leave at
            // once instead of being held back for coalescing.
            setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // On a non-blocking socket EINPROGRESS is the normal result; the outcome is collected
            // later in writable().
            if (::connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
                fail(p);
                continue;
            }
            epoll_event ev{};
            // Write interest is needed from the start, since writability is what signals that the
            // connect has finished, whether it succeeded or not.
            ev.events = EPOLLIN | EPOLLOUT;
            ev.data.u64 = i;
            epoll_ctl(ep_, EPOLL_CTL_ADD, p.fd, &ev);
        }
        std::vector<char> buf(256 * 1024);
        epoll_event evs[256];
        while (!sh_.stop) {
            // The 100 ms timeout lets the loop notice the stop flag even when no socket has
            // anything to report.
            const int n = epoll_wait(ep_, evs, 256, 100);
            for (int k = 0; k < n; ++k) {
                Player& p = players_[evs[k].data.u64];
                if (p.phase == Phase::Dead) continue;
                if (evs[k].events & (EPOLLERR | EPOLLHUP)) {
                    fail(p);
                    continue;
                }
                if (evs[k].events & EPOLLOUT) writable(p, evs[k].data.u64);
                if (evs[k].events & EPOLLIN) readable(p, buf);
            }
        }
    }

private:
    // Ends a player for good and closes its socket. Setting fd to -1 keeps the destructor from
    // closing the number a second time, when it might already belong to another socket.
    void fail(Player& p) {
        if (p.phase != Phase::Dead) p.failed = true;
        p.phase = Phase::Dead;
        if (p.fd >= 0) {
            epoll_ctl(ep_, EPOLL_CTL_DEL, p.fd, nullptr);
            close(p.fd);
            p.fd = -1;
        }
    }

    // epoll is level-triggered here, so write interest left on for an idle socket would wake the
    // loop constantly. It is therefore on only while output is pending.
    void want_write(Player& p, size_t index, bool on) {
        epoll_event ev{};
        ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
        ev.data.u64 = index;
        epoll_ctl(ep_, EPOLL_CTL_MOD, p.fd, &ev);
    }

    std::string url() const { return "rtsp://" + opt_.host + ":" + std::to_string(opt_.port) + opt_.path; }

    // Appends to the output and tries to send immediately. The caller must set the new phase
    // beforehand: flush() may mark the player Dead, and a later assignment would bring it back to
    // life.
    void request(Player& p, const std::string& method, const std::string& target, const std::string& extra) {
        p.out += method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(++p.cseq) +
                 "\r\nUser-Agent: rtsp_load\r\n" + extra + "\r\n";
        flush(p);
    }

    // Sends as much as the socket takes and keeps the rest in p.out for the next writable event.
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the whole
    // process.
    void flush(Player& p) {
        while (!p.out.empty()) {
            const ssize_t w = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                fail(p);
                return;
            }
            p.out.erase(0, static_cast<size_t>(w));
        }
        // The event index is recovered from the player's position in the vector, which works
        // because players_ is never resized after construction.
        want_write(p, static_cast<size_t>(&p - players_.data()), !p.out.empty());
    }

    void writable(Player& p, size_t index) {
        if (p.phase == Phase::Connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            // A failed asynchronous connect is reported through SO_ERROR, so it has to be read
            // before the first request goes out.
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fail(p);
                return;
            }
            p.phase = Phase::Describe;
            request(p, "DESCRIBE", url(), "Accept: application/sdp\r\n");
            return;
        }
        (void)index;
        flush(p);
    }

    // A control attribute may be a full URL or a name relative to the stream: with path /live/s, a
    // control of track1 becomes the stream URL followed by /track1.
    std::string control_url(const Track& t) const {
        if (t.control.rfind("rtsp://", 0) == 0) return t.control;
        return url() + "/" + t.control;
    }

    void setup_next(Player& p) {
        const size_t i = p.setup_done;
        // Track i asks for channels 2i and 2i+1, and rtp() relies on the same numbering to get
        // from a channel back to its track.
        const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * i) + "-" +
                                      std::to_string(2 * i + 1) + "\r\n";
        // The first SETUP has no session yet; the later ones must name the one the server gave, so
        // that both tracks join the same session.
        const std::string session = p.session.empty() ? "" : "Session: " + p.session + "\r\n";
        p.phase = Phase::Setup;
        request(p, "SETUP", control_url(p.tracks[i]), transport + session);
    }

    // one reply; false ends the player
    bool reply(Player& p, const std::string& head, const std::string& body) {
        const int status = std::atoi(head.c_str() + 9);
        // An answer that does not belong to the latest request is ignored without ending the
        // player. A missing CSeq parses as 0 and is ignored too, as numbering starts at 1.
        if (std::strtoul(field(head, "CSeq").c_str(), nullptr, 10) != p.cseq) return true;
        if (status < 200 || status > 299) return false;
        switch (p.phase) {
            case Phase::Describe:
                p.tracks = read_sdp(body);
                if (p.tracks.size() > 2) p.tracks.resize(2);
                if (p.tracks.empty()) return false;
                setup_next(p);
                return true;
            case Phase::Setup: {
                std::string s = field(head, "Session");
                // Parameters after the identifier are cut off: "1234;timeout=60" is sent back as
                // "1234". Without a semicolon find() gives npos and the whole value is kept.
                s = s.substr(0, s.find(';'));
                if (!s.empty()) p.session = s;
                if (++p.setup_done < p.tracks.size()) {
                    setup_next(p);
                    return true;
                }
                p.phase = Phase::Play;
                request(p, "PLAY", url(), "Session: " + p.session + "\r\n");
                return true;
            }
            case Phase::Play:
                p.phase = Phase::Playing;
                return true;
            default:
                return true;
        }
    }

    void rtp(Player& p, uint8_t channel, const uint8_t* d, size_t n) {
        if (channel % 2 || n < 12) return;  // RTCP, or not RTP
        const size_t track = channel / 2;
        if (track >= 2) return;
        Channel& c = p.channels[channel];
        const uint16_t seq = static_cast<uint16_t>((d[2] << 8) | d[3]);
        if (c.have_seq && sh_.measuring) {
            const uint16_t expect = static_cast<uint16_t>(c.last_seq + 1);
            // The distance is taken modulo 65536, so a wrap from 65535 to 0 is no gap. After 100,
            // packet 105 is 4 past the expected 101 and adds 4. A distance of 0x8000 or more means
            // the number went backwards or repeated, as with 99 or 100 again, and adds just 1.
            if (seq != expect) c.gaps += static_cast<uint16_t>(seq - expect) < 0x8000 ? static_cast<uint16_t>(seq - expect) : 1;
        }
        c.have_seq = true;
        c.last_seq = seq;
        ++c.packets;
        ++p.packets;
        if (p.first_key_ms < 0 && track < p.tracks.size()) {
            // The payload starts after the 12 fixed bytes and 4 for each contributing source
            // counted in the low four bits; two sources give offset 16 + 4 = 20.
            size_t off = 12 + 4 * (d[0] & 0x0f);
            if (d[0] & 0x10) {
                if (off + 4 > n) return;
                // The extension has a 4-byte header whose second half counts 32-bit words. The
                // result may lie past the packet, which the off < n test below catches before
                // anything is read.
                off += 4 + 4 * ((d[off + 2] << 8) | d[off + 3]);
            }
            if (off < n && starts_key(p.tracks[track].codec, d + off, n - off))
                p.first_key_ms = std::chrono::duration<double, std::milli>(Clock::now() - p.started).count();
        }
    }

    void readable(Player& p, std::vector<char>& buf) {
        for (;;) {
            const ssize_t r = ::recv(p.fd, buf.data(), buf.size(), 0);
            if (r == 0) {
                fail(p);
                return;
            }
            if (r < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) fail(p);
                return;
            }
            // Counts everything received in the window, including RTSP text and interleaving
            // headers. Relaxed order is enough, since main() reads the total after the join.
            if (sh_.measuring) sh_.window_bytes.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
            p.in.append(buf.data(), static_cast<size_t>(r));
            if (!parse(p)) {
                fail(p);
                return;
            }
            // A read that did not fill the buffer most likely drained the socket, so this saves a
            // recv() that would just return EAGAIN. If more arrives meanwhile, level-triggered
            // epoll reports it again.
            if (static_cast<size_t>(r) < buf.size()) return;
        }
    }

    // Consumes all complete items in the buffer and leaves a partial one for the next read. It
    // returns false when the player must end. Frames and replies may alternate freely, since the
    // first byte of each item tells which it is.
    bool parse(Player& p) {
        for (;;) {
            const size_t avail = p.in.size() - p.in_pos;
            if (avail == 0) break;
            const char* at = p.in.data() + p.in_pos;
            if (at[0] == '$') {
                if (avail < 4) break;
                // The two length bytes are big-endian and exclude the 4-byte prefix: 0x05 0xDC
                // means 1500 bytes, so 1504 must be present. The casts stop bytes above 127 from
                // being sign-extended.
                const size_t len = (static_cast<uint8_t>(at[2]) << 8) | static_cast<uint8_t>(at[3]);
                if (avail < 4 + len) break;
                rtp(p, static_cast<uint8_t>(at[1]), reinterpret_cast<const uint8_t*>(at + 4), len);
                p.in_pos += 4 + len;
                continue;
            }
            const size_t end = p.in.find("\r\n\r\n", p.in_pos);
            if (end == std::string::npos) {
                // Bounds the memory spent on a peer that sends neither a frame nor the end of a
                // header.
                if (avail > 65536) return false;
                break;
            }
            // The last header line keeps its line break, so field() sees every header ended the
            // same way.
            const std::string head = p.in.substr(p.in_pos, end + 2 - p.in_pos);
            const size_t body_len = std::strtoul(field(head, "Content-Length").c_str(), nullptr, 10);
            if (end + 4 + body_len > p.in.size()) break;
            const std::string body = p.in.substr(end + 4, body_len);
            p.in_pos = end + 4 + body_len;
            if (head.rfind("RTSP/", 0) == 0 && !reply(p, head, body)) return false;
        }
        // Erasing is free when everything is consumed; otherwise it waits until over 64 KiB is
        // spent, so a trailing partial frame is not moved on every read.
        if (p.in_pos > 65536 || p.in_pos == p.in.size()) {
            p.in.erase(0, p.in_pos);
            p.in_pos = 0;
        }
        return true;
    }

    const Options& opt_;
    Shared& sh_;
    std::vector<Player> players_;
    int ep_{-1};
};

using bench::cpu_seconds;

// Options come in name and value pairs, so argc must be odd with the program name included; that
// final test also rejects a trailing name without a value. Text that is not a number becomes 0 and
// fails the checks on port, players and threads.
bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--host") o.host = v;
        else if (k == "--port") o.port = std::atoi(v);
        else if (k == "--path") o.path = v;
        else if (k == "--players") o.players = std::atoi(v);
        else if (k == "--threads") o.threads = std::atoi(v);
        else if (k == "--warmup") o.warmup = std::atof(v);
        else if (k == "--seconds") o.seconds = std::atof(v);
        else if (k == "--pid") o.pids.push_back(std::atoi(v));
        else return false;
    }
    return argc % 2 == 1 && o.port > 0 && o.players > 0 && o.threads > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr,
                     "usage: rtsp_load --port P [--host H] [--path /live/s] [--players N] [--threads T] "
                     "[--warmup S] [--seconds S] [--pid PID]...\n");
        return 2;
    }
    // Each player holds a descriptor, so the soft limit is raised to the hard one. If this fails
    // the run goes on with the limit it has.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // With no more threads than players, each worker has at least one player.
    opt.threads = std::min(opt.threads, opt.players);
    Shared sh;
    std::vector<Worker*> workers;
    // The remainder goes to the first workers: 10 players on 4 threads are split 3, 3, 2, 2.
    const int per = opt.players / opt.threads, extra = opt.players % opt.threads;
    for (int t = 0; t < opt.threads; ++t) workers.push_back(new Worker(opt, sh, per + (t < extra ? 1 : 0)));
    std::vector<std::thread> threads;
    for (auto* w : workers) threads.emplace_back([w] { w->run(); });

    std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
    // CPU is sampled just outside the period in which bytes are counted, so the work for all
    // counted bytes falls between the two samples.
    const double cpu0 = cpu_seconds(opt.pids);
    const auto t0 = Clock::now();
    sh.measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
    sh.measuring = false;
    const double cpu1 = cpu_seconds(opt.pids);
    const double window = std::chrono::duration<double>(Clock::now() - t0).count();
    sh.stop = true;
    // Joining comes before any figure is read, because the players' fields are plain variables
    // written by the worker threads.
    for (auto& t : threads) t.join();

    std::vector<double> ttfk;
    int playing = 0, lossless = 0, failed = 0, keyed = 0, waiting = 0;
    uint64_t gaps = 0, packets = 0;
    for (auto* w : workers)
        for (auto& p : w->players()) {
            if (p.failed) ++failed;
            if (p.phase == Phase::Playing) ++playing;
            // Still in the handshake at the end: neither failed nor playing.
            if (p.phase != Phase::Playing && p.phase != Phase::Dead) ++waiting;
            if (p.first_key_ms >= 0) {
                ++keyed;
                ttfk.push_back(p.first_key_ms);
            }
            uint64_t g = 0;
            for (const auto& c : p.channels) g += c.gaps;
            gaps += g;
            packets += p.packets;
            // Requires at least one packet, so a player that got a PLAY answer but no media does
            // not pass as lossless. Gaps count only within the window, while packets cover the
            // whole run.
            if (!p.failed && p.phase == Phase::Playing && g == 0 && p.packets > 0) ++lossless;
        }
    std::sort(ttfk.begin(), ttfk.end());
    // Picks a sorted sample by truncated index, without interpolation: for 100 values and q =
    // 0.95, 0.95 * 99 = 94.05 selects index 94. With no samples it gives -1.
    auto pct = [&](double q) { return ttfk.empty() ? -1.0 : ttfk[size_t(q * double(ttfk.size() - 1))]; };
    const uint64_t bytes = sh.window_bytes.load();
    const double cpu = cpu1 - cpu0;
    const double gb = double(bytes) / 1e9;
    std::printf("players=%d playing=%d waiting=%d lossless=%d failed=%d keyed=%d packets=%llu gaps=%llu window_s=%.2f bytes=%llu "
                "mbit_per_player=%.2f cpu_s=%.2f cpu_s_per_gb=%.3f ttfk_ms_p50=%.0f ttfk_ms_p95=%.0f ttfk_ms_max=%.0f\n",
                opt.players, playing, waiting, lossless, failed, keyed, (unsigned long long)packets, (unsigned long long)gaps,
                window, (unsigned long long)bytes, bytes * 8.0 / 1e6 / window / opt.players, cpu,
                gb > 0 ? cpu / gb : -1.0, pct(0.5), pct(0.95), pct(1.0));
    // Deleting the workers closes the sockets still open, so it has to follow the loop that reads
    // their players.
    for (auto* w : workers) delete w;
    return 0;
}
