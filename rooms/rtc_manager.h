#pragma once
// The signalling service: accounts, who is online, live rooms and group
// chats, on WebSocket connections of the HTTP service. It has no thread of
// its own; the HTTP service starts and stops it, and its handlers run on the
// connections' work threads. It also owns the process-wide WebRTC state
// (crypto, the DTLS context and certificate, the SRTP library) from start to
// stop, which the WHIP/WHEP endpoints use.
//
// Lock order: room lock, then user lock, then a show's lock; writes to other
// users' connections happen under the lock that found them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <json/value.h>

#include "core/auto_json.h"
#include "core/jmutex.h"
#include "rooms/rtc_chat_room.h"
#include "rooms/rtc_hash_pool.h"
#include "rooms/rtc_login_guard.h"
#include "rooms/sqlite3_db.h"

class WebSocketHandler;
struct ws_package;

class RtcManager {
public:
    RtcManager();
    virtual ~RtcManager();
    RtcManager(const RtcManager&) = delete;
    RtcManager& operator=(const RtcManager&) = delete;

    // "" on success, else what failed (the stages done are undone)
    std::string start();
    std::string stop();

    // ---- signalling service ----
    static constexpr int32_t kFirstUserId = 100000;
    static constexpr int64_t kLastUserId = 2147483647;
    static constexpr uint32_t kRoomBound = 100000;
    static constexpr int kMaxRoomMembers = 100;

    // the hooks of every WebSocket connection of the HTTP service
    void install_hooks();
    // ICE document, database (schema completed at every open) and stored groups
    void open_store(const std::string& db_file, const std::string& ice_file);
    // every room destroyed, database closed
    void close_store();

    static void on_ws_message(WebSocketHandler* handler, ws_package& frame);
    static void on_ws_exit(WebSocketHandler* handler);
    static void on_ws_tick();
    // what logins still owe of their offline boxes goes out as their output drains
    void drain_owed();
    // what a closing connection leaves: a user its rooms and the online map,
    // a device its registry
    void close_connection(WebSocketHandler* handler);

    // ---- camera and monitor devices ----
    // 0 and the connection's new handle; 2024 when it is registered already
    int add_camera(WebSocketHandler* h, const std::string& name, uint64_t& handle);
    int add_monitor(WebSocketHandler* h, const std::string& name, uint64_t& handle);
    int del_camera(WebSocketHandler* h);
    int del_monitor(WebSocketHandler* h);
    // the handle of a camera of that name, or 0
    uint64_t query_camera(const std::string& name);
    // 0 when queued on the device of that handle; 2017 when none has it
    int send_camera(uint64_t handle, const std::string& text);
    int send_monitor(uint64_t handle, const std::string& text);
    // the registered connection's handle, or 0
    uint64_t camera_handle(WebSocketHandler* h);
    uint64_t monitor_handle(WebSocketHandler* h);
    size_t device_count();

    // commands; each returns the result the dispatcher drops
    int add_user(WebSocketHandler* h, const Json::Value& data);
    int reg_user(WebSocketHandler* h, const Json::Value& data);
    int get_user(WebSocketHandler* h, const Json::Value& data);
    int mdf_user(WebSocketHandler* h, const Json::Value& data);
    int list_online(WebSocketHandler* h, const Json::Value& data);
    int list_room(WebSocketHandler* h, const Json::Value& data);
    int find_room(WebSocketHandler* h, const Json::Value& data);
    int join_room(WebSocketHandler* h, const Json::Value& data);
    int leave_room(WebSocketHandler* h, const Json::Value& data);
    int login_room_chat(WebSocketHandler* h, const Json::Value& data);
    int logoff_room_chat(WebSocketHandler* h, const Json::Value& data);

    // friends and rosters
    int find_user(WebSocketHandler* h, const Json::Value& data);
    int ask_user(WebSocketHandler* h, const Json::Value& data);
    int ack_user(WebSocketHandler* h, const Json::Value& data);
    int del_user(WebSocketHandler* h, const Json::Value& data);
    int add_roster(WebSocketHandler* h, const Json::Value& data);
    int mdf_roster(WebSocketHandler* h, const Json::Value& data);
    int move_roster(WebSocketHandler* h, const Json::Value& data);
    int del_roster(WebSocketHandler* h, const Json::Value& data);
    // direct and offline messages
    int msg_user(WebSocketHandler* h, const Json::Value& data);
    int ready_user(WebSocketHandler* h, const Json::Value& data);

