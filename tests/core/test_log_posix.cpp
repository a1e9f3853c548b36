/*
 * Exercises the log from the layout of one line up to the daily file on disk. A line logged
 * between start and stop is queued, moved by a drain to the writer, appended to the file and
 * handed to subscribers; outside that span it goes to stdout, while write_sync appends to the file
 * in either state. The layout tests call CLogFile directly and need no file. The tests of the file
 * share the global Log and ThreadPoolManager, so their fixture sets up a new directory and stops
 * both objects afterwards.
 */
#include <gtest/gtest.h>
#include "tests/support/wait.h"
#include <pthread.h>
#include <stdlib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "core/log.h"
#include "core/thread_pool_manager.h"

namespace {

namespace fs = std::filesystem;
using Ferrolite::CLogFile;
using Ferrolite::Log;
using Ferrolite::ThreadPoolManager;

// Turns variadic arguments into the va_list that format_line takes. The count returned leaves out
// the terminator: a full 40-byte buffer gives 39.
size_t format_into(char* buf, size_t size, Ferrolite::LogLevel level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const size_t n = CLogFile::format_line(level, fmt, ap, buf, size);
    va_end(ap);
    return n;
}

// 1024 bytes hold the longest line, the prefix plus 515 characters, so a cut seen in a test comes
// from format_line and not from this buffer.
std::string line_of(Ferrolite::LogLevel level, const char* fmt, const char* arg) {
    char buf[1024];
    format_into(buf, sizeof(buf), level, fmt, arg);
    return buf;
}

// Works out the name expected for the local day, such as 20240305.log. localtime_r fills a struct
// of the caller, so no static buffer is shared with other threads.
std::string today_file() {
    const time_t t = time(nullptr);
    struct tm now {};
    localtime_r(&t, &now);
    char name[32];
    strftime(name, sizeof(name), "%Y%m%d.log", &now);
    return name;
}

// A file that cannot be opened reads as empty text, which lets the wait loops poll before the
// writer has created it.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using test_support::wait_until;

// Collects what the log hands to a subscriber. The mutex is there because lines can arrive while
// the test thread polls size().
struct Captured {
    std::mutex m;
    std::vector<std::pair<int, std::string>> lines;
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return lines.size();
    }
};

// The user pointer is the Captured put into the registration, so that object has to live until
// del_proc. The text is copied into a string, so the lines stay valid whatever the log does with
// its buffer.
void capture_proc(int32_t level, const char* text, void* user) {
    auto* c = static_cast<Captured*>(user);
    std::lock_guard<std::mutex> g(c->m);
    c->lines.emplace_back(level, text);
}

// Log outlives a single test and keeps its settings, so the directory, output and level are set
// again before each one.
class LogFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/lumen_log_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        Log.set_path(dir.c_str());
        Log.set_output(1);
        Log.set_level(0);
    }
    void TearDown() override {
        // The order matters: the log writes its remaining lines on stop, which needs the
        // directory, and gives up its timer before the manager that runs it stops. Removal comes
        // last and reports failure through ec instead of throwing.
        Log.stop();
        ThreadPoolManager.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path file() const { return fs::path(dir) / today_file(); }
    std::string dir;
};

TEST(LogLine, PrefixLayoutPerLevel) {
    struct Case {
        Ferrolite::LogLevel level;
        char letter;
    };
    // 7 and -9 lie outside the levels 1 to -4 and fall back to the letter I.
    const Case cases[] = {{1, 'D'}, {0, 'I'}, {-1, 'W'}, {-2, 'E'}, {-3, 'F'}, {-4, 'T'}, {7, 'I'}, {-9, 'I'}};
    char tid[16];
    // The line begins with the low 32 bits of pthread_self() as eight upper-case hex digits; the
    // same value is built here to compare with the first capture group.
    snprintf(tid, sizeof(tid), "%08X", static_cast<unsigned>(static_cast<uint64_t>(pthread_self()) & 0xFFFFFFFFu));
    for (const Case& c : cases) {
        const std::string line = line_of(c.level, "hello %s", "42");
        // The day may start with a space, as in "03- 5", while the month is padded with a zero.
        const std::regex re(std::string("^([0-9A-F]{8}) \\[\\d{2}-\\d{2}-[ 123]\\d \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] ") +
                            c.letter + ": hello 42$");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, re)) << line;
        EXPECT_EQ(m[1].str(), tid);
        // "hello 42" is 8 characters, so the rest of the line must be exactly the fixed prefix.
        EXPECT_EQ(line.size(), Ferrolite::kLogPrefixLen + 8);
    }
}

