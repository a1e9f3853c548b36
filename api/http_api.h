#pragma once
// The management commands under "/api/": one static handler per command, each
// answering exactly once through the session that carried the request.
#include <string>

class HTTPSession;
class HttpPackage;

class HTTPApi {
public:
    virtual ~HTTPApi() = default;

    using handler_t = int (*)(HTTPSession* session, HttpPackage& request);
    struct command {
        const char* word;  // matched as a substring of the path
        handler_t handler;
    };

    // Runs the first command whose word occurs in the path: 0 when one ran
    // (it has answered), kNoCommand when none did (nothing sent).
    static int process(const std::string& path, HTTPSession* session, HttpPackage& request);
    // the command that process would run for a path; nullptr when none
    static const command* match(const std::string& path);
    // the table in matching order
    static const command* commands(size_t& count);

    // Local-only commands call this first: true when it refused the request
    // (403 sent): a peer that is not this machine, a foreign Origin (GET as
    // well as POST: an echoed Origin lets any site read the answer) or a Host
    // that could be a rebound name.
    static bool refuse_remote(HTTPSession* session, HttpPackage& request);
    // a Host header a page of this machine can carry: numeric address,
    // "localhost", this machine's name or a configured nat/centre address
    static bool trusted_host(const std::string& host);
    // request text fit for one log line: control characters escaped
    static std::string log_text(const std::string& text);

    // "build time : YYYY-MM-DD HH:MM:SS" from compiler-style date and time
    static std::string version_text(const char* date, const char* time);
    // a WHIP listing entry "app/stream" as its two parts; false when not one
    static bool whip_split(const std::string& url, std::string& app, std::string& name);
    // the directory word below "rec" for a "vhost" parameter or a Host
    // header; false when it is malformed or would leave the directory
    static bool rec_host(const std::string& vhost, const std::string& host, std::string& out);
    // the part after "/api/vod" has a ".." segment ("/" and "\\" both separate)
    static bool vod_escapes(const std::string& path);

    static int status(HTTPSession* session, HttpPackage& request);
    static int stream(HTTPSession* session, HttpPackage& request);
    static int whiplist(HTTPSession* session, HttpPackage& request);
    static int reclist(HTTPSession* session, HttpPackage& request);
    static int vodlist(HTTPSession* session, HttpPackage& request);
    static int policy(HTTPSession* session, HttpPackage& request);
    static int get_policy(HTTPSession* session, HttpPackage& request);
    static int set_policy(HTTPSession* session, HttpPackage& request);
    static int config(HTTPSession* session, HttpPackage& request);
    static int get_config(HTTPSession* session, HttpPackage& request);
    static int set_config(HTTPSession* session, HttpPackage& request);
    static int ipblack(HTTPSession* session, HttpPackage& request);
    static int get_ipblack(HTTPSession* session, HttpPackage& request);
    static int set_ipblack(HTTPSession* session, HttpPackage& request);
    static int gb28181(HTTPSession* session, HttpPackage& request);
    static int get_gb28181(HTTPSession* session, HttpPackage& request);
    static int set_gb28181(HTTPSession* session, HttpPackage& request);
    static int forward(HTTPSession* session, HttpPackage& request);
    static int version(HTTPSession* session, HttpPackage& request);
    static int statistics(HTTPSession* session, HttpPackage& request);
};
