// The main dialog's rules without a window: ports, config.xml elements,
// command-line words, start order with roll-back, summary, log queue, tree.
#include "win/dialog_model.h"

#include <gtest/gtest.h>

#include <thread>

using namespace lumen_win;

namespace {

// Records what the model asks of its host. The optionals tell "never called" from "called with
// default values", which the tests for refused input depend on.
struct FakeHost : DialogHost {
    DialogSettings shown{};
    std::optional<DialogSettings> stored;
    std::optional<std::vector<ConfigWrite>> written;
    std::optional<DialogSettings> reloaded;  // what config.xml gives back; stored values when unset
    int restores = 0, apicall_removed = 0, reloads = 0;
    std::vector<std::string> logged;

    DialogSettings current_settings() override { return shown; }
    void store_settings(const DialogSettings& s) override { stored = s; }
    void write_config(const std::vector<ConfigWrite>& w) override { written = w; }
    DialogSettings reload_config() override {
        ++reloads;
        // With reloaded unset this hands back the stored settings, as if config.xml had taken the
        // write unchanged. It needs an earlier store_settings, since an empty optional must not be
        // read.
        return reloaded ? *reloaded : *stored;
    }
    void restore_config() override { ++restores; }
    void remove_apicall() override { ++apicall_removed; }
    // A fixed time and fixed addresses let the tests compare whole status texts.
    std::wstring local_time_text() override { return L"2026-12-19 17:00:00"; }
    std::wstring local_addresses() override { return L"127.0.0.1;10.0.0.2"; }
    std::string build_time_text() override { return "build time : 2026-12-19 17:00:00"; }
    void log_info(const std::string& t) override { logged.push_back(t); }
};

// Each service records its calls in one shared journal: "+IM" started,
// "-IM" stopped; a service named in `fail` refuses to start.
struct Journal {
    // One list for all services, so a test can compare the order across them and not just the
    // number of calls.
    std::vector<std::wstring> calls;
    std::optional<ServiceId> fail;
    std::wstring why = L"bind 0.0.0.0:554 failed (10048)";

    // The functions point back to this journal, so it must outlive the model that gets the table.
    // fail and why are read at the call, not when the table is built.
    ServiceTable table() {
        ServiceTable t;
        for (int i = 0; i < kServiceCount; ++i) {
            ServiceId id = ServiceId(i);
            t[i].start = [this, id] {
                calls.push_back(std::wstring(L"+") + service_name(id));
                // An empty fail equals no service, so by default each start succeeds with an empty
                // text.
                return fail == id ? why : std::wstring();
            };
            t[i].stop = [this, id] {
                calls.push_back(std::wstring(L"-") + service_name(id));
                return std::wstring();
            };
        }
        return t;
    }
};

// Eight different ports, so one that lands in the wrong field shows up. The order is that of the
// port indexes, with sip (5060) before ims (9100).
DialogSettings all_on() {
    DialogSettings s;
    s.port = {1935, 554, 80, 443, 3478, 9000, 5060, 9100};
    s.on.fill(true);
    return s;
}

std::vector<std::wstring> calls(std::initializer_list<const wchar_t*> l) { return {l.begin(), l.end()}; }

}  // namespace

// Blanks and tabs around the number are dropped and leading zeros allowed, so "00080" is 80.
// Signs, inner blanks, hex, letters and digits of other scripts are refused, as is anything
// outside 1 to 65535; "000" fails because its value is 0.
TEST(DialogPorts, ParseAcceptsOnlyDecimalPortsAfterTrimmingBlanks) {
    struct Case {
        const wchar_t* text;
        int want;  // -1: refused
    } cases[] = {
        {L"1", 1},        {L"65535", 65535}, {L" 80 ", 80},     {L"\t443\t", 443}, {L"00080", 80},
        {L"0", -1},       {L"65536", -1},    {L"", -1},         {L"   ", -1},      {L"80abc", -1},
        {L"abc80", -1},   {L"8 0", -1},      {L"-1", -1},       {L"+80", -1},      {L"0x50", -1},
        {L"99999999999999999999", -1},       {L"\x0ff18\x0ff10", -1} /* full-width digits */,
        {L"000", -1},
    };
    for (const Case& c : cases) {
        auto p = parse_port(c.text);
        if (c.want < 0)
            EXPECT_FALSE(p.has_value()) << "'" << std::string(c.text, c.text + wcslen(c.text)) << "'";
        else
            EXPECT_EQ(p.value_or(0), c.want);
    }
}

