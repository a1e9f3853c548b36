#pragma once
// Parsers of the RTSP header values the server and the pull client read
// (Transport, Session, WWW-Authenticate/Authorization) and the URL split of
// rtsp:// and rtsps:// addresses. Pure text functions, no state.
#include <cstdint>
#include <string>
#include <vector>

#include "rtsp/rtsp_package.h"

// status codes a Transport value can earn
constexpr int kRtspBadRequest = 400;
constexpr int kRtspUnsupportedTransport = 461;

struct rtsp_transport {
    // the pieces of the value split at ";", empty ones left out
    std::vector<std::string> pieces;
    // RTP/AVP/TCP; otherwise RTP/AVP or RTP/AVP/UDP
    bool tcp{false};
    bool multicast{false};
    // interleaved=a-b; -1 when not given
    int interleaved[2]{-1, -1};
    // client_port=p-q (p alone means p and p + 1); 0 when not given
    int client_port[2]{0, 0};
    bool has_client_port() const { return client_port[0] != 0; }
    bool has_interleaved() const { return interleaved[0] >= 0; }
};

// Reads a Transport value: 0; 400 when it is empty or names neither
// RTP/AVP/TCP nor RTP/AVP; 461 when a client_port is 0, above 65535 or not
// a number, or an interleaved channel is above 255 or not a number.
int rtsp_parse_transport(const std::string& value, rtsp_transport& out);
// "p" or "p-q" of decimal numbers within [lo, hi]; p alone gives q = p + 1,
// which must fit as well
bool rtsp_parse_pair(const std::string& text, int lo, int hi, int& first, int& second);
// the session id of a Session value: up to ";" (",timeout=" and the like
// are parameters), blanks around it removed
std::string rtsp_session_id(const std::string& value);

// The parts of rtsp://user:password@host:port/path?query.
struct rtsp_url {
    std::string scheme;    // "rtsp" or "rtsps"
    std::string user;
    std::string password;
    std::string host;      // without the port; IPv6 literals without brackets
    uint16_t port{554};
    std::string path;      // from the "/" after the authority, query included; "/" when none
    bool has_userinfo{false};

    // host[:port] as a connect target
    std::string hostport() const;
    // the URL without its user information
    std::string plain() const;
};
// false for another scheme, an empty host or a bad port
bool rtsp_split_url(const std::string& text, rtsp_url& out);
// the URL without "user:password@" (unchanged when it has none)
std::string rtsp_strip_userinfo(const std::string& text);

// 32 lower-case hexadecimal digits of the MD5 of the text
std::string rtsp_md5_hex(const std::string& text);
// name=value and name="value" items of an authentication header value after
// its scheme word, split at commas outside quotes; names keep their case
std::vector<rtsp_attr> rtsp_auth_params(const std::string& text);

// The credentials of a client and the challenge it answers.
struct rtsp_auth {
    bool enabled{false};
    std::string realm;
    std::string nonce;
    std::string user;
    std::string password;
    std::string opaque;
    std::string algorithm;
    // "auth" when the challenge offered it: then nc and cnonce go along
    std::string qop;
    std::string cnonce;
    uint32_t nc{0};

    // "Basic " + Base64 of user:password
    std::string basic_auth() const;
    // RFC 2617 Digest (RFC 2069 form without qop)
    std::string digest_auth(const std::string& method, const std::string& uri);
    // Digest once a nonce is known, Basic otherwise
    std::string auth_value(const std::string& method, const std::string& uri);
    // Takes a WWW-Authenticate value, parameters read by name: 1 Basic, 2
    // Digest (realm and nonce set), -1 another scheme, a Digest challenge
    // without realm or nonce, or an algorithm other than MD5.
    int challenge(const std::string& value);
};
