#pragma once
// A connection's wait for an answer worked out elsewhere (the authorisation
// hook). The worker stores the answer and wakes the connection's writer,
// which finds it ready on the connection's own thread; once the connection
// has detached (it closed), an answer goes nowhere. Shared by the connection
// and the worker.
#include "core/platform.h"

#include <atomic>
#include <mutex>
#include <string>

namespace Ferrolite {

class CTcpHandler;

class conn_ticket {
public:
    explicit conn_ticket(CTcpHandler* conn) : m_conn(conn) {}
    conn_ticket(const conn_ticket&) = delete;
    conn_ticket& operator=(const conn_ticket&) = delete;

    // the worker's end; any thread
    void complete(int result);
    // false once the connection is gone: the answer is owed to nobody
    bool attached();
    // the connection's end: no answer reaches it after this returns
    void detach();
    bool ready() const { return m_ready.load(); }
    int result() const { return m_result.load(); }

private:
    // Lock order: taken before the connection's send lock.
    std::mutex m_lock;
    CTcpHandler* m_conn;
    std::atomic<int> m_result{0};
    std::atomic<bool> m_ready{false};
};

// what an ask is counted under: the peer's address without its port
std::string peer_key(const sockaddr_storage& peer);

}  // namespace Ferrolite
