/*
 * Runs bound SQL on one SQLite connection and returns rows as maps from column name to text. The
 * data and transaction calls all end in run, which prepares, binds, steps and finalizes one
 * statement. m_serial admits one thread's statement, or its whole transact body, at a time;
 * m_gate, shared in run and exclusive in open and close, keeps the handle from being replaced
 * under a running statement. Call open first, then init_im to create the tables; without a handle
 * run returns false.
 */
#include "rooms/sqlite3_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// One statement per entry, since run prepares just the first statement of a text. Indexes need
// their table to exist, so keep them behind the tables. Changing a definition here does nothing to
// a file that already holds an object of that name.
const char* const kSchema[] = {
    "create table if not exists user_base(id int primary key, name text, password text, face text, sex int, age int, "
    "mobile text, signature text, time text) without rowid",
    "create table if not exists user_group(id int, gid int, gname text, primary key(id, gid)) without rowid",
    "create table if not exists user_friend(id int, gid int, fid int, memo text, primary key(id, fid)) without rowid",
    "create table if not exists user_offmsg(fid int, tid int, type int, date int64, msg text)",
    "create view if not exists user_view_friend as select f.id as id, f.gid as gid, f.fid as fid, u.name as name, "
    "u.sex as sex, u.face as face, u.signature as signature from user_friend f join user_base u on u.id = f.fid",
    "create table if not exists group_base(id int primary key, name text, face text, bulletin text, memo text, owner int, "
    "verify boolean, time text) without rowid",
    "create table if not exists group_user(id int, uid int, primary key(id, uid)) without rowid",
    "create table if not exists group_offmsg(id int, fid int, tid int, type int, date int64, msg text)",
    "create view if not exists group_view_user as select g.id as id, u.id as uid, u.name as name, u.sex as sex, "
    "u.face as face from group_user g join user_base u on u.id = g.uid",
    "create table if not exists note_group(id int, cid int, name text, primary key(id, cid)) without rowid",
    "create table if not exists note_book(id int, cid int, ctime int64, mtime int64, name text, "
    "primary key(id, cid, name)) without rowid",
    // a friend request waiting for its answer; an answer needs one
    "create table if not exists user_ask(fid int, tid int, primary key(fid, tid)) without rowid",
    // a join request waiting for the owner, an invitation for the invitee
    "create table if not exists group_ask(id int, uid int, primary key(id, uid)) without rowid",
    "create table if not exists group_invite(id int, uid int, fid int, primary key(id, uid)) without rowid",
    // the login list and the per-receiver bound read by receiver
    "create index if not exists user_offmsg_tid on user_offmsg(tid)",
    "create index if not exists group_offmsg_tid on group_offmsg(tid)",
    // per membership the group's row with the member as uid
    "create view if not exists group_view_base as select b.id as id, b.name as name, b.face as face, b.memo as memo, "
    "b.owner as owner, b.bulletin as bulletin, g.uid as uid from group_user g join group_base b on b.id = g.id",
};

// a tool reading the file (or another process) may hold it for a moment
constexpr int kBusyWaitMs = 2000;

}  // namespace

Sqlite3DB::~Sqlite3DB() { close(); }

bool Sqlite3DB::open(const std::string& name) {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    // Exclusive, so this waits for running statements. The old handle is closed before the new
    // file is tried: after a failed open the object is closed, not back on its former file.
    std::unique_lock<std::shared_mutex> gate(m_gate);
    if (m_handle) {
        sqlite3_close_v2(m_handle);
        m_handle = nullptr;
    }
    sqlite3* db = nullptr;
    // fully mutexed: work threads of the HTTP service use the one connection
    const int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite mostly returns a handle even when opening fails; it carries the error text and
        // must still be closed. Without one, the text comes from the code alone.
        printf("openDatabase error: %s\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        fflush(stdout);
        if (db) sqlite3_close_v2(db);
        return false;
    }
    // A statement that meets another process's lock retries for up to 2000 ms before it fails. run
    // holds m_serial meanwhile, so other threads' statements wait as well.
    sqlite3_busy_timeout(db, kBusyWaitMs);
    m_handle = db;
    m_name = name;
    return true;
}

bool Sqlite3DB::init_im() {
    if (!is_open()) return false;
    // There is no surrounding transaction: objects created before a failing entry stay in the
    // file.
    for (const char* s : kSchema)
        if (!run(s, {}, nullptr)) return false;
    return true;
}

bool Sqlite3DB::close() {
    std::unique_lock<std::shared_mutex> gate(m_gate);
    if (m_handle) sqlite3_close_v2(m_handle);
    m_handle = nullptr;
    return true;
}

bool Sqlite3DB::is_open() {
    std::shared_lock<std::shared_mutex> gate(m_gate);
    return m_handle != nullptr;
}