TEST(LogLine, TimeTextHasTwoDigitYearAndSpacePaddedDay) {
    struct Case {
        int year, mon, mday, hour, min, sec, ms;
        const char* want;
    };
    const Case cases[] = {
        {2024, 3, 5, 7, 8, 9, 123, "24-03- 5 07:08:09.123"},
        {2023, 12, 31, 23, 59, 59, 999, "23-12-31 23:59:59.999"},
        {2030, 1, 10, 0, 0, 0, 0, "30-01-10 00:00:00.000"},
    };
    for (const Case& c : cases) {
        struct tm t {};
        t.tm_year = c.year - 1900;
        t.tm_mon = c.mon - 1;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        t.tm_sec = c.sec;
        // -1 lets mktime work out whether daylight saving applies. The fields are turned into
        // seconds by local time, as time_text turns them back, so the wanted text does not depend
        // on the machine's time zone.
        t.tm_isdst = -1;
        const time_t s = mktime(&t);
        // The 456789 ns below the millisecond must be dropped: 123.456789 ms prints as .123.
        const int64_t ns = static_cast<int64_t>(s) * 1000000000 + static_cast<int64_t>(c.ms) * 1000000 + 456789;
        char out[32];
        CLogFile::time_text(ns, out, sizeof(out));
        EXPECT_STREQ(out, c.want);
    }
}

TEST(LogLine, MessageCutAt515) {
    // The limit counts the message without the prefix: of 600 characters 515 remain, and the line
    // is kLogPrefixLen + 515 long.
    const std::string msg(600, 'x');
    const std::string line = line_of(0, "%s", msg.c_str());
    ASSERT_EQ(line.size(), Ferrolite::kLogPrefixLen + 515);
    EXPECT_EQ(line.substr(Ferrolite::kLogPrefixLen), std::string(515, 'x'));
    // a buffer shorter than a full line is never overrun
    char small[48];
    memset(small, '#', sizeof(small));
    // The size given is 40 although the array has 48 bytes, so an overrun would show in the '#'
    // filling. The text takes indexes 0 to 38, the terminator 39, and index 40 must be untouched.
    EXPECT_EQ(format_into(small, 40, 0, "%s", msg.c_str()), 39u);
    EXPECT_EQ(small[39], '\0');
    EXPECT_EQ(small[40], '#');
}

