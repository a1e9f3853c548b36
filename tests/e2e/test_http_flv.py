"""HTTP-FLV and WebSocket-FLV playback on the real binary: ffmpeg publishes
over RTMP, curl, ffmpeg and our own readers play over HTTP."""
import asyncio
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import rss_kb  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

FLV_AV = b"FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00"
# the server logs a slow player's drops 30 s after it came: the test outlives that
SLOW_SECONDS = 36
if lumen.SANITIZER == "address":
    # the default quarantine keeps freed blocks resident, which the RSS
    # bounds here could not tell from a backlog
    _opts = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (_opts + ":" if _opts else "") + "quarantine_size_mb=4"
SLOW_RATE = 20 * 1024


def run(cmd, timeout=15):
    try:
        r = subprocess.run(["timeout", str(timeout), *cmd], capture_output=True, timeout=timeout + 5,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return 124, (e.stdout or b""), (e.stderr or b"").decode(errors="replace")
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def encoder(port, name, seconds, audio=("-c:a", "aac"), rate="2500k"):
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-v", "error", "-re",
         "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "50", "-b:v", rate,
         *audio, "-t", str(seconds), "-f", "flv", f"rtmp://127.0.0.1:{port}/live/{name}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


class FlvReader:
    """GET of a live path; hands out the FLV bytes inside the chunked body."""

    def __init__(self, port, path, rcvbuf=None, timeout=10):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.raw = b""
        while b"\r\n\r\n" not in self.raw:
            got = self.sock.recv(4096)
            if not got:
                break
            self.raw += got
        head, _, self.raw = self.raw.partition(b"\r\n\r\n")
        lines = head.decode(errors="replace").split("\r\n")
        self.status = lines[0]
        self.headers = {k.strip().lower(): v.strip() for k, _, v in (x.partition(":") for x in lines[1:])}
        self.body = b""
        self.wire_bytes = 0

    def _fill(self, n):
        while len(self.raw) < n:
            got = self.sock.recv(65536)
            if not got:
                raise EOFError
            self.wire_bytes += len(got)
            self.raw += got

    def _chunk(self):
        while b"\r\n" not in self.raw:
            self._fill(len(self.raw) + 1)
        line, _, self.raw = self.raw.partition(b"\r\n")
        size = int(line, 16)
        self._fill(size + 2)
        data, self.raw = self.raw[:size], self.raw[size + 2:]
        return data

    def read(self, n):
        while len(self.body) < n:
            self.body += self._chunk()
        out, self.body = self.body[:n], self.body[n:]
        return out

    def tag(self):
        """(type, timestamp, body) of the next tag; checks its trailing size."""
        h = self.read(11)
        size = int.from_bytes(h[1:4], "big")
        ts = int.from_bytes(h[4:7], "big") | (h[7] << 24)
        body = self.read(size)
        (prev,) = struct.unpack(">I", self.read(4))
        assert prev == size + 11, (prev, size)
        return h[0], ts, body

    def close(self):
        self.sock.close()


def is_video_header(body):
    return len(body) > 1 and body[0] >> 4 == 1 and body[1] == 0


def is_key(body):
    return len(body) > 1 and body[0] >> 4 == 1 and body[1] == 1


class Player(threading.Thread):
    """Reads a stream at full speed (or at `rate` bytes/s) until told to stop."""

    def __init__(self, port, path, rate=None):
        super().__init__(daemon=True)
        self.reader = FlvReader(port, path, rcvbuf=4096 if rate else None)
        self.rate = rate
        self.stop_at = None
        self.video_ts = []
        self.error = None
        self.reader.read(13)

    def run(self):
        start = time.time()
        try:
            while self.stop_at is None or time.time() < self.stop_at:
                if self.rate:
                    # paced on what came off the wire, chunk framing included
                    ahead = self.reader.wire_bytes / self.rate - (time.time() - start)
                    if ahead > 0:
                        time.sleep(min(ahead, 0.5))
                        continue
                    got = self.reader.sock.recv(2048)
                    if not got:
                        break
                    self.reader.wire_bytes += len(got)
                    continue
                t, ts, body = self.reader.tag()
                if t == 9 and not is_video_header(body):
                    self.video_ts.append((time.time(), ts))
        except Exception as e:  # noqa: BLE001
            self.error = e
        finally:
            self.reader.close()


class Served(unittest.TestCase):
    """A server with ffmpeg publishing live/cam1."""
    ENCODER_SECONDS = 60
    VIDEO_RATE = "2500k"
    CONFIG = {}
    RTMP_EXTRA = ""

    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.wd.write("config.xml", lumen.config_xml(cls.wd.ports, **cls.CONFIG).replace(
            "<rtmp><ip></ip>", "<rtmp>" + cls.RTMP_EXTRA + "<ip></ip>"))
        cls.server = lumen.Server(cls.wd)
        cls.port = cls.wd.ports["rtmp"]
        cls.http = cls.wd.ports["http"]
        cls.pubs = []
        # the HTTP listener comes up after the RTMP one, once a certificate
        # is made: on a busy machine well after the stream is there
        for kind, port in (("rtmp", cls.port), ("http", cls.http)):
            if not cls.server.wait_log(r"the %s server ip: .*port is: %d" % (kind, port), 30):
                raise RuntimeError("server did not start: " + cls.wd.log_text())
        cls.pubs.append(encoder(cls.port, "cam1", cls.ENCODER_SECONDS, rate=cls.VIDEO_RATE))
        if not cls.server.wait_log(r"inital video\(h264", 15):
            raise RuntimeError("no video: " + cls.wd.log_text())
        # the file header announces audio once the stream's audio is known
        if not cls.server.wait_log(r"live/cam1\) inital audio\(", 15):
            raise RuntimeError("no audio: " + cls.wd.log_text())

    @classmethod
    def tearDownClass(cls):
        for p in cls.pubs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        cls.server.stop()
        lumen.kill_leftovers(cls.wd)

    def url(self, name="cam1"):
        return f"http://127.0.0.1:{self.http}/live/{name}.flv"


class HttpFlv(Served):
    def test_a_curl_gets_the_file_header_first(self):
        rc, out, err = run(["sh", "-c", f"curl -s {self.url()} | head -c 13"], 15)
        self.assertEqual(out, FLV_AV, err)

    def test_b_ffmpeg_decodes_four_gops_without_a_word(self):
        rc, out, err = run(["ffmpeg", "-v", "error", "-i", self.url(), "-t", "8", "-f", "null", "-"], 40)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.strip(), "")

    def test_c_stream_opens_with_metadata_header_and_key_frame(self):
        r = FlvReader(self.http, "/live/cam1.flv")
        try:
            self.assertIn(" 200 ", r.status)
            self.assertEqual(r.headers.get("content-type"), "video/x-flv")
            self.assertEqual(r.headers.get("transfer-encoding"), "chunked")
            self.assertEqual(r.read(13), FLV_AV)
            t, ts, body = r.tag()
            self.assertEqual((t, ts), (18, 0))
            self.assertIn(b"onMetaData", body)
            t, ts, body = r.tag()
            self.assertEqual((t, ts), (9, 0))
            self.assertTrue(is_video_header(body))
            t, ts, body = r.tag()
            self.assertEqual(t, 9)
            self.assertTrue(is_key(body))
            # audio follows, led by its AAC header 20 ms before its first frame
            while True:
                t, ats, body = r.tag()
                if t == 8:
                    break
            self.assertEqual(body[:2], b"\xaf\x00")
            t, fts, body = r.tag()
            while t != 8:
                t, fts, body = r.tag()
            self.assertEqual(body[:2], b"\xaf\x01")
            self.assertEqual(fts - ats, 20)
        finally:
            r.close()

    def test_d_unknown_stream_and_control_characters_are_refused(self):
        for path, status, reason in (("/live/nosuch.flv", "404", b"Not found stream"),
                                     ("/live/cam%011.flv", "400", b"Bad request")):
            with self.subTest(path=path):
                r = FlvReader(self.http, path)
                try:
                    self.assertIn(f" {status} ", r.status)
                    length = int(r.headers.get("content-length", "0"))
                    body = r.raw
                    while len(body) < length:
                        body += r.sock.recv(4096)
                    self.assertIn(reason, body + r.status.encode())
                finally:
                    r.close()

    def test_e_websocket_gets_the_header_then_tags(self):
        import websockets.client

        async def play():
            async with websockets.client.connect(f"ws://127.0.0.1:{self.http}/live/cam1.flv",
                                                 open_timeout=5, max_size=None) as ws:
                first = await asyncio.wait_for(ws.recv(), 5)
                tags = []
                for _ in range(4):
                    tags.append(await asyncio.wait_for(ws.recv(), 5))
                return first, tags

        first, tags = asyncio.run(play())
        self.assertIsInstance(first, bytes)
        self.assertEqual(first, FLV_AV)
        kinds = []
        for msg in tags:
            # one whole tag per message
            size = int.from_bytes(msg[1:4], "big")
            self.assertEqual(len(msg), size + 15)
            self.assertEqual(struct.unpack(">I", msg[-4:])[0], size + 11)
            kinds.append((msg[0], msg[11:13]))
        self.assertEqual(kinds[0][0], 18)
        self.assertEqual(kinds[1], (9, b"\x17\x00"))
        self.assertEqual(kinds[2], (9, b"\x17\x01"))

    def test_f_g711_reaches_http_flv_without_aac_header(self):
        self.pubs.append(encoder(self.port, "alaw", 20, audio=("-c:a", "pcm_alaw", "-ar", "8000", "-ac", "1")))
        # its metadata, ahead of the video, made its audio known
        self.assertTrue(self.server.wait_log(r"url: [^)]*live/alaw\) inital video", 15))
        r = FlvReader(self.http, "/live/alaw.flv")
        try:
            self.assertEqual(r.read(13), FLV_AV)
            audio = []
            while len(audio) <= 20:
                t, _, body = r.tag()
                if t == 8:
                    audio.append(body)
        finally:
            r.close()
        self.assertEqual({b[0] >> 4 for b in audio}, {7})
        rc, probe, err = run(["sh", "-c", f"curl -s -m 4 {self.url('alaw')} | ffprobe -v error "
                              "-show_entries stream=codec_name -of csv=p=0 -"], 15)
        self.assertEqual(sorted(probe.decode().split()), ["h264", "pcm_alaw"], err)

    def test_g_players_are_let_go_when_the_publisher_leaves(self):
        pub = encoder(self.port, "brief", 5)
        self.pubs.append(pub)
        self.assertTrue(self.server.wait_log(r"url: [^)]*live/brief\) inital video", 15))
        readers = [FlvReader(self.http, "/live/brief.flv", timeout=15) for _ in range(3)]
        try:
            for r in readers:
                self.assertEqual(r.read(13), FLV_AV)
            pub.wait(30)
            for r in readers:
                with self.assertRaises(EOFError):
                    while True:
                        r.tag()
        finally:
            for r in readers:
                r.close()
        # nothing holds the stream any more: it is gone, and its players'
        # ends were normal closes
        self.assertTrue(self.server.wait_log(r"delete application\([^)]*live/brief\)", 10))
        self.assertTrue(self.server.wait_log(r"(?s)(delete flv\(obj: [^)]*live/brief\)!.*){3}", 10),
                        self.wd.log_text()[-3000:])
        self.assertNotRegex(self.wd.log_text(), r"delete flv\(obj: [^)]*live/brief[^)]*\) failed")
        r = FlvReader(self.http, "/live/brief.flv")
        try:
            self.assertEqual(r.status, "HTTP/1.1 404 Not found stream")
        finally:
            r.close()

    def test_h_head_answers_as_get_without_a_body(self):
        os.makedirs(os.path.join(self.wd.path, "html"), exist_ok=True)
        self.wd.write("html/index.html", "<html>home</html>")

        def head_of(args):
            rc, out, err = run(["curl", "-s", "-m", "5", "-D", "-", "-o", "/dev/null", *args], 10)
            lines = out.decode(errors="replace").split("\r\n")
            heads = {k.strip().lower(): v.strip() for k, _, v in (x.partition(":") for x in lines[1:] if x)}
            return lines[0], heads

        keep = ("content-type", "content-length", "transfer-encoding", "etag", "last-modified")
        for path in ("/index.html", "/api/live", "/live/cam1.flv"):
            with self.subTest(path=path):
                url = f"http://127.0.0.1:{self.http}{path}"
                status, heads = head_of(["-I", url])
                # a live stream's GET never ends: its head is enough
                got_status, got = head_of(["--max-filesize", "1", url] if path.endswith(".flv") else [url])
                self.assertEqual(status, got_status)
                self.assertIn(" 200 ", status)
                self.assertEqual({k: heads.get(k) for k in keep}, {k: got.get(k) for k in keep})
        # the player's head and then the end: nothing follows, nothing joins
        joined = self.wd.log_text().count("add flv(")
        s = socket.create_connection(("127.0.0.1", self.http), timeout=5)
        try:
            s.sendall(f"HEAD /live/cam1.flv HTTP/1.1\r\nHost: 127.0.0.1:{self.http}\r\n\r\n"
                      f"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{self.http}\r\n\r\n".encode())
            raw = b""
            while raw.count(b"\r\n\r\n") < 2 or not raw.endswith(b"<html>home</html>"):
                got = s.recv(4096)
                if not got:
                    break
                raw += got
        finally:
            s.close()
        first, _, rest = raw.partition(b"\r\n\r\n")
        self.assertTrue(first.startswith(b"HTTP/1.1 200 "), raw)
        self.assertIn(b"video/x-flv", first)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 "), raw)
        self.assertTrue(rest.endswith(b"\r\n\r\n<html>home</html>"), raw)
        self.assertEqual(self.wd.log_text().count("add flv("), joined)


