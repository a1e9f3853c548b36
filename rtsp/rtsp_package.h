#pragma once
// One RTSP request or response: first line, header fields, body, with the
// text form and the lookups the server and the pull client use. Pure data:
// no socket, no session, no stream.
#include <cstdint>
#include <string>
#include <vector>

class RTSPSession;

// A name/value pair: header field, query parameter, first-line element.
struct rtsp_attr {
    std::string name;
    std::string value;

    rtsp_attr() = default;
    rtsp_attr(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    ~rtsp_attr() = default;
};

// Every byte of a percent sign and two hexadecimal digits becomes that byte;
// anything else (a lone or malformed "%", "+") stays as it is.
std::string rtsp_decode_url(const std::string& text);
// A byte below 0x20 or 0x7f: such a text never goes into a reply or an SDP.
bool rtsp_has_control(const std::string& text);
// text split at the first sep: false when either is empty or sep is absent
bool rtsp_key_value(const std::string& text, const std::string& sep, std::string& name, std::string& value);
// Appends the query parameters after the first "?" of a raw URL, split at
// "&" and then at the first "=", names and values decoded once; a piece
// without "=" adds nothing. false when there is no "?".
bool rtsp_get_query(const std::string& raw_url, std::vector<rtsp_attr>& list);

class RTSPPackage {
public:
    RTSPPackage() = default;
    virtual ~RTSPPackage() = default;

    void set_type(bool request) { m_type = request; }
    void set_method(const std::string& v) { m_method = {"method", v}; }
    void set_protocol(const std::string& v) { m_protocol = {"protocol", v}; }
    void set_version(const std::string& v) { m_version = {"version", v}; }
    void set_status(const std::string& v) { m_status = {"status", v}; }
    void set_reason(const std::string& v) { m_reason = {"reason", v}; }
    // The URL as received: split at its first "?", the path and each query
    // name and value are decoded once. The raw text is kept beside them.
    void set_url(const std::string& raw);
    // a URL to send as it is (query included, nothing decoded)
    void set_url_text(const std::string& text) {
        m_raw_url = text;
        m_url = {"url", text};
        m_query.clear();
    }
    // appends; nothing when the name or the value is empty
    void set_field(const std::string& name, const std::string& value);
    void set_body(const std::string& body) { m_body = body; }

    std::string get_method() const { return m_method.value; }
    std::string get_protocol() const { return m_protocol.value; }
    std::string get_version() const { return m_version.value; }
    std::string get_status() const { return m_status.value; }
    std::string get_reason() const { return m_reason.value; }
    std::string get_body() const { return m_body; }
    // the decoded path, with the query rebuilt from the decoded pairs when asked
    std::string get_url(bool with_query) const;
    // the URL exactly as it came on the request line, query included
    const std::string& get_raw_url() const { return m_raw_url; }
    // the decoded path holds a control byte (a request to answer 400)
    bool bad_url() const { return rtsp_has_control(m_url.value); }
    // first field of that name, ASCII case ignored; empty when none
    std::string get_field(const std::string& name) const;
    // first query parameter of exactly that name; empty when none
    std::string get_query(const std::string& name) const;
    const std::vector<rtsp_attr>& fields() const { return m_fields; }
    const std::vector<rtsp_attr>& query() const { return m_query; }
    // Content-Length read leniently (leading blanks, a sign, digits); 0 when absent
    long get_length() const;
    // Content-Length read strictly: 0 and the length (0 when absent); -1 for a
    // value that is not a plain decimal number or fields that disagree
    int content_length(int64_t& length) const;
    // the status as a number, -1 when it is not one
    int status_code() const;

    bool is_request() const { return m_type; }
    bool is_method(const std::string& m) const { return m_method.value == m; }
    bool is_options() const { return is_method("OPTIONS"); }
    bool is_announce() const { return is_method("ANNOUNCE"); }
    bool is_description() const { return is_method("DESCRIBE"); }
    bool is_setup() const { return is_method("SETUP"); }
    bool is_record() const { return is_method("RECORD"); }
    bool is_play() const { return is_method("PLAY"); }
    bool is_pause() const { return is_method("PAUSE"); }
    bool is_teardown() const { return is_method("TEARDOWN"); }
    bool is_getParaMeter() const { return is_method("GET_PARAMETER"); }
    bool is_setParaMeter() const { return is_method("SET_PARAMETER"); }

    // first line and header block ending in the blank line; the body is the
    // sender's to append. The URL printed is the decoded path alone.
    std::string to_string(bool first_line_only = false) const;
    int send(int64_t) { return 1; }
    void dump() {}

protected:
    bool m_type{true};
    rtsp_attr m_method{"method", ""};
    rtsp_attr m_protocol{"protocol", ""};
    rtsp_attr m_version{"version", ""};
    rtsp_attr m_url{"url", ""};
    std::vector<rtsp_attr> m_query;
    rtsp_attr m_status{"status", ""};
    rtsp_attr m_reason{"reason", ""};
    std::vector<rtsp_attr> m_fields;
    std::string m_body;
    std::string m_raw_url;
};

class RTSPRequest : public RTSPPackage {
public:
    RTSPRequest() { set_type(true); }
    ~RTSPRequest() override = default;
    std::string getRequestContent() const { return m_content; }
    int echoResponse(RTSPPackage*) { return 0; }

private:
    std::string m_content;
};

class RTSPResponse : public RTSPPackage {
public:
    explicit RTSPResponse(RTSPSession* session = nullptr) : m_session(session) { set_type(false); }
    ~RTSPResponse() override = default;

    // "RTSP/1.0 200 OK", then Server and CSeq (no CSeq line for an empty one)
    void init_ok(const std::string& cseq);
    void init_failed(const std::string& status, const std::string& reason, const std::string& cseq);
    RTSPSession* session() const { return m_session; }

    int processGet(RTSPPackage*) { return 1; }
    int processPost(RTSPPackage*) { return 1; }
    int processDelete(RTSPPackage*) { return 1; }
    int processPut(RTSPPackage*) { return 0; }
    int processHead(RTSPPackage*) { return 0; }
    int process(RTSPPackage*) { return 0; }

private:
    RTSPSession* m_session;
    std::string m_content;
};
