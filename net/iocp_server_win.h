#pragma once
// The Windows TCP engine under every protocol listener: one accept thread,
// one completion port and one work thread per slot. A connection lives in
// slot (socket >> 2) mod N from accept to close, and its receives, writes
// and close all run on that slot's thread, as on the epoll engine, so the
// handlers and their TLS bindings see one thread.
#include "core/platform.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/jmutex.h"
#include "core/thread.h"
#include "net/send_data.h"
#include "net/server_base.h"
#include "net/sock_events.h"
#include "net/tcp_handler.h"

namespace Ferrolite {

constexpr int kSockUnknown = 1002;  // no handler, engine stopping, or connection marked closed
constexpr int kSockNotMapped = 2017;

// The engine's record of one connection; every field but the closed mark
// is read and changed under the slot's lock.
struct sock_handler {
    int32_t socket{-1};
    std::atomic<uint8_t> closed{0};
    CTcpHandler* handler{nullptr};
    uint8_t want_write{0};  // the handler has output queued (on the slot's flush list)
    uint8_t blocked{0};     // the last write met a full socket
    uint8_t recv_posted{0};  // a receive is outstanding: the kernel may write the ring
    uint8_t cancelled{0};   // its receive was cancelled for a close
    uint8_t listed{0};      // on the slot's close list
    uint8_t app_request{0};  // appCloseSock came for it
    uint8_t resume{0};      // another thread asked for input again
    uint8_t busy{0};        // a receive came back full: give the next ones more room
    int32_t recv_len{0};    // what the outstanding receive may fill
};

struct _tagSockPlus {
    sock_handler sock;  // first: the handler's record pointer is this member
    WSAOVERLAPPED recv_ov{};
};

class CIocpServer : public CTcpServer {
public:
    CIocpServer();
    ~CIocpServer() override;

    std::string start(unsigned threads) override;
    std::string stop() override;

    unsigned setPoolCount(unsigned n) { return n; }
    // the epoll engine's fan-out window; writes here leave as soon as queued
    void setFlushWindow(int) {}
    bool isRun() const { return m_slotCount.load() > 0; }
    int getSockCount();
    int threadCount() const { return m_slotCount.load(); }
    int slotOf(int sock) const;

    // 0 arm (also 2 and 3), 1 disarm: 0 or 1002/107 for a connection that is gone
    int putSendEvent(CTcpHandler* handler, sock_action action);
    // the handler's queued output is written by its slot's thread
    int queueFlush(CTcpHandler* handler);
    void urgeFlush(CTcpHandler*) {}
    bool writeInterest(CTcpHandler* handler);
    // posts the next receive after hold_input let go
    int putRecvEvent(_tagSockPlus* record);
    // 0 marked for closing, 107 already closed, 2017 not registered
    int appCloseSock(int sock);

    // Back-off after a failed accept: 5 ms doubling to 100 ms for a
    // shortage of resources, 100 ms for anything else.
    static int acceptBackoff(int err, int previous_ms);

protected:
    struct slot {
        JMutex lock;
        std::unordered_map<int, _tagSockPlus*> map;
        std::vector<_tagSockPlus*> flushes;  // want writing
        std::vector<_tagSockPlus*> closing;  // marked closed, not released yet
        std::vector<_tagSockPlus*> resumes;  // input asked for again from another thread
        std::vector<_tagSockPlus*> blocked;  // the thread's own: waiting for a writable socket
        bool woken{false};                   // a wake-up completion is on its way
        HANDLE port{nullptr};
    };

    static int listenThread(_tagTaskRun& run);
    static int workThread(_tagTaskRun& run);
    void listenLoop();
    void workLoop(int i);
    void onNewSock(int sock, const sockaddr_storage& peer);
    void dropNew(int sock, CTcpHandler* handler);

    // under the slot lock: 0 posted, 107 not
    int postRecv(_tagSockPlus* plus);
    void onCompletion(int i, const OVERLAPPED_ENTRY& e);
    void writeOne(int i, _tagSockPlus* plus);
    bool sendScan(int i);
    void testBlocked(int i);
    // under the slot lock: marks closed and lists it for the slot's thread
    void markClosed(slot& s, _tagSockPlus* plus);
    void closeNow(int i, _tagSockPlus* plus);
    void recycle(int i);
    void release(int i, _tagSockPlus* plus);
    void wake(int i);
    void closeAll();

    _tagSockPlus* getSockPlus();
    void putSockPlus(_tagSockPlus* plus);

    std::atomic<uint8_t> m_listenStop{0};
    CBaseThread m_listenThread;
    HANDLE m_listenEvent{nullptr};  // FD_ACCEPT of the listening socket
    HANDLE m_stopEvent{nullptr};    // ends the accept thread's wait and back-off
    std::atomic<uint8_t> m_workStop{0};
    std::atomic<int> m_slotCount{0};
    int m_slotsMade{0};
    slot* m_slots{nullptr};
    CBaseThread* m_threads{nullptr};
    JMutex m_poolLock;
    std::deque<_tagSockPlus*> m_pool;
    bool m_poolReady{false};
};

// Fan-out batches: the epoll engine holds wake-ups for their length; this
// engine writes at once, so a batch only tells whether one is open.
class flush_batch {
public:
    explicit flush_batch(bool prompt = false);
    ~flush_batch();
    flush_batch(const flush_batch&) = delete;
    flush_batch& operator=(const flush_batch&) = delete;

    static bool hold(CIocpServer*, int) { return false; }
    static bool open();
    static void note(CIocpServer*, CTcpHandler*) {}
};

// The listeners and handlers name the engine CEpollServer on both systems
// (the alias is in tcp_handler.h).

class CAppTcpServer : public CIocpServer {
public:
    CAppTcpServer() = default;
    ~CAppTcpServer() override;
};

}  // namespace Ferrolite
