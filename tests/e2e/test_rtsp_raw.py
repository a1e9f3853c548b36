"""The RTSP server against raw sockets: replies, refusals that close the
connection, one registration per connection, subscriptions on their own
channels, TEARDOWN, the port range, idle closes and foreign datagrams."""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import rtsp_raw as raw  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SCALE = lumen.TIMEOUT_SCALE
IDLE = 5
TICK = 6  # the housekeeping pass that applies the idle limit
RANGE = 12  # RTP ports of the server


def udp_socket(host="127.0.0.1", port=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, port))
    s.settimeout(0.2)
    return s


class Feeder:
    """Sends a packet maker's RTP at 25 per second until stopped."""

    def __init__(self, send, make):
        self.stop_flag = False
        self.seq = 0
        self.t = threading.Thread(target=self.run, args=(send, make), daemon=True)
        self.t.start()

    def run(self, send, make):
        while not self.stop_flag:
            try:
                send(make(self.seq))
            except OSError:
                return
            self.seq += 1
            time.sleep(0.04)

    def stop(self):
        self.stop_flag = True
        self.t.join(5)


def video_packet(seq):
    # a key frame every 10 packets
    return raw.idr_packet(seq, seq * 3600) if seq % 10 == 0 else raw.slice_packet(seq, seq * 3600)


