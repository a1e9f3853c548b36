// Accounts, live logins, profiles and who is online.
#include <json/json.h>

#include <memory>
#include <utility>

#include "core/config.h"
#include "core/log.h"
#include "http/http_handler.h"
#include "http/http_manager.h"
#include "http/http_utils.h"
#include "http/websocket_handler.h"
#include "rooms/rtc_manager.h"
#include "rooms/rtc_signal_util.h"
#include "rooms/rtc_user_pass.h"
#include "net/tcp_handler.h"

using rtc_signal::log_safe;

namespace {

// These limits are compared with std::string::size, so they count bytes, not characters: 256 bytes
// hold 85 characters of three bytes each. The limit itself is accepted, so 256 passes and 257 is
// refused.
constexpr size_t kMaxName = 256;
constexpr size_t kMaxRoomName = 256;
constexpr size_t kMaxLivePassword = 128;
constexpr size_t kMaxPassword = 128;
constexpr size_t kMaxMobile = 64;

// Returns a copy, so a reply owns what it sends; without a root the reply's ice member is null.
Json::Value ice_of(AutoJson& ice) {
    Json::Value* root = ice.root();
    return root ? *root : Json::Value();
}

}  // namespace

// Needs exactly one row; otherwise it returns 2018 and leaves object untouched. The stored
// password is put in with the rest because account_login checks against it, so whoever sends
// object to a client must remove that member first, as account_login and get_user do.
int RtcManager::get_user_base(int32_t id, Json::Value& object) {
    db_rows rows;
    m_db.selectData("select id, name, password, face, sex, age, mobile, signature from user_base where id = ?", rows, {id});
    if (rows.size() != 1) return 2018;
    const db_row& r = rows.front();
    object["id"] = id;
    object["sex"] = static_cast<Json::Int>(db_int(r, "sex"));
    object["name"] = db_text(r, "name");
    object["face"] = db_text(r, "face");
    object["file"] = "";
    object["password"] = db_text(r, "password");
    return 0;
}

// Ids below 1 are answered without a query. Otherwise the answer is the result of selectData, the
// same test by which get_new_userid skips a taken id.
bool RtcManager::has_user(int32_t id) {
    if (id < 1) return false;
    db_rows rows;
    return m_db.selectData("select id from user_base where id = ?", rows, {id});
}

// Counts up and skips numbers already in user_base: with m_nextUserId at 100005 and rows for
// 100005 and 100006, it returns 100007 and leaves the counter at 100008. The number is drawn under
// the lock, so two callers never get the same one, and the query runs outside it so that nobody
// waits for the database. 0 means the ids are used up.
int32_t RtcManager::get_new_userid() {
    for (;;) {
        int64_t id;
        {
            CAutoLock lock(m_userLock);
            // the id space ends; it never wraps into negative ids
            if (m_nextUserId > kLastUserId) return 0;
            id = m_nextUserId++;
        }
        db_rows rows;
        if (!m_db.selectData("select id from user_base where id = ?", rows, {id})) return static_cast<int32_t>(id);
    }
}

// The id is known to be free only until the lock is released here. A login that means to keep one
// calls lowest_free_liveid and fills m_online under a single hold, as live_enter does.
uint32_t RtcManager::get_new_liveid() {
    CAutoLock lock(m_userLock);
    return lowest_free_liveid();
}

// The caller must hold m_userLock. With ids 1, 2 and 4 online the answer is 3, so a number is used
// again once its guest has left; 0 means that none is free.
uint32_t RtcManager::lowest_free_liveid() const {
    // below the registered ids, and below 100000 whatever they reach: a guest
    // never holds an id an account could have
    const int64_t end = m_nextUserId < kFirstUserId ? m_nextUserId : kFirstUserId;
    for (int64_t id = 1; id < end; ++id)
        if (!m_online.count(static_cast<int32_t>(id))) return static_cast<uint32_t>(id);
    return 0;
}