// All fields are parsed before the first side effect. One bad text in any field must leave
// settings, config.xml and services untouched, and the button still offers the start.
TEST(DialogPorts, ABadFieldAnywhereStoresWritesAndStartsNothing) {
    const wchar_t* bad[] = {L"0", L"65536", L"", L"80abc"};
    for (int f = 0; f < kPortCount; ++f) {
        for (const wchar_t* text : bad) {
            // A new host, journal and model for each text, so no case sees what another left
            // behind.
            FakeHost host;
            Journal j;
            DialogModel m(host, j.table());
            DialogFields fields = fields_of(all_on());
            // Only this one field is spoilt; the others keep valid ports, so the refusal must come
            // from it.
            fields.port[f] = text;
            auto r = m.start(fields);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.message, kPortRangeMessage) << "field " << f;
            EXPECT_FALSE(host.stored || host.written || host.reloads) << "field " << f;
            EXPECT_TRUE(j.calls.empty());
            EXPECT_STREQ(m.button_text(), kStartText);
        }
    }
}

// Compares the whole list of writes, order included. RTMP has a port but no enable element. HTTPS
// has no section of its own: its port goes to sport and its switch to ssl, both under http.
TEST(DialogPorts, HighestPortAcceptedEverywhereAndConfigGetsTheParsedNumber) {
    FakeHost host;
    Journal j;
    DialogModel m(host, j.table());
    DialogFields fields;
    for (auto& p : fields.port) p = L"65535";
    // Blanks and the leading zero must be gone in config.xml: the expected text is "1935", built
    // from the number and not copied from the field.
    fields.port[kRtmpPort] = L"  01935 ";
    fields.on = {true, false, true, false, true, false, true};  // rtsp, https, srt, ims
    ASSERT_TRUE(m.start(fields).ok);
    ASSERT_TRUE(host.written);
    std::vector<ConfigWrite> want = {
        {"rtmp", "port", "1935"},     {"rtsp", "port", "65535"},   {"rtsp", "enable", "true"},
        {"http", "port", "65535"},    {"http", "enable", "false"}, {"http", "sport", "65535"},
        {"http", "ssl", "true"},      {"webrtc", "port", "65535"}, {"webrtc", "enable", "false"},
        {"srt", "port", "65535"},     {"srt", "enable", "true"},   {"ims", "tcpport", "65535"},
        {"ims", "enable", "true"},    {"sip", "port", "65535"},    {"sip", "enable", "false"},
        {"rtc", "port", "65535"},     {"rtc", "enable", "false"},
    };
    EXPECT_EQ(*host.written, want);
    ASSERT_TRUE(host.stored);
    EXPECT_EQ(host.stored->port[kRtmpPort], 1935);
    EXPECT_EQ(host.stored->on, fields.on);
}

