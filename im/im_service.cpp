/*
 * Gives peers their identity: builds im_sock values, compares and hashes them as map keys, and
 * derives a host key and log text from the address. Comparison and hash must change together,
 * since equal peers have to hash alike. The clock and the escaping of client text for logs stand
 * apart.
 */
#include "im/im_service.h"

#include "core/platform.h"
#include <time.h>

#include <cstring>

#include "net/address.h"

namespace im {

im_sock im_sock::tcp(uint64_t conn, const sockaddr_storage& remote) {
    im_sock s;
    s.is_tcp = 1;
    s.conn = conn;
    s.addr = remote;
    return s;
}

im_sock im_sock::udp(const sockaddr_storage& sender) {
    im_sock s;
    s.is_tcp = 0;
    s.addr = sender;
    return s;
}

// Compares the fields that name an endpoint, not the whole storage, so differing padding bytes
// cannot split one sender into two. Other families fall back to all bytes.
static bool same_addr(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        auto& x = reinterpret_cast<const sockaddr_in&>(a);
        auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && x.sin6_scope_id == y.sin6_scope_id &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
    }
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// For TCP the address is ignored, so a peer carrying the connection id only still matches.
bool same_peer(const im_sock& a, const im_sock& b) {
    if (a.is_tcp != b.is_tcp) return false;
    if (a.is_tcp) return a.conn == b.conn;
    return same_addr(a.addr, b.addr);
}

// Xors and multiplies byte by byte over port and address. The IPv6 scope id is left out: peers
// differing only there share a hash and same_peer tells them apart.
size_t im_sock_hash::operator()(const im_sock& s) const {
    if (s.is_tcp) return std::hash<uint64_t>()(s.conn);
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    if (s.addr.ss_family == AF_INET) {
        auto& x = reinterpret_cast<const sockaddr_in&>(s.addr);
        mix(&x.sin_port, sizeof(x.sin_port));
        mix(&x.sin_addr, sizeof(x.sin_addr));
    } else if (s.addr.ss_family == AF_INET6) {
        auto& x = reinterpret_cast<const sockaddr_in6&>(s.addr);
        mix(&x.sin6_port, sizeof(x.sin6_port));
        mix(&x.sin6_addr, sizeof(x.sin6_addr));
    }
    return static_cast<size_t>(h);
}

std::string peer_host(const im_sock& s) {
    if (s.addr.ss_family == AF_INET) {
        auto& x = reinterpret_cast<const sockaddr_in&>(s.addr);
        return std::string(reinterpret_cast<const char*>(&x.sin_addr), sizeof(x.sin_addr));
    }
    if (s.addr.ss_family == AF_INET6) {
        auto& x = reinterpret_cast<const sockaddr_in6&>(s.addr);
        const auto* b = reinterpret_cast<const char*>(&x.sin6_addr);
        static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
        // A mapped address is ten zero bytes, two 0xff, then the IPv4 address, so its last four
        // bytes equal the key of a plain IPv4 peer.
        if (std::memcmp(b, kMapped, sizeof(kMapped)) == 0) return std::string(b + 12, 4);
        return std::string(b, sizeof(x.sin6_addr));
    }
    return {};
}

std::string peer_text(const im_sock& s) {
    if (s.is_tcp) return "tcp#" + std::to_string(s.conn) + " " + Ferrolite::addr2str(s.addr);
    return "udp " + Ferrolite::addr2str(s.addr);
}

int64_t im_steady_clock::now_ms() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250999999 ns give 5250: the fraction is cut, not rounded.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace im

namespace im {

std::string log_quote(std::string_view text, size_t max) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    const size_t n = text.size() < max ? text.size() : max;
    out.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, as \x5c, so a literal \x0a in the text cannot pass for an
        // escaped newline.
        if (c < 0x20 || c > 0x7e || c == '\\') {
            out += '\\';
            out += 'x';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

}  // namespace im