// Builds the list_user message from two queries, then gives each friend status 1 if it is in
// m_online and 0 if not. The lock is taken here, after the queries, so that logins do not wait for
// the database.
int RtcManager::get_user_friend(int32_t id, Json::Value& out) {
    out["msg"] = "list_user";
    out["code"] = "0";
    db_rows rosters, friends;
    m_db.selectData("select gid, gname from user_group where id = ?", rosters, {id});
    m_db.selectData("select gid, fid, name, sex, face, signature from user_view_friend where id = ?", friends, {id});
    Json::Value data(Json::objectValue);
    // A null value becomes an array at its first append, so a user without rosters or friends is
    // sent null here, not an empty list.
    data["rosters"] = Json::Value();
    data["users"] = Json::Value();
    for (const auto& r : rosters) {
        Json::Value e(Json::objectValue);
        e["id"] = static_cast<Json::Int64>(db_int(r, "gid"));
        e["name"] = db_text(r, "gname");
        data["rosters"].append(e);
    }
    CAutoLock lock(m_userLock);
    for (const auto& r : friends) {
        Json::Value e(Json::objectValue);
        const int64_t fid = db_int(r, "fid");
        e["id"] = static_cast<Json::Int64>(fid);
        e["gid"] = static_cast<Json::Int64>(db_int(r, "gid"));
        e["name"] = db_text(r, "name");
        e["face"] = db_text(r, "face");
        e["signature"] = db_text(r, "signature");
        e["sex"] = static_cast<Json::Int64>(db_int(r, "sex"));
        e["status"] = m_online.count(static_cast<int32_t>(fid)) ? 1 : 0;
        data["users"].append(e);
    }
    out["data"] = data;
    return 0;
}

// The data member comes into being with the first append, so for a user in no group chat this
// method adds only msg and code.
int RtcManager::get_user_groupchat(int32_t id, Json::Value& out) {
    out["msg"] = "list_group_chat";
    out["code"] = "0";
    db_rows rows;
    m_db.selectData("select id, name, face, memo, owner, bulletin from group_view_base where uid = ?", rows, {id});
    for (const auto& r : rows) {
        Json::Value e(Json::objectValue);
        e["name"] = db_text(r, "name");
        e["face"] = db_text(r, "face");
        e["memo"] = db_text(r, "memo");
        e["bulletin"] = db_text(r, "bulletin");
        e["id"] = static_cast<Json::Int64>(db_int(r, "id"));
        e["owner"] = static_cast<Json::Int64>(db_int(r, "owner"));
        out["data"].append(e);
    }
    return 0;
}

// The key under which m_guard counts an address and hashed submits its work. Without a connection
// it is empty, so all such handlers share one key.
std::string RtcManager::peer_key(WebSocketHandler* h) {
    Ferrolite::CTcpHandler* conn = h->getTcpHandler();
    return conn ? RtcLoginGuard::address_key(conn->m_peer) : std::string();
}

// Runs work on the pool and then hands the outcome to then on the connection's thread: true if
// work ran, false if it did not. Without a running pool or a deferral both run right here and the
// caller gets the result of then. Otherwise 0 is returned whatever the outcome, so then must send
// the reply itself. Since work may run on another thread, it should leave the handler alone and
// pass its result on through shared state.
int RtcManager::hashed(WebSocketHandler* h, std::function<void()> work, std::function<int(bool)> then, int rank,
                       const std::string& key) {
    std::shared_ptr<ws_deferral> wait = m_hashPool.running() ? h->defer() : nullptr;
    if (!wait) {
        work();
        return then(true);
    }
    // The answer can be given from three places: after the work, from the callback handed to
    // submit, or after a failed submit. They share one callable through this pointer, so its
    // captured state is not copied for each.
    auto next = std::make_shared<std::function<int(bool)>>(std::move(then));
    const bool queued = m_hashPool.submit(
        [wait, work = std::move(work), next] {
            // a connection gone meanwhile is owed nothing
            if (!wait->attached()) return;
            work();
            wait->complete([next] { (*next)(true); });
        },
        rank, [wait, next] { wait->complete([next] { (*next)(false); }); }, key);
    // a full pool: answered on the connection's thread like any other
    if (!queued) wait->complete([next] { (*next)(false); });
    return 0;
}