// The line is split at blanks and the first known word decides; unknown words before it are passed
// over. A word must match as a whole, so "starting" and a quoted "start" do not count.
TEST(DialogCommandLine, WordsInAnyCaseFirstOneWins) {
    struct Case {
        const wchar_t* line;
        CommandWord want;
    } cases[] = {
        {L"", CommandWord::kNone},
        {L"start", CommandWord::kStart},
        {L"START", CommandWord::kStart},
        {L"sTaRt", CommandWord::kStart},
        {L"Restore", CommandWord::kRestore},
        {L"-x start", CommandWord::kStart},
        {L"x  restore", CommandWord::kRestore},  // two blanks: an empty word between
        {L"restore start", CommandWord::kRestore},
        {L"start restore", CommandWord::kStart},
        {L"starting", CommandWord::kNone},
        {L"re store", CommandWord::kNone},
        {L"start ", CommandWord::kStart},
        {L"\"start\"", CommandWord::kNone},
        {L"tcp 80", CommandWord::kNone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(command_word(c.line), c.want) << std::string(c.line, c.line + wcslen(c.line));
}

// The result says whether a start is due. "RESTORE" counts as one too, after the saved
// configuration has been put back.
TEST(DialogCommandLine, RestorePutsTheSavedConfigurationBackStartDoesNot) {
    struct Case {
        const wchar_t* line;
        bool due;
        int restores;
    } cases[] = {{L"start", true, 0}, {L"RESTORE", true, 1}, {L"other", false, 0}, {L"", false, 0}};
    for (const Case& c : cases) {
        FakeHost host;
        Journal j;
        DialogModel m(host, j.table());
        EXPECT_EQ(m.apply_command_line(c.line), c.due);
        EXPECT_EQ(host.restores, c.restores);
        EXPECT_TRUE(j.calls.empty());  // the start itself is the delayed one
    }
}

// Services start in the order IM, SRT, HTTP, RTSP, SIP, RTMP. After a failure those already up are
// stopped in a fixed order, IM, SRT, SIP, HTTP, RTSP, which is not the start order reversed. The
// one that failed gets no stop call of its own.
TEST(DialogStart, EachFailingServiceRollsBackWhatStartedBeforeIt) {
    struct Case {
        ServiceId fail;
        std::vector<std::wstring> calls;
        const wchar_t* prefix;
    } cases[] = {
        {kImService, calls({L"+IM"}), L"启动 IM 失败: "},
        {kSrtService, calls({L"+IM", L"+SRT", L"-IM"}), L"启动 SRT 失败: "},
        {kHttpService, calls({L"+IM", L"+SRT", L"+HTTP", L"-IM", L"-SRT"}), L"启动 HTTP 失败: "},
        {kRtspService, calls({L"+IM", L"+SRT", L"+HTTP", L"+RTSP", L"-IM", L"-SRT", L"-HTTP"}), L"启动 RTSP 失败: "},
        {kSipService, calls({L"+IM", L"+SRT", L"+HTTP", L"+RTSP", L"+SIP", L"-IM", L"-SRT", L"-HTTP", L"-RTSP"}),
         L"启动 SIP 失败: "},
        {kRtmpService,
         calls({L"+IM", L"+SRT", L"+HTTP", L"+RTSP", L"+SIP", L"+RTMP", L"-IM", L"-SRT", L"-SIP", L"-HTTP", L"-RTSP"}),
         L"启动 RTMP 失败: \r\n"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        Journal j;
        j.fail = c.fail;
        DialogModel m(host, j.table());
        auto r = m.start(fields_of(all_on()));
        EXPECT_FALSE(r.ok);
        // The text for the user is a prefix per service plus the reason its start function
        // returned; for RTMP a line break stands between the two.
        EXPECT_EQ(r.message, c.prefix + j.why);
        EXPECT_EQ(j.calls, c.calls) << "failing " << c.fail;
        EXPECT_FALSE(m.running());
        EXPECT_STREQ(m.button_text(), kStartText);
        EXPECT_EQ(m.status_text(), kWelcomeText);
        // apicall.xml is removed only once all services are up.
        EXPECT_EQ(host.apicall_removed, 0);
        // the config was rewritten all the same
        EXPECT_TRUE(host.written);
        // a stop after the failed start stops nothing that rolled back
        j.calls.clear();
        m.stop_all();
        // RTMP's stop is called whether it runs or not; the others are stopped only while marked
        // as running.
        EXPECT_EQ(j.calls, calls({L"-RTMP"}));
    }
}

// SRT is off, so it appears neither among the starts nor in the roll-back after RTSP fails. SIP
// and RTMP are not reached.
TEST(DialogStart, DisabledServicesAreNeitherStartedNorRolledBack) {
    FakeHost host;
    Journal j;
    j.fail = kRtspService;
    DialogModel m(host, j.table());
    DialogSettings s = all_on();
    s.on[kSrtOn] = false;
    s.on[kHttpOn] = false;  // HTTP still runs: HTTPS is on
    m.start(fields_of(s));
    EXPECT_EQ(j.calls, calls({L"+IM", L"+HTTP", L"+RTSP", L"-IM", L"-HTTP"}));
}

TEST(DialogStart, SwitchesReadBackFromConfigDecideWhatRuns) {
    // the services follow config.xml as loaded after the write, not the boxes
    FakeHost host;
    Journal j;
    DialogModel m(host, j.table());
    // The boxes ask for everything, the reloaded file for HTTPS alone. HTTP starts because it also
    // serves HTTPS, and RTMP starts because it has no switch.
    DialogSettings back = all_on();
    back.on.fill(false);
    back.on[kHttpsOn] = true;
    host.reloaded = back;
    ASSERT_TRUE(m.start(fields_of(all_on())).ok);
    EXPECT_EQ(j.calls, calls({L"+HTTP", L"+RTMP"}));
    j.calls.clear();
    m.stop_all();
    EXPECT_EQ(j.calls, calls({L"-RTMP", L"-HTTP"}));
}

// Follows one model through start, repeated start, stop and repeated stop; the steps build on each
// other, so their order matters.
TEST(DialogStart, SuccessRunsAndStopAllStopsOnceThenOnlyRtmpAgain) {
    FakeHost host;
    Journal j;
    DialogModel m(host, j.table());
    auto r = m.start(fields_of(all_on()));
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(m.running());
    EXPECT_STREQ(m.button_text(), kStopText);
    EXPECT_EQ(host.apicall_removed, 1);
    // A fatal check, because the next line reads the first element.
    ASSERT_EQ(host.logged.size(), 1u);
    EXPECT_EQ(host.logged[0], "build time : 2026-12-19 17:00:00");
    EXPECT_EQ(m.tray_state().tip, kTipRunning);
    EXPECT_TRUE(m.tray_state().animated);

    // a second start while running changes nothing
    j.calls.clear();
    // A start while running reports success without calling a service again.
    EXPECT_TRUE(m.start(fields_of(all_on())).ok);
    EXPECT_TRUE(j.calls.empty());

    m.stop_all();
    // RTMP goes first, then IM, SIP, SRT, HTTP, RTSP. Here SIP comes before SRT, unlike in the
    // roll-back after a failed start.
    EXPECT_EQ(j.calls, calls({L"-RTMP", L"-IM", L"-SIP", L"-SRT", L"-HTTP", L"-RTSP"}));
    EXPECT_EQ(host.logged.back(), "the admin stop service.");
    EXPECT_STREQ(m.button_text(), kStartText);
    EXPECT_EQ(m.status_text(), kWelcomeText);
    TrayState t = m.tray_state();
    EXPECT_EQ(t.icon, kIconStopped);
    EXPECT_FALSE(t.animated);
    EXPECT_EQ(t.tip, kTipStopped);

    // the exit's stop after a manual one
    j.calls.clear();
    m.stop_all();
    // The first stop cleared the marks of the other five, so only RTMP's unconditional stop is
    // left.
    EXPECT_EQ(j.calls, calls({L"-RTMP"}));
}

// RTMP is listed even with all switches off. The others follow in the order rtsp, http, https,
// turn, srt, ims, sip, each only if switched on; ims stands before sip here, while in the arrays
// it comes after.
TEST(DialogSummary, ListsEnabledServicesWithTheReloadedPorts) {
    DialogSettings none = all_on();
    none.on.fill(false);
    DialogSettings some = all_on();
    some.on = {false, false, true, false, false, true, true};  // https, sip, ims
    struct Case {
        DialogSettings s;
        const wchar_t* want;
    } cases[] = {
        {none, L"服务器启动成功! [ 时间:T ]\r\n[ IP 地址:A,  rtmp 端口:1935 ]"},
        {some, L"服务器启动成功! [ 时间:T ]\r\n[ IP 地址:A,  rtmp 端口:1935 ,  https 端口:443 ,  ims 端口:9100 "
               L",  sip.gb28181 端口:5060 ]"},
        {all_on(), L"服务器启动成功! [ 时间:T ]\r\n[ IP 地址:A,  rtmp 端口:1935 ,  rtsp 端口:554 ,  http 端口:80 "
                   L",  https 端口:443 ,  turn.tcp 端口:3478 ,  srt 端口:9000 ,  ims 端口:9100 ,  sip.gb28181 端口:5060 ]"},
    };
    for (const Case& c : cases) EXPECT_EQ(start_summary(L"T", L"A", c.s), c.want);

    FakeHost host;
    Journal j;
    DialogModel m(host, j.table());
    DialogSettings back = none;
    // The fields say 1935 and the reloaded settings 1940. The status must show 1940, the port the
    // services were started with.
    back.port[kRtmpPort] = 1940;  // config.xml had its own idea
    host.reloaded = back;
    ASSERT_TRUE(m.start(fields_of(all_on())).ok);
    EXPECT_EQ(m.status_text(), L"服务器启动成功! [ 时间:2026-12-19 17:00:00 ]\r\n[ IP 地址:127.0.0.1;10.0.0.2,  rtmp 端口:1940 ]");
}

TEST(DialogLog, QueueKeepsTheNewest500OldestFirst) {
    LogQueue q;
    // 1203 lines into a queue of 500: the oldest 703, numbers 0 to 702, are dropped, so 703 is the
    // first left and 1202 the last.
    for (int i = 0; i < 1203; ++i) q.push(std::to_wstring(i));
    EXPECT_EQ(q.size(), 500u);
    auto lines = q.take();
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front(), L"703");
    EXPECT_EQ(lines.back(), L"1202");
    // take empties the queue and leaves it usable; the next push starts a new batch.
    EXPECT_EQ(q.size(), 0u);
    q.push(L"next");
    EXPECT_EQ(q.take(), std::deque<std::wstring>{L"next"});
}

// Lines are lost whenever the writers outrun the drain, so the total depends on timing and only
// its limits can be tested.
TEST(DialogLog, WritersAndTheDrainMeetUnderTheLock) {
    LogQueue q;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&q, t] {
            for (int i = 0; i < 5000; ++i) q.push(std::to_wstring(t) + L":" + std::to_wstring(i));
        });
    size_t drained = 0;
    // Takes while the writers are still pushing; no batch may exceed the queue's limit.
    for (int k = 0; k < 200; ++k) {
        auto part = q.take();
        EXPECT_LE(part.size(), LogQueue::kMaxLines);
        drained += part.size();
    }
    // Joining first makes the last take final: no line can arrive after it.
    for (auto& w : writers) w.join();
    drained += q.take().size();
    // 4 writers with 5000 lines each push 20000, and none may come out twice.
    EXPECT_LE(drained, 20000u);
    // A line is dropped only when the queue is full, and a full queue stays full until it is
    // taken. So either nothing was lost or some take got 500 lines.
    EXPECT_GE(drained, 500u);
}

