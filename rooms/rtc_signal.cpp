// Service set-up, the dispatcher of signalling frames and connection close.
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <ostream>
#include <streambuf>
#include <unordered_set>

#include <json/json.h>

#include "core/files.h"
#include "core/log.h"
#include "core/os.h"
#include "core/text.h"
#include "http/websocket_handler.h"
#include "net/send_data.h"
#include "rooms/rtc_device.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"
#include "core/thread_slot.h"

namespace rtc_signal {

// Turns text that came from a peer into one printable piece of a log line: control bytes, DEL and
// the backslash become \x and two hex digits, so a line feed shows as \x0a. The backslash is
// escaped too, or a literal \x0a sent by the peer would look the same as a real line feed. Bytes
// from 0x80 up pass unchanged. The limit counts input bytes: 300 line feeds come out as 1200
// characters.
std::string log_safe(const std::string& text) {
    // a name or a command word is short; a longer one is not worth a log line
    constexpr size_t kShown = 300;
    static const char* digits = "0123456789abcdef";
    std::string out;
    const size_t n = text.size() < kShown ? text.size() : kShown;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // Where char is signed, a byte from 0x80 up would be negative: it would count as a control
        // byte, and c >> 4 would index before the table.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kShown) out += "...";
    return out;
}

namespace {
// Ties the address of a value to the name it was read by. The address is only compared, never
// followed, so it may outlive the document it points into.
struct read_field {
    const Json::Value* value;
    const char* name;
};
// the last few members read, newest at t_next - 1
constexpr int kFieldsKept = 4;
// Each thread has its own ring, so frames handled at the same time on different threads don't mix
// their names. A fifth read overwrites the first.
thread_local read_field t_fields[kFieldsKept];
thread_local int t_next = 0;
thread_local const char* t_fault = nullptr;
}  // namespace

// Looks up a member and notes its name, so that when asInt or asString throws on the result, the
// catch in RtcSession::process can name the field. If data is a string, field(data, "tid") finds
// the address of data in the ring and blames "data", not "tid". A missing member or a null parent
// gives a null value. The name is kept as a pointer, so pass a string literal.
const Json::Value& field(const Json::Value& v, const char* name) {
    if (!v.isObject() && !v.isNull()) {
        // the lookup throws: the fault is the value itself, if it was read by name
        t_fault = nullptr;
        for (const read_field& f : t_fields)
            if (f.value == &v) t_fault = f.name;
        return v[name];
    }
    const Json::Value& out = v[name];
    t_fields[t_next] = {&out, name};
    t_next = (t_next + 1) % kFieldsKept;
    t_fault = name;
    return out;
}

const char* fault_field() { return t_fault; }

// Has to run before the first read of a new document: a value in it may lie at the address of one
// from an earlier, freed document and would then be blamed under the old name.
void forget_fields() {
    for (read_field& f : t_fields) f = {nullptr, nullptr};
    t_next = 0;
    t_fault = nullptr;
}

Json::Value reply(const std::string& word, const char* code) {
    Json::Value r(Json::objectValue);
    r["msg"] = word;
    r["code"] = code;
    return r;
}

std::string now_text() {
    const time_t t = time(nullptr);
    struct tm lt {};
    Ferrolite::os_local_time(t, lt);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &lt);
    return tw2a(buf);
}

}  // namespace rtc_signal

using rtc_signal::log_safe;

