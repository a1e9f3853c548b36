#pragma once
// The SRT listener: one listening socket, one epoll set and the "srt:server"
// thread, on which every SRT connection of the process is accepted, read and
// closed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/thread.h"

class SRTConnection;

class CSrtServer {
public:
    CSrtServer();
    virtual ~CSrtServer();
    CSrtServer(const CSrtServer&) = delete;
    CSrtServer& operator=(const CSrtServer&) = delete;

    virtual std::string start(const std::string& ip, uint16_t port);
    virtual std::string stop();

    std::string get_ip();
    void set_name(const std::string& name) { m_name = name; }
    const std::string& get_name() const { return m_name; }
    bool isRun() { return m_thread.is_running(); }
    // connections with a role, as "srt:server" last left them
    int getSockCount() { return m_sockCount.load(std::memory_order_relaxed); }
    // the port the listener is bound to (useful with port 0); 0 when none
    uint16_t bound_port() const { return m_boundPort; }

    int startWorkThread();
    int stopWorkThread();
    int waitForEvent(int ms);
    int handleClose(int sock);
    // From the housekeeping timer: the next pass of "srt:server" closes
    // every registered socket the library reports broken or closed (its
    // epoll does not report each one when many go at once) and every
    // publisher the idle rule marked.
    void request_sweep() { m_sweep.store(true, std::memory_order_release); }
    // "srt:server" only; the number of connections closed
    int sweep();

    static int workThread(Ferrolite::_tagTaskRun& run);
    // callers waiting for the authorisation hook's answer
    size_t pending_count() const { return m_pending.size(); }

private:
    // The hook's answers, from its pool to "srt:server", which takes them
    // after each wait; shared so that one coming after stop goes nowhere.
    struct answer_box {
        // Lock order: alone.
        std::mutex lock;
        bool open{true};
        std::vector<std::pair<int, bool>> answers;  // socket, allowed
        void put(int sock, bool allowed);
    };
    struct pending_caller {
        SRTConnection* conn{nullptr};
        std::string role;
    };
    // the caller's place in the epoll set and in the registry; false when
    // refused (the socket is then closed)
    bool admit(int sock, SRTConnection* s, const std::string& role);
    void take_answers();
    std::shared_ptr<answer_box> m_box;
    // "srt:server" only
    std::unordered_map<int, pending_caller> m_pending;

    // false when no caller is waiting
    bool accept_one();
    // a refused caller's line, with its id masked; counted for the sweep's line
    void refuse(const char* fmt, const std::string& id, const char* reason);
    // false when the pass must end
    bool receive(int sock, SRTConnection* s);
    void read_player(int sock);

    std::string m_ip;
    uint16_t m_port{0};
    uint16_t m_boundPort{0};
    std::string m_name{"srt server"};
    int m_listen{-1};
    int m_eid{-1};
    std::unordered_map<int, SRTConnection*> m_players;
    std::unordered_map<int, SRTConnection*> m_publishers;
    std::atomic<int> m_sockCount{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_sweep{false};
    // "srt:server" only: callers turned away since the last sweep, and the
    // passes that found the library's queue full (the first one logged)
    uint32_t m_refused{0};
    LogFirst m_fullLog;
    Ferrolite::CBaseThread m_thread;
};

// The library's log: warnings and errors only, throttled, into the server
// log. Process-wide; set again by every start.
void srt_library_log_setup();

// The stream id grammar: "[host:port/]app/stream,key=role[,param...]".
// `url` takes the address part completed with the local host and port,
// `role` the lower-cased role (checked by the caller), `params` the extra
// items joined with "&". False when malformed; `reason` then names why
// ("no role", the address form, a bad name, a publisher's name too long for
// a file, as every ingest refuses it), for the refusal's log line.
bool split_srt_url(const std::string& streamid, const std::string& host, const std::string& port, std::string& url,
                   std::string& role, std::string& params, const char** reason = nullptr);
bool is_srt_url(std::string& url, const std::string& host, const std::string& port);
// The path the authorisation host is asked for: "/" + the address part
// after its host, then "?" and the parameters when there are any.
std::string srt_auth_path(const std::string& url, const std::string& params);
// The stream id with its parameter items (third and later) masked, for the
// log line of a refused id.
std::string mask_srt_streamid(const std::string& streamid);