// A counter appears only for a kind that has streams. Both counters come before the first stream,
// then the rtmp items in the order given, then the whip items.
TEST(DialogTree, RootsCountersFirstThenOneItemPerStream) {
    struct Case {
        std::vector<std::wstring> rtmp, whip;
        std::vector<TreeItem> want;
    } cases[] = {
        {{}, {}, {}},
        {{L"live/cam"},
         {},
         {{L"rtmp application count is : 1", kImgCounter, false}, {L"rtmp-app(live/cam)", kImgApp, true}}},
        {{L"live/a", L"live/b"},
         {L"desk"},
         {{L"rtmp application count is : 2", kImgCounter, false},
          {L"whip application count is : 1", kImgCounter, false},
          {L"rtmp-app(live/a)", kImgApp, true},
          {L"rtmp-app(live/b)", kImgApp, true},
          {L"whip-app(desk)", kImgApp, true}}},
        {{}, {L"desk"}, {{L"whip application count is : 1", kImgCounter, false}, {L"whip-app(desk)", kImgApp, true}}},
    };
    for (const Case& c : cases) EXPECT_EQ(tree_roots(c.rtmp, c.whip), c.want);
}

// The action follows from the item's text and its place. A stream item at the root asks for
// details under the name between its brackets, which may be empty, and one that has children
// already does nothing. An item below another is copied with its whole text; counters and unknown
// texts do nothing.
TEST(DialogTree, DoubleClickActions) {
    struct Case {
        const wchar_t* text;
        bool parent, children;
        TreeAction::Kind kind;
        const wchar_t* name;
    } cases[] = {
        {L"rtmp-app(live/cam)", false, false, TreeAction::kRtmpDetails, L"live/cam"},
        {L"rtmp-app(live/cam)", false, true, TreeAction::kNothing, L""},  // details added once
        {L"whip-app(desk)", false, false, TreeAction::kWhipDetails, L"desk"},
        {L"whip-app()", false, false, TreeAction::kWhipDetails, L""},
        {L"rtmp application count is : 1", false, false, TreeAction::kNothing, L""},
        {L"media-attr(aac, h264)", true, false, TreeAction::kCopy, L"media-attr(aac, h264)"},
        {L"rtmp-app", false, false, TreeAction::kNothing, L""},
        {L"", false, false, TreeAction::kNothing, L""},
    };
    for (const Case& c : cases) {
        TreeAction a = tree_action(c.text, c.parent, c.children);
        EXPECT_EQ(a.kind, c.kind) << std::string(c.text, c.text + wcslen(c.text));
        EXPECT_EQ(a.name, c.name);
    }
}

