/*
 * Converts between host text, socket addresses and "host:port" strings, tells local, LAN and
 * blocked peers apart, and wraps common socket options and polling. Text goes through resolve()
 * into a sockaddr_storage, and IPv4-mapped IPv6 is reduced to plain IPv4 before local or blocked
 * peers are looked up. Three pieces of state are shared: the interface snapshot behind
 * g_localMutex, the four block lists behind s_mutexBlack, and s_allAddr, which has no lock here.
 * load_all_ip() has to run before the get_host_ip() family returns anything, while the local-peer
 * test loads its own snapshot on first use. Ports go in as host order and come out of addr2port()
 * in network order.
 */
#include "net/address.h"

#include "core/platform.h"
#include "net/sock_os.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/config.h"
#include "core/log.h"

namespace {

// The family str2addr() insists on and sockets are opened with; it has to agree with initaddr(),
// which picks its wildcard by the same setting.
int configured_family() { return Config::mHasIPv6 ? AF_INET6 : AF_INET; }

// Takes the first result of the wanted family. The query itself is AF_UNSPEC and the filtering
// happens in the loop, so a host with only IPv4 addresses fails when AF_INET6 is wanted.
// getaddrinfo may wait on DNS.
bool resolve(const char* host, int want, sockaddr_storage& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    bool found = false;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        bool ok = want == AF_UNSPEC || (want == AF_INET ? ai->ai_family == AF_INET
                                                        : ai->ai_family != AF_INET);
        if (!ok || !ai->ai_addr) continue;
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        // Copies only the length of the result and leaves the rest of `out` as it was, which is
        // why callers pass a zeroed structure.
        size_t n = std::min<size_t>(ai->ai_addrlen, sizeof(out));
        memcpy(&out, ai->ai_addr, n);
        found = true;
        break;
    }
    freeaddrinfo(res);
    return found;
}

// Takes the port in host order, the opposite of what addr2port() returns. An address of another
// family is left unchanged.
void set_port(sockaddr_storage& a, uint16_t port_host) {
    if (a.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(port_host);
    else if (a.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(port_host);
}

// address bytes only, the port not counting
bool same_host(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                      &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
    return false;
}

// Interface addresses of every family for the local-peer test, read once and
// replaced whole, so readers on any thread see one consistent list.
std::mutex g_localMutex;
std::shared_ptr<const std::vector<sockaddr_storage>> g_localAddr;

std::shared_ptr<const std::vector<sockaddr_storage>> read_local_addr() {
    auto list = std::make_shared<std::vector<sockaddr_storage>>();
    Ferrolite::os_local_addresses(*list);
    return list;
}

// The returned pointer keeps its snapshot alive, so a caller can go on reading it without the lock
// while load_local_addr() puts a new one in place.
std::shared_ptr<const std::vector<sockaddr_storage>> local_addr() {
    std::lock_guard<std::mutex> g(g_localMutex);
    if (!g_localAddr) g_localAddr = read_local_addr();
    return g_localAddr;
}

// Accepts numeric addresses only and never asks DNS. `out` is zeroed first, so the port is 0 and
// callers may pass an uninitialised structure.
bool parse_numeric(const std::string& host, sockaddr_storage& out, bool v6) {
    out = sockaddr_storage{};
    if (host.empty()) return false;
    if (v6) {
        // inet_pton takes no zone suffix, so fe80::1%eth0 is cut to fe80::1; without a '%' the
        // whole text is kept.
        std::string h = host.substr(0, host.find('%'));
        auto& s6 = reinterpret_cast<sockaddr_in6&>(out);
        if (inet_pton(AF_INET6, h.c_str(), &s6.sin6_addr) != 1) return false;
        s6.sin6_family = AF_INET6;
        return true;
    }
    auto& s4 = reinterpret_cast<sockaddr_in&>(out);
    if (inet_pton(AF_INET, host.c_str(), &s4.sin_addr) != 1) return false;
    s4.sin_family = AF_INET;
    return true;
}

bool valid_port_text(const std::string& p) {
    // Five characters at most keep std::stoul from throwing on a huge number; 65536 passes this
    // test and is refused by the range check below.
    if (p.empty() || p.size() > 5) return false;
    for (char c : p)
        if (c < '0' || c > '9') return false;
    return std::stoul(p) <= 65535;
}

std::once_flag g_blackOnce;
// The mutex needs init() before its first lock, and call_once does that exactly once whichever
// thread comes first. Lock through this function, not through s_mutexBlack directly.
JMutex& black_lock() {
    std::call_once(g_blackOnce, [] { Ferrolite::s_mutexBlack.init(); });
    return Ferrolite::s_mutexBlack;
}

// Answers true for a peer that is neither IPv4 nor IPv6, so such a peer is treated as blocked. A
// mapped peer is unmapped first and therefore checked against the IPv4 list.
bool black_test(const sockaddr_storage& peer, Ferrolite::black_list& v4, Ferrolite::black_list& v6) {
    CAutoLock guard(black_lock());
    sockaddr_storage a;
    Ferrolite::addr_unmap(peer, a);
    if (a.ss_family != AF_INET && a.ss_family != AF_INET6) return true;
    Ferrolite::black_list& list = a.ss_family == AF_INET ? v4 : v6;
    if (list.empty()) return false;
    // Entries made by black_insert() carry port 0, so the peer's own port is cleared before the
    // lookup.
    set_port(a, 0);
    return list.contains(a);
}

}  // namespace

uint32_t str_ip4(const char* host) { return Ferrolite::str_ip4(host); }

namespace Ferrolite {

// Filled by load_all_ip() with non-LAN addresses ahead of LAN ones; get_host_ip() relies on that
// order when it falls back to the front.
std::deque<net_card> s_allAddr;

// Guards the four lists below and is initialised on first use by black_lock().
JMutex s_mutexBlack;
black_list s_tcp4Black;
black_list s_tcp6Black;
black_list s_udp4Black;
black_list s_udp6Black;

uint32_t str_ip4(const char* host) {
    if (!host || !*host) return 0;
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) == 1) return a.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return 0;
    uint32_t v = 0;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            v = reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(res);
    return v;
}

