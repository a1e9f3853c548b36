#pragma once
// One room of the signalling service, a live room or a group chat alike:
// its members and its shows. Owned by the service's room map and used only
// under the service's room lock.
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "rooms/rtc_room_show.h"

class WebSocketHandler;
class RTPUdpServer;
class RtcTcpKeys;

struct rtc_room_user {
    int32_t id{0};
    // the HTTP service's connection; the room only sends to it
    WebSocketHandler* handler{nullptr};
};

// A room's members in one flat array, in order of arrival. Entering and
// leaving move entries within it and allocate nothing once it has grown to
// the room's size, so a room under churn leaves no node per entry scattered
// among the short-lived data of the threads that served the churn.
class room_members {
public:
    using value_type = std::pair<int32_t, rtc_room_user>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    iterator begin() { return m_list.begin(); }
    iterator end() { return m_list.end(); }
    const_iterator begin() const { return m_list.begin(); }
    const_iterator end() const { return m_list.end(); }
    size_t size() const { return m_list.size(); }
    bool empty() const { return m_list.empty(); }
    size_t capacity() const { return m_list.capacity(); }

    iterator find(int32_t id);
    const_iterator find(int32_t id) const;
    size_t count(int32_t id) const { return find(id) != end() ? 1 : 0; }
    // the member's entry, a new one at the end when it is none
    rtc_room_user& operator[](int32_t id);
    // 1 when the member was there; the capacity stays
    size_t erase(int32_t id);
    void clear() { m_list.clear(); }

private:
    std::vector<value_type> m_list;
};

class RtcChatRoom {
public:
    RtcChatRoom() = default;
    virtual ~RtcChatRoom();
    RtcChatRoom(const RtcChatRoom&) = delete;
    RtcChatRoom& operator=(const RtcChatRoom&) = delete;

    static constexpr size_t kMaxShows = 3;

    // Takes no UDP port and starts no thread: a room carries media only
    // while it has shows, and stored groups would each hold both from start.
    // The first show takes a pool port and its thread, the last one to end
    // gives both back.
    int inital();
    // true when the user was a member; its shows and watchers go with it
    bool leave(int32_t user);
    // releases and deletes every show, gives the port back
    void destroy();

    // ---- shows; all under the service's room lock. A show is found by
    // (user, type), the first of the queue when there are several.
    bool can_show(int32_t type) const;
    // the show and its publisher transport; false when nothing was created
    // (no DTLS certificate, no port, no memory)
    bool on_show(int32_t user, int32_t type, const std::string& local);
    // The publisher's offer in, the answer out: 0; 2008 without the show;
    // 110 for an offer that cannot be answered (text left as it was).
    int set_show(int32_t user, int32_t type, std::string& sdp);
    bool get_watch(int32_t publisher, int32_t type, int32_t watcher, std::string& out, const std::string& local);
    bool set_watch(int32_t publisher, int32_t type, int32_t watcher, const std::string& answer);
    // the watcher's offer in, the answer out; empty text and false when none
    bool set_whep(int32_t publisher, int32_t type, int32_t watcher, std::string& sdp);
    bool has_watch(int32_t publisher, int32_t type, int32_t watcher);
    // publisher 0: from every show (then false)
    bool off_watch(int32_t publisher, int32_t type, int32_t watcher);
    // type -1: every show of the user
    bool off_show(int32_t user, int32_t type);
    rtc_room_show* find_show(int32_t user, int32_t type) const;
    // the room's media port, 0 while it has no shows
    uint16_t media_port() const { return m_port; }
    // the key map the transports offer themselves to ICE-TCP connections
    // by; the listener's when unset
    void set_tcp_keys(RtcTcpKeys* keys) { m_tcpKeys = keys; }

    bool is_member(int32_t user) const { return m_members.count(user) != 0; }

    uint32_t m_id{0};
    uint32_t m_owner{0};
    std::string m_name;
    std::string m_bulletin;
    std::deque<rtc_room_show*> m_shows;
    room_members m_members;

    // --- signalling additions ---
    // salted form of the creating guest's room password; empty for groups
    std::string m_password;
    // tells this room from a later one that reuses its id
    uint64_t m_serial{0};

private:
    bool start_media();
    // once the last show is gone
    void stop_media();
    RtcTcpKeys* tcp_keys() const;

    RTPUdpServer* m_server{nullptr};
    uint16_t m_port{0};
    RtcTcpKeys* m_tcpKeys{nullptr};
};
