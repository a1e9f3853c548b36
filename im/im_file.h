#pragma once
// File tasks and relays of the IM service: uploads and downloads in windows
// of numbered chunks under the "ims" folder, and the rendezvous of two peers
// naming one token. Sender and clock come from the owner, so tests drive
// windows, resends and expiry without sockets or sleeps.
//
// Locks: the task map's lock is held only to find, add or remove a task;
// each task has its own lock for its file I/O and sends, so one slow window
// does not hold up other tasks. The map lock is never taken while a task's
// lock is held. Relays have their own lock; their notices leave after it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "im/im_file_codec.h"
#include "im/im_service.h"

namespace Json {
class Value;
}

namespace im {

// bounds of what one peer and all peers together may hold open
constexpr size_t kImFileTasksPerPeer = 32;
constexpr size_t kImFileTasksTotal = 512;
constexpr size_t kImRelaysMax = 1024;
// per source address, whatever its connections and ports: one host cannot
// take the tables its neighbours share
constexpr size_t kImFileTasksPerHost = 64;
constexpr size_t kImRelaySidesPerHost = 64;
constexpr size_t kImRelayTokenMax = 256;
// a UDP relay side has no close to leave with
constexpr int64_t kImRelayUdpExpiryMs = 10 * 60 * 1000;
// chunk sizes: downloads by transport; an upload names its own
constexpr uint32_t kImTcpMtu = 4096;
constexpr uint32_t kImUdpMtu = 1024;
// a UDP chunk package must fit the 1536 bytes read from a datagram
constexpr uint32_t kImUdpMtuMax = 1522;
constexpr uint32_t kImWindow = 256;
constexpr uint32_t kImWindowMax = 256;
// the received-chunk bitmaps of all uploads together
constexpr size_t kImChunkBitmapBytes = 64u << 20;
// log lines quote at most this much client text
constexpr size_t kImLogQuote = 256;

struct ImFileLimits {
    std::string root;          // the ims folder; empty: "ims" under the working directory
    int64_t timeout_ms{-1};    // idle limit; negative: Config::mFileTimeout at each tick
    size_t per_peer{kImFileTasksPerPeer};
    size_t total{kImFileTasksTotal};
    size_t relays{kImRelaysMax};
    size_t per_host{kImFileTasksPerHost};
    size_t relays_per_host{kImRelaySidesPerHost};
    size_t bitmap_bytes{kImChunkBitmapBytes};
};

// task states, as the protocol steps through them
enum ImFileState : int {
    kFileAdded = 0,
    kFileStarted = 1,
    kFileAcked = 2,
    kFileAsking = 3,
    kFileReasking = 4,
    kFileFinishing = 5,
    kFileFailed = 6,
    kFileDone = 7,
};

// client text for a log line: at most kImLogQuote bytes, control bytes as \xNN
std::string im_log_quote(std::string_view text);

class ImFileTasks : public im_file_service {
public:
    ImFileTasks(im_sender& sender, const im_clock& clock, ImFileLimits limits = {});
    ~ImFileTasks() override;

    int open(const im_sock& peer, const Json::Value& request, Json::Value& reply) override;
    int command(const im_sock& peer, const im_message& msg) override;
    void time_loop() override;
    void peer_closed(const im_sock& peer) override;
    void stop() override;
    bool holds(const im_sock& peer) override;

    // what tests and the owner look at
    size_t task_count() const;
    size_t relay_count() const;
    // state of the peer's task, -1 when it has none by that id and number
    int task_state(const im_sock& peer, uint32_t id, uint16_t task) const;

    struct Task;

private:
    struct Key {
        im_sock peer;
        uint32_t id{0};
        uint16_t task{0};
    };
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    struct KeyEqual {
        bool operator()(const Key& a, const Key& b) const {
            return a.id == b.id && a.task == b.task && same_peer(a.peer, b.peer);
        }
    };
    struct RelaySide {
        bool used{false};
        uint32_t id{0};
        im_sock peer;
        int64_t since{0};
    };
    struct Relay;

    int open_task(const im_sock& peer, const Json::Value& request, const std::string& cmd, Json::Value& reply);
    int open_relay(const im_sock& peer, const Json::Value& request, Json::Value& reply);
    int file_command(const im_sock& peer, const im_message& msg);
    int file_chunk(const im_sock& peer, const im_message& msg);
    std::shared_ptr<Task> find(const Key& key) const;
    // takes the task out of the map (when it is still the one there) and ends it
    void remove(const Key& key, const std::shared_ptr<Task>& task, bool timeout);
    std::string root() const;
    // room for one more task of the peer; under m_lock
    bool task_room(const im_sock& peer) const;
    // a relay side leaves: the counts of its peer and host; under m_relay_lock
    void side_gone(RelaySide& side);
    int64_t limit_ms() const;

    im_sender& m_sender;
    const im_clock& m_clock;
    ImFileLimits m_limits;

    ChunkBudget m_bitmaps;
    mutable std::mutex m_lock;
    std::unordered_map<Key, std::shared_ptr<Task>, KeyHash, KeyEqual> m_tasks;
    std::unordered_map<im_sock, size_t, im_sock_hash, im_sock_equal> m_per_peer;
    std::unordered_map<std::string, size_t> m_per_host;

    mutable std::mutex m_relay_lock;
    std::unordered_map<std::string, std::unique_ptr<Relay>> m_relays;
    // registered sides by peer and by host
    std::unordered_map<im_sock, size_t, im_sock_hash, im_sock_equal> m_relay_peers;
    std::unordered_map<std::string, size_t> m_relay_hosts;
};

}  // namespace im
