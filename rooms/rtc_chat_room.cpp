/*
 * Keeps a room's members and shows and ties the life of its media server to the shows. on_show()
 * starts the server if needed and queues a show with its own transport; the offer, answer and
 * watcher calls then find the show by user and type and hand the text to it. off_show(), leave()
 * and destroy() release shows, and the server and its port go once the queue is empty. The room
 * owns the pointers in the queue, and nothing here locks, so calls must not overlap.
 */
#include "rooms/rtc_chat_room.h"

#include <new>

#include "rtc/dtls_socket.h"
#include "rtc/http_webrtc.h"
#include "rtc/rtc_transport.h"
#include "rtmp/rtmp_manager.h"
#include "rtp/rtp_udp_server.h"

room_members::iterator room_members::find(int32_t id) {
    for (auto it = m_list.begin(); it != m_list.end(); ++it)
        if (it->first == id) return it;
    return m_list.end();
}

room_members::const_iterator room_members::find(int32_t id) const {
    for (auto it = m_list.begin(); it != m_list.end(); ++it)
        if (it->first == id) return it;
    return m_list.end();
}

// The reference lasts until the next insert or erase, since the vector may move its entries. A new
// entry has id 0 and a null handler until the caller fills them in.
rtc_room_user& room_members::operator[](int32_t id) {
    auto it = find(id);
    if (it != m_list.end()) return it->second;
    m_list.emplace_back(id, rtc_room_user{});
    return m_list.back().second;
}

size_t room_members::erase(int32_t id) {
    auto it = find(id);
    if (it == m_list.end()) return 0;
    m_list.erase(it);
    return 1;
}

RtcChatRoom::~RtcChatRoom() {
    // a room is destroyed before it is deleted; this only catches a forgotten one
    destroy();
}

int RtcChatRoom::inital() { return 0; }

// The user's own shows go first, then its watches on those that remain. Both steps run for a
// non-member too; only the erase decides the result.
bool RtcChatRoom::leave(int32_t user) {
    off_show(user, -1);
    off_watch(0, 0, user);
    return m_members.erase(user) != 0;
}

void RtcChatRoom::destroy() {
    for (rtc_room_show* show : m_shows) {
        if (!show) continue;
        show->release();
        delete show;
    }
    m_shows.clear();
    stop_media();
}

bool RtcChatRoom::start_media() {
    if (m_server) return true;
    uint16_t port = 0;
    m_server = webrtc_media_server(port);
    if (!m_server) return false;
    m_port = port;
    return true;
}

void RtcChatRoom::stop_media() {
    if (!m_server) return;
    // every transport has left it: no callback is registered any more
    m_server->stop();
    // The server goes before its port is returned, so the pool cannot hand the port out while it
    // is still in use here.
    delete m_server;
    m_server = nullptr;
    rtmpManager.put_port(m_port);
    m_port = 0;
}

RtcTcpKeys* RtcChatRoom::tcp_keys() const { return m_tcpKeys ? m_tcpKeys : webrtc_tcp_keys(); }

// Type 1 has no limit here, type 2 is allowed once per room whoever publishes it, and other types
// are refused. on_show() does not repeat this test.
bool RtcChatRoom::can_show(int32_t type) const {
    if (type == 1) return true;
    if (type != 2) return false;
    for (const rtc_room_show* show : m_shows)
        if (show && show->get_type() == 2) return false;
    return true;
}

rtc_room_show* RtcChatRoom::find_show(int32_t user, int32_t type) const {
    for (rtc_room_show* show : m_shows)
        if (show && show->get_uid() == user && show->get_type() == type) return show;
    return nullptr;
}

bool RtcChatRoom::on_show(int32_t user, int32_t type, const std::string& local) {
    if (dtls::DtlsSocketContext::IsInit() != 0) return false;
    if (!start_media()) return false;
    RtcTransport* t = new (std::nothrow) RtcTransport();
    rtc_room_show* show = nullptr;
    if (t) {
        t->setBestIP(local);
        t->setUser(std::to_string(user));
        t->setRtpServer(m_server);
        // no port bound: the ICE, DTLS and SRTP objects could not be made
        if (t->rtpServer()) show = new (std::nothrow) rtc_room_show(user, type, t);
    }
    // A show owns its transport; without one, the transport has to be stopped and deleted by hand
    // below.
    if (show) {
        try {
            m_shows.push_back(show);
            return true;
        } catch (const std::bad_alloc&) {
            delete show;  // and its transport
            t = nullptr;
        }
    } else if (t) {
        t->stop();
        delete t;
    }
    // A failed first show must not keep the server and port; with another show in the queue they
    // stay.
    if (m_shows.empty()) stop_media();
    return false;
}

int RtcChatRoom::set_show(int32_t user, int32_t type, std::string& sdp) {
    rtc_room_show* show = find_show(user, type);
    if (!show) return 2008;
    std::string answer;
    if (show->answer_sdp(sdp, answer, tcp_keys()) != 0) return 110;
    sdp = std::move(answer);
    return 0;
}

bool RtcChatRoom::get_watch(int32_t publisher, int32_t type, int32_t watcher, std::string& out,
                            const std::string& local) {
    out.clear();
    rtc_room_show* show = find_show(publisher, type);
    if (!show || dtls::DtlsSocketContext::IsInit() != 0) return false;
    return show->get_watch(watcher, m_server, local, out);
}

bool RtcChatRoom::set_watch(int32_t publisher, int32_t type, int32_t watcher, const std::string& answer) {
    rtc_room_show* show = find_show(publisher, type);
    return show && show->set_watch(watcher, answer, tcp_keys()) == 0;
}

bool RtcChatRoom::set_whep(int32_t publisher, int32_t type, int32_t watcher, std::string& sdp) {
    rtc_room_show* show = find_show(publisher, type);
    if (show && show->set_whep(watcher, sdp, tcp_keys()) == 0) return true;
    // The offer is wiped so that it cannot be taken for an answer.
    sdp.clear();
    return false;
}

bool RtcChatRoom::has_watch(int32_t publisher, int32_t type, int32_t watcher) {
    rtc_room_show* show = find_show(publisher, type);
    return show && show->has_watch(watcher) != 0;
}

bool RtcChatRoom::off_watch(int32_t publisher, int32_t type, int32_t watcher) {
    if (publisher == 0) {
        for (rtc_room_show* show : m_shows)
            if (show) show->off_watch(watcher);
        return false;
    }
    rtc_room_show* show = find_show(publisher, type);
    if (!show) return false;
    show->off_watch(watcher);
    return true;
}

// With shows (7,1), (7,2) and (9,1), off_show(7, -1) removes the first two and the server stays
// for the third. A given type stops at its first match, so a second show of the same user and type
// remains.
bool RtcChatRoom::off_show(int32_t user, int32_t type) {
    bool removed = false;
    for (auto it = m_shows.begin(); it != m_shows.end();) {
        rtc_room_show* show = *it;
        if (show && show->get_uid() == user && (type == -1 || show->get_type() == type)) {
            show->release();
            delete show;
            it = m_shows.erase(it);
            removed = true;
            if (type != -1) break;
        } else {
            ++it;
        }
    }
    if (m_shows.empty()) stop_media();
    return removed;
}
