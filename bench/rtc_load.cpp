// WebRTC load: a WHIP publisher of a recorded VP8 + Opus RTP capture and N
// WHEP players on epoll threads, each its own ICE (STUN binding as the
// controlling side), OpenSSL DTLS client and libsrtp2 session.
//   rtc_load --capture FILE --video-port V --audio-port A [--seconds S]
//       records the RTP that `ffmpeg -f rtp` sends to 127.0.0.1:V and :A
//   rtc_load --publish FILE --url http://H:P/whip/v1?app=live&name=s --seconds S
//       sends the capture, looped with sequence numbers and timestamps running
//       on, each packet when its media time comes
//   rtc_load --url http://H:P/whep/v1?app=live&name=s --players N
//            [--threads T] [--warmup S] [--seconds S] [--pid PID]... [--sample K]
//   rtc_load --janus http://H:P/janus --mount ID --players N ...
//       the players of a streaming mountpoint over the HTTP API: "watch",
//       then "start" with our answer to its offer
// Players print one line of key=value figures. Loss is counted by sequence
// number per SSRC over the measured window; every K-th RTP packet is
// decrypted and must authenticate; a player whose audio falls more than half
// a second behind the media clock over the window is behind, loss to come
// (a server relaying late but whole). The CPU of the listed processes
// (utime+stime) is taken over the window and divided by the RTP bytes the
// players received in it; busiest_thread_cpu is the share of a core the
// first pid's busiest thread took (ours: the stream's relay thread). Where
// datagrams went missing, from the kernel's counters over the window: the
// players' full sockets (rcv_rcvbuf_errors, this namespace), the server's
// full send or receive buffer (srv_sndbuf_errors, srv_rcvbuf_errors, the
// first pid's namespace) and the CPUs' full input backlogs (backlog_drops).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/lib/proc_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
// Every time stamp in the program is milliseconds since this one point, so stamps taken on
// different threads can be subtracted from each other. The clock is steady, so setting the system
// time during a run does not bend the window or the timers.
const Clock::time_point g_t0 = Clock::now();

double now_ms() { return std::chrono::duration<double, std::milli>(Clock::now() - g_t0).count(); }

// Filled once by main and read-only afterwards. The order of pids matters: CPU seconds are summed
// over all of them, but the busiest thread and the server's UDP counters come from the first one
// alone. A sample of 0 or less turns decryption of received packets off.
struct Options {
    std::string capture, publish, url, janus;
    int mount{1};
    int video_port{0}, audio_port{0};
    int players{0};
    int threads{4};
    double warmup{5.0};
    double seconds{30.0};
    int sample{32};
    std::vector<int> pids;
};

// ---- small helpers

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string hex_token(int bytes) {
    // One random byte gives one character by its remainder modulo 36, so the argument is also the
    // length of the result. signal_peer asks for 8 and 24 characters, above the 4 and 22 that ICE
    // demands of a user fragment and a password.
    static const char* k = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<unsigned char> r(static_cast<size_t>(bytes));
    RAND_bytes(r.data(), bytes);
    std::string out;
    for (unsigned char c : r) out += k[c % 36];
    return out;
}

// the first value of "a=NAME:" in an SDP text
std::string sdp_attr(const std::string& sdp, const std::string& name) {
    // A plain text search from the top, so a session-level line wins over one in a media section,
    // and the first section wins over later ones. The value runs to the line's end. An absent
    // attribute gives an empty string, which signal_peer takes as a failed answer.
    const std::string key = "a=" + name + ":";
    size_t p = sdp.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    size_t e = sdp.find_first_of("\r\n", p);
    return sdp.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// the first IPv4 UDP host candidate of an SDP text
bool sdp_udp_candidate(const std::string& sdp, sockaddr_in& out) {
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("a=candidate:", 0) != 0) continue;
        std::istringstream f(line);
        std::string found, comp, proto, prio, ip, port;
        f >> found >> comp >> proto >> prio >> ip >> port;
        // Component 1 carries RTP, and as RTCP is multiplexed onto it no other component is
        // needed. TCP candidates are passed over here, and the protocol is compared in lower case
        // because servers write it both ways.
        if (lower(proto) != "udp" || comp != "1") continue;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // An IPv6 address or a host name does not parse as IPv4, so the search moves on to the
        // next candidate line. The output is written just before returning true and stays as it
        // was when nothing fits.
        if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) continue;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
        out = a;
        return true;
    }
    return false;
}

// ---- HTTP/1.1 over one connection per request

struct Url {
    std::string host;
    int port{80};
    std::string path{"/"};
};

bool parse_url(const std::string& url, Url& out) {
    if (url.rfind("http://", 0) != 0) return false;
    std::string rest = url.substr(7);
    size_t slash = rest.find('/');
    std::string hp = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = hp.rfind(':');
    out.host = hp.substr(0, colon);
    if (colon != std::string::npos) out.port = std::atoi(hp.c_str() + colon + 1);
    return !out.host.empty();
}

// A status of 0 means that no full reply head came back, whether the connect, the send or the read
// failed. Callers compare with the status they need, so a transport failure takes the same path as
// a refusal.
struct Reply {
    int status{0};
    std::string reason;
    std::string location;
    std::string body;
};

Reply http(const Url& u, const std::string& method, const std::string& path, const std::string& body,
           const char* type = "application/sdp", int timeout_s = 15) {
    Reply r;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(u.port));
    // The host must be an IPv4 address in digits, since no name lookup is done here. Anything else
    // returns the empty reply with status 0.
    if (inet_pton(AF_INET, u.host.c_str(), &a.sin_addr) != 1) return r;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return r;
    // The limit holds for each single send or receive, not for the request as a whole. On Linux
    // the send timeout also bounds the connect below.
    timeval tv{timeout_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return r;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + u.host + ":" + std::to_string(u.port) +
                      "\r\nConnection: close\r\n";
    // A POST states its length even when the body is empty, so the server does not wait for one.
    // GET and DELETE without a body leave both headers out.
    if (!body.empty() || method == "POST")
        req += std::string("Content-Type: ") + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    size_t off = 0;
    while (off < req.size()) {
        ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return r;
        }
        off += static_cast<size_t>(n);
    }
    std::string data;
    char buf[16384];
    // Stays -1 until a Content-Length is seen. Without that header the loop reads until the server
    // closes, which the "Connection: close" in the request asks for.
    long want = -1;
    size_t head_end = std::string::npos;
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (head_end == std::string::npos) {
            // Searched over all the data so far, not just the newest piece, because the blank line
            // can be split between two reads.
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::string head = lower(data.substr(0, head_end));
                size_t cl = head.find("content-length:");
                if (cl != std::string::npos) want = std::atol(head.c_str() + cl + 15);
            }
        }
        // The 4 is the blank line between head and body: with the head ending at offset 100 and a
        // length of 50, the reply is whole at 154 bytes. Stopping there saves waiting for the
        // server to close.
        if (head_end != std::string::npos && want >= 0 && data.size() >= head_end + 4 + static_cast<size_t>(want)) break;
    }
    close(fd);
    if (head_end == std::string::npos || data.size() < 12) return r;
    // Offsets into a status line such as "HTTP/1.1 201 Created": the digits start at 9 and the
    // reason at 13. The reason is kept because signal_peer tells a temporary 503 from a final one
    // by its text.
    r.status = std::atoi(data.c_str() + 9);
    std::string head = data.substr(0, head_end);
    if (head.size() > 13) r.reason = head.substr(13, head.find("\r\n") - 13);
    // The lowered copy is used just to find the header. It has the same length as the original, so
    // the offset also fits the original, from which the value is cut with its case intact.
    std::string lhead = lower(head);
    size_t loc = lhead.find("\r\nlocation:");
    if (loc != std::string::npos) {
        size_t s = loc + 11;
        size_t e = head.find("\r\n", s);
        r.location = head.substr(s, e == std::string::npos ? std::string::npos : e - s);
        while (!r.location.empty() && r.location.front() == ' ') r.location.erase(0, 1);
    }
    r.body = data.substr(head_end + 4);
    return r;
}