// For these three, true means the statement ran to its end, not that a row changed: an update
// matching nothing is also true.
bool Sqlite3DB::insertData(const std::string& statement, const db_args& args) { return run(statement, args, nullptr); }
bool Sqlite3DB::updateData(const std::string& statement, const db_args& args) { return run(statement, args, nullptr); }
bool Sqlite3DB::deleteData(const std::string& statement, const db_args& args) { return run(statement, args, nullptr); }

bool Sqlite3DB::selectData(const std::string& statement, db_rows& rows, const db_args& args) {
    // For a caller passing an empty list, a failed statement and an empty result both come back as
    // false.
    run(statement, args, &rows);
    return !rows.empty();
}

// Each of these three holds m_serial for its own statement alone; transact is what holds it from
// begin to commit.
bool Sqlite3DB::beginTransaction() { return run("begin transaction", {}, nullptr); }
bool Sqlite3DB::commitTransaction() { return run("commit transaction", {}, nullptr); }
bool Sqlite3DB::rollbackTransaction() { return run("rollback transaction", {}, nullptr); }

bool Sqlite3DB::transact(const std::function<bool()>& body) {
    // Recursive because body's statements lock it again in run on this same thread. SQLite does
    // not nest begin, so a transact called inside body returns false and leaves the outer
    // transaction open.
    std::lock_guard<std::recursive_mutex> serial(m_serial);
    if (!run("begin transaction", {}, nullptr)) return false;
    bool ok = false;
    try {
        ok = body();
    } catch (...) {
        // Without this the connection would stay inside the transaction and the next begin would
        // fail.
        run("rollback transaction", {}, nullptr);
        throw;
    }
    // A commit can fail too, for instance while another process holds the file; the transaction is
    // then still open and the rollback below ends it.
    if (ok && run("commit transaction", {}, nullptr)) return true;
    run("rollback transaction", {}, nullptr);
    return false;
}

bool Sqlite3DB::run(const std::string& statement, const db_args& args, db_rows* rows) {
    // Lock order is m_serial, then m_gate. The gate is released after each statement, also within
    // a transact body.
    std::lock_guard<std::recursive_mutex> serial(m_serial);
    std::shared_lock<std::shared_mutex> gate(m_gate);
    if (!m_handle) return false;
    sqlite3_stmt* st = nullptr;
    // Empty or comment-only text prepares without error but yields no statement, hence the test of
    // st.
    if (sqlite3_prepare_v2(m_handle, statement.c_str(), static_cast<int>(statement.size()), &st, nullptr) != SQLITE_OK || !st)
        return false;
    const int params = sqlite3_bind_parameter_count(st);
    // SQLite would read an unbound parameter as NULL, so a wrong argument count is refused instead
    // of running with holes.
    if (params != static_cast<int>(args.size())) {
        sqlite3_finalize(st);
        return false;
    }
    int rc = SQLITE_OK;
    // SQLite counts parameters from 1 and args counts from 0. SQLITE_TRANSIENT makes SQLite take
    // its own copy of the text.
    for (int i = 0; i < params && rc == SQLITE_OK; ++i) {
        const db_value& v = args[static_cast<size_t>(i)];
        if (v.kind == db_value::kInt) rc = sqlite3_bind_int64(st, i + 1, v.number);
        else if (v.kind == db_value::kText)
            rc = sqlite3_bind_text64(st, i + 1, v.text.data(), v.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        else rc = sqlite3_bind_null(st, i + 1);
    }
    if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        return false;
    }
    // Rows collect here and reach the caller after SQLITE_DONE, so an error midway adds no partial
    // result.
    db_rows got;
    const int columns = sqlite3_column_count(st);
    for (;;) {
        rc = sqlite3_step(st);
        if (rc != SQLITE_ROW) break;
        // Steps on even when nobody wants the rows, so that the statement completes.
        if (!rows) continue;
        db_row row;
        for (int c = 0; c < columns; ++c) {
            // The type is asked before the text, because reading the text may convert the value.
            // The length must come after the text for the same reason: integer 42 becomes "42", 2
            // bytes.
            if (sqlite3_column_type(st, c) == SQLITE_NULL) continue;
            const unsigned char* text = sqlite3_column_text(st, c);
            const int n = sqlite3_column_bytes(st, c);
            const char* name = sqlite3_column_name(st, c);
            if (!name) continue;
            // the later of two equal names wins
            row[name] = text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n)) : std::string();
        }
        if (!row.empty()) got.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return false;
    if (rows)
        for (auto& r : got) rows->push_back(std::move(r));
    return true;
}

std::string db_text(const db_row& row, const char* column) {
    auto it = row.find(column);
    return it == row.end() ? std::string() : it->second;
}

// Leading digits count: "12ab" gives 12 and "ab" gives 0. A number outside the 64-bit range is
// clamped to its limit by strtoll.
int64_t db_int(const db_row& row, const char* column) {
    auto it = row.find(column);
    if (it == row.end()) return 0;
    char* end = nullptr;
    const long long v = strtoll(it->second.c_str(), &end, 10);
    return end == it->second.c_str() ? 0 : static_cast<int64_t>(v);
}
