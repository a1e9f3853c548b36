#pragma once
// The IM service: TCP listener and UDP server, the two task pools that run
// the command handlers, and the file-task layer they hand file work to.
//
// Lock order: the manager's life lock, the file layer's locks, the
// listener's connection-map lock, a connection's send lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/jmutex.h"
#include "core/serial_thread_pool.h"
#include "core/thread_pool.h"
#include "im/im_parse.h"
#include "im/im_service.h"
#include "net/epoll_server.h"
#include "net/tcp_handler.h"
#include "net/udp_server.h"

class IMTcpServer;
class IMManager;

// One accepted IM connection, addressed by its id, never by the descriptor.
class IMHandler : public Ferrolite::CTcpHandler {
public:
    // queued messages not yet run, in bytes; past it the peer is flooding
    static constexpr int64_t kMaxQueuedBytes = 8 << 20;
    // bytes a peer may send while its own output is congested
    static constexpr int64_t kMaxInputWhileCongested = 1 << 20;

    // a package begun and not finished in this long is a peer holding a
    // descriptor with a few bytes
    static constexpr int64_t kPartialPackageMs = 30000;
    // no package completed in this long, and no file task or relay waits on
    // the connection (a relay may wait long for its partner): closed
    static constexpr int64_t kSilentMs = 60000;

    IMHandler(int sock, IMTcpServer* server, uint64_t id, int64_t now_ms);
    ~IMHandler() override;

    int parse_data() override;

    const uint64_t id;
    std::atomic<int64_t> queued{0};
    // the steady clock's ms at accept and at each completed package
    std::atomic<int64_t> last_package_ms;
    // since when the bytes of an unfinished package wait; 0: none
    std::atomic<int64_t> partial_since_ms{0};

private:
    IMTcpServer* m_owner;
    int64_t m_congestedInput{0};
    int32_t m_leftover{0};
    im::IMCSSParse parser;
};

class IMTcpServer : public Ferrolite::CAppTcpServer {
public:
    explicit IMTcpServer(IMManager& owner);
    ~IMTcpServer() override;

    std::string start(const std::string& ip, unsigned short port, unsigned threads);
    std::string stop() override;

    int handleNew(Ferrolite::tcp_new& ev) override;
    int handleClose(Ferrolite::tcp_event& ev) override;
    int handleInput(Ferrolite::tcp_event& ev) override;
    int handleOutput(Ferrolite::tcp_event& ev) override;

    // 2017 for a connection that is gone, else CTcpHandler::send_data's result
    int send_handler(uint64_t id, const std::string& bytes);
    bool congested(uint64_t id);
    // Closes the connections whose unfinished package waited
    // kPartialPackageMs; gives the ids of those silent for kSilentMs.
    std::vector<uint64_t> close_stalled(int64_t now_ms);
    // closes the connection when it is still silent for kSilentMs
    void close_silent(uint64_t id, int64_t now_ms);
    // a queued message of the connection is about to run: its bytes leave the
    // count; false (with nothing changed) when the connection is gone
    bool task_begin(uint64_t id, int64_t cost, sockaddr_storage& remote);
    size_t connections();
    IMManager& manager() { return m_manager; }

private:
    IMManager& m_manager;
    JMutex m_lock;
    std::unordered_map<uint64_t, IMHandler*> m_handlers;
    // 0 is never handed out
    std::atomic<uint64_t> m_nextId{1};
};

class IMUdpServer : public Ferrolite::CAppUdpServer {
public:
    // messages handed to the pool and not yet run
    static constexpr int64_t kMaxQueued = 8192;

    explicit IMUdpServer(IMManager& owner);
    ~IMUdpServer() override;

    int handleInput(Ferrolite::udp_event& ev) override;

    im::IMUdpReader reader;
    std::atomic<int64_t> queued{0};

private:
    IMManager& m_manager;
};

class IMManager : public im::im_sender {
public:
    IMManager();
    ~IMManager() override;

    std::string start();
    std::string stop();
    void time_loop();
    // the idle rules of the TCP connections at now_ms (the steady clock's);
    // time_loop runs it, tests hand in a later time
    void close_idle(int64_t now_ms);

    // queue a message of a connection / of a datagram sender; 1010 refused
    int task_put(uint64_t conn, im::im_css_package* msg);
    int task_put(im::im_css_package* msg);
    // drop a closed connection's queued messages and tell the file layer
    void close_task(uint64_t conn, const sockaddr_storage& remote);

    int send(const im::im_sock& peer, const std::string& bytes) override;
    bool congested(const im::im_sock& peer) override;

    // the file layer to use from the next start on (tests hand in their own)
    void set_file_service(std::unique_ptr<im::im_file_service> files);
    bool running() const { return m_running.load(); }
    IMTcpServer& tcp() { return tcp_server; }
    IMUdpServer& udp() { return udp_server; }

    static int64_t message_cost(const im::im_css_package* msg);

private:
    static int tcp_task_run(Ferrolite::_tagTaskRun& run, Ferrolite::task_stack_trace& trace);
    static int tcp_task_keep(Ferrolite::_tagTaskRun& run);
    static int tcp_task_free(Ferrolite::_tagTaskRun& run);
    static int udp_task_run(Ferrolite::_tagTaskRun& run);
    static int udp_task_free(Ferrolite::_tagTaskRun& run);

    IMTcpServer tcp_server;
    IMUdpServer udp_server;
    Ferrolite::CSThreadPool tcp_pool;
    Ferrolite::CNThreadPool udp_pool;
    im::im_steady_clock m_clock;
    std::unique_ptr<im::im_file_service> m_files;
    std::unique_ptr<im::im_file_service> m_nextFiles;
    std::atomic<bool> m_running{false};
    // held by time_loop and by stop while it drops the file layer; taken
    // before the file layer's own locks
    JMutex m_lifeLock;
};

extern IMManager imManager;
