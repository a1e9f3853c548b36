// RTMP play load: N players on epoll threads, each doing a plain handshake,
// connect, createStream and play, acknowledging with the server's window and
// parsing chunks far enough to count video frames and spot timestamp gaps.
//   rtmp_load --port P [--host 127.0.0.1] [--app live] [--stream s]
//             [--players N] [--threads T] [--warmup S] [--seconds S]
//             [--gap-ms MS] [--pid PID]... [--http 1] [--names 1]
//   rtmp_load --port P --publish FILE.flv [--app live] [--stream s] [--seconds S]
// With --http 1 each player is an HTTP-FLV GET of /app/stream.flv instead:
// the chunked body is followed tag by tag without being copied.
// With --names 1 player i plays stream name + i (no publisher needed: each
// waits on a name of its own).
// With --publish the program is the source instead: it publishes the FLV
// file's tags, looped with timestamps running on, each sent when its media
// time comes on the wall clock, for S seconds.
// Prints one line of key=value figures; the CPU of the listed processes
// (utime+stime) is taken over the measured window.
// Delivery delay: the source is paced in real time, so a frame's timestamp is
// its media time; per player, each video frame's arrival (the read that
// completes it) minus its media time, less that player's least such value
// over the window, is the delay beyond the player's own best. delay_ms_p50/
// p99 are taken over every frame of every player in the window; audio alike
// as audio_delay_ms_*.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/proc_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;

// Filled once by parse_options and then only read: the workers on all threads share one instance
// by const reference, so nothing may change it once they run.
struct Options {
    std::string host{"127.0.0.1"};
    int port{1935};
    std::string app{"live"};
    std::string stream{"s"};
    // The total over all threads; main splits it among the workers.
    int players{100};
    int threads{4};
    double warmup{3.0};
    double seconds{15.0};
    // Largest step between two video timestamps in a row that does not count as a gap. At 25
    // frames a second the step is 40 ms, so 60 lets normal pacing through and catches one lost
    // frame, which makes it 80.
    int gap_ms{60};
    bool http{false};
    bool names{false};  // player i plays stream + i: one waiting name each
    std::string publish;
    std::vector<int> pids;
};

// An RTMP player moves through these in order, and on_command accepts a reply only in the phase
// that waits for it. An HTTP player goes straight to Playing. Dead is final: the socket is closed
// and no code leads out of it.
enum class Phase { Handshake, Connecting, Creating, Playing, Dead };

// What must be remembered between chunks of one chunk stream id, since the shorter header forms
// leave out fields and rely on the values of the chunk before.
struct ChunkStream {
    uint32_t timestamp{0};
    uint32_t delta{0};
    uint32_t length{0};
    uint8_t type{0};
    uint32_t stream_id{0};
    uint32_t remaining{0};  // bytes of the current message still to come
    // True when the last full or delta header carried the 0xffffff marker. A type 3 chunk has no
    // timestamp field of its own, so only this tells parse that four extra bytes follow its basic
    // header.
    bool extended{false};
    std::string payload;  // kept for control and command messages only
};

// Belongs to the one worker that holds it and has no locking. Main may read it only after that
// worker's thread has been joined.
struct Player {
    int fd{-1};
    Phase phase{Phase::Handshake};
    // For RTMP, the bytes received but not yet parsed, always starting at a chunk boundary once
    // the handshake is over. For HTTP, first the response head and then the current chunk-size
    // line; media bytes past the head stay out of it.
    std::vector<uint8_t> in;
    std::string out;
    // How much of out the kernel has already taken. New messages may be appended to out while part
    // of it is still waiting.
    size_t out_off{0};
    // The server's chunk size. It is 128 by protocol default and is changed by a type 1 message.
    uint32_t in_chunk{128};
    uint32_t ack_window{0};
    uint64_t received{0};
    uint64_t last_ack{0};
    uint32_t stream_id{0};
    int name{0};
    ChunkStream cs[64];
    Clock::time_point started;
    // Milliseconds from opening the socket to the first video frame; a negative value means no
    // frame has come yet.
    double first_video_ms{-1};
    bool have_video_ts{false};
    uint32_t last_video_ts{0};
    uint64_t frames{0};
    uint64_t gaps{0};
    bool failed{false};
    // arrival minus media time of the frames of the window, microseconds
    std::vector<int64_t> video_lag;
    std::vector<int64_t> audio_lag;
    // HTTP-FLV: chunk framing, then tags
    bool head_done{false};
    uint64_t chunk_left{0};
    // Set when a chunk's data has run out, so that the CR LF closing it is not taken for an empty
    // size line.
    bool chunk_crlf{false};
    // The FLV file header of 9 bytes and the 4-byte previous-tag-size that follows it, skipped
    // before the first tag.
    uint32_t file_left{13};
    // Room for the 11-byte tag header and the first two body bytes of a video tag.
    uint8_t tag[13]{};
    uint32_t tag_have{0};
    uint32_t tag_want{11};
    uint64_t body_left{0};
};

// The only state main and the running workers share. Relaxed access by the workers is enough
// because the flags publish no other data: the players' results are handed over by joining the
// threads.
struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    std::atomic<uint64_t> window_bytes{0};
};

// Writes the low 16 bits, high byte first; higher bits are dropped, which put_u24 relies on when
// it passes its whole value.
void put_u16(std::string& s, uint32_t v) {
    s.push_back(char(v >> 8));
    s.push_back(char(v));
}
void put_u24(std::string& s, uint32_t v) {
    s.push_back(char(v >> 16));
    put_u16(s, v);
}
// For 65536 the halves are 1 and 0, giving the bytes 00 01 00 00.
void put_u32(std::string& s, uint32_t v) {
    put_u16(s, v >> 16);
    put_u16(s, v & 0xffff);
}
// AMF0 string: marker 2, a 16-bit length, then the bytes. The length field limits v to 65535
// bytes.
void amf_string(std::string& s, const std::string& v) {
    s.push_back(0x02);
    put_u16(s, uint32_t(v.size()));
    s += v;
}
// AMF0 number: marker 0, then the eight bytes of the double, most significant first. Going through
// the integer bits makes the result independent of the host's byte order; 1.0 becomes 3F F0 and
// six zero bytes.
void amf_number(std::string& s, double v) {
    s.push_back(0x00);
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 7; i >= 0; --i) s.push_back(char(bits >> (i * 8)));
}
// Property names inside an AMF0 object carry no type marker, unlike string values, so amf_string
// cannot be used for them.
void amf_key(std::string& s, const std::string& k) {
    put_u16(s, uint32_t(k.size()));
    s += k;
}

