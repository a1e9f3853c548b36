/*
 * Connects to an SRT listener as a caller and appends what arrives to a file. connect() parses the
 * URL, starts a non-blocking connect, puts the socket in an epoll set and starts a worker thread.
 * The worker loops over waitForEvent(), which drains readable sockets and closes broken ones,
 * until m_stop is set or the connection is lost. m_sock is atomic because the worker and
 * disconnect() both reset it; m_eid is released only after the worker was stopped.
 */
#include "srt/srt_client.h"

#include <srt/srt.h>
#include "core/platform.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/result.h"
#include "net/address.h"
#include "srt/srt_connection.h"
#include "srt/srt_server.h"

namespace {

void set_int(int sock, SRT_SOCKOPT opt, int value) { srt_setsockflag(sock, opt, &value, sizeof value); }

bool broken(int sock) {
    const SRT_SOCKSTATUS st = srt_getsockstate(sock);
    return st == SRTS_BROKEN || st == SRTS_CLOSED || st == SRTS_NONEXIST;
}

}  // namespace

CSrtClient::CSrtClient() { m_thread.init(); }

CSrtClient::~CSrtClient() = default;

std::string CSrtClient::get_ip() { return !m_host.empty() ? m_host : Ferrolite::get_host_ip(""); }

// A return of kOk means the connect was started, not that the peer accepted: a later refusal shows
// up as a broken socket in waitForEvent().
int CSrtClient::connect(const char* url, int) {
    if (!url) return Ferrolite::kRefused;
    std::string rest(url);
    if (rest.compare(0, 6, "srt://") != 0) return Ferrolite::kRefused;
    rest.erase(0, 6);
    std::string path;
    const auto slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash + 1);
        rest.erase(slash);
    }
    const auto colon = rest.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size()) return Ferrolite::kRefused;
    const std::string host = rest.substr(0, colon);
    // For "h:9000:x" the colons are at 1 and 6, so 6 - 1 - 1 = 4 characters give "9000". Without a
    // second colon the count is huge and substr stops at the end of the string.
    const std::string port_text = rest.substr(colon + 1, rest.find(':', colon + 1) - colon - 1);
    char* end = nullptr;
    const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
    if (port_text.empty() || *end != '\0' || port == 0 || port > 65535) return Ferrolite::kRefused;

    const int sock = srt_create_socket();
    if (sock == SRT_INVALID_SOCK) return Ferrolite::kSrtNoSocket;
    srt_library_log_setup();
    set_int(sock, SRTO_SNDSYN, 0);
    // Receiving must not block: the read loop in waitForEvent() ends only when a call returns
    // nothing. This option also makes srt_connect return at once.
    set_int(sock, SRTO_RCVSYN, 0);
    set_int(sock, SRTO_RCVLATENCY, 3000);
    // a listener of ours names the stream by the id; the path's query is not
    // part of it
    const std::string id = path.substr(0, path.find('?'));
    if (!id.empty()) {
        const std::string streamid = id + ",m=player";
        // The stream id travels in the handshake, so it has to be set before srt_connect.
        srt_setsockflag(sock, SRTO_STREAMID, streamid.data(), static_cast<int>(streamid.size()));
    }
    sockaddr_storage addr{};
    if (!Ferrolite::str2addr(host, static_cast<uint16_t>(port), addr)) {
        srt_close(sock);
        return Ferrolite::kSrtNoSocket;
    }
    m_eid = srt_epoll_create();
    if (m_eid < 0) {
        log_info("srt create epoll failed(%s)", srt_getlasterror_str());
        srt_close(sock);
        m_eid = -1;
        return Ferrolite::kContinue;
    }
    // Lets the wait run on a set that has become empty, as it does once handleClose() removed the
    // socket, instead of failing.
    srt_epoll_set(m_eid, SRT_EPOLL_ENABLE_EMPTY);
    const int events = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR;
    srt_epoll_add_usock(m_eid, sock, &events);
    const socklen_t alen = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (srt_connect(sock, reinterpret_cast<sockaddr*>(&addr), static_cast<int>(alen)) == SRT_ERROR) {
        log_info("srt connect server(%s) failed(%s)", url, srt_getlasterror_str());
        srt_epoll_release(m_eid);
        m_eid = -1;
        srt_close(sock);
        return Ferrolite::kSrtConnRefused;
    }
    // Stored before the thread starts, because the worker compares sockets with it, and because
    // disconnect() closes it if the start fails.
    m_sock = sock;
    if (startWorkThread() != 0) {
        disconnect();
        return Ferrolite::kContinue;
    }
    m_host = host;
    m_port = static_cast<uint16_t>(port);
    return Ferrolite::kOk;
}

int CSrtClient::disconnect() {
    // After the worker closed a lost connection m_sock is -1 but m_eid is still open, so both must
    // be unset before there is nothing to do.
    if (m_sock.load() == -1 && m_eid == -1) return 0;
    // the thread ends before the set it waits on goes
    stopWorkThread();
    if (m_eid >= 0) {
        srt_epoll_clear_usocks(m_eid);
        srt_epoll_release(m_eid);
        m_eid = -1;
    }
    const int sock = m_sock.exchange(-1);
    if (sock != -1) srt_close(sock);
    return 0;
}

int CSrtClient::startWorkThread() {
    // Cleared before the start; a flag left from an earlier stop would end the new worker's loop
    // at once.
    m_stop.store(false);
    m_thread.set_name("srt:server");
    m_thread.set_sink(Ferrolite::task_sink(this, &CSrtClient::workThread));
    if (m_thread.start(-1) != 0) return -1;
    m_thread.bind_spread_cpu();
    return 0;
}

int CSrtClient::stopWorkThread() {
    m_stop.store(true);
    m_thread.stop();
    return 0;
}

int CSrtClient::workThread(Ferrolite::_tagTaskRun& run) {
    auto* self = static_cast<CSrtClient*>(run.owner);
    if (!self) return -1;
    while (!self->m_stop.load() && (!run.check || run.check())) {
        if (self->waitForEvent(600) != 0) break;
    }
    return -1;
}

// Returns -1 only when the client's own socket broke, which ends the worker; a timeout or a failed
// wait returns 0 and the loop goes round again.
int CSrtClient::waitForEvent(int ms) {
    SRTSOCKET ready[16];
    int n = 16;
    const int r = srt_epoll_wait(m_eid, ready, &n, nullptr, nullptr, ms, nullptr, nullptr, nullptr, nullptr);
    if (r <= 0) return 0;
    if (n > 16) n = 16;
    char buf[kSrtMessageSize];
    for (int i = 0; i < n && !m_stop.load(); ++i) {
        const int sock = ready[i];
        if (broken(sock)) {
            // the level-triggered wait would report it for ever
            const bool ours = sock == m_sock.load();
            // `ours` is worked out before this call, since handleClose() sets m_sock to -1 and the
            // comparison would then fail.
            handleClose(sock);
            if (ours) {
                m_stop.store(true);
                return -1;
            }
            continue;
        }
        while (!m_stop.load()) {
            const int got = srt_recvmsg2(sock, buf, sizeof buf, nullptr);
            if (got <= 0) break;
            Ferrolite::append_file_bin(m_file, buf, static_cast<unsigned long>(got));
        }
    }
    return 0;
}

int CSrtClient::handleClose(int sock) {
    if (m_eid >= 0) srt_epoll_remove_usock(m_eid, sock);
    int ours = sock;
    // once: disconnect may be closing it from another thread
    if (m_sock.compare_exchange_strong(ours, -1) || ours != sock) srt_close(sock);
    return 0;
}