// ---- JSON, as far as the streaming plugin's replies need

std::string json_escape(const std::string& s) {
    // An SDP is many lines, and a raw line break is not allowed inside a JSON string, so CR and LF
    // become escapes. Quotes and backslashes are escaped so that they do not end or change the
    // string.
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\', o += c;
        else if (c == '\r') o += "\\r";
        else if (c == '\n') o += "\\n";
        else o += c;
    }
    return o;
}

// the string value of the first "key" at or after `from`
std::string json_string(const std::string& j, const std::string& key, size_t from = 0) {
    // A text search rather than a parser: the quoted key, then the next colon, then the next
    // quote. The key must therefore hold a string value. A missing key and an unclosed string both
    // give an empty result, which the callers read as "not there yet".
    size_t p = j.find("\"" + key + "\"", from);
    if (p == std::string::npos) return {};
    p = j.find(':', p);
    if (p == std::string::npos) return {};
    p = j.find('"', p);
    if (p == std::string::npos) return {};
    std::string out;
    for (size_t i = p + 1; i < j.size(); ++i) {
        char c = j[i];
        if (c == '"') return out;
        if (c != '\\' || i + 1 >= j.size()) {
            out += c;
            continue;
        }
        char e = j[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                if (i + 4 < j.size()) out += static_cast<char>(std::strtol(j.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
                break;
            default: out += e;
        }
    }
    return {};
}

uint64_t json_data_id(const std::string& j) {
    // The search for "id" starts at "data", so an identifier placed earlier in the reply is not
    // taken. Zero doubles as "none found", and signal_peer gives up the peer on it.
    size_t p = j.find("\"data\"");
    if (p == std::string::npos) return 0;
    p = j.find("\"id\"", p);
    if (p == std::string::npos) return 0;
    p = j.find(':', p);
    if (p == std::string::npos) return 0;
    return std::strtoull(j.c_str() + p + 1, nullptr, 10);
}

// ---- STUN binding request as the controlling agent

uint32_t crc32(const uint8_t* d, size_t n) {
    static uint32_t table[256];
    static std::once_flag once;
    // All workers sign their own STUN messages, so the table may be asked for by several threads
    // at once. call_once lets one of them build it while the others wait, and afterwards it is
    // only read.
    std::call_once(once, [] {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    });
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ d[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Network byte order, written byte by byte so that neither the host's order nor the alignment of p
// matters: 0x1234 is stored as 12 34.
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)), put16(p + 2, uint16_t(v)); }

size_t stun_request(uint8_t* out, const uint8_t txid[12], const std::string& user, const std::string& pwd,
                    uint64_t tiebreak) {
    // Attributes are appended after the 20-byte header, with n as the running end of the message.
    // Nothing checks the room in the output, so the caller's buffer must hold the user name plus
    // all fixed attributes; send_stun gives 512 bytes.
    size_t n = 20;
    auto attr = [&](uint16_t type, const void* v, size_t len) {
        // The length field holds the bare length, while n moves on to a multiple of four. A
        // 13-byte user name written at offset 20 ends at 37, is zero-filled to 40, and still
        // states 13.
        put16(out + n, type);
        put16(out + n + 2, uint16_t(len));
        memcpy(out + n + 4, v, len);
        n += 4 + len;
        while (n % 4) out[n++] = 0;
    };
    put16(out, 0x0001);
    put32(out + 4, 0x2112A442);
    memcpy(out + 8, txid, 12);
    attr(0x0006, user.data(), user.size());
    uint8_t prio[4];
    put32(prio, 0x6E7F00FF);
    attr(0x0024, prio, 4);
    uint8_t tb[8];
    put32(tb, uint32_t(tiebreak >> 32)), put32(tb + 4, uint32_t(tiebreak));
    attr(0x802A, tb, 8);
    // USE-CANDIDATE has no value. Sending it in each check makes each of them a nomination, so
    // whichever one the server answers settles the pair.
    attr(0x0025, "", 0);
    // The signature covers a header whose length already counts the signature itself: 24 bytes, 4
    // of attribute header and 20 of HMAC-SHA1. With n at 80 this writes 84, and after the
    // attribute n is 104. Setting the length after signing would make the peer's check fail.
    put16(out + 2, uint16_t(n - 20 + 24));
    unsigned int mlen = 20;
    uint8_t mac[20];
    HMAC(EVP_sha1(), pwd.data(), int(pwd.size()), out, n, mac, &mlen);
    attr(0x0008, mac, 20);
    // The same again for the fingerprint, 4 bytes of header and 4 of CRC. Continuing the example,
    // 104 gives a length of 92 and the finished message is 112 bytes. This attribute has to come
    // last, since the CRC covers all before it.
    put16(out + 2, uint16_t(n - 20 + 8));
    uint8_t fp[4];
    put32(fp, crc32(out, n) ^ 0x5354554e);
    attr(0x8028, fp, 4);
    return n;
}

// our answer to a peer's check (a lite agent may check back before it takes
// a nomination): XOR-MAPPED-ADDRESS of the sender, signed with our password
size_t stun_response(uint8_t* out, const uint8_t* req, const sockaddr_in& from, const std::string& pwd) {
    // The result is 64 bytes in all: header 20, address 12, signature 24, fingerprint 8. The
    // request must have at least 20 bytes, because its cookie and transaction id are copied from
    // offsets 4 to 19; on_datagram checks that first.
    size_t n = 20;
    put16(out, 0x0101);
    memcpy(out + 4, req + 4, 16);
    put16(out + n, 0x0020);
    put16(out + n + 2, 8);
    out[n + 4] = 0;
    out[n + 5] = 1;
    // The port is mixed with the upper half of the cookie and the address with all of it. Port
    // 5000, 0x1388, goes out as 0x329A.
    put16(out + n + 6, uint16_t(ntohs(from.sin_port) ^ 0x2112));
    put32(out + n + 8, ntohl(from.sin_addr.s_addr) ^ 0x2112A442);
    n += 12;
    put16(out + 2, uint16_t(n - 20 + 24));
    unsigned int mlen = 20;
    put16(out + n, 0x0008);
    put16(out + n + 2, 20);
    HMAC(EVP_sha1(), pwd.data(), int(pwd.size()), out, n, out + n + 4, &mlen);
    n += 24;
    put16(out + 2, uint16_t(n - 20 + 8));
    put16(out + n, 0x8028);
    put16(out + n + 2, 4);
    put32(out + n + 4, crc32(out, n) ^ 0x5354554e);
    return n + 8;
}

// ---- DTLS client identity, shared by every peer

struct Identity {
    // Built once before any worker starts. The peers share it, and each draws its own SSL object
    // from it. The fingerprint goes into every offer and answer, so the server can match the
    // certificate it sees in the handshake.
    SSL_CTX* ctx{nullptr};
    std::string fingerprint;
};

std::string fingerprint_of(X509* cert) {
    // SHA-256 gives 32 bytes, so the text is 95 characters, two per byte with a colon before all
    // but the first. start_srtp lowers both sides before comparing, so the upper case here does
    // not matter.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    std::string out;
    char b[4];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
        out += b;
    }
    return out;
}

bool make_identity(Identity& id) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) return false;
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day ahead, so a server whose clock runs a little behind ours
    // still finds it in force.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rtc_load"), -1, -1, 0);
    // Issuer equals subject, which makes it self-signed. All fields must be set before X509_sign,
    // as the signature covers them.
    X509_set_issuer_name(cert, name);
    if (!X509_sign(cert, key, EVP_sha256())) return false;
    id.ctx = SSL_CTX_new(DTLS_client_method());
    if (!id.ctx || SSL_CTX_use_certificate(id.ctx, cert) != 1 || SSL_CTX_use_PrivateKey(id.ctx, key) != 1) return false;
    // This call returns 0 on success, the reverse of the SSL_CTX calls above it, hence the
    // different comparison.
    if (SSL_CTX_set_tlsext_use_srtp(id.ctx, "SRTP_AES128_CM_SHA1_80") != 0) return false;
    // the server's certificate is checked against the answer's fingerprint
    SSL_CTX_set_verify(id.ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // The handshake runs through memory buffers, which have no path to ask about its packet size.
    // start_dtls sets the size itself.
    SSL_CTX_set_options(id.ctx, SSL_OP_NO_QUERY_MTU);
    id.fingerprint = fingerprint_of(cert);
    // The context took its own references to the certificate and the key, so dropping ours leaves
    // it intact.
    X509_free(cert);
    EVP_PKEY_free(key);
    return true;
}