// Our outgoing messages use the default chunk size of 128.
void write_message(std::string& out, uint32_t csid, uint8_t type, uint32_t msid, const std::string& body) {
    // The top two bits stay zero, which marks a full 11-byte message header. The one-byte form
    // holds only ids 2 to 63, so csid must lie in that range.
    out.push_back(char(csid & 0x3f));
    put_u24(out, 0);
    put_u24(out, uint32_t(body.size()));
    out.push_back(char(type));
    for (int i = 0; i < 4; ++i) out.push_back(char(msid >> (i * 8)));  // little-endian
    // Each further piece needs a one-byte type 3 header. A body of 300 bytes goes out as 128, 128
    // and 44 with two such bytes between them, 314 bytes in all with the 12-byte start.
    for (size_t off = 0; off < body.size(); off += 128) {
        if (off) out.push_back(char(0xc0 | (csid & 0x3f)));
        out.append(body, off, std::min<size_t>(128, body.size() - off));
    }
}

// Moves off past the number only on success. When too few bytes are left or the marker is not a
// number it returns -1 and leaves off alone, so callers must not expect -1 as a real value.
double read_number(const std::string& p, size_t& off) {
    if (off + 9 > p.size() || p[off] != 0x00) return -1;
    uint64_t bits = 0;
    for (int i = 1; i <= 8; ++i) bits = (bits << 8) | uint8_t(p[off + i]);
    off += 9;
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// One thread's share of the players, driven by its own epoll set. players_ gets its full size in
// the constructor and must never be resized, because the epoll events carry indices into it and
// the players are used by reference.
class Worker {
public:
    Worker(const Options& o, Shared& sh, int count) : opt_(o), sh_(sh), players_(size_t(count)) {}

    void run() {
        ep_ = epoll_create1(0);
        if (ep_ < 0) return;
        // connect in small batches so the listener's backlog never overflows
        size_t next = 0;
        std::vector<epoll_event> evs(512);
        std::vector<uint8_t> buf(256 * 1024);
        while (!sh_.stop.load(std::memory_order_relaxed)) {
            // At most 20 connects are started per round, and the events of those already open are
            // served between batches.
            for (int k = 0; k < 20 && next < players_.size(); ++k) open_player(players_[next++]);
            // The 5 ms limit keeps the loop turning without traffic, so that the next batch is
            // opened and the stop flag is noticed.
            int n = epoll_wait(ep_, evs.data(), int(evs.size()), 5);
            for (int i = 0; i < n; ++i) {
                Player& p = players_[evs[i].data.u64];
                if (p.phase == Phase::Dead) continue;
                if (evs[i].events & (EPOLLERR | EPOLLHUP)) {
                    drop(p);
                    continue;
                }
                if (evs[i].events & EPOLLOUT) flush(p);
                if (evs[i].events & EPOLLIN) on_readable(p, buf);
            }
        }
        // Sockets still open at the end are closed here and not through drop, which would mark
        // healthy players as failed.
        for (auto& p : players_)
            if (p.fd >= 0) close(p.fd);
        close(ep_);
    }

    // Call this only when run has returned and its thread is joined, as the players are not
    // synchronised.
    std::vector<Player>& players() { return players_; }

private:
    void open_player(Player& p) {
        // One counter for all workers, hence static and atomic: numbers must differ between
        // threads as well as within one.
        static std::atomic<int> next_name{0};
        // Taken before the connect, so time to first frame includes the TCP connection and the
        // whole RTMP or HTTP set-up.
        p.started = Clock::now();
        if (opt_.names) p.name = next_name++;
        p.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (p.fd < 0) {
            p.failed = true;
            p.phase = Phase::Dead;
            return;
        }
        int one = 1;
        setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(opt_.port));
        inet_pton(AF_INET, opt_.host.c_str(), &a.sin_addr);
        // On a non-blocking socket EINPROGRESS is the normal answer. The connection's completion
        // then shows up as an EPOLLOUT event, which runs flush.
        if (connect(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 && errno != EINPROGRESS) {
            drop(p);
            return;
        }
        epoll_event ev{};
        // Edge-triggered: an event comes on a change, not for as long as the socket is ready.
        // flush therefore sends until the kernel refuses, and on_readable reads until the socket
        // is drained; stopping sooner could leave a player stuck.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        // The index leads from an event back to its player in run.
        ev.data.u64 = uint64_t(&p - players_.data());
        epoll_ctl(ep_, EPOLL_CTL_ADD, p.fd, &ev);
        if (opt_.http) {
            p.out = "GET /" + opt_.app + "/" + opt_.stream + ".flv HTTP/1.1\r\nHost: " + opt_.host + ":" +
                    std::to_string(opt_.port) + "\r\n\r\n";
            // HTTP has no set-up exchange to wait for, so the phases in between are skipped. The
            // request waits in out if the connection is not up yet.
            p.phase = Phase::Playing;
            flush(p);
            return;
        }
        // C0 and a zero-version C1
        p.out.push_back(0x03);
        p.out.append(1536, '\0');
        // Usually too early to send anything; the bytes then stay queued until the socket turns
        // writable. parse takes over when the server's side of the handshake is in.
        flush(p);
    }

    // Closing the descriptor also takes it out of the epoll set. The player's counters are kept,
    // so main still adds the frames and gaps seen before the failure.
    void drop(Player& p) {
        if (p.fd >= 0) close(p.fd);
        p.fd = -1;
        p.failed = true;
        p.phase = Phase::Dead;
    }

    // Sends as much of out as the kernel takes and keeps the rest. If 1000 of 1537 bytes go,
    // out_off is 1000 and the next call, from EPOLLOUT or after a read, goes on from there.
    void flush(Player& p) {
        while (p.out_off < p.out.size()) {
            ssize_t w = send(p.fd, p.out.data() + p.out_off, p.out.size() - p.out_off, MSG_NOSIGNAL);
            if (w < 0) {
                // Both errors mean "not yet": a full send buffer or a connection still being made.
                // A later EPOLLOUT edge tries again.
                if (errno == EAGAIN || errno == ENOTCONN) return;
                drop(p);
                return;
            }
            p.out_off += size_t(w);
        }
        p.out.clear();
        p.out_off = 0;
    }

    // buf is one scratch buffer for all players of the worker, so nothing in it may be relied on
    // after the call. Whatever must outlast it is copied into the player.
    void on_readable(Player& p, std::vector<uint8_t>& buf) {
        for (;;) {
            ssize_t r = recv(p.fd, buf.data(), buf.size(), 0);
            // The server closing the connection before the run is over counts as a failure.
            if (r == 0) {
                drop(p);
                return;
            }
            if (r < 0) {
                if (errno != EAGAIN) drop(p);
                break;
            }
            p.received += uint64_t(r);
            // Read once per recv, so that the byte count and the lags of all frames parsed from
            // this read fall on the same side of the window's edge.
            measuring_ = sh_.measuring.load(std::memory_order_relaxed);
            if (measuring_) {
                sh_.window_bytes.fetch_add(uint64_t(r), std::memory_order_relaxed);
                // One arrival time serves every frame in this read; time spent parsing earlier
                // frames is not charged to later ones.
                arrival_us_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
            }
            // HTTP bytes can be followed straight from buf because parse_http keeps its position
            // in the player. RTMP chunks are handled only when whole, so those bytes must be
            // gathered in p.in first.
            if (opt_.http) {
                if (!parse_http(p, buf.data(), size_t(r))) {
                    drop(p);
                    return;
                }
                if (size_t(r) < buf.size()) break;
                continue;
            }
            p.in.insert(p.in.end(), buf.begin(), buf.begin() + r);
            if (!parse(p)) {
                drop(p);
                return;
            }
            // A read that did not fill the buffer has emptied the socket, and newer data will
            // raise a new edge. This saves a recv that would only return EAGAIN.
            if (size_t(r) < buf.size()) break;
        }
        // The first condition covers servers that have set no window, and HTTP, where it stays
        // zero. With a window of 2500000 an acknowledgement is queued after the first read that
        // brings the unacknowledged count to that figure or more.
        if (p.ack_window && p.received - p.last_ack >= p.ack_window) {
            std::string body;
            // The protocol's sequence number has 32 bits, so the 64-bit total is cut to its low
            // half and wraps after 4 GiB.
            put_u32(body, uint32_t(p.received));
            write_message(p.out, 2, 3, 0, body);
            p.last_ack = p.received;
        }
        // Sends the acknowledgement along with any command that parse queued. The phase test
        // matters after a failed recv, which breaks out of the loop with the socket already
        // closed.
        if (!p.out.empty() && p.phase != Phase::Dead) flush(p);
    }

    // Uses transaction number 1, which on_command looks for in the reply. The message is only
    // queued in p.out; on_readable sends it once parsing is done.
    void send_connect(Player& p) {
        std::string b;
        amf_string(b, "connect");
        amf_number(b, 1);
        // Opens an AMF0 object. Its end is an empty key, two zero bytes, followed by the marker 9;
        // the explicit length of 3 is needed there because a plain literal would stop at the first
        // zero.
        b.push_back(0x03);
        amf_key(b, "app");
        amf_string(b, opt_.app);
        amf_key(b, "tcUrl");
        amf_string(b, "rtmp://" + opt_.host + ":" + std::to_string(opt_.port) + "/" + opt_.app);
        amf_key(b, "flashVer");
        amf_string(b, "LNX 9,0,124,2");
        amf_key(b, "capabilities");
        amf_number(b, 15);
        amf_key(b, "audioCodecs");
        amf_number(b, 4071);
        amf_key(b, "videoCodecs");
        amf_number(b, 252);
        amf_key(b, "videoFunction");
        amf_number(b, 1);
        b += std::string("\0\0\x09", 3);
        write_message(p.out, 3, 20, 0, b);
        p.phase = Phase::Connecting;
    }

    // Takes the set-up one step further for each _result that fits the current phase and its
    // transaction number. Other commands, such as status messages, change nothing, and malformed
    // ones are ignored.
    void on_command(Player& p, const std::string& m) {
        if (m.size() < 3 || m[0] != 0x02) return;
        size_t len = (uint8_t(m[1]) << 8) | uint8_t(m[2]);
        if (3 + len > m.size()) return;
        std::string name = m.substr(3, len);
        size_t off = 3 + len;
        // On success off now points past the transaction number, where the createStream branch
        // goes on reading.
        double tid = read_number(m, off);
        if (name != "_result") return;
        if (p.phase == Phase::Connecting && tid == 1) {
            std::string b;
            amf_string(b, "createStream");
            amf_number(b, 2);
            // AMF0 null, standing where the command object would be.
            b.push_back(0x05);
            write_message(p.out, 3, 20, 0, b);
            p.phase = Phase::Creating;
        } else if (p.phase == Phase::Creating && tid == 2) {
            // The reply has a command object, usually null, before the stream id. Without this
            // skip read_number would meet the wrong marker and return -1.
            if (off < m.size() && m[off] == 0x05) ++off;
            double sid = read_number(m, off);
            // An unreadable or non-positive id falls back to 1.
            p.stream_id = sid > 0 ? uint32_t(sid) : 1;
            std::string b;
            amf_string(b, "play");
            amf_number(b, 3);
            b.push_back(0x05);
            amf_string(b, opt_.names ? opt_.stream + std::to_string(p.name) : opt_.stream);
            write_message(p.out, 8, 20, p.stream_id, b);
            // buffer length, as players send it
            std::string u;
            // User control event 3 carries a stream id and a buffer length in milliseconds, here
            // 3000. Control messages go on chunk stream 2 and message stream 0.
            put_u16(u, 3);
            put_u32(u, p.stream_id);
            put_u32(u, 3000);
            write_message(p.out, 2, 4, 0, u);
            p.phase = Phase::Playing;
        }
    }

    // Takes the frame's media time in ms. Frames and gaps are counted over the whole run, but lags
    // only inside the measured window.
    void on_video(Player& p, uint32_t timestamp) {
        if (p.first_video_ms < 0)
            p.first_video_ms = std::chrono::duration<double, std::milli>(Clock::now() - p.started).count();
        if (p.have_video_ts) {
            // The signed 64-bit difference turns a step back into a negative number and not a huge
            // one. After 1000, a frame at 1040 is fine, while 1080 (80 over a limit of 60) and 960
            // (-40) each count as a gap.
            int64_t d = int64_t(timestamp) - int64_t(p.last_video_ts);
            if (d < 0 || d > opt_.gap_ms) ++p.gaps;
        }
        p.have_video_ts = true;
        p.last_video_ts = timestamp;
        ++p.frames;
        // The steady clock and the media time have unrelated zeros, so a single lag means nothing.
        // Only differences within one player do, which is why delay_percentiles subtracts that
        // player's least.
        if (measuring_) p.video_lag.push_back(arrival_us_ - int64_t(timestamp) * 1000);
    }

    void on_audio(Player& p, uint32_t timestamp) {
        if (measuring_) p.audio_lag.push_back(arrival_us_ - int64_t(timestamp) * 1000);
    }

    // The FLV bytes of one chunk piece: tag headers (with the first two body
    // bytes of video, to tell sequence headers) are collected, bodies skipped.
    void flv_bytes(Player& p, const uint8_t* d, size_t n) {
        // At any moment the position is in one of three places: the file header, a tag body, or a
        // tag header. Each pass uses up what it can of one, so the input may be cut anywhere, even
        // inside a header.
        while (n) {
            if (p.file_left) {
                size_t k = std::min<size_t>(n, p.file_left);
                p.file_left -= uint32_t(k);
                d += k;
                n -= k;
            } else if (p.body_left) {
                size_t k = size_t(std::min<uint64_t>(n, p.body_left));
                p.body_left -= k;
                d += k;
                n -= k;
            } else {
                size_t k = std::min<size_t>(n, p.tag_want - p.tag_have);
                std::memcpy(p.tag + p.tag_have, d, k);
                p.tag_have += uint32_t(k);
                d += k;
                n -= k;
                if (p.tag_have < p.tag_want) continue;
                const uint32_t size = (uint32_t(p.tag[1]) << 16) | (uint32_t(p.tag[2]) << 8) | p.tag[3];
                // A video tag's packet type is in its second body byte. The target is raised to 13
                // and the loop collects two more bytes before judging the tag; the test for 11
                // keeps this from repeating.
                if (p.tag_want == 11 && p.tag[0] == 9 && size >= 2) {
                    p.tag_want = 13;
                    continue;
                }
                // FLV stores the low 24 bits first and the top 8 bits in a fourth byte after them.
                const uint32_t ts = (uint32_t(p.tag[4]) << 16) | (uint32_t(p.tag[5]) << 8) | p.tag[6] | (uint32_t(p.tag[7]) << 24);
                // sequence headers and end-of-sequence tags are no frames
                if (p.tag[0] == 9 && size > 5 && p.tag[12] == 1) on_video(p, ts);
                if (p.tag[0] == 8 && size > 2) on_audio(p, ts);
                // The 4 is the previous-tag-size after each body, and body bytes already collected
                // are taken off. A 1000-byte video tag leaves 1002 to skip, an audio tag of that
                // size 1004. This must come before tag_want is reset.
                p.body_left = uint64_t(size) + 4 - (p.tag_want - 11);
                p.tag_have = 0;
                p.tag_want = 11;
            }
        }
    }

    // false on anything but a chunked 200 answer
    bool parse_http(Player& p, const uint8_t* d, size_t n) {
        size_t off = 0;
        if (!p.head_done) {
            p.in.insert(p.in.end(), d, d + n);
            static const char kEnd[] = "\r\n\r\n";
            auto it = std::search(p.in.begin(), p.in.end(), kEnd, kEnd + 4);
            // The head may arrive in several reads. The limit stops an answer that never ends its
            // head from being gathered without bound.
            if (it == p.in.end()) return p.in.size() < 16384;
            // The status code starts at offset 9, after "HTTP/1.1 ".
            if (p.in.size() < 12 || std::memcmp(p.in.data() + 9, "200", 3) != 0) return false;
            // Body bytes that came with the head are copied out first, since p.in is about to be
            // emptied and used for size lines. The recursion goes one level deep, as head_done is
            // already set.
            std::vector<uint8_t> rest(it + 4, p.in.end());
            p.in.clear();
            p.head_done = true;
            return rest.empty() || parse_http(p, rest.data(), rest.size());
        }
        while (off < n) {
            if (p.chunk_left) {
                size_t k = size_t(std::min<uint64_t>(p.chunk_left, n - off));
                flv_bytes(p, d + off, k);
                p.chunk_left -= k;
                off += k;
                if (!p.chunk_left) p.chunk_crlf = true;
                continue;
            }
            // a size line, after the CR LF that closes the previous chunk
            p.in.push_back(d[off++]);
            // Only a short size line or a bare CR LF belongs here, so anything longer means the
            // framing is lost.
            if (p.in.size() > 24) return false;
            const size_t m = p.in.size();
            if (m < 2 || p.in[m - 2] != '\r' || p.in[m - 1] != '\n') continue;
            // Trace for "\r\n400\r\n" after a chunk: the first CR LF only clears the flag, then
            // "400" is read as hexadecimal and makes chunk_left 1024.
            if (p.chunk_crlf) {
                p.chunk_crlf = false;
                p.in.clear();
                continue;
            }
            // strtoull needs a terminated string; it stops by itself at the CR or at a chunk
            // extension.
            p.in.push_back(0);
            p.chunk_left = std::strtoull(reinterpret_cast<const char*>(p.in.data()), nullptr, 16);
            p.in.clear();
            // A line with no hexadecimal number also gives zero and so ends the player too.
            if (!p.chunk_left) return false;  // the stream ended
        }
        return true;
    }

    // Called by parse when the last byte of a message has been consumed. Media messages arrive
    // with an empty payload, so their cases may use only the length and the timestamp.
    void on_message(Player& p, ChunkStream& c) {
        switch (c.type) {
        case 1:
            if (c.payload.size() >= 4) {
                uint32_t v = (uint8_t(c.payload[0]) << 24) | (uint8_t(c.payload[1]) << 16) |
                             (uint8_t(c.payload[2]) << 8) | uint8_t(c.payload[3]);
                // The top bit is not part of the size. A size of zero would keep any message from
                // ever finishing, hence the minimum of 1.
                p.in_chunk = std::max<uint32_t>(1, v & 0x7fffffff);
            }
            break;
        case 5:
            if (c.payload.size() >= 4)
                p.ack_window = (uint8_t(c.payload[0]) << 24) | (uint8_t(c.payload[1]) << 16) |
                               (uint8_t(c.payload[2]) << 8) | uint8_t(c.payload[3]);
            break;
        case 20:
            on_command(p, c.payload);
            break;
        case 9:
            if (c.length <= 5) break;  // end-of-sequence and empty tags are no frames
            on_video(p, c.timestamp);
            break;
        case 8:
            if (c.length > 2) on_audio(p, c.timestamp);
            break;
        default:
            break;
        }
        c.payload.clear();
    }

    // false on a stream that cannot be RTMP
    bool parse(Player& p) {
        size_t off = 0;
        const size_t n = p.in.size();
        // This pointer stays valid through the loop because p.in is not changed until the erase at
        // the end; code called from here must not touch it.
        const uint8_t* d = p.in.data();
        if (p.phase == Phase::Handshake) {
            // S0 is 1 byte, S1 and S2 are 1536 each. S2 is skipped without a check.
            if (n < 3073) return true;
            p.out.append(reinterpret_cast<const char*>(d + 1), 1536);  // C2 echoes S1
            off = 3073;
            // Must follow the C2 append: both go into p.out, and the server expects C2 before the
            // first chunk.
            send_connect(p);
        }
        while (off < n) {
            // h moves ahead through the header while off stays at the chunk's start. Until the
            // whole chunk is known to be present nothing in the ChunkStream may change, because
            // each break below leads to the same chunk being parsed again after the next read.
            size_t h = off;
            uint8_t fmt = d[h] >> 6;
            uint32_t csid = d[h] & 0x3f;
            ++h;
            if (csid == 0) {
                if (h + 1 > n) break;
                // Low values 0 and 1 mark longer id forms. A first byte with 0 and a second byte
                // of 10 give id 74; the three-byte form adds its last byte times 256.
                csid = 64 + d[h];
                h += 1;
            } else if (csid == 1) {
                if (h + 2 > n) break;
                csid = 64 + d[h] + 256u * d[h + 1];
                h += 2;
            }
            ChunkStream& c = p.cs[csid & 63];  // servers use low ids; aliasing only blurs counting
            // Message header bytes after the basic header for types 0 to 3: all fields, no stream
            // id, timestamp delta only, nothing.
            static const int sizes[4] = {11, 7, 3, 0};
            if (h + size_t(sizes[fmt]) > n) break;
            uint32_t ts = 0;
            if (fmt <= 2) ts = (uint32_t(d[h]) << 16) | (uint32_t(d[h + 1]) << 8) | d[h + 2];
            bool ext = fmt <= 2 ? ts == 0xffffff : c.extended;
            size_t eh = h + size_t(sizes[fmt]);
            if (ext && eh + 4 > n) break;
            uint32_t extv = ext ? (uint32_t(d[eh]) << 24) | (uint32_t(d[eh + 1]) << 16) | (uint32_t(d[eh + 2]) << 8) | d[eh + 3] : 0;
            // With nothing outstanding this chunk opens a new message; otherwise it continues one.
            bool starts = c.remaining == 0;
            uint32_t length = c.length;
            if (fmt <= 1) length = (uint32_t(d[h + 3]) << 16) | (uint32_t(d[h + 4]) << 8) | d[h + 5];
            // A 300-byte message with a chunk size of 128 yields 128, 128 and 44. The length is
            // taken from the header still to be committed, as c.length may belong to the message
            // before.
            uint32_t want = std::min(starts ? length : c.remaining, p.in_chunk);
            size_t body = eh + (ext ? 4 : 0);
            if (body + want > n) break;
            // the whole chunk is here: commit its header
            if (fmt <= 2) {
                uint32_t t = ext ? extv : ts;
                if (fmt == 0) {
                    c.timestamp = t;
                    c.delta = 0;
                } else {
                    // Types 1 and 2 carry a difference and not a time. It is stored so that a type
                    // 3 chunk opening a later message can apply it again.
                    c.delta = t;
                }
                c.extended = ext;
            }
            if (fmt <= 1) {
                c.length = length;
                c.type = d[h + 6];
            }
            // The one little-endian field in the chunk header.
            if (fmt == 0) c.stream_id = d[h + 7] | (d[h + 8] << 8) | (d[h + 9] << 16) | (uint32_t(d[h + 10]) << 24);
            if (starts) {
                // Applied only when a message starts; adding it on continuation chunks would push
                // the time on once per chunk. With timestamp 1000 and delta 40 the new message is
                // at 1040.
                if (fmt != 0) c.timestamp += c.delta;
                c.remaining = c.length;
                c.payload.clear();
            }
            if (c.type != 8 && c.type != 9) {
                // Bounds what is stored: a control or command message over 1 MiB is taken as a
                // broken stream. Media is exempt since its bytes are skipped.
                if (c.length > 1u << 20) return false;
                c.payload.append(reinterpret_cast<const char*>(d + body), want);
            }
            c.remaining -= want;
            off = body + want;
            // An empty message gets here at once with its first chunk. If this message changes
            // in_chunk, the new size holds from the next chunk on.
            if (c.remaining == 0) on_message(p, c);
            if (p.phase == Phase::Dead) return true;
        }
        // Erased once per call and not per chunk, so that the unparsed tail is moved down only one
        // time.
        if (off) p.in.erase(p.in.begin(), p.in.begin() + long(off));
        return true;
    }

    // Both references must outlive the worker; main keeps the objects on its stack until the
    // workers are deleted.
    const Options& opt_;
    Shared& sh_;
    std::vector<Player> players_;
    int ep_{-1};
    // This thread's plain copy of the shared flag, set by on_readable for the handlers below it.
    bool measuring_{false};
    int64_t arrival_us_{0};  // of the read being parsed
};

// Each player's lags less its least, pooled; p50 and p99 in ms (-1 if none).
std::pair<double, double> delay_percentiles(const std::vector<Worker*>& workers, bool audio) {
    std::vector<int64_t> all;
    for (auto* w : workers)
        for (auto& p : w->players()) {
            const auto& lag = audio ? p.audio_lag : p.video_lag;
            // A player without frames in the window adds nothing, and its empty list has no least
            // value to take.
            if (lag.empty()) continue;
            // Lags of 500, 520 and 505 ms become 0, 20 and 5, which removes the unknown offset
            // between the clocks and lets players be pooled.
            const int64_t best = *std::min_element(lag.begin(), lag.end());
            for (int64_t v : lag) all.push_back(v - best);
        }
    if (all.empty()) return {-1.0, -1.0};
    auto at = [&](double q) {
        auto k = all.begin() + long(q * double(all.size() - 1));
        // Puts the wanted element in place without a full sort. It reorders the pool but keeps its
        // values, so the second call works on the same data.
        std::nth_element(all.begin(), k, all.end());
        return double(*k) / 1000.0;
    };
    return {at(0.5), at(0.99)};
}

using bench::cpu_seconds;

// ---- the paced source ----

struct FlvTag {
    uint8_t type;
    uint32_t ts;
    std::string body;
};

// Loads the whole file and appends its tags in file order. Returns false if the signature is
// absent or no complete tag is found.
bool read_flv(const std::string& path, std::vector<FlvTag>& tags) {
    std::ifstream f(path, std::ios::binary);
    std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() < 13 || d.compare(0, 3, "FLV") != 0) return false;
    size_t off = 13;
    while (off + 11 <= d.size()) {
        const auto* h = reinterpret_cast<const uint8_t*>(d.data() + off);
        const uint32_t size = (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
        const uint32_t ts = (uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 8) | h[6] | (uint32_t(h[7]) << 24);
        // A tag cut off at the end of the file stops the reading, and the tags before it are kept.
        // Each takes 11 header bytes, its body and a 4-byte trailer.
        if (off + 11 + size + 4 > d.size()) break;
        tags.push_back({h[0], ts, d.substr(off + 11, size)});
        off += 11 + size + 4;
    }
    return !tags.empty();
}

// Works on the publisher's blocking socket, so it returns only when all is handed to the kernel or
// the connection fails. MSG_NOSIGNAL turns a closed connection into an error return in place of a
// SIGPIPE.
bool send_all(int fd, const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t w = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += size_t(w);
    }
    return true;
}

