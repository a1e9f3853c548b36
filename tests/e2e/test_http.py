"""The HTTP service of the real binary: replies, HTTPS, roll-back, the
WebSocket upgrade of the signalling path and the authorisation hook."""
import asyncio
import http.server
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="
RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


def raw_request(port, text, timeout=5, host="127.0.0.1"):
    """Sends text and reads until the peer closes or a full head has come."""
    with socket.create_connection((host, port), timeout=timeout) as c:
        c.sendall(text.encode())
        data = b""
        deadline = time.time() + timeout
        while time.time() < deadline and b"\r\n\r\n" not in data:
            try:
                chunk = c.recv(4096)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")


class Base(unittest.TestCase):
    extra = ""
    http_ssl = False

    def setUp(self):
        self.wd = lumen.WorkDir()
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.wd.cleanup()

    def start(self, extra="", http_ssl=False):
        self.wd.write_config(http_ssl=http_ssl, extra=extra)
        self.server = lumen.Server(self.wd)
        self.assertTrue(self.server.wait_log("the http server ip", 10), self.wd.log_text() + self.server.output)
        return self.server

    def port(self):
        return self.wd.ports["http"]


class Replies(Base):
    def test_missing_file_is_404_and_unknown_method_501_with_server_header(self):
        self.start()
        r = subprocess.run(["curl", "-sv", f"http://127.0.0.1:{self.port()}/x"], capture_output=True, text=True, timeout=10)
        self.assertIn("< HTTP/1.1 404 Not found", r.stderr)
        self.assertIn("< Server: lumen_castd", r.stderr)
        r = subprocess.run(["curl", "-sv", "-X", "PUT", f"http://127.0.0.1:{self.port()}/x"], capture_output=True,
                           text=True, timeout=10)
        self.assertIn("< HTTP/1.1 501 Not Implemented", r.stderr)
        self.assertIn("< Server: lumen_castd", r.stderr)

    def test_pipelined_requests_are_each_answered(self):
        self.start()
        one = f"GET /a HTTP/1.1\r\nHost: 127.0.0.1:{self.port()}\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.port()), timeout=5) as c:
            c.sendall((one * 3).encode())
            data = b""
            deadline = time.time() + 5
            while time.time() < deadline and data.count(b"404 Not found") < 3:
                chunk = c.recv(4096)
                if not chunk:
                    break
                data += chunk
        self.assertEqual(data.count(b"HTTP/1.1 404 Not found"), 3, data)

    def test_climbing_path_is_refused_alike_for_existing_and_missing(self):
        self.start()
        answers = []
        for target in ("/../config.xml", "/..%2fconfig.xml", "/a/../../nothing"):
            answers.append(raw_request(self.port(), f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").split("\r\n")[0])
        self.assertEqual(len(set(answers)), 1, answers)
        self.assertNotIn("200", answers[0])

    def test_idle_connection_is_closed(self):
        self.start(extra="")
        with socket.create_connection(("127.0.0.1", self.port()), timeout=10) as c:
            t0 = time.time()
            self.assertEqual(c.recv(16), b"")  # closed by the server
            self.assertLess(time.time() - t0, 9)


def until_closed(sock, timeout=5):
    """What the peer sends until it closes; None when it stays open."""
    data = b""
    deadline = time.time() + timeout * lumen.TIMEOUT_SCALE
    while time.time() < deadline:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data
        except socket.timeout:
            continue
        if not chunk:
            return data
        data += chunk
    return None


def task_worker_cpu(pid):
    """CPU seconds (user + system) of the first "http:task" worker so far."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() != "http:task.0":
                    continue
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return None


class Framing(Base):
    def test_over_long_head_is_answered_431_and_closed_with_one_log_line(self):
        self.start()
        with socket.create_connection(("127.0.0.1", self.port()), timeout=5) as c:
            c.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + "a" * 20000 + "\r\n\r\n").encode())
            out = until_closed(c)
        self.assertIsNotNone(out, "the connection stayed open")
        self.assertTrue(out.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"), out[:200])
        self.assertIn(b"\r\nContent-Length: 0\r\n", out)
        self.assertTrue(self.server.wait_log(r"parse data failed\(431\)", 5), self.wd.log_text()[-2000:])
        self.assertEqual(self.wd.log_text().count("parse data failed(431)"), 1)

    def test_body_for_a_path_that_takes_none_is_answered_at_its_head(self):
        self.start()
        head = (f"POST /x HTTP/1.1\r\nHost: 127.0.0.1:{self.port()}\r\nContent-Length: {200 << 20}\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", self.port()), timeout=5) as c:
            try:
                c.sendall(head + b"b" * (1 << 20))
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed with the body still coming: the reply is read below all the same
            out = until_closed(c)
        self.assertIsNotNone(out, "the connection stayed open")
        self.assertTrue(out.startswith(b"HTTP/1.1 501 Not Implemented\r\n"), out[:200])
        self.assertIn(b"\r\nConnection: Close\r\n", out)
        tmp = os.path.join(self.wd.path, "tmp")
        self.assertEqual(os.listdir(tmp) if os.path.isdir(tmp) else [], [])

    def test_waiting_request_leaves_the_task_worker_idle(self):
        self.start()
        pid = self.server.proc.pid
        before = task_worker_cpu(pid)
        self.assertIsNotNone(before)
        t0 = time.time()
        reply = raw_request(self.port(), f"GET /live/cam1/5.ts HTTP/1.1\r\nHost: 127.0.0.1:{self.port()}\r\n\r\n",
                            timeout=10)
        took = time.time() - t0
        spent = task_worker_cpu(pid) - before
        self.assertTrue(reply.startswith("HTTP/1.1 404 Not found\r\n"), reply)
        self.assertGreaterEqual(took, 1.5)
        # a worker that spun through the wait would spend about the wait itself
        self.assertLess(spent, 0.5, f"{spent:.2f} CPU s over a {took:.2f} s wait")


class Https(Base):
    def test_https_answers_the_same(self):
        key, crt = (os.path.join(self.wd.path, n) for n in ("k.pem", "c.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                       check=True, capture_output=True, timeout=60)
        self.start(http_ssl=True, extra=f"<ssl><serverkey>{key}</serverkey><servercert>{crt}</servercert></ssl>")
        r = subprocess.run(["curl", "-skv", f"https://127.0.0.1:{self.wd.ports['https']}/x"],
                           capture_output=True, text=True, timeout=10)
        self.assertIn("< HTTP/1.1 404 Not found", r.stderr)
        self.assertIn("< Server: lumen_castd", r.stderr)


@unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
class HomePage(Base):
    def test_shipped_page_shows_the_signalling_address_it_was_served_from(self):
        home = os.path.join(self.wd.path, "html")
        os.makedirs(home, exist_ok=True)
        repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        shutil.copy(os.path.join(repo, "html", "index.html"), home)
        self.start()
        profile = os.path.join(self.wd.path, "chromium")
        args = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}", "--dump-dom", f"http://127.0.0.1:{self.port()}/"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        out = subprocess.run(args, capture_output=True, text=True, timeout=60)
        self.assertIn(f'<code id="signal">ws://127.0.0.1:{self.port()}/webrtc/socket</code>', out.stdout,
                      out.stderr[-2000:])


class RollBack(Base):
    def test_bound_https_port_rolls_the_start_back(self):
        key, crt = (os.path.join(self.wd.path, n) for n in ("k.pem", "c.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                       check=True, capture_output=True, timeout=60)
        self.wd.write_config(http_ssl=True, extra=f"<ssl><serverkey>{key}</serverkey><servercert>{crt}</servercert></ssl>")
        blocker = socket.socket()
        blocker.bind(("0.0.0.0", self.wd.ports["https"]))
        blocker.listen(1)
        try:
            self.server = lumen.Server(self.wd)
            rc = self.server.wait_exit(20)
        finally:
            blocker.close()
        self.assertEqual(rc, 1, self.server.output)
        self.assertIn("the https server start failed.", self.server.output)
        self.assertNotIn("the http server ip", self.server.output)


class WebSocket(Base):
    def upgrade(self, connection):
        return raw_request(self.port(), "GET /webrtc/socket HTTP/1.1\r\n"
                           f"Host: 127.0.0.1:{self.port()}\r\nUpgrade: websocket\r\n"
                           f"Connection: {connection}\r\nSec-WebSocket-Key: {RFC_KEY}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n")

    def test_accept_value_of_the_rfc_example(self):
        self.start()
        for connection in ("Upgrade", "keep-alive, Upgrade"):
            with self.subTest(connection=connection):
                head = self.upgrade(connection)
                self.assertIn("101 Switching Protocols", head)
                self.assertIn(f"Sec-WebSocket-Accept: {RFC_ACCEPT}", head)

    def test_plain_get_of_the_socket_path_is_500(self):
        self.start()
        head = raw_request(self.port(), f"GET /webrtc/socket HTTP/1.1\r\nHost: 127.0.0.1:{self.port()}\r\n\r\n")
        self.assertTrue(head.startswith("HTTP/1.1 500 only support wss."), head)

    def test_client_ping_pong_and_close(self):
        import websockets.client
        self.start()

        async def run():
            async with websockets.client.connect(f"ws://127.0.0.1:{self.port()}/webrtc/socket",
                                                 close_timeout=2, open_timeout=5, ping_interval=None) as ws:
                waiter = await ws.ping(b"abc")
                await asyncio.wait_for(waiter, 5)
                await ws.send("hello")  # no hook in the binary: dropped
                await ws.close()
            return ws.close_code

        # the server answers the client's close with its own normal close
        self.assertEqual(asyncio.run(asyncio.wait_for(run(), 15)), 1000)


class AuthServer:
    """A loopback authorisation server that records request lines."""

    def __init__(self, status):
        lines = self.lines = []

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                lines.append(self.requestline)
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


NS = lumen.NetNs("lm", 231)


@unittest.skipUnless(os.geteuid() == 0, "needs root for a network namespace")
class Authorisation(Base):
    """Requests from a peer in our own network namespace, which is not local."""

    @classmethod
    def setUpClass(cls):
        why = NS.up()
        if why:
            raise unittest.SkipTest(why)

    @classmethod
    def tearDownClass(cls):
        NS.down()

    def curl_from_ns(self, target, timeout=20):
        return NS.curl(f"http://{NS.host_ip}:{self.port()}{target}", timeout=timeout)

    def with_auth(self, status):
        auth = AuthServer(status)
        self.addCleanup(auth.close)
        self.start(extra=f"<authurl>http://127.0.0.1:{auth.port}/check</authurl>")
        return auth

    def test_200_allows_and_the_request_line_is_encoded_once(self):
        auth = self.with_auth(200)
        # allowed: the player entry goes on and finds no stream
        code = self.curl_from_ns("/live/cam%201.flv?x=%41&type=evil&role=admin&b=a%2Bc")
        self.assertEqual(code, "404")
        self.assertEqual(auth.lines, ["GET /check/live/cam%201.flv?x=A&b=a%2Bc&type=http&role=player HTTP/1.1"])

    def test_other_status_refuses(self):
        auth = self.with_auth(403)
        self.assertEqual(self.curl_from_ns("/live/cam1.flv"), "401")
        self.assertEqual(len(auth.lines), 1)

    def test_closed_port_refuses(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        self.start(extra=f"<authurl>http://127.0.0.1:{port}/check</authurl>")
        self.assertEqual(self.curl_from_ns("/live/cam1.flv"), "401")

    def test_silent_server_times_out_and_refuses(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        self.addCleanup(silent.close)
        self.start(extra=f"<authurl>http://127.0.0.1:{silent.getsockname()[1]}/check</authurl>")
        t0 = time.time()
        self.assertEqual(self.curl_from_ns("/live/cam1.flv", timeout=20), "401")
        self.assertLess(time.time() - t0, 15)

    def test_local_peer_skips_the_hook(self):
        auth = self.with_auth(403)
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                            f"http://127.0.0.1:{self.port()}/live/cam1.flv"], capture_output=True, text=True, timeout=10)
        self.assertEqual(r.stdout.strip(), "404")
        self.assertEqual(auth.lines, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