uint32_t str_ip4(const std::string& host) { return str_ip4(host.c_str()); }

bool lan_ip4(uint32_t addr) {
    uint32_t h = ntohl(addr);
    return (h >> 24) == 10 || (h >> 20) == 0xAC1 || (h >> 16) == 0xC0A8 || (h >> 24) == 0 ||
           h == 0x7F000001;
}

bool lan_ip4(const char* host) { return lan_ip4(str_ip4(host)); }
bool lan_ip4(const std::string& host) { return lan_ip4(str_ip4(host.c_str())); }

// Loopback, meaning all of 127.x.x.x and ::1, is local whatever `own` holds; other addresses must
// match an entry by address bytes, ports ignored. Both sides are unmapped, so a mapped peer on a
// dual-stack socket matches an IPv4 interface.
bool is_local_addr(const sockaddr_storage& addr, const std::vector<sockaddr_storage>& own) {
    sockaddr_storage a;
    addr_unmap(addr, a);
    if (a.ss_family == AF_INET) {
        if ((ntohl(reinterpret_cast<sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127) return true;
    } else if (a.ss_family == AF_INET6) {
        if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6&>(a).sin6_addr)) return true;
    } else {
        return false;
    }
    for (const auto& o : own) {
        sockaddr_storage b;
        addr_unmap(o, b);
        if (same_host(a, b)) return true;
    }
    return false;
}

bool is_localhost_ip(const sockaddr_storage& addr) { return is_local_addr(addr, *local_addr()); }

// Copies as many bytes as the family calls for, so `addr` must point to a complete sockaddr_in or
// sockaddr_in6.
bool is_localhost_ip(const sockaddr* addr) {
    if (!addr) return false;
    sockaddr_storage s{};
    if (addr->sa_family == AF_INET)
        memcpy(&s, addr, sizeof(sockaddr_in));
    else if (addr->sa_family == AF_INET6)
        memcpy(&s, addr, sizeof(sockaddr_in6));
    else
        return false;
    return is_localhost_ip(s);
}

bool is_localhost_ip(const std::string& text) {
    if (text.empty()) return false;
    sockaddr_storage s;
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        std::string rest = text.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !valid_port_text(rest.substr(1)))) return false;
        if (!parse_numeric(text.substr(1, close - 1), s, true)) return false;
        return is_localhost_ip(s);
    }
    size_t colons = std::count(text.begin(), text.end(), ':');
    // Two or more colons without brackets can only be a bare IPv6 address, so no port is split
    // off.
    if (colons > 1) {
        if (!parse_numeric(text, s, true)) return false;
        return is_localhost_ip(s);
    }
    std::string host = text;
    if (colons == 1) {
        size_t c = text.find(':');
        if (!valid_port_text(text.substr(c + 1))) return false;
        host = text.substr(0, c);
    }
    if (!parse_numeric(host, s, false)) return false;
    return is_localhost_ip(s);
}