namespace {

using handler_fn = int (RtcManager::*)(WebSocketHandler*, const Json::Value&);

// The handlers share one signature, so the dispatcher can call whichever it finds with the
// connection and the frame's "data".
struct command {
    const char* word;
    handler_fn fn;
};

// Commands open to a connection that has a user. "login" and "register" are absent because
// RtcSession::process handles them itself before there is a user. Both mdf_notegroup and
// mdf_notebook lead to mdf_note.
const command kCommands[] = {
    {"get_user", &RtcManager::get_user},
    {"mdf_user", &RtcManager::mdf_user},
    {"list_online", &RtcManager::list_online},
    {"list_room", &RtcManager::list_room},
    {"find_room", &RtcManager::find_room},
    {"join_room", &RtcManager::join_room},
    {"leave_room", &RtcManager::leave_room},
    {"login_room_chat", &RtcManager::login_room_chat},
    {"logoff_room_chat", &RtcManager::logoff_room_chat},
    {"find_user", &RtcManager::find_user},
    {"ask_user", &RtcManager::ask_user},
    {"ack_user", &RtcManager::ack_user},
    {"del_user", &RtcManager::del_user},
    {"add_roster", &RtcManager::add_roster},
    {"mdf_roster", &RtcManager::mdf_roster},
    {"move_roster", &RtcManager::move_roster},
    {"del_roster", &RtcManager::del_roster},
    {"msg_user", &RtcManager::msg_user},
    {"ready_user", &RtcManager::ready_user},
    {"add_group_chat", &RtcManager::add_group_chat},
    {"del_group_chat", &RtcManager::del_group_chat},
    {"mdf_group_chat", &RtcManager::mdf_group_chat},
    {"find_group_chat", &RtcManager::find_group_chat},
    {"ask_group_chat", &RtcManager::ask_group_chat},
    {"ack_group_chat", &RtcManager::ack_group_chat},
    {"invite_group_chat", &RtcManager::invite_group_chat},
    {"accept_group_chat", &RtcManager::accept_group_chat},
    {"reject_group_chat", &RtcManager::reject_group_chat},
    {"login_group_chat", &RtcManager::login_group_chat},
    {"logoff_group_chat", &RtcManager::logoff_group_chat},
    {"msg_group_chat", &RtcManager::msg_group_chat},
    {"get_notegroup", &RtcManager::get_notegroup},
    {"add_notegroup", &RtcManager::add_notegroup},
    {"mdf_notegroup", &RtcManager::mdf_note},
    {"del_notegroup", &RtcManager::del_notegroup},
    {"add_notebook", &RtcManager::add_notebook},
    {"mdf_notebook", &RtcManager::mdf_note},
    {"del_notebook", &RtcManager::del_notebook},
    {"get_repo", &RtcManager::get_repo},
    {"ask_call", &RtcManager::ask_call},
    {"stop_call", &RtcManager::stop_call},
    {"refuse_call", &RtcManager::refuse_call},
    {"agree_call", &RtcManager::agree_call},
    {"candidate_call", &RtcManager::candidate_call},
    {"offer_call", &RtcManager::offer_call},
    {"answer_call", &RtcManager::answer_call},
    {"on_show", &RtcManager::on_show},
    {"off_show", &RtcManager::off_show},
    {"whip_show", &RtcManager::whip_show},
    {"offer_show", &RtcManager::offer_show},
    {"watch_show", &RtcManager::watch_show},
    {"answer_show", &RtcManager::answer_show},
    {"whep_show", &RtcManager::whep_show},
    {"candidate_show", &RtcManager::candidate_show},
};

// Compares the whole word, case included. Null means the word is not in the table, which the
// dispatcher turns into "bad command" unless it is one of two words it accepts itself.
handler_fn find_command(const std::string& word) {
    for (const auto& c : kCommands)
        if (word == c.word) return c.fn;
    return nullptr;
}

}  // namespace

namespace {

// Writes into a string the thread keeps, so a reply costs one exact copy and
// no stream or writer of its own.
class kept_text_buf : public std::streambuf {
public:
    std::string text;

protected:
    // The buffer sets up no put area, so single characters arrive here one by one. The result must
    // differ from eof, or the stream would take the write as failed and set its badbit.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, static_cast<size_t>(n));
        return n;
    }
};

// The order of the members matters: out is built with the address of buf, so buf has to be
// constructed before it and destroyed after it.
struct styled_writer {
    kept_text_buf buf;
    std::ostream out{&buf};
    std::unique_ptr<Json::StreamWriter> writer;
};

// what a thread keeps of its text buffer after a large reply
constexpr size_t kKeptText = 64 * 1024;

