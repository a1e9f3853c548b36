// lumen_castd entry point: command line, restore rotation, working
// directories, configuration, limits, the start order of the services and
// the orderly stop on SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_config.h"
#include "core/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/main/services.h"
#include "core/os.h"
#include "core/restore.h"
#include "core/wait_event.h"
#include "http/http_manager.h"
#include "im/im_manager.h"
#include "rtmp/rtmp_manager.h"
#include "rtsp/rtsp_manager.h"
#include "sip/sip_manager.h"
#include "srt/srt_manager.h"

namespace {

void close_exec() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        printf("getrlimit(RLIMIT_NOFILE, &rl)");
        return;
    }
    long n = rl.rlim_max == RLIM_INFINITY ? sysconf(_SC_OPEN_MAX) : static_cast<long>(rl.rlim_max);
    for (long fd = 3; fd < n; ++fd) close(static_cast<int>(fd));
}

// The daemon's end of the pipe its starter waits on: one byte once every
// service listens; an exit before that closes it, which reads as failure.
int g_readyFd = -1;

void report_ready() {
    if (g_readyFd < 0) return;
    const unsigned char ok = 0;
    (void)!write(g_readyFd, &ok, 1);
    close(g_readyFd);
    g_readyFd = -1;
}

// The starter exits with the start's result, not before it is known.
[[noreturn]] void wait_ready(int fd) {
    unsigned char b = 1;
    ssize_t n;
    do {
        n = read(fd, &b, 1);
    } while (n < 0 && errno == EINTR);
    _exit(n == 1 && b == 0 ? 0 : 1);
}

void run_daemon() {
    // a second -d on the command line is already the daemon
    if (g_readyFd >= 0) return;
    int ready[2];
    if (pipe(ready) != 0) exit(1);
    pid_t pid = fork();
    if (pid < 0) exit(1);
    if (pid > 0) {
        close(ready[1]);
        wait_ready(ready[0]);
    }
    close(ready[0]);
    if (setsid() < 0) exit(1);
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);
    pid = fork();
    if (pid < 0) exit(1);
    if (pid > 0) _exit(0);
    // what the server creates (logs, segments, recordings, uploads) is not
    // writable by every local user
    umask(022);
    long n = sysconf(_SC_OPEN_MAX);
    for (long fd = n; fd >= 0; --fd)
        if (fd != ready[1]) close(static_cast<int>(fd));
    g_readyFd = ready[1];
    fcntl(g_readyFd, F_SETFD, FD_CLOEXEC);
    // later opens must not land on 0-2, where stdout writes would go
    int fd = open("/dev/null", O_RDWR);
    if (fd == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
}

void print_help() {
    printf("?             - print help message.\n");
    printf("-h or help    - print help message.\n");
    printf("-d or daemon  - run server as a daemon.\n");
    printf("-s or start   - start server by read config file.\n");
    printf("-r or restore - start server by read backup config file.\n");
    fflush(stdout);
}

int parse_argv(int argc, char** argv, bool& start, bool& restore) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!strcmp(a, "-d") || !strcmp(a, "daemon")) {
            run_daemon();
        } else if (!strcmp(a, "-s") || !strcmp(a, "start")) {
            start = true;
        } else if (!strcmp(a, "-r") || !strcmp(a, "restore")) {
            restore = true;
        } else if (!strcmp(a, "-h") || !strcmp(a, "?") || !strcmp(a, "help")) {
            print_help();
            exit(0);
        } else {
            // a mistyped option must not start a server the user did not ask for
            fprintf(stderr, "unknown option: %s\n", a);
            print_help();
            exit(2);
        }
    }
    return 0;
}

// A stop asked for before the handlers exist must not kill the process:
// until set_signals these wait, blocked from before the program's own
// initialisation runs.
__attribute__((constructor(101))) void hold_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// The signal handler only records; the line is logged from a normal thread.
// SIGTERM and SIGINT ask for the orderly stop through the same pipe; one of
// them arriving while the stop runs ends the process at once.
int g_sigPipe[2] = {-1, -1};
std::atomic<bool> g_stopAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
// the reporter's wake-up never meets a closed event
std::mutex g_waitLock;
CWaitEvent* g_wait = nullptr;

