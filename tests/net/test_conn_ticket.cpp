#include "net/conn_ticket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "net/tcp_handler.h"

namespace {
struct IdleHandler : Ferrolite::CTcpHandler {
    explicit IdleHandler(int fd) : CTcpHandler(fd, false, nullptr) {}
    int parse_data() override { return 0; }
};
}  // namespace

// The worker's answer reaches a connection still there, and nothing of a
// connection that detached: a late answer touches no freed handler.
TEST(ConnTicket, AnswerReachesOnlyAnAttachedConnection) {
    int fd[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    for (const bool gone : {false, true}) {
        auto conn = std::make_unique<IdleHandler>(fd[0]);
        auto ticket = std::make_shared<Ferrolite::conn_ticket>(conn.get());
        if (gone) {
            ticket->detach();
            conn.reset();
        }
        EXPECT_EQ(ticket->attached(), !gone);
        std::thread worker([ticket] { ticket->complete(1); });
        worker.join();
        EXPECT_EQ(ticket->ready(), !gone);
        EXPECT_EQ(ticket->result(), gone ? 0 : 1);
    }
    ::close(fd[0]);
    ::close(fd[1]);
}
