/*
 * Drives the SIP gateway's request handling end to end: a real user agent listens on loopback UDP,
 * a raw socket plays the device, and the answers are checked as text. Events are handled on the
 * test's own thread: answer_within pulls them from the agent, hands them to the server and then
 * looks at the device's socket, so the server sees a request only while a test waits there.
 * Registering takes two steps, a refused REGISTER that yields a nonce and a second one that
 * answers it.
 */
#include "core/platform.h"
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "core/config.h"
#include "sip/sip_gb.h"
#include "sip/sip_manager.h"
#include "sip/sip_server.h"
#include "sip/sip_ua.h"

// The gateway's handlers on a real agent, driven by a raw UDP device.
namespace {

constexpr const char* kPlatform = "34020000002000000001";
constexpr const char* kDevice = "34020000001320000001";
constexpr const char* kRealm = "3402000000";
constexpr const char* kPasswd = "12345678";

struct NoCalls : SipAgent {
    std::vector<sip_call> invites;
    std::string start(const std::string&, uint16_t) override { return {}; }
    std::string stop() override { return {}; }
    std::string get_ip(const std::string&) override { return "127.0.0.1"; }
    int sip_call_start(const sip_call& c) override { invites.push_back(c); return 0; }
    int sip_call_stop(const sip_call&) override { return 0; }
};

struct NoMedia : SipMedia {
    int inital(const std::string&) override { return 0; }
    void unInital(const std::string&) override {}
    uint16_t get_rtp_port() override { return 30000; }
    void set_sdp(const std::string&, const std::string&) override {}
    bool timeout() override { return false; }
};

struct Peer {
    int fd;
    int port;
    Peer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the zeroed address lets the system choose a free port, which getsockname reads
        // back for the Via headers.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        // 5000 microseconds: recv gives up after 5 ms, so the waiting loop soon gets back to the
        // agent.
        timeval tv{0, 5000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(fd); }
    std::string recv_one() {
        char buf[70000];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    void send_to(int to, const std::string& s) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to));
        sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};

// The prefix is 8 characters, so "SIP/2.0 401 Unauthorized" is read from "401" on and gives 401. A
// request, or the empty string of a timeout, gives 0.
int status_of(const std::string& m) { return m.rfind("SIP/2.0 ", 0) == 0 ? std::atoi(m.c_str() + 8) : 0; }

std::string quoted(const std::string& m, const std::string& key) {
    size_t at = m.find(key + "=\"");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return m.substr(at, m.find('"', at) - at);
}

class SipGateway : public ::testing::Test {
protected:
    // The context must listen before ua_bound_port can tell which port it got, and the server is
    // attached with that port. The enable switch is static and shared by the whole program, so its
    // old value is kept for TearDown.
    void SetUp() override {
        saved_enable = Config::mSipEnable;
        Config::mSipEnable = true;
        c = sipua::ua_malloc();
        ASSERT_EQ(sipua::ua_init(c), 0);
        ASSERT_EQ(sipua::ua_listen_addr(c, sipua::ua_transport_udp, nullptr, 0, AF_INET, 0), 0);
        port = sipua::ua_bound_port(c);
        mgr.set_agent(&calls);
        mgr.set_media_factory([] { return new NoMedia; });
        ASSERT_TRUE(mgr.load_config_text(std::string("<gb28181><calltimeout>12</calltimeout><platforms><platform id=\"") +
                                         kPlatform + "\" devid=\"" + kDevice + "\" realm=\"" + kRealm +
                                         "\" passwd=\"" + kPasswd + "\"/></platforms></gb28181>"));
        srv.attach(c, static_cast<uint16_t>(port));
        srv.set_manager(&mgr);
    }
    void TearDown() override {
        // The server lets go of the context before it is quit. c is null when a test has already
        // quit it to read the closing log lines.
        srv.attach(nullptr, 0);
        if (c) sipua::ua_quit(c);
        mgr.reset_for_test();
        Config::mSipEnable = saved_enable;
    }