// Registration has three stages: the checks on this thread, the slow hash through hashed, then the
// insert and the sign-in together in the answer. A new account is online at once, without a
// separate login.
int RtcManager::reg_user(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("register", "0");
    const std::string name = rtc_signal::field(data, "name").asString();
    const std::string pwd = rtc_signal::field(data, "pwd").asString();
    const std::string mobile = rtc_signal::field(data, "mobile").asString();
    const std::string when = rtc_signal::now_text();
    // The digest is made from the id and the password together, so the id must be known before the
    // hash is queued. An id of 0 leaves the stored value empty and ends as a write error with
    // 2018.
    const int32_t id = get_new_userid();
    const int sex = rtc_signal::field(data, "sex").asInt();
    const char* refusal = nullptr;
    if (name.empty() || pwd.empty()) refusal = "name or password can not as null.";
    else if (name.size() > kMaxName) refusal = "user name length illegal";
    else if (pwd.size() > kMaxPassword) refusal = "password length illegal";
    else if (mobile.size() > kMaxMobile) refusal = "mobile length illegal";
    if (refusal) {
        reply["code"] = refusal;
        send_json(h, reply);
        return 2015;
    }
    // each costs a slow hash: a bounded number at once, and a few per
    // address (one answered busy spends none of its share)
    if (m_registering.fetch_add(1) >= kRegistersInFlight) {
        --m_registering;
        reply["code"] = kBusy;
        send_json(h, reply);
        return 2018;
    }
    if (!m_guard.may_register(peer_key(h), HTTPHandler::now_ms())) {
        --m_registering;
        reply["code"] = "too many registrations";
        send_json(h, reply);
        return 2015;
    }
    // held by the work and its answer: the place is given back when both are gone
    std::shared_ptr<void> place(nullptr, [this](void*) { --m_registering; });
    // the slow step of a registration, off the connection's thread, behind every login
    auto stored = std::make_shared<std::string>();
    return hashed(
        h, [stored, id, pwd, place] { *stored = id > 0 ? password_store(login_digest(id, pwd)) : std::string(); },
        [this, h, reply, stored, id, name, sex, mobile, when, place](bool ran) mutable {
            if (!ran) {
                reply["code"] = kBusy;
                send_json(h, reply);
                return 2018;
            }
            if (stored->empty() ||
                !m_db.insertData("insert into user_base(id, name, password, sex, mobile, time) values(?, ?, ?, ?, ?, ?)",
                                 {id, name, *stored, sex, mobile, when})) {
                reply["code"] = "write db error!";
                send_json(h, reply);
                return 2018;
            }
            CAutoLock lock(m_userLock);
            if (m_online.count(id)) {
                reply["code"] = "user exist";
                send_json(h, reply);
                return 2021;
            }
            h->setID(id);
            h->setSex(static_cast<uint16_t>(sex));
            h->setFace("");
            h->setName(name);
            h->mark_signed_in();
            // The map holds a plain pointer and does not own the handler, so del_user must take
            // the entry out before the handler goes away.
            m_online[id] = h;
            log_info("rtc-manager user( %u ) register", static_cast<unsigned>(id));
            Json::Value& d = reply["data"];
            d["id"] = id;
            d["sex"] = sex;
            d["face"] = "";
            d["name"] = name;
            d["file"] = "";
            d["ice"] = ice_of(m_ice);
            send_json(h, reply);
            return 0;
        },
        static_cast<int>(RtcLoginGuard::kAddressFailures), peer_key(h));
}

