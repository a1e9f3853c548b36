#pragma once
// Outgoing TCP connections, plain or TLS: connect with a time-out to the
// fastest host of a server list, then blocking I/O on the caller's thread or
// events from the one poll thread shared by every client of the process.
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/time.h>
#include <unordered_map>

#include "core/jmutex.h"
#include "core/thread.h"
#include "net/base_sock.h"
#include "net/send_data.h"
#include "net/sock_events.h"
#include "net/tcp_handler.h"

namespace Ferrolite {

class CSSLSocket;
class ssl_handler;

// Codes of the client sockets
constexpr int kClientNoSocket = 101;
constexpr int kClientConnectFailed = 102;
constexpr int kClientNoTarget = 114;
constexpr int kClientBadBlock = 2009;
constexpr int kClientNoResolve = 2020;

#ifdef _WIN32
}  // namespace Ferrolite
// the event-select engine of the Windows build, CWinClient, with the members
// and virtual operations CClientSock uses of the epoll engine below
#include "net/win_client_win.h"
namespace Ferrolite {
using CClientEngine = CWinClient;
#else
class CEpollClient : public CBaseSock {
public:
    CEpollClient();
    ~CEpollClient() override = default;

    // 0, 101, 102, 107, 112, 114 or 2020; waits at most 15000 ms
    int connectX(const std::string& host, unsigned short port, int timeout_ms);
    // leaves the poll thread and closes the socket with a reset
    int disconnect();
    bool isConnect() const { return m_connected.load(); }
    // 0 arm write interest once, 1 disarm; 0 or 107
    int putSendEvent(sock_action action);

    // Called on the shared poll thread under the process-wide client lock:
    // they must not register or stop a client socket.
    virtual int handleClose();
    virtual int handleOutput();
    virtual int handleInput(const char* data, int len);
    // 0, or -1 poll set, -2 pipe, -3 pipe registration, -4 thread, -5 socket registration
    virtual int startPollThread();
    virtual int stopPollThread();
    virtual int wakeup();

    static int onReadCmd(CEpollClient& client);
    static int onWriteCmd(CEpollClient& client);
    static int onCloseCmd(CEpollClient& client);
    static int pollThread(_tagTaskRun& run);

    // registered clients, for tests and dumps
    static size_t registered_count();

protected:
    // Takes the socket out of the poll set, then runs handleClose once: a dead
    // peer stays readable (level-triggered) and would be reported on every wait.
    static void close_out(CEpollClient& client);

    std::atomic<int32_t> m_wantWrite{0};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_registered{false};
    std::atomic<bool> m_connected{false};
    std::string m_host;
    uint16_t m_port{0};
    // the host this socket connected to; what a TLS server must prove
    std::string m_peerName;

    static std::atomic<int> s_epollHandle;
    static int s_pipeEvent[2];
    static std::unordered_map<int, CEpollClient*> s_hashEpollClient;
    // guards the map, registrations and the poll set's creation and removal
    static JMutex s_mutexEpollClient;
    static CBaseThread s_PollThread;
};

using CClientEngine = CEpollClient;
#endif

class CClientSock : public CClientEngine {
public:
    explicit CClientSock(bool tls);
    CClientSock(bool tls, const std::string& name);
    // does not close the socket or leave the poll thread: call disconnect first
    ~CClientSock() override;

    // empty host: close and 1001; else the host and port are stored
    int connect(const std::string& host, unsigned short port, int timeout_ms);
    int connect(int timeout_ms);
    // the fastest host of the list wins; 0 or 102
    int connect(std::deque<std::string>& hosts, unsigned short port, std::string& chosen, int timeout_ms);
    // a server list text "host:port[;alt&alt]"; chosen = winning host and port
    int connect(const std::string& servers, std::string& chosen, int timeout_ms);
    int connect(const char* servers, int timeout_ms);
    int connect(const std::string& servers, int timeout_ms);
    // the fastest of several server lists; 0 or 102
    int connect(std::deque<std::string>& groups, std::string& chosen, int timeout_ms);

    // ms a plain connect takes, or -1
    static int pingTime(const char* text, int timeout_ms);
    static int pingTime(const char* host, unsigned short port, int timeout_ms);

    // blocking write of the whole buffer: 0, 102, 104, 112 or a TLS code
    int send(char* data, int len);
    // blocking read of up to len bytes (TLS: exactly len)
    int recv(char* buf, int& len, int timeout_ms);
    // the client handshake when there is a TLS binding without a session
    int openSSL();

    // adopts a bare handle; the client is plain afterwards
    void attach(int fd);
    // takes other's handle and TLS binding, leaving it with neither
    void attach(CClientSock& other);

    void setServerIP(const char* host) {
        if (host) m_host = host;
    }
    void setServerPort(unsigned short port) { m_port = port; }
    const std::string& getServerIP() const { return m_host; }
    unsigned short getServerPort() const { return m_port; }
    int get_sock() const { return m_sock; }
    CSSLSocket* ssl_sock() const;

    int flush_send(sock_action action);
    // arms write interest once per drain (call under the send lock)
    int out_flush();

    int wakeup() override;
    int handleInput(const char* data, int len) override;
    int handleOutput() override;
    int startPollThread() override { return CClientEngine::startPollThread(); }
    int stopPollThread() override { return CClientEngine::stopPollThread(); }

    virtual int handleInput(tcp_event& ev);
    virtual int wait_send();
    virtual int send_data();
    // each received chunk (decrypted on TLS); non-zero closes the client
    virtual int recv_data(const char* data, int len);

protected:
    using send_queue = tcp_send_queue;
    // bytes waiting in q, or -1 for a block shorter than its offset
    static int64_t waiting(const send_queue& q);
    void drop_tls();

    int32_t m_lastErr{0};
    ssl_handler* m_ssl{nullptr};
    timeval m_active{};
    // Producers append to queues[index] holding lock: add the length to
    // bytes, add_ref the block, push it, then out_flush. The other queue
    // belongs to the poll thread while it drains.
    tcp_send_swap m_out;
    std::atomic<bool> m_flushArmed{true};
};

}  // namespace Ferrolite