    // A fresh cseq goes into branch, tag, Call-ID and CSeq, so two calls never look like one
    // request sent twice; to repeat a request, send the same text again. The extra argument must
    // be whole header lines ending in CRLF, because it is put in front of Content-Length.
    std::string request(const std::string& method, const std::string& extra = "", const std::string& body = "",
                        const std::string& version = "SIP/2.0") {
        ++cseq;
        std::string m = method + " sip:" + kPlatform + "@" + kRealm + " " + version + "\r\n";
        m += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(dev.port) + ";rport;branch=z9hG4bKg" +
             std::to_string(cseq) + "\r\n";
        m += std::string("From: <sip:") + kDevice + "@" + kRealm + ">;tag=f" + std::to_string(cseq) + "\r\n";
        m += std::string("To: <sip:") + kDevice + "@" + kRealm + ">\r\n";
        m += "Call-ID: g" + std::to_string(cseq) + "@127.0.0.1\r\n";
        m += "CSeq: " + std::to_string(cseq) + " " + method + "\r\nMax-Forwards: 70\r\n" + extra;
        m += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return m;
    }
    // the gateway's first answer to `text`, empty when none came within `ms`
    std::string exchange(const std::string& text, int ms = 1500) {
        dev.send_to(port, text);
        return answer_within(ms);
    }
    // Each pass handles at most one event and reads at most one datagram. A datagram that is not
    // an answer is read and dropped. The server uses the event first; only then is it freed.
    std::string answer_within(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (sipua::Event* ev = sipua::ua_event_wait(c, 0, 2)) {
                srv.handle(ev);
                sipua::ua_event_free(ev);
            }
            std::string m = dev.recv_one();
            if (m.rfind("SIP/2.0 ", 0) == 0) return m;
        }
        return {};
    }
    // The response is hashed over uri unless digest_uri is given. Passing another uri therefore
    // makes a header that agrees with itself but not with the request line.
    std::string auth(const std::string& nonce, const std::string& passwd = kPasswd,
                     std::string uri = std::string("sip:") + kPlatform + "@" + kRealm,
                     const std::string& digest_uri = "") {
        const std::string resp = gb_digest_expected("", kDevice, kRealm, passwd, nonce, "", "", "", "REGISTER",
                                                    digest_uri.empty() ? uri : digest_uri, "");
        return std::string("Authorization: Digest username=\"") + kDevice + "\", realm=\"" + kRealm + "\", nonce=\"" +
               nonce + "\", uri=\"" + uri + "\", response=\"" + resp + "\", algorithm=MD5\r\n";
    }
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    std::string challenge() {
        std::string ch = exchange(request("REGISTER", "Expires: 3600\r\n"));
        EXPECT_EQ(status_of(ch), 401) << ch;
        return quoted(ch, "nonce");
    }
    void registered() {
        std::string nonce = challenge();
        std::string ok = exchange(request("REGISTER", "Expires: 3600\r\n" + auth(nonce)));
        ASSERT_EQ(status_of(ok), 200) << ok;
        ASSERT_TRUE(mgr.has_device(kDevice));
    }

    sipua::Context* c{nullptr};
    int port{0};
    int cseq{0};
    bool saved_enable{};
    Peer dev;
    // Declared before the manager, so it is destroyed after it and the pointer given to set_agent
    // stays valid for the manager's whole life.
    NoCalls calls;
    SIPManager mgr;
    SIPServer srv;
};

// The status depends on whether the body can be read as XML, not on whether its content makes
// sense: a missing CmdType or broken character bytes still get 200, while plain text and a cut off
// document get 400.
TEST_F(SipGateway, EveryMessageOfARegisteredDeviceIsAnswered) {
    registered();
    const std::string ct = "Content-Type: Application/MANSCDP+xml\r\n";
    struct Case {
        const char* name;
        std::string body;
        int status;
    } cases[] = {
        {"keepalive", "<Notify><CmdType>Keepalive</CmdType><SN>1</SN></Notify>", 200},
        {"media status 121",
         "<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<Notify><CmdType>MediaStatus</CmdType><SN>2</SN>"
         "<NotifyType>121</NotifyType></Notify>",
         200},
        {"device info", "<Response><CmdType>DeviceInfo</CmdType><SN>3</SN><Result>OK</Result></Response>", 200},
        {"device status", "<Response><CmdType>DeviceStatus</CmdType><SN>4</SN></Response>", 200},
        {"record info", "<Response><CmdType>RecordInfo</CmdType><SN>5</SN><SumNum>0</SumNum></Response>", 200},
        {"notify without cmdtype", "<Notify><SN>6</SN></Notify>", 200},
        {"control root", "<Control><CmdType>DeviceControl</CmdType></Control>", 200},
        {"bad gb18030 bytes", std::string("<Notify><CmdType>Keep\xff\x80</CmdType></Notify>"), 200},
        {"not xml", "hello there", 400},
        {"cut short", "<Notify><CmdType>Keepalive</CmdType><SN>7</S", 400},
    };
    for (const auto& k : cases) {
        std::string a = exchange(request("MESSAGE", ct, k.body));
        EXPECT_EQ(status_of(a), k.status) << k.name << ": " << a;
    }
}