int RtcManager::add_user(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("login", "0");
    // Any id that is present means an account login; with none, or with null, the client is a
    // guest asking for a live room by name.
    if (rtc_signal::field(data, "id").isNull()) return live_login(h, data, reply);
    return account_login(h, data, reply);
}

// Reads the account, has m_guard count the attempt, checks the password through hashed and goes on
// to account_enter. The admit call must come before the hash and settle after it, with the
// outcome. A negative rank ends the login here; any other is handed on to the pool.
int RtcManager::account_login(WebSocketHandler* h, const Json::Value& data, Json::Value& reply) {
    const int32_t id = rtc_signal::field(data, "id").asInt();
    // The client sends a digest, not the password: reg_user stored password_store(login_digest(id,
    // pwd)), so this field has to equal login_digest for the same id and password.
    const std::string digest = rtc_signal::field(data, "password").asString();
    auto refuse = [&](const char* code, int result) {
        reply["code"] = code;
        send_json(h, reply);
        return result;
    };
    if (id < 1) return refuse("user id error.", 2015);
    Json::Value base(Json::objectValue);
    if (get_user_base(id, base) != 0) return refuse("read user failed.", 2015);
    const std::string stored = base["password"].asString();
    // base later becomes the data of the reply, so the stored value is taken out of it here.
    base.removeMember("password");
    // counted before the slow check: a flood of them is refused unhashed
    const std::string from = peer_key(h);
    const int rank = m_guard.admit(from, id, HTTPHandler::now_ms());
    if (rank < 0) return refuse("verify user failed.", 2015);
    struct outcome {
        bool match{false};
        std::string fresh;
    };
    // Written by work and read later by the answer; the shared pointer keeps it alive after this
    // method has returned.
    auto out = std::make_shared<outcome>();
    return hashed(
        h,
        [out, stored, id, digest] {
            out->match = password_check(stored, id, digest);
            // a plain password of an older file is replaced at its first good login
            if (out->match && !password_is_stored_form(stored)) out->fresh = password_store(digest);
        },
        [this, h, out, id, base, reply, from](bool ran) mutable {
            // not tried: it stays counted against the address
            if (!ran) {
                reply["code"] = kBusy;
                send_json(h, reply);
                return 2015;
            }
            m_guard.settle(from, id, out->match, HTTPHandler::now_ms());
            if (!out->match) {
                reply["code"] = "verify user failed.";
                send_json(h, reply);
                return 2015;
            }
            // The result is not looked at: if the write fails, the login still stands, the old
            // value stays and the next good login tries again.
            if (!out->fresh.empty()) m_db.updateData("update user_base set password = ? where id = ?", {out->fresh, id});
            return account_enter(h, id, base, reply);
        },
        rank, from);
}

// Brings a checked account online. The lists are read first, because they need the database and
// get_user_friend takes m_userLock itself. m_online is then tested and filled under one hold, so
// of two logins for one id only the first gets in and the other is told 2021. The client is sent
// its friends and groups, then send_owed runs, and the login reply comes last.
int RtcManager::account_enter(WebSocketHandler* h, int32_t id, Json::Value& base, Json::Value& reply) {
    Json::Value friends(Json::objectValue), groups(Json::objectValue);
    get_user_friend(id, friends);
    get_user_groupchat(id, groups);
    CAutoLock lock(m_userLock);
    if (m_online.count(id)) {
        reply["code"] = "user exist";
        send_json(h, reply);
        return 2021;
    }
    h->setID(id);
    h->setSex(static_cast<uint16_t>(base["sex"].asInt()));
    h->setName(base["name"].asString());
    h->setFace(base["face"].asString());
    h->mark_signed_in();
    send_json(h, friends);
    send_json(h, groups);
    offmsg_cursor& owed = m_owed[id];
    // A fresh cursor drops any position left from an earlier connection, and conn ties it to this
    // one.
    owed = offmsg_cursor{};
    owed.conn = h;
    send_owed(id, owed, true);
    m_online[id] = h;
    base["ice"] = ice_of(m_ice);
    reply["data"] = base;
    send_json(h, reply);
    lock.unlock();
    log_info("rtc-manager user( %u ) login", static_cast<unsigned>(id));
    return 0;
}