TEST(DialogTree, StreamDetailsWithImagesByEntryKind) {
    RtmpDetails d;
    d.audio = L"aac 44100";
    d.video = L"h264 640x360";
    d.object = L"0x1234";
    d.recording = true;
    d.gop_size = 50;
    d.gop_time = L"2000";
    d.rate = L"1.2 Mbps";
    d.age = L"00:01:05";
    d.pool = L"pool: 3/64";
    // The stream's own fields are filled in by now, yet without entries not even its two heading
    // lines appear.
    EXPECT_TRUE(rtmp_children(d).empty());  // no address entry: nothing to show yet
    // Indexed by entry kind. Slot 0 is a filler that is not compared, because kind 0 makes no
    // child.
    int images[12] = {-1, kImgSession, kImgMedia, kImgSession, kImgPlayer, kImgPlayer,
                      kImgMedia, kImgMedia, kImgPush, kImgPush, kImgPlayer, kImgPlayer};
    for (int k = 0; k < 12; ++k) {
        d.entries.push_back({k, L"entry " + std::to_wstring(k)});
        if (k) {
            EXPECT_EQ(entry_image(k), images[k]) << k;
        }
    }
    // A kind outside the table still gets a child, with the media image.
    d.entries.push_back({42, L"unknown"});
    auto items = rtmp_children(d);
    // Two lines about the stream, kinds 1 to 11, and the unknown one: 14 in all. The check is
    // fatal because the lines below index into items.
    ASSERT_EQ(items.size(), 2u + 11u + 1u);  // kind 0 adds no child
    EXPECT_EQ(items[0], (TreeItem{L"media-attr(aac 44100, h264 640x360)", kImgMedia, false}));
    EXPECT_EQ(items[1], (TreeItem{L"rtmp-app(obj: 0x1234, rec: yes, gopsize: 50, goptime: 2000, rate: 1.2 Mbps, "
                                  L"time: 00:01:05, pool: 3/64)",
                                  kImgSession, false}));
    // After the two stream lines, kind 1 sits at index 2, hence 1 + k.
    for (int k = 1; k < 12; ++k) EXPECT_EQ(items[1 + k], (TreeItem{L"entry " + std::to_wstring(k), images[k], false}));
    EXPECT_EQ(items.back(), (TreeItem{L"unknown", kImgMedia, false}));

    // Empty details still give the full line, with nothing after each label.
    EXPECT_EQ(whip_child({}), (TreeItem{L"whip-media(obj: , audio codec: , video codec: )", kImgMedia, false}));
    EXPECT_EQ(whip_child({L"0xab", L"opus", L"H264"}).text, L"whip-media(obj: 0xab, audio codec: opus, video codec: H264)");
}

// The compiler's date pads a day below ten with a blank, as in "Jan  1 2027", and the result must
// have a zero there: 2027-01-01. The time is taken over unchanged.
TEST(DialogTitle, BuildTimeFromTheCompilerTexts) {
    struct Case {
        const char* date;
        const char* time;
        const char* want;
    } cases[] = {
        {"Dec 19 2026", "17:05:09", "build time : 2026-12-19 17:05:09"},
        {"Jan  1 2027", "00:00:00", "build time : 2027-01-01 00:00:00"},
        {"Sep 30 2025", "23:59:59", "build time : 2025-09-30 23:59:59"},
    };
    for (const Case& c : cases) EXPECT_EQ(build_time_text(c.date, c.time), c.want);
}
