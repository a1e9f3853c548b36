/*
 * Carries the common base of the servers: address handling, binding and the start and stop of a
 * TCP listener, plus blocking and non-blocking transfer helpers and an owned message buffer.
 * Starting runs open, bind_addr and listen in that order, and a failed bind or listen closes the
 * socket and returns its reason as text. The transfer helpers take the TLS path when given a
 * CSSLSocket and use the plain descriptor otherwise.
 */
#include "net/server_base.h"

#include "core/platform.h"
#include "net/sock_os.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/config.h"
#include "core/result.h"
#include "core/text.h"
#include "net/address.h"
#include "net/ssl_socket.h"


namespace Ferrolite {

// An empty ip is shown as the wildcard of the current mode. IPv6 text gets brackets to keep the
// port readable: "::1" with port 80 becomes "[::1]:80".
std::string listen_failure_text(const std::string& name, const std::string& ip, uint16_t port,
                                const std::string& reason) {
    std::string shown = ip.empty() ? (Config::mHasIPv6 ? "::" : "0.0.0.0") : ip;
    if (shown.find(':') != std::string::npos && shown[0] != '[') shown = "[" + shown + "]";
    return name + " cannot listen on " + shown + ":" + std::to_string(port) + ": " + reason;
}

std::string CServerBase::listen_failure(int err) const {
    return listen_failure_text(get_name(), m_ip, m_port, os_sock_error_text(err));
}

std::string CServerBase::xstart(const std::string& ip, unsigned short port, unsigned threads) {
    set_addr(ip, port);
    return start(threads);
}

void CServerBase::set_addr(const std::string& ip, unsigned short port) {
    m_ip = ip;
    m_port = port;
}

// Needs m_sock open already. The cause of a failure is kept in m_bindErr, because later calls may
// change the socket error before the caller reports it.
int CServerBase::bind_addr() {
    m_bindErr = 0;
    sockaddr_storage addr{};
    if (!str2addr(m_ip, m_port, addr)) {
        // Parsing the address sets no socket error, so this code is supplied for the message.
        m_bindErr = EADDRNOTAVAIL;
        return kSockBindFailed;
    }
    // A port is this socket's alone unless sharing was asked for: with
    // SO_REUSEPORT any later socket of the same user (another server process)
    // joins the port and the kernel hands it part of the traffic, and on UDP
    // SO_REUSEADDR on both sides shares it as well. A stream listener keeps
    // SO_REUSEADDR, which only lets a restart bind past connections lingering
    // in TIME_WAIT; a second listener is still refused.
    int type = 0;
    // The type is read from the socket itself, as stream and datagram sockets need different reuse
    // options.
    socklen_t tlen = sizeof(type);
    if (get_sockopt(m_sock, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0) {
        m_bindErr = sock_errno();
        return kSockBindFailed;
    }
    if (const int err = os_set_port_reuse(m_sock, type == SOCK_STREAM, m_reuse)) {
        m_bindErr = err;
        return kSockBindFailed;
    }
    if (Config::mHasIPv6) {
        // dual stack whatever the host's default, so the claim covers the
        // IPv4 side of the port too
        int off = 0;
        set_sockopt(m_sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    socklen_t len = Config::mHasIPv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(m_sock, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        m_bindErr = sock_errno();
        return kSockBindFailed;
    }
    return 0;
}

unsigned short CServerBase::random_port() const {
    sockaddr_storage addr{};
    if (getSockName(m_sock, addr) != 0) return 0;
    return ntohs(addr2port(addr));
}

std::string CServerBase::get_ip(const std::string& hint) const {
    if (!m_ip.empty()) return m_ip;
    return get_host_ip(hint);
}

std::string CServerBase::get_addr(const std::string& host, const std::string& text) const {
    return to_server(host, m_port, text);
}

// Returns an empty string once the socket listens; accepting connections is left to the derived
// engine.
std::string CTcpServer::start(unsigned /*threads*/) {
    if (open(SOCK_STREAM, 0) != 0) return ta2w(m_name + " create socket failed!\r\n");
    set_sock_linger(m_sock, 0, 0);
    if (bind_addr() != 0) {
        // the error of the step that failed, not whatever errno holds now
        std::string text = listen_failure(m_bindErr);
        close();
        return ta2w(text);
    }
    if (::listen(m_sock, m_backlog) != 0) {
        std::string text = listen_failure(sock_errno());
        close();
        return ta2w(text);
    }
    // Port 0 lets the system pick a free one, which is known only after bind. The number is
    // stored, so a later start without set_addr asks for the same port.
    if (m_port == 0) m_port = random_port();
    return std::string();
}

std::string CTcpServer::stop() {
    if (m_sock != -1) {
        set_sock_nonblocking(m_sock, true);
        close();
    }
    return std::string();
}

int CTcpServer::handleNew(tcp_new&) { return 0; }
int CTcpServer::handleClose(tcp_event&) { return 0; }
int CTcpServer::handleInput(tcp_event&) { return 0; }
int CTcpServer::handleOutput(tcp_event&) { return 0; }

// Returns 0 on failure, with no count of what had already gone out. Only the plain path fills err.
int send_all(CSSLSocket* ssl, int fd, const char* data, int len, int& err) {
    if (ssl) {
        int n = len;
        return ssl->bioWriteData(data, n, true) == 0 ? len : 0;
    }
    int n = len;
    return CBaseSock::send(fd, data, n, err, true) == 0 ? n : 0;
}

// Makes a non-blocking write and reports progress through len, on success and on kWouldBlock
// alike. If the write leaves n at 300 of 1000, the caller must continue from byte 300. On other
// results len is unchanged; plain failures all become kSockWriteFailed with the detail in err,
// while TLS codes pass through.
int tcp_send(CSSLSocket* ssl, int fd, const char* data, int& len, int& err) {
    if (ssl) {
        int n = len;
        int r = ssl->bioWriteData(data, n, false);
        if (r == 0 || r == kWouldBlock) len = n;
        return r;
    }
    int n = len;
    int r = CBaseSock::send(fd, data, n, err, false);
    if (r == 0 || r == kWouldBlock) {
        len = n;
        return r;
    }
    return kSockWriteFailed;
}

// One call asks for at most INT_MAX bytes, so a caller wanting more must loop on the returned
// count. A failure returns 0.
unsigned long recv_all(CSSLSocket* ssl, int fd, char* buf, unsigned long len) {
    int n = len > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    if (ssl) return ssl->bioReadData(buf, n, -1) == 0 ? static_cast<unsigned long>(n) : 0;
    return CBaseSock::recv(fd, buf, n, -1) == 0 ? static_cast<unsigned long>(n) : 0;
}

// Scattered output is always refused and nothing is sent.
int tcp_send(int, iovec&, unsigned long) { return kSockNoScatter; }

CBaseMsgOB& CBaseMsgOB::operator=(const CBaseMsgOB& other) {
    // copy_in frees the current buffer before reading the source, so assigning an object to itself
    // must stop here.
    if (this == &other) return *this;
    if (!other.m_data) {
        free();
        return *this;
    }
    copy_in(other.m_data, other.m_length);
    return *this;
}

// Allocates one byte more for a terminator that m_length leaves out: "abc" takes 4 bytes and has
// length 3. Length 0 still yields a non-null buffer, which operator= tells apart from no data. If
// malloc fails, the old content is gone and 0 is returned.
int CBaseMsgOB::copy_in(const char* src, uint64_t len) {
    free();
    char* p = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (!p) return 0;
    if (len) memcpy(p, src, static_cast<size_t>(len));
    p[len] = 0;
    m_data = p;
    m_length = len;
    return 1;
}

int CBaseMsgOB::set_data(const std::string& text) { return copy_in(text.data(), text.size()); }

int CBaseMsgOB::set_data(int len, char* src) {
    // A negative len would turn into a huge unsigned size. Refused input leaves the current
    // content in place.
    if (!src || len < 0) return 0;
    return copy_in(src, static_cast<uint64_t>(len));
}

// The member hides the C function of the same name, hence the :: below. Clearing the pointer
// allows repeated calls.
void CBaseMsgOB::free() {
    ::free(m_data);
    m_data = nullptr;
    m_length = 0;
}

}  // namespace Ferrolite