// Guest login, in one of three ways. With an authorisation url the hook decides about joining and
// creating alike. Without one, create seals the password for a new room, and a join checks the
// password against the room of that name. Each way ends in live_enter when it succeeds. A 0
// returned from a deferred path is not the outcome; the reply carries that.
int RtcManager::live_login(WebSocketHandler* h, const Json::Value& data, Json::Value& reply) {
    auto refuse = [&](const char* code, int result) {
        reply["code"] = code;
        send_json(h, reply);
        return result;
    };
    const std::string name = rtc_signal::field(data, "name").asString();
    if (name.empty() || name.size() > kMaxName) return refuse("user name length illegal", 2015);
    const std::string room_name = rtc_signal::field(data, "room").asString();
    if (room_name.empty() || room_name.size() > kMaxRoomName) return refuse("room name illegal ", 2015);
    const std::string password = rtc_signal::field(data, "password").asString();
    if (password.empty() || password.size() > kMaxLivePassword) return refuse("password length illegal", 2015);
    const bool hooked = !get_auth_url().empty();
    const int sex = rtc_signal::field(data, "sex").asInt();
    const bool create = rtc_signal::field(data, "create").asBool();
    if (hooked) {
        // role whole; room and password as query members (the hook's log hides the query)
        const std::string target =
            "/liveshow?meeting=" + HttpUtils::encode_url(room_name) + "&passwd=" + HttpUtils::encode_url(password);
        // the answer comes back on the connection's thread; its later
        // messages wait for it
        std::shared_ptr<ws_deferral> wait = h->defer();
        // Unlike hashed, this path cannot fall back to answering in place, because the hook's
        // answer may come later; without a deferral the login is refused.
        if (!wait) return refuse("auth failed", 2004);
        auto next = std::make_shared<std::function<int(bool)>>(
            [this, h, reply, name, room_name, sex, create](bool allowed) mutable {
                if (!allowed) {
                    reply["code"] = "auth failed";
                    send_json(h, reply);
                    return 2004;
                }
                // No password is sealed, and serial 0 skips the comparison in live_enter: the hook
                // was asked about a room name, not about one particular room.
                return live_enter(h, reply, name, room_name, sex, create, std::string(), 0);
            });
        const HTTPManager::auth_ask r =
            httpManager.auth_async("rtc", name, target, peer_key(h), [wait, next](bool allowed) {
                wait->complete([next, allowed] { (*next)(allowed); });
            });
        // not asked: answered on the connection's thread like any other
        if (r != HTTPManager::auth_ask::asked) {
            // Only allowed lets the guest in; any other result that reaches this line counts as a
            // refusal.
            const bool allowed = r == HTTPManager::auth_ask::allowed;
            wait->complete([next, allowed] { (*next)(allowed); });
        }
        return 0;
    }
    if (create) {
        // without an authorisation host the room's own password guards it,
        // sealed before the room lock, which every room command takes
        auto sealed = std::make_shared<std::string>();
        return hashed(
            h, [sealed, password] { *sealed = password_store(password); },
            [this, h, reply, name, room_name, sex, sealed](bool ran) mutable {
                if (!ran) {
                    reply["code"] = kBusy;
                    send_json(h, reply);
                    return 2004;
                }
                // An empty seal must not become a room's password: the join path below takes an
                // empty stored value to mean that no password is asked.
                if (sealed->empty()) {
                    reply["code"] = "auth failed";
                    send_json(h, reply);
                    return 2004;
                }
                return live_enter(h, reply, name, room_name, sex, true, *sealed, 0);
            },
            static_cast<int>(RtcLoginGuard::kAddressFailures), peer_key(h));
    }
    std::string stored;
    uint64_t serial = 0;
    {
        // Password and serial are copied out so that the lock is not held during the slow check.
        // Only ids below m_roomBound are considered, so a group chat of the same name is not found
        // here.
        CAutoLock lock(m_roomLock);
        for (auto& kv : m_rooms)
            if (kv.first < m_roomBound && kv.second && kv.second->m_name == room_name) {
                stored = kv.second->m_password;
                serial = kv.second->m_serial;
                break;
            }
    }
    // The serial is still 0 when no room matched; live_enter gives each room it creates one from
    // ++m_roomSerial.
    if (serial == 0) return refuse("room no exist.", 2015);
    if (stored.empty()) return live_enter(h, reply, name, room_name, sex, false, std::string(), serial);
    const std::string from = peer_key(h);
    // A guest has no account yet, so the attempt is counted under id 0 together with the address.
    const int rank = m_guard.admit(from, 0, HTTPHandler::now_ms());
    if (rank < 0) return refuse("auth failed", 2004);
    auto match = std::make_shared<bool>(false);
    return hashed(
        h, [match, stored, password] { *match = password_check(stored, 0, password); },
        [this, h, reply, name, room_name, sex, match, from, serial](bool ran) mutable {
            if (ran) m_guard.settle(from, 0, *match, HTTPHandler::now_ms());
            if (!ran || !*match) {
                reply["code"] = ran ? "auth failed" : kBusy;
                send_json(h, reply);
                return 2004;
            }
            return live_enter(h, reply, name, room_name, sex, false, std::string(), serial);
        },
        rank, from);
}

