#pragma once
// One room of the signalling service, a live room or a group chat alike:
// its members and its shows. Owned by the service's room map and used only
// under the service's room lock.
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "rooms/rtc_room_show.h"

class WebSocketHandler;

struct rtc_room_user {
    int32_t id{0};
    // the HTTP service's connection; the room only sends to it
    WebSocketHandler* handler{nullptr};
};

class RtcChatRoom {
public:
    RtcChatRoom() = default;
    virtual ~RtcChatRoom();
    RtcChatRoom(const RtcChatRoom&) = delete;
    RtcChatRoom& operator=(const RtcChatRoom&) = delete;

    // Takes no UDP port and starts no thread: a room carries media only
    // while it has shows, and stored groups would each hold both from start.
    int inital();
    // true when the user was a member; its shows and watchers go with it
    bool leave(int32_t user);
    // releases and deletes every show
    void destroy();

    bool is_member(int32_t user) const { return m_members.count(user) != 0; }

    uint32_t m_id{0};
    uint32_t m_owner{0};
    std::string m_name;
    std::string m_bulletin;
    std::deque<rtc_room_show*> m_shows;
    std::unordered_map<int32_t, rtc_room_user> m_members;

    // --- signalling additions ---
    // salted form of the creating guest's room password; empty for groups
    std::string m_password;
    // tells this room from a later one that reuses its id
    uint64_t m_serial{0};
};