// can() tells beforehand whether the next print will be written. Calls 1, 1001 and 2001 are, so
// 2500 calls give three lines.
TEST(LogHugeTest, WritesFirstOfEveryThousand) {
    LogHuge h;
    EXPECT_TRUE(h.can());
    testing::internal::CaptureStdout();
    for (int i = 1; i <= 2500; ++i) {
        if (i == 2) {
            EXPECT_FALSE(h.can());
        }
        if (i == 1001) {
            EXPECT_TRUE(h.can());  // after the 1000th call
        }
        h.print("huge call %d", i);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << out;
    EXPECT_NE(lines[0].find("I: huge call 1"), std::string::npos);
    EXPECT_NE(lines[1].find("I: huge call 1001"), std::string::npos);
    EXPECT_NE(lines[2].find("I: huge call 2001"), std::string::npos);
}

// Four threads with 2500 calls make 10000. One line is written, count() gives the full 10000, and
// take_more() gives the 9999 that were held back and sets the count to zero, so the next print is
// written again.
TEST(LogFirstTest, WritesTheFirstAndCountsTheRestFromManyThreads) {
    LogFirst once;
    EXPECT_EQ(once.take_more(), 0u);
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&once, t] {
            for (int i = 0; i < 2500; ++i) once.print("bad message %d of thread %d", i, t);
        });
    for (auto& th : threads) th.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // Which thread comes first is open, so its number is not checked. The message number is
    // certain: the first call overall must also be the first call of its own thread, hence 0.
    EXPECT_NE(out.find("I: bad message 0 of thread"), std::string::npos) << out;
    EXPECT_EQ(once.count(), 10000u);
    EXPECT_EQ(once.take_more(), 9999u);
    // a new connection or stream on the same owner starts over
    EXPECT_EQ(once.count(), 0u);
    testing::internal::CaptureStdout();
    once.print("again");
    once.print("again");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("I: again"), std::string::npos);
    EXPECT_EQ(once.take_more(), 1u);
}

TEST_F(LogFileTest, StartTwiceOneTimerStopTwiceHarmless) {
    // The log's timer is registered under the address of Log, so the test can ask the manager for
    // it by the same number.
    const long id = static_cast<long>(reinterpret_cast<intptr_t>(&Log));
    Log.stop();  // before start: nothing
    EXPECT_TRUE(Log.is_stopped());
    const int before = ThreadPoolManager.registrations();
    Log.start();
    Log.start();
    EXPECT_FALSE(Log.is_stopped());
    EXPECT_TRUE(ThreadPoolManager.has_timer(id));
    // One registration more after two starts shows that the second start added no second timer.
    EXPECT_EQ(ThreadPoolManager.registrations(), before + 1);
    Log.stop();
    EXPECT_FALSE(ThreadPoolManager.has_timer(id));
    EXPECT_EQ(ThreadPoolManager.registrations(), before);
    Log.stop();
    EXPECT_EQ(ThreadPoolManager.registrations(), before);
    EXPECT_TRUE(Log.is_stopped());
}

