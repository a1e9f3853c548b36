// Note groups, notebooks (rows here, contents uploaded over HTTP) and the
// listing of the shared file repository.
#include "core/platform.h"
#include <sys/stat.h>

#include <deque>
#include <vector>

#include <json/json.h>

#include "core/files.h"
#include "core/os.h"
#include "core/text.h"
#ifdef _WIN32
#include "core/text_win.h"
#endif
#include "http/websocket_handler.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"

namespace {

// Keeps each user's note groups and notes as database rows and lists directories of the shared
// repository. The note handlers share one path: take the user id from the connection, turn guests
// away, let the first failed check or statement set the reply's code, send the reply and return 0
// even when that code names an error. Groups and notes are tied by the group id alone, so deleting
// a group also has to move its notes, which go to group 0. A repository path passes two tests
// before anything is read: one on its text, then one on the directories found on disk.
bool is_guest(int32_t id) { return id < RtcManager::kFirstUserId; }

// Sends the refusal itself and hands back the code to return, so a handler can leave with one
// statement and the guest gets one reply.
int must_register(WebSocketHandler* h, const char* word) {
    RtcManager::send_json(h, rtc_signal::reply(word, "user must register"));
    return 2006;
}

}  // namespace

// True for a name that is one path component. Both separators are refused on every platform, and a
// zero byte because C file calls would end the path there. "a..b" passes; "a/b" and ".." do not.
bool rtc_note_plain_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Works on the text alone, without touching the disk, and gives a path relative to the work
// directory, or an empty string for a refusal. "/a/../b" becomes "ims/repo/b" and an empty path
// "ims/repo". The path has to start with a separator: "x" joins to "ims/repox", whose second
// component is not "repo".
std::string rtc_repo_dir(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::string();
    // resolved by its components: the result stays "ims/repo" or below it
    const std::string joined = "ims/repo" + path;
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound is inclusive because start equals the size after a trailing separator; substr
    // accepts that position and gives an empty part, which is dropped. After the last component
    // start is size + 1 and the loop ends.
    while (start <= joined.size()) {
        // Windows takes a backslash as a separator too: ".." behind one climbs
        size_t end = start;
        while (end < joined.size() && !Ferrolite::is_path_separator(joined[end])) ++end;
        const std::string part = joined.substr(start, end - start);
        if (part == "..") {
            // Climbing above the work directory fails at once: there is nothing to pop, and later
            // components could otherwise spell "ims/repo" again and pass the final test.
            if (parts.empty()) return std::string();
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // Whole components are compared, since a prefix test would also accept a sibling such as
    // "ims/repo2".
    if (parts.size() < 2 || parts[0] != "ims" || parts[1] != "repo") return std::string();
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// An id of 0 asks for the user's groups, returned as "list"; any other id asks for the notes in
// that group, returned as "book". An unknown group gets the same answer as an empty one.
int RtcManager::get_notegroup(WebSocketHandler* h, const Json::Value& data) {
    const int32_t own = h->getID();
    if (is_guest(own)) return must_register(h, "get_notegroup");
    const int64_t id = rtc_signal::field(data, "id").asInt64();
    Json::Value reply = rtc_signal::reply("get_notegroup", "0");
    reply["data"]["id"] = static_cast<Json::Int64>(id);
    db_rows rows;
    if (id == 0) {
        // A null value turns into an array at the first append, so a user without groups gets null
        // here, not an empty array.
        reply["data"]["list"] = Json::Value();
        // In both note tables the column id holds the user and cid the group; the "id" in the
        // messages is the cid.
        m_db.selectData("select cid, name from note_group where id = ? order by cid", rows, {own});
        for (const auto& r : rows) {
            Json::Value e(Json::objectValue);
            e["id"] = static_cast<Json::Int64>(db_int(r, "cid"));
            e["name"] = db_text(r, "name");
            reply["data"]["list"].append(e);
        }
    } else {
        reply["data"]["book"] = Json::Value();
        m_db.selectData("select name, ctime, mtime from note_book where id = ? and cid = ? order by name", rows, {own, id});
        for (const auto& r : rows) {
            Json::Value e(Json::objectValue);
            e["name"] = db_text(r, "name");
            e["ctime"] = static_cast<Json::Int64>(db_int(r, "ctime"));
            e["mtime"] = static_cast<Json::Int64>(db_int(r, "mtime"));
            reply["data"]["book"].append(e);
        }
    }
    send_json(h, reply);
    return 0;
}

int RtcManager::add_notegroup(WebSocketHandler* h, const Json::Value& data) {
    const int32_t own = h->getID();
    if (is_guest(own)) return must_register(h, "add_notegroup");
    const int64_t id = rtc_signal::field(data, "id").asInt64();
    const std::string name = rtc_signal::field(data, "name").asString();
    Json::Value reply = rtc_signal::reply("add_notegroup", "0");
    // Group ids come from the client, and those up to and including kReservedNoteGroups are not
    // open to it. The name limit counts bytes, so a name in a multi-byte encoding reaches it with
    // fewer characters.
    if (id <= kReservedNoteGroups) reply["code"] = "notegroup id error.";
    else if (name.size() > kMaxRosterName) reply["code"] = "notegroup name too long.";
    else if (!m_db.insertData("insert into note_group(id, cid, name) values(?, ?, ?)", {own, id, name}))
        reply["code"] = "write db error!";
    else {
        reply["data"]["id"] = static_cast<Json::Int64>(id);
        reply["data"]["name"] = name;
    }
    send_json(h, reply);
    return 0;
}

int RtcManager::del_notegroup(WebSocketHandler* h, const Json::Value& data) {
    const int32_t own = h->getID();
    if (is_guest(own)) return must_register(h, "del_notegroup");
    // The payload is the bare group id, not an object with an id field as in the other note
    // messages.
    const int64_t id = data.asInt64();
    Json::Value reply = rtc_signal::reply("del_notegroup", "0");
    // Set ahead of each step inside the lambda, so when the transaction fails it holds the message
    // of the last step tried.
    const char* failed = nullptr;
    // the group and the move of its notes go together: a group of that id
    // made later never finds notes under it
    auto gone = [&] {
        failed = "delete db error!";
        if (!m_db.deleteData("delete from note_group where id = ? and cid = ?", {own, id})) return false;
        // The update skips rows that would collide, and the delete then removes just those; in the
        // other order every note of the group would be lost. With notes a and b in group 5 and an
        // a in group 0, b moves and the a of group 5 is deleted.
        failed = "update db error!";
        // a name group 0 holds already names the same file: that note is there
        return m_db.updateData("update or ignore note_book set cid = 0 where id = ? and cid = ?", {own, id}) &&
               m_db.deleteData("delete from note_book where id = ? and cid = ?", {own, id});
    };
    if (id <= kReservedNoteGroups) reply["code"] = "notegroup id error!";
    else if (!m_db.transact(gone))
        reply["code"] = failed;
    else
        reply["data"] = static_cast<Json::Int64>(id);
    send_json(h, reply);
    return 0;
}

int RtcManager::add_notebook(WebSocketHandler* h, const Json::Value& data) {
    const int32_t own = h->getID();
    if (is_guest(own)) return must_register(h, "add_notebook");
    const int64_t id = rtc_signal::field(data, "id").asInt64();
    // One time from the client fills both ctime and mtime of the new row.
    const int64_t time = rtc_signal::field(data, "time").asInt64();
    const std::string name = rtc_signal::field(data, "name").asString();
    Json::Value reply = rtc_signal::reply("add_notebook", "0");
    if (id <= kReservedNoteGroups) reply["code"] = "notebook id error.";
    else if (name.size() > kMaxRosterName) reply["code"] = "notebook name too long.";
    else if (!m_db.insertData("insert into note_book(id, cid, ctime, mtime, name) values(?, ?, ?, ?, ?)",
                              {own, id, time, time, name}))
        reply["code"] = "write db error!";
    else {
        reply["data"]["id"] = static_cast<Json::Int64>(id);
        reply["data"]["time"] = static_cast<Json::Int64>(time);
        reply["data"]["name"] = name;
    }
    send_json(h, reply);
    return 0;
}

int RtcManager::del_notebook(WebSocketHandler* h, const Json::Value& data) {
    const int32_t own = h->getID();
    if (is_guest(own)) return must_register(h, "del_notebook");
    const int64_t id = rtc_signal::field(data, "id").asInt64();
    const std::string name = rtc_signal::field(data, "name").asString();
    Json::Value reply = rtc_signal::reply("del_notebook", "0");
    if (id <= kReservedNoteGroups) reply["code"] = "notebook id error!";
    else if (!m_db.deleteData("delete from note_book where id = ? and cid = ? and name = ?", {own, id, name}))
        reply["code"] = "delete db error!";
    else {
        // one file per name: another group's note of that name still lists it
        db_rows others;
        // Counted after the row is deleted, so only other rows remain, and without cid, so that
        // every group of this user is covered.
        m_db.selectData("select count(*) as n from note_book where id = ? and name = ?", others, {own, name});
        // count(*) gives one row even when nothing matches, so an empty result means the query
        // failed. That counts as still listed: the file stays rather than being lost on a database
        // error.
        const bool listed = others.empty() || db_int(others.front(), "n") > 0;
        // only a plain name: anything else would reach outside the user's directory
        if (!listed && rtc_note_plain_name(name))
            Ferrolite::delete_file(Ferrolite::get_work_path(true) + "ims/note/" + std::to_string(own) + "/" + ta2w(name));
        reply["data"]["id"] = static_cast<Json::Int64>(id);
        reply["data"]["name"] = name;
    }
    send_json(h, reply);
    return 0;
}

namespace {

// the last `below` bytes of dir are the path under the repository: each of
// its components must be a directory itself, never a link out of the tree
bool repo_dir_not_linked(const std::string& dir, size_t below) {
    // Length of the part in front of the checked components. For "/w/ims/repo/a/b" with below = 4
    // it is 11, and the loop tests "/w/ims/repo/a" and then the whole path. With below = 0 nothing
    // is tested: the repository root itself may be a link.
    const size_t root = dir.size() - below;
    for (size_t i = root + 1; i <= dir.size(); ++i) {
        // A prefix is tested where a component ends: at a separator, or at the end of the string
        // for the last one.
        if (i < dir.size() && !Ferrolite::is_path_separator(dir[i])) continue;
#ifdef _WIN32
        // links and junctions are reparse points
        const DWORD a = GetFileAttributesW(wtext::tu2w(dir.substr(0, i)).c_str());
        if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT))
            return false;
#else
        // lstat describes the link itself where stat would follow it, so a link to a directory
        // fails S_ISDIR. A missing component fails too.
        struct stat st {};
        if (lstat(dir.substr(0, i).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
#endif
    }
    return true;
}

}  // namespace

// A refused path, a missing directory and an empty one look alike to the client: code "0" with
// both lists null.
int RtcManager::get_repo(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("get_repo", "0");
    const std::string path = rtc_signal::field(data, "path").asString();
    reply["data"]["path"] = path;
    reply["data"]["files"] = Json::Value();
    reply["data"]["dirs"] = Json::Value();
    const std::string rel = rtc_repo_dir(ta2w(path));
    const std::string dir = Ferrolite::get_work_path(true) + rel;
    // The empty test has to come first: rel.size() is unsigned and would wrap below zero. A
    // non-empty rel starts with the 8 bytes of "ims/repo" (sizeof counts the terminator too), so
    // "ims/repo/a" leaves 2 for "/a".
    if (!rel.empty() && repo_dir_not_linked(dir, rel.size() - (sizeof "ims/repo" - 1))) {
        std::deque<std::string> dirs;
        std::deque<Ferrolite::_tagFileInfo> files;
        Ferrolite::recursion_dir(dir.c_str(), nullptr, dirs);
        Ferrolite::recursion_file(dir.c_str(), false, nullptr, files);
        for (const auto& d : dirs) reply["data"]["dirs"].append(tw2u(d));
        // an upload still being written (or left by a kill) is no file yet
        for (const auto& f : files)
            if (!Ferrolite::is_upload_temp(f.name)) reply["data"]["files"].append(tw2u(f.name));
    }
    send_json(h, reply);
    return 0;
}

int RtcManager::mdf_note(WebSocketHandler*, const Json::Value&) { return 0; }
