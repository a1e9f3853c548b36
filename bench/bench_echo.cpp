// Loopback echo through the epoll engine: throughput and connection rate,
// plain and TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "net/address.h"
#include "net/base_sock.h"
#include "net/ssl_socket.h"
#include "tests/net/echo_listener.h"

using namespace Ferrolite;

namespace {

// Starts a plain echo server and, when a certificate can be made, a TLS one in this process, and
// drives them from blocking client sockets. env() builds the pair once, on first use, and the
// benchmarks take their ports from it. The throughput runs keep one connection for all passes,
// while the connection runs open a new one per pass. A failed connect or exchange ends a run
// through SkipWithError, as does a missing TLS listener.
int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the buffer, hence the loop; an interrupted call is retried, another
// failure gives false. MSG_NOSIGNAL turns a closed peer into an error instead of a signal.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool read_exact(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        // 0 means the peer closed before n bytes came, which counts as failure.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

struct Env {
    std::string dir;
    test_echo::EchoServer plain;
    test_echo::EchoServer tls;
    bool tls_ok{false};

    // Order matters: the socket layer is set up before a listener starts, and key, certificate and
    // verify mode are set before the TLS contexts are made. Port 0 lets the system choose, so
    // callers ask get_port().
    Env() {
        signal(SIGPIPE, SIG_IGN);
        CBaseSock::inital();
        plain.xstart("127.0.0.1", 0, 1024);
        char tmpl[] = "/tmp/lumen_bench_XXXXXX";
        if (const char* d = mkdtemp(tmpl)) dir = d;
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " +
                                dir + "/cert.pem >/dev/null 2>&1";
        if (!dir.empty() && system(cmd.c_str()) == 0) {
            CSSLSocket::setServerKey(dir + "/key.pem");
            CSSLSocket::setServerCert(dir + "/cert.pem");
            CSSLSocket::setClientVerify(false);
            CSSLSocket::inital();
            if (!CSSLSocket::s_ctxServer) CSSLSocket::initalServer();
            CSSLSocket::initalClient();
            tls.tls = true;
            tls_ok = CSSLSocket::s_ctxServer && CSSLSocket::s_ctxClient && tls.xstart("127.0.0.1", 0, 1024).empty();
        }
    }
    ~Env() {
        // The listeners stop before the TLS and socket layers they run on are torn down.
        plain.stop();
        tls.stop();
        CSSLSocket::unInital();
        CBaseSock::unInital();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

Env& env() {
    static Env e;
    return e;
}

void BM_EchoPlain(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::string data(n, 'a');
    std::string back(n, '\0');
    int fd = connect_to(env().plain.get_port());
    if (fd < 0) {
        state.SkipWithError("connect failed");
        return;
    }
    for (auto _ : state) {
        // The send needs its own thread: 4 MB can exceed what the socket buffers hold, and a
        // client that wrote it all before reading could block against a server blocked on its
        // echo.
        std::thread w([&] { write_all(fd, data.data(), n); });
        const bool ok = read_exact(fd, back.data(), n);
        w.join();
        if (!ok) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    ::close(fd);
    // Counts n once per round trip, though the bytes cross loopback twice.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_EchoPlain)->Arg(4 << 20)->UseRealTime();

void BM_ConnectPlain(benchmark::State& state) {
    const uint16_t port = env().plain.get_port();
    for (auto _ : state) {
        int fd = connect_to(port);
        char c = 'x';
        // The echoed byte shows that the server has accepted and served the connection; connect
        // alone can succeed from the listen backlog.
        if (fd < 0 || !write_all(fd, &c, 1) || !read_exact(fd, &c, 1)) {
            if (fd >= 0) ::close(fd);
            state.SkipWithError("connect/echo failed");
            break;
        }
        ::close(fd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ConnectPlain)->UseRealTime();

// A client-mode binding over a plain socket; lockstep, since one session
// must not be read and written from two threads.
struct TlsClient {
    int fd{-1};
    int err{0};
    ssl_handler ssl;
    bool open(uint16_t port) {
        fd = connect_to(port);
        // the client's own records would otherwise wait on Nagle
        if (fd >= 0) set_sock_nodelay(fd, true);
        return fd >= 0 && ssl.openSSL(true, fd, &err) == 0 && ssl.ssl_sock() != nullptr;
    }
    ~TlsClient() {
        // The session closes while its descriptor is still open. This also runs after a failed
        // open, where fd may be -1.
        ssl.closeSSL();
        if (fd >= 0) ::close(fd);
    }
};

void BM_EchoTls(benchmark::State& state) {
    if (!env().tls_ok) {
        state.SkipWithError("no TLS listener");
        return;
    }
    const int chunk = static_cast<int>(state.range(0));
    std::string data(static_cast<size_t>(chunk), 'a');
    std::string back(static_cast<size_t>(chunk), '\0');
    TlsClient c;
    if (!c.open(env().tls.get_port())) {
        state.SkipWithError("TLS connect failed");
        return;
    }
    for (auto _ : state) {
        int len = chunk;
        if (c.ssl.ssl_sock()->bioWriteData(data.data(), len, true) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        // Goes in as the bytes wanted and comes back as the bytes read, so it is set anew each
        // pass; a short read counts as failure.
        int got = chunk;
        if (c.ssl.ssl_sock()->bioReadData(back.data(), got) != 0 || got != chunk) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk);
}
// 1 << 14 is the largest TLS record payload, so the larger sizes take at least 4 and 16 records
// each way.
BENCHMARK(BM_EchoTls)->Arg(1 << 14)->Arg(1 << 16)->Arg(1 << 18)->UseRealTime();

void BM_ConnectTls(benchmark::State& state) {
    if (!env().tls_ok) {
        state.SkipWithError("no TLS listener");
        return;
    }
    for (auto _ : state) {
        // Scoped to the pass, so the handshake and the teardown are both timed.
        TlsClient c;
        char x = 'x';
        int len = 1;
        if (!c.open(env().tls.get_port()) || c.ssl.ssl_sock()->bioWriteData(&x, len, true) != 0 ||
            c.ssl.ssl_sock()->bioReadData(&x, len) != 0) {
            state.SkipWithError("TLS connect/echo failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ConnectTls)->UseRealTime();

}  // namespace
