#pragma once
// Questions put to another server (the authorisation hook) on a few threads
// of their own, so that no connection's work thread waits for the answer.
// Each ask carries its source's key (the peer's address) and a deadline:
// one source has at most a few asks outstanding, the queue is bounded, and
// an ask still waiting at its deadline is answered false without being sent.
// Every accepted ask gets exactly one answer, on a pool thread (or on the
// stopping thread for the ones stop drops). Owned by its service from start
// to stop.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class AskPool {
public:
    // an authoriser that answers slowly holds a thread per ask: enough of
    // them that a few slow peers leave room for the rest
    static constexpr int kThreads = 8;
    static constexpr size_t kMaxQueued = 256;
    // per key, waiting and running together
    static constexpr int kPerKey = 8;

    enum class refusal { none, not_running, queue_full, key_over };

    // the question, given the milliseconds left to its deadline (> 0);
    // true allows
    using ask_t = std::function<bool(int left_ms)>;
    using answer_t = std::function<void(bool allowed)>;

    AskPool() = default;
    ~AskPool() { stop(); }
    AskPool(const AskPool&) = delete;
    AskPool& operator=(const AskPool&) = delete;

    bool start(int threads = kThreads);
    // waiting asks are answered false, running ones finish, threads are joined
    void stop();
    bool running();
    // none: answer will be called once; otherwise it is never called
    refusal submit(const std::string& key, int limit_ms, ask_t ask, answer_t answer);
    // asks of key waiting or running
    int outstanding(const std::string& key);

    // the monotonic clock the deadlines use
    static int64_t now_ms();

private:
    void work();
    void release(const std::string& key);

    struct entry {
        std::string key;
        int64_t deadline{0};
        ask_t ask;
        answer_t answer;
    };
    // Lock order: alone; asks and answers run outside it.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<entry> m_jobs;
    std::unordered_map<std::string, int> m_keys;
    std::vector<std::thread> m_threads;
    bool m_running{false};
};