// the bounds of a command's text: its frame's own and the tree it may become
constexpr size_t kMaxText = WebSocketHandler::kSignalMaxMessage;
// The byte limit alone does not bound the tree: 10000 values fit in about 20 KB when written as
// "0,0,0". Depth is limited as well because JsonCpp's writer recurses into nested values.
constexpr size_t kMaxDepth = 32;
constexpr size_t kMaxValues = 10000;

}  // namespace

// Serializes a value with the writer and buffer its thread keeps. The caller gets a copy of its
// own, since the next call on the same thread overwrites the buffer.
std::string rtc_signal::styled(const Json::Value& v) {
    auto& w = Ferrolite::thread_slot<styled_writer, struct styled_tag>();
    // Null on the thread's first call and after a failed write; otherwise the writer is reused.
    if (!w.writer) w.writer.reset(Json::StreamWriterBuilder().newStreamWriter());
    w.buf.text.clear();
    try {
        w.writer->write(v, &w.out);
    } catch (...) {
        // a writer stopped half-way keeps its indentation: start afresh
        w.writer.reset();
        // An exception during output can leave the stream with error bits set, and it would then
        // ignore the writes of later calls.
        w.out.clear();
        throw;
    }
    std::string text(w.buf.text);
    // Swapping with an empty string gives the memory back, which clear() need not do. It comes
    // after the copy, so the text is no longer needed.
    if (w.buf.text.capacity() > kKeptText) std::string().swap(w.buf.text);
    return text;
}

namespace {

// Empties a kept string for its next use. The functions below return a reference to that string
// and so can't shrink it on their way out; a large buffer is dropped here instead, at the start of
// the following call.
std::string& kept_text(std::string& text) {
    if (text.capacity() > kKeptText) std::string().swap(text);
    text.clear();
    return text;
}

// The longest value, -9223372036854775808, takes 20 characters and a terminator, so 24 bytes
// suffice. Both signed user ids and unsigned group ids widen to int64_t without loss.
void append_number(std::string& out, int64_t v) {
    char digits[24];
    const int n = snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v));
    if (n > 0) out.append(digits, static_cast<size_t>(n));
}

}  // namespace

// Builds by hand the layout that styled() gives such an object: tabs, and keys in sorted order.
// Nothing is escaped, so word and code must hold no quote, backslash or control character. The
// reference stays valid until the next call on the same thread.
const std::string& rtc_signal::code_text(const char* word, const char* code) {
    std::string& t = kept_text(Ferrolite::thread_slot<std::string, struct code_text_tag>());
    t += "{\n\t\"code\" : \"";
    t += code;
    t += "\",\n\t\"msg\" : \"";
    t += word;
    t += "\"\n}";
    return t;
}

// Follows the same rules as code_text: state goes in unescaped, and the next call on this thread
// overwrites the result.
const std::string& rtc_signal::user_group_text(const char* state, int32_t peer, uint32_t group) {
    std::string& t = kept_text(Ferrolite::thread_slot<std::string, struct user_group_tag>());
    t += "{\n\t\"data\" : \n\t{\n\t\t\"group\" : ";
    append_number(t, group);
    t += ",\n\t\t\"peer\" : ";
    append_number(t, peer);
    t += ",\n\t\t\"state\" : \"";
    t += state;
    t += "\"\n\t},\n\t\"msg\" : \"user_group\"\n}";
    return t;
}

// Lists the ids of the members other than self: members 5, 7 and 9 with self 7 give 5 and 9. When
// nobody else is there, "users" is an empty array on the same line. The caller must keep members
// from changing during the walk.
const std::string& rtc_signal::users_group_text(uint32_t group, const room_members& members, int32_t self) {
    std::string& t = kept_text(Ferrolite::thread_slot<std::string, struct users_group_tag>());
    t += "{\n\t\"data\" : \n\t{\n\t\t\"group\" : ";
    append_number(t, group);
    t += ",\n\t\t\"users\" : ";
    // the writer puts every element of a non-empty array on a line of its own
    bool first = true;
    // Here first tells more than where a comma goes: if it is still true after the loop, no
    // bracket was opened and the empty form has to be written.
    for (const auto& m : members)
        if (m.first != self) {
            t += first ? "\n\t\t[\n\t\t\t" : ",\n\t\t\t";
            append_number(t, m.first);
            first = false;
        }
    t += first ? "[]" : "\n\t\t]";
    t += "\n\t},\n\t\"msg\" : \"users_group\"\n}";
    return t;
}