// Last step of a live login: finds the room by name or creates it, then signs the guest in. sealed
// matters only for a new room. serial names the room whose password was checked, and 0 means there
// is nothing to compare. The search is made afresh because the room may have gone or been replaced
// while the password was being checked.
int RtcManager::live_enter(WebSocketHandler* h, Json::Value& reply, const std::string& name, const std::string& room_name,
                           int sex, bool create, const std::string& sealed, uint64_t serial) {
    auto refuse = [&](const char* code, int result) {
        reply["code"] = code;
        send_json(h, reply);
        return result;
    };
    // The live id is picked and taken under one hold of the user lock: two
    // logins finishing together must not both see the same id free.
    auto sign_in = [&](uint32_t live_id, uint32_t room_id, uint64_t room_serial) {
        const int32_t uid = static_cast<int32_t>(live_id);
        h->setID(uid);
        h->setSex(static_cast<uint16_t>(sex));
        h->setName(name);
        h->mark_signed_in();
        m_online[uid] = h;
        m_guests[uid] = {room_id, room_serial};
        Json::Value& d = reply["data"];
        d["id"] = uid;
        d["sex"] = sex;
        d["name"] = name;
        d["gid"] = room_id;
        d["gname"] = room_name;
        d["ice"] = ice_of(m_ice);
        send_json(h, reply);
    };
    uint32_t room_id = 0;
    bool created = false;
    {
        CAutoLock lock(m_roomLock);
        RtcChatRoom* found = nullptr;
        for (auto& kv : m_rooms)
            if (kv.first < m_roomBound && kv.second && kv.second->m_name == room_name) {
                found = kv.second;
                break;
            }
        if (found) {
            if (create) return refuse("room already exists.", 2015);
            // the room whose password passed, not a later one of its name
            if (serial != 0 && found->m_serial != serial) return refuse("room no exist.", 2015);
            room_id = found->m_id;
            serial = found->m_serial;
        } else {
            if (!create) return refuse("room no exist.", 2015);
            // room lock, then user lock: the owner's id is taken with the room
            CAutoLock users(m_userLock);
            // The steps that can refuse come before the room is entered in m_rooms and the guest
            // in m_online, so a refusal leaves no half-made room behind; both locks are released
            // on return.
            const uint32_t live_id = lowest_free_liveid();
            if (live_id == 0) return refuse("reach max user", 2015);
            room_id = get_new_roomid();
            if (room_id == 0) return refuse("reach max room", 2009);
            auto* room = new (std::nothrow) RtcChatRoom();
            if (!room) return refuse("reach max room", 2009);
            room->m_id = room_id;
            room->m_owner = live_id;
            room->m_name = room_name;
            room->m_password = sealed;
            room->m_serial = serial = ++m_roomSerial;
            room->inital();
            m_rooms[room_id] = room;
            created = true;
            sign_in(live_id, room_id, serial);
        }
    }
    if (created) log_info("rtc-manager create new room( %u )", room_id);
    if (!created) {
        // The room lock is already released, so the room may go before the guest is entered. The
        // guest's record holds the serial as well as the id, so it would not open a later room
        // under the same number.
        CAutoLock lock(m_userLock);
        const uint32_t live_id = lowest_free_liveid();
        if (live_id == 0) return refuse("reach max user", 2015);
        sign_in(live_id, room_id, serial);
    }
    log_info("rtc-manager live( %s ) login", log_safe(name).c_str());
    return 0;
}

