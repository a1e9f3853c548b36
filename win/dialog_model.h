#pragma once
// The main dialog's behaviour without any window: what the Win32 layer shows
// and what it calls, so the same rules run under tests on every platform.
// Texts shown to the user are wide strings; texts bound for config.xml or the
// logger are narrow.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumen_win {

// The eight port fields, in the order their values are listed in the summary.
enum PortField { kRtmpPort, kRtspPort, kHttpPort, kHttpsPort, kTurnPort, kSrtPort, kSipPort, kImsPort, kPortCount };
// The seven switches (RTMP has none: it always runs).
enum Switch { kRtspOn, kHttpOn, kHttpsOn, kTurnOn, kSrtOn, kSipOn, kImsOn, kSwitchCount };

struct DialogSettings {
    std::array<uint16_t, kPortCount> port{};
    std::array<bool, kSwitchCount> on{};
    bool operator==(const DialogSettings&) const = default;
};

// What the user typed, before any check.
struct DialogFields {
    std::array<std::wstring, kPortCount> port;
    std::array<bool, kSwitchCount> on{};
};

extern const wchar_t kPortRangeMessage[];
extern const wchar_t kStartText[];
extern const wchar_t kStopText[];
extern const wchar_t kToLogText[];
extern const wchar_t kToTreeText[];
extern const wchar_t kWelcomeText[];
extern const wchar_t kTipStopped[];
extern const wchar_t kTipRunning[];
extern const wchar_t kStopQuestion[];
extern const wchar_t kExitQuestion[];
extern const wchar_t kCopiedText[];

// Blanks around the digits are dropped; anything else but 1 to 65535 in
// plain decimal digits is refused.
std::optional<uint16_t> parse_port(const std::wstring& text);
// Every field parsed, or nothing when one of them is refused.
std::optional<DialogSettings> parse_fields(const DialogFields& fields);
std::wstring port_text(uint16_t port);
DialogFields fields_of(const DialogSettings& settings);

// One element of config.xml to rewrite, when it exists: <config><section><element>.
struct ConfigWrite {
    std::string section;
    std::string element;
    std::string value;
    bool operator==(const ConfigWrite&) const = default;
};
std::vector<ConfigWrite> config_writes(const DialogSettings& settings);

// The words of the program's command line the dialog acts on.
enum class CommandWord { kNone, kStart, kRestore };
CommandWord command_word(const std::wstring& cmdline);

// The services in their start order.
enum ServiceId { kImService, kSrtService, kHttpService, kRtspService, kSipService, kRtmpService, kServiceCount };
const wchar_t* service_name(ServiceId id);
bool service_enabled(ServiceId id, const DialogSettings& settings);

// start() and stop() return the empty text on success, else why not.
// stop() must be harmless on a service that is not running.
struct ServiceEntry {
    std::function<std::wstring()> start;
    std::function<std::wstring()> stop;
};
using ServiceTable = std::array<ServiceEntry, kServiceCount>;

// "build time : %04d-%02d-%02d %s" from the compiler's date ("Dec 19 2026")
// and time texts
std::string build_time_text(const char* date, const char* time);

std::wstring start_summary(const std::wstring& time, const std::wstring& addresses, const DialogSettings& settings);

// What the dialog needs from the server around a start: the configuration,
// the clock, the addresses and the logger.
class DialogHost {
public:
    virtual ~DialogHost() = default;
    // the values the port fields and switches show
    virtual DialogSettings current_settings() = 0;
    // into the configuration's members
    virtual void store_settings(const DialogSettings& settings) = 0;
    // into config.xml when it loads with the root element "config"
    virtual void write_config(const std::vector<ConfigWrite>& writes) = 0;
    // config.xml read again; the values it now holds
    virtual DialogSettings reload_config() = 0;
    // apicall.xml back as config.xml, then the configuration read again
    virtual void restore_config() = 0;
    virtual void remove_apicall() = 0;
    virtual std::wstring local_time_text() = 0;  // "%Y-%m-%d %H:%M:%S"
    virtual std::wstring local_addresses() = 0;  // joined by ";"
    virtual std::string build_time_text() = 0;
    virtual void log_info(const std::string& text) = 0;
    // the dialog's opening and closing: `sink` with `user` is the logger's
    // subscriber while the dialog lives
    using LogSink = void (*)(int32_t level, const char* text, void* user);
    virtual void open(LogSink sink, void* user) {
        (void)sink;
        (void)user;
    }
    virtual void close() {}
    // address a link or the feedback command opens; empty: none set
    virtual std::wstring link_target(int control) {
        (void)control;
        return {};
    }
};

