/*
 * Runs a TCP echo service that tests can steer and observe. handleNew builds one handler for each
 * call, copies the server's settings into it and hands it to the engine; readiness events then
 * come back through the server and are passed on to that handler. Its parse_data empties the input
 * ring and sends each piece back. Settings have to be in place before a connection arrives, since
 * later changes don't reach existing handlers. The counters live outside the handlers, so they can
 * still be read after a close.
 */
#pragma once
// A listener that echoes every byte back, with a few knobs the tests turn.
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "net/epoll_server.h"
#include "net/tcp_handler.h"

namespace test_echo {

inline std::atomic<int> g_liveHandlers{0};
// parse_data calls of every handler; counted here so a test can read it
// whether or not the handler still exists
inline std::atomic<int> g_parses{0};

class EchoHandler : public Ferrolite::CTcpHandler {
public:
    EchoHandler(int sock, bool tls, void* server) : Ferrolite::CTcpHandler(sock, tls, server) { ++g_liveHandlers; }
    ~EchoHandler() override { --g_liveHandlers; }

    // "BULK" asks for bulk_bytes of a counting pattern instead of an echo
    int parse_data() override {
        ++g_parses;
        ring_buffer& r = m_input;
        // The word counts only at the head of the stored input, so xBULK is echoed whole.
        while (r.stored > 0) {
            if (bulk_bytes > 0 && r.stored >= 4) {
                char head[4];
                r.peek(head, 4, 0);
                if (memcmp(head, "BULK", 4) == 0) {
                    r.consume(4);
                    int rc = send_bulk();
                    if (rc != 0) return rc;
                    continue;
                }
            }
            Ferrolite::tcp_send_data* b = get_cache();
            if (!b) return 1005;
            // Holds a reference while the block is filled and sent; each path below gives it back
            // with exactly one release.
            b->add_ref();
            int n = r.stored < 65536 ? r.stored : 65536;
            if (!b->reserve(n)) {
                b->release();
                return 1005;
            }
            r.peek(b->data, n, 0);
            b->length = n;
            r.consume(n);
            const int rc = send_data1(b);
            b->release();
            if (rc != 0) return rc;
        }
        return 0;
    }

    int send_bulk() {
        constexpr int kBlock = 65536;
        uint32_t counter = 0;
        // left drops by a full block even for a short tail, so it may end below zero: 70000 bytes
        // go out as 65536 and 4464.
        for (int64_t left = bulk_bytes; left > 0; left -= kBlock) {
            auto* b = safe_new<Ferrolite::tcp_send_data>();
            if (!b) return 1005;
            b->add_ref();
            const int n = left < kBlock ? static_cast<int>(left) : kBlock;
            if (!b->reserve(n)) {
                b->release();
                return 1005;
            }
            // The counter runs on across blocks. A full block holds 16384 values, so the second
            // one starts at 16384 and a reader can spot lost or reordered blocks.
            for (int i = 0; i + 4 <= n; i += 4, ++counter) memcpy(b->data + i, &counter, 4);
            b->length = n;
            const int rc = send_data1(b);
            b->release();
            if (rc != 0) return rc;
        }
        return 0;
    }

    int64_t bulk_bytes{0};
};

class EchoServer : public Ferrolite::CAppTcpServer {
public:
    EchoServer() { set_name("echo server"); }
    ~EchoServer() override { stop(); }

    int handleNew(Ferrolite::tcp_new& r) override {
        auto* h = new (std::nothrow) EchoHandler(r.fd, tls, this);
        if (!h) return 1005;
        h->bulk_bytes = bulk_bytes;
        h->m_keepWriteInterest = keep_interest;
        // the application closes it before the engine has registered it
        if (close_at_new) h->app_close();
        r.handler = h;
        last.store(h);
        ++news;
        return 0;
    }
    int handleClose(Ferrolite::tcp_event& e) override {
        if (e.handler) {
            Ferrolite::CTcpHandler* expected = e.handler;
            // A failed exchange overwrites its first argument, hence the local copy. last is
            // cleared only if it still names this handler, so closing an older connection keeps a
            // newer one reachable.
            last.compare_exchange_strong(expected, nullptr);
            e.handler->close();
            delete e.handler;
        }
        ++closes;
        return 0;
    }
    int handleInput(Ferrolite::tcp_event& e) override { return e.handler ? e.handler->handleInput() : -1; }
    int handleOutput(Ferrolite::tcp_event& e) override { return e.handler ? e.handler->handleOutput() : -1; }

    bool tls{false};
    std::atomic<bool> close_at_new{false};
    int64_t bulk_bytes{0};
    bool keep_interest{false};
    std::atomic<int> news{0};
    std::atomic<int> closes{0};
    std::atomic<Ferrolite::CTcpHandler*> last{nullptr};
};

}  // namespace test_echo