int RtcManager::get_user(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("get_user", "0");
    // Here data is the bare id, not an object with fields.
    const int32_t id = data.asInt();
    Json::Value base(Json::objectValue);
    if (id < 1) reply["code"] = "user id error.";
    else if (get_user_base(id, base) != 0) reply["code"] = "read user failed.";
    else {
        base.removeMember("password");
        reply["data"] = base;
        send_json(h, reply);
        return 0;
    }
    send_json(h, reply);
    return 2015;
}

// Type 1 changes the password; any other type is only echoed back with code 0. For a change, one
// job checks the old password and hashes the new one, and the answer settles the attempt before it
// writes to the database. Refusals return 0 as well, so the code in the reply is the only sign of
// them.
int RtcManager::mdf_user(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("mdf_user", "0");
    const int type = rtc_signal::field(data, "type").asInt();
    reply["data"]["type"] = type;
    if (type != 1) {
        send_json(h, reply);
        return 0;
    }
    auto answer = [this, h](Json::Value& r, const char* code) {
        r["code"] = code;
        r.removeMember("data");
        send_json(h, r);
        return 0;
    };
    const int32_t id = h->getID();
    db_rows rows;
    m_db.selectData("select password from user_base where id = ?", rows, {id});
    if (rows.size() != 1) return answer(reply, "read db failed");
    const std::string stored = db_text(rows.front(), "password");
    const std::string old_pwd = rtc_signal::field(data, "old").asString();
    const std::string new_pwd = rtc_signal::field(data, "new").asString();
    // a wrong old password counts like a wrong login
    const std::string from = peer_key(h);
    const int rank = m_guard.admit(from, id, HTTPHandler::now_ms());
    if (rank < 0) return answer(reply, "bad old password");
    struct outcome {
        bool match{false};
        std::string fresh;
    };
    auto out = std::make_shared<outcome>();
    return hashed(
        h,
        [out, stored, id, old_pwd, new_pwd] {
            // an older file's plain value compares through the same digest
            out->match = password_check(stored, id, login_digest(id, old_pwd));
            // A new password over the limit is not hashed. It is refused in the answer, after
            // settle, so the try at the old password still counts.
            if (out->match && new_pwd.size() <= kMaxPassword) out->fresh = password_store(login_digest(id, new_pwd));
        },
        [this, h, out, id, from, new_pwd, reply, answer](bool ran) mutable {
            if (!ran) return answer(reply, kBusy);
            m_guard.settle(from, id, out->match, HTTPHandler::now_ms());
            if (!out->match) return answer(reply, "bad old password");
            if (new_pwd.size() > kMaxPassword) return answer(reply, "password length illegal");
            if (out->fresh.empty() || !m_db.updateData("update user_base set password = ? where id = ?", {out->fresh, id}))
                return answer(reply, "update db failed");
            send_json(h, reply);
            return 0;
        },
        rank, from);
}