// Reads until a command message's name and transaction match; false on
// anything broken. Only the small replies of the set-up come this way.
bool await_result(int fd, double tid, std::vector<uint8_t>& in, uint32_t& chunk) {
    for (;;) {
        // set-up replies start with full headers: anything else is refused
        while (in.size() >= 12) {
            const uint8_t fmt = in[0] >> 6;
            if (fmt != 0) return false;
            // Offsets count from the basic header byte: timestamp at 1, length at 4, type at 7,
            // stream id at 8, body at 12.
            const uint32_t len = (uint32_t(in[4]) << 16) | (uint32_t(in[5]) << 8) | in[6];
            const uint8_t type = in[7];
            const uint32_t csid = in[0] & 0x3f;
            // reassemble the chunks of one message (fmt 3 continuations)
            std::string body;
            size_t off = 12;
            bool whole = true;
            while (body.size() < len) {
                // Every piece but the first has a type 3 byte before it, which must name the same
                // chunk stream.
                if (!body.empty()) {
                    if (off >= in.size()) { whole = false; break; }
                    if (in[off] != (0xc0 | csid)) return false;
                    ++off;
                }
                const size_t k = std::min<size_t>(chunk, len - body.size());
                if (off + k > in.size()) { whole = false; break; }
                body.append(reinterpret_cast<const char*>(in.data() + off), k);
                off += k;
            }
            if (!whole) break;
            // Only a complete message is removed; an incomplete one is parsed again from its start
            // after the next recv. Bytes of later messages stay in the caller's buffer for the
            // next call, as does the chunk size.
            in.erase(in.begin(), in.begin() + long(off));
            if (type == 1 && body.size() >= 4)
                chunk = std::max<uint32_t>(1, ((uint8_t(body[0]) << 24) | (uint8_t(body[1]) << 16) | (uint8_t(body[2]) << 8) | uint8_t(body[3])) & 0x7fffffff);
            if (type == 20 && body.size() > 3 && body[0] == 0x02) {
                const size_t n = (uint8_t(body[1]) << 8) | uint8_t(body[2]);
                size_t o = 3 + n;
                if (o <= body.size() && (body.compare(3, n, "_result") == 0 || body.compare(3, n, "onStatus") == 0) &&
                    (tid < 0 || read_number(body, o) == tid))
                    return true;
            }
        }
        uint8_t buf[4096];
        // The receive timeout set in publish makes a silent server end up here as an error and not
        // a hang.
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        in.insert(in.end(), buf, buf + r);
    }
}

