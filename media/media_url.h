#pragma once
#include <string>

// A stream address split into its parts. The stream key is app + "/" + stream;
// a valid stream URL has exactly two path levels.
struct media_url {
    std::string scheme;
    std::string user;
    std::string password;
    std::string address;  // host with optional port; IPv6 in brackets
    std::string app;
    std::string stream;
    std::string params;   // text after "?"

    media_url() = default;
    // Fields the grammar does not reach stay empty; test `stream` or use parse().
    explicit media_url(const std::string& url);
    ~media_url() = default;

    // Fields reached by the grammar are overwritten; true for a valid stream URL.
    bool parse(const std::string& url);

    bool is_rec() const;
    std::string host() const;
    std::string port() const;

    // Both lower-case `scheme` in place unless the RTMP NAT address is set.
    std::string rtmp_tcurl();
    std::string rtmp_url();

    std::string rtsp_url() const;
    std::string srt_url() const;

    // Recording file path: "/rec/" + host + "/" + rest of `path`; `host` is
    // rewritten to its directory word. Empty when the Host text is not a host.
    static std::string rec_url(std::string& host, std::string& path);
    // Live file path: host directory word + `path`; empty when refused.
    static std::string file_url(std::string& host, std::string& path);
    // RTMP URL of a stream requested over HTTP; `host` loses its port and
    // `path` its suffix.
    static std::string rtmp_url(std::string& host, std::string& path, const std::string& suffix);
    // `host` without its port, stored back and returned.
    static std::string host_url(std::string& host);
    // HTTP(S) URL of a host-prefixed file path; `url` takes the result.
    static std::string http_url(bool ssl, std::string& url, const std::string& prefix);
    // HTTP(S) or WebSocket FLV URL of an RTMP URL; `url` takes the result
    // without the suffix. Empty on failure.
    static std::string flv_url(bool ssl, std::string& url, bool websocket, const std::string& suffix);
};

// `apps` is a comma-separated list of application names; empty places no limit.
bool rtmp_valid_url(const std::string& url, const std::string& apps);
bool is_rtmps_url(const std::string& url);
bool rtmp_valid_tcurl(const std::string& tcurl);
// Whether a stream name can be a file name of its own under `live/`: the
// HLS, DASH and record outputs name the stream's directory with it, whole,
// so it must keep within the file system's name limit.
bool stream_name_fits_file(const std::string& stream);
bool rtmp_parse_path(const std::string& url, std::string& key);
bool rtmp_parse_url(const std::string& url, std::string& tcurl, std::string& stream);
bool rtmp_parse_tcurl(const std::string& tcurl, std::string& scheme, std::string& host, std::string& app);
void rtmp_parse_param(std::string& url, std::string& params);
std::string to_live_url(const std::string& url);
void host_port(std::string& host, int port);
void ansi_host_port(std::string& host, int port);

