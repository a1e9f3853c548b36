// Request dispatch of a session that sits on one end of a socket pair: what
// it queues is read back from its output queues, file bodies are pulled
// through its file pump.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "http/http_task.h"
#include "http/live_playlists.h"
#include "rtmp/rtmp_manager.h"
#include "tests/http/file_test_sink.h"
#include "tests/support/held_auth.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/wait.h"

namespace {

using file_test::Reply;
using file_test::WorkDir;

// A minimal authorisation (or gateway) server: records each request line and
// head, answers status with body.
class AuthServer {
public:
    // port can be copied in the body because m_listener, like every other member, is already built
    // by then. It is declared last, so m_status and m_body exist before its callback can use them,
    // and it is destroyed before them.
    explicit AuthServer(int status, std::string body = "") : m_status(status), m_body(std::move(body)) {
        port = m_listener.port;
    }
    std::vector<std::string> lines;
    // Holds the whole request as read, body included, not just the head. The gateway test cuts the
    // forwarded offer out of it after the blank line.
    std::vector<std::string> heads;
    int port{0};

private:
    void serve(int c) {
        // A client that stops sending makes recv fail after two seconds, which ends the read loops
        // instead of hanging the listener's callback.
        timeval tv{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        std::string in;
        char buf[1024];
        // A head may arrive in several pieces, so reading goes on until the blank line is in the
        // buffer. A single recv may also bring part of the body, which the next loop takes into
        // account.
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        // and the body its length announces
        std::string lower = in;
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // Header names may come in any case, so the search runs on a lowered copy. Lowering keeps
        // every offset, so the digits can be cut from the original text.
        const size_t cl = lower.find("\r\ncontent-length:");
        // The total size to wait for: head, blank line and announced body. With the blank line at
        // offset 76 and a length of 5 this is 76 + 4 + 5 = 85. The 17 skips the CRLF and the field
        // name with its colon; stoul passes over leading blanks and stops at the CR.
        const size_t want = in.find("\r\n\r\n") + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 17)));
        while (in.size() < want) {
            const ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
        }
        // Recorded before the reply goes out, so a test that already has the answer to a request
        // also finds its entry here.
        lines.push_back(in.substr(0, in.find("\r\n")));
        heads.push_back(in);
        const std::string reply = "HTTP/1.1 " + std::to_string(m_status) + " X\r\nContent-Length: " +
                                  std::to_string(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body;
        // MSG_NOSIGNAL keeps a peer that has already closed from killing the test process with
        // SIGPIPE.
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }
    int m_status;
    std::string m_body;
    test_support::LoopbackListener m_listener{4, [this](int c) { serve(c); }};
};

// Tells whether a directory has an entry besides "." and "..". A subdirectory counts as one, and a
// directory that does not exist counts as empty, so a caller need not create it first.
bool fs_has_files(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") found = true;
    closedir(d);
    return found;
}

// Fixture around one session whose descriptor is an end of a socket pair. The tests do not write
// to the socket: exchange() puts bytes straight into the input buffer and calls the parser and the
// pump by hand, and take() empties the output queues, so each step runs at a known moment on the
// test's own thread.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        // The tree behind the URLs: "/" is looked up below html, while /vod, /ims and /rec have
        // directories of their own.
        wd.write("html/index.html", "<html>home</html>");
        wd.write("html/app.secret", "hidden");
        wd.write("html/sub/page.html", "<p>sub</p>");
        wd.write("vod/a.bin", file_test::pattern(100000));
        wd.write("vod/a b.bin", "spaced");
        wd.write("ims/i.txt", "ims file");
        // Lies beside the served directories, so it is what a path climbing out of vod with ".."
        // would reach. Its "<config>" text is what the path test searches answers for.
        wd.write("config.xml", "<config></config>");
        wd.write("rec/127.0.0.1/live/cam1/r.mp4", file_test::pattern(1000, 2));
        mkdir((wd.path + "/rec/127.0.0.1/live/cam1/d1").c_str(), 0755);
        // Config is shared by the whole process, so the deny rules are saved here and put back in
        // TearDown for the tests that follow.
        m_denyFile = Config::mHttpDenyFile;
        m_denyPath = Config::mHttpDenyPath;
        Config::mHttpDenyFile = "secret";
        Config::mHttpDenyPath.clear();
    }
    // The session goes first, while the descriptor it was built on is still open. The
    // authorisation settings are cleared here even when an ASSERT left the test early, so no later
    // test asks a server that is gone.
    void TearDown() override {
        session.reset();
        Config::mHttpDenyFile = m_denyFile;
        Config::mHttpDenyPath = m_denyPath;
        Config::mAuthHost.clear();
        Config::mAuthPath.clear();
        ::close(m_pair[0]);
        ::close(m_pair[1]);
    }

    // Starts a new connection on the same descriptor. The new session is constructed before the
    // assignment destroys the old one, and output still queued in the old one goes with it.
    // References from an earlier make() are dead afterwards.
    HTTPSession& make(const char* peer = "127.0.0.1") {
        session = std::make_unique<HTTPSession>(m_pair[0], nullptr, false);
        auto* in = reinterpret_cast<sockaddr_in*>(&session->m_peer);
        in->sin_family = AF_INET;
        in->sin_port = htons(40000);
        inet_pton(AF_INET, peer, &in->sin_addr);
        return *session;
    }

    // feeds bytes, runs the file pump to its end and takes what was queued
    std::string exchange(const std::string& bytes) {
        // An existing session is kept, so consecutive exchanges act as requests on one connection.
        // A test that wants a fresh one calls make() first.
        if (!session) make();
        session->in_buffer().append(bytes.data(), static_cast<int32_t>(bytes.size()));
        last_parse = session->parse_data();
        // an authorisation ask is answered on a pool thread; the writer
        // would then dispatch the request again with the answer
        for (int i = 0; i < 10000 && session->auth_waiting(); ++i) {
            if (session->deferred_ready()) {
                session->resume_deferred();
                break;
            }
            usleep(1000);
        }
        // A return of 0 means the pump wants another call. The cap stops a pump that never
        // finishes.
        for (int i = 0; i < 100000 && session->handle_nextcall() == 0; ++i) {
        }
        return take();
    }
    // Flattens all queues into the bytes the peer would receive, in queue order, and empties them,
    // so the next call returns only what was queued since. The output lock is held throughout, so
    // nobody else who takes it can add or remove blocks meanwhile.
    std::string take() {
        std::string out;
        CAutoLock lock(session->m_output.lock);
        for (auto& q : session->m_output.queues) {
            for (uint32_t i = 0; i < q.fifo.size(); ++i) {
                const Ferrolite::tcp_send_data* b = q.fifo.at(i);
                if (!b->is_file()) {
                    out.append(b->data, b->length);
                    continue;
                }
                // a file body leaves as a file block: read what the socket would get
                std::string piece(static_cast<size_t>(b->length), '\0');
                // pread uses the block's own offset and leaves the file position alone, so the
                // pump's reading is not disturbed. A short or failed read shortens the piece, so a
                // test sees missing bytes rather than zero padding.
                const ssize_t n = ::pread(b->file_fd, piece.data(), piece.size(), b->file_offset);
                piece.resize(n > 0 ? static_cast<size_t>(n) : 0);
                out += piece;
            }
            q.drop();
        }
        return out;
    }
    // extra must hold complete header lines, each with its CRLF, because only the blank line that
    // ends the head is added after it. The request goes to the current session if there is one.
    Reply get(const std::string& target, const std::string& host = "127.0.0.1", const std::string& extra = "") {
        return file_test::parse_reply(exchange("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n"));
    }

    WorkDir wd;
    std::unique_ptr<HTTPSession> session;
    int last_parse{0};

