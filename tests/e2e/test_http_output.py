"""Output per HTTP connection is bounded: pipelined requests wait for the reply
before them, file bodies are pumped in pieces, and a reply that says
"Connection: Close" ends the connection once it is out."""
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import rss_kb, wait_until  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

MIB = 1 << 20
PIPELINED = 3000


class Reader:
    """Replies read off one connection, in order."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(1 << 16)
        if not data:
            raise EOFError
        self.buf += data

    def reply(self):
        """(status line, {lower name: value}, body) of the next reply."""
        while b"\r\n\r\n" not in self.buf:
            self.fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        size = int(fields.get("content-length", "0"))
        while len(self.buf) < size:
            self.fill()
        body, self.buf = self.buf[:size], self.buf[size:]
        return lines[0], fields, body

    def at_eof(self):
        """True when the peer closed with nothing more to read."""
        if self.buf:
            return False
        try:
            return self.sock.recv(1) == b""
        except (ConnectionResetError, ssl.SSLError):
            return True


class Output(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        p = cls.wd.path
        for d in ("html", "vod", "live/127.0.0.1/cam1"):
            os.makedirs(os.path.join(p, d), exist_ok=True)
        cls.big = os.urandom(MIB)
        cls.small = b"<html>small</html>\n"
        for name, data in (("html/big.bin", cls.big), ("html/index.html", cls.small),
                           ("vod/big.bin", cls.big), ("live/127.0.0.1/cam1/seg.ts", cls.big)):
            with open(os.path.join(p, name), "wb") as f:
                f.write(data)
        key, crt = (os.path.join(p, n) for n in ("k.pem", "c.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                       check=True, capture_output=True, timeout=60)
        cls.wd.write_config(http_ssl=True,
                            extra=f"<ssl><serverkey>{key}</serverkey><servercert>{crt}</servercert></ssl>")
        cls.server = lumen.Server(cls.wd)
        if not cls.server.wait_log("the https server ip", 10):
            cls.server.stop()
            raise RuntimeError(cls.wd.log_text() + cls.server.output)
        cls.pid = cls.server.proc.pid
        cls.tls = ssl.create_default_context()
        cls.tls.check_hostname = False
        cls.tls.verify_mode = ssl.CERT_NONE

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.wd.cleanup()

    def connect(self, scheme, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(20)
        s.connect(("127.0.0.1", self.wd.ports[scheme]))
        if scheme == "https":
            s = self.tls.wrap_socket(s)
        return s

    def held_fds(self):
        # each work thread keeps the web root open for its lookups, opened
        # on its first request: those come and go with the threads a test
        # happens to reach, so they are not counted
        d = f"/proc/{self.pid}/fd"
        n = 0
        for name in os.listdir(d):
            try:
                if os.path.isdir(os.readlink(f"{d}/{name}")):
                    continue
            except OSError:
                continue
            n += 1
        return n

    def get(self, path, version="HTTP/1.1", extra=""):
        return f"GET {path} {version}\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode()

    def test_pipelined_gets_that_are_never_read_keep_memory_flat(self):
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme):
                # whole replies first on connections open side by side, so that
                # every work thread (one per processor, picked by descriptor) has
                # its pools, buffers and allocator caches already
                warm = [self.connect(scheme) for _ in range(2 * (os.cpu_count() or 1))]
                for w in warm:
                    w.sendall(self.get("/big.bin"))
                for w in warm:
                    self.assertEqual(self.big, Reader(w).reply()[2])
                    w.close()
                fds = self.held_fds()
                before = rss_kb(self.pid)
                s = self.connect(scheme, rcvbuf=65536)
                sender = threading.Thread(target=self.send_quietly, args=(s, self.get("/big.bin") * PIPELINED))
                sender.start()
                # unbounded, the replies would take the server past 3 GB in this time
                time.sleep(3)
                grown = rss_kb(self.pid) - before
                self.assertLess(grown, 6 * 1024, f"{scheme}: RSS grew by {grown} KB")
                # what did come out is the replies in order, each whole
                r = Reader(s)
                for _ in range(3):
                    status, fields, body = r.reply()
                    self.assertEqual("HTTP/1.1 200 OK", status)
                    self.assertEqual(self.big, body)
                s.close()
                sender.join(30)
                self.assertTrue(wait_until(lambda: self.held_fds() <= fds, 10),
                                f"{scheme}: descriptors {self.held_fds()} > {fds}")

    @staticmethod
    def send_quietly(s, data):
        try:
            s.sendall(data)
        except OSError:
            pass  # closed by the test before the server read it all

    def test_pipelined_replies_come_in_request_order(self):
        rows = [("/big.bin", "", "200", self.big), ("/vod/big.bin", "", "200", self.big),
                ("/index.html", "", "200", self.small), ("/live/cam1/seg.ts", "", "200", self.big),
                ("/nothing.here", "", "404", b""),
                ("/vod/big.bin", "Range: bytes=1000-300000\r\n", "206", self.big[1000:300001]),
                ("/index.html", "", "200", self.small)]
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme), self.connect(scheme) as s:
                s.sendall(b"".join(self.get(p, extra=x) for p, x, _, _ in rows))
                r = Reader(s)
                for path, extra, code, want in rows:
                    status, _, body = r.reply()
                    self.assertIn(" " + code + " ", status, path + extra)
                    self.assertEqual(want, body, path + extra)

    def test_a_reply_that_says_close_ends_the_connection(self):
        rows = [  # version, extra header, path, status, closes
            ("HTTP/1.0", "", "/index.html", "200", True),
            ("HTTP/1.0", "", "/big.bin", "200", True),
            ("HTTP/1.0", "", "/vod/big.bin", "200", True),
            ("HTTP/1.0", "", "/live/cam1/seg.ts", "200", True),
            ("HTTP/1.0", "", "/nothing.here", "404", True),
            ("HTTP/1.1", "Connection: close\r\n", "/big.bin", "200", True),
            ("HTTP/1.1", "Connection: keep-alive, Close\r\n", "/vod/big.bin", "200", True),
            ("HTTP/1.1", "Connection: close\r\n", "/nothing.here", "404", True),
            ("HTTP/1.1", "", "/big.bin", "200", False),
            ("HTTP/1.1", "Connection: keep-alive\r\n", "/index.html", "200", False),
        ]
        for scheme in ("http", "https"):
            for version, extra, path, code, closes in rows:
                with self.subTest(scheme=scheme, version=version, extra=extra, path=path), \
                        self.connect(scheme) as s:
                    # a second request behind the first is not answered after a closing reply
                    s.sendall(self.get(path, version, extra) + self.get("/index.html"))
                    r = Reader(s)
                    status, fields, _ = r.reply()
                    self.assertIn(" " + code + " ", status)
                    self.assertEqual(closes, fields.get("connection") == "Close", fields)
                    if closes:
                        self.assertTrue(r.at_eof())
                    else:
                        self.assertEqual(self.small, r.reply()[2])


if __name__ == "__main__":
    unittest.main()