// count of `pattern` in `text`
size_t count_of(const std::string& text, const std::string& pattern) {
    std::regex re(pattern);
    return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// Erases from the CRLF before the header up to the CRLF that ends it, so one line break remains:
// "\r\nTo: x\r\n" loses 7 characters and leaves "\r\n". A header that is not there leaves the
// message as it was.
std::string without_header(std::string m, const std::string& name) {
    size_t at = m.find("\r\n" + name + ":");
    if (at != std::string::npos) m.erase(at, m.find("\r\n", at + 2) - at);
    return m;
}

TEST_F(SipGateway, DigestHoldsForItsRequestUriAndOneAttemptPerNonce) {
    const std::string other = std::string("sip:") + kPlatform + "@10.0.0.1";
    // The hash is right for the uri this header names, so the refusal must come from that uri not
    // being the request's, not from a wrong password.
    auto wrong_uri = [&](const std::string& nonce) { return auth(nonce, kPasswd, other); };
    auto wrong_pass = [&](const std::string& nonce) { return auth(nonce, "guess"); };
    const std::vector<std::pair<const char*, std::function<std::string(const std::string&)>>> cases = {
        {"uri other than the request's", wrong_uri}, {"wrong password", wrong_pass}};
    for (const auto& [name, bad] : cases) {
        const std::string nonce = challenge();
        std::string a = exchange(request("REGISTER", "Expires: 3600\r\n" + bad(nonce)));
        EXPECT_EQ(status_of(a), 401) << name << ": " << a;
        // the right answer to the same nonce comes too late: a new challenge
        a = exchange(request("REGISTER", "Expires: 3600\r\n" + auth(nonce)));
        EXPECT_EQ(status_of(a), 401) << name << ": " << a;
        EXPECT_NE(quoted(a, "nonce"), nonce) << name;
        EXPECT_FALSE(quoted(a, "nonce").empty()) << name;
        EXPECT_FALSE(mgr.has_device(kDevice)) << name;
    }
    registered();
}

int64_t g_clock_ms = 1'700'000'000'000;

// Three refusals at one clock value give one line at once and a count for the other two. Once the
// clock has moved on by 60 s, the next request brings the summary "2 more", so the refusal text
// appears twice and the count once.
TEST_F(SipGateway, RefusedRegistrationIsLoggedOnceAndCountedAfter) {
    srv.set_clock_ms([] { return g_clock_ms; });
    const std::string nonce = challenge();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        std::string r = request("REGISTER", "Expires: 3600\r\n" + auth(nonce));
        const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:";
        r.replace(r.find(via), via.size(), "Via: SIP/2.0/UDP bad_host:");
        EXPECT_EQ(status_of(exchange(r)), 401);
    }
    g_clock_ms += 60'000;
    exchange(request("OPTIONS"));
    const std::string out = testing::internal::GetCapturedStdout();
    srv.set_clock_ms(nullptr);
    const std::string line = std::string("sip-server register\\(") + kDevice + "\\) refused: bad address";
    EXPECT_EQ(count_of(out, line), 2u) << out;
    EXPECT_EQ(count_of(out, line + ": 2 more"), 1u) << out;
}

TEST_F(SipGateway, RequestsOutOfPlaceAreRefusedByRfc3261) {
    struct Case {
        const char* name;
        // Built once per case, so sending it again repeats the same branch and Call-ID, as a
        // retransmission would.
        std::string text;
        int status;
        bool allow;
    } cases[] = {
        {"unknown method", request("FOO"), 501, true},
        {"subscribe", request("SUBSCRIBE", "Event: presence\r\n"), 405, true},
        {"invite to the gateway", request("INVITE", "Contact: <sip:x@127.0.0.1>\r\n"), 405, true},
        {"options", request("OPTIONS"), 200, false},
        {"version 3.0", request("OPTIONS", "", "", "SIP/3.0"), 505, false},
        {"no From", without_header(request("OPTIONS"), "From"), 400, false},
        {"no To", without_header(request("OPTIONS"), "To"), 400, false},
        {"no Call-ID", without_header(request("OPTIONS"), "Call-ID"), 400, false},
        {"no CSeq", without_header(request("OPTIONS"), "CSeq"), 400, false},
    };
    for (const auto& k : cases) {
        std::string a = exchange(k.text);
        EXPECT_EQ(status_of(a), k.status) << k.name << ": " << a;
        EXPECT_EQ(a.find("\r\nAllow: REGISTER, MESSAGE, OPTIONS, ACK, BYE\r\n") != std::string::npos, k.allow)
            << k.name << ": " << a;
        if (k.status == 400 || k.status == 505) {
            // no transaction holds it: a repeat is answered again
            EXPECT_EQ(status_of(exchange(k.text)), k.status) << k.name;
        }
    }
    // without Via nothing can be addressed
    EXPECT_EQ(exchange(without_header(request("OPTIONS"), "Via"), 300), "");
}

// Two kinds of bad datagram are sent three times each. The first of a kind is logged at once and
// the other 2 are counted, which gives two first lines and two summaries of 2.
TEST_F(SipGateway, RefusedDatagramsAreLoggedOncePerSourceAndReasonThenCounted) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) {
        exchange("garbage\r\n\r\n", 100);
        exchange(without_header(request("OPTIONS"), "Via"), 100);
    }
    // This must come before the captured output is taken, or the summaries would be missing from
    // it. Setting c to null keeps TearDown from quitting the context again.
    sipua::ua_quit(c);  // sums up what it counted
    c = nullptr;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "refused a message from 127\\.0\\.0\\.1: "), 2u) << out;
    EXPECT_EQ(count_of(out, "refused a message from 127\\.0\\.0\\.1: request without Via"), 1u) << out;
    EXPECT_EQ(count_of(out, "refused 2 more messages from 127\\.0\\.0\\.1: "), 2u) << out;
    // the parser's own lines are no longer printed
    EXPECT_EQ(out.find("| ERROR |"), std::string::npos) << out;
}

}  // namespace