bool is_localhost_ip(const char* text) { return text && is_localhost_ip(std::string(text)); }

void load_local_addr() {
    // The interfaces are read before the lock is taken, so threads testing peers wait only for the
    // pointer swap.
    auto fresh = read_local_addr();
    std::lock_guard<std::mutex> g(g_localMutex);
    g_localAddr = std::move(fresh);
}

// Follows the configured family, because str2addr() accepts no other: with IPv6 switched off even
// "::1" gives false. Empty text becomes the wildcard and so gives true when IPv6 is on.
bool isipv6addr(const char* host) {
    if (!host) return false;
    sockaddr_storage a;
    return str2addr(host, 0, a) && a.ss_family == AF_INET6;
}

// Sets family, port and wildcard address and nothing else; callers zero the structure first so
// that the remaining fields are defined.
void initaddr(sockaddr_storage& addr) {
    if (Config::mHasIPv6) {
        auto& s6 = reinterpret_cast<sockaddr_in6&>(addr);
        s6.sin6_family = AF_INET6;
        s6.sin6_port = 0;
        s6.sin6_addr = in6addr_any;
    } else {
        auto& s4 = reinterpret_cast<sockaddr_in&>(addr);
        s4.sin_family = AF_INET;
        s4.sin_port = 0;
        s4.sin_addr.s_addr = htonl(INADDR_ANY);
    }
}

bool isinitaddr(const sockaddr_storage& addr) {
    return (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) && addr2port(addr) == 0;
}

// Network order, so apply ntohs() before printing it or passing it to set_port(). On a
// little-endian machine port 80 (0x0050) would otherwise read as 0x5000, which is 20480.
uint16_t addr2port(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(addr).sin_port;
    if (addr.ss_family == AF_INET6) return reinterpret_cast<const sockaddr_in6&>(addr).sin6_port;
    return 0;
}

socklen_t addrlength(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return sizeof(sockaddr_in);
    if (addr.ss_family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

uint64_t addr2key(const sockaddr_storage& addr, bool flag) {
    uint64_t key = flag ? 0 : 1;
    if (addr.ss_family == AF_INET) {
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(addr);
        key |= static_cast<uint64_t>(ntohs(s4.sin_port)) << 48;
        key |= static_cast<uint64_t>(ntohl(s4.sin_addr.s_addr)) << 16;
    } else if (addr.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(addr);
        const uint8_t* b = s6.sin6_addr.s6_addr;
        uint32_t fold = 0;
        // Folds the 16 address bytes into 32 bits by XOR of four words, built byte by byte so that
        // the key does not depend on the machine's byte order. For 2001:db8::1 the words
        // 0xB80D0120 and 0x01000000 give 0xB90D0120.
        for (int i = 0; i < 4; ++i)
            fold ^= static_cast<uint32_t>(b[4 * i]) | static_cast<uint32_t>(b[4 * i + 1]) << 8 |
                    static_cast<uint32_t>(b[4 * i + 2]) << 16 |
                    static_cast<uint32_t>(b[4 * i + 3]) << 24;
        key |= static_cast<uint64_t>(ntohs(s6.sin6_port)) << 48;
        key |= static_cast<uint64_t>(fold) << 16;
        // Address bytes 2 and 3 fill bits 2-15; the mask leaves bit 0 for the flag and bit 1 for
        // the IPv6 mark set next.
        key |= static_cast<uint64_t>(b[2] + 256u * b[3]) & 0xFFFCu;
        key |= 2;
    }
    return key;
}

// A null or empty host means the wildcard address, ready for bind. `port` is in host order. On
// failure `addr` is left all zero, so its family is neither IPv4 nor IPv6.
bool str2addr(const char* host, uint16_t port, sockaddr_storage& addr) {
    memset(&addr, 0, sizeof(addr));
    if (!host || !*host) {
        initaddr(addr);
        set_port(addr, port);
        return true;
    }
    if (!resolve(host, configured_family(), addr)) {
        memset(&addr, 0, sizeof(addr));
        return false;
    }
    set_port(addr, port);
    return true;
}

bool str2addr(const std::string& host, uint16_t port, sockaddr_storage& addr) {
    return str2addr(host.c_str(), port, addr);
}

// Unlike str2addr() it refuses an empty host and takes the first IPv4 or IPv6 result whatever the
// configuration says. A mapped result is stored as plain IPv4, the form in which black_test()
// looks peers up.
bool str2addr_any(const char* host, uint16_t port, sockaddr_storage& addr) {
    memset(&addr, 0, sizeof(addr));
    if (!host || !*host) return false;
    sockaddr_storage r{};
    if (!resolve(host, AF_UNSPEC, r)) return false;
    addr_unmap(r, addr);
    set_port(addr, port);
    return true;
}

// Gives an empty string for any family but the two, which includes the zeroed address that
// sock_local() and sock_remote() return on failure.
std::string addr2str(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = {0};
    uint16_t port = ntohs(addr2port(addr));
    if (addr.ss_family == AF_INET) {
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof(text)))
            return std::string();
    } else if (addr.ss_family == AF_INET6) {
        if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof(text)))
            return std::string();
    } else {
        return std::string();
    }
    return std::string(text) + ":" + std::to_string(port);
}