void signal_handler(int sig) {
    int saved = errno;
    if ((sig == SIGTERM || sig == SIGINT) && g_stopAsked.exchange(true)) {
        // delivered by the default action as soon as the handler returns
        signal(sig, SIG_DFL);
        raise(sig);
        errno = saved;
        return;
    }
    unsigned char b = static_cast<unsigned char>(sig);
    if (g_sigPipe[1] >= 0) (void)!write(g_sigPipe[1], &b, 1);
    errno = saved;
}

void signal_reporter() {
    unsigned char b;
    for (;;) {
        ssize_t n = read(g_sigPipe[0], &b, 1);
        if (n == 1) {
            log_info("signal %d received", b);
            if (b == SIGTERM || b == SIGINT) {
                std::lock_guard<std::mutex> g(g_waitLock);
                if (g_wait) g_wait->wakeup();
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// wait is opened already, so a stop asked for during the start-up is kept
// until main waits.
void set_signals(CWaitEvent& wait) {
    signal(SIGPIPE, SIG_IGN);
    {
        std::lock_guard<std::mutex> g(g_waitLock);
        g_wait = &wait;
    }
    if (pipe2(g_sigPipe, O_CLOEXEC) == 0) {
        std::thread(signal_reporter).detach();
        struct sigaction sa {};
        sa.sa_handler = signal_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }
    // what arrived meanwhile, or was blocked by whoever started us, is
    // delivered now
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void set_limits() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max = 1000000;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (getrlimit(RLIMIT_CORE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
        setrlimit(RLIMIT_CORE, &rl);
    }
}

void ready_env() {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const char* date = __DATE__;
    const char* tm = __TIME__;
    int year = atoi(date + strlen(date) - 4);
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (strstr(date, months[i])) {
            month = i + 1;
            break;
        }
    }
    int day = atoi(date + 4);
    char text[128];
    snprintf(text, sizeof(text), "build time : %04d-%02d-%02d %s", year, month, day, tm);
    log_info("lumen_castd --- %s", text);
    log_info("lumen_castd --- live streaming media server");
    log_info("lumen_castd --- ingest : rtmp, rtmps, rtsp, srt, webrtc (whip), gb28181");
    log_info("lumen_castd --- playback : rtmp, http-flv, websocket-flv, hls, dash, rtsp, srt, webrtc (whep)");
    log_info("lumen_castd --- working directory : %s", Ferrolite::get_work_path(false).c_str());
    log_info("lumen_castd --- configuration : config.xml, ipblack.xml, policy.xml");
    log_info("lumen_castd --- logs : log/YYYYMMDD.log");
    log_info("lumen_castd --- documentation : README.md");
    log_info("lumen_castd --- help : lumen_castd -h");
}

// A refused start must leave a trace even as a daemon (stdout is /dev/null).
// Once the logger runs, its stop writes what is queued; before, nothing is
// queued and the line goes to the file at once.
void write_sync_line(const char* fmt, ...) {
    char line[Ferrolite::kLogTextSize];
    va_list ap;
    va_start(ap, fmt);
    Ferrolite::CLogFile::format_line(Ferrolite::kLogError, fmt, ap, line, sizeof(line));
    va_end(ap);
    Ferrolite::Log.write_sync(line);
}

void close_wait(CWaitEvent& wait) {
    {
        std::lock_guard<std::mutex> g(g_waitLock);
        g_wait = nullptr;
    }
    wait.close();
}

void report_failure(const std::string& text) {
    const bool queued = !Ferrolite::Log.is_stopped();
    log_error("%s", text.c_str());
    if (!queued) write_sync_line("%s", text.c_str());
}

// A name the live writers give their files: N.ts, N.m4a, N.m4v, the
// initialisation segments and the playlists with their temporaries.
bool live_writer_file(const std::string& name) {
    static const char* const fixed[] = {"live.m3u8", "live.tmp.m3u8", "rec.m3u8", "live.mpd",
                                        "live.tmp.mpd", "init.m4a", "init.m4v"};
    for (const char* f : fixed)
        if (name == f) return true;
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos) return false;
    for (size_t i = 0; i < dot; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    const std::string ext = name.substr(dot);
    return ext == ".ts" || ext == ".m4a" || ext == ".m4v";
}

// What a killed run left under the live path belongs to no stream: every
// live output starts from nothing. Only the writers' own files go, in the
// host/stream directories they make, whatever else the path holds.
void clear_stale_live() {
    const std::string root = Config::mHttpLivePath;
    std::vector<std::string> hosts;
    if (root.empty() || !Ferrolite::os_dir_names(root, hosts)) return;
    int removed = 0;
    for (const std::string& h : hosts) {
        const std::string hostDir = root + h;
        std::vector<std::string> streams;
        if (Ferrolite::os_is_link(hostDir) || !Ferrolite::os_dir_names(hostDir, streams)) continue;
        bool emptied = false;
        for (const std::string& st : streams) {
            const std::string dir = hostDir + "/" + st;
            std::vector<std::string> names;
            if (Ferrolite::os_is_link(dir) || !Ferrolite::os_dir_names(dir, names)) continue;
            const int before = removed;
            for (const std::string& n : names)
                if (live_writer_file(n) && !Ferrolite::os_is_link(dir + "/" + n) && Ferrolite::os_unlink(dir + "/" + n) == 0)
                    ++removed;
            // a directory is the writers' only when it held their files
            if (removed > before && Ferrolite::os_rmdir(dir) == 0) emptied = true;
        }
        if (emptied) Ferrolite::os_rmdir(hostDir);
    }
    if (removed > 0) log_info("removed %d stale live files from %s", removed, root.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool start = false, restore = false;
    Ferrolite::os_tune_heap();
    close_exec();
    parse_argv(argc, argv, start, restore);
    link_services();

    if (Ferrolite::get_work_path(false).empty()) {
        fprintf(stdout, "the working directory cannot be read, start refused\n");
        return 1;
    }
    if (restore) Ferrolite::restore_rotation("");
    Config::env();
    Ferrolite::Log.set_path((Ferrolite::get_work_path(true) + "log").c_str());
    if (Config::loadConfig() != 0) {
        report_failure("config.xml cannot be parsed, start refused");
        return 1;
    }
    CWaitEvent wait;
    wait.open();
    // the logger first: a stop pending from the exec on is reported as soon
    // as set_signals unblocks it, and a line logged before start is dropped
    Ferrolite::Log.start();
    // the server still starts, on its built-in settings: say where it looked
    if (!Ferrolite::exists_path(Ferrolite::get_work_path(true) + "config.xml"))
        log_info("config.xml not found in %s, the built-in settings are used", Ferrolite::get_work_path(false).c_str());
    set_signals(wait);
    set_limits();
    ready_env();

    rtmpManager.inital();
    Ferrolite::Log.start();
    // before any service runs: no writer of this run can have begun
    clear_stale_live();

    struct Service {
        std::string (*start)();
        std::string (*stop)();
    };
    static const Service services[] = {
        {[] { return rtmpManager.start(); }, [] { return rtmpManager.stop(); }},
        {[] { return httpManager.start(); }, [] { return httpManager.stop(); }},
        {[] { return rtspManager.start(); }, [] { return rtspManager.stop(); }},
        {[] { return srtManager.start(); }, [] { return srtManager.stop(); }},
        {[] { return sipManager.start(); }, [] { return sipManager.stop(); }},
        {[] { return imManager.start(); }, [] { return imManager.stop(); }},
    };
    const size_t count = sizeof(services) / sizeof(services[0]);
    // taken before the HTTP service can take a config POST that replaces it
    backup_stamp stale;
    take_backup_stamp(stale);
    for (size_t i = 0; i < count; ++i) {
        std::string err = services[i].start();
        if (!err.empty()) {
            report_failure(err);
            for (size_t j = 0; j < i; ++j) services[j].stop();
            Ferrolite::Log.stop();
            rtmpManager.unInital();
            close_wait(wait);
            return 1;
        }
    }
    drop_stale_backup(stale);
    report_ready();
    // until SIGTERM or SIGINT; then the services stop in start order, so the
    // stream outputs finish their files while the HTTP workers still run
    wait.wait_event(0);

    for (size_t j = 0; j < count; ++j) services[j].stop();
    Ferrolite::Log.stop();
    rtmpManager.unInital();
    close_wait(wait);
    return 0;
}