// Encodes the WebSocket frame once and hands the same block to each member that has a connection,
// self excepted. release() gives up this function's own hold on the block and so must follow the
// last send.
void rtc_signal::send_to_members(RtcChatRoom& room, int32_t self, const std::string& text) {
    Ferrolite::tcp_send_data* frame = WebSocketHandler::text_frame(text);
    if (!frame) return;
    for (auto& m : room.m_members)
        if (m.first != self && m.second.handler) m.second.handler->send_block(frame);
    frame->release();
}

void rtc_signal::send_to_members(RtcChatRoom& room, int32_t self, const Json::Value& message) {
    send_to_members(room, self, styled(message));
}

void RtcManager::send_json(WebSocketHandler* h, const Json::Value& message) {
    if (!h) return;
    h->send_text(rtc_signal::styled(message));
}

// The exit hook is stored before the message hook, so there is no moment at which frames already
// arrive here while closes do not.
void RtcManager::install_hooks() {
    WebSocketHandler::s_rtcExitCall.store(&RtcManager::on_ws_exit);
    WebSocketHandler::s_rtcMsgCall.store(&RtcManager::on_ws_message);
    WebSocketHandler::s_rtcTickCall.store(&RtcManager::on_ws_tick);
}

// The result of process is dropped: the peer learns of a refused frame through the reply alone.
void RtcManager::on_ws_message(WebSocketHandler* handler, ws_package& frame) {
    RtcSession::process(rtcManager, handler, frame.payload);
}

void RtcManager::on_ws_exit(WebSocketHandler* handler) { rtcManager.close_connection(handler); }

// Undoes what the login of this connection set up. Devices log in with the id 1, so sending one
// down the user path would make leave_group take user 1 out of the rooms. An empty type means a
// user or a connection that never logged in as a device.
void RtcManager::close_connection(WebSocketHandler* handler) {
    if (!handler) return;
    const std::string& type = handler->getType();
    // a device's id is no user id
    if (type == "camera") {
        del_camera(handler);
    } else if (type == "monitor") {
        del_monitor(handler);
    } else if (type.empty()) {
        keep_unconfirmed(handler);
        leave_group(handler);
        del_user(handler);
    }
}

// Loads the ICE settings, then the database, the next user id and the stored group chats. If the
// database does not open, the ICE settings are still in place but no group is loaded. m_userLock
// and m_roomLock are taken in turn, never together.
void RtcManager::open_store(const std::string& db_file, const std::string& ice_file) {
    {
        const std::string ice = Ferrolite::read_file_data(ice_file);
        CAutoLock lock(m_userLock);
        // Empty text is not handed to the parser. Empty or malformed settings both end as a JSON
        // null, not as a half-read tree.
        if (ice.empty() || m_ice.parse(ice) != 0) m_ice.parse("null");
    }
    if (!m_db.open(db_file)) return;
    // completes what a short or older file lacks; alters nothing existing
    m_db.init_im();
    db_rows top;
    if (m_db.selectData("select max(id) as id from user_base", top)) {
        // An aggregate query yields a row even for an empty table, so there is a first row to
        // read. New ids start one above the largest stored id, but not below kFirstUserId.
        const int64_t largest = db_int(top.front(), "id");
        CAutoLock lock(m_userLock);
        m_nextUserId = largest >= kFirstUserId ? largest + 1 : kFirstUserId;
    }
    // rows an older version left behind a destroyed group: a new group of
    // that id would hand them its membership
    for (const char* table : {"group_user", "group_offmsg", "group_ask", "group_invite"})
        m_db.deleteData(std::string("delete from ") + table + " where id not in (select id from group_base)");
    db_rows groups;
    m_db.selectData("select * from group_base", groups);
    CAutoLock lock(m_roomLock);
    for (const auto& row : groups) {
        // Stays in 64 bits until the range check is done: 4294967301 cast to 32 bits at once would
        // turn into 5, a different id.
        const int64_t id = db_int(row, "id");
        // a group id belongs to the group range; anything else would be taken for a live room
        if (id < kRoomBound || id > UINT32_MAX || m_rooms.count(static_cast<uint32_t>(id))) continue;
        auto* room = new (std::nothrow) RtcChatRoom();
        // Without memory the loading ends, and the groups read so far stay usable.
        if (!room) break;
        room->m_id = static_cast<uint32_t>(id);
        room->m_name = db_text(row, "name");
        room->m_owner = static_cast<uint32_t>(db_int(row, "owner"));
        room->m_bulletin = db_text(row, "bulletin");
        room->m_serial = ++m_roomSerial;
        room->inital();
        m_rooms[room->m_id] = room;
    }
}

