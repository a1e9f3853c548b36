/*
 * Checks the sipua user agent at three levels: two agents talking to each other, one agent facing
 * a raw socket so that the exact bytes can be seen, and messages handed straight to ua_inject. The
 * agents are pumped by calling ua_event_wait, so a test that waits for one side has to keep the
 * other side running too. An event belongs to whoever receives it and is given back with
 * ua_event_free. Requests go through build, optional changes and send; calls are known by a call
 * id from the INVITE on and by a dialog id once answered.
 */
#include "core/platform.h"
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "sip/sip_ua.h"

using namespace sipua;

namespace {

// One listening context on a free IPv4 port. The options are set before ua_init, and a t1 of 0
// leaves the context's own T1 alone; tests of timers pass a small one to finish quickly. The
// destructor quits the context, so pass an Agent by reference: a copy would quit it twice. EXPECT
// is used because ASSERT does not work in a constructor.
struct Agent {
    Context* c = nullptr;
    int port = 0;
    explicit Agent(int transport, int t1 = 0) {
        c = ua_malloc();
        int one = 1, dscp = 26;
        ua_set_option(c, ua_opt_use_rport, &one);
        ua_set_option(c, ua_opt_dscp, &dscp);
        if (t1) ua_set_option(c, ua_opt_t1_ms, &t1);
        EXPECT_EQ(ua_init(c), 0);
        EXPECT_EQ(ua_listen_addr(c, transport, nullptr, 0, AF_INET, 0), 0);
        port = ua_bound_port(c);
    }
    ~Agent() { ua_quit(c); }
    std::string uri(const std::string& user) const { return "sip:" + user + "@127.0.0.1:" + std::to_string(port); }
};

// Looks in osip's list of general headers, such as Subject or Expires. From, To and Via have
// fields of their own in the message and are read there instead. A missing header and one without
// a value both give an empty string.
std::string header(osip_message_t* m, const char* name) {
    osip_header_t* h = nullptr;
    if (osip_message_header_get_byname(m, name, 0, &h) < 0 || !h || !h->hvalue) return {};
    return h->hvalue;
}

// Waits for an event of `type` on `a` while `b` keeps running; bounded.
Event* wait_for(Agent& a, Agent* b, int type) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (Event* e = ua_event_wait(a.c, 0, 20)) {
            // The caller now owns this event. Events of other types are freed and lost, so wait
            // for them in the order they arise. What b raises in the meantime is thrown away as
            // well: to see an event of b, b has to be the first argument.
            if (e->type == type) return e;
            ua_event_free(e);
        }
        if (b)
            if (Event* e = ua_event_wait(b->c, 0, 1)) ua_event_free(e);
    }
    return nullptr;
}

std::string method_of(const Event* e) {
    return e && e->request && e->request->sip_method ? e->request->sip_method : "";
}

class SipUaTransport : public ::testing::TestWithParam<int> {};

// The agents are kept for both methods, so the second round also shows that a finished transaction
// does not disturb the next one.
TEST_P(SipUaTransport, RegisterAndMessageOutsideDialogAreAnsweredByTransactionId) {
    Agent a(GetParam()), b(GetParam());
    for (const char* method : {"REGISTER", "MESSAGE"}) {
        osip_message_t* req = nullptr;
        ASSERT_EQ(ua_message_build_request(a.c, &req, method, b.uri("34020000002000000001").c_str(),
                                           a.uri("34020000001320000001").c_str(), nullptr),
                  0);
        osip_message_set_content_type(req, "Application/MANSCDP+xml");
        osip_message_set_body(req, "<Query/>", 8);
        // The message is handed over by sending it, which is why the test frees only messages that
        // it builds and does not send.
        ASSERT_GT(ua_message_send_request(a.c, req), 0);

        Event* in = wait_for(b, &a, ua_message_new);
        ASSERT_NE(in, nullptr) << method;
        EXPECT_EQ(method_of(in), method);
        EXPECT_EQ(header(in->request, "user-agent"), "lumen_castd");
        osip_body_t* body = nullptr;
        ASSERT_EQ(osip_message_get_body(in->request, 0, &body), 0);
        EXPECT_EQ(std::string(body->body, body->length), "<Query/>");
        osip_message_t* ans = nullptr;
        ASSERT_EQ(ua_message_build_answer(b.c, in->tid, 200, &ans), 0);
        osip_message_set_header(ans, "Expires", "60");
        // Here the answer is sent with the lock held, while the INVITE test sends its answers
        // without it; both ways have to work.
        ua_lock(b.c);
        EXPECT_EQ(ua_message_send_answer(b.c, in->tid, 200, ans), 0);
        ua_unlock(b.c);
        ua_event_free(in);

        Event* done = wait_for(a, &b, ua_message_answered);
        ASSERT_NE(done, nullptr) << method;
        EXPECT_EQ(done->response->status_code, 200);
        EXPECT_EQ(header(done->response, "expires"), "60");
        EXPECT_EQ(header(done->response, "user-agent"), "lumen_castd");
        osip_generic_param_t* tag = nullptr;
        // The test put no tag in the answer, so the agent must have added one to To by itself.
        EXPECT_EQ(osip_from_param_get_byname(done->response->to, const_cast<char*>("tag"), &tag), 0);
        ua_event_free(done);
    }
}

