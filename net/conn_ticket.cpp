#include "net/conn_ticket.h"

#include "core/jmutex.h"
#include "net/address.h"
#include "net/tcp_handler.h"

namespace Ferrolite {

void conn_ticket::complete(int result) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_conn) return;
    m_result.store(result);
    m_ready.store(true);
    // a flush request runs the connection's writer on its thread, which
    // finds the answer ready once its queues are empty
    CAutoLock out(m_conn->m_output.lock);
    m_conn->out_flush();
}

bool conn_ticket::attached() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_conn != nullptr;
}

void conn_ticket::detach() {
    // waits for a worker inside complete: it uses the connection
    std::lock_guard<std::mutex> g(m_lock);
    m_conn = nullptr;
}

std::string peer_key(const sockaddr_storage& peer) {
    sockaddr_storage a{};
    addr_unmap(peer, a);
    if (a.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(a).sin_port = 0;
    else if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(a).sin6_port = 0;
    return addr2str(a);
}

}  // namespace Ferrolite