// Newest lines of the log waiting for the list, the oldest dropped beyond
// the bound so a burst while the window is busy costs neither memory nor time.
class LogQueue {
public:
    static constexpr size_t kMaxLines = 500;
    void push(std::wstring line);
    // everything queued, oldest first; the queue is empty afterwards
    std::deque<std::wstring> take();
    size_t size() const;

private:
    mutable std::mutex m_lock;
    std::deque<std::wstring> m_lines;
};

// Tray picture and tooltip of a service state.
struct TrayState {
    int icon;          // resource id shown (first picture when animated)
    bool animated;     // 133 and 132 alternating every second
    std::wstring tip;
};
constexpr int kIconMain = 128;
constexpr int kIconRunning2 = 132;
constexpr int kIconStopped = 133;

// The start / stop state machine over the service table.
class DialogModel {
public:
    DialogModel(DialogHost& host, ServiceTable services);

    struct StartResult {
        bool ok = false;
        std::wstring message;  // for a message box when !ok
    };
    StartResult start(const DialogFields& fields);
    // stops what runs; every later call does nothing but the stop of RTMP
    void stop_all();

    bool running() const { return m_running; }
    const std::wstring& status_text() const { return m_status; }
    const wchar_t* button_text() const { return m_running ? kStopText : kStartText; }
    TrayState tray_state() const;

    // Runs the command line's word; true when the delayed start is due.
    bool apply_command_line(const std::wstring& cmdline);

    LogQueue& log() { return m_log; }

private:
    DialogHost& m_host;
    ServiceTable m_services;
    std::array<bool, kServiceCount> m_started{};
    bool m_running = false;
    std::wstring m_status;
    LogQueue m_log;
};

// ---- stream tree ----

constexpr int kImgApp = 0, kImgSession = 1, kImgMedia = 2, kImgPlayer = 3, kImgPush = 4, kImgCounter = 5;

struct TreeItem {
    std::wstring text;
    int image = 0;
    bool has_children = false;
    bool operator==(const TreeItem&) const = default;
};

std::vector<TreeItem> tree_roots(const std::vector<std::wstring>& rtmp_urls, const std::vector<std::wstring>& whip_names);

// One stream's listing record, reduced to the texts the tree shows.
struct RtmpDetails {
    std::wstring audio, video;  // the media attributes' info texts
    std::wstring object;        // the application's address
    bool recording = false;
    int gop_size = 0;
    std::wstring gop_time, rate, age, pool;
    struct Entry {
        int kind = 0;
        std::wstring text;
    };
    std::vector<Entry> entries;
};
struct WhipDetails {
    std::wstring object, audio_codec, video_codec;
};
int entry_image(int kind);
// empty when the record lists no address entry
std::vector<TreeItem> rtmp_children(const RtmpDetails& details);
TreeItem whip_child(const WhipDetails& details);

// What a double click on a tree item asks for.
struct TreeAction {
    enum Kind { kNothing, kCopy, kRtmpDetails, kWhipDetails } kind = kNothing;
    std::wstring name;  // the stream's URL or WHIP name
};
// Where the tree's items come from.
class StreamListing {
public:
    virtual ~StreamListing() = default;
    virtual std::vector<std::wstring> rtmp_urls() = 0;
    virtual std::vector<std::wstring> whip_names() = 0;
    virtual RtmpDetails rtmp_details(const std::wstring& url) = 0;
    virtual WhipDetails whip_details(const std::wstring& name) = 0;
};

TreeAction tree_action(const std::wstring& text, bool has_parent, bool has_child_items);

}  // namespace lumen_win