// Follows a call through its whole life: INVITE, 200, ACK, BYE, release. The caller learns the
// dialog id from the answered event, and from then on ACK, reference and BYE are addressed by it.
TEST_P(SipUaTransport, InviteAnsweredAckedThenByeReleasesTheCallWithItsReference) {
    Agent a(GetParam()), b(GetParam());
    osip_message_t* inv = nullptr;
    ASSERT_EQ(ua_call_build_initial_invite(a.c, &inv, b.uri("34020000001310000001").c_str(),
                                           a.uri("34020000002000000001").c_str(), nullptr,
                                           "34020000001320000001.34020000001310000001"),
              0);
    osip_message_set_body(inv, "v=0\r\n", 5);
    osip_message_set_content_type(inv, "APPLICATION/SDP");
    int cid = ua_call_send_initial_invite(a.c, inv);
    ASSERT_GT(cid, 0);

    Event* in = wait_for(b, &a, ua_message_new);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(method_of(in), "INVITE");
    EXPECT_EQ(header(in->request, "subject"), "34020000001320000001.34020000001310000001");
    // A null message leaves it to the agent to build the answer from the status alone.
    ASSERT_EQ(ua_message_send_answer(b.c, in->tid, 200, nullptr), 0);
    ua_event_free(in);

    Event* ans = wait_for(a, &b, ua_call_answered);
    ASSERT_NE(ans, nullptr);
    EXPECT_EQ(ans->cid, cid);
    EXPECT_GT(ans->did, 0);
    ASSERT_NE(ans->request, nullptr);
    EXPECT_EQ(header(ans->request, "subject"), "34020000001320000001.34020000001310000001");
    EXPECT_EQ(ans->response->status_code, 200);
    int did = ans->did;
    ua_event_free(ans);

    osip_message_t* ack = nullptr;
    ASSERT_EQ(ua_call_build_ack(a.c, did, &ack), 0);
    // Only the address matters: it is tied to the dialog and must come back unchanged in the
    // released event.
    static int ref;
    ua_lock(a.c);
    EXPECT_EQ(ua_call_send_ack(a.c, did, ack), 0);
    EXPECT_EQ(ua_call_set_reference(a.c, did, &ref), 0);
    ua_unlock(a.c);

    osip_message_t* bye = nullptr;
    ASSERT_EQ(ua_call_build_request(a.c, did, "BYE", &bye), 0);
    ASSERT_GT(ua_call_send_request(a.c, did, bye), 0);
    Event* by = wait_for(b, &a, ua_message_new);
    ASSERT_NE(by, nullptr);
    // wait_for returns the first new message at b, so this also shows that the ACK sent before did
    // not arrive as an event of that type.
    EXPECT_EQ(method_of(by), "BYE");
    ASSERT_EQ(ua_message_send_answer(b.c, by->tid, 200, nullptr), 0);
    ua_event_free(by);

    Event* rel = wait_for(a, &b, ua_call_released);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->reference, &ref);
    ua_event_free(rel);
    // the call is gone: nothing more can be sent in it
    osip_message_t* again = nullptr;
    EXPECT_NE(ua_call_build_request(a.c, did, "BYE", &again), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, SipUaTransport, ::testing::Values(ua_transport_udp, ua_transport_tcp),
                         [](const auto& info) { return info.param == ua_transport_udp ? "udp" : "tcp"; });