// ---- one peer: signalling, ICE, DTLS, SRTP

enum class Kind { whep, whip, janus };

// Sequence state of one SSRC. "last" is the newest number reached, and a slot with "started" false
// is free for the next SSRC that turns up.
struct Stream {
    uint32_t ssrc{0};
    uint16_t last{0};
    bool started{false};
};

// One connection, moving from signalling through ice and dtls to media, or to failed from any of
// them. Nothing in it is locked: while a worker runs, that thread alone touches its peers, and
// run_players reads the figures after joining it.
struct Peer {
    Kind kind{Kind::whep};
    int fd{-1};
    sockaddr_in remote{};
    std::string ufrag, pwd, rufrag, rpwd, rfingerprint, location;
    uint64_t jsession{0}, jhandle{0};
    uint64_t tiebreak{0};
    uint8_t txid[12]{};
    SSL* ssl{nullptr};
    BIO* rbio{nullptr};
    BIO* wbio{nullptr};
    srtp_t in{nullptr}, out{nullptr};
    enum State { signalling, ice, dtls, media, failed } state{signalling};
    std::string why;
    // These are stamps from now_ms, except t_first, which is the time from t_start to the first
    // RTP packet and stays -1 while none has come.
    double t_start{0}, t_first{-1}, t_stun{0}, t_keep{0}, t_last_rx{0};
    int stun_tries{0};
    bool checked{false}, checked_back{false};
    uint32_t rr_ssrc{0};
    // Four SSRCs can be followed at once. Packets of a fifth would still count in packets and
    // bytes but not be checked for gaps.
    Stream streams[4];
    uint64_t rtp_seen{0};
    // window figures
    bool counted{false};
    uint64_t packets{0}, bytes{0}, gaps{0}, dec_ok{0}, dec_fail{0};
    // audio media time against arrival over the window: a server that
    // relays late but whole falls behind the wall clock
    bool audio_seen{false};
    uint32_t audio_ts0{0}, audio_ts1{0};
    double audio_t0{0}, audio_t1{0};
    double lag_ms() const {
        // Arrival time passed minus media time passed, at 48 ticks of audio clock per millisecond.
        // If the timestamps advanced by 480000, which is 10000 ms, while 10600 ms went by, the lag
        // is 600 ms. The unsigned difference stays right when the timestamp wraps.
        if (!audio_seen) return 0;
        return (audio_t1 - audio_t0) - double(uint32_t(audio_ts1 - audio_ts0)) / 48.0;
    }

    ~Peer() {
        // The two memory BIOs belong to the SSL object since SSL_set_bio, so freeing it frees them
        // too, and rbio and wbio must not be freed separately.
        if (ssl) SSL_free(ssl);
        if (in) srtp_dealloc(in);
        if (out) srtp_dealloc(out);
        if (fd >= 0) close(fd);
    }

    void fail(const std::string& w) {
        // The first failure wins: a later one changes neither the state nor the reason that is
        // reported.
        if (state == failed) return;
        state = failed;
        why = w;
    }
};

std::string offer_sdp(const Peer& p, const Identity& id, bool send) {
    // The offer names no candidate, as the socket is opened only after the answer tells where to
    // connect. The server learns our address from the first STUN check. The masked tiebreak serves
    // as a session id that is never negative.
    std::string s = "v=0\r\no=- " + std::to_string(p.tiebreak & 0x7FFFFFFFFFFFull) +
                    " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=msid-semantic: WMS\r\n";
    const char* kinds[2] = {"audio", "video"};
    for (int i = 0; i < 2; ++i) {
        const bool audio = i == 0;
        // Payload types 111 and 96 are relied on elsewhere: on_datagram knows audio by 111, and
        // run_publisher writes both into the packets it sends. Change them together. Port 9 is the
        // customary placeholder when ICE supplies the real one.
        s += std::string("m=") + kinds[i] + " 9 UDP/TLS/RTP/SAVPF " + (audio ? "111" : "96") +
             "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:" + p.ufrag + "\r\na=ice-pwd:" + p.pwd +
             "\r\na=fingerprint:sha-256 " + id.fingerprint + "\r\na=setup:actpass\r\na=mid:" + std::to_string(i) +
             "\r\n" + (send ? "a=sendonly" : "a=recvonly") + "\r\na=rtcp-mux\r\n";
        if (audio)
            s += "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
        else
            s += "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 ccm fir\r\n";
        // The same SSRCs that run_publisher stamps on its packets, so the server can tie each
        // arriving stream to its section.
        if (send) s += "a=ssrc:" + std::to_string(audio ? 1111 : 2222) + " cname:rtc_load\r\n";
    }
    return s;
}

// our answer to the streaming plugin's offer: every section received, in order
std::string answer_sdp(const Peer& p, const Identity& id, const std::string& offer, const std::string& cand) {
    std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    std::string group = sdp_attr(offer, "group");
    if (!group.empty()) head += "a=group:" + group + "\r\n";
    std::string body;
    std::istringstream in(offer);
    std::string line;
    bool first = true, open = false, rejected = false;
    std::string pt;
    auto close_section = [&] {
        if (!open) return;
        // The candidate goes into the first accepted section alone, because the bundled sections
        // share that one transport.
        if (first && !rejected) {
            body += cand + "a=end-of-candidates\r\n";
            first = false;
        }
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("m=", 0) == 0) {
            close_section();
            open = true;
            std::istringstream f(line);
            std::string kind, port, proto;
            // Stops at the first format of the media line, which is the one accepted. The loop
            // further down copies just the attribute lines that belong to it.
            f >> kind >> port >> proto >> pt;
            // A section offered with port 0 is answered with port 0 rather than dropped, since an
            // answer must have the same media sections in the same order as its offer.
            rejected = port == "0";
            body += kind + " " + (rejected ? "0" : "9") + " " + proto + " " + pt + "\r\nc=IN IP4 0.0.0.0\r\n";
            if (!rejected)
                body += "a=ice-ufrag:" + p.ufrag + "\r\na=ice-pwd:" + p.pwd + "\r\na=fingerprint:sha-256 " +
                        id.fingerprint + "\r\na=setup:active\r\na=recvonly\r\na=rtcp-mux\r\n";
            continue;
        }
        if (!open) continue;
        if (line.rfind("a=mid:", 0) == 0) body += line + "\r\n";
        // the one format taken, without the feedback we never send
        for (const char* a : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"})
            if (line.rfind(std::string(a) + pt + " ", 0) == 0 && line.find("transport-cc") == std::string::npos &&
                line.find("goog-remb") == std::string::npos)
                body += line + "\r\n";
    }
    close_section();
    return head + body;
}

