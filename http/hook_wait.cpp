/*
 * Carries an authorisation ask from a connection to httpManager and back through a shared ticket.
 * After a waiting verdict the order is ready(), take(), replay(), then the same ask() again.
 */
#include "http/hook_wait.h"

#include <new>

#include "http/http_manager.h"

hook_wait::verdict hook_wait::ask(const std::string& type, const std::string& role, const std::string& target,
                                  const std::string& key, Ferrolite::CTcpHandler* owner) {
    // The newline keeps role and target apart, so different pairs don't run together.
    std::string what = role + "\n" + target;
    if (m_answer >= 0) {
        const int answer = m_answer;
        // Spent even when the question differs, which then goes out as a new ask.
        m_answer = -1;
        if (what == m_asked) return answer == 1 ? verdict::allowed : verdict::refused;
    }
    if (m_ticket) return verdict::refused;
    std::shared_ptr<Ferrolite::conn_ticket> ticket;
    try {
        ticket = std::make_shared<Ferrolite::conn_ticket>(owner);
    } catch (const std::bad_alloc&) {
        return verdict::refused;
    }
    const HTTPManager::auth_ask r =
        httpManager.auth_async(type, role, target, key, [ticket](bool allowed) { ticket->complete(allowed ? 1 : 0); });
    if (r == HTTPManager::auth_ask::allowed) return verdict::allowed;
    if (r == HTTPManager::auth_ask::refused) return verdict::refused;
    m_ticket = std::move(ticket);
    m_asked = std::move(what);
    return verdict::waiting;
}

int hook_wait::take() {
    // Needs an outstanding ticket: call it only after ready().
    const int answer = m_ticket->result();
    m_ticket.reset();
    return answer;
}
