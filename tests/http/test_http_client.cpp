/*
 * Exercises the HTTP client over real sockets, with servers run as child processes. A Python
 * script, written to a temporary directory, picks its behaviour from the request path: chunked,
 * slow, cut short, or echoing the request. Python's own http.server serves a static file, and
 * openssl s_server provides the TLS side. Each server gets a port from free_port(), is started
 * through Child, and must pass reachable() before the first request, since a new process needs
 * time until it listens.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "net/ssl_socket.h"
#include "tests/http/http_test_util.h"
#include "tests/support/wait.h"

using Ferrolite::CClientSock;
using Ferrolite::CSSLSocket;

namespace {

// Binds to port 0 so that the kernel picks the number, reads it back and closes the socket. A
// server can then bind that port, or a test can use it as one where nobody listens.
uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// a child process stopped and reaped when the test ends
class Child {
public:
    // The first argument must be a full path, because execv() does not search PATH. A failed chdir
    // or exec ends only the child, with 126 or 127; the constructor does not report it, and the
    // test notices when reachable() fails.
    Child(const std::vector<std::string>& args, const std::string& cwd) {
        m_pid = fork();
        if (m_pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit() rather than exit(), so the forked copy neither runs the test program's exit
            // handlers nor flushes its buffered output a second time.
            _exit(127);
        }
    }
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int st;
            // Waits for the process to be gone, which leaves no zombie and frees its port before
            // the test goes on.
            waitpid(m_pid, &st, 0);
        }
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid{-1};
};

// Tries again until a connection succeeds or the time is up. The Python script copes with these
// probes: a connection closed without a request makes its handler return.
bool reachable(uint16_t port) {
    return test_support::wait_until([&] { return CClientSock::pingTime("127.0.0.1", port, 200) >= 0; }, 10000);
}

// Answers by path; every connection is served on its own thread.
const char* kServer = R"PY(
import socket, sys, threading, time
port = int(sys.argv[1])
def reply(c, path, head):
    if path == '/chunked':
        c.sendall(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n')
        time.sleep(0.2)
        c.sendall(b'6\r\n world\r\n0\r\n\r\n')
        time.sleep(20)
    elif path == '/close':
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n')
        for i in range(4):
            c.sendall(b'x' * 5000)
            time.sleep(0.05)
    elif path == '/slow':
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234')
        time.sleep(0.3)
        c.sendall(b'56789')
        time.sleep(20)
    elif path == '/late':
        time.sleep(3.5)
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate')
    elif path == '/big':
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n' + b'b' * 100000)
    elif path == '/partial':
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..')
    elif path == '/404':
        c.sendall(b'HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope')
    elif path == '/500':
        c.sendall(b'HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad')
    else:
        c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n' % len(head) + head)
def serve(c):
    try:
        data = b''
        while b'\r\n\r\n' not in data:
            got = c.recv(65536)
            if not got:
                return
            data += got
        head, _, rest = data.partition(b'\r\n\r\n')
        for line in head.split(b'\r\n'):
            if line.lower().startswith(b'content-length:'):
                need = int(line.split(b':')[1])
                while len(rest) < need:
                    rest += c.recv(65536)
        reply(c, head.split(b' ')[1].decode(), data)
    except Exception:
        pass
    finally:
        c.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(16)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

// Starts both Python servers anew for every test. The script gives exact control over timing and
// framing, and http.server adds an implementation that was not written for these tests.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The unnamed stream is destroyed at the end of the statement, so the file is complete on
        // disk before the child that reads it starts.
        std::ofstream(dir.path() + "/server.py") << kServer;
        std::ofstream(dir.path() + "/hello.txt") << "static file\n";
        port = free_port();
        script = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3", dir.path() + "/server.py", std::to_string(port)}, dir.path());
        files_port = free_port();
        files = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", "-m", "http.server", "--bind",
                                                                 "127.0.0.1", std::to_string(files_port)},
                                        dir.path());
        // A fatal failure in SetUp() makes gtest skip the test body, so no test runs against a
        // server that never came up.
        ASSERT_TRUE(reachable(port));
        ASSERT_TRUE(reachable(files_port));
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // Declared before the children and therefore destroyed after them: both processes run in this
    // directory and are stopped first.
    http_test::TempWorkDir dir;
    uint16_t port{0}, files_port{0};
    std::unique_ptr<Child> script, files;
};

}  // namespace

// After its last chunk, and likewise after the tenth byte of /slow, the server holds the
// connection open for 20 s, so a client that waited for the close could not finish normally.
// /close names no length and sends 4 times 5000 bytes, and there the close is the end. /partial
// promises 100 bytes and closes after 10, which must be an error and not a short body.
TEST_F(HttpClientTest, BodiesByLengthChunksAndClose) {
    struct Case {
        const char* path;
        int result;
        std::string body;
    } cases[] = {
        {"/chunked", 0, "hello world"},  // ends at the last chunk, not at the close
        {"/slow", 0, "0123456789"},     // a short read is not the end
        {"/close", 0, std::string(20000, 'x')},
        {"/big", 0, std::string(100000, 'b')},
        {"/partial", 110, ""},
    };
    for (const auto& c : cases) {
        HttpPackage response;
        EXPECT_EQ(http_call(url(c.path), "GET", "", response, nullptr), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(HTTPClient::body_of(response), c.body) << c.path;
        }
    }
    std::string body;
    EXPECT_EQ(HTTPClient::call_get("http://127.0.0.1:" + std::to_string(files_port) + "/hello.txt", body, nullptr), 0);
    EXPECT_EQ(body, "static file\n");
}

// A caller that sets its own limit (the authorisation hook's time-out, the
// centre's exchange) waits that long for the first byte; without one, 3 s of
// silence ends the call.
TEST_F(HttpClientTest, AnswerSlowerThanTheSilenceLimitArrivesWithinTheCallersLimit) {
    // The server stays silent for 3.5 s. A limit of 6000 outlasts that and 2000 does not; 0 means
    // no limit of the caller's own, so the 3 s rule ends the call.
    struct Case {
        int limit_ms;
        bool answered;
    } cases[] = {{6000, true}, {2000, false}, {0, false}};
    for (const auto& c : cases) {
        std::string body;
        const int rc = HTTPClient::call_get(url("/late"), body, nullptr, c.limit_ms);
        EXPECT_EQ(rc == 0, c.answered) << c.limit_ms << " rc " << rc;
        if (c.answered) {
            EXPECT_EQ(body, "late");
        }
    }
}

// A 404 has its own code, 2018, and still hands over the body, while a 500 counts as a completed
// exchange with result 0. URLs that cannot be used, through an unknown scheme or a line break,
// give 2003, and a refused connection gives 102.
TEST_F(HttpClientTest, StatusAndMethods) {
    std::string body;
    EXPECT_EQ(HTTPClient::call_get(url("/404"), body, nullptr), 2018);
    EXPECT_EQ(body, "nope");
    // Emptied so that "bad" can only come from the second call.
    body.clear();
    EXPECT_EQ(HTTPClient::call_post(url("/500"), "data", body, nullptr), 0);
    EXPECT_EQ(body, "bad");
    EXPECT_EQ(HTTPClient::call_put(url("/x"), body, nullptr), 0);
    EXPECT_EQ(HTTPClient::call_get("ftp://127.0.0.1/x", body, nullptr), 2003);
    EXPECT_EQ(HTTPClient::call_get("http://127.0.0.1:" + std::to_string(free_port()) + "/", body, nullptr), 102);
    EXPECT_EQ(HTTPClient::call_get("http://127.0.0.1/a\r\nX: y", body, nullptr), 2003);
}

// The script answers unknown paths with the request it received, so the response body is the
// request byte for byte. The caller passes a Content-Length of 99 for a body of 7 bytes, and one
// correct header must come out.
TEST_F(HttpClientTest, RequestHeadAsSent) {
    std::list<_tagHttpHead> extra{{"X-Test", "1"}, {"Content-Length", "99"}};
    std::string echoed;
    ASSERT_EQ(HTTPClient::call_post(url("/echo/a%20b?x=%26y"), "payload", echoed, &extra), 0);
    // rfind() with position 0 tests for a prefix: request line first, then the user agent, with
    // the escapes in the path left as given.
    EXPECT_EQ(echoed.rfind("POST /echo/a%20b?x=%26y HTTP/1.1\r\nuser-agent: lumen_castd\r\n", 0), 0u) << echoed;
    // (names the length lookup passed over went out lower-cased)
    EXPECT_NE(echoed.find("\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\nconnection: close\r\n"), std::string::npos)
        << echoed;
    EXPECT_NE(echoed.find("content-type: text/plain;charset=UTF-8\r\nx-test: 1\r\n"), std::string::npos);
    // The first letter is left out so that either case of the header name would be found.
    EXPECT_EQ(echoed.find("ccept-"), std::string::npos);
    // The request line takes 34 bytes, so the expected header starts at 34 and a search from 40
    // can only find a second one.
    EXPECT_EQ(echoed.find("user-agent", 40), std::string::npos) << "one User-Agent only";
    // the caller's wrong length is corrected, not doubled
    EXPECT_NE(echoed.find("ontent-length: 7\r\n"), std::string::npos) << echoed;
    // (by its header line: the Host line's random port may hold "99" too)
    std::string head = echoed.substr(0, echoed.find("\r\n\r\n") + 2);
    // Goes through unsigned char because tolower() is undefined for negative values.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t lengths = 0;
    for (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos; at = head.find("\r\ncontent-length:", at + 1))
        ++lengths;
    EXPECT_EQ(lengths, 1u) << echoed;
    EXPECT_EQ(head.find("\r\ncontent-length: 99\r\n"), std::string::npos) << echoed;
    EXPECT_EQ(echoed.substr(echoed.size() - 7), "payload");
}

// openssl s_server with a self-signed certificate for 127.0.0.1 made at run time
TEST(HttpClientTls, VerifiesTheServer) {
    http_test::TempWorkDir dir;
    const std::string key = dir.path() + "/key.pem", cert = dir.path() + "/cert.pem";
    // The certificate is its own issuer, so the same file can serve as the CA in the trusted case.
    // The client connects by address, hence the IP entry among the subject names.
    const std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=lumen-test "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(req.c_str()), 0);
    const uint16_t port = free_port();
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    std::string openssl = "/usr/bin/openssl";
    Child server({openssl, "s_server", "-www", "-accept", accept, "-cert", cert, "-key", key}, dir.path());
    ASSERT_TRUE(reachable(port));

    // The CA and verify settings are static, so they are saved here and put back on every way out,
    // including a failed ASSERT. The client side is then set up again from the old values before
    // the library is shut down.
    struct Restore {
        std::string ca = CSSLSocket::s_sClientCa;
        bool verify = CSSLSocket::s_bClientVerify;
        ~Restore() {
            CSSLSocket::s_sClientCa = ca;
            CSSLSocket::s_bClientVerify = verify;
            CSSLSocket::initalClient();
            CSSLSocket::unInital();
        }
    } restore;
    CSSLSocket::inital();
    // Server and certificate are the same in both rows and only the CA differs. A failed
    // verification gives 102, the code that a refused connection gives as well.
    struct Case {
        const char* what;
        std::string ca;
        int result;
    } cases[] = {{"trusted", cert, 0}, {"untrusted", "", 102}};
    for (const auto& c : cases) {
        CSSLSocket::s_sClientCa = c.ca;
        CSSLSocket::s_bClientVerify = true;
        // Called again for each row, after the settings it has to pick up have been changed.
        ASSERT_EQ(CSSLSocket::initalClient(), 0) << c.what;
        HttpPackage response;
        EXPECT_EQ(http_call("https://" + accept + "/", "GET", "", response, nullptr), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(response.get_code(), "200");
            EXPECT_NE(HTTPClient::body_of(response).find("s_server"), std::string::npos) << HTTPClient::body_of(response);
        }
    }
}