private:
    int m_pair[2]{-1, -1};
    std::string m_denyFile, m_denyPath;
};

// One row for each kind of target or method, with the answer it must get. Rows with an error code
// expect an empty body as well, so a refused method on an existing file must not send that file.
TEST_F(Dispatch, EachUrlSpaceReachesItsHandler) {
    const std::string blob = file_test::pattern(100000);
    struct Case {
        const char* method;
        const char* target;
        const char* code;
        std::string body;
        int kind;          // session kind afterwards, -1 unchecked
    } cases[] = {
        {"GET", "/", "200", "<html>home</html>", -1},
        {"GET", "/sub/page.html", "200", "<p>sub</p>", -1},
        {"GET", "/vod/a.bin", "200", blob, HTTPSession::kFile},
        {"GET", "/vod/a%20b.bin", "200", "spaced", HTTPSession::kFile},
        {"GET", "/ims/i.txt", "200", "ims file", HTTPSession::kFile},
        {"GET", "/rec/live/cam1/r.mp4", "200", file_test::pattern(1000, 2), HTTPSession::kFile},
        // a directory promises no body
        {"GET", "/vod", "500", "", -1},
        {"GET", "/missing.html", "404", "", -1},
        {"GET", "/webrtc/socket", "500", "", -1},
        {"PUT", "/vod/a.bin", "501", "", -1},
        {"OPTIONS", "/", "501", "", -1},
        {"DELETE", "/vod/a.bin", "501", "", -1},
        {"POST", "/elsewhere", "501", "", -1},
        {"HEAD", "/index.html", "200", "", HTTPSession::kFile},
    };
    for (const auto& c : cases) {
        // A fresh session for each row, so the kind checked below was set by this request and not
        // by an earlier one.
        make();
        const Reply r = file_test::parse_reply(
            exchange(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(r.code, c.code) << c.method << " " << c.target;
        // Wrapped in std::string because comparing two char pointers would compare addresses. The
        // empty body of HEAD has a test of its own further down.
        if (c.method != std::string("HEAD")) {
            EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
        }
        if (c.kind >= 0) {
            EXPECT_EQ(session->get_kind(), c.kind) << c.target;
        }
    }
}

// Doubled slashes and "." segments are folded away: "//ims//./i.txt" is served as /ims/i.txt. A
// ".." is refused with 400 even where the result would stay inside, as in "/sub/../app.secret".
// Escapes are judged decoded: %2e%2e is "..", %5c a backslash, and %00, %0d and %0a are control
// characters.
TEST_F(Dispatch, PathsAreNormalisedBeforeRoutingAndDenyRules) {
    struct Case {
        const char* target;
        const char* code;
        const char* body;
    } cases[] = {
        {"//vod/./ims/../a.bin", "400", ""},
        {"//ims//./i.txt", "200", "ims file"},
        {"/./index.html", "200", "<html>home</html>"},
        {"/vod/../config.xml", "400", ""},
        {"/vod/%2e%2e/config.xml", "400", ""},
        {"/vod%5c..%5cconfig.xml", "400", ""},
        {"/vod/a%00.bin", "400", ""},
        {"/vod/a%0d%0a.bin", "400", ""},
        // the deny rule sees the cleaned path whatever its spelling
        {"/app.secret", "501", ""},
        {"//app.secret", "501", ""},
        {"/./app.secret", "501", ""},
        {"/sub/../app.secret", "400", ""},
    };
    for (const auto& c : cases) {
        make();
        const Reply r = get(c.target);
        EXPECT_EQ(r.code, c.code) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.body.find("<config>"), std::string::npos) << c.target;
    }
}

// The Host value becomes a directory name below the record and live directories, so "..", or a
// name holding a slash or backslash, would lead elsewhere. It has to be refused for listings,
// files and segments alike, before a path is built from it.
TEST_F(Dispatch, HostsThatAreNoNameAreRefused) {
    for (const char* host : {"..", "../..", "a/b", "x\\y"}) {
        for (const char* target : {"/rec/", "/rec/live", "/rec/live/cam1/r.mp4"}) {
            make();
            EXPECT_EQ(get(target, host).code, "400") << host << " " << target;
        }
        make();
        // The live segments are found through the host directory too, so they need the same
        // refusal. HEAD is used here to cover a second method.
        const std::string head = exchange(std::string("HEAD /live/a/b.ts HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
        EXPECT_EQ(file_test::parse_reply(head).code, "400") << host;
    }
    // a port is no part of the record directory
    make();
    EXPECT_EQ(get("/rec/live/cam1/r.mp4", "127.0.0.1:8080").code, "200");
}

TEST_F(Dispatch, RangesConditionalsAndKeepAlive) {
    // All requests of this test share the one session made here, which is what shows that state of
    // one answer, such as its range, does not carry over into the next.
    make();
    Reply r = get("/vod/a.bin", "127.0.0.1", "Range: bytes=99990-\r\n");
    EXPECT_EQ(r.code, "206");
    // Positions count from 0 and the end is inclusive: in 100000 bytes the open range from 99990
    // ends at 99999 and carries ten bytes.
    EXPECT_EQ(r.headers["content-range"], "bytes 99990-99999/100000");
    EXPECT_EQ(r.body, file_test::pattern(100000).substr(99990));
    const std::string etag = get("/vod/a.bin").headers["etag"];
    ASSERT_FALSE(etag.empty());
    // the same connection: no body of the earlier answer leaks into this one
    r = get("/vod/a.bin", "127.0.0.1", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(r.code, "304");
    EXPECT_EQ(r.body, "");
    // The end lies before the start, so no byte can be meant; the answer is 416 and not the whole
    // file.
    r = get("/vod/a.bin", "127.0.0.1", "Range: bytes=5-1\r\n");
    EXPECT_EQ(r.code, "416");
    EXPECT_EQ(r.body, "");
    // With the last answer taken the pump has no file left to send, and says so with -1 instead of
    // 0.
    EXPECT_EQ(session->handle_nextcall(), -1);
}

// The client's file name is cut down to its last part and stored in the directory the URL names,
// which does not exist before the first upload. The answer's body is the name really used.
TEST_F(Dispatch, UploadsLandInTheRequestDirectory) {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../../up.txt\"\r\n\r\nhello\r\n--XyZ--\r\n";
    const std::string req = "POST /vod/in HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The same request is sent twice on separate connections. The second finds up.txt taken and
    // must store under "up(1).txt" instead of overwriting it.
    for (const char* want : {"up.txt\r\n", "up(1).txt\r\n"}) {
        make();
        const Reply r = file_test::parse_reply(exchange(req));
        EXPECT_EQ(r.code, "200");
        EXPECT_EQ(r.body, want);
    }
    EXPECT_EQ(wd.read("vod/in/up.txt"), "hello");
    // Where the name would have led if taken as sent: vod/in/../../up.txt is up.txt at the top of
    // the work directory.
    EXPECT_FALSE(wd.exists("up.txt"));
}

// Listings and playlists are not answered by the parser: exchange() returns nothing, and only
// send_m3u8() queues the reply. The three requests run one after another on one connection, so
// each deferred answer must also leave the session ready for the next.
TEST_F(Dispatch, RecordListingIsAnsweredByTheDeferredCall) {
    make();
    EXPECT_EQ(exchange("GET /rec/live/cam1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
    // what a task worker does for the queued session
    EXPECT_EQ(session->send_m3u8(), 0);
    Reply r = file_test::parse_reply(take());
    EXPECT_EQ(r.code, "200");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // Only the quoted name is looked for, so the test does not depend on what else the listing
    // says or in which order.
    EXPECT_NE(r.body.find("\"r.mp4\""), std::string::npos) << r.body;

    wd.write("rec/127.0.0.1/live/cam1/x.m3u8", "#EXTM3U\n");
    EXPECT_EQ(exchange("GET /rec/live/cam1/x.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
    EXPECT_EQ(session->send_m3u8(), 0);
    r = file_test::parse_reply(take());
    EXPECT_EQ(r.code, "200");
    EXPECT_EQ(r.headers["content-type"], "application/vnd.apple.mpegurl");
    EXPECT_EQ(r.body, "#EXTM3U\n");

    EXPECT_EQ(exchange("GET /rec/live/cam1/none.mpd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
    EXPECT_EQ(session->send_m3u8(), 0);
    r = file_test::parse_reply(take());
    // A playlist or manifest missing from the record directory ends as 500 with this reason, not
    // as 404, and only when the deferred call tries to read it.
    EXPECT_EQ(r.code, "500");
    EXPECT_EQ(r.reason, "read async file failed.");
}

TEST_F(Dispatch, UpgradeHeadersAreReadIgnoringCase) {
    make();
    // Field names are in lower case, "upgrade" is the second item of the Connection list, and the
    // protocol name has mixed case; all three must still be recognised.
    const std::string out = exchange(
        "GET /webrtc/socket HTTP/1.1\r\nHost: 127.0.0.1\r\nconnection: keep-alive, upgrade\r\nupgrade: WebSocket\r\n"
        "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n");
    Reply r = file_test::parse_reply(out);
    EXPECT_EQ(r.code, "101");
    // The value follows from the request's key alone, as RFC 6455 lays down, so it can stand here
    // as a constant.
    EXPECT_EQ(r.headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(session->get_kind(), HTTPSession::kWebSocket);
}

// An upgrade without a usable key is no handshake; any version but 13 is
// answered with the one spoken here. Neither becomes a WebSocket.
TEST_F(Dispatch, WebSocketUpgradeRefusals) {
    // The key is judged before the version: a request with no key and version 8 gets 400, not 426.
    // Version 130 is there because a comparison of only the first two characters would take it for
    // 13. The last row is the counterpart that must succeed.
    struct Case {
        const char* what;
        const char* fields;
        const char* code;
    } cases[] = {
        {"no key", "Sec-WebSocket-Version: 13\r\n", "400"},
        {"empty key", "Sec-WebSocket-Key:\r\nSec-WebSocket-Version: 13\r\n", "400"},
        {"blank key", "Sec-WebSocket-Key:  \t \r\nSec-WebSocket-Version: 13\r\n", "400"},
        {"no key, old version", "Sec-WebSocket-Version: 8\r\n", "400"},
        {"version 8", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", "426"},
        {"version 130", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 130\r\n", "426"},
        {"no version", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "426"},
        {"version 13", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n", "101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make();
        const std::string out = exchange(std::string("GET /webrtc/socket HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                     "Connection: Upgrade\r\nUpgrade: websocket\r\n") +
                                         c.fields + "\r\n");
        Reply r = file_test::parse_reply(out);
        EXPECT_EQ(r.code, c.code);
        const bool upgraded = std::string(c.code) == "101";
        EXPECT_EQ(session->get_kind() == HTTPSession::kWebSocket, upgraded);
        // Only the 426 names the version spoken here. Indexing a missing field yields an empty
        // string, which is what the other rows expect.
        EXPECT_EQ(r.headers["sec-websocket-version"], std::string(c.code) == "426" ? "13" : "");
        if (!upgraded) {
            EXPECT_EQ(r.headers["sec-websocket-accept"], "");
            EXPECT_EQ(r.headers["content-length"], "0");
        }
    }
}

// An upgraded peer that sends an unmasked frame is sent a close frame with
// 1002; whatever it sends next is not read.
TEST_F(Dispatch, WebSocketProtocolErrorClosesWith1002) {
    make();
    exchange("GET /webrtc/socket HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_EQ(session->get_kind(), HTTPSession::kWebSocket);
    // A ping of one masked byte: 0x81 is the mask bit with length 1, the next four bytes are the
    // mask, and 0x78 xor 0x01 is 0x79, "y". The pong must return that byte unmasked, hence 0x8a
    // 0x01 "y".
    const std::string ping("\x89\x81\x01\x02\x03\x04\x78", 7);  // masked "y"
    EXPECT_EQ(exchange(ping), std::string("\x8a\x01y", 3));
    // The text frame's length byte is 0x02, without the mask bit a client must set. The reply is a
    // close frame with a two-byte code: 0x03ea is 3 * 256 + 234 = 1002. The ping behind it in the
    // same buffer must get no pong.
    EXPECT_EQ(exchange(std::string("\x81\x02hi", 4) + ping), std::string("\x88\x02\x03\xea", 4));
    EXPECT_EQ(last_parse, 0);
    EXPECT_EQ(exchange(ping), "");
    // Later input is thrown away and not kept, so a peer that goes on sending cannot fill the
    // buffer.
    EXPECT_EQ(session->in_buffer().stored, 0);
}

TEST_F(Dispatch, MalformedRequestIsAnswered400AndTheRestIgnored) {
    make();
    // With two different lengths nobody can tell where the body ends: by 3 the next request begins
    // at "GET /", by 5 at "T / HTTP". So nothing after the head is taken as a request, neither now
    // nor in a later exchange.
    const std::string out = exchange(
        "POST /vod/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabc"
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(last_parse, 0);
    const Reply r = file_test::parse_reply(out);
    EXPECT_EQ(r.code, "400");
    EXPECT_EQ(out.find("200 OK"), std::string::npos);
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
}

TEST_F(Dispatch, CorsEchoesOriginWithoutCredentials) {
    make();
    Reply r = get("/", "127.0.0.1", "Origin: http://other.example\r\n");
    // The caller's origin is echoed, but without the credentials header a browser will not hand
    // the page an answer to a request sent with cookies.
    EXPECT_EQ(r.headers["access-control-allow-origin"], "http://other.example");
    EXPECT_EQ(r.headers.count("access-control-allow-credentials"), 0u);
}

TEST_F(Dispatch, CorsPreflightIsAnsweredOnlyForTheWebRtcEndpoints) {
    // What makes an OPTIONS request a preflight is Access-Control-Request-Method. The rows vary
    // the target while keeping these fields, then vary the fields on a target that otherwise
    // answers 204.
    const std::string ask = "Origin: http://127.0.0.2:8080\r\nAccess-Control-Request-Method: POST\r\n"
                            "Access-Control-Request-Headers: content-type\r\n";
    struct Case {
        const char* target;
        std::string extra;
        const char* code;
    } cases[] = {
        {"/whip/v1?app=live&name=cam1", ask, "204"},
        {"/whep/v1?app=live&name=cam1", ask, "204"},
        {"/whip/v1?app=live&name=cam1&id=7", "Access-Control-Request-Method: DELETE\r\n", "204"},
        {"/whep/v1?app=live&name=cam1&id=7", ask, "204"},
        // a plain OPTIONS is no preflight
        {"/whip/v1?app=live&name=cam1", "Origin: http://127.0.0.2:8080\r\n", "501"},
        {"/api/config", ask, "501"},
        {"/", ask, "501"},
        {"/live/cam1.flv", ask, "501"},
    };
    const std::string next = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (const auto& c : cases) {
        make();
        const std::string out =
            exchange(std::string("OPTIONS ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.extra + "\r\n");
        Reply r = file_test::parse_reply(out);
        EXPECT_EQ(r.code, c.code) << c.target << " " << c.extra;
        EXPECT_EQ(r.body, "") << c.target;
        if (std::string(c.code) != "204") continue;
        EXPECT_EQ(r.reason, "No Content");
        // A 204 never has a body, so it carries no length either. The follow-up request below
        // shows that the client still finds the start of the next answer.
        EXPECT_EQ(r.headers.count("content-length"), 0u);
        // The id=7 row with DELETE sends no Origin, so there is nothing to echo and the answer
        // falls back to "*".
        EXPECT_EQ(r.headers["access-control-allow-origin"], c.extra == ask ? "http://127.0.0.2:8080" : "*");
        EXPECT_EQ(r.headers["access-control-allow-methods"], "POST, DELETE, OPTIONS");
        EXPECT_EQ(r.headers["access-control-allow-headers"], "content-type, authorization, if-match");
        EXPECT_EQ(r.headers["access-control-expose-headers"], "Location");
        EXPECT_EQ(r.headers.count("access-control-allow-credentials"), 0u);
        // the connection goes on with the next request
        EXPECT_EQ(file_test::parse_reply(exchange(next)).code, "200") << c.target;
    }
}

TEST_F(Dispatch, FileHandlersAskTheHookWithTheRequestEncodedOnce) {
    AuthServer auth(200);
    ASSERT_NE(auth.port, 0);
    Config::mAuthHost = "127.0.0.1:" + std::to_string(auth.port);
    Config::mAuthPath = "/check";
    // The address must not be local, or the hook would not be asked at all.
    make("203.0.113.7");
    Reply r = get("/vod/a%20b.bin?x=a%26b&role=admin&y=%2F");
    EXPECT_EQ(r.code, "200");
    EXPECT_EQ(r.body, "spaced");
    make("203.0.113.7");
    // The outcome of this request is not checked; it is sent for the line the hook receives, which
    // shows that a playlist asks with another role than a download.
    r = get("/rec/live/cam1/x.m3u8?t=1");
    ASSERT_EQ(auth.lines.size(), 2u);
    // The player's own parameters keep their escapes: x=a%26b decoded to x=a&b would split in two.
    // The client's role=admin is dropped, and type and role are appended by the server, so a
    // client cannot choose its own role.
    EXPECT_EQ(auth.lines[0], "GET /check/vod/a%20b.bin?x=a%26b&y=%2F&type=http&role=download HTTP/1.1");
    EXPECT_EQ(auth.lines[1], "GET /check/rec/live/cam1/x.m3u8?t=1&type=http&role=player HTTP/1.1");
    // a local peer is never checked
    make();
    EXPECT_EQ(get("/vod/a.bin").code, "200");
    EXPECT_EQ(auth.lines.size(), 2u);
}

// The work thread does not wait for the authoriser: parsing returns with
// nothing answered, the request behind it waits unparsed, and each is
// answered in order once the hook has allowed it.
TEST_F(Dispatch, HookIsAskedWithoutWaitingAndTheRequestWaitsForTheAnswer) {
    test_support::HeldAuth auth;
    ASSERT_NE(auth.port, 0);
    Config::mAuthHost = "127.0.0.1:" + std::to_string(auth.port);
    make("203.0.113.7");
    // Both requests arrive in one piece, so the second is already in the input buffer while the
    // first waits for its answer.
    const std::string two = "GET /vod/a%20b.bin HTTP/1.1\r\nHost: h\r\n\r\nGET /ims/i.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    session->in_buffer().append(two.data(), static_cast<int32_t>(two.size()));
    EXPECT_EQ(session->parse_data(), 0);
    EXPECT_EQ(auth.answered(), 0);
    EXPECT_EQ(take(), "");
    ASSERT_TRUE(session->auth_waiting());
    // While the ask is out the session also reports that its input is to be held, which keeps the
    // order of answers equal to the order of requests.
    EXPECT_TRUE(session->hold_input());
    auth.release();
    const char* bodies[] = {"spaced", "ims file"};
    for (const char* body : bodies) {
        ASSERT_TRUE(test_support::wait_until([&] { return session->deferred_ready(); }, 10000)) << body;
        EXPECT_EQ(session->resume_deferred(), 0);
        // This test does by hand what exchange() otherwise does: resume, pump, take. Only then is
        // the next request parsed, which sends an ask of its own, so the hook is asked twice in
        // all.
        for (int i = 0; i < 1000 && session->handle_nextcall() == 0; ++i) {
        }
        const Reply r = file_test::parse_reply(take());
        EXPECT_EQ(r.code, "200") << body;
        EXPECT_EQ(r.body, body);
        // the writer's pass goes on with the request that waited
        if (!session->reply_pending()) session->parse_data();
    }
    EXPECT_EQ(auth.asked(), 2);
}

// A connection that ends while its ask is out is owed nothing: the answer
// that comes later touches no freed session, and the address's share of
// asks comes back.
TEST_F(Dispatch, AnswerForAClosedConnectionIsDropped) {
    test_support::HeldAuth auth;
    ASSERT_NE(auth.port, 0);
    Config::mAuthHost = "127.0.0.1:" + std::to_string(auth.port);
    // Every round asks from the same address and closes before the answer. If closed connections
    // kept their share, no ask could start after kPerKey rounds, and twice that many rounds would
    // show it.
    for (int round = 0; round < 2 * AskPool::kPerKey; ++round) {
        make("203.0.113.8");
        const std::string req = "GET /vod/a.bin HTTP/1.1\r\nHost: h\r\n\r\n";
        session->in_buffer().append(req.data(), static_cast<int32_t>(req.size()));
        session->parse_data();
        ASSERT_TRUE(session->auth_waiting()) << round;
        // Destroyed before the release, so the answer is certain to arrive when the session is
        // gone. The wait below makes sure it did arrive before the next round begins.
        session.reset();
        auth.release();
        ASSERT_TRUE(test_support::wait_until([&] { return auth.answered() == round + 1; }, 10000)) << round;
    }
}

// Whatever code the hook refuses with, here 403, the client sees 401. Downloads, a record playlist
// and an upload all go through the same question, and the count at the end proves one ask for each
// request.
TEST_F(Dispatch, RefusedHookAnswers401ForEveryFileEntry) {
    AuthServer auth(403);
    ASSERT_NE(auth.port, 0);
    Config::mAuthHost = "127.0.0.1:" + std::to_string(auth.port);
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"n.txt\"\r\n\r\nx\r\n--B--\r\n";
    const std::string requests[] = {
        "GET /vod/a.bin HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /ims/i.txt HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /rec/live/cam1/x.m3u8 HTTP/1.1\r\nHost: h\r\n\r\n",
        "POST /vod HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
    };
    for (const auto& req : requests) {
        make("203.0.113.7");
        const Reply r = file_test::parse_reply(exchange(req));
        EXPECT_EQ(r.code, "401") << req;
        EXPECT_EQ(r.reason, "Unauthorized(third)") << req;
        EXPECT_EQ(r.body, "") << req;
    }
    // The upload's body came with the request, yet after the refusal no file may be left of it.
    EXPECT_FALSE(wd.exists("vod/n.txt"));
    EXPECT_EQ(auth.lines.size(), 4u);
}

}  // namespace

// First the decision alone, from takes_body(), then its effect on whole requests. The fixture
// lives in the unnamed namespace closed above and stays usable in this source file.
TEST_F(Dispatch, BodiesAreReadOnlyWhereAnEntryTakesThem) {
    struct Gate {
        const char* method;
        const char* target;
        bool takes;
    } gates[] = {
        {"POST", "/vod/x.bin", true},      {"POST", "/ims", true},          {"POST", "/whip/v1?app=live", true},
        {"POST", "/whep/v1", true},        {"POST", "/live/cam1.wms", true}, {"POST", "/api/config", true},
        {"DELETE", "/whip/v1", true},      {"POST", "/elsewhere", false},   {"POST", "/vod/../x", false},
        {"PUT", "/vod/x.bin", false},      {"GET", "/api/config", false},   {"GET", "/index.html", false},
        {"DELETE", "/vod/a.bin", false},   {"HEAD", "/live/cam1.m3u8", false},
    };
    make();
    for (const auto& g : gates) {
        // Only method and target are filled in, which shows the decision needs no other field and
        // can be made before a body byte is read.
        HttpPackage head;
        head.set_method(g.method);
        head.set_url(g.target);
        EXPECT_EQ(session->takes_body(head), g.takes) << g.method << " " << g.target;
    }

    // the rest answer at the head, close, and keep nothing of the body
    struct Case {
        std::string request;
        const char* code;
    } cases[] = {
        {"POST /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 209715200\r\n\r\n" + std::string(5000, 'b'),
         "501"},
        {"PUT /vod/a.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", "501"},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", "400"},
        {"HEAD /live/cam1.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", "400"},
    };
    const std::string next = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The first row announces 209715200 bytes but sends 5000, so an answer that waited for the
    // body would never come. The others have their whole body present, and the request behind it
    // must still be ignored, since the connection closes with the answer.
    for (const auto& c : cases) {
        make();
        const std::string out = exchange(c.request + next);
        const Reply r = file_test::parse_reply(out);
        EXPECT_EQ(r.code, c.code) << c.request.substr(0, 30);
        // r is const, so the field is looked up with count and at; indexing would have to insert
        // it.
        EXPECT_EQ(r.headers.count("connection") ? r.headers.at("connection") : "", "Close") << c.request.substr(0, 30);
        EXPECT_EQ(r.body, "") << c.request.substr(0, 30);
        EXPECT_EQ(exchange(next), "");
        // Nothing of the refused body may have been spooled to disk. A tmp directory that was
        // never created passes too.
        EXPECT_FALSE(fs_has_files(wd.path + "/tmp")) << c.request.substr(0, 30);
    }
}

TEST_F(Dispatch, HeadOfALivePlaylistHasNoBody) {
    const std::string saved = Config::mHttpLivePath;
    Config::mHttpLivePath = wd.path + "/live/";
    wd.write("live/127.0.0.1/cam1/live.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n");
    wd.write("live/127.0.0.1/cam1/live.mpd", "<MPD/>");
    // the stream is live: its writers keep these
    const std::string dir = Config::mHttpLivePath + "127.0.0.1/cam1";
    // Having the file on disk is not enough to be served; its path must also be listed as kept by
    // a writer. The listing outlives the test, so both entries are removed at the end.
    LivePlaylists::add(dir + "/live.m3u8");
    LivePlaylists::add(dir + "/live.mpd");
    struct Case {
        const char* target;
        const char* type;
        std::string body;
    } cases[] = {
        {"/live/cam1.m3u8", "application/vnd.apple.mpegurl", "#EXTM3U\n#EXT-X-VERSION:3\n"},
        {"/live/cam1.mpd", "application/xml+dash", "<MPD/>"},
    };
    make();
    for (const auto& c : cases) {
        // HEAD comes first on the shared session, so a body wrongly kept back by it would show up
        // in the GET that follows.
        for (const char* method : {"HEAD", "GET"}) {
            EXPECT_EQ(exchange(std::string(method) + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
            // what a task worker does for the queued session
            EXPECT_EQ(session->send_m3u8(), 0);
            Reply r = file_test::parse_reply(take());
            EXPECT_EQ(r.code, "200") << method << " " << c.target;
            EXPECT_EQ(r.headers["content-type"], c.type) << method << " " << c.target;
            // HEAD announces the size the GET would have, though it sends no body.
            EXPECT_EQ(r.headers["content-length"], std::to_string(c.body.size())) << method << " " << c.target;
            EXPECT_EQ(r.body, method == std::string("HEAD") ? "" : c.body) << method << " " << c.target;
        }
    }
    LivePlaylists::remove(dir + "/live.m3u8");
    LivePlaylists::remove(dir + "/live.mpd");
    Config::mHttpLivePath = saved;
}

// Files that no running writer keeps (a killed run's) are no live stream:
// the request waits for its 404 as one for a stream that never was.
TEST_F(Dispatch, PlaylistOfAStreamThatIsNotLiveIsNotServed) {
    // The files exist exactly as in the test above but are not listed as live. They must end in
    // the same waiting state as never.m3u8, which has no file at all.
    const std::string saved = Config::mHttpLivePath;
    Config::mHttpLivePath = wd.path + "/live/";
    wd.write("live/127.0.0.1/cam1/live.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n");
    wd.write("live/127.0.0.1/cam1/live.mpd", "<MPD/>");
    for (const char* target : {"/live/cam1.m3u8", "/live/cam1.mpd", "/live/never.m3u8"}) {
        make();
        EXPECT_EQ(exchange(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
        EXPECT_EQ(session->get_kind(), HTTPSession::kMissing) << target;
    }
    Config::mHttpLivePath = saved;
}

TEST_F(Dispatch, HeadIsAnsweredAsGetWithoutTheBody) {
    // Errors, a denied path and live targets stand beside plain files, because a HEAD must match
    // its GET in failure as well.
    for (const char* target : {"/", "/index.html", "/sub/page.html", "/vod/a.bin", "/ims/i.txt",
                               "/rec/live/cam1/r.mp4", "/missing.html", "/app.secret", "/webrtc/socket",
                               "/live/cam1.txt", "/live/nosuch.flv"}) {
        make();
        const Reply got = get(target);
        make();
        const Reply head = file_test::parse_reply(
            exchange(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(head.code, got.code) << target;
        EXPECT_EQ(head.reason, got.reason) << target;
        for (const char* name : {"content-type", "content-length", "etag", "last-modified", "accept-ranges"}) {
            // Presence is compared first: a field that GET lacks must be missing from HEAD too,
            // and at() would throw on a missing one.
            EXPECT_EQ(head.headers.count(name), got.headers.count(name)) << target << " " << name;
            if (got.headers.count(name)) {
                EXPECT_EQ(head.headers.at(name), got.headers.at(name)) << target << " " << name;
            }
        }
        EXPECT_EQ(head.body, "") << target;
        // nothing of a body comes later on the same connection either
        const Reply next = get("/ims/i.txt");
        EXPECT_EQ(next.code, "200") << target;
        EXPECT_EQ(next.body, "ims file") << target;
    }
}

TEST_F(Dispatch, OverLongHeadIsAnswered431AndClosed) {
    const std::string big(20000, 'a');
    // A complete head, one whose header never ends, and a request line that never ends. The last
    // two must be refused on size alone, because waiting for the end of the head would let the
    // buffer grow without limit.
    for (const std::string& in : {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big + "\r\n\r\n",
                                  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big, "GET /" + big}) {
        make();
        Reply r = file_test::parse_reply(exchange(in));
        EXPECT_EQ(last_parse, 0);
        EXPECT_EQ(r.code, "431") << in.size();
        EXPECT_EQ(r.reason, "Request Header Fields Too Large");
        EXPECT_EQ(r.headers["content-length"], "0");
        // what comes behind is not read
        EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
    }
}

TEST_F(Dispatch, PlayerOfAStreamThatDoesNotExistIs404) {
    // The same request once as plain HTTP and once as an upgrade. The missing stream must be
    // noticed before the handshake, so the second also gets a plain 404 and no WebSocket object is
    // made.
    for (const std::string& extra : {std::string(), std::string("Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                               "Sec-WebSocket-Version: 13\r\n")}) {
        make();
        const Reply r = get("/live/nosuch.flv", "127.0.0.1", extra);
        EXPECT_EQ(r.code, "404") << extra;
        EXPECT_EQ(r.reason, "Not found stream") << extra;
        EXPECT_EQ(session->websocket(), nullptr);
    }
}

TEST_F(Dispatch, WaitingForAMissingFileIsNoWorkForTheWorker) {
    const std::string saved = Config::mHttpLivePath;
    Config::mHttpLivePath = wd.path + "/live/";
    make();
    EXPECT_EQ(exchange("GET /live/cam1/7.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
    EXPECT_EQ(session->get_kind(), HTTPSession::kMissing);
    HTTPTask task;
    ASSERT_EQ(task.start(), 0);
    // The task is handed a plain pointer, so the session has to live until the task has let go of
    // it. The count of 0 checked below shows that it has.
    task.add_m3u8(session.get());
    // still waiting: the worker may sleep
    EXPECT_EQ(task.exec(0), 0);
    EXPECT_NE(task.dump().find("the m3u8 cache count: 1"), std::string::npos);
    // answered once its time is up, which is work
    EXPECT_TRUE(test_support::wait_until([&] { return task.exec(0) == 1; }, 5000));
    EXPECT_NE(task.dump().find("the m3u8 cache count: 0"), std::string::npos);
    const Reply r = file_test::parse_reply(take());
    EXPECT_EQ(r.code, "404");
    task.stop();
    Config::mHttpLivePath = saved;
}

// The ".wms" relay with the built-in WebRTC outputs off: the stream's gateway
// is asked by the task worker, never by the dispatch itself.
TEST_F(Dispatch, GatewayRelayAsksTheStreamsGatewayFromTheTaskWorker) {
    const bool saved = Config::mHasWebRtc;
    Config::mHasWebRtc = false;
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";
    AuthServer ok(200, sdp), failing(500, "broken");
    int gone = 0;
    {
        // The server lives only for this block. What remains is a port number where nothing
        // listens any more, used below for the refused connection.
        AuthServer closed(200);
        gone = closed.port;
    }
    struct Case {
        const char* name;
        const char* method;
        int port;
        const char* code;
        const char* reason;
        std::string body;
    } cases[] = {
        {"GET answered", "GET", ok.port, "200", "OK", sdp},
        {"POST answered", "POST", ok.port, "200", "OK", sdp},
        {"gateway 500", "GET", failing.port, "404", "Not found sdp", ""},
        {"POST to a failing gateway", "POST", failing.port, "404", "Not found sdp", ""},
    };
    for (const Case& c : cases) {
        // The same stream is registered again for each case, and the new addresses must replace
        // the old: from the third case on the ask has to reach failing, not ok. The test server is
        // the second address of the list.
        rtmpManager.add_webrtc("rtmp://127.0.0.1/live/cam1", {"127.0.0.1:1", "127.0.0.1:" + std::to_string(c.port)});
        make();
        // Both servers serve several cases, so their requests are counted from here: unchanged
        // after the dispatch, one more after send_m3u8().
        const size_t asked = c.port == ok.port ? ok.heads.size() : failing.heads.size();
        const bool post = std::string(c.method) == "POST";
        const std::string body = post ? "offer" : "";
        const std::string len = body.empty() ? "" : "Content-Type: application/sdp\r\nContent-Length: 5\r\n";
        EXPECT_EQ(exchange(std::string(c.method) + " /live/cam1.wms?k=v HTTP/1.1\r\nHost: 127.0.0.1\r\n" + len +
                           "\r\n" + body),
                  "")
            << c.name;
        // the dispatch only queued the session
        EXPECT_EQ((c.port == ok.port ? ok.heads : failing.heads).size(), asked) << c.name;
        EXPECT_EQ(session->send_m3u8(), 0) << c.name;
        Reply r = file_test::parse_reply(take());
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        if (r.code == "200") {
            EXPECT_EQ(r.headers["content-type"], "text/plain") << c.name;
            EXPECT_EQ(r.body, c.body) << c.name;
        }
        const auto& heads = c.port == ok.port ? ok.heads : failing.heads;
        ASSERT_EQ(heads.size(), asked + 1) << c.name;
        const std::string& head = heads.back();
        // names of any case
        std::string lower = head;
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        // the gateway is asked as the player asked: a POST with its offer
        EXPECT_EQ(head.substr(0, head.find("\r\n")), std::string(c.method) + " /live/cam1.wms?k=v HTTP/1.1") << c.name;
        const std::string sent = head.substr(head.find("\r\n\r\n") + 4);
        EXPECT_EQ(sent, body) << c.name;
        EXPECT_EQ(lower.find("\r\ncontent-type: application/sdp\r\n") != std::string::npos, post) << head;
        const size_t at = lower.find("\r\nwebrtc: rtmp://127.0.0.1");
        // The search starts at the CRLF before the field, so the end of the line is looked for
        // from at + 2. The ten characters before it are the length of "/live/cam1"; only the start
        // and end of the stream's URL are fixed, and what lies between is left open.
        ASSERT_NE(at, std::string::npos) << head;
        EXPECT_EQ(head.substr(head.find("\r\n", at + 2) - 10, 10), "/live/cam1") << head;
    }
    rtmpManager.del_webrtc("rtmp://127.0.0.1/live/cam1");

    // nothing listens at the gateway's address: "Not found sdp" as well
    rtmpManager.add_webrtc("rtmp://127.0.0.1/live/cam2", {"127.0.0.1:1", "127.0.0.1:" + std::to_string(gone)});
    make();
    EXPECT_EQ(exchange("GET /live/cam2.wms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
    EXPECT_EQ(session->send_m3u8(), 0);
    Reply r = file_test::parse_reply(take());
    EXPECT_EQ(r.code, "404");
    EXPECT_EQ(r.reason, "Not found sdp");
    rtmpManager.del_webrtc("rtmp://127.0.0.1/live/cam2");

    // a gateway that takes the connection and never answers holds the worker
    // no longer than the call's bound
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_len = sizeof(at);
    // The port is 0 from the zeroed address, so the system picks a free one, which getsockname
    // then reads back.
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
    rtmpManager.add_webrtc("rtmp://127.0.0.1/live/cam3", {"127.0.0.1:1", "127.0.0.1:" + std::to_string(ntohs(at.sin_port))});
    make();
    EXPECT_EQ(exchange("GET /live/cam3.wms HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(session->send_m3u8(), 0);
    // The call's own bound plus two seconds of slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(HTTPManager::kGatewayCallMs + 2000));
    r = file_test::parse_reply(take());
    EXPECT_EQ(r.code, "404");
    EXPECT_EQ(r.reason, "Not found sdp");
    rtmpManager.del_webrtc("rtmp://127.0.0.1/live/cam3");
    ::close(silent);

    // a stream the hub pushes to no gateway is answered at once
    make();
    // The cam1 entry was deleted above, so there is no gateway to ask. The reply comes from the
    // dispatch itself without send_m3u8(), and its reason differs from that of a gateway that
    // failed.
    r = get("/live/cam1.wms");
    EXPECT_EQ(r.code, "404");
    EXPECT_EQ(r.reason, "Not found stream");
    Config::mHasWebRtc = saved;
}

// With the built-in outputs on, the body is the hook's answer; a relaying
// server's "WebRtc" header names the stream.
TEST_F(Dispatch, BuiltInRelayAnswersWithTheHook) {
    // The test needs the built-in outputs on, so it stops here if another setting is in force. The
    // first request runs before a hook is installed and must end like an unknown stream.
    ASSERT_TRUE(Config::mHasWebRtc);
    make();
    Reply r = get("/live/cam1.wms");
    EXPECT_EQ(r.code, "404");
    EXPECT_EQ(r.reason, "Not found stream");

    std::string seen;
    // The hook notes the URL it was given and answers with text made from it, or with nothing when
    // the URL contains "empty". An empty answer is how it says that the stream is unknown, which
    // turns into a 404.
    httpManager.add_webrtc([&](const std::string& url, const std::string&, HttpPackage&) {
        seen = url;
        return url.find("empty") == std::string::npos ? "answer for " + url : std::string();
    });
    struct Case {
        const char* target;
        const char* extra;
        const char* code;
        const char* stream_tail;
    } cases[] = {
        {"/live/cam1.wms", "", "200", "/live/cam1"},
        {"/live/cam1.wms", "WebRtc: rtmp://10.0.0.9/live/other\r\n", "200", "rtmp://10.0.0.9/live/other"},
        {"/live/empty.wms", "", "404", "/live/empty"},
    };
    for (const Case& c : cases) {
        make();
        r = get(c.target, "127.0.0.1", c.extra);
        EXPECT_EQ(r.code, c.code) << c.target << c.extra;
        // Without the header the URL is built by the server, so only its tail is fixed. With the
        // header the tail is the entire URL, showing it was passed on in place of the one from the
        // request path.
        const std::string tail = c.stream_tail;
        ASSERT_GE(seen.size(), tail.size());
        EXPECT_EQ(seen.substr(seen.size() - tail.size()), tail);
        if (r.code == "200") {
            EXPECT_EQ(r.headers["content-type"], "text/plain");
            EXPECT_EQ(r.body, "answer for " + seen);
        } else {
            EXPECT_EQ(r.reason, "Not found stream");
        }
    }
    // The hook refers to the local variable seen and httpManager outlives this test, so it has to
    // be taken out before the test returns.
    httpManager.add_webrtc(nullptr);
}
