// The main dialog over stand-in services: each one holds its configured
// port (TCP listen or UDP bind on 127.0.0.1) while it runs, so a test sees
// from outside what started and what was stopped again. config.xml is
// rewritten as the server's dialog does.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <memory>
#include <ctime>
#include <string>
#include <vector>

#include "win/dialog_config.h"
#include "win/dialog_win.h"

using namespace lumen_win;

namespace {

// The settings live only in m_settings, which store_settings replaces and current_settings and
// reload_config return. So what the dialog reloads is what it last stored, whatever write_config
// managed to put into config.xml.
class TestHost : public DialogHost {
public:
    TestHost() {
        // Filled by position, so the order has to match the kRtmpPort, kRtspPort and other indexes
        // that ports_of reads with.
        m_settings.port = {1935, 554, 8080, 8443, 3478, 9000, 5060, 9100};
        m_settings.on.fill(true);
    }
    const DialogSettings& settings() const { return m_settings; }

    DialogSettings current_settings() override { return m_settings; }
    void store_settings(const DialogSettings& s) override { m_settings = s; }
    // The relative name means the file is looked for in the current directory of the process.
    // m_settings is not refreshed from it.
    void write_config(const std::vector<ConfigWrite>& writes) override { write_config_elements("config.xml", writes); }
    DialogSettings reload_config() override { return m_settings; }
    void restore_config() override { log_info("restore asked"); }
    void remove_apicall() override { DeleteFileW(L"apicall.xml"); }
    std::wstring local_time_text() override {
        wchar_t buf[32];
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_s(&tm, &t);
        // The text takes 19 characters, as in 2026-12-19 17:00:00, so it fits the 32 with its
        // terminator.
        std::wcsftime(buf, 32, L"%Y-%m-%d %H:%M:%S", &tm);
        return buf;
    }
    std::wstring local_addresses() override { return L"127.0.0.1"; }
    // The qualifier is needed: inside the class the bare name finds this member, which takes no
    // arguments and hides the free function.
    std::string build_time_text() override { return lumen_win::build_time_text(__DATE__, __TIME__); }
    void log_info(const std::string& text) override {
        // Without a sink, that is before open and after close, the text is dropped. The sink runs
        // in the thread of whoever logs.
        if (m_sink) m_sink(0, text.c_str(), m_user);
    }
    void open(LogSink sink, void* user) override {
        // Sink and user pointer are set before the first log_info, or that line would be lost.
        m_sink = sink;
        m_user = user;
        log_info("dialog open");
    }
    void close() override { m_sink = nullptr; }

private:
    DialogSettings m_settings;
    LogSink m_sink = nullptr;
    void* m_user = nullptr;
};

// One port held while "running"; stop is harmless when nothing is held.
class HeldPort {
public:
    ~HeldPort() { release(); }
    // Returns an empty text on success and the reason otherwise. m_sock is set only after bind and
    // listen have worked, so a failed call leaves nothing held, not even the port of an earlier
    // call.
    std::wstring hold(uint16_t port, bool tcp) {
        release();
        SOCKET s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (s == INVALID_SOCKET) return L"socket failed (" + std::to_wstring(WSAGetLastError()) + L")";
        BOOL one = TRUE;
        // Must come before bind. It keeps other sockets from sharing the port through
        // SO_REUSEADDR, so a second bind to it fails while this one is open.
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // listen is tried for TCP only; a UDP port counts as held once it is bound.
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (tcp && listen(s, 16) != 0)) {
            // Read before closesocket, which may replace the last error.
            int err = WSAGetLastError();
            closesocket(s);
            return L"bind 127.0.0.1:" + std::to_wstring(port) + L" failed (" + std::to_wstring(err) + L")";
        }
        m_sock = s;
        return {};
    }
    void release() {
        if (m_sock != INVALID_SOCKET) closesocket(m_sock);
        // Resetting the handle lets release run again, from hold or the destructor, without
        // closing a socket twice.
        m_sock = INVALID_SOCKET;
    }
    bool held() const { return m_sock != INVALID_SOCKET; }

private:
    SOCKET m_sock = INVALID_SOCKET;
};

// Per service the ports it holds, by the settings at its start.
class TestServices {
public:
    explicit TestServices(TestHost& host) : m_host(host) {}

