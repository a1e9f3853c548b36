"""A publisher's bad messages do not flood the log: the first of a kind is
logged with its reason, the rest counted and the count logged at close.
Nor do connections of bad bytes: one connection's lines stand for the rest
of a housekeeping pass, which logs their count."""
import concurrent.futures
import os
import random
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import wait_until  # noqa: E402
import rtmp_client as rc  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

BAD = 10000
# AMF0 garbage behind the leading value: markers the reader refuses
GARBAGE = b"\x07\x11\x0b\xff" * 8


def line_count(text):
    return text.count("\n")


class RtmpGarbage(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.wd.write_config()
        self.server = lumen.Server(self.wd)
        self.assertTrue(self.server.wait_log(r"the rtmp server ip: .*port is: %d" % self.wd.ports["rtmp"], 10),
                        self.wd.log_text())
        self.assertTrue(wait_until(self.rtmp_open, 10), "rtmp port not open")

    def tearDown(self):
        self.server.stop()
        lumen.kill_leftovers(self.wd)

    def rtmp_open(self):
        with socket.socket() as c:
            c.settimeout(1)
            return c.connect_ex(("127.0.0.1", self.wd.ports["rtmp"])) == 0

    def test_ten_thousand_bad_messages_add_a_few_lines(self):
        c = rc.Client(self.wd.ports["rtmp"])
        try:
            c.connect()
            c.publish("flood")
            c.wait_for(lambda m: m[0] == 20 and b"NetStream.Publish.Start" in m[2])
            self.assertTrue(wait_until(lambda: "flood connected." in self.server.console(), 10),
                            self.server.console())
            before = line_count(self.server.console())
            # kinds the server skips and goes on: unknown commands and data
            # handlers followed by AMF0 garbage, and aggregate messages
            kinds = [
                lambda i: rc.chunk(3, 20, 0, rc.amf_str("junk%d" % i) + rc.amf_num(9) + GARBAGE),
                lambda i: rc.chunk(4, 18, 1, rc.amf_str("onJunk") + GARBAGE),
                lambda i: rc.chunk(6, 22, 1, GARBAGE),
            ]
            burst = b"".join(kinds[i % 3](i) for i in range(BAD - 1))
            c.sock.sendall(burst)
            # the last one is no AMF0 at all: the connection ends on it
            c.sock.sendall(rc.chunk(3, 20, 0, GARBAGE))
            # the registry's line is the last of the connection's end
            gone = re.compile(r"rtmp-manager delete publisher\(.*flood\)!")
            self.assertTrue(wait_until(lambda: gone.search(self.server.console()), 30),
                            self.server.console()[-3000:])
        finally:
            c.close()
        out = self.server.console()
        added = out.splitlines()[before:]
        text = "\n".join(added)
        # beside the connection's own lines, the stream's outputs (HLS, DASH,
        # RTSP and their registries) log their start and end
        self.assertLessEqual(len(added), 30, text)
        # the first of each kind with its reason, then the counts
        self.assertEqual(text.count("amf_cmd unsupport junk0"), 1, text)
        self.assertNotIn("amf_cmd unsupport junk3", text)
        self.assertIn("amf_read exception: unsupported AMF0 type: 7 (handle_amfcmd)", text)
        self.assertIn("%d more messages not served after the first" % (BAD - 2), text)
        self.assertIn("amf_cmd bad method", text)


BAD_CONNECTIONS = 2000
REFUSED_MORE = re.compile(r"rtsp server (\d+) more connections refused for their bytes after the first")


def refused_by_rtsp(port, i):
    """One connection of random bytes, until the server closes it: a header
    block that is no RTSP, or text past the header limit."""
    rng = random.Random(i)
    junk = bytes(rng.randrange(256) for _ in range(256 if i % 2 else 9000)).replace(b"$", b"#")
    data = junk + b"\r\n\r\n" if i % 2 else b"#" + junk
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        try:
            c.sendall(data)
            while c.recv(4096):
                pass
        except OSError:
            pass  # the refusal resets the connection


class RtspGarbage(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.wd.write_config()
        self.server = lumen.Server(self.wd)
        self.assertTrue(self.server.wait_log(r"the rtsp server ip: .*port is: %d" % self.wd.ports["rtsp"], 10),
                        self.wd.log_text())

    def tearDown(self):
        self.server.stop()
        lumen.kill_leftovers(self.wd)

    def test_two_thousand_connections_of_random_bytes_add_a_few_lines(self):
        before = self.server.console()
        port = self.wd.ports["rtsp"]
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(lambda i: refused_by_rtsp(port, i), range(BAD_CONNECTIONS)))

        def added():
            return self.server.console()[len(before):]

        def accounted():
            text = added()
            return text.count("parse data failed( 110 )") + sum(int(n) for n in REFUSED_MORE.findall(text))

        # the count of the last pass comes with the next housekeeping pass
        self.assertTrue(wait_until(lambda: accounted() == BAD_CONNECTIONS, 30), added()[-3000:])
        text = added()
        self.assertLessEqual(len(text.splitlines()), 40, text[-3000:])
        self.assertLess(len(text), 8000, text[-3000:])
        # each connection written out carries its reason
        reasons = text.count("rtsp-package first line not include rtsp tag") + \
            text.count("rtsp-parse header length too long!!!")
        self.assertEqual(reasons, text.count("parse data failed( 110 )"), text)
        self.assertGreaterEqual(reasons, 1, text)

    def test_ten_thousand_unsupported_requests_add_a_few_lines(self):
        before = self.server.console()
        with socket.create_connection(("127.0.0.1", self.wd.ports["rtsp"]), timeout=10) as c:
            c.sendall(b"".join(b"JUNK%d rtsp://127.0.0.1/live/a RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (i, i)
                               for i in range(BAD)))
            # unsupported methods get no reply: this one's says all were read
            c.sendall(b"OPTIONS rtsp://127.0.0.1/live/a RTSP/1.0\r\nCSeq: %d\r\n\r\n" % BAD)
            reply = b""
            while b"\r\n\r\n" not in reply:
                got = c.recv(4096)
                self.assertTrue(got, reply)
                reply += got
            self.assertIn(b"CSeq: %d\r\n" % BAD, reply)
        more = "%d more requests of unsupported methods after the first" % (BAD - 1)
        self.assertTrue(wait_until(lambda: more in self.server.console()[len(before):], 10),
                        self.server.console()[len(before):][-3000:])
        text = self.server.console()[len(before):]
        self.assertLessEqual(len(text.splitlines()), 5, text)
        self.assertEqual(text.count("no support method(JUNK0)."), 1, text)
        self.assertNotIn("no support method(JUNK1).", text)

UNUSED_MORE = re.compile(r" (\d+) more connections (?:ended unused|refused) after the first")


_TLS = {}


def tls_context(verify):
    """One per kind: making a context loads the trust store, the costly part."""
    import ssl
    if verify not in _TLS:
        ctx = ssl.create_default_context()
        if not verify:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        _TLS[verify] = ctx
    return _TLS[verify]


def connect_and(port, data=b"", wait=False):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        if data:
            c.sendall(data)
        if wait:
            try:
                while c.recv(4096):
                    pass
            except OSError:
                pass  # the refusal resets the connection


def client_hello_then_close(port):
    import ssl
    out, into = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = tls_context(False).wrap_bio(into, out)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(out.read())


def certificate_rejected(port):
    import ssl
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            with tls_context(True).wrap_socket(c, server_hostname="localhost"):
                pass
    except (ssl.SSLError, OSError):
        pass  # the point: our self-signed certificate is refused


class ConnectionsThatServeNothing(unittest.TestCase):
    """Health checks, scanners and broken clients: connections that end
    before they publish, play or ask anything. The first of a housekeeping
    pass is logged with its reason, the rest counted by the pass."""
    KINDS = [  # name, server, port, one connection, the line a logged one writes once
        ("rtmp silent", "plain", "rtmp", lambda p: connect_and(p), r"rtmp-none\(.*\) close\( "),
        ("rtmp bad handshake version", "plain", "rtmp", lambda p: connect_and(p, b"\x06" + bytes(1536), True),
         r"rtmp-none\(.*\) close\( "),
        ("rtmp short handshake", "plain", "rtmp", lambda p: connect_and(p, b"\x03" + bytes(100)),
         r"rtmp-none\(.*\) close\( "),
        ("http silent", "plain", "http", lambda p: connect_and(p), r"recv had been (close by remote|abort)"),
        ("rtsp silent", "plain", "rtsp", lambda p: connect_and(p), r"rtsp-player\(.*\) close\("),
        ("rtsps plaintext", "tls", "rtsp", lambda p: connect_and(p, b"OPTIONS rtsp://h/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", True),
         r"rtsp-player\(.*\) close\("),
        ("rtsps client hello then close", "tls", "rtsp", client_hello_then_close, r"rtsp-player\(.*\) close\("),
        ("rtsps certificate rejected", "tls", "rtsp", certificate_rejected, r"rtsp-player\(.*\) close\("),
    ]

    @classmethod
    def setUpClass(cls):
        import subprocess
        cls.wds = {"plain": lumen.WorkDir(), "tls": lumen.WorkDir()}
        key, crt = (os.path.join(cls.wds["tls"].path, n) for n in ("k.pem", "c.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=localhost", "-keyout", key, "-out", crt], check=True, capture_output=True, timeout=60)
        cls.wds["plain"].write_config()
        tls = lumen.config_xml(cls.wds["tls"].ports,
                               extra=f"<ssl><serverkey>{key}</serverkey><servercert>{crt}</servercert></ssl>")
        cls.wds["tls"].write("config.xml", tls.replace("<rtsp><ip></ip>", "<rtsp><ssl>true</ssl><ip></ip>", 1))
        cls.servers = {k: lumen.Server(wd) for k, wd in cls.wds.items()}
        for k, s in cls.servers.items():
            if not s.wait_started(30):
                text = cls.wds[k].log_text()[-3000:]
                cls.tearDownClass()  # unittest does not, when this raises
                raise RuntimeError("server did not start: " + text)

    @classmethod
    def tearDownClass(cls):
        for k, s in cls.servers.items():
            s.stop()
            lumen.kill_leftovers(cls.wds[k])

    def test_two_thousand_of_each_kind_log_under_ten_kilobytes(self):
        for name, server, port_name, one, line in self.KINDS:
            with self.subTest(kind=name):
                s, port = self.servers[server], self.wds[server].ports[port_name]
                before = len(s.console())
                with concurrent.futures.ThreadPoolExecutor(16) as pool:
                    list(pool.map(lambda i: one(port), range(BAD_CONNECTIONS)))

                def added():
                    return s.console()[before:]

                def accounted():
                    text = added()
                    return len(re.findall(line, text)) + sum(int(n) for n in UNUSED_MORE.findall(text))

                # the count of the last pass comes with the next one
                self.assertTrue(wait_until(lambda: accounted() >= BAD_CONNECTIONS, 30), added()[-3000:])
                text = added()
                self.assertEqual(accounted(), BAD_CONNECTIONS, text[-3000:])
                self.assertLess(len(text.encode()), 10000, text[-3000:])
                self.assertNotRegex(text, r"\) \n", "an empty reason line")


if __name__ == "__main__":
    unittest.main(verbosity=2)