bool open_socket(Peer& p) {
    // p.remote must be filled in already. Connecting the UDP socket lets later sends go without an
    // address, makes the kernel discard datagrams from other senders, and fixes the local address
    // that local_candidate reads back.
    p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return false;
    int buf = 4 << 20;
    // The forced variant may exceed the system's limit but needs privilege. Without it the plain
    // option is tried, which the kernel caps at that limit. A larger buffer keeps a pause in
    // reading from turning into loss.
    if (setsockopt(p.fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
        setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    return connect(p.fd, reinterpret_cast<sockaddr*>(&p.remote), sizeof p.remote) == 0;
}

std::string local_candidate(const Peer& p) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(p.fd, reinterpret_cast<sockaddr*>(&a), &len);
    char ip[64];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return "a=candidate:1 1 udp 2130706431 " + std::string(ip) + " " + std::to_string(ntohs(a.sin_port)) +
           " typ host\r\n";
}

// a retransmission keeps its transaction id, so a late answer to an earlier
// try still completes the check; `fresh` starts a new check
void send_stun(Peer& p, bool fresh = false) {
    // With a new id, an answer to the previous check no longer matches in on_datagram.
    if (fresh) RAND_bytes(p.txid, 12);
    uint8_t buf[512];
    // The user name is the receiver's fragment first, then ours, and the key is the receiver's
    // password, as ICE asks of a request. Answers to the peer's own checks are signed with our
    // password instead.
    size_t n = stun_request(buf, p.txid, p.rufrag + ":" + p.ufrag, p.rpwd, p.tiebreak);
    send(p.fd, buf, n, 0);
    p.t_stun = now_ms();
}

// WHIP/WHEP: one POST; the streaming plugin: create, attach, watch, poll for
// its offer, start with our answer. Leaves the peer in `ice` with its socket.
bool signal_peer(Peer& p, const Identity& id, const Url& u, int mount) {
    // Blocks on HTTP, at times for many seconds with the retries below, and runs on the worker's
    // own thread. On false the peer is marked failed with a reason, and the caller must not add
    // its socket to epoll.
    p.ufrag = hex_token(8);
    p.pwd = hex_token(24);
    RAND_bytes(reinterpret_cast<unsigned char*>(&p.tiebreak), sizeof p.tiebreak);
    p.t_start = now_ms();
    std::string remote_sdp;
    if (p.kind != Kind::janus) {
        Reply r = http(u, "POST", u.path, offer_sdp(p, id, p.kind == Kind::whip));
        // the server's DTLS certificate may still be in the making
        for (int i = 0; p.kind == Kind::whip && r.status == 500 && i < 60; ++i) {
            // At most 60 waits of half a second, so about 30 seconds beyond the requests
            // themselves.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            r = http(u, "POST", u.path, offer_sdp(p, id, true));
        }
        // one address has only a few offers waiting for ICE at a time: the
        // other workers' players get theirs done meanwhile
        for (int i = 0; r.status == 503 && r.reason == "too many pending sessions" && i < 200; ++i) {
            // At most 200 waits of 50 ms, about 10 seconds in all. The pause holds up this
            // worker's connected players too, as they share its thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            r = http(u, "POST", u.path, offer_sdp(p, id, p.kind == Kind::whip));
        }
        if (r.status != 201) {
            p.fail("offer " + std::to_string(r.status) + " " + r.body.substr(0, 80));
            return false;
        }
        // The address of the session on the server, which end_peer later deletes.
        p.location = r.location;
        remote_sdp = r.body;
        if (!sdp_udp_candidate(remote_sdp, p.remote) || !open_socket(p)) {
            p.fail("no candidate");
            return false;
        }
    } else {
        const std::string base = u.path;
        Reply r = http(u, "POST", base, "{\"janus\":\"create\",\"transaction\":\"c\"}", "application/json");
        p.jsession = json_data_id(r.body);
        if (!p.jsession) return p.fail("create " + r.body.substr(0, 80)), false;
        const std::string sp = base + "/" + std::to_string(p.jsession);
        r = http(u, "POST", sp, "{\"janus\":\"attach\",\"plugin\":\"janus.plugin.streaming\",\"transaction\":\"a\"}",
                 "application/json");
        p.jhandle = json_data_id(r.body);
        if (!p.jhandle) return p.fail("attach " + r.body.substr(0, 80)), false;
        const std::string hp = sp + "/" + std::to_string(p.jhandle);
        r = http(u, "POST", hp,
                 "{\"janus\":\"message\",\"transaction\":\"w\",\"body\":{\"request\":\"watch\",\"id\":" +
                     std::to_string(mount) + "}}",
                 "application/json");
        std::string offer = json_string(r.body, "sdp");
        // The reply to "watch" may be a bare acknowledgement, with the offer following as an event
        // on the session. Up to five polls fetch it, each with a 35-second limit, because the
        // server may hold a poll open until it has something to say.
        for (int i = 0; offer.empty() && i < 5; ++i) {
            r = http(u, "GET", sp + "?maxev=1", "", "application/json", 35);
            offer = json_string(r.body, "sdp");
        }
        if (offer.empty()) return p.fail("no offer"), false;
        remote_sdp = offer;
        // The socket has to be open before the answer is built, since local_candidate puts its
        // bound address and port into it.
        if (!sdp_udp_candidate(offer, p.remote) || !open_socket(p)) return p.fail("no candidate"), false;
        r = http(u, "POST", hp,
                 "{\"janus\":\"message\",\"transaction\":\"s\",\"body\":{\"request\":\"start\"},\"jsep\":{\"type\":"
                 "\"answer\",\"sdp\":\"" + json_escape(answer_sdp(p, id, offer, local_candidate(p))) + "\"}}",
                 "application/json");
        if (r.status != 200 || r.body.find("\"error\"") != std::string::npos)
            return p.fail("start " + r.body.substr(0, 120)), false;
        // our one candidate went with the answer
        http(u, "POST", hp, "{\"janus\":\"trickle\",\"transaction\":\"t\",\"candidate\":{\"completed\":true}}",
             "application/json");
    }
    p.rufrag = sdp_attr(remote_sdp, "ice-ufrag");
    p.rpwd = sdp_attr(remote_sdp, "ice-pwd");
    std::string fp = sdp_attr(remote_sdp, "fingerprint");
    // Only a SHA-256 fingerprint is accepted, as that is what fingerprint_of computes. Another
    // hash leaves the field empty, and the next line fails the peer.
    if (lower(fp).rfind("sha-256 ", 0) == 0) p.rfingerprint = fp.substr(8);
    if (p.rufrag.empty() || p.rpwd.empty() || p.rfingerprint.empty()) return p.fail("answer lacks ice or fingerprint"), false;
    // The first check goes out at once and counts as try one. From here tick repeats it and
    // on_datagram takes the answer.
    p.state = Peer::ice;
    send_stun(p, true);
    p.stun_tries = 1;
    return true;
}

// Also called for peers that failed. One that never got a session or a location has nothing to end
// and returns without a request. The reply is ignored, and 5 seconds bound each wait so that a
// stuck server does not hold up the exit for long.
void end_peer(Peer& p, const Url& u) {
    if (p.kind == Kind::janus) {
        if (p.jsession)
            http(u, "POST", u.path + "/" + std::to_string(p.jsession), "{\"janus\":\"destroy\",\"transaction\":\"d\"}",
                 "application/json", 5);
        return;
    }
    if (p.location.empty()) return;
    std::string path = p.location;
    // The location can be a full URL or just a path. Only the path is used, and the request goes
    // to the host that took the offer.
    if (path.rfind("http://", 0) == 0) {
        Url l;
        if (parse_url(path, l)) path = l.path;
    }
    http(u, "DELETE", path, "", "application/sdp", 5);
}

void flush_dtls(Peer& p) {
    uint8_t buf[16384];
    int n;
    while ((n = BIO_read(p.wbio, buf, sizeof buf)) > 0) {
        // whole records, at most 1200 bytes a datagram
        int off = 0;
        while (off < n) {
            int end = off;
            // The memory buffer runs the records together, so their edges are found again from the
            // headers: 13 bytes each, the last two being the length. Records of 500, 600 and 300
            // bytes leave as one datagram of 1100 and one of 300, as all three would make 1400.
            while (end + 13 <= n) {
                int rec = 13 + ((buf[end + 11] << 8) | buf[end + 12]);
                // The test on end > off lets a single record above 1200 bytes go out alone instead
                // of looping without progress.
                if (end > off && end + rec - off > 1200) break;
                end += rec;
            }
            if (end <= off || end > n) end = n;
            send(p.fd, buf + off, size_t(end - off), 0);
            off = end;
        }
    }
}

bool start_srtp(Peer& p) {
    if (!SSL_get_selected_srtp_profile(p.ssl)) return p.fail("no srtp profile"), false;
    X509* cert = SSL_get1_peer_certificate(p.ssl);
    if (!cert) return p.fail("no server certificate"), false;
    // The context's verify callback accepts any certificate, so this comparison is what ties the
    // connection to the server that gave the answer. It must come before the keys are exported and
    // used.
    const bool match = lower(fingerprint_of(cert)) == lower(p.rfingerprint);
    X509_free(cert);
    if (!match) return p.fail("fingerprint mismatch"), false;
    // Two keys of 16 bytes and two salts of 14 make 60. They come as client key, server key,
    // client salt and server salt, at offsets 0, 16, 32 and 46.
    uint8_t km[60];
    if (SSL_export_keying_material(p.ssl, km, sizeof km, "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0) != 1)
        return p.fail("key export"), false;
    uint8_t ckey[30], skey[30];
    // libsrtp wants each key directly followed by its salt. We are the DTLS client, so ckey
    // protects what we send and skey opens what we receive; swapped, every packet would fail to
    // authenticate.
    memcpy(ckey, km, 16), memcpy(ckey + 16, km + 32, 14);
    memcpy(skey, km + 16, 16), memcpy(skey + 16, km + 46, 14);
    srtp_policy_t pol{};
    srtp_crypto_policy_set_rtp_default(&pol.rtp);
    srtp_crypto_policy_set_rtcp_default(&pol.rtcp);
    pol.ssrc.type = ssrc_any_inbound;
    pol.key = skey;
    pol.window_size = 1024;
    if (srtp_create(&p.in, &pol) != srtp_err_status_ok) return p.fail("srtp in"), false;
    srtp_policy_t opol{};
    srtp_crypto_policy_set_rtp_default(&opol.rtp);
    srtp_crypto_policy_set_rtcp_default(&opol.rtcp);
    opol.ssrc.type = ssrc_any_outbound;
    opol.key = ckey;
    opol.window_size = 1024;
    if (srtp_create(&p.out, &opol) != srtp_err_status_ok) return p.fail("srtp out"), false;
    RAND_bytes(reinterpret_cast<unsigned char*>(&p.rr_ssrc), 4);
    // Set last, because keepalive and the publisher use the outgoing session, and on_datagram the
    // incoming one, as soon as the state says media.
    p.state = Peer::media;
    return true;
}

void start_dtls(Peer& p, const Identity& id) {
    p.ssl = SSL_new(id.ctx);
    p.rbio = BIO_new(BIO_s_mem());
    p.wbio = BIO_new(BIO_s_mem());
    // An empty buffer must read as "try again later". As an end of file it would look to OpenSSL
    // like a closed connection.
    BIO_set_mem_eof_return(p.rbio, -1);
    SSL_set_bio(p.ssl, p.rbio, p.wbio);
    DTLS_set_link_mtu(p.ssl, 1200);
    // 100 ms before the first retransmission, as a browser's, not a second:
    // a hello can cross the peer's own ICE completion
    DTLS_set_timer_cb(p.ssl, [](SSL*, unsigned int prev) -> unsigned int {
        // In microseconds, doubling from the first: 100, 200, 400, 800 and 1600 ms, then 2 seconds
        // each time.
        return prev == 0 ? 100000u : std::min(prev * 2, 2000000u);
    });
    SSL_set_connect_state(p.ssl);
    // No input has arrived yet, so this call can just write the hello into wbio and ask for more.
    // Its result says nothing new; flush_dtls puts the hello on the wire.
    SSL_do_handshake(p.ssl);
    flush_dtls(p);
    p.state = Peer::dtls;
}

void on_dtls(Peer& p, const uint8_t* d, size_t n) {
    // One datagram in, and whatever OpenSSL wants to say in return is flushed after each step.
    // Wanting to read is the normal state between flights, so other errors alone fail the peer.
    BIO_write(p.rbio, d, int(n));
    if (p.state == Peer::dtls) {
        int r = SSL_do_handshake(p.ssl);
        flush_dtls(p);
        if (r == 1) {
            start_srtp(p);
        } else {
            int e = SSL_get_error(p.ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) p.fail("handshake");
        }
        return;
    }
    // a retransmitted flight after completion gets our last one again
    uint8_t junk[2048];
    // The read is made for its side effect: it lets OpenSSL process the record and queue a repeat
    // of its last flight. Application data is not expected, and the result is dropped.
    SSL_read(p.ssl, junk, sizeof junk);
    flush_dtls(p);
}

// a receiver report (no blocks) as SRTCP, and a consent check
void keepalive(Peer& p) {
    if (p.state != Peer::media) return;
    // Version 2 with no report blocks, type 201, and a length of 1, which counts 32-bit words less
    // one: 8 bytes in all. The rest of the array leaves room for the index and tag that SRTCP
    // appends.
    uint8_t rr[64] = {0x80, 201, 0, 1};
    put32(rr + 4, p.rr_ssrc);
    int n = 8;
    if (srtp_protect_rtcp(p.out, rr, &n) == srtp_err_status_ok) send(p.fd, rr, size_t(n), 0);
    send_stun(p, true);
}

// one datagram on a player; `window` when it falls in the measured window
void on_datagram(Peer& p, const Identity& id, uint8_t* d, size_t n, int sample, bool window) {
    if (n < 1) return;
    // STUN, DTLS and RTP share one socket and are told apart by the first byte: 0 to 3, 20 to 63
    // and 128 to 191. Anything else is dropped.
    const uint8_t b = d[0];
    if (b < 4) {
        if (n >= 20 && d[0] == 0x00 && d[1] == 0x01) {
            uint8_t out[128];
            send(p.fd, out, stun_response(out, d, p.remote, p.pwd), 0);
            p.checked_back = true;
        }
        // our check answered: success with our transaction id
        if (n >= 20 && d[0] == 0x01 && d[1] == 0x01 && memcmp(d + 8, p.txid, 12) == 0) p.checked = true;
        // the streaming plugin's agent takes DTLS only once it has checked
        // us back; a hello before that is lost for a second
        if (p.state == Peer::ice && p.checked && (p.kind != Kind::janus || p.checked_back)) start_dtls(p, id);
        return;
    }
    if (b >= 20 && b < 64) {
        if (p.ssl) on_dtls(p, d, n);
        return;
    }
    // Media ahead of the finished handshake is ignored. The 12 bytes are the fixed RTP header,
    // which the reads below rely on.
    if (b < 128 || b > 191 || n < 12 || p.state != Peer::media) return;
    const uint8_t pt = d[1];
    if (pt >= 192 && pt <= 223) return;  // RTCP
    const double t = now_ms();
    // Taken before the window test, so the time to the first packet is recorded during warm-up as
    // well. Packets outside the window leave the loss, byte and lag figures untouched.
    if (p.t_first < 0) p.t_first = t - p.t_start;
    p.t_last_rx = t;
    ++p.rtp_seen;
    if (!window) return;
    const uint32_t ssrc = uint32_t(d[8]) << 24 | uint32_t(d[9]) << 16 | uint32_t(d[10]) << 8 | d[11];
    const uint16_t seq = uint16_t(d[2] << 8 | d[3]);
    Stream* s = nullptr;
    for (Stream& x : p.streams)
        if (x.started && x.ssrc == ssrc) s = &x;
    if (!s)
        for (Stream& x : p.streams)
            if (!x.started) {
                s = &x;
                s->started = true;
                s->ssrc = ssrc;
                // Starting one below the first number makes that packet a step of 1 with no gap.
                s->last = uint16_t(seq - 1);
                break;
            }
    if (s) {
        // The signed 16-bit difference carries over the wrap: from 65535 to 2 is a step of 3, so
        // two are missing. A late or repeated packet gives zero or less and changes nothing, which
        // means a gap once counted stays counted even if its packet comes afterwards.
        const int16_t delta = int16_t(seq - s->last);
        if (delta > 0) {
            p.gaps += uint64_t(delta - 1);
            s->last = seq;
        }
    }
    if ((pt & 0x7F) == 111) {
        const uint32_t ts = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
        if (!p.audio_seen) {
            p.audio_seen = true;
            p.audio_ts0 = ts;
            p.audio_t0 = t;
            p.audio_ts1 = ts;
        }
        // The media time only moves forward, while the arrival time moves with each audio packet.
        // Out-of-order audio therefore does not shrink the media time covered.
        if (int32_t(ts - p.audio_ts1) > 0) p.audio_ts1 = ts;
        p.audio_t1 = t;
    }
    ++p.packets;
    p.bytes += n;
    // With a sample of 32 these are the player's packets 1, 33, 65 and so on within the window.
    // Checking all of them would cost the load machine far more CPU.
    if (sample > 0 && p.packets % uint64_t(sample) == 1) {
        int len = int(n);
        // Decrypts in place and checks the tag, so the datagram is changed from here on. All
        // header fields have been read by now.
        if (srtp_unprotect(p.in, d, &len) == srtp_err_status_ok) ++p.dec_ok;
        else ++p.dec_fail;
    }
}

// timers of one peer: STUN retransmits, DTLS timeouts, keepalives
void tick(Peer& p) {
    const double t = now_ms();
    if (p.state == Peer::ice && t - p.t_stun > 200) {
        // Tries come at least 200 ms apart, so a silent server is given up after roughly 10
        // seconds.
        if (++p.stun_tries > 50) return p.fail("no stun answer");
        send_stun(p);
    } else if (p.state == Peer::dtls) {
        // Counted from t_start, so the time spent on signalling and ICE is part of the 20 seconds.
        if (t - p.t_start > 20000) return p.fail("handshake timeout");
        // checks go on while the handshake runs: a lite agent may see its
        // pair nominated only by a later one
        if (t - p.t_stun > 250) send_stun(p);
        timeval tv{};
        // A remaining time of zero means the retransmission timer has run out. OpenSSL then queues
        // the lost flight again, and the flush sends it. With memory buffers nobody else drives
        // this timer.
        if (DTLSv1_get_timeout(p.ssl, &tv) && tv.tv_sec == 0 && tv.tv_usec == 0) {
            DTLSv1_handle_timeout(p.ssl);
            flush_dtls(p);
        }
    } else if (p.state == Peer::media && t - p.t_keep > 1000) {
        p.t_keep = t;
        keepalive(p);
    }
}

// ---- CPU of the server processes

using bench::cpu_seconds;

// ---- where datagrams were dropped, from the kernel's counters

// the Udp row of a /proc/.../net/snmp: its name -> value
struct UdpCounters {
    // Running totals of a whole network namespace, so only the difference of two readings means
    // anything, and other programs in that namespace count in it too.
    uint64_t rcvbuf{0}, sndbuf{0}, in_errors{0};
};

UdpCounters udp_counters(const std::string& path) {
    std::ifstream f(path);
    std::string names, values, line;
    while (std::getline(f, line))
        if (line.rfind("Udp: ", 0) == 0) {
            // The file has two such rows, first the names and then the values. Walking them in
            // step finds a counter by its name wherever its column is. An unreadable or empty path
            // gives zeros, so the differences in the report are zero as well.
            if (names.empty()) names = line;
            else values = line;
        }
    UdpCounters c;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
        const uint64_t x = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "RcvbufErrors") c.rcvbuf = x;
        else if (name == "SndbufErrors") c.sndbuf = x;
        else if (name == "InErrors") c.in_errors = x;
    }
    return c;
}

// datagrams no CPU's input backlog had room for (softnet_stat's second
// column, hex, one row a CPU; not per namespace)
uint64_t backlog_drops() {
    std::ifstream f("/proc/net/softnet_stat");
    std::string line;
    uint64_t total = 0;
    while (std::getline(f, line)) {
        std::istringstream r(line);
        std::string processed, dropped;
        if (r >> processed >> dropped) total += std::strtoull(dropped.c_str(), nullptr, 16);
    }
    return total;
}

// Ends the workers and the publisher's loop. Set by the signal handlers, and by run_players once
// the last counters are read.
std::atomic<bool> g_stop{false};

// ---- players

// 0 before the window, 1 in it, 2 after
std::atomic<int> g_window{0};

// The peers are all created before the thread starts, and the list is not changed afterwards, so
// the pointers stored in epoll stay valid. "signalled" counts attempts, failed ones included, so
// the setup wait does not hang on a peer that was refused.
struct Worker {
    std::vector<std::unique_ptr<Peer>> peers;
    std::atomic<int> signalled{0};
    std::thread thread;
};

void run_worker(Worker& w, const Identity& id, const Url& u, Kind kind, int mount, int sample) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    size_t next = 0;
    int seen_window = 0;
    constexpr int kBatch = 32;
    // One set of buffers per worker, 64 KiB, kept off the stack. Each datagram has its own 2048
    // bytes, and on_datagram may overwrite them, since they are done with before the next batch.
    static thread_local uint8_t bufs[kBatch][2048];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    double last_tick = 0;
    while (!g_stop.load()) {
        // one signalling a turn, so connected players keep being read
        if (next < w.peers.size()) {
            Peer& p = *w.peers[next];
            p.kind = kind;
            if (signal_peer(p, id, u, mount)) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = &p;
                epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
            }
            ++next;
            w.signalled.store(int(next));
        }
        const int win = g_window.load();
        // The worker clears its own peers when it sees the window open, so no lock is needed for
        // their figures. Gap counting starts anew with each stream's first packet in the window,
        // and just the players already in media are counted.
        if (win != seen_window) {
            seen_window = win;
            if (win == 1)
                for (auto& p : w.peers) {
                    for (Stream& s : p->streams) s.started = false;
                    p->audio_seen = false;
                    p->counted = p->state == Peer::media;
                }
        }
        epoll_event evs[64];
        // polled every millisecond, never waited on: over the veth pair a
        // datagram that wakes a sleeping reader charges the wake-up to the
        // server that sent it, a cost no remote player puts on a server
        const int n = epoll_wait(ep, evs, 64, 0);
        if (n == 0 && next >= w.peers.size()) usleep(1000);
        for (int i = 0; i < n; ++i) {
            Peer& p = *static_cast<Peer*>(evs[i].data.ptr);
            for (;;) {
                for (int k = 0; k < kBatch; ++k) {
                    iov[k] = {bufs[k], sizeof bufs[k]};
                    // Cleared before each call, because recvmmsg writes its results into these
                    // headers.
                    msgs[k] = mmsghdr{};
                    msgs[k].msg_hdr.msg_iov = &iov[k];
                    msgs[k].msg_hdr.msg_iovlen = 1;
                }
                const int got = recvmmsg(p.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
                if (got <= 0) break;
                for (int k = 0; k < got; ++k)
                    on_datagram(p, id, bufs[k], msgs[k].msg_len, sample, seen_window == 1 && p.counted);
                // A batch less than full means the socket was drained, which saves one more call
                // that would return nothing.
                if (got < kBatch) break;
            }
        }
        const double t = now_ms();
        // Timers are looked at every 10 ms at most, and only for peers whose signalling has been
        // tried.
        if (t - last_tick >= 10) {
            last_tick = t;
            for (size_t i = 0; i < next; ++i) tick(*w.peers[i]);
        }
    }
    close(ep);
}