    // the rows one sender may leave waiting for one receiver in each offline
    // table, and one row's text
    static constexpr int64_t kMaxOffmsgRows = 500;
    static constexpr size_t kMaxOffmsgText = 16 * 1024;
    static constexpr size_t kMaxRosterName = 127;
    static constexpr int kReservedRosters = 5;
    static constexpr int kFindLimit = 300;

    // group chats
    int add_group_chat(WebSocketHandler* h, const Json::Value& data);
    int find_group_chat(WebSocketHandler* h, const Json::Value& data);
    int ask_group_chat(WebSocketHandler* h, const Json::Value& data);
    int ack_group_chat(WebSocketHandler* h, const Json::Value& data);
    int invite_group_chat(WebSocketHandler* h, const Json::Value& data);
    int accept_group_chat(WebSocketHandler* h, const Json::Value& data);
    int reject_group_chat(WebSocketHandler* h, const Json::Value& data);
    int login_group_chat(WebSocketHandler* h, const Json::Value& data);
    int logoff_group_chat(WebSocketHandler* h, const Json::Value& data);
    int msg_group_chat(WebSocketHandler* h, const Json::Value& data);
    int del_group_chat(WebSocketHandler* h, const Json::Value& data);
    int mdf_group_chat(WebSocketHandler* h, const Json::Value& data);

    // one-to-one calls
    int ask_call(WebSocketHandler* h, const Json::Value& data);
    int stop_call(WebSocketHandler* h, const Json::Value& data);
    int refuse_call(WebSocketHandler* h, const Json::Value& data);
    int agree_call(WebSocketHandler* h, const Json::Value& data);
    int candidate_call(WebSocketHandler* h, const Json::Value& data);
    int offer_call(WebSocketHandler* h, const Json::Value& data);
    int answer_call(WebSocketHandler* h, const Json::Value& data);

    // room shows
    int on_show(WebSocketHandler* h, const Json::Value& data);
    int off_show(WebSocketHandler* h, const Json::Value& data);
    int whip_show(WebSocketHandler* h, const Json::Value& data);
    int offer_show(WebSocketHandler* h, const Json::Value& data);
    int watch_show(WebSocketHandler* h, const Json::Value& data);
    int answer_show(WebSocketHandler* h, const Json::Value& data);
    int whep_show(WebSocketHandler* h, const Json::Value& data);
    int candidate_show(WebSocketHandler* h, const Json::Value& data);

    // notes and the file repository
    int get_notegroup(WebSocketHandler* h, const Json::Value& data);
    int add_notegroup(WebSocketHandler* h, const Json::Value& data);
    int del_notegroup(WebSocketHandler* h, const Json::Value& data);
    int add_notebook(WebSocketHandler* h, const Json::Value& data);
    int del_notebook(WebSocketHandler* h, const Json::Value& data);
    int get_repo(WebSocketHandler* h, const Json::Value& data);
    // renaming is not settled: taken without a reply
    int mdf_note(WebSocketHandler* h, const Json::Value& data);
    static constexpr int kReservedNoteGroups = 2;

    static constexpr size_t kMaxGroupName = 256;
    static constexpr size_t kMaxBulletin = 4 * 1024;
    // 0 when no id is left; takes the room lock around the counter only
    uint32_t get_new_groupid();
    void set_next_group_id(uint32_t id);
    static Json::Value group_json(const RtcChatRoom& room);
    bool is_group_member(uint32_t gid, int32_t uid);
    // past_bound: a message already acknowledged, kept whatever the sender's share
    bool store_group_offmsg(uint32_t gid, int32_t fid, int32_t tid, int64_t type, int64_t time, const std::string& text,
                            bool past_bound = false);

    // friend entries of id (only fid when fid is not 0); the caller holds the user lock
    int get_user(int32_t id, int32_t fid, Json::Value& out);
    // a row for a registered receiver within its bounds; false when refused or failed
    bool store_user_offmsg(int32_t fid, int32_t tid, int64_t type, int64_t time, const std::string& text,
                           bool past_bound = false);

    // a closing user leaves every room; empty live rooms go
    int leave_group(WebSocketHandler* h);
    void del_user(WebSocketHandler* h);
    void del_user(int32_t id);

