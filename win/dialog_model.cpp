/*
 * Turns typed text into checked settings, settings into config.xml writes, and drives the service
 * table from the result. A start runs from parsed fields through stored, written and reloaded
 * configuration to the services in ServiceId order, and the first failure takes down those already
 * up. m_started remembers which services are up, while m_running and m_status feed the button,
 * tray and status texts. Only LogQueue takes a lock, so the rest of the model must stay on one
 * thread. The tree functions build item texts that tree_action later takes apart, so both must
 * change together.
 */
#include "win/dialog_model.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace lumen_win {

const wchar_t kPortRangeMessage[] = L"端口范围( Port range )是 1 ~ 65535 之间";
const wchar_t kStartText[] = L"启动 ( start )";
const wchar_t kStopText[] = L"停止 ( stop )";
const wchar_t kToLogText[] = L"流通道 ---> 日志";
const wchar_t kToTreeText[] = L"日志 ---> 流通道";
const wchar_t kWelcomeText[] =
    L"欢迎使用 lumen_castd\r\n开机自启动加参数 start ( add the parameter start after booting the command line mode )";
const wchar_t kTipStopped[] = L"服务器 Lumen_castd (停止)";
const wchar_t kTipRunning[] = L"服务器 lumen_castd (运行)";
const wchar_t kStopQuestion[] = L"Do you want to stop the service?";
const wchar_t kExitQuestion[] = L"您要退出当前服务器吗？";
const wchar_t kCopiedText[] = L"内容已复制到剪切板(text copy to clipboard)";

namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// ASCII-only folding: the words we look for are ASCII, and a locale-driven
// fold could turn other letters into them.
wchar_t ascii_lower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c; }

// Folds only the first argument, so the second must be given in lower case. Both must end at the
// same place: "starts" and "star" do not match "start".
bool equals_nocase(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (ascii_lower(a[i]) != b[i]) return false;
    return i == a.size() && !b[i];
}

const char* bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace

std::optional<uint16_t> parse_port(const std::wstring& text) {
    size_t b = 0, e = text.size();
    while (b < e && is_blank(text[b])) ++b;
    while (e > b && is_blank(text[e - 1])) --e;
    if (b == e) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = b; i < e; ++i) {
        wchar_t c = text[i];
        if (c < L'0' || c > L'9') return std::nullopt;
        v = v * 10 + uint32_t(c - L'0');
        // Checked after each digit, so v enters the next round at 65535 at most and cannot
        // overflow, however long the text is. "70000" is refused at its fifth digit; "0080" passes
        // as 80.
        if (v > 65535) return std::nullopt;
    }
    if (v == 0) return std::nullopt;
    return uint16_t(v);
}

// One bad port refuses the whole set, even when the switch of that service is off, so a start
// never works with half-read settings.
std::optional<DialogSettings> parse_fields(const DialogFields& fields) {
    DialogSettings s;
    for (int i = 0; i < kPortCount; ++i) {
        auto p = parse_port(fields.port[i]);
        if (!p) return std::nullopt;
        s.port[i] = *p;
    }
    s.on = fields.on;
    return s;
}

std::wstring port_text(uint16_t port) { return std::to_wstring(port); }

DialogFields fields_of(const DialogSettings& settings) {
    DialogFields f;
    for (int i = 0; i < kPortCount; ++i) f.port[i] = port_text(settings.port[i]);
    f.on = settings.on;
    return f;
}

