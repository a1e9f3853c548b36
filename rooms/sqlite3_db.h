#pragma once
// The one connection to the signalling service's database file. Every
// statement is prepared per call and bound, so client text never becomes
// statement text and no prepared statement is shared between threads.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

struct sqlite3;

// A value bound to a statement's next parameter, typed as its column declares.
struct db_value {
    enum Kind : uint8_t { kNull, kInt, kText };
    Kind kind{kNull};
    int64_t number{0};
    std::string text;

    db_value() = default;
    db_value(int64_t v) : kind(kInt), number(v) {}
    db_value(int v) : kind(kInt), number(v) {}
    db_value(uint32_t v) : kind(kInt), number(v) {}
    db_value(const std::string& v) : kind(kText), text(v) {}
    db_value(const char* v) : kind(kText), text(v) {}
};
using db_args = std::vector<db_value>;
// column name to the column's text; NULL columns are left out
using db_row = std::map<std::string, std::string>;
using db_rows = std::vector<db_row>;

class Sqlite3DB {
public:
    Sqlite3DB() = default;
    virtual ~Sqlite3DB();
    Sqlite3DB(const Sqlite3DB&) = delete;
    Sqlite3DB& operator=(const Sqlite3DB&) = delete;

    bool open(const std::string& name);
    // every object is "if not exists", so this runs at every start and
    // completes a file an earlier version or an interrupted start left short
    bool init_im();
    bool close();
    bool is_open();
    const std::string& file_name() const { return m_name; }

    bool insertData(const std::string& statement, const db_args& args = {});
    bool updateData(const std::string& statement, const db_args& args = {});
    bool deleteData(const std::string& statement, const db_args& args = {});
    // appends the result's rows that hold at least one non-NULL column;
    // true when the caller's list is not empty afterwards
    bool selectData(const std::string& statement, db_rows& rows, const db_args& args = {});
    bool beginTransaction();
    bool commitTransaction();
    bool rollbackTransaction();
    // body's statements (on this thread) as one transaction: committed when
    // it returns true, else undone; other threads' statements wait meanwhile,
    // so the caller takes any lock of its own before, never inside body
    bool transact(const std::function<bool()>& body);

private:
    bool run(const std::string& statement, const db_args& args, db_rows* rows);

    // statements share the connection, open and close replace it
    std::shared_mutex m_gate;
    // one connection: a transaction keeps other threads' statements out of it
    std::recursive_mutex m_serial;
    sqlite3* m_handle{nullptr};
    std::string m_name;
};

// a row's column as text, "" when absent
std::string db_text(const db_row& row, const char* column);
// a row's column as a decimal number, 0 when absent or not a number
int64_t db_int(const db_row& row, const char* column);