class Raw(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.rtp_base = lumen.claim_rtp_range(RANGE)
        cls.wd.write_config(extra=f'<rtp min="{cls.rtp_base}" max="{cls.rtp_base + RANGE - 1}" que="2000"/>')
        text = cls.wd.read("config.xml").replace("<rtsp><ip></ip>", f"<rtsp><maxidle>{IDLE}</maxidle><ip></ip>")
        cls.wd.write("config.xml", text)
        cls.server = lumen.Server(cls.wd)
        if not cls.server.wait_log(r"the rtsp server ip", 10):
            cls.server.stop()
            raise AssertionError("server did not start")
        cls.port = cls.wd.ports["rtsp"]

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            cls.wd.cleanup()
            lumen.release_rtp_range(cls.rtp_base, RANGE)

    def url(self, name):
        return f"rtsp://127.0.0.1:{self.port}/live/{name}"

    def conn(self):
        c = raw.Conn(self.port)
        self.addCleanup(c.close)
        return c

    def publisher(self, name, sdp=None, tcp=True, channel=0):
        """An announced stream; over TCP the publisher sends on `channel`."""
        c = self.conn()
        url = self.url(name)
        r = c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], sdp or raw.h264_sdp())
        self.assertEqual(r.status, 200, r.reason)
        if tcp:
            tr = f"RTP/AVP/TCP;unicast;interleaved={channel}-{channel + 1};mode=record"
            local = None
        else:
            local = udp_socket()
            lp = local.getsockname()[1]
            self.addCleanup(local.close)
            tr = f"RTP/AVP/UDP;unicast;client_port={lp}-{lp + 1};mode=record"
        setup = c.request("SETUP", url + "/streamid=0", [("Transport", tr)])
        self.assertEqual(setup.status, 200, setup.reason)
        r = c.request("RECORD", url, [("Session", setup.get("Session"))])
        self.assertEqual(r.status, 200)
        return c, local, setup

    def player(self, name, transport="RTP/AVP/TCP;unicast", track="streamid=0"):
        c = self.conn()
        r = c.request("DESCRIBE", self.url(name), [("Accept", "application/sdp")])
        self.assertEqual(r.status, 200, r.reason)
        setup = c.request("SETUP", self.url(name) + "/" + track, [("Transport", transport)])
        self.assertEqual(setup.status, 200, setup.reason)
        r = c.request("PLAY", self.url(name), [("Session", setup.get("Session"))])
        self.assertEqual(r.status, 200)
        return c, setup

    def test_replies_first_lines_and_headers(self):
        c = self.conn()
        r = c.request("OPTIONS", self.url("x"))
        self.assertEqual((r.status, r.reason), (200, "OK"))
        self.assertEqual([n for n, _ in r.headers[:2]], ["Server", "CSeq"])
        self.assertEqual(r.get("Server"), "lumen_castd")
        self.assertEqual(r.get("Public"), "OPTIONS,ANNOUNCE,DESCRIBE,SETUP,RECORD,PLAY,PAUSE,SCALE,GET_PARAMETER,TEARDOWN")
        cases = [  # method, url, headers, status, reason
            ("DESCRIBE", self.url("nothing"), [], 404, "Not Found"),
            ("SETUP", self.url("nothing") + "/streamid=0", [("Transport", "RTP/AVP/TCP;interleaved=0-1")], 404, "Not Found"),
            ("SET_PARAMETER", self.url("x"), [], 451, "Invalid Parameter"),
            ("DESCRIBE", self.url("bad%01name"), [], 400, "Bad Request"),
            ("GET_PARAMETER", self.url("x"), [], 200, "OK"),
        ]
        for method, url, headers, status, reason in cases:
            with self.subTest(method=method, url=url):
                r = c.request(method, url, headers)
                self.assertEqual((r.status, r.reason), (status, reason))
                self.assertEqual(r.get("CSeq"), str(c.cseq))
        # no CSeq: none in the reply; a method we do not know: no reply at all
        c.send(c.request_bytes("OPTIONS", self.url("x"), cseq=False))
        r = c.reply()
        self.assertEqual(r.status, 200)
        self.assertIsNone(r.get("CSeq"))
        c.send(c.request_bytes("FOO", self.url("x")))
        r = c.request("OPTIONS", self.url("x"))
        self.assertEqual(r.get("CSeq"), str(c.cseq))

    def test_pipelined_requests_get_ordered_replies(self):
        c = self.conn()
        data = b"".join(c.request_bytes(m, self.url("x")) for m in ("OPTIONS", "GET_PARAMETER", "SET_PARAMETER"))
        c.send(data)
        got = [c.reply() for _ in range(3)]
        self.assertEqual([(r.get("CSeq"), r.status) for r in got], [("1", 200), ("2", 200), ("3", 451)])

    def test_oversized_or_malformed_units_close_the_connection(self):
        cases = [
            ("9000 header bytes", b"OPTIONS rtsp://x/live/a RTSP/1.0\r\nX-Pad: " + b"a" * 9000),
            ("negative length", b"ANNOUNCE rtsp://x/live/a RTSP/1.0\r\nCSeq: 1\r\nContent-Length: -1\r\n\r\n"),
            ("length over 64 KiB", b"ANNOUNCE rtsp://x/live/a RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 70000\r\n\r\n"),
            ("1537-byte frame", b"$\x00\x06\x01" + bytes(1537)),
        ]
        for name, data in cases:
            with self.subTest(name):
                c = self.conn()
                c.send(data)
                self.assertTrue(c.closed_within(5 * SCALE))
        # a 1536-byte frame from a player is dropped, the connection stays
        c = self.conn()
        c.send(b"$\x01\x06\x00" + bytes(1536))
        self.assertEqual(c.request("OPTIONS", self.url("x")).status, 200)

    def test_one_registration_per_connection(self):
        pub, _, _ = self.publisher("reg_a")
        pub2, _, _ = self.publisher("reg_b")
        c = self.conn()
        self.assertEqual(c.request("DESCRIBE", self.url("reg_a")).status, 200)
        # the same DESCRIBE again is answered; another path or role is not
        self.assertEqual(c.request("DESCRIBE", self.url("reg_a")).status, 200)
        r = c.request("DESCRIBE", self.url("reg_b"))
        self.assertEqual((r.status, r.reason), (455, "Method Not Valid in This State"))
        r = c.request("ANNOUNCE", self.url("reg_c"), [("Content-Type", "application/sdp")], raw.h264_sdp())
        self.assertEqual(r.status, 455)
        # a publisher cannot also play, nor announce a second path
        r = pub.request("DESCRIBE", self.url("reg_b"))
        self.assertEqual(r.status, 455)
        r = pub.request("ANNOUNCE", self.url("reg_c"), [("Content-Type", "application/sdp")], raw.h264_sdp())
        self.assertEqual(r.status, 455)
        # a refused SDP frees the path at once
        bad = self.conn()
        r = bad.request("ANNOUNCE", self.url("reg_d"), [("Content-Type", "application/sdp")], b"not sdp at all\r\n")
        self.assertEqual(r.status, 403)
        p, _, _ = self.publisher("reg_d")
        self.assertEqual(self.conn().request("DESCRIBE", self.url("reg_d")).status, 200)

    def test_interleaved_channels_and_teardown(self):
        pub, _, _ = self.publisher("chan", channel=6)
        feed = Feeder(lambda pkt: pub.send_frame(6, pkt), video_packet)
        self.addCleanup(feed.stop)
        # no channel asked: the first pair is 0-1, echoed in the reply
        a, setup = self.player("chan")
        self.assertEqual(setup.get("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1")
        b, setup = self.player("chan", "RTP/AVP/TCP;unicast;interleaved=4-5")
        self.assertEqual(setup.get("Transport"), "RTP/AVP/TCP;unicast;interleaved=4-5")
        for c, ch in ((a, 0), (b, 4)):
            frames = c.read_frames(5 * SCALE, lambda f: len(f) >= 5)
            self.assertGreaterEqual(len(frames), 5)
            self.assertEqual({f[0] for f in frames}, {ch})
            # a new subscription starts at a key frame, parameter sets first
            self.assertTrue(raw.is_key_start(frames[0][1]))
        r = a.request("TEARDOWN", self.url("chan"))
        self.assertEqual(r.status, 200)
        a.read_frames(0.5)  # what was on its way
        a.frames.clear()
        self.assertEqual(a.read_frames(1), [])
        self.assertTrue(b.read_frames(2, lambda f: len(f) > 10))

    def test_udp_client_port_and_bad_ports(self):
        pub, _, _ = self.publisher("udp_play")
        feed = Feeder(lambda pkt: pub.send_frame(0, pkt), video_packet)
        self.addCleanup(feed.stop)
        recv = udp_socket()
        self.addCleanup(recv.close)
        p = recv.getsockname()[1]
        # one port means p and p + 1
        c, setup = self.player("udp_play", f"RTP/AVP/UDP;unicast;client_port={p}")
        self.assertRegex(setup.get("Transport"), rf"^RTP/AVP/UDP;unicast;client_port={p};server_port=\d+-\d+$")
        got = []
        end = time.time() + 5 * SCALE
        while time.time() < end and len(got) < 3:
            try:
                got.append(recv.recv(2048))
            except socket.timeout:
                pass
        self.assertEqual(len(got), 3)
        self.assertTrue(raw.is_key_start(got[0]))
        for bad in ("client_port=0-1", "client_port=70000", "client_port=65535"):
            with self.subTest(bad):
                r = c.request("SETUP", self.url("udp_play") + "/streamid=0", [("Transport", "RTP/AVP/UDP;unicast;" + bad)])
                self.assertEqual((r.status, r.reason), (461, "Unsupported Transport"))

    def test_rtp_only_from_the_publishers_host(self):
        pub, local, setup = self.publisher("host", tcp=False)
        server_port = int(setup.get("Transport").split("server_port=")[1].split("-")[0])
        c = self.conn()
        self.assertEqual(c.request("DESCRIBE", self.url("host")).status, 200)
        s2 = c.request("SETUP", self.url("host") + "/streamid=0", [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(c.request("PLAY", self.url("host"), [("Session", s2.get("Session"))]).status, 200)
        other = udp_socket("127.0.0.2")
        self.addCleanup(other.close)
        for i in range(20):
            other.sendto(raw.idr_packet(i, i * 3600), ("127.0.0.1", server_port))
            time.sleep(0.02)
        self.assertEqual(c.read_frames(1), [])
        for i in range(20, 30):
            local.sendto(raw.idr_packet(i, i * 3600), ("127.0.0.1", server_port))
            time.sleep(0.02)
        self.assertTrue(c.read_frames(3 * SCALE, lambda f: len(f) >= 3))

    def test_audio_only_tcp_audio_on_its_channel(self):
        pub, _, _ = self.publisher("audio_only", raw.audio_only_sdp(0), channel=2)
        feed = Feeder(lambda pkt: pub.send_frame(2, pkt), lambda seq: raw.rtp(0, seq, seq * 160, 0x77, bytes(160)))
        self.addCleanup(feed.stop)
        c, setup = self.player("audio_only", track="streamid=0")
        self.assertEqual(setup.get("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1")
        frames = c.read_frames(5 * SCALE, lambda f: len(f) >= 5)
        self.assertGreaterEqual(len(frames), 5)
        self.assertEqual({f[0] for f in frames}, {0})
        self.assertEqual({f[1][1] & 0x7f for f in frames}, {0})

    def test_silent_unregistered_connection_is_closed(self):
        silent = raw.Conn(self.port)
        talker = raw.Conn(self.port)
        try:
            self.assertEqual(talker.request("OPTIONS", self.url("x")).status, 200)
            limit = (IDLE + TICK + 4) * SCALE
            self.assertTrue(silent.closed_within(limit))
            self.assertTrue(talker.closed_within(limit))
        finally:
            silent.close()
            talker.close()


class PortRange(unittest.TestCase):
    """A server of its own, so that no other stream holds or frees a port."""

    def test_port_range_used_up_answers_503(self):
        wd = lumen.WorkDir()
        self.addCleanup(wd.cleanup)
        base = lumen.claim_rtp_range(4)
        self.addCleanup(lumen.release_rtp_range, base, 4)
        wd.write_config(extra=f'<rtp min="{base}" max="{base + 3}" que="2000"/>')
        server = lumen.Server(wd)
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_log(r"the rtsp server ip", 10))
        port = wd.ports["rtsp"]
        url = f"rtsp://127.0.0.1:{port}/live/full"
        held = []
        try:
            for p in range(base, base + 4):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("0.0.0.0", p))
                held.append(s)
            c = raw.Conn(port)
            self.addCleanup(c.close)
            r = c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], raw.h264_sdp())
            self.assertEqual(r.status, 200)
            r = c.request("SETUP", url + "/streamid=0", [("Transport", "RTP/AVP/UDP;unicast;client_port=9000-9001")])
            self.assertEqual((r.status, r.reason), (503, "Service Unavailable"))
            # a player of the stream asking for UDP meets the same closed pair
            p = raw.Conn(port)
            self.addCleanup(p.close)
            self.assertEqual(p.request("DESCRIBE", url).status, 200)
            r = p.request("SETUP", url + "/streamid=0", [("Transport", "RTP/AVP/UDP;unicast;client_port=9002-9003")])
            self.assertEqual(r.status, 503)
        finally:
            for s in held:
                s.close()


if __name__ == "__main__":
    unittest.main()