// Tells codec configuration from frames. A video body starting 17 00 has codec 7 (AVC) and packet
// type 0; an audio body starting AF 00 has format 10 (AAC) and type 0.
bool sequence_header(const FlvTag& t) {
    if (t.body.size() < 2) return false;
    if (t.type == 9) return (uint8_t(t.body[0]) & 0x0f) == 7 && t.body[1] == 0;
    if (t.type == 8) return (uint8_t(t.body[0]) >> 4) == 10 && t.body[1] == 0;
    return false;
}

// Global because a signal handler cannot capture anything. It is looked at once per tag in the
// sending loop.
std::atomic<bool> g_term{false};

int publish(const Options& o) {
    // a TERM ends the run with its figures printed
    std::signal(SIGTERM, [](int) { g_term.store(true); });
    std::vector<FlvTag> tags;
    if (!read_flv(o.publish, tags)) {
        std::fprintf(stderr, "rtmp_load: cannot read %s\n", o.publish.c_str());
        return 1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(o.port));
    inet_pton(AF_INET, o.host.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        std::fprintf(stderr, "rtmp_load: connect failed\n");
        return 1;
    }
    // Ten seconds, for the handshake as well as for each wait inside await_result.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string hs(1 + 1536, '\0');
    hs[0] = 0x03;
    if (!send_all(fd, hs)) return 1;
    std::vector<uint8_t> in;
    uint8_t buf[4096];
    while (in.size() < 3073) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return 1;
        in.insert(in.end(), buf, buf + r);
    }
    std::string out(reinterpret_cast<const char*>(in.data() + 1), 1536);  // C2 echoes S1
    // The server may already have sent chunks behind S2; they stay in the buffer for await_result.
    in.erase(in.begin(), in.begin() + 3073);
    std::string b;
    // Announces the chunk size by which the sending loop below cuts its media messages.
    put_u32(b, 65536);
    write_message(out, 2, 1, 0, b);
    b.clear();
    amf_string(b, "connect");
    amf_number(b, 1);
    b.push_back(0x03);
    amf_key(b, "app");
    amf_string(b, o.app);
    amf_key(b, "type");
    amf_string(b, "nonprivate");
    amf_key(b, "tcUrl");
    amf_string(b, "rtmp://" + o.host + ":" + std::to_string(o.port) + "/" + o.app);
    b += std::string("\0\0\x09", 3);
    write_message(out, 3, 20, 0, b);
    uint32_t in_chunk = 128;
    if (!send_all(fd, out) || !await_result(fd, 1, in, in_chunk)) {
        std::fprintf(stderr, "rtmp_load: connect refused\n");
        return 1;
    }
    out.clear();
    b.clear();
    amf_string(b, "createStream");
    amf_number(b, 2);
    b.push_back(0x05);
    write_message(out, 3, 20, 0, b);
    if (!send_all(fd, out) || !await_result(fd, 2, in, in_chunk)) return 1;
    const uint32_t sid = 1;
    out.clear();
    b.clear();
    amf_string(b, "publish");
    amf_number(b, 3);
    b.push_back(0x05);
    amf_string(b, o.stream);
    amf_string(b, "live");
    write_message(out, 8, 20, sid, b);
    // A negative transaction number accepts any, since the answer to publish is an onStatus that
    // need not carry the number 3.
    if (!send_all(fd, out) || !await_result(fd, -1, in, in_chunk)) {
        std::fprintf(stderr, "rtmp_load: publish refused\n");
        return 1;
    }
    // nothing more is read: acknowledgements and pings may pile up in the
    // kernel, a few bytes a second
    // the next loop's first frame comes one frame interval after the last
    uint32_t first_video = UINT32_MAX, last_video = 0, step = 40;
    // Finds the first and last video timestamps and the latest forward step between frames.
    // Sequence headers are left out because they are not sent again in later loops.
    for (const FlvTag& t : tags)
        if (t.type == 9 && !sequence_header(t)) {
            if (first_video == UINT32_MAX) first_video = t.ts;
            if (t.ts > last_video && last_video > 0) step = t.ts - last_video;
            last_video = t.ts;
        }
    // With frames from 0 to 960 and a step of 40 the span is 1000, so the second loop's first
    // frame is at 1000, 40 after the last. A file without video uses its last tag's time plus 40.
    const uint32_t span = first_video == UINT32_MAX ? tags.back().ts + 40 : last_video + step - first_video;
    std::vector<double> late;  // how far past its time each frame left, ms
    auto report = [&] {
        std::sort(late.begin(), late.end());
        auto at = [&](double q) { return late.empty() ? -1.0 : late[size_t(q * double(late.size() - 1))]; };
        std::printf("published=%zu late_ms_p50=%.2f late_ms_p99=%.2f late_ms_max=%.2f\n", late.size(), at(0.5), at(0.99),
                    at(1.0));
    };
    // Every due time is reckoned from this one instant, so a late send does not push back the tags
    // after it.
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(o.seconds);
    for (uint32_t loop = 0;; ++loop) {
        for (const FlvTag& t : tags) {
            // The metadata and codec headers are needed once, at the start of the stream.
            if (loop > 0 && (t.type == 18 || sequence_header(t))) continue;
            const uint32_t ts = t.ts + loop * span;
            const auto due = start + std::chrono::milliseconds(ts);
            // Tested before sleeping, so a tag due after the end is not waited for. These returns
            // and the one on a failed send are the only ways out of the endless loop.
            if (due > end || g_term.load()) {
                close(fd);
                report();
                return 0;
            }
            std::this_thread::sleep_until(due);
            // Taken before the send and for every tag, audio and metadata included. A send that
            // blocks therefore shows up as lateness of the tags behind it.
            late.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
            // chunks of the size set above: most frames fit in one
            std::string m;
            const uint32_t csid = t.type == 18 ? 5 : (t.type == 8 ? 4 : 6);
            m.push_back(char(csid));
            // From 0xffffff ms on, about 4.7 hours, the 24-bit field holds only the marker and the
            // full value follows the header. It is repeated after each type 3 byte, just as parse
            // expects when it reads.
            put_u24(m, ts >= 0xffffff ? 0xffffff : ts);
            put_u24(m, uint32_t(t.body.size()));
            m.push_back(char(t.type));
            for (int i = 0; i < 4; ++i) m.push_back(char(sid >> (i * 8)));
            if (ts >= 0xffffff) put_u32(m, ts);
            // A body of 150000 bytes goes as 65536, 65536 and 18928.
            for (size_t off = 0; off < t.body.size(); off += 65536) {
                if (off) {
                    m.push_back(char(0xc0 | csid));
                    if (ts >= 0xffffff) put_u32(m, ts);
                }
                m.append(t.body, off, std::min<size_t>(65536, t.body.size() - off));
            }
            if (!send_all(fd, m)) {
                std::fprintf(stderr, "rtmp_load: publisher dropped\n");
                return 1;
            }
        }
    }
}

