/*
 * Exercises the HTTP service around its listeners: the MIME table, the index page, the HTTPTask
 * worker pool, start and stop of HTTPManager, WebRTC stream keys and the count of playlist
 * players. Several tests change static Config or hook values and put them back by hand, since
 * later tests in the same process would see them. Pool tests start, use and stop one object, some
 * of them repeatedly; the service tests watch a global socket-layer count for references given
 * back too often.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <unordered_map>

#include "core/config.h"
#include "http/http_manager.h"
#include "http/http_task.h"
#include "net/base_sock.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    TempDir() {
        // mkdtemp overwrites the X characters in place, so the template must be a writable array.
        char tmpl[] = "/tmp/lumen-http-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name, const std::string& text) const {
        const std::string p = path + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    std::string path;
};

TEST(HttpMime, FirstTypeWinsAndBadItemsAreSkipped) {
    TempDir d;
    const std::string p = d.file("mime.xml",
                                 "<mime><item ext=\"ts\" mime=\"video/MP2T\"/><item ext=\"ts\" mime=\"x/y\"/>"
                                 "<item ext=\"css\"/><item mime=\"a/b\"/><item ext=\"m3u8\" mime=\"application/vnd.apple.mpegurl\"/></mime>");
    std::unordered_map<std::string, std::string> map;
    HTTPManager::load_mime(p, map);
    // Of five items, the second ts is a duplicate and two lack an attribute, which leaves two. The
    // size is taken before operator[], which would insert a missing key.
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map["ts"], "video/MP2T");
    EXPECT_EQ(map["m3u8"], "application/vnd.apple.mpegurl");

    std::unordered_map<std::string, std::string> none;
    // A missing file, broken XML and a different root element leave the map as it was.
    HTTPManager::load_mime(d.path + "/missing.xml", none);
    HTTPManager::load_mime(d.file("bad.xml", "<mime><item"), none);
    HTTPManager::load_mime(d.file("other.xml", "<types><item ext=\"a\" mime=\"b\"/></types>"), none);
    EXPECT_TRUE(none.empty());
}

TEST(HttpMime, ShippedTableCarriesTheMediaTypes) {
    std::unordered_map<std::string, std::string> map;
    HTTPManager::load_mime(std::string(LUMEN_SOURCE_DIR) + "/conf/mime.xml", map);
    EXPECT_EQ(map["m3u8"], "application/vnd.apple.mpegurl");
    EXPECT_EQ(map["ts"], "video/MP2T");
    EXPECT_EQ(map["html"], "text/html");
    EXPECT_EQ(map["mp4"], "video/mp4");
}

TEST(HttpIndex, EveryPlaceholderIsReplaced) {
    // Two placeholders touch, and the replacement contains the placeholder itself, so the scan has
    // to go on behind the inserted text; starting again in front of it would never end.
    std::string page = "a 192.168.1.1:8181 b 192.168.1.1:8181192.168.1.1:8181";
    EXPECT_TRUE(HTTPManager::patch_index(page, "10.0.0.1:8181:192.168.1.1:8181"));
    EXPECT_EQ(page, "a 10.0.0.1:8181:192.168.1.1:8181 b 10.0.0.1:8181:192.168.1.1:818110.0.0.1:8181:192.168.1.1:8181");
    std::string plain = "nothing here";
    EXPECT_FALSE(HTTPManager::patch_index(plain, "x"));
    EXPECT_EQ(plain, "nothing here");

    // the shipped page takes the address it was served from, whatever the
    // configuration: nothing for the start to rewrite
    std::string shipped;
    std::ifstream in(std::string(LUMEN_SOURCE_DIR) + "/html/index.html");
    shipped.assign(std::istreambuf_iterator<char>(in), {});
    // An unreadable page would also contain no placeholder, so emptiness is ruled out first.
    ASSERT_FALSE(shipped.empty());
    EXPECT_EQ(shipped.find("192.168.1.1:8181"), std::string::npos);
}

TEST(HttpTask, DumpOfOneIdleWorkerAndStoppedPool) {
    HTTPTask task;
    EXPECT_EQ(task.dump(), "the exec_cache thread state is : \r\n");
    ASSERT_EQ(task.start(), 0);
    EXPECT_EQ(task.count(), 1);
    // the worker checks in at once: it is idle, hence normal
    const std::string idle =
        "the exec_cache thread state is : \r\n  default rec path is normal\r\n"
        "  the m3u8 cache count: 0\r\n  the swap io count: 0\r\n";
    // The worker reports from its own thread, so the text is polled rather than read once.
    EXPECT_TRUE(test_support::wait_until([&] { return task.dump() == idle; })) << task.dump();
    // One worker makes 0 the sole valid index; the others return 1, as index 0 does after the
    // stop.
    EXPECT_EQ(task.exec(1), 1);
    EXPECT_EQ(task.exec(-1), 1);
    EXPECT_EQ(task.exec(0), 0);
    task.stop();
    EXPECT_EQ(task.dump(), "the exec_cache thread state is : \r\n");
    EXPECT_EQ(task.exec(0), 1);
    task.add_m3u8(nullptr);  // stopped: nothing happens
}

// Sessions end on the listeners' threads while the pool stops: none of them
// may meet a queue or a lock that stop has freed. The pool's own workers
// serve the service's pool, never these queues, so the entries need not be
// sessions.
TEST(HttpTask, StopWhileSessionsComeAndGo) {
    HTTPTask task;
    std::atomic<bool> done{false};
    std::vector<std::thread> enders;
    for (int t = 0; t < 3; ++t) {
        enders.emplace_back([&task, &done, t] {
            // Made-up addresses used as plain keys, not to be dereferenced. They differ per thread
            // (0x1000, 0x1008, 0x1010), so a thread removes just its own entries.
            auto* s = reinterpret_cast<HTTPSession*>(static_cast<uintptr_t>(0x1000 + 8 * t));
            auto* io = reinterpret_cast<RTMPSwapIo*>(static_cast<uintptr_t>(0x2000 + 8 * t));
            while (!done.load()) {
                task.add_m3u8(s);
                task.del_m3u8(s);
                task.add_swapio(io);
                task.del_swapio(io);
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(task.start(), 0);
        task.stop();
    }
    // Set after the last stop, so the threads keep calling in throughout the start and stop
    // cycles.
    done = true;
    for (auto& t : enders) t.join();
    EXPECT_EQ(task.dump(), "the exec_cache thread state is : \r\n");
}

TEST(HttpTask, MissingRecordDirectoryFailsTheStart) {
    TempDir d;
    // One bad path among three fails the whole start, yet the same object can be started
    // afterwards. Two equal paths then give two workers: the pool has one per entry, duplicates
    // included.
    Config::mRecordPath = {d.path, d.path + "/absent", d.path};
    HTTPTask task;
    EXPECT_EQ(task.start(), HTTPTask::kBadPath);
    EXPECT_FALSE(task.is_run());
    Config::mRecordPath = {d.path, d.path};
    EXPECT_EQ(task.start(), 0);
    EXPECT_EQ(task.count(), 2);
    task.stop();
    Config::mRecordPath.clear();
}

TEST(HttpManagerService, BothListenersDisabledIsRefused) {
    const bool h = Config::mHttpEnable, s = Config::mHttpSSL;
    Config::mHttpEnable = false;
    Config::mHttpSSL = false;
    HTTPManager m;
    EXPECT_EQ(m.start(), "the http server disable\r\n");
    EXPECT_EQ(m.stop(), "the http server disable\r\n");
    Config::mHttpEnable = h;
    Config::mHttpSSL = s;
}

// The entry point may stop a service whose start never ran or failed: the
// stop must not give back a socket-layer reference it never took.
TEST(HttpManagerService, StopAfterNoStartOrAFailedStartReleasesNothing) {
    const bool h = Config::mHttpEnable, s = Config::mHttpSSL;
    // Holds a reference of its own, given back by unInital below, so a surplus release would show
    // as a count below held.
    Ferrolite::CBaseSock::inital();
    const int32_t held = Ferrolite::CBaseSock::s_nCount.load();
    {
        HTTPManager never;
        EXPECT_EQ(never.stop(), "");
        EXPECT_EQ(Ferrolite::CBaseSock::s_nCount.load(), held);
    }
    {
        Config::mHttpEnable = false;
        Config::mHttpSSL = true;  // without a key and certificate
        HTTPManager failed;
        EXPECT_EQ(failed.start(), "the https server must config key & cert.");
        EXPECT_EQ(Ferrolite::CBaseSock::s_nCount.load(), held);
        EXPECT_EQ(failed.stop(), "");
        EXPECT_EQ(failed.stop(), "");
        EXPECT_EQ(Ferrolite::CBaseSock::s_nCount.load(), held);
    }
    Ferrolite::CBaseSock::unInital();
    Config::mHttpEnable = h;
    Config::mHttpSSL = s;
}

TEST(HttpWebRtcRegistry, KeyOfStreamUrl) {
    struct Case {
        const char* url;
        bool ok;
        const char* key;
    } cases[] = {
        {"webrtc://host/live/cam1", true, "live/cam1"},
        {"webrtc://host:8080/live/cam1?x=1&y=2", true, "live/cam1"},
        {"webrtc:///live/cam1", true, "live/cam1"},
        {"webrtc://[::1]:80/a/b/c", true, "a/b/c"},
        {"webrtc://host", false, "host"},
        {"rtmp://host/live/cam1", false, "rtmp://host/live/cam1"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // The preset value shows that a refusal writes the key too: a URL without a path leaves
        // the host, another scheme the whole URL.
        std::string key = "stale";
        EXPECT_EQ(whxp_parse_path(c.url, key), c.ok) << c.url;
        EXPECT_EQ(key, c.key) << c.url;
    }
}

TEST(HttpWebRtcRegistry, TurnReportsItsHook) {
    HTTPManager m;
    // The hooks are static and shared, so the old set is put back at the end. An unset hook reads
    // as not running.
    const auto saved = HTTPManager::rtc_hooks;
    HTTPManager::rtc_hooks.turn_running = nullptr;
    EXPECT_FALSE(m.is_run_turn());
    HTTPManager::rtc_hooks.turn_running = [] { return true; };
    EXPECT_TRUE(m.is_run_turn());
    HTTPManager::rtc_hooks = saved;
}

}  // namespace

// A playlist reader that reconnects for every reload stays one player while
// it keeps asking; one that stops asking leaves the count after the window.
TEST(HttpPlayerCount, PlayersByAddressWhileTheyKeepAsking) {
    HTTPManager m;
    const std::string url = "rtmp://h:1935/live/cam1";
    const int64_t t0 = 1000000, window = HTTPManager::player_window_ms();
    struct {
        const char* peer;
        int kind;
    } const asks[] = {{"127.0.0.1", 2}, {"127.0.0.1", 2}, {"127.0.0.1", 3}, {"10.0.0.2", 2}, {"10.0.0.3", 6}};
    // Kind 2 counts as HLS, 3 as DASH and 6 as neither. The five asks make two HLS players and one
    // DASH player: the repeat from one address merges, but the same address counts once more under
    // the other kind.
    for (const auto& a : asks) m.add_player_count(url, a.peer, a.kind, t0);
    int hls = -1, dash = -1;
    // Times are passed in, so no waiting is needed. An ask still counts when it is exactly one
    // window old and is gone one millisecond later.
    m.get_player_count(url, hls, dash, t0 + window);
    EXPECT_EQ(hls, 2);
    EXPECT_EQ(dash, 1);
    m.get_player_count("rtmp://h:1935/live/other", hls, dash, t0);
    EXPECT_EQ(hls + dash, 0);
    // only the HLS reader at 10.0.0.2 asks again
    m.add_player_count(url, "10.0.0.2", 2, t0 + window);
    m.get_player_count(url, hls, dash, t0 + window + 1);
    EXPECT_EQ(hls, 1);
    EXPECT_EQ(dash, 0);
}
