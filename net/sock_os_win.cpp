/*
 * Gives the same socket helpers on Winsock and the IP Helper API, imitating what POSIX offers by a
 * flag or a single call. Failures are left in the Winsock error slot, also where the failing step
 * was a file read or an empty poll, so callers can check one place. Both address functions go
 * through each_adapter and differ in the filter they apply to its adapters.
 */
#ifdef _WIN32
#include "net/sock_os.h"

#include <iphlpapi.h>
#include <io.h>

#include <cstring>

#include "core/os.h"

namespace Ferrolite {

namespace {

// More blocks than this are cut off, not refused; the caller learns it from a byte count smaller
// than its total and has to send the rest again.
constexpr int kMaxBufs = 64;
constexpr size_t kFileChunk = 65536;

std::string narrow(const wchar_t* text) {
    if (!text || !*text) return {};
    // With -1 as input length the count includes the terminator: "lan" gives 4, the buffer is made
    // 4 long and then trimmed to 3.
    const int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(size_t(n - 1));
    return out;
}

// Walks the adapters GetAdaptersAddresses reports; false when it fails.
template <typename Fn>
bool each_adapter(Fn&& fn) {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // On overflow the call stores the needed size in size and the next round allocates that much.
    // The list can grow in between, so a few rounds are allowed before giving up.
    for (int tries = 0; tries < 4; ++tries) {
        buf.resize(size);
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
        const ULONG rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) continue;
        if (rc != NO_ERROR) return false;
        // The entries point into buf, so fn must copy what it wants to keep; the pointers are dead
        // once this function returns.
        for (IP_ADAPTER_ADDRESSES* a = list; a; a = a->Next) fn(*a);
        return true;
    }
    return false;
}

}  // namespace

ssize_t os_send_vec(int fd, iovec* iov, int count) {
    WSABUF bufs[kMaxBufs];
    if (count > kMaxBufs) count = kMaxBufs;
    for (int i = 0; i < count; ++i) {
        bufs[i].buf = static_cast<char*>(iov[i].iov_base);
        bufs[i].len = static_cast<ULONG>(iov[i].iov_len);
    }
    DWORD sent = 0;
    if (WSASend(static_cast<SOCKET>(fd), bufs, DWORD(count), &sent, 0, nullptr, nullptr) != 0) return -1;
    return static_cast<ssize_t>(sent);
}

// No sendfile: the chunk is read at its offset and sent, what the socket
// refuses is read again next time.
ssize_t os_send_file(int fd, int file_fd, int64_t offset, size_t len) {
    // One buffer per thread keeps 64 KiB off the stack and lets threads send files at the same
    // time without a lock.
    thread_local char chunk[kFileChunk];
    const long long got = os_read_at(file_fd, chunk, len < kFileChunk ? len : kFileChunk, offset);
    if (got < 0) {
        // A failed file read sets no Winsock error, so one is set here; otherwise the caller would
        // read a stale code.
        WSASetLastError(WSAEFAULT);
        return -1;
    }
    if (got == 0) return 0;
    // With 65536 bytes read and 20000 accepted, 20000 is returned and the caller's next offset
    // re-reads the other 45536.
    const int n = ::send(static_cast<SOCKET>(fd), chunk, int(got), 0);
    return n < 0 ? -1 : static_cast<ssize_t>(n);
}

ssize_t os_recv_nowait(int fd, void* buf, size_t len, bool peek) {
    // Winsock has no MSG_DONTWAIT, so a poll with zero time-out asks first and an idle socket is
    // reported as WSAEWOULDBLOCK.
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(fd);
    p.events = POLLRDNORM;
    const int r = WSAPoll(&p, 1, 0);
    if (r < 0) return -1;
    if (r == 0) {
        WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    return sock_recv(fd, buf, len, peek ? MSG_PEEK : 0);
}

int os_poll(pollfd* fds, size_t n, int timeout_ms) { return WSAPoll(fds, ULONG(n), timeout_ms); }

bool os_set_sock_timeout(int fd, bool send, int ms) {
    // Winsock takes these time-outs as a DWORD of milliseconds, not as a timeval.
    DWORD v = DWORD(ms);
    return set_sockopt(fd, SOL_SOCKET, send ? SO_SNDTIMEO : SO_RCVTIMEO, &v, sizeof(v)) == 0;
}

bool os_set_sock_cork(int, bool) { return false; }

// SO_REUSEADDR on Windows lets a second socket take a bound port, so it is
// set only when sharing was asked for.
int os_set_port_reuse(int fd, bool, bool share) {
    if (!share) return 0;
    int on = 1;
    return set_sockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 ? 0 : sock_errno();
}

void os_local_addresses(std::vector<sockaddr_storage>& out) {
    each_adapter([&](const IP_ADAPTER_ADDRESSES& a) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
            sockaddr_storage s{};
            memcpy(&s, sa, sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            out.push_back(s);
        }
    });
}

void os_interface_ip4(std::vector<os_card>& out) {
    each_adapter([&](const IP_ADAPTER_ADDRESSES& a) {
        if (a.OperStatus != IfOperStatusUp || a.IfType == IF_TYPE_SOFTWARE_LOOPBACK) return;
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET) continue;
            os_card card;
            memcpy(&card.addr, sa, sizeof(card.addr));
            card.name = narrow(a.FriendlyName);
            if (card.name.empty()) card.name = a.AdapterName ? a.AdapterName : "";
            out.push_back(std::move(card));
        }
    });
}

// Winsock reports a longer datagram as WSAEMSGSIZE with len bytes kept.
ssize_t os_recv_datagram(int fd, char* buf, size_t len, sockaddr_storage& peer, socklen_t& peer_len) {
    const int n = ::recvfrom(static_cast<SOCKET>(fd), buf, int(len), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    // One more than the buffer size marks the datagram as too long: with len 1536 the result is
    // 1537, which a check against len catches as on POSIX.
    if (n < 0 && WSAGetLastError() == WSAEMSGSIZE) return static_cast<ssize_t>(len) + 1;
    return n;
}

// An ICMP port-unreachable for an earlier send would otherwise fail the next
// receive with WSAECONNRESET, which says nothing about this server's socket.
void os_udp_setup(int fd) {
    BOOL report = FALSE;
    DWORD got = 0;
    WSAIoctl(static_cast<SOCKET>(fd), _WSAIOW(IOC_VENDOR, 12), &report, sizeof(report), nullptr, 0, &got, nullptr,
             nullptr);
}

std::string os_sock_error_text(int err) {
    char text[256] = "";
    // IGNORE_INSERTS is needed because no arguments are passed for placeholders in the system's
    // text. A number without a text gives n = 0 and ends as "error <number>" below.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(err),
                                   0, text, sizeof(text), nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.' || out.back() == ' '))
        out.pop_back();
    return out.empty() ? "error " + std::to_string(err) : out;
}

}  // namespace Ferrolite
#endif
