"""Players that stop reading are closed as idle: over RTMP, HTTP-FLV,
WebSocket-FLV, RTSP interleaved on TCP and SRT, a player whose socket stays
full is closed within maxidle and one housekeeping pass, while a player of
the same protocol that keeps reading the same stream is kept."""
import base64
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import rtmp_client  # noqa: E402
import rtsp_raw  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

S = lumen.TIMEOUT_SCALE
IDLE = 3
# the slowest housekeeping pass (RTMP's) runs every 6 s
TICK = 6
SLACK = 5
STREAM = "st"
RELAYED = "rp"


def have(cmd):
    return subprocess.call(["sh", "-c", f"command -v {cmd} >/dev/null 2>&1"]) == 0


def small_socket(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(10 * S)
    s.connect(("127.0.0.1", port))
    return s


def read_head(s):
    got = b""
    while b"\r\n\r\n" not in got:
        d = s.recv(4096)
        if not d:
            raise ConnectionError("closed before the reply")
        got += d
    return got


def open_rtmp(wd):
    c = rtmp_client.Client(wd.ports["rtmp"], rcvbuf=4096, timeout=10 * S)
    c.connect()
    c.play(STREAM)
    c.wait_for(lambda m: m[0] == 9)
    return c.sock


def open_flv(wd):
    s = small_socket(wd.ports["http"])
    s.sendall(f"GET /live/{STREAM}.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    head = read_head(s)
    assert head.startswith(b"HTTP/1.1 200"), head[:200]
    return s


def open_ws_flv(wd):
    s = small_socket(wd.ports["http"])
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /live/{STREAM}.flv HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = read_head(s)
    assert head.startswith(b"HTTP/1.1 101"), head[:200]
    return s


def open_rtsp(wd, stream=STREAM):
    port = wd.ports["rtsp"]
    c = rtsp_raw.Conn(port, sock=small_socket(port), timeout=10 * S)
    url = f"rtsp://127.0.0.1:{port}/live/{stream}"
    d = c.request("DESCRIBE", url)
    assert d.status == 200, d.status
    session = None
    for i, control in enumerate(re.findall(r"a=control:(\S+)", d.body.decode(errors="replace"))):
        if control == "*":
            continue
        hdr = [("Transport", f"RTP/AVP/TCP;unicast;interleaved={2 * i}-{2 * i + 1}")]
        if session:
            hdr.append(("Session", session))
        r = c.request("SETUP", url + "/" + control, hdr)
        assert r.status == 200, r.status
        session = (r.get("Session") or "").split(";")[0]
    assert c.request("PLAY", url, [("Session", session)]).status == 200
    return c.sock


class Drain(threading.Thread):
    """Reads a socket until told to stop; remembers when bytes last came."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.sock.settimeout(0.5)
        self.last = time.time()
        self.closed = False
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                if not self.sock.recv(65536):
                    self.closed = True
                    return
                self.last = time.time()
            except socket.timeout:
                continue
            except OSError:
                self.closed = True
                return


def server_peers(pid):
    """Client ports of the established TCP connections the server owns."""
    out = subprocess.run(["ss", "-tnpH", "state", "established"], capture_output=True, text=True, timeout=10).stdout
    ports = set()
    for line in out.splitlines():
        if f"pid={pid}," in line:
            peer = line.split()[-2] if "users:" in line.split()[-1] else line.split()[-1]
            ports.add(int(peer.rsplit(":", 1)[1]))
    return ports


# (protocol, opens a playing TCP socket, the server's line when it closes a stalled one)
TCP_PLAYERS = [
    ("rtmp", open_rtmp, r"rtmp-player\(.*had been closed\(max idle\)\."),
    ("http-flv", open_flv, r"http-flv\(.*had been closed\(max idle\)\."),
    ("ws-flv", open_ws_flv, r"websock-flv\(.*had been closed\(max idle\)\."),
    ("rtsp-tcp", open_rtsp, r"rtsp-player\(.*had been closed\(max idle\)\."),
    # a stream published over RTSP reaches its players by another path
    ("rtsp-tcp relayed", lambda wd: open_rtsp(wd, RELAYED), r"rtsp-player\(.*had been closed\(max idle\)\."),
]


class StalledPlayers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        idle = f"<maxidle>{IDLE}</maxidle>"
        text = lumen.config_xml(cls.wd.ports, extra="<sock><socksend>16</socksend></sock>")
        for tag, more in (("rtmp", "<hassrt>true</hassrt>"), ("http", ""), ("rtsp", ""), ("srt", "")):
            text = text.replace(f"<{tag}><ip></ip>", f"<{tag}>{idle}{more}<ip></ip>", 1)
        cls.wd.write("config.xml", text)
        cls.server = lumen.Server(cls.wd)
        cls.enc = cls.rtsp_pub = None
        if not cls.server.wait_started():
            cls.tearDownClass()
            raise RuntimeError("server did not start: " + cls.wd.log_text())
        cls.enc = subprocess.Popen(
            ["timeout", str(int(90 * S)), "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
             "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-b:v", "1500k",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", "80", "-f", "flv",
             f"rtmp://127.0.0.1:{cls.wd.ports['rtmp']}/live/{STREAM}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        cls.rtsp_pub = subprocess.Popen(
            ["timeout", str(int(90 * S)), "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
             "testsrc2=size=640x360:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
             "-g", "25", "-b:v", "1500k", "-pix_fmt", "yuv420p", "-t", "80", "-f", "rtsp", "-rtsp_transport", "tcp",
             f"rtsp://127.0.0.1:{cls.wd.ports['rtsp']}/live/{RELAYED}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        if not (cls.server.wait_log(r"inital video\(h264.*\n(.*\n)*.*inital video\(h264", 15 * S)):
            cls.tearDownClass()
            raise RuntimeError("no video: " + cls.wd.log_text())

    @classmethod
    def tearDownClass(cls):
        try:
            for p in (cls.enc, cls.rtsp_pub):
                if p:
                    lumen.stop_process(p)
            cls.server.stop()
        finally:
            lumen.kill_leftovers(cls.wd)
            cls.wd.cleanup()

    def closes_since(self, pattern, before):
        return len(re.findall(pattern, self.wd.log_text(), re.M)) - before

    def test_tcp_player_that_stops_reading_is_closed_and_a_reader_kept(self):
        pid = self.server.proc.pid
        for proto, opener, pattern in TCP_PLAYERS:
            with self.subTest(proto):
                before = self.closes_since(pattern, 0)
                stalled = opener(self.wd)
                reader = Drain(opener(self.wd))
                reader.start()
                try:
                    stalled_port = stalled.getsockname()[1]
                    reader_port = reader.sock.getsockname()[1]
                    self.assertIn(stalled_port, server_peers(pid))
                    # from here on the stalled player reads nothing
                    t0 = time.time()
                    gone = lumen.wait_until(lambda: stalled_port not in server_peers(pid),
                                            (IDLE + TICK + SLACK) * S, step=0.25)
                    took = time.time() - t0
                    self.assertTrue(gone, f"{proto}: stalled player still connected after {took:.1f} s")
                    print(f"{proto}: stalled player closed {took:.1f} s after it stopped reading", file=sys.stderr)
                    self.assertTrue(lumen.wait_until(lambda: self.closes_since(pattern, before) == 1, 5 * S),
                                    self.wd.log_text()[-3000:])
                    self.assertFalse(reader.closed, f"{proto}: the reading player was closed")
                    self.assertIn(reader_port, server_peers(pid))
                    self.assertLess(time.time() - reader.last, 2 * S, f"{proto}: the reading player got nothing")
                finally:
                    reader.halt.set()
                    reader.join(5)
                    reader.sock.close()
                    stalled.close()

    def test_srt_player_that_stops_reading_is_closed_and_a_reader_kept(self):
        if not have("srt-live-transmit"):
            self.skipTest("srt-live-transmit missing")
        url = f"srt://127.0.0.1:{self.wd.ports['srt']}?streamid=live/{STREAM},m=player"
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sink.bind(("127.0.0.1", 0))
        sink.settimeout(2 * S)

        def player(query, out, stdout=subprocess.DEVNULL):
            return subprocess.Popen(["timeout", str(int(60 * S)), "srt-live-transmit", "-q", url + query, out],
                                    stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL,
                                    start_new_session=True)

        reader = player("", f"udp://127.0.0.1:{sink.getsockname()[1]}")
        # one stopped whole, library included: it acknowledges nothing; one
        # whose output is never read: its library's small buffer fills
        stalled = {"stopped": player("", "file://con"),
                   "not reading": player("&rcvbuf=100000", "file://con", subprocess.PIPE)}
        pattern = r"srt-manager delete player\(obj: 0x[0-9a-f]+, url: srt://[^)]*/live/st\)!"
        try:
            sink.recv(65536)
            self.assertTrue(lumen.wait_until(lambda: len(re.findall(r"srt-manager add player", self.wd.log_text()))
                                             >= 3, 5 * S), self.wd.log_text()[-3000:])
            before = self.closes_since(pattern, 0)
            # the whole group, timeout's child included
            os.killpg(stalled["stopped"].pid, signal.SIGSTOP)
            t0 = time.time()
            gone = lumen.wait_until(lambda: self.closes_since(pattern, before) >= len(stalled),
                                    (IDLE + TICK + SLACK) * S, step=0.25)
            took = time.time() - t0
            self.assertTrue(gone, f"srt: stalled players still registered after {took:.1f} s\n"
                            + self.wd.log_text()[-3000:])
            print(f"srt: stalled players closed {took:.1f} s after they stopped reading", file=sys.stderr)
            time.sleep(1)
            self.assertEqual(self.closes_since(pattern, before), len(stalled), self.wd.log_text()[-3000:])
            self.assertIsNone(reader.poll())
            sink.recv(65536)
        finally:
            os.killpg(stalled["stopped"].pid, signal.SIGCONT)  # so that it can be stopped
            for p in [reader, *stalled.values()]:
                lumen.stop_process(p)
                if p.stdout:
                    p.stdout.close()
            sink.close()


if __name__ == "__main__":
    unittest.main()
