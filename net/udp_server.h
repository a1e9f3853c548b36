#pragma once
// UDP servers: one bound socket read by work threads of their own, each
// datagram handed to handleInput on the thread that received it.
#include "core/platform.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/thread.h"
#include "net/send_data.h"
#include "net/server_base.h"
#include "net/sock_events.h"

namespace Ferrolite {

// The socket, the datagram records and the send path.
class CUdpServer : public CServerBase {
public:
    // single: each work thread reuses one record and handleInput must be done
    // with it on return; otherwise every datagram gets its own record, which
    // handleInput owns and gives back later with put_cache, from any thread.
    explicit CUdpServer(bool single);
    // releases the records; does not close the socket
    ~CUdpServer() override;

    // socket and bind only
    std::string start(unsigned threads) override;
    std::string stop() override;

    virtual int handleInput(udp_event& ev);
    virtual int handleOutput(udp_event& ev);

    // retries a full socket at once, 4 attempts in all; bytes sent or -1
    int send_to(char* data, int len, const sockaddr_storage& peer, int flags);
    udp_event* get_cache(int thread);
    void put_cache(udp_event* ev);
    void allocateReadBuffer(int threads);
    void releaseReadBuffer();
    // a per-peer socket bound to local and connected to peer; -1 on failure,
    // which includes a server started without set_reuseport(true)
    int accept(const sockaddr_storage& local, const sockaddr_storage& peer);

    bool is_single() const { return m_single; }
    // datagrams dropped: longer than a record, or from a black-listed peer
    uint64_t oversize_count() const { return m_oversize.load(std::memory_order_relaxed); }
    uint64_t filtered_count() const { return m_filtered.load(std::memory_order_relaxed); }

protected:
    // One datagram into ev (peer and length set). 1 received and kept; 0 one
    // was dropped (too long or black-listed) and the record may be reused;
    // -1 with errno from the receive.
    int receive(udp_event& ev);

    const bool m_single;
    std::vector<udp_event*> m_singles;
    std::vector<CFifoQueue<udp_event>*> m_lists;
    std::atomic<uint64_t> m_oversize{0};
    std::atomic<uint64_t> m_filtered{0};
};

// The work threads of a UDP server: one epoll set per thread watching the
// shared socket and the thread's wake-up pipe (level-triggered).
class udp_work_threads {
public:
    using read_fn = int (*)(void* server, unsigned thread);

    udp_work_threads() = default;
    ~udp_work_threads() { stop(); }
    udp_work_threads(const udp_work_threads&) = delete;
    udp_work_threads& operator=(const udp_work_threads&) = delete;

    // 0, -1 count outside 1..1000, -2 threads, -3 pipes, -4 epoll sets not allocated
    int start(unsigned threads, int sock, const std::string& name, void* server, read_fn on_read);
    int stop();
    // -1 the thread is told to stop or the wait failed; else 0
    int wait(unsigned thread, int timeout_ms);
    bool stopping() const { return m_stop.load(); }
    void set_stop() { m_stop.store(true); }
    unsigned count() const { return m_count; }

private:
    static int body(_tagTaskRun& run);

    std::atomic<bool> m_stop{false};
    unsigned m_count{0};
    CBaseThread* m_threads{nullptr};
    int (*m_pipes)[2]{nullptr};
    int* m_epolls{nullptr};
    int m_sock{-1};
    void* m_server{nullptr};
    read_fn m_onRead{nullptr};
};

class CUnionUdpServer : public CUdpServer {
public:
    explicit CUnionUdpServer(bool single);
    // releases the records; does not stop the threads (owners call stop)
    ~CUnionUdpServer() override;

    std::string start(unsigned threads) override;
    std::string stop() override;

    int startWorkThread(unsigned threads);
    int stopWorkThread();
    int waitForEvent(unsigned thread, int timeout_ms);
    int onWriteCmd(unsigned thread, int value);
    int onCloseCmd(unsigned thread, int value);

protected:
    // drains the socket: 1 it would block, 0 no record, -1 failure
    int onReadCmd(unsigned thread);

private:
    static int read_cmd(void* server, unsigned thread);
    udp_work_threads m_work;
};

// Empty base of the protocol UDP servers.
class CAppUdpServer : public CUnionUdpServer {
public:
    explicit CAppUdpServer(bool single) : CUnionUdpServer(single) {}
    ~CAppUdpServer() override = default;
};

// Joins a multicast group; always single-record.
class CMulticastServer : public CUdpServer {
public:
    CMulticastServer();
    ~CMulticastServer() override;

    // the group and port; the bind address stays as it is
    void set_addr(const std::string& group, unsigned short port);

    std::string start(unsigned threads) override;
    std::string stop() override;

    int startWorkThread(unsigned threads);
    int stopWorkThread();
    int waitForEvent(unsigned thread, int timeout_ms);
    int onWriteCmd(unsigned thread, int value);
    int onCloseCmd(unsigned thread, int value);

protected:
    // one datagram per readiness: 0, 1 would block, -1 failure
    int onReadCmd(unsigned thread);

private:
    static int read_cmd(void* server, unsigned thread);
    std::string m_group;
    udp_work_threads m_work;
};

}  // namespace Ferrolite
