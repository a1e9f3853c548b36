// status, version and statistics
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/http_api.h"
#include "core/config.h"
#include "http/http_manager.h"
#include "http/http_session.h"
#include "rtmp/rtmp_manager.h"
#include "rtsp/rtsp_manager.h"
#include "sip/sip_manager.h"
#include "sip/sip_manager.h"
#include "srt/srt_manager.h"

// Reads the layout of __DATE__, "Mmm dd yyyy", by position: the year from the last four
// characters, the day from the two at offset 4. "Feb  3 2001" gives 2001-02-03; the day is padded
// with a blank there, which atoi skips.
std::string HTTPApi::version_text(const char* date, const char* time) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A null date counts as length 0, which keeps every later read away from the pointer and
    // prints 0000-00-00.
    const size_t n = date ? strlen(date) : 0;
    int year = n >= 4 ? atoi(date + n - 4) : 0;
    int day = n >= 6 ? atoi(std::string(date + 4, 2).c_str()) : 0;
    int month = 0;
    for (int i = 0; i < 12 && n; ++i)
        if (strstr(date, kMonths[i])) {
            month = i + 1;
            break;
        }
    char buf[64] = {0};
    snprintf(buf, sizeof(buf), "build time : %04d-%02d-%02d %s", year, month, day, time ? time : "");
    return buf;
}

int HTTPApi::version(HTTPSession* session, HttpPackage&) {
    // Built once, on the first call. The macros hold the time this source file was compiled, so a
    // build that recompiles only other files keeps the old stamp.
    static const std::string text = version_text(__DATE__, __TIME__);
    session->send_ok(text, "application/text");
    return 0;
}

// Ports and ssl flags come from the settings, "run" from the managers, so a port is listed even
// while its service is down.
int HTTPApi::status(HTTPSession* session, HttpPackage&) {
    try {
        Json::Value root;
        root["start_time"] = rtmpManager.get_starttime();
        root["rtmp"]["port"] = Config::mRtmpPort;
        root["rtmp"]["ssl"] = Config::mRtmpSSL;
        root["rtmp"]["run"] = rtmpManager.is_run();
        root["rtsp"]["port"] = Config::mRtspPort;
        root["rtsp"]["ssl"] = Config::mRtspSSL;
        root["rtsp"]["run"] = rtspManager.is_run();
        root["http"]["port"] = Config::mHttpPort;
        root["http"]["run"] = httpManager.is_run_http();
        root["https"]["port"] = Config::mHttpsPort;
        root["https"]["run"] = httpManager.is_run_https();
        root["srt"]["port"] = Config::mSrtPort;
        root["srt"]["run"] = srtManager.is_run();
        root["turn"]["port"] = Config::mTurnPort;
        root["turn"]["run"] = httpManager.is_run_turn();
        root["sip"]["port"] = Config::mSipPort;
        root["sip"]["ssl"] = Config::mSipSSL;
        // the user agent starts with the program when enabled and a failed
        // start ends the program, so enabled means running
        root["sip"]["run"] = sipManager.is_run();
        session->send_ok(root.toStyledString(), "application/json");
    } catch (const Json::LogicError& e) {
        session->send_failed("500", e.what());
    }
    return 0;
}

int HTTPApi::statistics(HTTPSession* session, HttpPackage& request) {
    // A true result ends the command here with nothing more sent.
    if (refuse_remote(session, request)) return 0;
    std::string body = rtmpManager.dump_info();
    // The dumps are joined with nothing in between, so any line break between two of them has to
    // come from the managers' own text.
    body += httpManager.dump_info();
    body += rtspManager.dump_info();
    body += srtManager.dump_info();
    body += sipManager.dump_info();
    session->send_ok(body, "text/plain;charset=utf8");
    return 0;
}
