#pragma once
// Address texts, records and 64-bit keys; the machine's own addresses; the
// address black lists and the socket-option wrappers.
#include "core/platform.h"

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/jmutex.h"

uint32_t str_ip4(const char* host);

namespace Ferrolite {

// one local interface address
struct net_card {
    bool is_ipv6{false};
    std::string name;
    std::string ip;
};

// Filled at socket start-up and only read afterwards; no lock.
extern std::deque<net_card> s_allAddr;

uint32_t str_ip4(const char* host);
uint32_t str_ip4(const std::string& host);
bool lan_ip4(uint32_t addr);
bool lan_ip4(const char* host);
bool lan_ip4(const std::string& host);

// Is the peer this machine? Whole-address comparison: 127.0.0.0/8, ::1, or one
// of the interface addresses; a v4-mapped peer counts as its IPv4 address.
bool is_localhost_ip(const sockaddr* addr);
bool is_localhost_ip(const sockaddr_storage& addr);
// Text: a bare address, "v4:port" or "[v6]:port". An unbracketed text with more
// than one ":" is a bare IPv6 address. Host names are not resolved.
bool is_localhost_ip(const char* text);
bool is_localhost_ip(const std::string& text);
// the comparison itself, against a given list of own addresses
bool is_local_addr(const sockaddr_storage& addr, const std::vector<sockaddr_storage>& own);
// re-read the interface addresses the local test compares with
void load_local_addr();

bool isipv6addr(const char* host);
void initaddr(sockaddr_storage& addr);
bool isinitaddr(const sockaddr_storage& addr);
uint16_t addr2port(const sockaddr_storage& addr);
socklen_t addrlength(const sockaddr_storage& addr);
uint64_t addr2key(const sockaddr_storage& addr, bool flag);
bool str2addr(const char* host, uint16_t port, sockaddr_storage& addr);
bool str2addr(const std::string& host, uint16_t port, sockaddr_storage& addr);
std::string addr2str(const sockaddr_storage& addr);
sockaddr_storage sock_local(int fd);
sockaddr_storage sock_remote(int fd);
std::string sock_str_local(int fd);
std::string sock_str_remote(int fd);

// A v4-mapped IPv6 record becomes the IPv4 record it carries (port kept);
// true when it was mapped. Any other record is copied unchanged.
bool addr_unmap(const sockaddr_storage& in, sockaddr_storage& out);
// family, port and address bytes equal
bool addr_equal(const sockaddr_storage& a, const sockaddr_storage& b);
// A numeric address or host name in whatever family it has (not only the
// configured one); v4-mapped texts give IPv4.
bool str2addr_any(const char* host, uint16_t port, sockaddr_storage& addr);

// Map keyed by addr2key that keeps the full address beside each value: a key
// hit counts only when family, port and address are equal, so peers whose
// keys collide stay apart.
template <class V>
class addr_key_map {
public:
    explicit addr_key_map(bool flag = false) : m_flag(flag) {}

    V* find(const sockaddr_storage& addr) {
        auto range = m_map.equal_range(addr2key(addr, m_flag));
        for (auto it = range.first; it != range.second; ++it)
            if (addr_equal(it->second.addr, addr)) return &it->second.value;
        return nullptr;
    }
    const V* find(const sockaddr_storage& addr) const {
        return const_cast<addr_key_map*>(this)->find(addr);
    }
    bool contains(const sockaddr_storage& addr) const { return find(addr) != nullptr; }

    // false (nothing changed) when the address is already present
    bool insert(const sockaddr_storage& addr, V value) {
        if (find(addr)) return false;
        m_map.emplace(addr2key(addr, m_flag), node{addr, std::move(value)});
        return true;
    }
    bool erase(const sockaddr_storage& addr) {
        auto range = m_map.equal_range(addr2key(addr, m_flag));
        for (auto it = range.first; it != range.second; ++it)
            if (addr_equal(it->second.addr, addr)) {
                m_map.erase(it);
                return true;
            }
        return false;
    }

    size_t size() const { return m_map.size(); }
    bool empty() const { return m_map.empty(); }
    void clear() { m_map.clear(); }
    void swap(addr_key_map& other) {
        m_map.swap(other.m_map);
        std::swap(m_flag, other.m_flag);
    }
    // f(const sockaddr_storage&, V&)
    template <class F>
    void for_each(F&& f) {
        for (auto& kv : m_map) f(kv.second.addr, kv.second.value);
    }

private:
    struct node {
        sockaddr_storage addr;
        V value;
    };
    std::unordered_multimap<uint64_t, node> m_map;
    bool m_flag;
};

// A black list: listed addresses with port 0, each held in its own family;
// the value is the address key (flag false).
using black_list = addr_key_map<uint64_t>;

// Guards the four lists; every access, lookups included, holds it.
extern JMutex s_mutexBlack;
extern black_list s_tcp4Black;
extern black_list s_tcp6Black;
extern black_list s_udp4Black;
extern black_list s_udp6Black;

// Put an address text (numeric or host name) into v4 or v6 by its own family.
// false when the text does not convert; nothing is locked.
bool black_insert(const char* text, black_list& v4, black_list& v6);
// The same into the running TCP or UDP lists, under s_mutexBlack.
bool add_tcp_black(const char* text);
bool add_udp_black(const char* text);

bool is_tcp_filter(const sockaddr_storage& peer);
bool is_udp_filter(const sockaddr_storage& peer);
void swap_tcp4_black(black_list& list);
void swap_tcp6_black(black_list& list);
void swap_udp4_black(black_list& list);
void swap_udp6_black(black_list& list);

// Server list text: "host:port[;alt&alt...]"
std::string to_server(const std::string& host, uint16_t port);
std::string to_server(const std::string& host, uint16_t port, const std::deque<std::string>& hosts);
std::string to_server(const std::deque<std::string>& hosts, uint16_t port);
std::string to_server(const std::string& host, uint16_t port, const std::string& exclusion);
bool from_server(const std::string& text, std::string& host, uint16_t& port);
bool from_server(const std::string& text, std::deque<std::string>& hosts, uint16_t& port);

// Local addresses
bool get_all_ip(std::deque<net_card>& list);
void load_all_ip();
void dump_all_ip(std::deque<std::string>& lines);
net_card get_host_ip(int index);
std::string get_host_ip(const std::string& hint);
void get_host_ip(std::deque<std::string>& list);
void get_host_ip(std::deque<std::string>& list, const std::deque<std::string>& exclusion);
std::string get_all_host();

// Socket options and readiness
constexpr int kOkReady = 0;
constexpr int kPollError = 107;    // wait failed, or another condition than the one waited for
constexpr int kPollSome = 108;     // the list now holds only the ready sockets
constexpr int kPollTimeout = 112;
bool is_port_used(uint16_t port, int type);
bool sock_is_closed(int fd);
bool set_sock_timeout(int fd, bool send, int ms);
bool set_sock_nonblocking(int fd, bool on);
int sock_can_readwrite(int fd, bool write, int timeout_ms);
int socks_can_readwrite(std::deque<int>& fds, bool write, int timeout_ms);
bool set_sock_buffer(int fd, bool send, int bytes);
bool set_sock_nodelay(int fd, bool on);
bool set_sock_cork(int fd, bool on);
bool set_sock_linger(int fd, int on, int seconds);
void read_all_data(int fd);

}  // namespace Ferrolite
