// The main dialog over the server itself: the configuration, the logger and
// the six services of the Linux build.
#include "win/dialog_entry.h"

#include <cstdio>
#include <ctime>

#include "core/config.h"
#include "core/files.h"
#include "core/log.h"
#include "core/restore.h"
#include "http/http_manager.h"
#include "hub/rtmp_application.h"
#include "im/im_manager.h"
#include "net/address.h"
#include "rtmp/rtmp_manager.h"
#include "rtsp/rtsp_manager.h"
#include "sip/sip_manager.h"
#include "srt/srt_manager.h"
#include "win/dialog_config.h"
#include "win/dialog_win.h"

using namespace lumen_win;

namespace {

// the narrow texts of the services are in the ANSI code page
std::wstring ansi_wide(const std::string& s) {
    // A zero length is an error to the conversion call, so empty text is answered before it.
    if (s.empty()) return {};
    // The first call only measures and the second fills. With an explicit length no terminator is
    // counted, so the string holds exactly n characters: the four bytes "a\xE9b1" give n = 4 under
    // code page 1252, while a double-byte page can give fewer characters than bytes.
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

// The way back for names the listing handed out through ansi_wide. Characters the ANSI code page
// lacks are replaced without notice, since both default-character arguments are null, so such a
// name no longer matches the original.
std::string wide_ansi(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

// Joins the dialog model to the global Config and logger. Its only own state is the log
// subscription, which open fills in and close takes back, so the two calls belong in pairs on the
// same object.
class ServerHost : public DialogHost {
public:
    DialogSettings current_settings() override {
        DialogSettings s;
        s.port[kRtmpPort] = Config::mRtmpPort;
        s.port[kRtspPort] = Config::mRtspPort;
        s.port[kHttpPort] = Config::mHttpPort;
        s.port[kHttpsPort] = Config::mHttpsPort;
        s.port[kTurnPort] = Config::mTurnPort;
        s.port[kSrtPort] = Config::mSrtPort;
        s.port[kSipPort] = Config::mSipPort;
        s.port[kImsPort] = Config::mImTcpPort;
        s.on[kRtspOn] = Config::mRtspEnable;
        s.on[kHttpOn] = Config::mHttpEnable;
        s.on[kHttpsOn] = Config::mHttpSSL;
        s.on[kTurnOn] = Config::mTurnEnable.load();
        s.on[kSrtOn] = Config::mSrtEnable;
        s.on[kSipOn] = Config::mSipEnable;
        s.on[kImsOn] = Config::mImsEnable;
        return s;
    }
    // Counterpart of current_settings, with the same eight ports and seven switches; RTMP has a
    // port but no switch. A setting added to one must be added to the other, or the dialog shows a
    // value it does not keep.
    void store_settings(const DialogSettings& s) override {
        Config::set_srtport(s.port[kSrtPort]);
        Config::set_rtmpport(s.port[kRtmpPort]);
        Config::set_rtspport(s.port[kRtspPort]);
        Config::set_imtcpport(s.port[kImsPort]);
        Config::set_turnport(s.port[kTurnPort]);
        Config::set_httpport(s.port[kHttpPort]);
        Config::set_httpsport(s.port[kHttpsPort]);
        Config::mSipPort = s.port[kSipPort];
        Config::mSrtEnable = s.on[kSrtOn];
        Config::mSipEnable = s.on[kSipOn];
        Config::mImsEnable = s.on[kImsOn];
        Config::mRtspEnable = s.on[kRtspOn];
        Config::mTurnEnable = s.on[kTurnOn];
        Config::mHttpEnable = s.on[kHttpOn];
        Config::mHttpSSL = s.on[kHttpsOn];
    }
    void write_config(const std::vector<ConfigWrite>& writes) override {
        // A missing config.xml is passed over silently; the message appears only when the file
        // exists and rewriting it returned false.
        if (Ferrolite::exists_file("config.xml") && !write_config_elements("config.xml", writes))
            log_info("config.xml was not rewritten");
    }
    DialogSettings reload_config() override {
        Config::loadConfig();
        return current_settings();
    }
    void restore_config() override {
        // Config is read again only when the restore reports success; otherwise the values in
        // memory stay as they are.
        if (Ferrolite::restore_rotation("")) Config::loadConfig();
    }
    void remove_apicall() override {
        if (Ferrolite::exists_file("apicall.xml")) Ferrolite::delete_file("apicall.xml");
    }
    std::wstring local_time_text() override {
        wchar_t buf[32];
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_s(&tm, &t);
        // The result is 19 characters, as in "2024-01-05 09:03:07", which fits the buffer with its
        // terminator.
        std::wcsftime(buf, 32, L"%Y-%m-%d %H:%M:%S", &tm);
        return buf;
    }
    std::wstring local_addresses() override { return ansi_wide(Ferrolite::get_all_host()); }
    // The date and time are those of compiling this source file, so rebuilding other files alone
    // leaves the text unchanged.
    std::string build_time_text() override { return lumen_win::build_time_text(__DATE__, __TIME__); }
    // The text goes in as an argument, not as the format, so a percent sign in it is printed as it
    // stands. The leading :: is needed because this member hides the global function.
    void log_info(const std::string& text) override { ::log_info("%s", text.c_str()); }
    void open(LogSink sink, void* user) override {
        rtmpManager.inital();
        Ferrolite::Log.set_path((Ferrolite::get_work_path(true) + "log").c_str());
        // The record is complete before it is registered, and it is registered before the logger
        // starts, so the sink is in place for the first lines the running logger delivers.
        m_proc.user = user;
        m_proc.callback = sink;
        Ferrolite::Log.add_proc(m_proc);
        Ferrolite::Log.start();
    }
    void close() override {
        // Undoes open in an order of its own: the logger stops before its subscriber is removed,
        // and the RTMP manager is released last.
        Ferrolite::Log.stop();
        Ferrolite::Log.del_proc(m_proc);
        rtmpManager.unInital();
    }

private:
    Ferrolite::_tagLogProc m_proc;
};

class ServerListing : public StreamListing {
public:
    std::vector<std::wstring> rtmp_urls() override { return wide_all(rtmpManager.get_all_application()); }
    std::vector<std::wstring> whip_names() override { return wide_all(httpManager.get_all_application()); }
    RtmpDetails rtmp_details(const std::wstring& url) override {
        // One query supplies all the fields below, so they describe the same answer from the
        // manager.
        rtmp_app_info info = rtmpManager.get_all_session(wide_ansi(url));
        RtmpDetails d;
        d.audio = ansi_wide(info.audio.info(false));
        d.video = ansi_wide(info.video.info(false));
        d.object = address_text(info.app);
        d.recording = info.record;
        d.gop_size = int(info.gop_frames);
        d.gop_time = std::to_wstring(info.gop_duration);
        d.rate = ansi_wide(info.rate);
        d.age = ansi_wide(info.duration);
        d.pool = ansi_wide(info.task);
        for (const rtmp_node& n : info.nodes) d.entries.push_back({n.type, ansi_wide(n.info)});
        return d;
    }
    WhipDetails whip_details(const std::wstring& name) override {
        whip_app_info info = httpManager.get_all_session(wide_ansi(name));
        // the record names no codecs yet: those parts stay empty
        WhipDetails d;
        d.object = address_text(info.application);
        return d;
    }

private:
    // Accepts any range whose elements convert to std::string and keeps its order.
    template <class List>
    static std::vector<std::wstring> wide_all(const List& list) {
        std::vector<std::wstring> out;
        for (const auto& s : list) out.push_back(ansi_wide(s));
        return out;
    }
    // Prints the pointer's value as an identifying text and never reads through it.
    static std::wstring address_text(const void* p) {
        wchar_t buf[32];
        std::swprintf(buf, 32, L"%p", p);
        return buf;
    }
};

// The manager is captured by reference, so it must outlive the table. Nothing starts here: start
// or stop runs when the entry is called, and its narrow reply is widened for the dialog.
template <class Manager>
ServiceEntry entry(Manager& m) {
    return {[&m] { return ansi_wide(m.start()); }, [&m] { return ansi_wide(m.stop()); }};
}

}  // namespace

// The host and listing live on this stack frame and are lent by reference, which holds because
// run_dialog returns only after the dialog has ended. The table is moved in, so it must not be
// used here afterwards.
int run_main_dialog(const std::wstring& cmdline) {
    ServerHost host;
    ServerListing listing;
    ServiceTable services;
    // Each assignment names its slot, so the order of these lines does not matter.
    services[kImService] = entry(imManager);
    services[kSrtService] = entry(srtManager);
    services[kHttpService] = entry(httpManager);
    services[kRtspService] = entry(rtspManager);
    services[kSipService] = entry(sipManager);
    services[kRtmpService] = entry(rtmpManager);
    return run_dialog(cmdline, host, std::move(services), listing);
}