    // 0 and the account (with its stored "password"), else 2018
    int get_user_base(int32_t id, Json::Value& object);
    bool has_user(int32_t id);
    // 0 when no id is left
    int32_t get_new_userid();
    // the caller holds neither lock (takes the user lock)
    uint32_t get_new_liveid();
    // the caller holds the user lock
    uint32_t lowest_free_liveid() const;
    // the caller holds the room lock
    uint32_t get_new_roomid();
    // the caller holds the room lock
    int notify_show(WebSocketHandler* member, uint32_t room);
    int get_user_friend(int32_t id, Json::Value& out);
    int get_user_groupchat(int32_t id, Json::Value& out);

    // The offline box goes out as "list_offmsg" pieces of about this many
    // bytes, and only while the connection has less than the budget queued:
    // a box of escaped texts can take many times the send bound, and the
    // login reply must still get through.
    static constexpr size_t kOffmsgPiece = 256 * 1024;
    static constexpr int64_t kOffmsgBudget = 4 * 1024 * 1024;
    // bytes waiting in the connection's output; 0 without a socket
    static int64_t queued_bytes(WebSocketHandler* h);

    static void send_json(WebSocketHandler* h, const Json::Value& message);

    Sqlite3DB& database() { return m_db; }
    RtcLoginGuard& login_guard() { return m_guard; }
    // Runs work on the hash pool at a rank and key (the address; lower
    // standing first, see RtcHashPool), then then(whether
    // it ran; false when the pool was full or gave its place to a lower rank)
    // back on the connection's thread, which takes no other message
    // meanwhile; 0 then. Both inline while the pool is not running, and
    // then's result.
    int hashed(WebSocketHandler* h, std::function<void()> work, std::function<int(bool)> then, int rank = 0,
               const std::string& key = std::string());
    // the answer to an attempt the pool had no room for
    static constexpr const char* kBusy = "server busy";
    // registrations hashing or waiting to, from every address together
    static constexpr int kRegistersInFlight = 8;
    // the key of the connection's source address for the login guard
    static std::string peer_key(WebSocketHandler* h);
    // the password work of logins and registrations off the connections'
    // threads; a service nobody started hashes inline
    bool start_hashing() { return m_hashPool.start(); }
    void stop_hashing() { m_hashPool.stop(); }
    size_t room_count();
    size_t online_count();
    int64_t next_user_id();
    void set_next_user_id(int64_t id);

private:
    // "whip_show" and "offer_show", each answered under its own word
    int publish_show(WebSocketHandler* h, const Json::Value& data, const char* word);
    int live_login(WebSocketHandler* h, const Json::Value& data, Json::Value& reply);
    // the five answer-or-ask commands: checks, then relay or store
    int relay_call(WebSocketHandler* h, const Json::Value& data, const char* word, const char* verb);
    int group_deliver(WebSocketHandler* h, const Json::Value& data, const std::string& word);
    int account_login(WebSocketHandler* h, const Json::Value& data, Json::Value& reply);
    // the account's password matched: its lists, the online map, the reply
    int account_enter(WebSocketHandler* h, int32_t id, Json::Value& base, Json::Value& reply);
    // a guest whose password passed (or was sealed for the room it creates);
    // serial names the room it passed when it enters one
    int live_enter(WebSocketHandler* h, Json::Value& reply, const std::string& name, const std::string& room_name, int sex,
                   bool create, const std::string& sealed, uint64_t serial);

    // a live room takes only the guests whose login named it; a group chat
    // leaves the question to its membership
    bool may_enter(int32_t user, const RtcChatRoom& room);

    // the offline rows a signed-in connection has been sent, by rowid; the
    // acknowledgement deletes those alone, the rest follow as output drains
    struct offmsg_cursor {
        WebSocketHandler* conn{nullptr};
        int64_t user_row{0};
        int64_t group_row{0};
        bool users_done{false};
        bool groups_done{false};
        // acknowledged: a later piece is deleted once a pong shows it
        // delivered, or when the peer itself closes
        bool ready{false};
        struct piece {
            int64_t at_ms;
            int64_t user_row;
            int64_t group_row;
        };
        std::deque<piece> unsettled;
        bool done() const { return users_done && groups_done; }
    };
    // deletes the acknowledged pieces queued before confirmed; user lock held
    void settle_pieces(int32_t id, offmsg_cursor& c, int64_t confirmed);
    // the next piece (always one when first, even empty); false when none
    // was left. The caller holds the user lock.
    bool send_offmsg_piece(int32_t id, offmsg_cursor& c, bool first);
    // pieces until the budget is queued or the box is out
    void send_owed(int32_t id, offmsg_cursor& c, bool first);
    // online user to its cursor; under the user lock
    std::unordered_map<int32_t, offmsg_cursor> m_owed;