// Options come strictly in name and value pairs. A name without a value leaves argc even and fails
// the final test. A count or port that is not a number becomes 0 through atoi and fails there too.
bool parse_options(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--host") o.host = v;
        else if (k == "--port") o.port = std::atoi(v);
        else if (k == "--app") o.app = v;
        else if (k == "--stream") o.stream = v;
        else if (k == "--players") o.players = std::atoi(v);
        else if (k == "--threads") o.threads = std::atoi(v);
        else if (k == "--warmup") o.warmup = std::atof(v);
        else if (k == "--seconds") o.seconds = std::atof(v);
        else if (k == "--gap-ms") o.gap_ms = std::atoi(v);
        else if (k == "--pid") o.pids.push_back(std::atoi(v));
        else if (k == "--http") o.http = std::atoi(v) != 0;
        else if (k == "--names") o.names = std::atoi(v) != 0;
        else if (k == "--publish") o.publish = v;
        else return false;
    }
    return (argc % 2) == 1 && o.players > 0 && o.threads > 0 && o.port > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr, "usage: rtmp_load --port P [--players N] [--threads T] [--seconds S] [--pid PID]...\n");
        return 2;
    }
    // The source runs alone on this thread; player, thread and warm-up settings have no effect on
    // it.
    if (!opt.publish.empty()) return publish(opt);
    // Each player takes a descriptor, and the usual soft limit can be lower than the player count.
    // Raising it needs no privilege up to the hard limit, and a failure is left to show as failed
    // players.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    Shared sh;
    std::vector<Worker*> workers;
    // Ten players on four threads become 3, 3, 2 and 2.
    int per = opt.players / opt.threads, extra = opt.players % opt.threads;
    for (int t = 0; t < opt.threads; ++t) workers.push_back(new Worker(opt, sh, per + (t < extra ? 1 : 0)));
    std::vector<std::thread> threads;
    for (auto* w : workers) threads.emplace_back([w] { w->run(); });

    // Connecting and the first frames fall into this time, so the window shows steady play if the
    // warm-up is long enough.
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
    double cpu0 = cpu_seconds(opt.pids);
    auto t0 = Clock::now();
    sh.measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
    sh.measuring = false;
    double cpu1 = cpu_seconds(opt.pids);
    // The time really passed, not the time asked for, is what the bit rate is divided by.
    double window = std::chrono::duration<double>(Clock::now() - t0).count();
    sh.stop = true;
    // Only after the joins may the players' plain fields be read.
    for (auto& t : threads) t.join();

    std::vector<double> ttff;
    // Needs a pass of its own: the lag test below compares each player with the newest timestamp
    // of all, and as that is the maximum the unsigned difference cannot wrap.
    uint32_t newest = 0;
    for (auto* w : workers)
        for (auto& p : w->players())
            if (p.have_video_ts) newest = std::max(newest, p.last_video_ts);
    int playing = 0, lossless = 0, failed = 0;
    uint64_t gaps = 0, frames = 0;
    for (auto* w : workers)
        for (auto& p : w->players()) {
            if (p.failed) ++failed;
            // A player that got a frame and failed later counts both as playing and as failed.
            if (p.first_video_ms >= 0) {
                ++playing;
                ttff.push_back(p.first_video_ms);
            }
            gaps += p.gaps;
            frames += p.frames;
            // lagging more than a second behind the freshest player is loss too
            bool behind = !p.have_video_ts || newest - p.last_video_ts > 1000;
            // Gaps are those of the whole run, so one during the warm-up also costs a player this
            // mark.
            if (!p.failed && p.gaps == 0 && !behind) ++lossless;
        }
    std::sort(ttff.begin(), ttff.end());
    const auto [delay50, delay99] = delay_percentiles(workers, false);
    const auto [adelay50, adelay99] = delay_percentiles(workers, true);
    // Relies on ttff being sorted. With 100 entries the median is index 49, rounded down from
    // 49.5; players that got no video are not in the list.
    auto pct = [&](double q) { return ttff.empty() ? -1.0 : ttff[size_t(q * double(ttff.size() - 1))]; };
    uint64_t bytes = sh.window_bytes.load();
    double cpu = cpu1 - cpu0;
    double gb = double(bytes) / 1e9;
    std::printf("players=%d playing=%d lossless=%d failed=%d frames=%llu gaps=%llu window_s=%.2f bytes=%llu "
                "mbit_per_player=%.2f cpu_s=%.2f cpu_s_per_gb=%.3f ttff_ms_p50=%.0f ttff_ms_p95=%.0f ttff_ms_max=%.0f "
                "delay_ms_p50=%.1f delay_ms_p99=%.1f audio_delay_ms_p50=%.1f audio_delay_ms_p99=%.1f\n",
                opt.players, playing, lossless, failed, (unsigned long long)frames, (unsigned long long)gaps, window,
                (unsigned long long)bytes, bytes * 8.0 / 1e6 / window / opt.players, cpu, gb > 0 ? cpu / gb : -1.0,
                pct(0.5), pct(0.95), pct(1.0), delay50, delay99, adelay50, adelay99);
    for (auto* w : workers) delete w;
    return 0;
}
