#pragma once
// Blocking HTTP/1.1 client for the server's own outgoing calls: one
// connection per call, no reuse, no redirects, no content decoding.
#include <list>
#include <string>

#include "http/http_package.h"
#include "net/client_sock.h"

constexpr int kHttpCallNotOpened = 102;
constexpr int kHttpCallNotSent = 104;
constexpr int kHttpCallReadFailed = 105;
constexpr int kHttpCallBadResponse = 110;
constexpr int kHttpCallStatus = 2018;

// the transport of one call; TLS servers are verified by the client context
// (name or IP of the URL's host, sent as SNI for names)
class HTTPClient : public Ferrolite::CClientSock {
public:
    explicit HTTPClient(bool tls);
    ~HTTPClient() override;

    int handleClose() override { return 0; }
    int recv_data(const char*, int) override { return 0; }

    // 0 only for status "200"; 2018 (logged) for another status; else the http_call code
    // limit_ms bounds the whole call, silences included (0: kCallLimitMs,
    // with kReadTimeoutMs of silence ending it)
    static int call_get(const std::string& url, std::string& body, std::list<_tagHttpHead>* headers,
                        int limit_ms = 0);
    static int call_get(const std::string& url, HttpPackage& response, std::list<_tagHttpHead>* headers);
    // call_get for any method, with data as the request body
    static int call(const std::string& method, const std::string& url, const std::string& data, std::string& body,
                    std::list<_tagHttpHead>* headers, int limit_ms = 0);
    static int call_post(const std::string& url, const std::string& data, std::string& body,
                         std::list<_tagHttpHead>* headers);
    static int call_post(const std::string& url, const std::string& data, HttpPackage& response,
                         std::list<_tagHttpHead>* headers);
    static int call_delete(const std::string& url, std::string& body, std::list<_tagHttpHead>* headers);
    static int call_delete(const std::string& url, HttpPackage& response, std::list<_tagHttpHead>* headers);
    static int call_head(const std::string&, std::string&, std::list<_tagHttpHead>*) { return 0; }
    static int call_put(const std::string&, std::string&, std::list<_tagHttpHead>*) { return 0; }
    static int call_options(const std::string&, std::string&, std::list<_tagHttpHead>*) { return 0; }
    static int call_trace(const std::string&, std::string&, std::list<_tagHttpHead>*) { return 0; }
    static int call_link(const std::string&, std::string&, std::list<_tagHttpHead>*) { return 0; }
    static int call_unlink(const std::string&, std::string&, std::list<_tagHttpHead>*) { return 0; }

    // The whole body of a response: in memory, its chunks joined, or the
    // spilled file read back.
    static std::string body_of(const HttpPackage& response);

    // read time-out per wait, and the most a whole response may take
    static constexpr int kReadTimeoutMs = 3000;
    static constexpr int kCallLimitMs = 30000;

    // one receive of at most len bytes: 0 with len > 0, or the failure
    // (106 peer closed, 112 time-out, other codes errors)
    int read_some(char* buf, int& len, int timeout_ms);
};

// 0 a response was received and parsed completely; 2003 scheme; 102 not
// connected (or TLS verification failed) within 3000 ms; 104 not sent;
// 105 parsed, but the read ended by an error, time-out or close before the
// message was complete; 110 the bytes are not one complete response.
// by_close, when given, tells whether the body ran to the close (neither
// length nor chunks).
int http_call(const std::string& url, const std::string& method, const std::string& body, HttpPackage& response,
              const std::list<_tagHttpHead>* headers, int limit_ms = 0, bool* by_close = nullptr);