// Follows lines through the running timer: logged before and after the start, filtered by level,
// cut to length, then compared in the file and at a subscriber.
TEST_F(LogFileTest, DailyFileGetsQueuedLinesWithinASecondAndAHalf) {
    Captured cap;
    Ferrolite::_tagLogProc proc;
    proc.user = &cap;
    proc.callback = &capture_proc;
    Log.add_proc(proc);

    testing::internal::CaptureStdout();
    log_info("before start %d", 1);  // stdout only
    ThreadPoolManager.start();
    Log.start();
    const auto t0 = std::chrono::steady_clock::now();
    log_info("after start %d", 2);
    log_error("an error %s", "here");
    const std::string msg(600, 'z');
    log_info("%s", msg.c_str());
    Log.debug("member debug");  // level 0: not written
    Log.info("member info");
    Log.fatal("member fatal");
    // A line is written when its level is not above the one set: at -2, warn (-1) is dropped and
    // error (-2) passes; at 0, debug (1) is dropped.
    Log.set_level(-2);
    Log.warn("member warn");  // below error: not written
    Log.error("member error");
    Log.set_level(0);

    const fs::path f = file();
    // "member error" is queued last, so once it is in the file the five lines before it must be
    // there too.
    ASSERT_TRUE(wait_until([&] { return read_all(f).find("member error") != std::string::npos; }, 2500));
    // one 1000 ms drain plus the writer; slack for a loaded test machine
    EXPECT_LE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2200));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("I: before start 1"), std::string::npos);

    const std::string text = read_all(f);
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_NE(lines[0].find("] I: after start 2"), std::string::npos);
    EXPECT_NE(lines[1].find("] E: an error here"), std::string::npos);
    EXPECT_EQ(lines[2].size(), Ferrolite::kLogPrefixLen + 515);
    EXPECT_NE(lines[3].find("] I: member info"), std::string::npos);
    EXPECT_NE(lines[4].find("] F: member fatal"), std::string::npos);
    EXPECT_NE(lines[5].find("] E: member error"), std::string::npos);
    EXPECT_EQ(text.find("before start"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    // subscribers saw the same lines in the same order, with their levels
    ASSERT_TRUE(wait_until([&] { return cap.size() >= 6; }, 1000));
    {
        // The wait above takes the lock for a moment at a time inside size(); here it is held for
        // the whole comparison.
        std::lock_guard<std::mutex> g(cap.m);
        ASSERT_EQ(cap.lines.size(), 6u);
        EXPECT_EQ(cap.lines[1].first, -2);
        EXPECT_EQ(cap.lines[4].first, -3);
        // getline has taken the newline off the file's line, so equality also shows that a
        // subscriber gets its text without one.
        EXPECT_EQ(cap.lines[0].second, lines[0]);
    }
    // cap is a local variable, so the subscriber has to be taken out before it goes out of scope.
    Log.del_proc(proc);
}

TEST_F(LogFileTest, WriteSyncAppendsWhetherStartedOrNot) {
    const std::string line = line_of(-2, "start failed: %s", "port busy");
    Log.write_sync(line.c_str());  // never started
    const fs::path f = file();
    std::string text = read_all(f);
    // The file is read right after the call with no wait, so write_sync must have finished the
    // write, newline included, when it returns.
    EXPECT_EQ(text, line + "\n");

    Log.start();  // manager not running: nothing is drained until the stop
    log_info("queued until the stop");
    Log.write_sync("second line");
    Log.stop();
    log_info("after the stop");  // stdout only
    Log.write_sync("third line");
    text = read_all(f);
    // "second line" comes before the queued line although it was logged later: write_sync goes
    // straight to the file while the queue waits for the stop. The queued line's prefix holds a
    // time that cannot be foreseen, so just the text before and after that prefix is compared.
    const std::string head = line + "\nsecond line\n", tail = "] I: queued until the stop\nthird line\n";
    // This must hold before the comparisons: with a shorter text the subtraction for the tail
    // would wrap around, and head and tail could overlap.
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text;
    EXPECT_EQ(text.find("after the stop"), std::string::npos);
}

// The stop writes every line queued before it returns, in the order of each
// thread, whether the drain timer already moved it to the writer or not.
TEST_F(LogFileTest, StopWritesEveryLineQueuedBeforeIt) {
    Captured cap;
    Ferrolite::_tagLogProc proc;
    proc.user = &cap;
    proc.callback = &capture_proc;
    Log.add_proc(proc);
    ThreadPoolManager.start();
    Log.start();
    testing::internal::CaptureStdout();
    constexpr int kThreads = 4, kLines = 3000;
    std::vector<std::thread> threads;
    const fs::path f = file();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &f] {
            for (int i = 0; i < kLines; ++i) {
                log_info("t%d line %d", t, i);
                // some lines go with a drain, the rest are left for the stop
                if (i == kLines / 2) wait_until([&] { return !read_all(f).empty(); }, 3000);
            }
        });
    // Joining first makes certain that the 12000 lines are queued before the stop, which is the
    // condition for its promise.
    for (auto& th : threads) th.join();
    Log.stop();
    testing::internal::GetCapturedStdout();
    Log.del_proc(proc);

    const std::string text = read_all(f);
    // next[t] is the number expected next from thread t. Threads may interleave in the file, but a
    // line that is lost, doubled or out of order within its thread makes i differ from next[t].
    std::vector<int> next(kThreads, 0);
    size_t count = 0;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) {
        int t = -1, i = -1;
        const size_t at = l.find("] I: t");
        ASSERT_NE(at, std::string::npos) << l;
        // Parsing starts at the "] I: t" found above, so the digits of the prefix cannot be taken
        // for the thread or line number.
        ASSERT_EQ(sscanf(l.c_str() + at, "] I: t%d line %d", &t, &i), 2) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        EXPECT_EQ(i, next[t]) << l;
        next[t] = i + 1;
        ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(cap.size(), static_cast<size_t>(kThreads * kLines));
}

