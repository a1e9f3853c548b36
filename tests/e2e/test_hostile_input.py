"""Hostile input on the real binary: declared lengths that never arrive cost
no memory, the RTMP limit on unfinished messages closes a connection once,
a large WebSocket frame costs CPU in proportion to its size, and the
WebSocket upgrade and frame rules refuse what a server must refuse. Each
reads the server's RSS, descriptors and CPU time from /proc."""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import cpu_seconds, fd_count, rss_kb, wait_until  # noqa: E402
import rtmp_client  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

MB = 1024 * 1024
RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def is_closed(sock, timeout=5):
    """True once the peer has closed (reads until EOF or a reset)."""
    sock.settimeout(timeout)
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            if not sock.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False
    return False


def still_open(sock):
    """No EOF and no reset waiting on the socket."""
    sock.setblocking(False)
    try:
        data = sock.recv(65536, socket.MSG_PEEK)
        return bool(data)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.setblocking(True)


def rtmp_header(csid, mtype, length, fmt=0):
    """A type-0 chunk header declaring a message of length bytes."""
    return bytes([(fmt << 6) | csid]) + b"\0\0\0" + struct.pack(">I", length)[1:] + bytes([mtype]) + b"\0\0\0\0"


def masked(first, payload, key=b"\x1f\x2e\x3d\x4c"):
    n = len(payload)
    if n <= 125:
        head = bytes([first, 0x80 | n])
    elif n < 65536:
        head = bytes([first, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack(">Q", n)
    if n == 0:
        return head + key
    mask = (key * (n // 4 + 1))[:n]
    body = (int.from_bytes(payload, "big") ^ int.from_bytes(mask, "big")).to_bytes(n, "big")
    return head + key + body


def unmasked(first, payload):
    return bytes([first, len(payload)]) + payload


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        d = sock.recv(n - len(out))
        if not d:
            raise ConnectionError("closed")
        out += d
    return out


def read_frame(sock):
    """(opcode, payload) of one unmasked server frame."""
    b0, b1 = read_exact(sock, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", read_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", read_exact(sock, 8))[0]
    return b0 & 0x0F, read_exact(sock, n) if n else b""


class Base(unittest.TestCase):
    rtmp_extra = ""

    def setUp(self):
        self.wd = lumen.WorkDir()
        text = lumen.config_xml(self.wd.ports)
        if self.rtmp_extra:
            text = text.replace("<rtmp><ip></ip>", f"<rtmp>{self.rtmp_extra}<ip></ip>")
        self.wd.write("config.xml", text)
        self.server = lumen.Server(self.wd)
        self.socks = []
        self.assertTrue(self.server.wait_started(), self.wd.log_text())
        for port in (self.wd.ports["rtmp"], self.wd.ports["http"]):
            self.assertTrue(wait_until(lambda: self._accepts(port), 10))
        self.pid = self.server.proc.pid

    @staticmethod
    def _accepts(port):
        with socket.socket() as c:
            c.settimeout(1)
            return c.connect_ex(("127.0.0.1", port)) == 0

    def tearDown(self):
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass
        self.server.stop()
        lumen.kill_leftovers(self.wd)

    def tcp(self, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.socks.append(s)
        return s

    def upgrade(self, path="/webrtc/socket", key=RFC_KEY, version="13"):
        """A raw upgrade request; the socket and the reply head."""
        s = self.tcp(self.wd.ports["http"])
        head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        if key is not None:
            head += f"Sec-WebSocket-Key: {key}\r\n"
        if version is not None:
            head += f"Sec-WebSocket-Version: {version}\r\n"
        s.sendall((head + "\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            d = s.recv(4096)
            if not d:
                break
            data += d
        reply, _, rest = data.partition(b"\r\n\r\n")
        self.assertFalse(rest, "nothing follows a reply to the signalling path")
        return s, reply.decode(errors="replace")

    def settled(self):
        """RSS and descriptors once the server is quiet: a loaded machine
        may still be finishing the start (certificates, service threads)."""
        last = -1
        deadline = time.time() + 15
        while time.time() < deadline:
            time.sleep(0.5)
            now = fd_count(self.pid)
            if now == last:
                break
            last = now
        return rss_kb(self.pid), fd_count(self.pid)


class RtmpDeclaredLengths(Base):
    def test_seven_unfinished_16_mib_messages_on_ten_connections(self):
        rss0, fds0 = self.settled()
        clients = []
        for _ in range(10):
            c = rtmp_client.Client(self.wd.ports["rtmp"])
            c.connect()
            # seven command messages of the largest declarable length, each
            # with a first byte or so and nothing more
            c.sock.sendall(b"".join(rtmp_header(4 + k, 20, 0xFFFFFF) + b"\x02\x00\x07" for k in range(7)))
            clients.append(c)
        time.sleep(2)
        rss1, fds1 = rss_kb(self.pid), fd_count(self.pid)
        # held, not refused: the limit counts bytes that came, not lengths declared
        for c in clients:
            self.assertTrue(still_open(c.sock))
        self.assertLess(rss1 - rss0, 8 * 1024, f"RSS {rss0} -> {rss1} kB")
        self.assertLessEqual(fds1, fds0 + 10)
        for c in clients:
            c.close()
        self.assertTrue(wait_until(lambda: fd_count(self.pid) <= fds0, 10))

    def test_before_connect_a_large_declared_message_is_refused(self):
        rss0, fds0 = self.settled()
        socks = []
        for _ in range(10):
            c = rtmp_client.Client(self.wd.ports["rtmp"])
            self.socks.append(c.sock)
            c.handshake()
            try:
                c.sock.sendall(b"".join(rtmp_header(4 + k, 20, 0xFFFFFF) + b"\x02" for k in range(7)))
            except OSError:
                pass
            socks.append(c.sock)
        for s in socks:
            self.assertTrue(is_closed(s))
        self.assertLess(rss_kb(self.pid) - rss0, 8 * 1024)
        self.assertTrue(wait_until(lambda: fd_count(self.pid) <= fds0, 10))
        self.assertTrue(self.server.wait_log(r"payload too big\(16777215\)", 10))


class RtmpUnfinishedLimit(Base):
    rtmp_extra = "<maxsize>1048576</maxsize>"

    def connected(self):
        c = rtmp_client.Client(self.wd.ports["rtmp"])
        self.socks.append(c.sock)
        c.connect()
        c.sock.sendall(rtmp_client.chunk(2, 1, 0, struct.pack(">I", 65536)))
        return c

    def test_over_the_limit_closes_once_logged(self):
        cases = [
            # (what, bytes sent after connect, the logged reason)
            ("one message declared over the limit",
             rtmp_header(4, 20, 1048577) + b"\x02",
             "payload too big(1048577)"),
            # each under the limit, together over it once 1.2 MiB of them came
            ("two unfinished messages over the limit together",
             rtmp_header(4, 20, 900000) + bytes(65536) + rtmp_header(5, 20, 900000) + bytes(65536)
             + b"".join(bytes([0xC0 | cs]) + bytes(65536) for _ in range(8) for cs in (4, 5)),
             "payload too big("),
        ]
        for what, data, reason in cases:
            with self.subTest(what):
                before = self.wd.log_text().count(reason)
                c = self.connected()
                try:
                    c.sock.sendall(data)
                except OSError:
                    pass  # closed while sending
                self.assertTrue(is_closed(c.sock), what)
                self.assertTrue(self.server.wait_log(r"payload too big", 10))
                time.sleep(1.5)  # the log file catches up
                self.assertEqual(self.wd.log_text().count(reason) - before, 1, self.wd.log_text()[-2000:])
        # the limit applies per connection: a message up to it still goes
        c = self.connected()
        body = rtmp_client.amf_str("noSuchCall") + rtmp_client.amf_num(7) + bytes(1000000)
        c.sock.sendall(rtmp_client.chunk(4, 20, 0, body, size=65536))
        time.sleep(1)
        self.assertTrue(still_open(c.sock))


class HttpDeclaredBodies(Base):
    def test_five_64_mib_bodies_at_a_byte_a_second(self):
        rss0, fds0 = self.settled()
        conns = []
        # at the in-memory body limit, and far over it (spilled to a file)
        for length in (64 * MB,) * 5 + (1024 * MB,):
            s = self.tcp(self.wd.ports["http"])
            s.sendall(f"POST /vod/probe.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {length}\r\n\r\n".encode())
            conns.append(s)
        for _ in range(4):
            for s in conns:
                s.sendall(b"x")
            time.sleep(1)
        rss1, fds1 = rss_kb(self.pid), fd_count(self.pid)
        for s in conns:
            self.assertTrue(still_open(s))
        self.assertLess(rss1 - rss0, 8 * 1024, f"RSS {rss0} -> {rss1} kB")
        # six connections and at most the one spill file
        self.assertLessEqual(fds1, fds0 + 7)
        for s in conns:
            s.close()
        self.socks.clear()
        self.assertTrue(wait_until(lambda: fd_count(self.pid) <= fds0, 10))


class WebSocketRules(Base):
    def test_upgrade_refusals(self):
        cases = [
            # (what, path, key, version, status, extra header)
            ("no key", "/webrtc/socket", None, "13", "400", None),
            ("empty key", "/webrtc/socket", "", "13", "400", None),
            ("blank key", "/webrtc/socket", "  ", "13", "400", None),
            ("version 8", "/webrtc/socket", RFC_KEY, "8", "426", "Sec-WebSocket-Version: 13"),
            ("no version", "/webrtc/socket", RFC_KEY, None, "426", "Sec-WebSocket-Version: 13"),
            ("flv without key", "/live/none.flv", None, "13", "400", None),
            ("flv version 12", "/live/none.flv", RFC_KEY, "12", "426", "Sec-WebSocket-Version: 13"),
            ("valid", "/webrtc/socket", RFC_KEY, "13", "101", "Sec-WebSocket-Accept: "),
        ]
        for what, path, key, version, status, header in cases:
            with self.subTest(what):
                s, reply = self.upgrade(path, key, version)
                self.assertRegex(reply, rf"^HTTP/1\.1 {status} ", reply)
                if header:
                    self.assertIn(header, reply)
                s.close()

    def test_frame_rules_close_with_1002(self):
        cases = [
            ("unmasked text", unmasked(0x81, b"hello")),
            ("unmasked close", unmasked(0x88, b"")),
            ("fragmented ping", masked(0x09, b"p")),
            ("ping of 126 bytes", masked(0x89, bytes(126))),
            ("close of 200 bytes", masked(0x88, bytes(200))),
            ("reserved bit", masked(0xC1, b"x")),
            ("reserved opcode", masked(0x83, b"x")),
        ]
        for what, frame in cases:
            with self.subTest(what):
                s, reply = self.upgrade()
                self.assertIn(" 101 ", reply)
                # a good ping first: answered, so the connection works
                s.sendall(masked(0x89, b"ok?"))
                self.assertEqual(read_frame(s), (10, b"ok?"))
                s.sendall(frame + masked(0x89, b"late"))
                op, payload = read_frame(s)
                self.assertEqual(op, 8, what)
                self.assertEqual(payload[:2], struct.pack(">H", 1002), what)
                self.assertTrue(is_closed(s), what)
                s.close()

    def test_large_frame_costs_cpu_in_proportion(self):
        s, reply = self.upgrade()
        self.assertIn(" 101 ", reply)
        rss0 = rss_kb(self.pid)

        def cost(size):
            payload = bytes((i * 7) & 0xFF for i in range(256)) * (size // 256)
            frame = masked(0x82, payload)
            c0 = cpu_seconds(self.pid)
            s.sendall(frame + masked(0x89, b"done"))
            # the pong comes once the whole frame before it was taken; the
            # signalling service answers the frame itself as no JSON first
            op, got = read_frame(s)
            if op == 1:
                self.assertIn(b'"bad json"', got)
                op, got = read_frame(s)
            self.assertEqual((op, got), (10, b"done"))
            return cpu_seconds(self.pid) - c0

        # the signalling socket takes messages up to 1 MiB
        small = cost(64 * 1000)
        large = cost(15 * 64 * 1000)
        # of the order of fifteen small ones (a tick is 10 ms, hence the slack)
        self.assertLess(large, 15 * small * 4 + 0.5, f"64 kB: {small:.2f} s, 960 kB: {large:.2f} s")
        self.assertLess(large, 3.0)
        # the frame is let go once delivered; the connection goes on
        s.sendall(masked(0x89, b"again"))
        self.assertEqual(read_frame(s), (10, b"again"))
        self.assertLess(rss_kb(self.pid) - rss0, 64 * 1024)


if __name__ == "__main__":
    unittest.main()
