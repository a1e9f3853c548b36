/*
 * Turns log calls into prefixed lines and passes them to subscribers and to the console or a daily
 * file. A line is copied into a pooled record and queued; a timer callback hands the queue to a
 * writer thread, which delivers the batch and returns its records to the free list. If that thread
 * could not be created, the timer callback writes the batch itself. Lines are queued only between
 * start and stop, while write_sync bypasses the queue in either state. stop removes the timer,
 * ends the writer and then deals with what is left, so lines keep their order.
 */
#include "core/log.h"
#include <pthread.h>
#include <sys/time.h>
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <vector>
#include "core/os.h"
#include "core/result.h"
#include "core/thread_pool_manager.h"

namespace Ferrolite {

// Built after the thread-pool manager, so destroyed before it: the
// destructor still has to remove its timer there.
CLogFile Log __attribute__((init_priority(201)));

namespace {

// a give-back this large also asks the heap to return its free pages
constexpr size_t kReleaseBytes = 1u << 20;
// A larger batch still reaches the console or file, but its lines skip the subscribers.
constexpr size_t kSubscriberBatchMax = 999999;

char level_letter(LogLevel level) {
    switch (level) {
        case kLogDebug: return 'D';
        case kLogInfo: return 'I';
        case kLogWarn: return 'W';
        case kLogError: return 'E';
        case kLogFatal: return 'F';
        case kLogTrace: return 'T';
        default: return 'I';
    }
}

// Wall-clock time, because time_text turns the value into a calendar date.
int64_t clock_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Text conversions are the identity on this platform, so the display and
// ansi variants differ only in name.
void write_prefix(LogLevel level, char* buffer, size_t size) {
    // The parts add up to kLogPrefixLen: 8 hex digits, " [", 21 characters of time, "] ", the
    // letter and ": " give 8 + 2 + 21 + 2 + 1 + 2 = 36. format_line and member_line put the
    // message at that fixed offset, so the format and the constant must change together.
    char when[32];
    CLogFile::time_text(clock_ns(), when, sizeof(when));
    const unsigned tid = os_thread_tag();
    snprintf(buffer, size < kLogPrefixLen + 1 ? size : kLogPrefixLen + 1, "%08X [%.21s] %c: ", tid, when,
             level_letter(level));
}

// Does not look at m_level, unlike the member functions. The console gets the line even while the
// logger is stopped; the queue then drops it.
void emit(LogLevel level, const char* fmt, va_list ap) {
    char line[1024];
    CLogFile::format_line(level, fmt, ap, line, sizeof(line));
    os_console_line(line);
    os_console_flush();
    Log.ansi_display(level, line);
}

}  // namespace

void CLogFile::time_text(int64_t ns, char* out, size_t size) {
    if (size == 0) return;
    const time_t sec = static_cast<time_t>(ns / 1000000000);
    const int ms = static_cast<int>((ns / 1000000) % 1000);
    struct tm t {};
    // A failed conversion leaves the fields at zero, so the text still has its full width, with
    // month 01 and day 0.
    if (!os_local_time(sec, t)) memset(&t, 0, sizeof(t));
    char full[64];
    snprintf(full, sizeof(full), "%04d-%02d-%2d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, ms);
    // Skipping two characters drops the century: 2031-07-15 08:09:10.042 becomes 31-07-15
    // 08:09:10.042, which is 21 characters.
    snprintf(out, size, "%s", full + 2);
}

size_t CLogFile::format_line(LogLevel level, const char* fmt, va_list ap, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    buffer[0] = '\0';
    write_prefix(level, buffer, size);
    // Up to 37 bytes hold no more than the prefix and its terminator, so the message is left out.
    if (size <= kLogPrefixLen + 1) return strlen(buffer);
    // The room includes the terminator. A 1024-byte buffer leaves 988, capped to 516, so the whole
    // line has at most 36 + 515 = 551 characters.
    const size_t room = size - kLogPrefixLen < kLogMessageSize ? size - kLogPrefixLen : kLogMessageSize;
    va_list copy;
    // vsnprintf uses up the list it is given; the copy leaves the caller's own list untouched.
    va_copy(copy, ap);
    vsnprintf(buffer + kLogPrefixLen, room, fmt, copy);
    va_end(copy);
    return strlen(buffer);
}

CLogFile::CLogFile() {
    m_free_lock.init();
    m_queue_lock.init();
    m_file_lock.init();
}

// The queues and the free list hold pointers into the slabs, so they are emptied before the slabs
// are deleted. free_all leaves rest empty each time, which makes it fit for the next swap.
CLogFile::~CLogFile() {
    stop();
    stop_writer();
    msg_queue rest;
    {
        AutoLock guard(m_queue_lock);
        rest.swap(m_pending);
    }
    free_all(rest);
    {
        std::lock_guard<std::mutex> guard(m_hand_lock);
        rest.swap(m_handed);
    }
    free_all(rest);
    {
        AutoLock guard(m_free_lock);
        m_free.clear();
        for (_tagLogMsg* slab : m_slabs) delete[] slab;
        m_slabs.clear();
    }
    AutoLock guard(m_file_lock);
    if (m_file != nullptr) {
        fclose(m_file);
        m_file = nullptr;
    }
}

void CLogFile::free_all(msg_queue& q) {
    for (_tagLogMsg* m : q) recycle(m);
    q.clear();
}

_tagLogMsg* CLogFile::new_slab() {
    _tagLogMsg* slab = new (std::nothrow) _tagLogMsg[kSlabRecords];
    if (slab == nullptr) return nullptr;
    AutoLock guard(m_free_lock);
    try {
        // The list stays sorted by address because slab_of searches it by halves; std::less gives
        // a defined order for pointers into separate arrays.
        m_slabs.insert(std::upper_bound(m_slabs.begin(), m_slabs.end(), slab, std::less<_tagLogMsg*>()), slab);
    } catch (...) {
        delete[] slab;
        return nullptr;
    }
    try {
        // Counting down with push_front leaves record 1 at the front. Record 0 goes to the caller
        // unlisted, so release_free counts at most 95 of 96 here and keeps the slab while that
        // record is in use.
        for (size_t i = kSlabRecords - 1; i >= 1; --i) m_free.push_front(&slab[i]);
    } catch (...) {
        // the records not listed stay unused until the slab goes with the logger
    }
    return &slab[0];
}

size_t CLogFile::slab_of(const _tagLogMsg* msg) const {
    // Finds the first slab starting above msg; the one before it holds the record. With two slabs,
    // a record in the lower one, even its first, gives position 1 and so index 0.
    const auto it = std::upper_bound(m_slabs.begin(), m_slabs.end(), const_cast<_tagLogMsg*>(msg), std::less<_tagLogMsg*>());
    return static_cast<size_t>(it - m_slabs.begin()) - 1;
}

void CLogFile::set_name(const char* name) {
    AutoLock guard(m_file_lock);
    m_name = name != nullptr ? name : "";
    // Day 0 matches no real date, so the next write builds the path again and reopens the file.
    memset(&m_date, 0, sizeof(m_date));
}

void CLogFile::set_path(const char* dir) {
    AutoLock guard(m_file_lock);
    m_dir = dir != nullptr ? dir : "";
    m_dir += "/";
    memset(&m_date, 0, sizeof(m_date));
}

// Does nothing when a writer is already there, so start may be called again. m_quit is cleared
// before the thread exists, or a restarted writer would return at once.
bool CLogFile::start_writer() {
    if (m_writer.joinable()) return true;
    {
        std::lock_guard<std::mutex> guard(m_hand_lock);
        m_quit = false;
    }
    try {
        m_writer = std::thread(&CLogFile::writer_main, this);
    } catch (...) {
        m_writer_running = false;
        return false;
    }
    m_writer_running = true;
    return true;
}

void CLogFile::stop_writer() {
    if (!m_writer.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(m_hand_lock);
        m_quit = true;
    }
    m_hand_cv.notify_all();
    try {
        // a subscriber that stops the logger runs on the writer itself
        if (m_writer.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself; detached, it leaves writer_main once its current batch
            // is done.
            m_writer.detach();
        } else {
            m_writer.join();
        }
    } catch (...) {
    }
    m_writer_running = false;
}

void CLogFile::start() {
    start_writer();
    m_stopped = false;
    _tagTaskTimer timer;
    // The object's address serves as the timer id, and stop removes the timer by the same value.
    timer.id = static_cast<int64_t>(reinterpret_cast<intptr_t>(this));
    timer.kind = 0;
    timer.user = this;
    timer.interval = 1000;
    gettimeofday(&timer.last, nullptr);
    timer.callback = &log_proc;
    ThreadPoolManager.add_timer(timer);
}

void CLogFile::stop() {
    // The order of the two tests matters: on a stopped logger the exchange is not reached, so
    // m_closing is not left set with nobody to clear it.
    if (m_stopped.load() || m_closing.exchange(true)) return;
    // returns only once a running drain has finished, so nothing more is handed over
    ThreadPoolManager.del_timer(static_cast<int64_t>(reinterpret_cast<intptr_t>(this)));
    // a subscriber that stops the logger runs on the writer, inside a batch
    const bool on_writer = m_writer.joinable() && m_writer.get_id() == std::this_thread::get_id();
    // Joined before m_stopped is set, so the writer finishes the batch it is on. A batch handed
    // over but not yet taken stays in m_handed for take_rest.
    stop_writer();
    msg_queue rest;
    if (!on_writer) {
        // lines handed over or queued until now still reach the file, in order
        take_rest(rest);
        write_batch(rest, true);
    }
    // Set before the second take_rest: queue_line tests the flag again under the queue lock, so a
    // racing line is either collected below or refused.
    m_stopped = true;
    // what was queued while the stop wrote; nothing is queued after this
    take_rest(rest);
    if (on_writer) {
        free_all(rest);
    } else {
        write_batch(rest, true);
    }
    // every whole slab; a record a racing line still holds keeps its own
    release_free(0);
    m_closing = false;
}

// out must be empty on entry, since the swap would put its contents into m_handed. Handed-over
// lines are older than pending ones and therefore come first.
void CLogFile::take_rest(msg_queue& out) {
    {
        std::lock_guard<std::mutex> guard(m_hand_lock);
        out.swap(m_handed);
    }
    msg_queue pending;
    {
        AutoLock guard(m_queue_lock);
        pending.swap(m_pending);
    }
    try {
        out.insert(out.end(), pending.begin(), pending.end());
    } catch (...) {
        free_all(pending);
    }
}

void CLogFile::member_line(LogLevel level, const char* fmt, va_list ap) {
    // Prefix and message need at most 36 + 516 = 552 bytes with the terminator, which fits in 648.
    char buffer[kLogTextSize];
    memset(buffer, 0, sizeof(buffer));
    formate(level, buffer);
    vsnprintf(buffer + kLogPrefixLen, kLogMessageSize, fmt, ap);
    display(level, buffer);
}

// Levels fall as severity rises. With m_level at 0, debug (1) is dropped and info (0) passes; at
// -2, only error and fatal pass. The test comes before any formatting.
#define LUMEN_LOG_MEMBER(name, lvl)                 \
    void CLogFile::name(const char* fmt, ...) {     \
        if (m_level.load() < (lvl)) return;         \
        va_list ap;                                 \
        va_start(ap, fmt);                          \
        member_line((lvl), fmt, ap);                \
        va_end(ap);                                 \
    }
LUMEN_LOG_MEMBER(debug, kLogDebug)
LUMEN_LOG_MEMBER(info, kLogInfo)
LUMEN_LOG_MEMBER(warn, kLogWarn)
LUMEN_LOG_MEMBER(error, kLogError)
LUMEN_LOG_MEMBER(fatal, kLogFatal)
#undef LUMEN_LOG_MEMBER

void CLogFile::formate(LogLevel level, char* buffer) {
    write_prefix(level, buffer, kLogPrefixLen + 1);
}

void CLogFile::ansi_formate(LogLevel level, char* buffer) {
    write_prefix(level, buffer, kLogPrefixLen + 1);
}

void CLogFile::ansi_display(LogLevel level, char* line) {
    queue_line(level, line);
}

void CLogFile::display(LogLevel level, char* line) {
    queue_line(level, line);
}

// The free-record lock is released before the queue lock is taken, as the lock order demands. The
// record belongs to this call alone while it is filled, so the copy needs no lock.
void CLogFile::queue_line(LogLevel level, const char* text) {
    if (m_stopped || text == nullptr) return;
    _tagLogMsg* msg = nullptr;
    {
        AutoLock guard(m_free_lock);
        if (!m_free.empty()) {
            msg = m_free.front();
            m_free.pop_front();
        }
    }
    if (msg == nullptr) {
        msg = new_slab();
        if (msg == nullptr) return;
    }
    msg->level = level;
    // At most 644 characters are copied, so the terminator stays inside the 648-byte text.
    const size_t n = strnlen(text, kLogTextMax);
    memcpy(msg->text, text, n);
    msg->text[n] = '\0';
    {
        AutoLock guard(m_queue_lock);
        // stop may have emptied the queue since the first look
        if (!m_stopped) {
            try {
                m_pending.push_back(msg);
                msg = nullptr;
            } catch (...) {
            }
        }
    }
    if (msg != nullptr) recycle(msg);
}

void CLogFile::add_proc(_tagLogProc& proc) {
    AutoLock guard(m_queue_lock);
    try {
        m_procs.push_back(proc);
    } catch (...) {
    }
}

// Removes one matching entry; a pair added twice needs two calls.
void CLogFile::del_proc(_tagLogProc& proc) {
    AutoLock guard(m_queue_lock);
    for (auto it = m_procs.begin(); it != m_procs.end(); ++it) {
        if (it->callback == proc.callback && it->user == proc.user) {
            m_procs.erase(it);
            return;
        }
    }
}

// The caller holds the file lock. The date is compared for each line, so the first line after
// midnight switches files.
void CLogFile::write_locked(const char* line) {
    const time_t t = time(nullptr);
    struct tm now {};
    if (!os_local_time(t, now)) return;
    if (now.tm_year == m_date.tm_year && now.tm_mon == m_date.tm_mon && now.tm_mday == m_date.tm_mday) {
        if (m_file == nullptr) {
            m_file = os_fopen(m_path, "a+b");
            if (m_file == nullptr) return;
        }
    } else {
        // Stored before the open: if that fails, later lines of the same day take the branch above
        // and try the same path again.
        m_date = now;
        char day[32];
        strftime(day, sizeof(day), "%Y%m%d.log", &now);
        m_path = m_dir.empty() ? std::string(day) : m_dir + m_name + day;
        if (m_file != nullptr) fclose(m_file);
        m_file = os_fopen(m_path, "a+b");
        if (m_file == nullptr) return;
    }
    fputs(line, m_file);
    fputc('\n', m_file);
    fflush(m_file);
}

int CLogFile::writeLog(char* line) {
    write_sync(line);
    return kOk;
}

void CLogFile::write_sync(const char* line) {
    if (line == nullptr) return;
    AutoLock guard(m_file_lock);
    try {
        write_locked(line);
    } catch (...) {
    }
}

void CLogFile::recycle(_tagLogMsg* msg) {
    AutoLock guard(m_free_lock);
    try {
        // The record used last is handed out first.
        m_free.push_front(msg);
    } catch (...) {
        // unlisted, the record keeps its slab until the logger goes
    }
}

size_t CLogFile::free_records() {
    AutoLock guard(m_free_lock);
    return m_free.size();
}

void CLogFile::release_free(size_t keep) {
    std::vector<_tagLogMsg*> gone;
    {
        // once per written batch at most, and only after a burst: the
        // producers wait for this pass over the free list
        AutoLock guard(m_free_lock);
        // With keep at 256 and 600 free records, 344 are spare: up to three wholly free slabs go,
        // leaving 312. Below 352 not even one slab could go.
        if (m_free.size() < keep + kSlabRecords) return;
        try {
            std::vector<uint32_t> listed(m_slabs.size(), 0);
            for (const _tagLogMsg* m : m_free) ++listed[slab_of(m)];
            std::vector<uint8_t> drop(m_slabs.size(), 0);
            size_t spare = m_free.size() - keep, dropped = 0;
            for (size_t i = 0; i < m_slabs.size() && spare >= kSlabRecords; ++i) {
                if (listed[i] != kSlabRecords) continue;
                drop[i] = 1;
                spare -= kSlabRecords;
                ++dropped;
            }
            if (dropped == 0) return;
            msg_queue kept;
            for (_tagLogMsg* m : m_free)
                if (!drop[slab_of(m)]) kept.push_back(m);
            std::vector<_tagLogMsg*> slabs;
            slabs.reserve(m_slabs.size() - dropped);
            gone.reserve(dropped);
            for (size_t i = 0; i < m_slabs.size(); ++i) (drop[i] ? gone : slabs).push_back(m_slabs[i]);
            // Everything that can throw is done by now. The swaps come last because slab_of and
            // drop both rely on the old slab positions.
            m_free.swap(kept);
            m_slabs.swap(slabs);
        } catch (...) {
            // nothing was changed before the swaps
            return;
        }
    }
    // Deleted outside the lock, so producers do not wait for the heap. A record takes 652 bytes
    // and a slab 62592, so 17 slabs are the fewest that reach kReleaseBytes.
    for (_tagLogMsg* slab : gone) delete[] slab;
    if (gone.size() * kSlabRecords * sizeof(_tagLogMsg) >= kReleaseBytes) os_release_free_memory();
}

void CLogFile::write_batch(msg_queue& batch, bool final) {
    // the lines of this batch are about what the next one needs
    const size_t lines = batch.size();
    std::deque<_tagLogProc> procs;
    {
        AutoLock guard(m_queue_lock);
        try {
            // Callbacks run on a copy, without the queue lock, so they can log or change the
            // subscriber list; a change counts from the next batch.
            procs = m_procs;
        } catch (...) {
            procs.clear();
        }
    }
    const bool notify = !procs.empty() && batch.size() <= kSubscriberBatchMax;
    while (!batch.empty()) {
        _tagLogMsg* msg = batch.front();
        batch.pop_front();
        // Reached when a subscriber stopped the logger from within this batch: the line in hand is
        // still output, the rest only give back their records.
        if (m_stopped && !final) {
            recycle(msg);
            continue;
        }
        if (notify) {
            for (const _tagLogProc& p : procs) {
                if (m_stopped && !final) break;
                if (p.callback != nullptr) p.callback(msg->level, msg->text, p.user);
            }
        }
        // Read for each line, so set_output acts in mid-batch. Values other than 0 and 1 leave the
        // line to the subscribers alone.
        const int out = m_output.load();
        if (out == 0) {
            os_console_line(msg->text);
        } else if (out == 1) {
            writeLog(msg->text);
        }
        recycle(msg);
    }
    if (m_output.load() == 0) os_console_flush();
    {
        AutoLock guard(m_file_lock);
        if (m_file != nullptr) fflush(m_file);
    }
    release_free(lines > kFreeFloor ? lines : kFreeFloor);
}

void CLogFile::writer_main() {
    for (;;) {
        msg_queue work;
        {
            std::unique_lock<std::mutex> lock(m_hand_lock);
            m_hand_cv.wait(lock, [this] { return m_quit || !m_handed.empty(); });
            // Quitting wins over waiting work, which stays in m_handed for stop.
            if (m_quit) return;
            // Taken by swap so the lock is free during the slow writes and the timer can hand over
            // more.
            work.swap(m_handed);
        }
        write_batch(work);
    }
}

int CLogFile::process(task_time_item&) {
    msg_queue batch;
    {
        AutoLock guard(m_queue_lock);
        if (!m_pending.empty()) batch.swap(m_pending);
    }
    if (batch.empty()) {
        // A quiet second: what the last burst's batch kept goes back. Only
        // whole free slabs go, so a batch the writer is still on keeps its own.
        if (!m_stopped) release_free(kFreeFloor);
        return kOk;
    }
    if (!m_writer_running) {
        // no writer thread could be made: write here rather than lose lines
        write_batch(batch);
        return kOk;
    }
    {
        std::lock_guard<std::mutex> guard(m_hand_lock);
        try {
            // A batch still waiting means the writer is behind; the new lines go after it to keep
            // their order.
            if (m_handed.empty()) {
                m_handed.swap(batch);
            } else {
                m_handed.insert(m_handed.end(), batch.begin(), batch.end());
                batch.clear();
            }
        } catch (...) {
        }
    }
    m_hand_cv.notify_one();
    // only left over when the hand-off itself ran out of memory
    free_all(batch);
    return kOk;
}

// The timer's entry point; process's own result is not passed on.
int log_proc(task_time_item& item) {
    auto* log = static_cast<CLogFile*>(item.user);
    if (log != nullptr) log->process(item);
    return kContinue;
}

}  // namespace Ferrolite

void log_info(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Ferrolite::emit(Ferrolite::kLogInfo, fmt, ap);
    va_end(ap);
}

void log_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Ferrolite::emit(Ferrolite::kLogError, fmt, ap);
    va_end(ap);
}

// The text is dropped, but callers still evaluate the arguments.
void log_warn(const char*, ...) {}

void log_debug(const char*, ...) {}

void LogHuge::print(const char* fmt, ...) {
    if (m_count % 1000 == 0) {
        va_list ap;
        va_start(ap, fmt);
        Ferrolite::emit(Ferrolite::kLogInfo, fmt, ap);
        va_end(ap);
    }
    // Counts calls that write nothing too. can() only looks, so print must still be called for the
    // count to move on.
    ++m_count;
}

bool LogFirst::first() {
    // saturates rather than wrap to a second "first"
    uint32_t n = m_count.load(std::memory_order_relaxed);
    // A failed exchange reloads n, so n ends as the count before this call, and only one of
    // several racing threads sees 0. Relaxed order is enough because no other data depends on the
    // counter.
    while (n != UINT32_MAX && !m_count.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
    }
    return n == 0;
}

void LogFirst::print(const char* fmt, ...) {
    if (!first()) return;
    va_list ap;
    va_start(ap, fmt);
    Ferrolite::emit(Ferrolite::kLogInfo, fmt, ap);
    va_end(ap);
}
