"""Hostile IM peers lose their own connection, never the server's memory or
other clients' service: each row runs beside a client whose round trips must
all be answered."""
import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import im_client as im  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

T = 10 * lumen.TIMEOUT_SCALE
# Each row runs WARM times first, filling what is bounded and kept (the
# pool's free lists, pending chains, the allocator's per-thread arenas), then
# RUNS times more, which may grow the resident size only by less than what
# one leaked output queue (8 MiB) per run would add. A sanitiser's
# quarantine holds freed memory longer.
WARM, RUNS = 2, 4
RSS_SLACK_KB = 24 * 1024 * (3 if lumen.SANITIZER != "none" else 1)
if lumen.SANITIZER == "address":
    # a quarantine of the default size keeps freed blocks resident until
    # hundreds of MiB, which no row could tell from a leak
    _opts = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (_opts + ":" if _opts else "") + "quarantine_size_mb=4"


class WellBehaved(threading.Thread):
    """Round trips on a connection of its own until told to stop."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.done, self.ok, self.error = port, threading.Event(), 0, None

    def run(self):
        try:
            with im.TcpClient(self.port, timeout=T) as c:
                while not self.done.is_set():
                    body = os.urandom(self.ok % 9000)
                    m = c.rtt(body, T)
                    if m is None or m[1] != body:
                        raise AssertionError("round trip %d wrong or closed" % self.ok)
                    self.ok += 1
        except Exception as e:  # reported by the row
            self.error = e


def header_4097(port):
    with im.TcpClient(port, timeout=T) as c:
        c.send(im.package(im.CMD_RTT, b"h" * 4097, body_len=4097))
        return c.closed_by_server(T)


def unsequenced_not_last(port):
    with im.TcpClient(port, timeout=T) as c:
        c.send(im.package(im.CMD_OPEN, b"{}", last=False, cls=0))
        return c.closed_by_server(T)


def endless_chain(port):
    with im.TcpClient(port, timeout=T) as c:
        try:
            for i in range(65536):
                c.send(im.package(im.CMD_OPEN, b"e" * 4096, last=False, cls=2, seq=i))
        except OSError:
            return True
        return c.closed_by_server(T)


def endless_empty_chain(port):
    with im.TcpClient(port, timeout=T) as c:
        try:
            data = b"".join(im.package(im.CMD_OPEN, b"", last=False, cls=2, seq=i) for i in range(60000))
            c.send(data)
        except OSError:
            return True
        return c.closed_by_server(T)


def unread_round_trips(port):
    """Round trips written as fast as possible, no reply ever read."""
    s = socket.create_connection(("127.0.0.1", port), timeout=T)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    one = im.pack_common(im.CMD_RTT, b"u" * 4096)
    burst = one * 64
    deadline = time.time() + 60 * lumen.TIMEOUT_SCALE
    try:
        while time.time() < deadline:
            s.sendall(burst)
    except OSError:
        return True
    finally:
        s.close()
    return False


def udp_garbage_beside_a_chain(port):
    """A second sender's garbage and half packages while the first sends a chain."""
    with im.UdpClient(port, timeout=T) as good, im.UdpClient(port, timeout=T) as bad:
        body = b'{"type":"media","task":"' + b"g" * 3000 + b'"}'
        pkgs, _ = im.parse(im.pack_common(im.CMD_OPEN, body, frag=1024))
        junk = [b"\xff" * 7, im.package(im.CMD_OPEN, b"x" * 100)[:50], os.urandom(1500),
                im.package(im.CMD_OPEN, b"y", last=False, cls=1, seq=1),
                im.package(im.CMD_OPEN, b"", body_len=5000)]
        for p in pkgs:
            for j in junk:
                bad.send(j)
            good.send(im.package(p.cmd, p.body, chained=p.chained, last=p.last, cls=p.cls, seq=p.seq))
        replies = [good.recv_message(T) for _ in range(3)]
        return all(r is not None and b"g" * 3000 in r[1] for r in replies)


def udp_endless_chains_from_many_senders(port):
    socks = [im.UdpClient(port, timeout=T) for _ in range(16)]
    try:
        for i in range(800):
            for s in socks:
                s.send(im.package(im.CMD_OPEN, b"c" * 1400, last=False, cls=2, seq=i))
        # each sender is still served
        return all(s.open({"type": "media"}, T) is not None for s in socks[:4])
    finally:
        for s in socks:
            s.close()


class ImHostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.wd.write_config()
        cls.server = lumen.Server(cls.wd)
        if not cls.server.wait_log(r"the ims server ip: .*port is: %d" % cls.wd.ports["im"], 15):
            cls.server.stop()
            lumen.kill_leftovers(cls.wd)
            raise AssertionError("server did not start")
        cls.port = cls.wd.ports["im"]

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            lumen.kill_leftovers(cls.wd)

    def test_hostile_rows(self):
        rows = [
            ("a 4097-byte header closes its connection", header_4097),
            ("an unsequenced fragment that is not last closes", unsequenced_not_last),
            ("an endless chain is closed at the message bound", endless_chain),
            ("an endless chain of empty fragments is closed", endless_empty_chain),
            ("round trips sent without reading replies are closed", unread_round_trips),
            ("garbage from a second sender leaves a UDP chain whole", udp_garbage_beside_a_chain),
            ("endless UDP chains of many senders stay bounded", udp_endless_chains_from_many_senders),
        ]
        pid = self.server.proc.pid
        for name, fn in rows:
            with self.subTest(name):
                friend = WellBehaved(self.port)
                friend.start()
                sizes = []
                try:
                    self.assertTrue(lumen.wait_until(lambda: friend.ok > 0 or friend.error, T))
                    for i in range(WARM + RUNS):
                        self.assertTrue(fn(self.port), name)
                        if i >= WARM - 1:
                            sizes.append(lumen.rss_kb(pid))
                    before = friend.ok
                    self.assertTrue(lumen.wait_until(lambda: friend.ok > before or friend.error, T),
                                    "no round trip answered afterwards")
                finally:
                    friend.done.set()
                    friend.join(T)
                self.assertIsNone(friend.error, name)
                # A leaked queue (8 MiB) adds itself on every run; an arena of one
                # more thread fills once: on a loaded machine more threads
                # take part, and the first runs' steps add up past the slack
                # while a later one stays flat.
                grown = sizes[-1] - sizes[0]
                least = min(b - a for a, b in zip(sizes, sizes[1:]))
                self.assertTrue(grown < RSS_SLACK_KB or least < 4 * 1024,
                                "%s: VmRSS %s kB" % (name, sizes))
        ims = lambda: "\n".join(l for l in self.wd.log_text().splitlines() if "ims" in l)
        self.assertTrue(self.server.wait_log(r"ims connection \d+ closed: framing error", T), ims())
        self.assertTrue(self.server.wait_log(r"ims connection \d+ closed: (it keeps sending|more than)", T), ims())


if __name__ == "__main__":
    unittest.main()