    // Slot i serves the service whose id is i. The functions keep this pointer and their own copy
    // of id, so the TestServices object must outlive the table and stay where it is.
    ServiceTable table() {
        ServiceTable t;
        for (int i = 0; i < kServiceCount; ++i) {
            ServiceId id = ServiceId(i);
            t[i].start = [this, id] { return start(id); };
            t[i].stop = [this, id] { return stop(id); };
        }
        return t;
    }
    // Judged by held ports alone: an HTTP service started with its three switches off reports
    // success but does not count as running.
    bool running(ServiceId id) const { return !m_held[id].empty(); }

private:
    // Pairs of port and whether it is TCP. The settings are read at each call, so a change after a
    // start shows only at the next one.
    std::vector<std::pair<uint16_t, bool>> ports_of(ServiceId id) {
        const DialogSettings& s = m_host.settings();
        switch (id) {
            case kImService: return {{s.port[kImsPort], true}};
            case kSrtService: return {{s.port[kSrtPort], false}};
            // One service with up to three ports, each under its own switch: 8080, 8443 and 3478
            // with the settings of TestHost's constructor.
            case kHttpService: {
                std::vector<std::pair<uint16_t, bool>> p;
                if (s.on[kHttpOn]) p.push_back({s.port[kHttpPort], true});
                if (s.on[kHttpsOn]) p.push_back({s.port[kHttpsPort], true});
                if (s.on[kTurnOn]) p.push_back({s.port[kTurnPort], true});
                return p;
            }
            case kRtspService: return {{s.port[kRtspPort], true}};
            case kSipService: return {{s.port[kSipPort], false}};
            case kRtmpService: return {{s.port[kRtmpPort], true}};
            default: return {};
        }
    }
    std::wstring start(ServiceId id) {
        // Lets go of the service's own ports first; otherwise a second start on the same port
        // would collide with its own exclusive socket.
        stop(id);
        for (auto [port, tcp] : ports_of(id)) {
            m_held[id].push_back(std::make_unique<HeldPort>());
            std::wstring why = m_held[id].back()->hold(port, tcp);
            if (!why.empty()) {
                // All or nothing: if 8443 is taken, the 8080 already held for HTTP is released too
                // before the reason goes back.
                m_held[id].clear();
                return why;
            }
        }
        char line[96];
        if (id == kImService)  // a burst beyond what the log list keeps
            for (int i = 0; i < 600; ++i) {
                std::snprintf(line, sizeof line, "burst line %d", i);
                m_host.log_info(line);
            }
        // %ls turns the wide service name into narrow text for the log.
        std::snprintf(line, sizeof line, "test service %ls started", service_name(id));
        m_host.log_info(line);
        return {};
    }
    std::wstring stop(ServiceId id) {
        // Destroying the HeldPort objects closes their sockets. A service that holds nothing
        // passes through unchanged, and the result is empty, meaning no error.
        m_held[id].clear();
        return {};
    }

    TestHost& m_host;
    // Held through unique_ptr, so a growing vector moves pointers; copying a HeldPort would leave
    // two owners closing one socket.
    std::array<std::vector<std::unique_ptr<HeldPort>>, kServiceCount> m_held;
};

// One stream while RTMP runs.
class TestListing : public StreamListing {
public:
    explicit TestListing(TestServices& services) : m_services(services) {}
    std::vector<std::wstring> rtmp_urls() override {
        // The stream comes and goes with the held RTMP port, so a listing taken after a stop is
        // empty.
        if (!m_services.running(kRtmpService)) return {};
        return {L"live/test"};
    }
    std::vector<std::wstring> whip_names() override { return {}; }
    RtmpDetails rtmp_details(const std::wstring& url) override {
        RtmpDetails d;
        if (url != L"live/test") return d;
        d.audio = L"aac 44100Hz 2ch";
        d.video = L"h264 640x360";
        d.object = L"0x10000";
        d.gop_size = 50;
        d.gop_time = L"2000ms";
        d.rate = L"1200kbps";
        d.age = L"00:00:10";
        d.pool = L"pool: 1/64";
        // Each entry is a kind and its text. Kind 0 gives no child in the tree, so the last one
        // should stay out of sight.
        d.entries = {{1, L"publisher 127.0.0.1:50000"}, {4, L"player 127.0.0.1:50001"}, {0, L"hidden"}};
        return d;
    }
    WhipDetails whip_details(const std::wstring&) override { return {}; }

private:
    TestServices& m_services;
};

// For "C:\a b\x.exe"  start, with the name quoted, this gives start. A name with nothing after it,
// or a quote that is not closed, gives an empty text.
std::wstring arguments_of(const wchar_t* cmdline) {
    // after the program's name, quoted or not
    const wchar_t* p = cmdline;
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        // Steps over the closing quote only if there is one, so p does not pass the terminator.
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    int rc;
    {
        // The block ends before WSACleanup, so ports still held are closed while Winsock is up.
        // Destruction runs backwards, listing, services, host, which keeps the references between
        // them valid to the end.
        TestHost host;
        TestServices services(host);
        TestListing listing(services);
        rc = run_dialog(arguments_of(GetCommandLineW()), host, services.table(), listing);
    }
    WSACleanup();
    return rc;
}
