#pragma once
#ifdef _WIN32
// the Windows build's engine stands here under the same names
#include "net/iocp_server_win.h"
#else
// The edge-triggered epoll TCP engine under every protocol listener: one
// accept thread, N work threads, each connection bound to thread (fd mod N)
// from accept to close.
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/jmutex.h"
#include "core/thread.h"
#include "core/thread_pool_manager.h"
#include "net/send_data.h"
#include "net/server_base.h"
#include "net/sock_events.h"
#include "net/tcp_handler.h"

namespace Ferrolite {

constexpr int kSockUnknown = 1002;  // no handler, engine stopping, or connection marked closed

// timer bits of a record
constexpr uint8_t kRecvTimer = 1;
constexpr uint8_t kSendTimer = 2;
// mode bit: EPOLLOUT is armed by putSendEvent action 0
constexpr uint8_t kModeWriteArmed = 2;

#pragma pack(push, 1)
// The engine's record of one connection. The closed mark and the timer bits
// are read by other threads without the lock, hence atomic (1-byte atomics
// keep the packing sound).
struct sock_handler {
    int32_t socket{-1};
    std::atomic<uint8_t> closed{0};
    CTcpHandler* handler{nullptr};
    uint8_t mode{0};
    std::atomic<uint8_t> timer{0};
    int16_t recv_interval{10};  // ms
    uint32_t mask{0};

    void init(int32_t sock, CTcpHandler* h);
    CTcpHandler* empty();
};

struct _tagSockPlus {
    sock_handler sock;
};
#pragma pack(pop)

class CEpollServer : public CTcpServer {
    friend class flush_batch;

public:
    CEpollServer();
    ~CEpollServer() override;

    std::string start(unsigned threads) override;
    std::string stop() override;

    unsigned setPoolCount(unsigned n);
    // Fan-out output outside a prompt batch waits up to this long on its
    // work thread, so the audio between two video frames leaves with the
    // next one; a prompt batch ends the wait (see flush_batch).
    void setFlushWindow(int ms) { m_flushWindowMs.store(ms < 0 ? 0 : ms, std::memory_order_relaxed); }
    bool isRun() const { return m_threads != nullptr; }
    int getSockCount();
    int threadCount() const { return m_threadNum.load(); }

    int appAddSock(int sock, CTcpHandler* handler, const sockaddr_storage& peer);
    int appCloseSock(int sock);
    int putSendEvent(CTcpHandler* handler, sock_action action);
    // Hands the connection's queued output to its work thread, which writes
    // it on its next pass; one wake-up covers every connection queued
    // meanwhile, and no epoll_ctl is made unless the socket is full.
    int queueFlush(CTcpHandler* handler);
    // the handler's thread writes its list now instead of at the window's end
    void urgeFlush(CTcpHandler* handler);
    // whether the connection's write interest is registered (after a full socket)
    bool writeInterest(CTcpHandler* handler);
    int putRecvEvent(_tagSockPlus* record);
    int onCloseCmd(int thread, int sock, int reason);
    void closeSock(int thread, int sock, bool unregister);
    int recycleSock(int thread);
    int addSockTimer(CTcpHandler* handler, int kind);
    int delSockTimer(CTcpHandler* handler, uint8_t bits);
    int timeoutEvent(CTcpHandler* handler, uint16_t kind);
    int onWriteCmd(int thread, _tagSockPlus* record, int reason);

    _tagSockPlus* getSockPlus();
    void putSockPlus(_tagSockPlus* record);
    void initSockPlusPool();
    void unInitSockPlusPool();
    bool isInitSockPlusPool() const { return m_poolEnabled.load() != 0; }