// Takes each room out of the map before deleting it, so the map never holds a dangling pointer.
// The database is closed last, after the room lock is released.
void RtcManager::close_store() {
    {
        CAutoLock lock(m_roomLock);
        while (!m_rooms.empty()) {
            auto it = m_rooms.begin();
            RtcChatRoom* room = it->second;
            m_rooms.erase(it);
            if (!room) continue;
            room->destroy();
            delete room;
        }
    }
    m_db.close();
}

size_t RtcManager::room_count() {
    CAutoLock lock(m_roomLock);
    return m_rooms.size();
}

size_t RtcManager::online_count() {
    CAutoLock lock(m_userLock);
    return m_online.size();
}

// Only reads the counter and reserves nothing, so two calls in a row may return the same id.
int64_t RtcManager::next_user_id() {
    CAutoLock lock(m_userLock);
    return m_nextUserId;
}

void RtcManager::set_next_user_id(int64_t id) {
    CAutoLock lock(m_userLock);
    m_nextUserId = id;
}

int RtcSession::process(WebSocketHandler* handler, const std::string& text) {
    return process(rtcManager, handler, text);
}

// Routes a frame by the state of its connection: a logged-in device goes to the process of its
// kind, a connection without a user may log in or register, and one with a user gets the command
// table. Refused text returns 0 after its reply; an unknown command or an exception returns -1;
// otherwise the handler's own result is passed on.
int RtcSession::process(RtcManager& m, WebSocketHandler* h, const std::string& text) {
    if (!h) return -1;
    AutoJson doc;
    // A command is small and shallow: a larger text (a WebSocket-FLV player's
    // frames come here too) or a tree of many values is refused unparsed.
    if (text.size() > kMaxText || doc.parse(text, kMaxDepth, kMaxValues) != 0 || !doc.root()) {
        Json::Value r(Json::objectValue);
        r["msg"] = "error";
        r["code"] = "bad json";
        RtcManager::send_json(h, r);
        return 0;
    }
    std::string word;
    bool have_word = false;  // a frame that is no object gets a reply without "msg"
    const char* failure = nullptr;
    // error goes to the log; shown, when set, takes its place in the reply to the peer.
    std::string error, shown;
    try {
        // Read through a const reference: there JsonCpp's operator[] gives null for a missing
        // name, while the non-const one would insert it into the document.
        const Json::Value& request = *doc.root();
        rtc_signal::forget_fields();
        // A missing "msg" reads as an empty string and ends as "bad command". A frame that is an
        // array throws here, before have_word is set.
        word = rtc_signal::field(request, "msg").asString();
        have_word = true;
        const Json::Value& data = rtc_signal::field(request, "data");
        if (!h->hasUser()) {
            const Json::Value& type = rtc_signal::field(request, "type");
            const std::string& device = h->getType();
            if (!device.empty()) {
                // a device takes only messages of the kind it logged in as:
                // never a user's login, nor the other kind's commands
                const std::string kind = type.isNull() ? std::string() : type.asString();
                Json::Value& message = *doc.root();
                if (kind == device) return device == "camera" ? RtcCamera::process(m, h, message) : RtcMonitor::process(m, h, message);
                Json::Value reply(Json::objectValue);
                reply["msg"] = word;
                if (!kind.empty()) reply["type"] = kind;
                reply["code"] = "no support";
                RtcManager::send_json(h, reply);
                return 0;
            }
            if (!type.isNull()) {
                const std::string kind = type.asString();
                if (kind == "camera") return RtcCamera::process(m, h, *doc.root());
                if (kind == "monitor") return RtcMonitor::process(m, h, *doc.root());
                RtcManager::send_json(h, rtc_signal::reply("login", "bad type"));
                return 110;
            }
            if (word == "login") return m.add_user(h, data);
            if (word == "register") return m.reg_user(h, data);
        } else {
            if (handler_fn fn = find_command(word)) return (m.*fn)(h, data);
            // These two words are accepted without work or reply; with no table entry they would
            // otherwise be answered as a bad command.
            if (word == "ask_offmsg_group_chat" || word == "ack_offmsg_group_chat") return 0;
        }
        // Also reached by a valid word at the wrong time, such as "find_room" before the login or
        // "login" after it.
        failure = "bad command";
    } catch (const Json::Exception& e) {
        // Json::Exception derives from std::exception, so its handler has to stand before the
        // general one.
        error = e.what();
        // the peer is told which field, in words of this service: the
        // library's text is for the log
        const char* name = rtc_signal::fault_field();
        // For ask_call with "tid" given as the string "x", asInt throws and the peer reads "bad
        // type: tid".
        if (!doc.root()->isObject()) shown = "not an object";
        else shown = name ? std::string("bad type: ") + name : "bad type";
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (failure) error = failure;
    // the frame itself is not logged: a login frame holds a password; a peer
    // repeating it costs one line and a count at its close
    if (h->bad_log().first()) log_info("rtc-manager bad json %s", log_safe(word + ": " + error).c_str());
    // A failure while answering is swallowed, so the caller still gets -1 and not an exception.
    try {
        Json::Value reply(Json::objectValue);
        if (have_word) reply["msg"] = word;
        reply["code"] = shown.empty() ? error : shown;
        RtcManager::send_json(h, reply);
    } catch (const std::exception&) {
    }
    return -1;
}

// Goes through all the rooms, tells the members of each one the user left with status 0, and
// removes rooms below the bound that have nobody in them. Group chats stay in the map even when
// empty. The user is taken from the handler's id, so the handler must still carry it.
int RtcManager::leave_group(WebSocketHandler* h) {
    if (!h) return 0;
    const int32_t uid = h->getID();
    CAutoLock lock(m_roomLock);
    for (auto it = m_rooms.begin(); it != m_rooms.end();) {
        RtcChatRoom* room = it->second;
        if (room && room->leave(uid)) {
            Json::Value note(Json::objectValue);
            note["msg"] = "group_user";
            note["data"]["id"] = uid;
            note["data"]["status"] = 0;
            note["data"]["gid"] = room->m_id;
            const std::string text = rtc_signal::styled(note);
            for (auto& m : room->m_members)
                if (m.second.handler) m.second.handler->send_text(text);
            if (room->m_id < m_roomBound) log_info("rtc-manager user( %u ) leave room ( %u )", static_cast<unsigned>(uid), room->m_id);
            else log_info("rtc-manager user( %u ) leave group chat( %u )", static_cast<unsigned>(uid), room->m_id);
        }
        if (room && room->m_id < m_roomBound && room->m_members.empty()) {
            room->destroy();
            delete room;
            // erase returns the next entry, so the loop goes on without ++it; that is why the for
            // header has no step of its own.
            it = m_rooms.erase(it);
            continue;
        }
        ++it;
    }
    return 0;
}