sockaddr_storage sock_local(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) a = sockaddr_storage{};
    return a;
}

sockaddr_storage sock_remote(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) a = sockaddr_storage{};
    return a;
}

std::string sock_str_local(int fd) { return addr2str(sock_local(fd)); }
std::string sock_str_remote(int fd) { return addr2str(sock_remote(fd)); }

bool addr_unmap(const sockaddr_storage& in, sockaddr_storage& out) {
    if (in.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(in);
        if (IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr)) {
            // Built in a separate structure because `in` and `out` may be the same object, and
            // writing straight to `out` would overwrite the bytes still to be read.
            sockaddr_storage m{};
            auto& s4 = reinterpret_cast<sockaddr_in&>(m);
            s4.sin_family = AF_INET;
            s4.sin_port = s6.sin6_port;
            memcpy(&s4.sin_addr, s6.sin6_addr.s6_addr + 12, 4);
            out = m;
            return true;
        }
    }
    if (&out != &in) out = in;
    return false;
}

// For IP addresses only family, port and address bytes count, so padding and the IPv6 scope or
// flow fields cannot make equal peers differ. Other families are compared byte for byte over the
// whole structure.
bool addr_equal(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET || a.ss_family == AF_INET6)
        return addr2port(a) == addr2port(b) && same_host(a, b);
    return memcmp(&a, &b, sizeof(a)) == 0;
}

// The caller holds black_lock(). Entries are stored with port 0 and keyed with a false flag, so
// one entry covers every port of a host. False when the text does not resolve.
bool black_insert(const char* text, black_list& v4, black_list& v6) {
    sockaddr_storage a;
    if (!str2addr_any(text, 0, a)) return false;
    black_list& list = a.ss_family == AF_INET ? v4 : v6;
    list.insert(a, addr2key(a, false));
    return true;
}

bool add_tcp_black(const char* text) {
    CAutoLock guard(black_lock());
    return black_insert(text, s_tcp4Black, s_tcp6Black);
}

bool add_udp_black(const char* text) {
    CAutoLock guard(black_lock());
    return black_insert(text, s_udp4Black, s_udp6Black);
}

// The key flag of the UDP test no longer matters: every list keys its
// entries the same way and confirms the full address.
bool is_tcp_filter(const sockaddr_storage& peer) { return black_test(peer, s_tcp4Black, s_tcp6Black); }
bool is_udp_filter(const sockaddr_storage& peer) { return black_test(peer, s_udp4Black, s_udp6Black); }

// The previous list comes back in `list`, so a caller can build the new one without the lock and
// dispose of the old one after it is released. Entries should have port 0, as black_insert() makes
// them.
void swap_tcp4_black(black_list& list) {
    CAutoLock guard(black_lock());
    s_tcp4Black.swap(list);
}
void swap_tcp6_black(black_list& list) {
    CAutoLock guard(black_lock());
    s_tcp6Black.swap(list);
}
void swap_udp4_black(black_list& list) {
    CAutoLock guard(black_lock());
    s_udp4Black.swap(list);
}
void swap_udp6_black(black_list& list) {
    CAutoLock guard(black_lock());
    s_udp6Black.swap(list);
}