    int startListenThread();
    int stopListenThread();
    int startWorkThread(int n);
    int stopWorkThread();

protected:
    int onNewCmd(int sock, const sockaddr_storage& peer);
    int waitForEvent(int thread, int timeout);
    int onPipeCmd(int thread, uint32_t events);
    int onReadCmd(int thread, _tagSockPlus* record, bool peer_closed = false);
    int timeoutSendEvent(CTcpHandler* handler);
    void writeBlocked(_tagSockPlus* plus);
    int timeoutRecvEvent(CTcpHandler* handler);
    // request: an application-side close (appCloseSock); otherwise the work
    // thread's own, left to the pending request of a handler in app_close
    int markClosed(int thread, int sock, bool request);
    void wakeThread(int thread);
    void runFlushes(int thread, bool& recycle);
    int flushTimeout(int thread, int timeout);
    void promptFlushes(int thread);
    int threadOf(int sock) const;
    void freeMaps();
    bool createMaps(int n);

    static int listenThread(_tagTaskRun& run);
    static int workThread(_tagTaskRun& run);
    void listenLoop(_tagTaskRun& run);

    std::atomic<uint8_t> m_listenStop{0};
    CBaseThread m_listenThread;
    int* m_epolls{nullptr};
    std::atomic<uint8_t> m_workStop{0};
    std::atomic<int> m_threadNum{0};
    CBaseThread* m_threads{nullptr};
    // one per work thread; taken after a connection's send lock, never
    // before it, and released before any listener event is called
    JMutex* m_locks{nullptr};
    std::unordered_map<int, _tagSockPlus*>* m_maps{nullptr};
    // sockets marked closed since the last recycle pass, one list per thread
    std::vector<int>* m_marked{nullptr};
    uint8_t* m_sweep{nullptr};  // the list missed an entry: sweep the whole map
    // connections waiting for their thread to write, under that thread's lock
    std::vector<_tagSockPlus*>* m_flushes{nullptr};
    // the thread's own copy of the list while it writes
    std::vector<_tagSockPlus*>* m_flushRun{nullptr};
    uint8_t* m_flushWoken{nullptr};  // a wake-up is on its way (or held by a batch)
    uint8_t* m_flushUrgent{nullptr};  // the list holds output that must not wait
    uint8_t* m_flushPrompted{nullptr};  // entries marked by a prompt batch go now
    int64_t* m_flushSince{nullptr};   // when the list's first entry came, ms
    std::atomic<int64_t> m_flushWindowMs{40};
    int m_mapCount{0};
    unsigned m_poolCount{4096};
    epoll_event** m_events{nullptr};
    int (*m_pipes)[2]{nullptr};
    CFifoQueue<_tagSockPlus>* m_plusPool{nullptr};
    std::atomic<uint8_t> m_poolEnabled{0};
    int m_slots{0};  // size of the thread, pipe, epoll and event arrays
};

// Held wake-ups: while one lives on a thread, the work threads that output
// queued from it is handed to are woken once, when the outermost one ends,
// instead of as soon as their first connection is queued. A fan-out of a
// batch of frames so reaches each connection's writer as one write.
// A prompt batch carries what players wait for (a video frame): at its end
// the connections it queued output on are written without waiting out the
// window, taking along what earlier batches left waiting on them (audio);
// other connections of the same threads keep waiting.
class flush_batch {
public:
    explicit flush_batch(bool prompt = false);
    ~flush_batch();
    flush_batch(const flush_batch&) = delete;
    flush_batch& operator=(const flush_batch&) = delete;

    // true (and recorded for the end) when a batch is open on this thread
    static bool hold(CEpollServer* engine, int thread);
    static bool open();
    // fan-out output was queued on handler of engine from this thread
    static void note(CEpollServer* engine, CTcpHandler* handler);
};

// Timer callback registered with the thread manager for the connection timers.
int sock_event_timeout(task_time_item& item);

// Where protocol listeners attach.
class CAppTcpServer : public CEpollServer {
public:
    CAppTcpServer() = default;
    ~CAppTcpServer() override;
};

}  // namespace Ferrolite
#endif
