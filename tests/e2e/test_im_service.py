"""The IM service over real sockets: round trips, opens and closes over TCP
and UDP, and the byte layout of what the server sends back."""
import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import im_client as im  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

T = 10 * lumen.TIMEOUT_SCALE


def start_server(wd):
    wd.write_config()
    server = lumen.Server(wd)
    if not server.wait_log(r"the ims server ip: .*port is: %d" % wd.ports["im"], 15):
        server.stop()
        raise AssertionError("server did not start:\n" + server.console()[-3000:])
    return server


class ImService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.server = start_server(cls.wd)
        cls.port = cls.wd.ports["im"]

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            lumen.kill_leftovers(cls.wd)

    def test_round_trip_echoes_in_4096_byte_fragments(self):
        cases = [("empty", 0, [0]), ("one byte", 1, [1]), ("exactly one fragment", 4096, [4096]),
                 ("two fragments", 5000, [4096, 904]), ("many", 40000, [4096] * 9 + [3136])]
        with im.TcpClient(self.port, timeout=T) as c:
            for name, n, sizes in cases:
                with self.subTest(name):
                    body = os.urandom(n)
                    cmd, got, pkgs = c.rtt(body, T)
                    self.assertEqual(cmd, im.CMD_RTT_REPLY)
                    self.assertEqual(got, body)
                    self.assertEqual([len(p.body) for p in pkgs], sizes)
                    self.assertTrue(all(p.chained and p.token == b"" for p in pkgs))
                    if len(pkgs) == 1:
                        self.assertEqual((pkgs[0].cls, pkgs[0].last), (0, True))
                    else:
                        self.assertEqual([p.seq for p in pkgs], list(range(len(pkgs))))
                        self.assertEqual([p.last for p in pkgs], [False] * (len(pkgs) - 1) + [True])

    def test_round_trip_split_byte_by_byte_and_pipelined(self):
        with im.TcpClient(self.port, timeout=T) as c:
            data = im.pack_common(im.CMD_RTT, b"a" * 5000)
            for i in range(len(data)):
                c.send(data[i:i + 1])
            self.assertEqual(c.next_message(T)[1], b"a" * 5000)
            # discarded commands, a close, and ten round trips in one write
            burst = im.pack_common(im.CMD_DISCARD, b"x") + im.pack_common(im.CMD_CLOSE, b"{}")
            burst += b"".join(im.pack_common(im.CMD_RTT, b"%d" % i) for i in range(10))
            c.send(burst)
            self.assertEqual([c.next_message(T)[1] for _ in range(10)], [b"%d" % i for i in range(10)])

    def test_opens_over_tcp(self):
        cases = [
            ("media", {"type": "media", "cmd": "x", "task": 7}, {"code": "0", "cmd": "x", "task": 7, "type": "media"}),
            ("bad json", b"{not json", {"code": "bad json", "reason": "the body is not JSON"}),
            ("no type", {"cmd": "c"}, {"code": "bad json", "cmd": "c", "task": None, "type": None,
                                       "reason": "type is missing or not a text"}),
            ("type not text", {"type": {"a": 1}, "task": 1},
             {"code": "bad json", "cmd": None, "task": 1, "type": {"a": 1}, "reason": "type is missing or not a text"}),
            ("other type", {"type": "chat"},
             {"code": "bad json", "cmd": None, "task": None, "type": "chat", "reason": "unknown type"}),
            ("file, unknown cmd", {"type": "file", "cmd": "nope"},
             {"code": "prepare", "cmd": "nope", "task": None, "type": "file", "reason": "unknown cmd"}),
        ]
        with im.TcpClient(self.port, timeout=T) as c:
            for name, req, want in cases:
                with self.subTest(name):
                    self.assertEqual(c.open(req, T), want)

    def test_udp_open_answered_three_times_identically(self):
        with im.UdpClient(self.port, timeout=T) as u:
            u.send_message(im.pack_common(im.CMD_OPEN, json.dumps({"type": "media", "cmd": 5, "task": "t"}).encode()))
            replies = [u.recv_message(T) for _ in range(3)]
            self.assertTrue(all(r is not None for r in replies), replies)
            self.assertEqual(len({r[2] for r in replies}), 1)
            self.assertEqual(json.loads(replies[0][1]), {"code": "0", "cmd": 5, "task": "t", "type": "media"})
            self.assertIsNone(u.recv_message(0.5), "a fourth reply")

    def test_udp_open_copies_only_scalars(self):
        big = {"k%d" % i: "v" * 50 for i in range(50)}
        with im.UdpClient(self.port, timeout=T) as u:
            u.send_message(im.pack_common(im.CMD_OPEN, json.dumps({"type": "media", "cmd": big, "task": [big]}).encode(), frag=1024))
            r = u.recv_message(T)
            self.assertEqual(json.loads(r[1]), {"code": "0", "cmd": None, "task": None, "type": "media"})
            self.assertLess(len(r[2]), 200)

    def test_udp_round_trip_and_close_unanswered(self):
        with im.UdpClient(self.port, timeout=T) as u:
            u.send_message(im.pack_common(im.CMD_RTT, b"ping"))
            u.send_message(im.pack_common(im.CMD_CLOSE, b"{}"))
            u.send_message(im.pack_common(im.CMD_DISCARD, b""))
            self.assertIsNone(u.recv_message(1.0))
            # the reader still serves this sender afterwards
            self.assertEqual(u.open({"type": "media"}, T)["code"], "0")

    def test_udp_chain_over_several_datagrams(self):
        body = json.dumps({"type": "media", "task": "x" * 5000}).encode()
        with im.UdpClient(self.port, timeout=T) as u:
            u.send_message(im.pack_common(im.CMD_OPEN, body, frag=1024))
            r = u.recv_message(T)
            self.assertEqual(json.loads(r[1])["task"], "x" * 5000)


if __name__ == "__main__":
    unittest.main()