int run_players(const Options& opt, const Identity& id) {
    Url u;
    const bool janus = !opt.janus.empty();
    if (!parse_url(janus ? opt.janus : opt.url, u)) {
        std::fprintf(stderr, "rtc_load: bad url\n");
        return 2;
    }
    // At least one worker and no more workers than players. Players are dealt out in turn, so 10
    // players on 4 threads make 3, 3, 2 and 2.
    const int threads = std::max(1, std::min(opt.threads, opt.players));
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back(new Worker);
    for (int i = 0; i < opt.players; ++i) workers[size_t(i % threads)]->peers.emplace_back(new Peer);
    for (auto& w : workers)
        w->thread = std::thread(run_worker, std::ref(*w), std::cref(id), std::cref(u), janus ? Kind::janus : Kind::whep,
                                opt.mount, opt.sample);
    // every offer made (at most a minute), then the warm-up
    const double t_setup = now_ms();
    for (;;) {
        int done = 0;
        for (auto& w : workers) done += w->signalled.load();
        if (done >= opt.players || now_ms() - t_setup > 60000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double setup_s = (now_ms() - t_setup) / 1000.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
    // ours is this process's namespace (the players' receive); the
    // server's is its first pid's
    const std::string server_snmp = opt.pids.empty() ? std::string() : "/proc/" + std::to_string(opt.pids[0]) + "/net/snmp";
    // All first readings are taken just before the window opens. The CPU reading comes late among
    // them, so the work of reading the others falls less into the measured time.
    const UdpCounters mine0 = udp_counters("/proc/self/net/snmp");
    const UdpCounters srv0 = udp_counters(server_snmp);
    const uint64_t backlog0 = backlog_drops();
    const double cpu0 = cpu_seconds(opt.pids);
    const auto threads0 = opt.pids.empty() ? std::map<int, double>() : bench::thread_cpu_seconds(opt.pids[0]);
    const double w0 = now_ms();
    g_window.store(1);
    std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
    g_window.store(2);
    const double w1 = now_ms();
    const double cpu1 = cpu_seconds(opt.pids);
    // the busiest thread of the first pid: ours, the stream's relay thread
    double busiest = 0;
    if (!opt.pids.empty())
        for (const auto& [tid, s] : bench::thread_cpu_seconds(opt.pids[0])) {
            auto it = threads0.find(tid);
            // A thread born during the window has no first reading, so its whole time counts.
            busiest = std::max(busiest, s - (it == threads0.end() ? 0.0 : it->second));
        }
    const UdpCounters mine1 = udp_counters("/proc/self/net/snmp");
    const UdpCounters srv1 = udp_counters(server_snmp);
    const uint64_t backlog1 = backlog_drops();
    // The workers must be joined before the peers are read: their figures are plain fields, and
    // the join is what makes the last writes visible here.
    g_stop.store(true);
    for (auto& w : workers) w->thread.join();
    const double window = (w1 - w0) / 1000.0;

    int connected = 0, lossless = 0, failed = 0, in_ice = 0, in_dtls = 0, behind = 0;
    double lag_max = 0;
    uint64_t packets = 0, bytes = 0, gaps = 0, dec_ok = 0, dec_fail = 0;
    std::vector<double> ttfp;
    std::string first_why;
    for (auto& w : workers)
        for (auto& pp : w->peers) {
            Peer& p = *pp;
            if (p.state == Peer::failed) {
                ++failed;
                if (first_why.empty()) first_why = p.why;
            }
            if (p.t_first >= 0) ttfp.push_back(p.t_first);
            if (p.state == Peer::media) ++connected;
            if (p.state == Peer::ice) ++in_ice;
            if (p.state == Peer::dtls) ++in_dtls;
            packets += p.packets;
            bytes += p.bytes;
            gaps += p.gaps;
            dec_ok += p.dec_ok;
            dec_fail += p.dec_fail;
            // lossless: playing through the whole window, nothing missing,
            // every sampled packet authentic, still receiving at its end and
            // not falling half a second behind the media's time
            const double lag = p.lag_ms();
            lag_max = std::max(lag_max, lag);
            if (p.counted && lag > 500) ++behind;
            if (p.counted && p.state == Peer::media && p.packets > 0 && p.gaps == 0 && p.dec_fail == 0 &&
                w1 - p.t_last_rx < 1000 && lag <= 500)
                ++lossless;
        }
    // ended cleanly, so the next step starts on an idle server
    std::vector<std::thread> enders;
    // One ending thread per worker, as each request can wait up to 5 seconds and a single thread
    // would add all of them up.
    for (auto& w : workers)
        enders.emplace_back([&w, &u] {
            for (auto& p : w->peers) end_peer(*p, u);
        });
    for (auto& t : enders) t.join();
    std::sort(ttfp.begin(), ttfp.end());
    // The index is cut down to a whole number, so of 10 sorted values the 95th percentile is index
    // 8, from 8.55. With no player served it gives -1.
    auto pct = [&](double q) { return ttfp.empty() ? -1.0 : ttfp[size_t(q * double(ttfp.size() - 1))]; };
    const double cpu = cpu1 - cpu0;
    const double gb = double(bytes) / 1e9;
    // The output is split at spaces by whoever reads it, so the reason must be a single word.
    std::replace(first_why.begin(), first_why.end(), ' ', '_');
    // The rate per player divides by the players asked for, not those connected: 75000000 bytes in
    // 30 seconds over 10 players is 2.00. Without received bytes the CPU cost per gigabyte prints
    // as -1.
    std::printf("players=%d connected=%d lossless=%d failed=%d packets=%llu gaps=%llu window_s=%.2f bytes=%llu "
                "mbit_per_player=%.2f cpu_s=%.2f cpu_s_per_gb=%.3f ttfp_ms_p50=%.0f ttfp_ms_p95=%.0f ttfp_ms_max=%.0f "
                "decrypted=%llu decrypt_failed=%llu setup_s=%.1f waiting_ice=%d waiting_dtls=%d behind=%d lag_ms_max=%.0f "
                "busiest_thread_cpu=%.2f rcv_rcvbuf_errors=%llu rcv_in_errors=%llu srv_sndbuf_errors=%llu srv_rcvbuf_errors=%llu backlog_drops=%llu%s%s\n",
                opt.players, connected, lossless, failed, (unsigned long long)packets, (unsigned long long)gaps, window,
                (unsigned long long)bytes, bytes * 8.0 / 1e6 / window / std::max(1, opt.players), cpu,
                gb > 0 ? cpu / gb : -1.0, pct(0.5), pct(0.95), pct(1.0), (unsigned long long)dec_ok,
                (unsigned long long)dec_fail, setup_s, in_ice, in_dtls, behind, lag_max,
                busiest / std::max(0.001, window), (unsigned long long)(mine1.rcvbuf - mine0.rcvbuf), (unsigned long long)(mine1.in_errors - mine0.in_errors),
                (unsigned long long)(srv1.sndbuf - srv0.sndbuf), (unsigned long long)(srv1.rcvbuf - srv0.rcvbuf),
                (unsigned long long)(backlog1 - backlog0), first_why.empty() ? "" : " first_failure=", first_why.c_str());
    // Failed or lossy players do not change the exit code; they show in the printed figures alone.
    return 0;
}

// ---- capture file: records of kind (0 audio, 1 video), u32 media time in
// microseconds, u16 length, the RTP packet

struct Record {
    uint8_t kind;
    uint32_t t_us;
    std::string rtp;
};

int run_capture(const Options& opt) {
    int fds[2];
    // Index 0 is audio and 1 is video through the whole function, the same numbering as the kind
    // stored in the file.
    const int ports[2] = {opt.audio_port, opt.video_port};
    for (int k = 0; k < 2; ++k) {
        fds[k] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int buf = 64 << 20;
        if (setsockopt(fds[k], SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
            setsockopt(fds[k], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(ports[k]));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fds[k], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("rtc_load: bind");
            return 1;
        }
    }
    // Flushed at once, so a script can wait for this line and start the sender when both ports are
    // bound. Packets sent earlier would be lost.
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<Record> recs;
    bool started[2] = {false, false};
    uint32_t ts0[2] = {0, 0};
    uint16_t last[2] = {0, 0};
    uint64_t gaps = 0;
    const double clock[2] = {48000.0, 90000.0};
    const double t_end = now_ms() + opt.seconds * 1000.0;
    double t_idle = -1;
    pollfd pf[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    while (now_ms() < t_end) {
        // The idle time starts with the first packet, so a slow sender is waited for up to the
        // full duration. After that, two seconds of silence end the recording.
        if (t_idle > 0 && now_ms() - t_idle > 2000) break;
        if (poll(pf, 2, 100) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (!(pf[k].revents & POLLIN)) continue;
            uint8_t b[2048];
            ssize_t n = recv(fds[k], b, sizeof b, 0);
            if (n < 12 || (b[1] >= 192 && b[1] <= 223)) continue;
            t_idle = now_ms();
            const uint16_t seq = uint16_t(b[2] << 8 | b[3]);
            const uint32_t ts = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
            if (!started[k]) {
                started[k] = true;
                // Each stream's time starts at its own first packet, because the two RTP clocks
                // begin at unrelated values.
                ts0[k] = ts;
            } else if (uint16_t(last[k] + 1) != seq) {
                ++gaps;
            }
            last[k] = seq;
            // Ticks to microseconds by the stream's clock: 3000 video ticks at 90000 a second
            // become 33333.
            recs.push_back({uint8_t(k), uint32_t(double(uint32_t(ts - ts0[k])) * 1e6 / clock[k]),
                            std::string(reinterpret_cast<char*>(b), size_t(n))});
        }
    }
    // A capture with a hole would show up as loss in each replay, so nothing is written unless
    // both streams came through complete.
    if (gaps || !started[0] || !started[1]) {
        std::fprintf(stderr, "rtc_load: capture incomplete (%llu gaps)\n", (unsigned long long)gaps);
        return 1;
    }
    // The packets of one video frame share a timestamp. The stable sort keeps them in the order
    // they arrived, while audio and video are merged by time.
    std::stable_sort(recs.begin(), recs.end(), [](const Record& a, const Record& b) { return a.t_us < b.t_us; });
    std::ofstream f(opt.capture, std::ios::binary);
    for (const Record& r : recs) {
        uint8_t h[7] = {r.kind};
        put32(h + 1, r.t_us);
        put16(h + 5, uint16_t(r.rtp.size()));
        f.write(reinterpret_cast<const char*>(h), 7);
        f.write(r.rtp.data(), std::streamsize(r.rtp.size()));
    }
    std::printf("packets=%zu\n", recs.size());
    return f ? 0 : 1;
}

bool read_capture(const std::string& path, std::vector<Record>& out) {
    std::ifstream f(path, std::ios::binary);
    uint8_t h[7];
    while (f.read(reinterpret_cast<char*>(h), 7)) {
        Record r;
        r.kind = h[0];
        r.t_us = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
        r.rtp.resize(size_t(h[5] << 8 | h[6]));
        // run_publisher rewrites the first 12 bytes of each packet, so a shorter one makes the
        // file invalid, as does one cut off before its end.
        if (r.rtp.size() < 12 || !f.read(r.rtp.data(), std::streamsize(r.rtp.size()))) return false;
        out.push_back(std::move(r));
    }
    return !out.empty();
}

int run_publisher(const Options& opt, const Identity& id) {
    std::vector<Record> recs;
    if (!read_capture(opt.publish, recs)) {
        std::fprintf(stderr, "rtc_load: cannot read %s\n", opt.publish.c_str());
        return 1;
    }
    Url u;
    if (!parse_url(opt.url, u)) return 2;
    Peer p;
    p.kind = Kind::whip;
    if (!signal_peer(p, id, u, 0)) {
        std::fprintf(stderr, "rtc_load: publish failed: %s\n", p.why.c_str());
        return 1;
    }
    // Serves the connection for up to wait_ms: reads all that has arrived, then runs the timers.
    // It is the publisher's one way to advance ICE and DTLS and to stay connected while it waits
    // for the next packet.
    auto pump = [&](int wait_ms) {
        pollfd pf{p.fd, POLLIN, 0};
        if (poll(&pf, 1, wait_ms) > 0) {
            uint8_t b[2048];
            ssize_t n;
            while ((n = recv(p.fd, b, sizeof b, MSG_DONTWAIT)) > 0) on_datagram(p, id, b, size_t(n), 0, false);
        }
        tick(p);
    };
    while (p.state != Peer::media && p.state != Peer::failed && now_ms() - p.t_start < 20000) pump(10);
    if (p.state != Peer::media) {
        std::fprintf(stderr, "rtc_load: publisher not connected: %s\n", p.why.c_str());
        return 1;
    }
    // one loop of the capture lasts its last packet's time plus a frame
    const uint32_t loop_us = recs.back().t_us + 33333;
    const double clock[2] = {48000.0, 90000.0};
    uint16_t seq[2] = {0, 0};
    const uint32_t ssrc[2] = {1111, 2222};
    const double t0 = now_ms() + 100;
    const double t_end = now_ms() + opt.seconds * 1000.0;
    uint64_t sent = 0, bytes = 0;
    uint8_t buf[2048];
    for (uint64_t loop = 0; now_ms() < t_end; ++loop) {
        for (const Record& r : recs) {
            // Reckoned from the start rather than from the previous packet, so delays do not add
            // up. With a 10-second loop, a packet at 0.5 s is due 20500 ms after t0 in the third
            // round.
            const double due = t0 + (double(loop) * loop_us + r.t_us) / 1000.0;
            // A packet that is already due skips the wait, so a sender that fell behind catches up
            // at once. Below one millisecond the wait is 0, which polls until the time comes.
            for (double t = now_ms(); t < due; t = now_ms()) pump(std::max(0, int(due - t)));
            if (now_ms() >= t_end || g_stop.load()) break;
            memcpy(buf, r.rtp.data(), r.rtp.size());
            // Keeps the marker bit, which ends a video frame, and replaces the recorded payload
            // type with the offered one.
            buf[1] = uint8_t((buf[1] & 0x80) | (r.kind ? 96 : 111));
            put16(buf + 2, seq[r.kind]++);
            const uint32_t ts = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
            // The timestamp moves on by the length of the rounds already played: 10 seconds add
            // 480000 for audio and 900000 for video. The player then sees one unbroken stream
            // instead of a jump back.
            put32(buf + 4, ts + uint32_t(double(loop) * loop_us * clock[r.kind] / 1e6));
            put32(buf + 8, ssrc[r.kind]);
            int n = int(r.rtp.size());
            // Encrypts in place and raises n by the tag it appends, so the size for sending is the
            // new one.
            if (srtp_protect(p.out, buf, &n) != srtp_err_status_ok) continue;
            send(p.fd, buf, size_t(n), 0);
            ++sent;
            bytes += size_t(n);
        }
        if (g_stop.load()) break;
    }
    end_peer(p, u);
    std::printf("sent=%llu bytes=%llu\n", (unsigned long long)sent, (unsigned long long)bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--capture") opt.capture = v;
        else if (k == "--publish") opt.publish = v;
        else if (k == "--url") opt.url = v;
        else if (k == "--janus") opt.janus = v;
        else if (k == "--mount") opt.mount = std::atoi(v.c_str());
        else if (k == "--video-port") opt.video_port = std::atoi(v.c_str());
        else if (k == "--audio-port") opt.audio_port = std::atoi(v.c_str());
        else if (k == "--players") opt.players = std::atoi(v.c_str());
        else if (k == "--threads") opt.threads = std::atoi(v.c_str());
        else if (k == "--warmup") opt.warmup = std::atof(v.c_str());
        else if (k == "--seconds") opt.seconds = std::atof(v.c_str());
        else if (k == "--sample") opt.sample = std::atoi(v.c_str());
        else if (k == "--pid") opt.pids.push_back(std::atoi(v.c_str()));
        else {
            std::fprintf(stderr, "rtc_load: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    // a socket per player
    rlimit nofile{};
    // Raises the soft limit on open files to the hard one, which needs no privilege.
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    std::signal(SIGPIPE, SIG_IGN);
    // The handler only stores to an atomic flag, which is all that may be done here; the loops
    // notice it on their next turn.
    std::signal(SIGTERM, [](int) { g_stop.store(true); });
    std::signal(SIGINT, [](int) { g_stop.store(true); });
    // Recording needs neither libsrtp nor a certificate, so it branches off before both are set
    // up. For the other modes srtp_init has to run before any session is created.
    if (!opt.capture.empty() && opt.publish.empty()) return run_capture(opt);
    if (srtp_init() != srtp_err_status_ok) return 1;
    Identity id;
    if (!make_identity(id)) {
        std::fprintf(stderr, "rtc_load: no DTLS identity\n");
        return 1;
    }
    if (!opt.publish.empty()) return run_publisher(opt, id);
    if (opt.players > 0) return run_players(opt, id);
    std::fprintf(stderr, "rtc_load: --capture, --publish or --players\n");
    return 2;
}
