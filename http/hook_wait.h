#pragma once
// A connection's ask of the authorisation hook that never waits on its own
// thread: at most one ask outstanding, whose answer comes back through a
// ticket; the request that asked is then dispatched again and its ask of the
// same role and target gets that answer. Connection's thread only.
#include <memory>
#include <string>

#include "net/conn_ticket.h"

class hook_wait {
public:
    enum class verdict { allowed, waiting, refused };

    hook_wait() = default;
    hook_wait(const hook_wait&) = delete;
    hook_wait& operator=(const hook_wait&) = delete;

    // A second ask while one is outstanding is refused, as is one the ticket
    // cannot be made for.
    verdict ask(const std::string& type, const std::string& role, const std::string& target, const std::string& key,
                Ferrolite::CTcpHandler* owner);
    bool waiting() const { return m_ticket != nullptr; }
    bool ready() const { return m_ticket && m_ticket->ready(); }
    // the answer back (1 allowed, 0 refused); nothing is outstanding after
    int take();
    // the answer the re-dispatch's ask gets, -1 none
    void replay(int answer) { m_answer = answer; }
    // an answer still to come goes nowhere; the owner calls it before it is
    // torn down
    void detach() {
        if (m_ticket) m_ticket->detach();
    }

private:
    std::shared_ptr<Ferrolite::conn_ticket> m_ticket;
    // what was asked (role and target) and, once back, the answer for it
    std::string m_asked;
    int m_answer{-1};
};