// an IPv6 host is bracketed, so that the port can be told from it
std::string to_server(const std::string& host, uint16_t port) {
    if (host.find(':') != std::string::npos && host.front() != '[')
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::string to_server(const std::string& host, uint16_t port, const std::deque<std::string>& hosts) {
    std::string out = to_server(host, port);
    bool first = true;
    for (const auto& h : hosts) {
        if (h == host) continue;
        out += first ? ";" : "&";
        out += h;
        first = false;
    }
    return out;
}

// The first non-empty entry becomes the main host and those after it the alternatives; if every
// entry is empty the result is empty.
std::string to_server(const std::deque<std::string>& hosts, uint16_t port) {
    auto it = std::find_if(hosts.begin(), hosts.end(), [](const std::string& h) { return !h.empty(); });
    if (it == hosts.end()) return std::string();
    std::deque<std::string> alts(it + 1, hosts.end());
    return to_server(*it, port, alts);
}

// Offers this machine's addresses from s_allAddr as alternatives. `exclusion` is searched as plain
// text, so an address is dropped when it occurs anywhere in it. With an empty `host` the first
// address left takes its place, and the result is empty if none is left.
std::string to_server(const std::string& host, uint16_t port, const std::string& exclusion) {
    std::deque<std::string> locals;
    get_host_ip(locals);
    std::deque<std::string> alts;
    for (const auto& l : locals)
        if (exclusion.find(l) == std::string::npos) alts.push_back(l);
    if (!host.empty()) return to_server(host, port, alts);
    if (alts.empty()) return std::string();
    std::string h = alts.front();
    alts.pop_front();
    return to_server(h, port, alts);
}

namespace {
uint16_t port_text(const std::string& text, size_t from) {
    uint32_t v = 0;
    for (size_t i = from; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    return static_cast<uint16_t>(v);
}

// The ':' before the port: after the ']' of a bracketed IPv6 host, else the
// first one.
size_t port_colon(const std::string& text) {
    if (text.empty() || text[0] != '[') return text.find(':');
    const size_t rb = text.find(']');
    // A bracketed host must be closed and followed at once by ':'; for "[::1]:80" the result is 5.
    // Otherwise npos makes from_server() fail.
    if (rb == std::string::npos || rb + 1 >= text.size() || text[rb + 1] != ':') return std::string::npos;
    return rb + 1;
}

std::string unbracket(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}
}  // namespace

// On failure `host` and `port` keep their old values. Alternatives after a ';' are ignored.
bool from_server(const std::string& text, std::string& host, uint16_t& port) {
    size_t c = port_colon(text);
    if (c == std::string::npos) return false;
    host = unbracket(text.substr(0, c));
    port = port_text(text, c + 1);
    return true;
}

// Appends to `hosts` without clearing it, main host first: "a:80;b&c" adds a, b and c and sets the
// port to 80. Nothing is changed when no port separator is found.
bool from_server(const std::string& text, std::deque<std::string>& hosts, uint16_t& port) {
    size_t c = port_colon(text);
    if (c == std::string::npos) return false;
    hosts.push_back(unbracket(text.substr(0, c)));
    port = port_text(text, c + 1);
    size_t semi = text.find(';', c + 1);
    if (semi == std::string::npos) return true;
    std::string alts = text.substr(semi + 1);
    size_t pos = 0;
    // to_server() writes ";&b" when its first alternative is empty; skipping that '&' avoids
    // adding an empty host.
    if (!alts.empty() && alts[0] == '&') pos = 1;
    // After a trailing '&' `pos` equals the size; the loop then runs once more, finds nothing to
    // add and ends.
    while (pos <= alts.size()) {
        size_t amp = alts.find('&', pos);
        if (amp == std::string::npos) {
            if (pos < alts.size()) hosts.push_back(unbracket(alts.substr(pos)));
            break;
        }
        hosts.push_back(unbracket(alts.substr(pos, amp - pos)));
        pos = amp + 1;
    }
    return true;
}

// Adds to `list` without clearing it, IPv4 cards only, and skips an address that cannot be
// printed.
bool get_all_ip(std::deque<net_card>& list) {
    std::vector<os_card> cards;
    os_interface_ip4(cards);
    for (os_card& c : cards) {
        char text[INET_ADDRSTRLEN] = {0};
        if (!inet_ntop(AF_INET, &c.addr.sin_addr, text, sizeof(text))) continue;
        net_card card;
        card.is_ipv6 = false;
        card.name = std::move(c.name);
        card.ip = text;
        if (lan_ip4(c.addr.sin_addr.s_addr))
            list.push_back(std::move(card));
        else
            list.push_front(std::move(card));
    }
    return true;
}

// Refreshes both address lists. s_allAddr is cleared and refilled without a lock, so no other
// thread may be using it during the call.
void load_all_ip() {
    s_allAddr.clear();
    get_all_ip(s_allAddr);
    load_local_addr();
}

void dump_all_ip(std::deque<std::string>& lines) {
    const std::string dashes(84, '-');
    lines.push_back(dashes);
    lines.push_back("                All IP list - current ip count is : " + std::to_string(s_allAddr.size()));
    lines.push_back(dashes);
    lines.push_back("    Index                    Name                                Address");
    int n = 1;
    for (const auto& c : s_allAddr) {
        std::string line = "    " + std::to_string(n++) + "                        " + c.name;
        // Pads the name column to 36 characters. Longer names take a fixed gap, since 36 minus
        // their size would wrap around as an unsigned value.
        line += c.name.size() > 36 ? std::string(8, ' ') : std::string(36 - c.name.size(), ' ');
        line += c.ip;
        lines.push_back(std::move(line));
    }
    lines.push_back(dashes);
}

net_card get_host_ip(int index) {
    if (index < 0 || static_cast<size_t>(index) >= s_allAddr.size()) return net_card{};
    return s_allAddr[static_cast<size_t>(index)];
}

// The first address containing `hint` wins. Failing that, it is the first card of the configured
// family, and failing that the front of the list. An empty hint is skipped because it would be
// found in every address.
std::string get_host_ip(const std::string& hint) {
    if (s_allAddr.empty()) return std::string();
    std::string candidate = s_allAddr.front().ip;
    bool replaced = false;
    for (const auto& c : s_allAddr) {
        if (!replaced && c.is_ipv6 == Config::mHasIPv6) {
            candidate = c.ip;
            replaced = true;
        }
        if (!hint.empty() && c.ip.find(hint) != std::string::npos) return c.ip;
    }
    return candidate;
}

void get_host_ip(std::deque<std::string>& list) {
    for (const auto& c : s_allAddr)
        if (std::find(list.begin(), list.end(), c.ip) == list.end()) list.push_back(c.ip);
}

// Compares whole addresses with `exclusion`, unlike the text search in to_server(). What `list`
// already holds stays and is not added twice.
void get_host_ip(std::deque<std::string>& list, const std::deque<std::string>& exclusion) {
    for (const auto& c : s_allAddr) {
        if (std::find(exclusion.begin(), exclusion.end(), c.ip) != exclusion.end()) continue;
        if (std::find(list.begin(), list.end(), c.ip) != list.end()) continue;
        list.push_back(c.ip);
    }
}

std::string get_all_host() {
    std::string out;
    for (const auto& c : s_allAddr) {
        if (!out.empty()) out += ";";
        out += c.ip;
    }
    return out;
}

// Type 1 is TCP and 2 is UDP; any other type reports the port as used. It tries a bind to the
// wildcard address and closes the socket again, so the answer holds only for that moment, and any
// bind failure, a lack of permission included, counts as used.
bool is_port_used(uint16_t port, int type) {
    int st = type == 1 ? SOCK_STREAM : type == 2 ? SOCK_DGRAM : -1;
    if (st < 0) return true;
#ifdef _WIN32
    // the port check of the Windows build asks about IPv4
    int fd = socket(AF_INET, st, 0);
#else
    int fd = socket(configured_family(), st, 0);
#endif
    if (fd < 0) return true;
    sockaddr_storage a{};
    initaddr(a);
    set_port(a, port);
    bool used = bind(fd, reinterpret_cast<sockaddr*>(&a), addrlength(a)) != 0;
    close_socket(fd);
    return used;
}

// A receive of 0 bytes means the peer has closed. Waiting data gives false, so a close behind
// unread bytes shows only after they are read. Would-block and interrupted are the normal errors
// of a live socket.
bool sock_is_closed(int fd) {
    char buf[32];
    ssize_t n = os_recv_nowait(fd, buf, sizeof(buf), true);
    if (n == 0) return true;
    if (n < 0) {
        const int e = sock_errno();
        return !sock_would_block(e) && !sock_interrupted(e);
    }
    return false;
}

bool set_sock_timeout(int fd, bool send, int ms) {
    if (fd == -1 || ms < 0) return false;
    return os_set_sock_timeout(fd, send, ms);
}

bool set_sock_nonblocking(int fd, bool on) {
    return set_nonblocking(fd, on) == 0;
}

// An interrupted poll starts again with the full timeout, so the total wait can exceed
// `timeout_ms`.
int sock_can_readwrite(int fd, bool write, int timeout_ms) {
    short want = write ? POLLOUT : POLLIN;
    pollfd p{};
    p.fd = fd;
    p.events = want;
    int r;
    do {
        p.revents = 0;
        r = os_poll(&p, 1, timeout_ms);
    } while (r < 0 && sock_interrupted(sock_errno()));
    if (r < 0) return kPollError;
    if (r == 0) return kPollTimeout;
    // The wanted event decides even if an error or hang-up is reported with it, so data left by a
    // closed peer can still be read; an error or hang-up alone gives kPollError.
    return (p.revents & want) ? kOkReady : kPollError;
}

// On kPollSome `fds` is replaced by the ready sockets; on timeout or error it is unchanged. At
// most the first 1024 are polled, and those beyond are not in the result either. An empty list
// returns kPollTimeout at once, without waiting.
int socks_can_readwrite(std::deque<int>& fds, bool write, int timeout_ms) {
    if (fds.empty()) return kPollTimeout;
    short want = write ? POLLOUT : POLLIN;
    size_t n = std::min<size_t>(fds.size(), 1024);
    std::vector<pollfd> ps(n);
    for (size_t i = 0; i < n; ++i) {
        ps[i] = pollfd{};
        ps[i].fd = fds[i];
        ps[i].events = want;
    }
    int r;
    do {
        for (auto& p : ps) p.revents = 0;
        r = os_poll(ps.data(), n, timeout_ms);
    } while (r < 0 && sock_interrupted(sock_errno()));
    if (r < 0) return kPollError;
    if (r == 0) return kPollTimeout;
    std::deque<int> ready;
    // Any event counts, errors and hang-ups included, so the caller meets the failure on its next
    // read or write. sock_can_readwrite() is stricter.
    for (const auto& p : ps)
        if (p.revents) ready.push_back(static_cast<int>(p.fd));
    fds.swap(ready);
    return kPollSome;
}

bool set_sock_buffer(int fd, bool send, int bytes) {
    if (bytes <= 0) return false;
    return set_sockopt(fd, SOL_SOCKET, send ? SO_SNDBUF : SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
}

// On means small writes are sent at once instead of being held back by Nagle's algorithm; it
// applies to TCP sockets only.
bool set_sock_nodelay(int fd, bool on) {
    int v = on ? 1 : 0;
    return set_sockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)) == 0;
}

bool set_sock_cork(int fd, bool on) {
    return os_set_sock_cork(fd, on);
}

// With `on` set and `seconds` 0, closing a TCP socket drops unsent data and resets the connection
// instead of ending it in order.
bool set_sock_linger(int fd, int on, int seconds) {
    linger l{};
    l.l_onoff = on;
    l.l_linger = seconds;
    return set_sockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0;
}

// Never blocks: a blocking socket would otherwise stall after a full chunk.
void read_all_data(int fd) {
    char buf[256];
    for (;;) {
        ssize_t n = os_recv_nowait(fd, buf, sizeof(buf), false);
        // A full chunk may have more behind it, while a shorter one ends the drain: 600 waiting
        // bytes are read as 256, 256 and 88. If exactly 256 were waiting, the next call reports
        // would-block and ends the loop quietly.
        if (n == static_cast<ssize_t>(sizeof(buf))) continue;
        if (n > 0) return;
        if (n == 0) {
            log_info("the fd( %s ) recv had been close by remote", std::to_string(fd).c_str());
            return;
        }
        const int e = sock_errno();
        if (sock_interrupted(e)) continue;
        if (!sock_would_block(e))
            log_error("the fd( %s ) recv had been abort( %s )", std::to_string(fd).c_str(),
                      std::to_string(e).c_str());
        return;
    }
}

}  // namespace Ferrolite