// The TURN port and switch are written twice, under "webrtc" and under "rtc", so the two sections
// stay equal. RTMP gets a port but no switch, and HTTPS shares the "http" section through "sport"
// and "ssl".
std::vector<ConfigWrite> config_writes(const DialogSettings& s) {
    auto port = [&](PortField f) { return std::to_string(s.port[f]); };
    auto on = [&](Switch w) { return std::string(bool_text(s.on[w])); };
    return {
        {"rtmp", "port", port(kRtmpPort)},
        {"rtsp", "port", port(kRtspPort)},
        {"rtsp", "enable", on(kRtspOn)},
        {"http", "port", port(kHttpPort)},
        {"http", "enable", on(kHttpOn)},
        {"http", "sport", port(kHttpsPort)},
        {"http", "ssl", on(kHttpsOn)},
        {"webrtc", "port", port(kTurnPort)},
        {"webrtc", "enable", on(kTurnOn)},
        {"srt", "port", port(kSrtPort)},
        {"srt", "enable", on(kSrtOn)},
        {"ims", "tcpport", port(kImsPort)},
        {"ims", "enable", on(kImsOn)},
        {"sip", "port", port(kSipPort)},
        {"sip", "enable", on(kSipOn)},
        {"rtc", "port", port(kTurnPort)},
        {"rtc", "enable", on(kTurnOn)},
    };
}

// The first known word wins, so "x START restore" gives kStart. Only the space separates words;
// two spaces in a row yield an empty word, which matches nothing.
CommandWord command_word(const std::wstring& cmdline) {
    size_t pos = 0;
    while (pos < cmdline.size()) {
        size_t sp = cmdline.find(L' ', pos);
        std::wstring word = cmdline.substr(pos, sp == std::wstring::npos ? std::wstring::npos : sp - pos);
        if (equals_nocase(word, L"start")) return CommandWord::kStart;
        if (equals_nocase(word, L"restore")) return CommandWord::kRestore;
        if (sp == std::wstring::npos) break;
        pos = sp + 1;
    }
    return CommandWord::kNone;
}

const wchar_t* service_name(ServiceId id) {
    switch (id) {
        case kImService: return L"IM";
        case kSrtService: return L"SRT";
        case kHttpService: return L"HTTP";
        case kRtspService: return L"RTSP";
        case kSipService: return L"SIP";
        case kRtmpService: return L"RTMP";
        default: return L"";
    }
}

bool service_enabled(ServiceId id, const DialogSettings& s) {
    switch (id) {
        case kImService: return s.on[kImsOn];
        case kSrtService: return s.on[kSrtOn];
        // HTTP and HTTPS are one service with two switches, so either of them brings it up.
        case kHttpService: return s.on[kHttpOn] || s.on[kHttpsOn];
        case kRtspService: return s.on[kRtspOn];
        case kSipService: return s.on[kSipOn];
        case kRtmpService: return true;
        default: return false;
    }
}

std::string build_time_text(const char* date, const char* time) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string d = date ? date : "";
    int month = 0;
    for (int i = 0; i < 12 && !month; ++i)
        if (d.find(months[i]) != std::string::npos) month = i + 1;
    int day = 0, year = 0;
    // The offsets fit the fixed layout "Dec 19 2026": the day at 4 and the year from 7. A
    // one-digit day is padded with a blank, which atoi skips. A shorter date leaves day and year
    // at 0.
    if (d.size() >= 11) {
        day = std::atoi(d.substr(4, 2).c_str());
        year = std::atoi(d.substr(7).c_str());
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "build time : %04d-%02d-%02d %s", year, month, day, time ? time : "");
    return buf;
}

std::wstring start_summary(const std::wstring& time, const std::wstring& addresses, const DialogSettings& s) {
    std::wstring t = L"服务器启动成功! [ 时间:" + time + L" ]\r\n[ IP 地址:" + addresses + L",  rtmp 端口:" +
                     port_text(s.port[kRtmpPort]) + L" ";
    struct Label {
        Switch on;
        PortField port;
        const wchar_t* text;
    };
    static const Label labels[] = {
        {kRtspOn, kRtspPort, L",  rtsp 端口:"},  {kHttpOn, kHttpPort, L",  http 端口:"},
        {kHttpsOn, kHttpsPort, L",  https 端口:"}, {kTurnOn, kTurnPort, L",  turn.tcp 端口:"},
        {kSrtOn, kSrtPort, L",  srt 端口:"},     {kImsOn, kImsPort, L",  ims 端口:"},
        {kSipOn, kSipPort, L",  sip.gb28181 端口:"},
    };
    // RTMP's port is already in the text because it has no switch; the others appear only when
    // switched on, in the order of the table.
    for (const Label& l : labels)
        if (s.on[l.on]) t += l.text + port_text(s.port[l.port]) + L" ";
    return t + L"]";
}

