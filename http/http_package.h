#pragma once
// One HTTP/1.x message, parsed from the wire or built for sending.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <ctime>
#include <string>

struct _tagHttpHead {
    std::string name;
    std::string value;
};

// A message owns its texts and, once handed one, its spilled body file (closed
// and deleted with the message). One thread at a time; even lookups change the
// stored header names (they are lowercased as they are compared).
class HttpPackage {
public:
    HttpPackage();
    virtual ~HttpPackage();
    HttpPackage(const HttpPackage&) = delete;
    HttpPackage& operator=(const HttpPackage&) = delete;
    // moves the body file too; the source is left without one
    HttpPackage(HttpPackage&& other) noexcept;
    HttpPackage& operator=(HttpPackage&& other) noexcept;

    void set_packType(bool request) { m_request = request; }
    void set_method(const std::string& v) { m_method.value = v; }
    void set_protocol(const std::string& v) { m_protocol.value = v; }
    void set_version(const std::string& v) { m_version.value = v; }
    void set_code(const std::string& v) { m_code.value = v; }
    void set_reason(const std::string& v) { m_reason.value = v; }
    // decoded path into url, the query into the parameter list
    void set_url(const std::string& target);
    void set_unknown(const std::string& name, const std::string& value);
    // Content-Length follows the body: an existing one is rewritten, never doubled
    void set_body(const std::string& body);
    void set_chunk(const std::string& chunk);
    void set_file(FILE* file, const std::string& path);
    void file_close();

    std::string get_method() const { return m_method.value; }
    std::string get_protocol() const { return m_protocol.value; }
    std::string get_version() const { return m_version.value; }
    std::string get_code() const { return m_code.value; }
    std::string get_reason() const { return m_reason.value; }
    std::string get_url(bool with_query) const;
    std::string get_param(const std::string& name) const;
    std::string get_value(const std::string& name);
    uint64_t get_length();
    const std::string& get_body() const { return m_body; }
    FILE* get_file() const { return m_file; }
    const std::string& get_file_path() const { return m_filePath; }
    const std::deque<std::string>& get_chunks() const { return m_chunks; }
    const std::list<_tagHttpHead>& get_headers() const { return m_headers; }
    const std::list<_tagHttpHead>& get_params() const { return m_params; }
    std::string get_header() const;
    std::string get_string() const;

    bool is_request() const { return m_request; }
    bool is_method(const std::string& m) const { return m_method.value == m; }
    bool is_get() const { return is_method("GET"); }
    bool is_head() const { return is_method("HEAD"); }
    bool is_post() const { return is_method("POST"); }
    bool is_put() const { return is_method("PUT"); }
    bool is_delete() const { return is_method("DELETE"); }
    bool is_options() const { return is_method("OPTIONS"); }
    bool is_trace() const { return is_method("TRACE"); }
    bool is_link() const { return is_method("LINK"); }
    bool is_unlink() const { return is_method("UNLINK"); }
    bool is_websocket() const { return m_upgrade && m_websocket; }
    bool is_http10() const { return m_version.value == "HTTP/1.0"; }
    // the peer ends the connection after this request: HTTP/1.0, or a
    // Connection header with the token "close"
    bool wants_close();
    bool valid_version() const { return m_version.value.find("HTTP/1") != std::string::npos; }
    bool is_chunked();
    bool has_param() const;
    bool has_param(const std::string& text) const;
    // the parser's body gate refused the body this head announced: it was
    // never read, and the connection's input after the head is unframed
    bool body_refused() const { return m_bodyRefused; }

    int send(int handle);
    void dump() {}

    bool parse_firstLine(std::string& line);
    bool parse_hdr(std::string head);

protected:
    // moves decoded chunks into its spill file
    friend class HttpParse;

    bool m_request{true};
    bool m_upgrade{false};
    bool m_websocket{false};
    _tagHttpHead m_method{"method", ""};
    _tagHttpHead m_protocol{"protocol", ""};
    _tagHttpHead m_version{"version", ""};
    _tagHttpHead m_url{"url", ""};
    std::list<_tagHttpHead> m_params;
    _tagHttpHead m_code{"code", ""};
    _tagHttpHead m_reason{"reason", ""};
    std::list<_tagHttpHead> m_headers;
    FILE* m_file{nullptr};
    std::string m_filePath;
    std::string m_body;
    std::deque<std::string> m_chunks;
    bool m_bodyRefused{false};
};

class HttpRequest : public HttpPackage {
public:
    HttpRequest(const std::string& method, const std::string& target);
    ~HttpRequest() override = default;

    std::string getRequestContent() const { return m_content; }
    void setRequestContent(const std::string& content) { m_content = content; }
    int echoResponse(HttpPackage&) { return 0; }

private:
    std::string m_content;
};

class HttpResponse : public HttpPackage {
public:
    // close: the reply says "Connection: Close" also for HTTP/1.1
    explicit HttpResponse(const std::string& version, bool close = false);
    ~HttpResponse() override = default;

    void init_ok(const std::string& code, const std::string& type, const std::string& length,
                 const std::string& origin);
    void init_ok(const std::string& type, const std::string& length, const std::string& origin) {
        init_ok("200", type, length, origin);
    }
    void init_failed(const std::string& code, const std::string& reason, const std::string& origin);
    // the same with a plain-text body of `length` bytes saying why
    void init_failed(const std::string& code, const std::string& reason, const std::string& origin, size_t length);
    void init_websocket(const std::string& accept, const std::string& protocol, const std::string& origin);
    // 204 to a CORS preflight: the methods the path serves, the request
    // headers a page may send, and Location readable by the page
    void init_preflight(const std::string& methods, const std::string& origin);

private:
    void add_cors(const std::string& origin);
    bool m_close{false};
};

// "%a, %d %b %Y %H:%M:%S GMT" of now, in English whatever the locale
std::string http_date();
// the same form for the time t
std::string http_date(time_t t);

// The path up to and including the "/" before its last component. The buffer
// is per thread, overwritten by the next call on the same thread.
const char* dir_up(const std::string& path);