// Counts newlines, so a last line still without its end does not count as written.
size_t line_count(const fs::path& p) {
    const std::string text = read_all(p);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Drains driven by hand (the manager is not running). Records come in whole
// slabs; a steady batch size reuses every record, a smaller batch after a
// burst frees the whole slabs above what it needed.
TEST_F(LogFileTest, FreeListKeepsWhatTheLastBatchNeeded) {
    Log.start();
    testing::internal::CaptureStdout();
    const fs::path f = file();
    Ferrolite::task_time_item item;
    constexpr size_t S = CLogFile::kSlabRecords, F = CLogFile::kFreeFloor;
    // Rounds up to whole slabs: with slabs of 4 records, 10 would become (10 + 3) / 4 * 4 = 12.
    const auto whole = [](size_t n) { return (n + S - 1) / S * S; };
    struct Step {
        size_t lines;
        size_t free_after_queueing;  // taken from the list, new slabs only when it ran dry
        size_t free_after_drain;
    };
    // A row starts from the free count the row before it left, so the order of the rows matters.
    // The third begins with 50 * S free records; 10 lines leave 50 * S - 10, and the drain then
    // trims the list to whole(F).
    const Step steps[] = {
        {50 * S, 0, 50 * S},                          // all new, all kept for a batch as large
        {50 * S, 0, 50 * S},                          // the same records again
        {10, 50 * S - 10, whole(F)},                  // the burst is over: down to the floor
        {F + 50, whole(F + 50) - (F + 50), whole(F + 50)},  // one new slab, kept
        {3, whole(F + 50) - 3, whole(F)},
        {20 * S, 0, 20 * S},
        {0, 20 * S, whole(F)},  // a quiet second gives the burst's records back too
    };
    // Grows over the rows, because they append to the same file.
    size_t written = 0;
    for (const Step& s : steps) {
        for (size_t i = 0; i < s.lines; ++i) Log.info("burst line %zu", i);
        // Queueing takes its records in the calling thread, so this count can be checked at once.
        // The records come back some time after process() returns, hence the wait below for both
        // the file and the free count.
        EXPECT_EQ(Log.free_records(), s.free_after_queueing) << s.lines;
        Log.process(item);
        written += s.lines;
        ASSERT_TRUE(wait_until([&] { return line_count(f) == written && Log.free_records() == s.free_after_drain; }))
            << s.lines << " lines: " << line_count(f) << " written, " << Log.free_records() << " free";
    }
    Log.stop();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Log.free_records(), 0u);
}

TEST_F(LogFileTest, PathAndMissingDirectory) {
    // a trailing slash gets another one
    Log.set_path((dir + "/").c_str());
    Log.write_sync("x");
    // set_path adds its slash without looking for one, so path() shows two. The system treats them
    // as one, and file() finds the same file.
    EXPECT_EQ(Log.path(), dir + "//" + today_file());
    EXPECT_TRUE(fs::exists(file()));

    // a name goes before the date
    Log.set_name("node-");
    Log.write_sync("y");
    EXPECT_EQ(read_all(fs::path(dir) / ("node-" + today_file())), "y\n");
    // The name would stay in the global Log for later tests, whose file() expects the date alone.
    Log.set_name("");

    // a directory that does not exist: the line is dropped, nothing breaks
    const std::string missing = dir + "/no/such/dir";
    Log.set_path(missing.c_str());
    // The second call checks that a failed write leaves the log able to take another; the
    // directory must not be created by either.
    Log.write_sync("z");
    Log.write_sync("z");
    EXPECT_FALSE(fs::exists(fs::path(missing)));
}

}  // namespace