// Pages through m_online, leaving out the caller. With idx 2 and page 50, first is 100 and end is
// 150, so the entries counted 100 to 149 from zero are sent. Pages follow the map's order at that
// moment, so logins between two requests can shift them.
int RtcManager::list_online(WebSocketHandler* h, const Json::Value& data) {
    Json::Value reply = rtc_signal::reply("list_online", "0");
    const int idx = rtc_signal::field(data, "idx").asInt();
    const int page = rtc_signal::field(data, "page").asInt();
    if (page < 1 || page > 1000 || idx < 0) {
        reply["code"] = "bad parameter";
        send_json(h, reply);
        return 110;
    }
    // Widened before the multiplication: idx may be as large as 2147483647 and page 1000, and that
    // product does not fit in 32 bits.
    const int64_t first = static_cast<int64_t>(idx) * page;
    const int64_t end = first + page;
    const int32_t self = h->getID();
    CAutoLock lock(m_userLock);
    int64_t n = 0;
    for (auto& kv : m_online) {
        // Skipped before n is raised, so the caller's own entry leaves no gap in a page.
        if (kv.first == self) continue;
        if (n >= end) break;
        if (n >= first) reply["data"].append(kv.first);
        ++n;
    }
    send_json(h, reply);
    return 0;
}

void RtcManager::del_user(WebSocketHandler* h) {
    if (h) del_user(h->getID());
}

// Takes a user offline and tells the friends who are still online. user_friend is read in both
// directions because either side may have listed the other, and before the lock so that no query
// runs under it. The sends stay under the lock, which keeps another del_user from erasing an entry
// while it is in use.
void RtcManager::del_user(int32_t id) {
    db_rows mine, theirs;
    m_db.selectData("select fid from user_friend where id = ?", mine, {id});
    m_db.selectData("select id from user_friend where fid = ?", theirs, {id});
    Json::Value note(Json::objectValue);
    note["msg"] = "user_logoff";
    note["data"] = id;
    std::unordered_map<int32_t, bool> told;
    CAutoLock lock(m_userLock);
    if (m_online.erase(id)) log_info("rtc-manager user( %u ) logoff", static_cast<unsigned>(id));
    m_owed.erase(id);
    // Live ids are given out again, so the right to a room must go with the guest who held it.
    m_guests.erase(id);
    auto tell = [&](int64_t who) {
        // a friend listed both ways hears it once
        if (who < 1 || who > kLastUserId || told[static_cast<int32_t>(who)]) return;
        told[static_cast<int32_t>(who)] = true;
        auto it = m_online.find(static_cast<int32_t>(who));
        if (it != m_online.end() && it->second) send_json(it->second, note);
    };
    for (const auto& r : mine) tell(db_int(r, "fid"));
    for (const auto& r : theirs) tell(db_int(r, "id"));
}

// Takes m_userLock, and watch_show calls it with m_roomLock held. That is the order live_enter
// uses too, room lock before user lock; taking them the other way round elsewhere could deadlock.
bool RtcManager::may_enter(int32_t user, const RtcChatRoom& room) {
    // a group chat asks for its membership instead
    if (room.m_id >= m_roomBound) return true;
    // A live room is entered through its login alone, which asked for its
    // password (or its authorisation host): an account never passed it, and
    // a guest passed it only for the very room its login named.
    if (user >= kFirstUserId) return false;
    CAutoLock lock(m_userLock);
    auto it = m_guests.find(user);
    // The serial must match as well as the id: a guest recorded for room 12 with serial 7 is not
    // let into a room 12 with serial 9.
    return it != m_guests.end() && it->second.first == room.m_id && it->second.second == room.m_serial;
}