    // What was relayed to an online user that its connection has not yet
    // confirmed (by a pong to a later ping): kept for the offline box should
    // the connection turn out gone. Bounded; under the user lock.
    struct relayed_note {
        int64_t at_ms{0};
        bool group{false};
        uint32_t gid{0};
        int32_t fid{0};
        int64_t type{0};
        int64_t time{0};
        std::string text;
    };
    struct relayed_box {
        std::deque<relayed_note> notes;
        size_t bytes{0};
    };
    static constexpr size_t kMaxRelayedBytes = 4 * 1024 * 1024;
    // all receivers together: past it nothing more is kept
    static constexpr size_t kMaxRelayedTotal = 64 * 1024 * 1024;
    std::unordered_map<int32_t, relayed_box> m_relayed;
    size_t m_relayedTotal{0};
    // after the relay to conn, under the user lock; an unstorable note is not kept
    void note_relayed(int32_t tid, WebSocketHandler* conn, relayed_note note);
    // so much sent to conn is unconfirmed that a further text is stored instead
    bool relay_full(int32_t fid, int32_t tid, WebSocketHandler* conn, size_t text);
    // a closing connection: into the offline box when its peer was lost
    void keep_unconfirmed(WebSocketHandler* h);
    // what a pong stamped confirmed has shown delivered
    void drop_confirmed(relayed_box& box, int64_t confirmed);
    void drop_front(relayed_box& box);

    JMutex m_userLock;
    int64_t m_nextUserId{kFirstUserId};
    uint32_t m_roomBound{kRoomBound};
    int64_t m_nextGroupId{kFirstUserId};
    std::unordered_map<int32_t, WebSocketHandler*> m_online;
    AutoJson m_ice;
    Sqlite3DB m_db;
    JMutex m_roomLock;
    std::unordered_map<uint32_t, RtcChatRoom*> m_rooms;
    // under the room lock
    uint64_t m_roomSerial{0};
    // live id to the room (id, serial) its login named; under the user lock
    std::unordered_map<int32_t, std::pair<uint32_t, uint64_t>> m_guests;
    // ---- end of signalling service ----

    struct device_entry {
        std::string name;
        uint64_t handle{0};
        // kept for the logoff line: the socket is gone by then
        std::string peer;
        int sock{-1};
    };
    struct device_map {
        JMutex lock;
        std::unordered_map<WebSocketHandler*, device_entry> by_conn;
        std::unordered_map<uint64_t, WebSocketHandler*> by_handle;
    };
    int add_device(device_map& map, WebSocketHandler* h, const std::string& name, uint64_t& handle, const char* kind);
    int del_device(device_map& map, WebSocketHandler* h, const char* kind);
    int send_device(device_map& map, uint64_t handle, const std::string& text);
    uint64_t device_handle(device_map& map, WebSocketHandler* h);
    // a fresh random handle below 2^53, unique among open device connections
    uint64_t take_handle();
    void give_handle(uint64_t handle);
    device_map m_cameras;
    device_map m_monitors;
    // taken alone, never with a map's lock
    JMutex m_handleLock;
    std::unordered_set<uint64_t> m_handles;

    // before the pool: its dropped jobs give their places back
    std::atomic<int> m_registering{0};
    RtcHashPool m_hashPool;
    RtcLoginGuard m_guard;

    bool m_started{false};
    // the process-wide WebRTC state is up
    bool m_webrtc{false};
};

extern RtcManager rtcManager;

// a note's name that stays inside its directory
bool rtc_note_plain_name(const std::string& name);
// "ims/repo" with a client's path, resolved; empty when it leaves the repository
std::string rtc_repo_dir(const std::string& path);

// The dispatcher of signalling frames; holds no state.
class RtcSession {
public:
    static int process(WebSocketHandler* handler, const std::string& text);
    static int process(RtcManager& manager, WebSocketHandler* handler, const std::string& text);
};
