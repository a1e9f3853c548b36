#pragma once
// What a room knows of one of its shows: who publishes it and of which
// kind. The transports behind it belong to the show itself; the room only
// asks it to let a watcher go or to release everything.
#include <cstdint>

class rtc_room_show {
public:
    rtc_room_show(int32_t publisher, int32_t type) : m_uid(publisher), m_type(type) {}
    virtual ~rtc_room_show() = default;
    rtc_room_show(const rtc_room_show&) = delete;
    rtc_room_show& operator=(const rtc_room_show&) = delete;

    int32_t get_uid() const { return m_uid; }
    int32_t get_type() const { return m_type; }
    virtual void del_watcher(int32_t) {}
    // stops the publisher and every watcher; the show is deleted after it
    virtual void release() {}

private:
    int32_t m_uid;
    int32_t m_type;
};