void LogQueue::push(std::wstring line) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_lines.size() >= kMaxLines) m_lines.pop_front();
    m_lines.push_back(std::move(line));
}

std::deque<std::wstring> LogQueue::take() {
    // Swapping with an empty queue moves no lines, so the lock is held only briefly and a thread
    // that logs does not wait while the window inserts the batch.
    std::deque<std::wstring> out;
    std::lock_guard<std::mutex> g(m_lock);
    out.swap(m_lines);
    return out;
}

size_t LogQueue::size() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines.size();
}

DialogModel::DialogModel(DialogHost& host, ServiceTable services)
    : m_host(host), m_services(std::move(services)), m_status(kWelcomeText) {}

// Starts the enabled services or leaves none of them up. Nothing is stored or written until all
// fields have parsed, so a typing error leaves the configuration untouched.
DialogModel::StartResult DialogModel::start(const DialogFields& fields) {
    StartResult r;
    // A second start while running succeeds without reading the fields, so changed ports take
    // effect only after a stop.
    if (m_running) {
        r.ok = true;
        return r;
    }
    auto typed = parse_fields(fields);
    if (!typed) {
        r.message = kPortRangeMessage;
        return r;
    }
    m_host.store_settings(*typed);
    m_host.write_config(config_writes(*typed));
    std::wstring time = m_host.local_time_text();
    std::wstring addresses = m_host.local_addresses();
    // The values read back decide what starts, not the typed ones: an element that config.xml does
    // not contain is not written, so the two can differ.
    DialogSettings now = m_host.reload_config();
    m_host.log_info(m_host.build_time_text());

    for (int i = 0; i < kServiceCount; ++i) {
        ServiceId id = ServiceId(i);
        if (!service_enabled(id, now)) continue;
        // An entry without a start function counts as started, because the empty text means
        // success.
        std::wstring why = m_services[id].start ? m_services[id].start() : std::wstring();
        if (why.empty()) {
            m_started[id] = true;
            continue;
        }
        // only what this start brought up goes down again
        static const ServiceId rollback[] = {kImService, kSrtService, kSipService, kHttpService, kRtspService};
        // RTMP is not in the list because it starts last: when a start fails, RTMP cannot be up
        // yet. If HTTP fails, for example, SRT and IM are stopped and the later services were
        // never tried.
        for (ServiceId s : rollback) {
            if (!m_started[s]) continue;
            if (m_services[s].stop) m_services[s].stop();
            m_started[s] = false;
        }
        r.message = std::wstring(L"启动 ") + service_name(id) + (id == kRtmpService ? L" 失败: \r\n" : L" 失败: ") + why;
        return r;
    }
    m_running = true;
    m_status = start_summary(time, addresses, now);
    // Done only after every enabled service is up; a failed start returns earlier and leaves that
    // file alone.
    m_host.remove_apicall();
    r.ok = true;
    return r;
}

// RTMP goes down first, then the others that m_started marks. The results of the stops are not
// looked at, and the model counts as stopped afterwards in any case.
void DialogModel::stop_all() {
    m_host.log_info("the admin stop service.");
    static const ServiceId order[] = {kRtmpService, kImService, kSipService, kSrtService, kHttpService, kRtspService};
    for (ServiceId s : order) {
        // RTMP's stop is asked for every time: it is harmless when stopped
        if (!m_started[s] && s != kRtmpService) continue;
        if (m_services[s].stop) m_services[s].stop();
        m_started[s] = false;
    }
    m_running = false;
    m_status = kWelcomeText;
}

