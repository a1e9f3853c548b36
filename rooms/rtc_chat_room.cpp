#include "rooms/rtc_chat_room.h"

RtcChatRoom::~RtcChatRoom() {
    // a room is destroyed before it is deleted; this only catches a forgotten one
    destroy();
}

int RtcChatRoom::inital() { return 0; }

bool RtcChatRoom::leave(int32_t user) {
    for (auto it = m_shows.begin(); it != m_shows.end();) {
        rtc_room_show* show = *it;
        if (show && show->get_uid() == user) {
            show->release();
            delete show;
            it = m_shows.erase(it);
        } else {
            ++it;
        }
    }
    for (rtc_room_show* show : m_shows)
        if (show) show->del_watcher(user);
    return m_members.erase(user) != 0;
}

void RtcChatRoom::destroy() {
    for (rtc_room_show* show : m_shows) {
        if (!show) continue;
        show->release();
        delete show;
    }
    m_shows.clear();
}