class FlvOff(Served):
    """With FLV output off a live stream has no FLV form: it is not found,
    over HTTP and over WebSocket alike."""
    ENCODER_SECONDS = 30
    RTMP_EXTRA = "<hasflv>false</hasflv>"

    def test_flv_and_websocket_flv_are_not_found(self):
        upgrade = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
        for kind, extra in (("http", ""), ("websocket", upgrade)):
            with self.subTest(kind=kind), socket.create_connection(("127.0.0.1", self.http), timeout=10) as c:
                c.sendall(f"GET /live/cam1.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode())
                got = b""
                while b"\r\n\r\n" not in got:
                    d = c.recv(4096)
                    if not d:
                        break
                    got += d
                self.assertTrue(got.startswith(b"HTTP/1.1 404 Not found stream\r\n"), got[:200])
                self.assertNotIn(b"video/x-flv", got)


class SlowPlayer(Served):
    """On a server of its own: nothing else moves its memory meanwhile."""
    ENCODER_SECONDS = SLOW_SECONDS + 30
    # Twice the others' rate: a backlog left undropped would outgrow the
    # memory bound well within the test's time.
    VIDEO_RATE = "5000k"
    # About 1.7 s of this stream: the normal player rides out a busy machine,
    # while the slow one passes it within seconds and must drop. With the
    # shipped 2 KiB a normal player whose reader stalls until its socket is
    # full would lose a GOP.
    CONFIG = {"http_extra": "<flvblock>1024</flvblock>"}

    def test_slow_player_keeps_memory_flat_and_the_other_unhurt(self):
        self.slow = Player(self.http, "/live/cam1.flv", rate=SLOW_RATE)
        self.normal = Player(self.http, "/live/cam1.flv")
        self.started = time.time()
        self.slow.stop_at = self.normal.stop_at = self.started + SLOW_SECONDS
        self.slow.start()
        self.normal.start()
        # the pools and buffers of both players settle first: the slow one's
        # queue fills within 2 s of the stream
        time.sleep(5)
        self.rss_start = rss_kb(self.server.proc.pid)
        time.sleep(self.started + SLOW_SECONDS + 2 - time.time())
        self.slow.join(10)
        self.normal.join(10)
        grown = rss_kb(self.server.proc.pid) - self.rss_start
        self.assertIsNone(self.normal.error)
        # undropped, the backlog alone would grow by some 18 MB meanwhile
        self.assertLess(grown, 8 * 1024 * lumen.RSS_SCALE)
        # the slow one was cut down to what it can take
        self.assertTrue(self.server.wait_log(r"http-flv.*drop frame\( audio: \d+, video : [1-9]\d* \)", 5))
        self.assertLess(self.slow.reader.wire_bytes, SLOW_RATE * (SLOW_SECONDS + 5))
        # the normal one got every frame the stream had meanwhile (25 fps:
        # one every 40 ms), and kept going to the end
        v = [ts for _, ts in self.normal.video_ts]
        span = v[-1] - v[0]
        self.assertGreater(span, (SLOW_SECONDS - 10) * 1000)
        # under ThreadSanitizer the server runs many times slower, and a
        # reader that falls a second behind is cut to key frames by design
        if lumen.SANITIZER != "thread":
            self.assertEqual(max(b - a for a, b in zip(v, v[1:])), 40)
            self.assertEqual(len(v), span // 40 + 1)


class GopCached(unittest.TestCase):
    """With the GOP cache on, a stream whose only key frame is its first:
    a player that joins after it can start nowhere but in the cache."""

    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        cfg = self.wd.read("config.xml").replace(
            "<rtmp><ip></ip>", "<rtmp><gopenable>true</gopenable><gopque>240</gopque><ip></ip>")
        self.wd.write("config.xml", cfg)
        self.server = lumen.Server(self.wd)
        self.addCleanup(lumen.kill_leftovers, self.wd)
        self.addCleanup(self.server.stop)
        port, self.http = self.wd.ports["rtmp"], self.wd.ports["http"]
        for kind, p in (("rtmp", port), ("http", self.http)):
            self.assertTrue(self.server.wait_log(r"the %s server ip: .*port is: %d" % (kind, p), 30))
        # 10 video and under 8 AAC frames a second: the one GOP stays well
        # inside the 240 frames the cache may hold for the test's length
        self.pub = subprocess.Popen(
            ["timeout", "40", "ffmpeg", "-v", "error", "-re",
             "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10", "-f", "lavfi", "-i", "sine=frequency=440",
             "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "1000", "-keyint_min", "1000",
             "-sc_threshold", "0", "-c:a", "aac", "-ar", "8000", "-t", "25", "-f", "flv",
             f"rtmp://127.0.0.1:{port}/live/gop"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (os.killpg(self.pub.pid, signal.SIGKILL), self.pub.wait())
                        if self.pub.poll() is None else None)
        self.assertTrue(self.server.wait_log(r"live/gop\) inital audio\(", 15), self.wd.log_text()[-2000:])

    def test_a_joiner_between_key_frames_starts_at_the_cached_one(self):
        # well past the key frame: the live path has none to give for 100 s
        time.sleep(2)
        # a second player is served from the cache as the first was
        for _ in range(2):
            r = FlvReader(self.http, "/live/gop.flv", timeout=10)
            try:
                self.assertEqual(r.read(13), FLV_AV)
                t, _, body = r.tag()
                self.assertEqual(t, 18)
                t, ts, body = r.tag()
                self.assertTrue(t == 9 and is_video_header(body), (t, body[:2]))
                t, key_ts, body = r.tag()
                self.assertEqual(t, 9)
                self.assertTrue(is_key(body), body[:2])
                # the stream's first frame, and the ones after it in order
                self.assertLess(key_ts, 500)
                video, audio = [key_ts], []
                while len(video) < 40:
                    t, ts, body = r.tag()
                    (video if t == 9 else audio).append((ts, body[:2]) if t == 8 else ts)
                self.assertEqual(video, sorted(video))
                self.assertEqual(len(set(video)), len(video))
                self.assertEqual(audio[0][1], b"\xaf\x00")
                self.assertTrue(all(h == b"\xaf\x01" for _, h in audio[1:]), audio[:5])
            finally:
                r.close()
        self.assertIn("inital video meta(sps)!", self.wd.log_text())


if __name__ == "__main__":
    unittest.main()
