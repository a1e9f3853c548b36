#pragma once
// Logging entry points of all code, the throttled logger for hot paths and
// the asynchronous file logger behind them.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>
#include <thread>
#include "core/jmutex.h"

void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the 1st, 1001st, 2001st ... call of one object; the counter is not
// locked, each object belongs to the thread serving its stream.
class LogHuge {
public:
    LogHuge() = default;
    virtual ~LogHuge() = default;
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    bool can() const { return m_count % 1000 == 0; }

private:
    uint32_t m_count{0};
};

// For a fault a peer can repeat at will (a bad message, a dropped packet):
// writes only the first occurrence of one connection or stream, with its
// reason, and counts the rest; the owner reports the count when the
// connection or stream ends (`take_more`). Any thread may call it.
class LogFirst {
public:
    LogFirst() = default;
    LogFirst(const LogFirst& other) : m_count(other.m_count.load(std::memory_order_relaxed)) {}
    LogFirst& operator=(const LogFirst& other) {
        m_count.store(other.m_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Counts one occurrence; true for the first, which the caller logs: for
    // lines whose arguments cost more than the count.
    bool first();
    uint32_t count() const { return m_count.load(std::memory_order_relaxed); }
    // the occurrences after the first since the last call; starts over
    uint32_t take_more() {
        const uint32_t n = m_count.exchange(0, std::memory_order_relaxed);
        return n > 1 ? n - 1 : 0;
    }

private:
    std::atomic<uint32_t> m_count{0};
};

namespace Ferrolite {

typedef int LogLevel;
constexpr LogLevel kLogDebug = 1;
constexpr LogLevel kLogInfo = 0;
constexpr LogLevel kLogWarn = -1;
constexpr LogLevel kLogError = -2;
constexpr LogLevel kLogFatal = -3;
constexpr LogLevel kLogTrace = -4;

constexpr size_t kLogPrefixLen = 36;
constexpr size_t kLogMessageSize = 516;  // so at most 515 characters
constexpr size_t kLogLineMax = kLogPrefixLen + kLogMessageSize - 1;
constexpr size_t kLogTextSize = 648;
constexpr size_t kLogTextMax = 644;

struct _tagLogMsg {
    int32_t level{0};
    char text[kLogTextSize]{};
};

struct _tagLogProc {
    void* user{nullptr};
    void (*callback)(int32_t level, const char* text, void* user){nullptr};
};

struct _tagTaskTimer;
typedef _tagTaskTimer task_time_item;

// The asynchronous file logger: callers only format and queue; a 1000 ms
// timer moves the queue to a writer thread of the logger, which calls the
// subscribers and appends to the daily file "%Y%m%d.log". The timer thread
// never touches the disk.
//
// Lock order: the timer table's lock, then the queue lock or the free-record
// lock (never both at once), then the writer's hand-off lock. The file lock
// is taken alone.
class CLogFile {
public:
    // Records come in slabs of kSlabRecords, so what a burst of lines (a busy
    // room logs every entry and exit) freed lies together and goes back to
    // the system whole. After each written batch the free list keeps as many
    // records as that batch had, at least kFreeFloor, and whole free slabs
    // above that are freed; a steady rate still reuses every record. A drain
    // with no lines (a quiet second) keeps kFreeFloor.
    static constexpr size_t kSlabRecords = 96;
    static constexpr size_t kFreeFloor = 256;

    CLogFile();
    virtual ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    void set_name(const char* name);
    void set_path(const char* dir);
    void set_level(LogLevel level) { m_level = level; }
    void set_output(int output) { m_output = output; }

    void start();
    void stop();
    bool is_stopped() const { return m_stopped.load(); }

    void debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void warn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void fatal(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // the 36-character prefix; buffer holds at least 37 bytes
    void formate(LogLevel level, char* buffer);
    void ansi_formate(LogLevel level, char* buffer);
    void ansi_display(LogLevel level, char* line);
    void display(LogLevel level, char* line);

    void add_proc(_tagLogProc& proc);
    void del_proc(_tagLogProc& proc);

    int writeLog(char* line);
    // Appends one finished line to the daily file at once, started or not:
    // for texts that must reach the file although queued lines are dropped.
    void write_sync(const char* line);
    int process(task_time_item& item);

    // prefix + message cut to 515 characters; returns the line's length
    static size_t format_line(LogLevel level, const char* fmt, va_list ap, char* buffer, size_t size);
    // the 21-character time text of a clock reading in nanoseconds
    static void time_text(int64_t ns, char* out, size_t size);
    const std::string& path() const { return m_path; }
    // records held for reuse
    size_t free_records();

private:
    typedef std::deque<_tagLogMsg*> msg_queue;

    void queue_line(LogLevel level, const char* text);
    void write_locked(const char* line);
    // final: the stop's last batch, written although the logger is stopping
    void write_batch(msg_queue& batch, bool final = false);
    // the handed-over batches, then the queue
    void take_rest(msg_queue& out);
    void recycle(_tagLogMsg* msg);
    // a new slab: its first record for the caller, the others listed free
    _tagLogMsg* new_slab();
    // index in m_slabs of the slab holding msg; under the free-record lock
    size_t slab_of(const _tagLogMsg* msg) const;
    // frees whole listed slabs while the list keeps at least keep records
    void release_free(size_t keep);
    void writer_main();
    bool start_writer();
    void stop_writer();
    // back to the free list
    void free_all(msg_queue& q);
    void member_line(LogLevel level, const char* fmt, va_list ap);

    std::atomic<int> m_output{1};
    struct tm m_date {};
    FILE* m_file{nullptr};
    std::atomic<LogLevel> m_level{0};
    std::string m_name;
    std::string m_path;
    std::string m_dir;
    std::atomic<bool> m_stopped{true};
    // a stop is writing the last lines
    std::atomic<bool> m_closing{false};
    JMutex m_free_lock;
    JMutex m_queue_lock;
    std::deque<_tagLogProc> m_procs;
    msg_queue m_pending;
    msg_queue m_free;
    // every slab, by address; under the free-record lock
    std::vector<_tagLogMsg*> m_slabs;

    // guards the date, name, directory, path and open file
    JMutex m_file_lock;

    // batches handed from the timer to the writer thread
    std::mutex m_hand_lock;
    std::condition_variable m_hand_cv;
    msg_queue m_handed;
    bool m_quit{false};
    std::thread m_writer;
    std::atomic<bool> m_writer_running{false};
};

int log_proc(task_time_item& item);

extern CLogFile Log;

}  // namespace Ferrolite