TrayState DialogModel::tray_state() const {
    // Both states begin with the same picture; the animated flag and the tooltip tell them apart.
    if (m_running) return {kIconStopped, true, kTipRunning};
    return {kIconStopped, false, kTipStopped};
}

// "restore" also returns true, so the start that follows runs with the restored configuration. The
// caller must run this before it shows the settings, or the fields would hold the old values.
bool DialogModel::apply_command_line(const std::wstring& cmdline) {
    switch (command_word(cmdline)) {
        case CommandWord::kStart: return true;
        case CommandWord::kRestore: m_host.restore_config(); return true;
        default: return false;
    }
}

std::vector<TreeItem> tree_roots(const std::vector<std::wstring>& rtmp_urls, const std::vector<std::wstring>& whip_names) {
    std::vector<TreeItem> items;
    if (!rtmp_urls.empty())
        items.push_back({L"rtmp application count is : " + std::to_wstring(rtmp_urls.size()), kImgCounter, false});
    if (!whip_names.empty())
        items.push_back({L"whip application count is : " + std::to_wstring(whip_names.size()), kImgCounter, false});
    for (const auto& u : rtmp_urls) items.push_back({L"rtmp-app(" + u + L")", kImgApp, true});
    for (const auto& n : whip_names) items.push_back({L"whip-app(" + n + L")", kImgApp, true});
    return items;
}

int entry_image(int kind) {
    switch (kind) {
        case 1: case 3: return kImgSession;
        case 4: case 5: case 10: case 11: return kImgPlayer;
        case 8: case 9: return kImgPush;
        default: return kImgMedia;
    }
}

std::vector<TreeItem> rtmp_children(const RtmpDetails& d) {
    std::vector<TreeItem> items;
    // Without entries there are no children at all, not even the two attribute lines, so the item
    // stays childless. Entries of kind 0 get no line but still count here.
    if (d.entries.empty()) return items;
    items.push_back({L"media-attr(" + d.audio + L", " + d.video + L")", kImgMedia, false});
    items.push_back({L"rtmp-app(obj: " + d.object + L", rec: " + (d.recording ? L"yes" : L"no") +
                         L", gopsize: " + std::to_wstring(d.gop_size) + L", goptime: " + d.gop_time +
                         L", rate: " + d.rate + L", time: " + d.age + L", " + d.pool + L")",
                     kImgSession, false});
    for (const auto& e : d.entries)
        if (e.kind != 0) items.push_back({e.text, entry_image(e.kind), false});
    return items;
}

TreeItem whip_child(const WhipDetails& d) {
    return {L"whip-media(obj: " + d.object + L", audio codec: " + d.audio_codec + L", video codec: " + d.video_codec + L")",
            kImgMedia, false};
}

// A child item is copied as text, and a root is asked for its details. A root that already has
// children gives nothing, which keeps a second double click from adding the same children again.
TreeAction tree_action(const std::wstring& text, bool has_parent, bool has_child_items) {
    if (has_parent) return {TreeAction::kCopy, text};
    if (has_child_items || text.size() < 10) return {};
    // Takes the name from between the brackets: the prefix "rtmp-app(" has 9 characters and the
    // closing bracket is the tenth. "rtmp-app(live/a)" has 16, so 6 are taken from position 9:
    // "live/a". The counter lines start with "rtmp app" or "whip app", without the hyphen, and
    // fail both comparisons.
    std::wstring name = text.substr(9, text.size() - 10);
    if (text.compare(0, 8, L"rtmp-app") == 0) return {TreeAction::kRtmpDetails, name};
    if (text.compare(0, 8, L"whip-app") == 0) return {TreeAction::kWhipDetails, name};
    return {};
}

}  // namespace lumen_win

