/*
 * Runs the SQLite wrapper against real files in a scratch directory: the shape of returned rows,
 * bound values, schema setup, calls without a connection, and transactions. Statements go through
 * insertData; selectData appends rows, as maps from column name to text, to the caller's list and
 * returns true when it kept a row, so a list used twice is cleared in between. transact runs a
 * callback whose boolean chooses commit or rollback, and statements from other threads wait until
 * it is over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "rooms/sqlite3_db.h"
#include "tests/support/scratch.h"

namespace {

// The order of the members matters: db is destroyed before dir, so the directory holding its file
// is still there while the database object goes away.
struct Db {
    scratch::TempDir dir;
    Sqlite3DB db;
    Db() { EXPECT_TRUE(db.open(dir.file("ims.db"))); }
};

}  // namespace

TEST(Sqlite3DB, SelectShapesRows) {
    Db t;
    ASSERT_TRUE(t.db.insertData("create table t(a int, b text, c text)"));
    // An empty db_value binds NULL, so the table gets one partly filled row and one made of NULLs
    // alone.
    ASSERT_TRUE(t.db.insertData("insert into t values(?, ?, ?)", {1, "x", db_value()}));
    ASSERT_TRUE(t.db.insertData("insert into t values(?, ?, ?)", {db_value(), db_value(), db_value()}));
    struct Case {
        const char* query;
        std::vector<db_row> want;
        bool result;
    } cases[] = {
        // a NULL column is left out of its row
        {"select a, b, c from t where a = 1", {{{"a", "1"}, {"b", "x"}}}, true},
        // a row of NULLs is dropped
        {"select c from t", {}, false},
        {"select max(a) as m from t where a > 5", {}, false},
        // the later of two equal names wins
        {"select a as v, b as v from t where a = 1", {{{"v", "x"}}}, true},
        // a failing query appends nothing
        {"select nope from t", {}, false},
    };
    for (const auto& c : cases) {
        db_rows rows;
        // max(a) over no matching rows still makes SQLite return one row, holding NULL. That row
        // is dropped like the others of its kind, so the query reports false.
        EXPECT_EQ(t.db.selectData(c.query, rows), c.result) << c.query;
        EXPECT_EQ(rows, c.want) << c.query;
    }
}

TEST(Sqlite3DB, BoundValuesRoundTripLiterally) {
    Db t;
    ASSERT_TRUE(t.db.init_im());
    // The explicit length 10 counts "nul", the zero byte and "inside" (3 + 1 + 6); without it the
    // string would end at the zero byte.
    const std::string hostile[] = {"o'); drop table user_base;--", "%_\"\\", "a;b", "", std::string("nul\0inside", 10),
                                   "' or '1'='1"};
    int64_t id = 100000;
    for (const auto& name : hostile) {
        ASSERT_TRUE(t.db.insertData("insert into user_base(id, name) values(?, ?)", {id, name}));
        db_rows rows;
        ASSERT_TRUE(t.db.selectData("select name from user_base where id = ?", rows, {id}));
        EXPECT_EQ(db_text(rows.front(), "name"), name);
        rows.clear();
        // the text matches only itself, never as a pattern or as syntax
        EXPECT_TRUE(t.db.selectData("select id from user_base where name = ?", rows, {name}));
        EXPECT_EQ(rows.size(), 1u);
        ++id;
    }
    db_rows all;
    EXPECT_TRUE(t.db.selectData("select count(*) as n from user_base", all));
    EXPECT_EQ(db_int(all.front(), "n"), 6);
    // 64-bit values survive
    const int64_t big[] = {INT64_MAX, INT64_MIN, 4294967296LL, -1};
    // 4294967296 is 2 to the power 32 and would turn into 0 if cut to 32 bits. The dates differ
    // from each other, so a lookup by date finds the row just written.
    for (int64_t v : big) {
        ASSERT_TRUE(t.db.insertData("insert into user_offmsg(fid, tid, type, date, msg) values(1, 2, 0, ?, 'm')", {v}));
        db_rows rows;
        ASSERT_TRUE(t.db.selectData("select date from user_offmsg where date = ?", rows, {v}));
        EXPECT_EQ(db_int(rows.front(), "date"), v);
    }
    // a parameter count that does not match is refused, not half bound
    EXPECT_FALSE(t.db.insertData("insert into user_base(id, name) values(?, ?)", {id}));
}

TEST(Sqlite3DB, SchemaRunsAtEveryStartAndCompletesShortFiles) {
    scratch::TempDir dir;
    const std::string file = dir.file("ims.db");
    const char* objects = "select count(*) as n from sqlite_master where type in ('table', 'view')";
    {
        // an interrupted first start leaves an empty file
        std::ofstream(file).close();
        Sqlite3DB db;
        // SQLite takes a file of zero bytes for an empty database, so opening succeeds and init_im
        // has to create the whole schema.
        ASSERT_TRUE(db.open(file));
        ASSERT_TRUE(db.init_im());
        db_rows rows;
        db.selectData(objects, rows);
        EXPECT_EQ(db_int(rows.front(), "n"), 15);
        ASSERT_TRUE(db.insertData("insert into user_base(id, name) values(100000, 'kept')"));
        // an older file without a later object
        ASSERT_TRUE(db.insertData("drop view group_view_base"));
    }
    {
        Sqlite3DB db;
        ASSERT_TRUE(db.open(file));
        ASSERT_TRUE(db.init_im());
        // A second run on the same connection must succeed too and leave objects and rows as they
        // are.
        ASSERT_TRUE(db.init_im());
        db_rows rows;
        db.selectData(objects, rows);
        EXPECT_EQ(db_int(rows.front(), "n"), 15);
        rows.clear();
        ASSERT_TRUE(db.selectData("select name from user_base", rows));
        EXPECT_EQ(db_text(rows.front(), "name"), "kept");
        rows.clear();
        ASSERT_TRUE(db.insertData("insert into group_base(id, name, face, memo, owner, bulletin) values(100000, 'g', 'f', 'm', 7, 'b')"));
        ASSERT_TRUE(db.insertData("insert into group_user(id, uid) values(100000, 100001)"));
        ASSERT_TRUE(db.selectData("select id, name, owner, bulletin from group_view_base where uid = ?", rows, {100001}));
        // The view ties a group to its members: asking for member 100001 returns the fields of
        // group 100000.
        EXPECT_EQ(rows.front(), (db_row{{"id", "100000"}, {"name", "g"}, {"owner", "7"}, {"bulletin", "b"}}));
    }
}

TEST(Sqlite3DB, NoConnectionFailsEverything) {
    Sqlite3DB db;
    db_rows rows;
    EXPECT_FALSE(db.init_im());
    // The SQL is valid on purpose, so the missing connection is what makes these calls fail.
    EXPECT_FALSE(db.insertData("select 1"));
    EXPECT_FALSE(db.updateData("select 1"));
    EXPECT_FALSE(db.deleteData("select 1"));
    EXPECT_FALSE(db.selectData("select 1 as a", rows));
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(db.beginTransaction());
    // Closing a database that was never opened counts as success.
    EXPECT_TRUE(db.close());
    // a path that cannot be a file
    EXPECT_FALSE(db.open("/proc/nonexistent/dir/ims.db"));
    EXPECT_FALSE(db.is_open());
}

TEST(Sqlite3DB, TransactionIsAllOrNothingAndKeepsOtherThreadsOut) {
    Db t;
    ASSERT_TRUE(t.db.insertData("create table t(a int primary key)"));
    auto count = [&] {
        db_rows r;
        t.db.selectData("select count(*) as n from t", r);
        return db_int(r.front(), "n");
    };
    std::atomic<bool> inside{false};
    std::thread other;
    // undone whole; a statement another thread made meanwhile waits and stays
    EXPECT_FALSE(t.db.transact([&] {
        EXPECT_TRUE(t.db.insertData("insert into t values(1)"));
        inside = true;
        // The thread is joined after transact has returned. Its insert waits for the transaction
        // to end, so a join inside the callback would wait forever.
        other = std::thread([&] { EXPECT_TRUE(t.db.insertData("insert into t values(2)")); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
    }));
    other.join();
    // Row 1 was rolled back and row 2, written by the other thread, stays.
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(t.db.transact([&] { return t.db.insertData("insert into t values(3)") && t.db.insertData("insert into t values(4)"); }));
    // a failing statement inside fails the whole
    EXPECT_FALSE(t.db.transact([&] { return t.db.insertData("insert into t values(5)") && t.db.insertData("insert into t values(3)"); }));
    // Row 5 went in first, then the duplicate key 3 made the callback return false, which undid 5
    // as well. Rows 2, 3 and 4 remain.
    EXPECT_EQ(count(), 3);
}