// A raw UDP peer plays the device for the wire rules.
struct RawPeer {
    int fd;
    int port;
    RawPeer() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address asks for any free port, and getsockname tells which one it became.
        // The tests put it in the URIs they call.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        // 20 ms, so a read on a silent socket returns in time for the agent to be pumped again.
        timeval tv{0, 20000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawPeer() { close(fd); }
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

// Gives the value of the first header called name, in any letter case. The search begins at the
// first CRLF, so the start line is never taken for a header. For "Via: x" the name and colon take
// 4 characters, " x" is left and the leading space is dropped. Short header forms and folded lines
// are not understood.
std::string line_of(const std::string& msg, const std::string& name) {
    size_t p = 0;
    while ((p = msg.find("\r\n", p)) != std::string::npos) {
        p += 2;
        if (strncasecmp(msg.c_str() + p, (name + ":").c_str(), name.size() + 1) == 0) {
            size_t e = msg.find("\r\n", p);
            std::string v = msg.substr(p + name.size() + 1, e - p - name.size() - 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            return v;
        }
    }
    return {};
}

// Pumps the agent until the peer has a datagram starting with `start`.
std::string peer_wait(Agent& a, RawPeer& p, const std::string& start, Event** ev = nullptr, int type = -1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        // The first event of the wanted type is handed to the caller, who must free it; the others
        // are freed here. The event may come after the datagram, so on return it can still be
        // null, and callers then go on with wait_for. Datagrams with another start are dropped.
        if (Event* e = ua_event_wait(a.c, 0, 5)) {
            if (ev && e->type == type && !*ev)
                *ev = e;
            else
                ua_event_free(e);
        }
        std::string m = p.recv_one();
        if (m.rfind(start, 0) == 0) return m;
    }
    return {};
}

// Via, From, Call-ID and CSeq are echoed from the INVITE because the agent matches the answer to
// its transaction by them. The tag added to To sets up the dialog, and Contact is where later
// requests in it are aimed.
std::string answer_200(const std::string& inv, const std::string& tag, int peer_port) {
    std::string r = "SIP/2.0 200 OK\r\n";
    r += "Via: " + line_of(inv, "Via") + "\r\n";
    r += "From: " + line_of(inv, "From") + "\r\n";
    r += "To: " + line_of(inv, "To") + ";tag=" + tag + "\r\n";
    r += "Call-ID: " + line_of(inv, "Call-ID") + "\r\n";
    r += "CSeq: " + line_of(inv, "CSeq") + "\r\n";
    r += "Contact: <sip:dev@127.0.0.1:" + std::to_string(peer_port) + ">\r\n";
    r += "Content-Length: 0\r\n\r\n";
    return r;
}

TEST(SipUaWire, Repeated2xxAckedAgainAndPeerByeAnswered200ThenReleased) {
    Agent a(ua_transport_udp);
    RawPeer dev;
    osip_message_t* inv = nullptr;
    std::string to = "sip:chan@127.0.0.1:" + std::to_string(dev.port);
    ASSERT_EQ(ua_call_build_initial_invite(a.c, &inv, to.c_str(), a.uri("gw").c_str(), nullptr, "d.c"), 0);
    ASSERT_GT(ua_call_send_initial_invite(a.c, inv), 0);
    std::string got = peer_wait(a, dev, "INVITE ");
    ASSERT_FALSE(got.empty());
    EXPECT_NE(line_of(got, "Via").find(";rport"), std::string::npos);
    EXPECT_EQ(line_of(got, "User-Agent"), "lumen_castd");
    std::string ok = answer_200(got, "devtag", dev.port);
    dev.send_to(a.port, ok);

    Event* ans = nullptr;
    // The first event of any type ends this loop, so an earlier event of another kind would fail
    // the check on the type below.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ans && std::chrono::steady_clock::now() < end) ans = ua_event_wait(a.c, 0, 20);
    ASSERT_NE(ans, nullptr);
    ASSERT_EQ(ans->type, ua_call_answered);
    int did = ans->did;
    ua_event_free(ans);
    osip_message_t* ack = nullptr;
    ASSERT_EQ(ua_call_build_ack(a.c, did, &ack), 0);
    // the gateway's Route: loose, to the device's registered address
    std::string route = "<sip:127.0.0.1:" + std::to_string(dev.port) + ";lr>";
    osip_message_set_route(ack, route.c_str());
    ASSERT_EQ(ua_call_send_ack(a.c, did, ack), 0);
    std::string a1 = peer_wait(a, dev, "ACK ");
    ASSERT_FALSE(a1.empty());
    // The request line has to name the Contact from the 200, not the address first called. With a
    // loose route, the Route header travels next to it unchanged.
    EXPECT_EQ(a1.rfind("ACK sip:dev@127.0.0.1:" + std::to_string(dev.port), 0), 0u) << a1;
    EXPECT_EQ(line_of(a1, "Route"), route);
    // one tag each side: a doubled one leaves a strict peer without its dialog
    auto tags = [](const std::string& v) {
        size_t n = 0;
        for (size_t at = v.find("tag="); at != std::string::npos; at = v.find("tag=", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(tags(line_of(a1, "From")), 1u) << a1;
    EXPECT_EQ(tags(line_of(a1, "To")), 1u) << a1;
    EXPECT_NE(line_of(a1, "To").find("tag=devtag"), std::string::npos);

    for (int i = 0; i < 2; i++) {  // each repeated 2xx gets an ACK
        // The test builds no ACK here: the agent must send the one for this dialog again by
        // itself.
        dev.send_to(a.port, ok);
        EXPECT_FALSE(peer_wait(a, dev, "ACK ").empty()) << i;
    }

    // The device speaks now, so the sides are swapped: From is the To of its own 200, with devtag,
    // and To is the agent's From, with the agent's tag. Without both tags and the Call-ID the BYE
    // would not belong to the dialog.
    std::string bye = "BYE sip:gw@127.0.0.1:" + std::to_string(a.port) + " SIP/2.0\r\n";
    bye += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(dev.port) + ";branch=z9hG4bKbye1\r\n";
    bye += "From: " + line_of(ok, "To") + "\r\n";
    bye += "To: " + line_of(a1, "From") + "\r\n";
    bye += "Call-ID: " + line_of(ok, "Call-ID") + "\r\nCSeq: 1 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    dev.send_to(a.port, bye);
    Event* rel = nullptr;
    // The release may be raised before the 200 is read from the socket. It is caught during this
    // wait, or else waited for below.
    std::string r200 = peer_wait(a, dev, "SIP/2.0 200", &rel, ua_call_released);
    EXPECT_FALSE(r200.empty());
    EXPECT_NE(line_of(r200, "To").find("tag="), std::string::npos);
    if (!rel) rel = wait_for(a, nullptr, ua_call_released);
    ASSERT_NE(rel, nullptr);
    ua_event_free(rel);
}

// T1 is 20 ms, so the INVITE is given up after 64 x 20 = 1280 ms. The call ends without an answer
// and no reference was ever set, so the released event carries null.
TEST(SipUaWire, SilentPeerSeesInviteRetransmittedAndCallEndsWithoutReference) {
    Agent a(ua_transport_udp, 20);
    RawPeer dev;
    osip_message_t* inv = nullptr;
    std::string to = "sip:chan@127.0.0.1:" + std::to_string(dev.port);
    ASSERT_EQ(ua_call_build_initial_invite(a.c, &inv, to.c_str(), a.uri("gw").c_str(), nullptr, "d.c"), 0);
    ASSERT_GT(ua_call_send_initial_invite(a.c, inv), 0);
    int copies = 0;
    Event* rel = nullptr;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each pass pumps the agent and then empties the socket, since several copies may be queued by
    // then.
    while (!rel && std::chrono::steady_clock::now() < end) {
        if (Event* e = ua_event_wait(a.c, 0, 5)) {
            if (e->type == ua_call_released)
                rel = e;
            else
                ua_event_free(e);
        }
        while (dev.recv_one().rfind("INVITE ", 0) == 0) copies++;
    }
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->reference, nullptr);
    ua_event_free(rel);
    EXPECT_GE(copies, 5);  // 0, T1, 3T1, 7T1, 15T1, 31T1 before 64T1
    // The sends listed above fall at 0, 20, 60, 140, 300 and 620 ms, which makes 6. One more at
    // 63T1, 1260 ms, would still come before the end, and the bounds leave room for that and for a
    // slow machine.
    EXPECT_LE(copies, 8);
}

TEST(SipUaFraming, ContentLengthFramesTcpStream) {
    struct Case {
        std::string data;
        long want;
    } cases[] = {
        {"MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 3\r\n\r\nabc", 49},
        {"MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 3\r\n\r\nab", 0},
        {"MESSAGE sip:a@b SIP/2.0\r\nl: 2\r\n\r\nabNEXT", 35},
        {"MESSAGE sip:a@b SIP/2.0\r\nVia: x\r\n\r\n", 35},
        {"MESSAGE sip:a@b SIP/2.0\r\nVia: x\r\n", 0},
        {"MESSAGE sip:a@b SIP/2.0\r\nContent-Length: -1\r\n\r\n", -1},
        {"MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 1x\r\n\r\n", -1},
        {"MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 70000\r\n\r\n", -1},
        {std::string(70000, 'a'), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(ua_frame_length(c.data.data(), c.data.size()), c.want) << c.data.substr(0, 60);
}

TEST(SipUaLocal, GuessLocalIpGivesAnAddress) {
    Agent a(ua_transport_udp);
    char buf[128];
    ua_guess_localip(a.c, AF_INET, buf, sizeof buf);
    in_addr x{};
    EXPECT_EQ(inet_pton(AF_INET, buf, &x), 1) << buf;
}

}  // namespace

namespace {

// The branch is also the Call-ID, so each new branch makes a new transaction. The Via names port
// 5999 whatever the real source is, and tests rely on that to tell the two apart.
std::string message_to(int port, const std::string& branch) {
    std::string m = "MESSAGE sip:gw@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\n";
    m += "Via: SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK" + branch + "\r\n";
    m += "From: <sip:dev@127.0.0.1:5999>;tag=f1\r\nTo: <sip:gw@127.0.0.1>\r\n";
    m += "Call-ID: " + branch + "@x\r\nCSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    return m;
}

// T1 is 20 ms, so three copies arrive within moments. The device answers only after the third,
// which shows that the agent goes on sending for as long as it hears nothing.
TEST(SipUaWire, MessageRepeatsUntilAnsweredThenStops) {
    Agent a(ua_transport_udp, 20);
    RawPeer dev;
    osip_message_t* req = nullptr;
    std::string to = "sip:dev@127.0.0.1:" + std::to_string(dev.port);
    ASSERT_EQ(ua_message_build_request(a.c, &req, "MESSAGE", to.c_str(), a.uri("gw").c_str(), nullptr), 0);
    int tid = ua_message_send_request(a.c, req);
    ASSERT_GT(tid, 0);
    std::string first = peer_wait(a, dev, "MESSAGE ");
    ASSERT_FALSE(first.empty());
    int copies = 1;
    while (copies < 3) {
        ASSERT_FALSE(peer_wait(a, dev, "MESSAGE ").empty());
        copies++;
    }
    // Written out here without a Contact, because a MESSAGE sets up no dialog. The Via carries the
    // branch that finds the waiting transaction.
    std::string ok = "SIP/2.0 200 OK\r\nVia: " + line_of(first, "Via") + "\r\nFrom: " + line_of(first, "From") +
                     "\r\nTo: " + line_of(first, "To") + ";tag=t\r\nCall-ID: " + line_of(first, "Call-ID") +
                     "\r\nCSeq: " + line_of(first, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    dev.send_to(a.port, ok);
    Event* done = wait_for(a, nullptr, ua_message_answered);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->tid, tid);
    ua_event_free(done);
    // no more copies once answered (T1 is 20 ms: 200 ms covers several)
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    int late = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (Event* e = ua_event_wait(a.c, 0, 5)) ua_event_free(e);
        if (dev.recv_one().rfind("MESSAGE ", 0) == 0) late++;
    }
    EXPECT_EQ(late, 0);
}

TEST(SipUaWire, UnansweredServerTransactionIsDroppedAfter64T1) {
    Agent a(ua_transport_udp, 10);
    // ua_inject hands the agent a datagram as if it came from the given address and port, without
    // a socket. The temporary strings live until the end of this statement, so the pointer is good
    // for the whole call.
    ASSERT_EQ(ua_inject(a.c, message_to(a.port, "drop1").data(), message_to(a.port, "drop1").size(), "127.0.0.1",
                        5999),
              0);
    Event* in = wait_for(a, nullptr, ua_message_new);
    ASSERT_NE(in, nullptr);
    int tid = in->tid;
    ua_event_free(in);
    osip_message_t* ans = nullptr;
    // Shows that the transaction is there to begin with, so the later failure means it was
    // dropped. The answer is not sent, and so it is freed here.
    EXPECT_EQ(ua_message_build_answer(a.c, tid, 200, &ans), 0);
    osip_message_free(ans);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {  // 64 x 10 ms
        // Runs the agent's timers. The drop is due after 640 ms, and the 5 s limit only keeps a
        // failing test from hanging.
        ua_automatic_action(a.c);
        if (ua_message_build_answer(a.c, tid, 200, &ans) != 0) break;
        osip_message_free(ans);
        usleep(10000);
    }
    EXPECT_NE(ua_message_build_answer(a.c, tid, 200, &ans), 0);
    EXPECT_NE(ua_message_send_answer(a.c, tid, 200, nullptr), 0);
}

// Only the headers are sent, so the agent must refuse the message for its declared length of 70000
// and not wait for the body. The client sees the close as a recv of 0; a timeout gives -1 and the
// loop goes on.
TEST(SipUaWire, TcpMessageOver64KiBClosesTheConnection) {
    Agent a(ua_transport_tcp);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(a.port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string big = "MESSAGE sip:gw@127.0.0.1 SIP/2.0\r\nContent-Length: 70000\r\n\r\n";
    ASSERT_EQ(send(fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t got = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got != 0 && std::chrono::steady_clock::now() < end) {
        if (Event* e = ua_event_wait(a.c, 0, 10)) {
            ADD_FAILURE() << "event from a refused message";
            ua_event_free(e);
        }
        char b[16];
        got = recv(fd, b, sizeof b, 0);
    }
    EXPECT_EQ(got, 0);
    close(fd);
}

// Messages in the manner of RFC 4475: what the parser reads gives a request
// with its method and Call-ID; broken ones give nothing; none crashes.
TEST(SipUaReader, TortureMessagesTable) {
    struct Case {
        const char* name;
        std::string text;
        const char* method;  // null: no event
    } cases[] = {
        {"plain", message_to(5060, "t1"), "MESSAGE"},
        {"compact and odd case",
         "OPTIONS sip:gw@127.0.0.1 SIP/2.0\r\nv: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKt2\r\n"
         "f: <sip:d@x>;tag=1\r\nt: <sip:gw@x>\r\ni: t2@x\r\nCSeq: 8 OPTIONS\r\nmax-forwards: 70\r\nl: 0\r\n\r\n",
         "OPTIONS"},
        {"folded header",
         "OPTIONS sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKt3\r\n"
         "From: <sip:d@x>\r\n ;tag=1\r\nTo: <sip:gw@x>\r\nCall-ID: t3@x\r\nCSeq: 8 OPTIONS\r\nContent-Length: 0\r\n\r\n",
         "OPTIONS"},
        {"unknown method", "NEWMETHOD sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKt4\r\n"
                            "From: <sip:d@x>;tag=1\r\nTo: <sip:gw@x>\r\nCall-ID: t4@x\r\nCSeq: 8 NEWMETHOD\r\n"
                            "Content-Length: 0\r\n\r\n",
         "NEWMETHOD"},
        {"no Call-ID", "OPTIONS sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKt5\r\n"
                       "From: <sip:d@x>;tag=1\r\nTo: <sip:gw@x>\r\nCSeq: 8 OPTIONS\r\n\r\n",
         nullptr},
        {"no Via", "OPTIONS sip:gw@127.0.0.1 SIP/2.0\r\nFrom: <sip:d@x>;tag=1\r\nTo: <sip:gw@x>\r\nCall-ID: t6@x\r\n"
                   "CSeq: 8 OPTIONS\r\n\r\n",
         nullptr},
        {"bad start line", "OPTIONS\r\n\r\n", nullptr},
        {"bad version", "OPTIONS sip:gw@x SIP/7.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKt8\r\n\r\n",
         nullptr},
        {"garbage", std::string("\x00\x01\xff\r\n\r\n", 7), nullptr},
        {"empty", "", nullptr},
        {"huge", std::string(70000, 'A'), nullptr},
    };
    // One agent reads all the cases, so a broken message must not spoil the reading of the next
    // one.
    Agent a(ua_transport_udp);
    for (const auto& c : cases) {
        ua_inject(a.c, c.text.data(), c.text.size(), "127.0.0.1", 9);
        // The wait is zero: the event has to be ready as soon as ua_inject returns, and for a
        // refused message there must be none.
        Event* e = ua_event_wait(a.c, 0, 0);
        if (c.method) {
            ASSERT_NE(e, nullptr) << c.name;
            EXPECT_EQ(e->type, ua_message_new) << c.name;
            EXPECT_EQ(method_of(e), c.method) << c.name;
            EXPECT_NE(e->request->call_id, nullptr) << c.name;
            osip_via_t* via = nullptr;
            EXPECT_EQ(osip_message_get_via(e->request, 0, &via), 0) << c.name;
        } else {
            EXPECT_EQ(e, nullptr) << c.name;
        }
        ua_event_free(e);
    }
}

}  // namespace

namespace {

// A refusal is acknowledged by the agent without ua_call_build_ack, unlike a 200, where the caller
// has to build and send the ACK. The To of that ACK must carry the tag from the refusal, and the
// call is then released although no dialog came about.
TEST(SipUaWire, NonSuccessAnswerAckedByTheTransactionAndCallReleasedWithoutReference) {
    Agent a(ua_transport_udp);
    RawPeer dev;
    osip_message_t* inv = nullptr;
    std::string to = "sip:chan@127.0.0.1:" + std::to_string(dev.port);
    ASSERT_EQ(ua_call_build_initial_invite(a.c, &inv, to.c_str(), a.uri("gw").c_str(), nullptr, "d.c"), 0);
    ASSERT_GT(ua_call_send_initial_invite(a.c, inv), 0);
    std::string got = peer_wait(a, dev, "INVITE ");
    ASSERT_FALSE(got.empty());
    std::string busy = answer_200(got, "t486", dev.port);
    busy.replace(0, strlen("SIP/2.0 200 OK"), "SIP/2.0 486 Busy Here");
    dev.send_to(a.port, busy);
    Event* rel = nullptr;
    std::string ack = peer_wait(a, dev, "ACK ", &rel, ua_call_released);
    ASSERT_FALSE(ack.empty());
    EXPECT_NE(line_of(ack, "To").find("tag=t486"), std::string::npos);
    EXPECT_EQ(line_of(ack, "CSeq").find("ACK") != std::string::npos, true);
    EXPECT_EQ(line_of(ack, "User-Agent"), "lumen_castd");
    if (!rel) rel = wait_for(a, nullptr, ua_call_released);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->reference, nullptr);
    ua_event_free(rel);
}

// None of the three messages is answered, so the first two fill the cap and the third must raise
// no event.
TEST(SipUaBounds, ServerTransactionsBeyondTheCapAreDropped) {
    Agent a(ua_transport_udp);
    int cap = 2;
    ASSERT_EQ(ua_set_option(a.c, ua_opt_max_transactions, &cap), 0);
    int events = 0;
    for (const char* b : {"cap1", "cap2", "cap3"}) {
        std::string m = message_to(a.port, b);
        ua_inject(a.c, m.data(), m.size(), "127.0.0.1", 9);
        while (Event* e = ua_event_wait(a.c, 0, 0)) {
            events += e->type == ua_message_new;
            ua_event_free(e);
        }
    }
    EXPECT_EQ(events, 2);
}

// With 32 places for an address, 100 messages leave 32 held. Answering one of them makes 31, so of
// the next three only the first gets in. A second address has its own places and is let in while
// the first is full.
TEST(SipUaBounds, UnansweredTransactionsAreBoundPerSourceAddress) {
    Agent a(ua_transport_udp);
    auto inject = [&](const char* ip, int n, const std::string& tag) {
        std::vector<int> tids;
        for (int i = 0; i < n; ++i) {
            // The tag and the number make the branch, so each group needs a tag of its own or its
            // messages would count as repeats. All of them name the same Via host, so it is the ip
            // given to ua_inject that tells the sources apart.
            std::string m = message_to(a.port, tag + std::to_string(i));
            ua_inject(a.c, m.data(), m.size(), ip, 9);
            while (Event* e = ua_event_wait(a.c, 0, 0)) {
                if (e->type == ua_message_new) tids.push_back(e->tid);
                ua_event_free(e);
            }
        }
        return tids;
    };
    // a flood from one address: 32 held, the rest dropped
    std::vector<int> flood = inject("127.0.0.1", 100, "fl");
    EXPECT_EQ(flood.size(), 32u);
    // another address is not kept out by it
    EXPECT_EQ(inject("127.0.0.2", 1, "ot").size(), 1u);
    // an answer frees a place for its source
    ASSERT_FALSE(flood.empty());
    ASSERT_EQ(ua_message_send_answer(a.c, flood[0], 200, nullptr), 0);
    EXPECT_EQ(inject("127.0.0.1", 3, "again").size(), 1u);
}

// The device connects from a port chosen by the system and names 5999 in its Via. A later request
// to port 5999 must still travel over the open connection, as a new connection there would find
// nobody listening.
TEST(SipUaWire, TcpRequestToADeviceReusesTheConnectionItOpened) {
    Agent a(ua_transport_tcp);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(a.port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::string reg = message_to(a.port, "tcp1");
    size_t v = reg.find("SIP/2.0/UDP");
    reg.replace(v, 11, "SIP/2.0/TCP");
    ASSERT_EQ(send(fd, reg.data(), reg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reg.size()));
    Event* in = wait_for(a, nullptr, ua_message_new);
    ASSERT_NE(in, nullptr);
    ua_message_send_answer(a.c, in->tid, 200, nullptr);
    ua_event_free(in);
    // the Via names port 5999 where nothing listens: the request must use this connection
    osip_message_t* req = nullptr;
    ASSERT_EQ(ua_message_build_request(a.c, &req, "MESSAGE", "sip:dev@127.0.0.1:5999", a.uri("gw").c_str(), nullptr),
              0);
    ASSERT_GT(ua_message_send_request(a.c, req), 0);
    timeval tv{0, 20000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // TCP keeps no message borders: the 200 and the request may come in one read or be split over
    // several, so the bytes are collected and searched as a whole.
    while (seen.find("MESSAGE sip:dev@") == std::string::npos && std::chrono::steady_clock::now() < end) {
        if (Event* e = ua_event_wait(a.c, 0, 5)) ua_event_free(e);
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n > 0) seen.append(b, static_cast<size_t>(n));
    }
    EXPECT_NE(seen.find("SIP/2.0 200 OK"), std::string::npos);
    EXPECT_NE(seen.find("MESSAGE sip:dev@127.0.0.1:5999"), std::string::npos);
    close(fd);
}

}  // namespace

namespace {

TEST(SipUaWire, ListeningSocketCarriesDscp26) {
    Agent a(ua_transport_udp);
    int tos = 0;
    socklen_t l = sizeof tos;
    ASSERT_EQ(getsockopt(ua_socket(a.c), IPPROTO_IP, IP_TOS, &tos, &l), 0);
    // DSCP takes the upper six bits of this byte: 26 shifted left by 2 is 104, or 0x68.
    EXPECT_EQ(tos, 0x68);
}

// Answers go to the Via's received address and, with rport, to the source
// port; without rport to the Via's port.
TEST(SipUaWire, AnswerRoutedByViaAndRport) {
    struct Case {
        const char* name;
        bool rport;
    } cases[] = {{"rport: source port", true}, {"no rport: Via port", false}};
    for (const auto& c : cases) {
        // The agent is new for each case, because both cases use the same Call-ID.
        Agent a(ua_transport_udp);
        // Two sockets make the routes distinct: the request leaves from src while its Via names
        // the port of via_port. The answer must reach one of them, and the other must stay silent.
        RawPeer src, via_port;
        std::string m = "OPTIONS sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                        std::to_string(via_port.port) + (c.rport ? ";rport" : "") +
                        ";branch=z9hG4bKr" + std::to_string(c.rport) +
                        "\r\nFrom: <sip:d@x>;tag=1\r\nTo: <sip:gw@x>\r\nCall-ID: r@x\r\nCSeq: 1 OPTIONS\r\n"
                        "Content-Length: 0\r\n\r\n";
        src.send_to(a.port, m);
        Event* in = wait_for(a, nullptr, ua_message_new);
        ASSERT_NE(in, nullptr) << c.name;
        ASSERT_EQ(ua_message_send_answer(a.c, in->tid, 200, nullptr), 0);
        ua_event_free(in);
        RawPeer& want = c.rport ? src : via_port;
        RawPeer& other = c.rport ? via_port : src;
        std::string got = peer_wait(a, want, "SIP/2.0 200");
        EXPECT_FALSE(got.empty()) << c.name;
        EXPECT_TRUE(other.recv_one().empty()) << c.name;
        EXPECT_EQ(line_of(got, "User-Agent"), "lumen_castd") << c.name;
    }
}

// The first call is never answered but already takes the only place. The second INVITE can still
// be built; the refusal comes when it is sent, as a negative result.
TEST(SipUaBounds, DialogsBeyondTheCapAreRefused) {
    Agent a(ua_transport_udp);
    RawPeer dev;
    int cap = 1;
    ASSERT_EQ(ua_set_option(a.c, ua_opt_max_dialogs, &cap), 0);
    std::string to = "sip:chan@127.0.0.1:" + std::to_string(dev.port);
    osip_message_t* inv = nullptr;
    ASSERT_EQ(ua_call_build_initial_invite(a.c, &inv, to.c_str(), a.uri("gw").c_str(), nullptr, "d.c"), 0);
    EXPECT_GT(ua_call_send_initial_invite(a.c, inv), 0);
    ASSERT_EQ(ua_call_build_initial_invite(a.c, &inv, to.c_str(), a.uri("gw").c_str(), nullptr, "d.e"), 0);
    EXPECT_LT(ua_call_send_initial_invite(a.c, inv), 0);
}

TEST(SipUaTransportV6, MessageOverIpv6Loopback) {
    for (int transport : {ua_transport_udp, ua_transport_tcp}) {
        // Agent listens on IPv4 only, so plain contexts are used and quit by hand. The brackets in
        // the URIs keep the colons of the IPv6 address apart from the port.
        Context* a = ua_malloc();
        Context* b = ua_malloc();
        ASSERT_EQ(ua_init(a), 0);
        ASSERT_EQ(ua_init(b), 0);
        ASSERT_EQ(ua_listen_addr(a, transport, nullptr, 0, AF_INET6, 0), 0);
        ASSERT_EQ(ua_listen_addr(b, transport, nullptr, 0, AF_INET6, 0), 0);
        std::string to = "sip:dev@[::1]:" + std::to_string(ua_bound_port(b));
        std::string from = "sip:gw@[::1]:" + std::to_string(ua_bound_port(a));
        osip_message_t* req = nullptr;
        ASSERT_EQ(ua_message_build_request(a, &req, "MESSAGE", to.c_str(), from.c_str(), nullptr), 0);
        ASSERT_GT(ua_message_send_request(a, req), 0);
        bool answered = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!answered && std::chrono::steady_clock::now() < end) {
            if (Event* e = ua_event_wait(b, 0, 5)) {
                if (e->type == ua_message_new) ua_message_send_answer(b, e->tid, 200, nullptr);
                ua_event_free(e);
            }
            if (Event* e = ua_event_wait(a, 0, 5)) {
                answered = e->type == ua_message_answered;
                ua_event_free(e);
            }
        }
        EXPECT_TRUE(answered) << transport;
        ua_quit(a);
        ua_quit(b);
    }
}

}  // namespace

namespace {

// Dialog ids and call ids count apart: dialog 1 of the second call is not
// the first call, still unanswered, whose call id is 1.
TEST(SipUaWire, DialogIdFindsTheAnsweredCallNotAnEqualCallId) {
    // Only the second call is answered. Its dialog id is then used to build an ACK, and the
    // Call-ID in that ACK shows which call was found: with the two kinds of id mixed up, it would
    // be that of the first INVITE.
    Agent a(ua_transport_udp);
    RawPeer dev;
    std::string to = "sip:chan@127.0.0.1:" + std::to_string(dev.port);
    std::string invites[2];
    for (auto& inv_text : invites) {
        osip_message_t* inv = nullptr;
        ASSERT_EQ(ua_call_build_initial_invite(a.c, &inv, to.c_str(), a.uri("gw").c_str(), nullptr, "d.c"), 0);
        ASSERT_GT(ua_call_send_initial_invite(a.c, inv), 0);
        inv_text = peer_wait(a, dev, "INVITE ");
        ASSERT_FALSE(inv_text.empty());
    }
    dev.send_to(a.port, answer_200(invites[1], "second", dev.port));
    Event* ans = wait_for(a, nullptr, ua_call_answered);
    ASSERT_NE(ans, nullptr);
    int did = ans->did;
    ua_event_free(ans);
    osip_message_t* ack = nullptr;
    ASSERT_EQ(ua_call_build_ack(a.c, did, &ack), 0);
    char* cid = nullptr;
    osip_call_id_to_str(ack->call_id, &cid);
    EXPECT_EQ(std::string(cid), line_of(invites[1], "Call-ID"));
    osip_free(cid);
    // The ACK was built only to look at its Call-ID and is never sent, so it is freed here.
    osip_message_free(ack);
}

}  // namespace

namespace {

// All three connects succeed, because the system completes them before the agent accepts anything.
// The agent has to close the third one once it gets to it, which the client sees as a recv of 0,
// and must leave the first one open.
TEST(SipUaBounds, ConnectionsBeyondTheCapAreClosed) {
    Agent a(ua_transport_tcp);
    int cap = 2;
    ASSERT_EQ(ua_set_option(a.c, ua_opt_max_connections, &cap), 0);
    int fds[3];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(a.port));
    for (int& fd : fds) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        timeval tv{0, 10000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ssize_t third = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (third != 0 && std::chrono::steady_clock::now() < end) {
        if (Event* e = ua_event_wait(a.c, 0, 10)) ua_event_free(e);
        char b[4];
        third = recv(fds[2], b, sizeof b, 0);
    }
    EXPECT_EQ(third, 0);
    char b[4];
    EXPECT_LT(recv(fds[0], b, sizeof b, 0), 0);  // still open, nothing to read
    for (int fd : fds) close(fd);
}

}  // namespace
