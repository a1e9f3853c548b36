#pragma once
// The management-centre client: logs this node in at the centre, keeps the
// login alive, reports the streams that start and stop, asks where a missing
// stream lives and asks the node that has it to push it here. Its exchanges
// can take seconds, so it runs on a thread of its own ("http:center"),
// never on one that answers players; the registry and the forward command
// only queue jobs (bounded) and wake it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/jmutex.h"
#include "core/thread.h"
#include "rtmp/center_link.h"

// What the client needs of the world; tests replace any member, an empty
// member keeps the real one.
struct center_env {
    // wall clock in milliseconds
    std::function<int64_t()> now_ms;
    // one bounded POST of body to url; 0 when a response arrived, its body
    // (as delimited by Content-Length or chunks) in reply
    std::function<int(const std::string& url, const std::string& body, std::string& reply)> post;
    // the streams of the login report (RTMPManager::get_publisher_urls)
    std::function<void(std::deque<Ferrolite::center_task>& out)> publishers;
    // runs a forward order (RTMPManager::exec_forward_task)
    std::function<bool(const Ferrolite::center_task& task)> forward;
};

// One node named by a streamfind answer.
struct center_peer {
    std::string http;
    std::vector<std::string> urls;
};

class HTTPCenter {
public:
    // the queue's bound: a centre that stays away must not let finds and
    // orders grow without end
    static constexpr size_t kMaxTasks = 4096;
    // peers a single streamfind answer may make us call
    static constexpr size_t kMaxPeers = 8;
    // each exchange as a whole, and its connect
    static constexpr int kExchangeMs = 6000;
    static constexpr int kConnectMs = 3000;

    enum class login_state : int { out = 0, in_progress = 1, in = 2 };

    HTTPCenter();
    virtual ~HTTPCenter();
    HTTPCenter(const HTTPCenter&) = delete;
    HTTPCenter& operator=(const HTTPCenter&) = delete;

    // called by the HTTP service's start and stop; start runs the client's
    // thread, stop ends it (after at most the exchange under way); 0, or -1
    // when the thread cannot be made
    int start();
    int stop();

    // 0 when the centre id, centre URL and the node's public RTMP and HTTP
    // addresses are all set, else -1
    static int verify();
    static bool configured() { return verify() == 0; }
    // this node's id at the centre (may be empty)
    static const std::string& center_id();

    int add_stream(const std::string& type, const std::string& url, bool main);
    int del_stream(const std::string& type, const std::string& url, bool main);
    int get_stream(const std::string& type, const std::string& url);
    // queues a forward order {task_url, task_forward, task_ssl, task_rewrite}
    // (task_kind forced to 0). 0 queued or an equal order already waits;
    // -1 the centre settings are incomplete; 110 (Ferrolite::kRefused) the
    // queue is full.
    int new_task(const Ferrolite::center_task& task);

    // one pass; 1 when it did work, 0 otherwise
    int execute();

    login_state state() const { return m_state.load(); }
    bool is_login() const { return m_state.load() == login_state::in; }
    size_t queued();

    void set_env(const center_env& env);
    // back to the initial state (logged out, no attempt yet, empty queue)
    void reset();

    // The second layer of every centre reply: the outer body must be one
    // complete HTTP/1.x response. 0 read (status and body set), -1 unreadable,
    // 1 parsed but no message.
    static int read_reply(const std::string& outer, std::string& status, std::string& body);
    // The peers of a streamfind answer's JSON, in order, at most kMaxPeers,
    // only http:// or https:// "http" values; skipped counts the others.
    // A value of the wrong type ends the walk. false when the text is no JSON.
    static bool read_find_answer(const std::string& json, std::vector<center_peer>& peers, int& skipped);
    // request bodies, as sent
    static std::string register_body(const std::deque<Ferrolite::center_task>& streams);
    static std::string streaminfo_body(const std::deque<Ferrolite::center_task>& jobs);
    static std::string forward_body(const std::vector<std::string>& urls);

private:
    // a stream-on or stream-off job (kind) of a main stream, queued unless logged out
    int report_stream(int kind, const std::string& type, const std::string& url, bool main);
    int exec_task();
    int login();
    int heartbeat();
    int streamfind(const std::string& url, int64_t deadline);
    int streamplay(const std::vector<std::string>& urls, const std::string& http);
    int exec_sock(const std::string& command, const std::string& body, std::string& reply);
    int queue_job(const Ferrolite::center_task& task);
    int64_t now();
    // the exchanges of one job pass end once this is spent, so the
    // heartbeat is not held up behind a long queue
    bool spent(int64_t deadline) { return now() >= deadline; }

    std::atomic<login_state> m_state{login_state::out};
    uint32_t mRetry{0};
    // guards mTasks and m_fullLogged only; the inner lock of every lock order
    JMutex mMutex;
    std::deque<Ferrolite::center_task> mTasks;
    // stream-on and stream-off jobs in mTasks: a logged-out pass drops them
    // without walking the queue when there are none
    size_t m_reports{0};
    bool m_fullLogged{false};
    // ms of the last login attempt or heartbeat; 0 makes the first attempt due at once
    int64_t mLastTime{0};
    // peers of answered finds not yet asked when a pass ran out of time;
    // asked first in the next pass. Worker 0 only.
    std::deque<center_peer> m_peers;
    center_env m_env;
    Ferrolite::CBaseThread m_thread;
    static int thread_body(Ferrolite::_tagTaskRun& run);
};

extern HTTPCenter httpCenter;
