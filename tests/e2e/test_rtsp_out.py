"""Hub streams played over RTSP on the real binary: RTMP publishers (ffmpeg
and the test's own client) feed the hub, ffmpeg, ffprobe and raw-socket
players read the stream over RTSP, interleaved on TCP and over UDP."""
import base64
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import rtmp_client  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SCALE = lumen.TIMEOUT_SCALE


def run(cmd, timeout=20):
    timeout = int(timeout * SCALE)
    try:
        r = subprocess.run(["timeout", str(timeout), *cmd], capture_output=True, timeout=timeout + 5,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return 124, (e.stdout or b"").decode(errors="replace"), (e.stderr or b"").decode(errors="replace")
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def encoder(port, name, seconds, size="320x240", audio=("-c:a", "aac"), video=True, audio_in=True, rate=None):
    """seconds None: the stream runs until the test stops it (the bound is
    only a guard against a leaked process)."""
    cmd = ["timeout", str(int((seconds or 150) * SCALE) + 15), "ffmpeg", "-v", "error", "-re"]
    if video:
        cmd += ["-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25"]
    if audio_in:
        cmd += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"]
    if video:
        cmd += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p"]
        if rate:
            # constant rate, padded: what a stalled player would pile up is known
            cmd += ["-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", rate, "-x264-params", "nal-hrd=cbr"]
    if audio_in:
        cmd += list(audio)
    if seconds:
        cmd += ["-t", str(seconds)]
    cmd += ["-f", "flv", f"rtmp://127.0.0.1:{port}/live/{name}"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def stop(p):
    if p and p.poll() is None:
        lumen.stop_process(p)


def probe(url, transport, entries="stream=codec_name,codec_type,width,height,sample_rate,channels"):
    with lumen.rtsp_udp_ports(transport) as ports:
        code, out, err = run(["ffprobe", "-v", "error", "-rtsp_transport", transport, *ports, "-show_entries", entries,
                              "-of", "compact", url], timeout=15)
    streams = []
    for line in out.splitlines():
        if not line.startswith("stream|"):
            continue
        streams.append(dict(kv.split("=", 1) for kv in line.split("|")[1:] if "=" in kv))
    return code, streams, err


def probe_until(url, transport, want, seconds=10):
    end = time.time() + seconds * SCALE
    last = None
    while time.time() < end:
        last = probe(url, transport)
        if last[0] == 0 and len(last[1]) >= want:
            return last
        time.sleep(0.5)
    return last


def describe(port, path, cseq=1):
    with socket.create_connection(("127.0.0.1", port), timeout=5 * SCALE) as s:
        s.sendall(f"DESCRIBE rtsp://127.0.0.1:{port}/{path} RTSP/1.0\r\nCSeq: {cseq}\r\n"
                  "Accept: application/sdp\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            got = s.recv(65536)
            if not got:
                break
            data += got
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length:\s*(\d+)", head, re.I)
        n = int(m.group(1)) if m else 0
        while len(body) < n:
            got = s.recv(65536)
            if not got:
                break
            body += got
        return head.decode(errors="replace"), body[:n].decode(errors="replace")


# ---- elementary streams and the test's own publisher

def annexb_units(data):
    out, i, n = [], 0, len(data)
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    for k, s in enumerate(starts):
        e = starts[k + 1] - 3 if k + 1 < len(starts) else n
        unit = data[s:e]
        while unit.endswith(b"\x00"):
            unit = unit[:-1]
        if unit:
            out.append(unit)
    return out


def access_units(units, hevc):
    """Groups units at each access-unit delimiter."""
    aud = (lambda u: (u[0] >> 1) & 0x3F == 35) if hevc else (lambda u: u[0] & 0x1F == 9)
    aus, cur = [], []
    for u in units:
        if aud(u) and cur:
            aus.append(cur)
            cur = []
        cur.append(u)
    if cur:
        aus.append(cur)
    return aus


def encode_es(path, size, seconds, hevc):
    codec = ["-c:v", "libx265", "-x265-params", "log-level=error:keyint=25:bframes=0", "-bsf:v",
             "hevc_metadata=aud=insert", "-f", "hevc"] if hevc else \
        ["-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0", "-bsf:v", "h264_metadata=aud=insert",
         "-f", "h264"]
    code, _, err = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=25",
                        "-pix_fmt", "yuv420p", "-t", str(seconds), *codec, path], timeout=60)
    assert code == 0, err
    with open(path, "rb") as f:
        return access_units(annexb_units(f.read()), hevc)


def avcc(sps, pps):
    return bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + struct.pack(">H", len(sps)) + sps + b"\x01" + \
        struct.pack(">H", len(pps)) + pps


def hvcc(vps, sps, pps):
    ptl = sps[3:15]  # profile_tier_level after the NAL header and its first byte
    out = bytes([1, ptl[0]]) + ptl[1:5] + ptl[5:11] + bytes([ptl[11]])
    out += bytes([0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 3])
    for t, u in ((32, vps), (33, sps), (34, pps)):
        out += bytes([0x80 | t]) + struct.pack(">HH", 1, len(u)) + u
    return out


class Publisher:
    """Publishes prepared access units over RTMP in real time: segments of
    (header record, access units) one after another, with codec id 7 or 12."""

    def __init__(self, port, name, codec, segments, loops=1):
        self.c = rtmp_client.Client(port)
        self.c.connect()
        self.c.sock.sendall(rtmp_client.chunk(2, 1, 0, struct.pack(">I", 65536)))
        self.c.publish(name)
        self.c.wait_for(lambda m: m[0] == 20 and b"onStatus" in m[2][:16])
        self.codec, self.segments, self.loops = codec, segments, loops
        self.done = threading.Event()
        self.error = None
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _tag(self, kind, key, payload):
        return bytes([((1 if key else 2) << 4) | self.codec, kind, 0, 0, 0]) + payload

    def _send(self, body, ts):
        self.c.sock.sendall(rtmp_client.chunk(6, 9, 1, body, ts=ts, size=65536))

    def _run(self):
        ts = 0
        t0 = time.time()
        try:
            for _ in range(self.loops):
                for record, aus in self.segments:
                    self._send(self._tag(0, True, record), ts)
                    for au in aus:
                        if self.done.is_set():
                            return
                        hevc = self.codec != 7
                        key = any(((u[0] >> 1) & 0x3F) in (19, 20, 21) if hevc else (u[0] & 0x1F) == 5 for u in au)
                        payload = b"".join(struct.pack(">I", len(u)) + u for u in au)
                        self._send(self._tag(1, key, payload), ts)
                        ts += 40
                        delay = t0 + ts / 1000.0 - time.time()
                        if delay > 0:
                            time.sleep(delay)
        except OSError as e:
            self.error = e
        finally:
            self.done.set()

    def close(self):
        self.done.set()
        self.t.join(5)
        self.c.close()


def params_of(aus, hevc):
    first = {}
    for au in aus:
        for u in au:
            t = (u[0] >> 1) & 0x3F if hevc else u[0] & 0x1F
            first.setdefault(t, u)
    return first


class RtspPlayer:
    """DESCRIBE, SETUP of each track interleaved, PLAY on a raw socket; then
    reads "$" frames whenever asked."""

    def __init__(self, port, path, rcvbuf=None):
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.settimeout(10 * SCALE)
        self.s.connect(("127.0.0.1", port))
        self.base = f"rtsp://127.0.0.1:{port}/{path}"
        self.buf = b""
        self.cseq = 0
        _, sdp = self.request("DESCRIBE", self.base, "Accept: application/sdp\r\n")
        self.sdp = sdp.decode()
        session = None
        for i, control in enumerate(re.findall(r"a=control:(\S+)", self.sdp)):
            extra = f"Transport: RTP/AVP/TCP;unicast;interleaved={2 * i}-{2 * i + 1}\r\n"
            if session:
                extra += f"Session: {session}\r\n"
            head, _ = self.request("SETUP", self.base + "/" + control, extra)
            m = re.search(r"Session:\s*([^;\r\n]+)", head)
            session = m.group(1).strip() if m else session
        self.request("PLAY", self.base, f"Session: {session}\r\nRange: npt=0.000-\r\n")

    def request(self, method, url, extra=""):
        self.cseq += 1
        self.s.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{extra}\r\n".encode())
        while True:
            while self.buf.startswith(b"$") and len(self.buf) >= 4:
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                self.buf = self.buf[4 + n:]
            at = self.buf.find(b"\r\n\r\n")
            if not self.buf.startswith(b"$") and at >= 0:
                head = self.buf[:at].decode(errors="replace")
                m = re.search(r"Content-Length:\s*(\d+)", head, re.I)
                n = int(m.group(1)) if m else 0
                if len(self.buf) >= at + 4 + n:
                    body = self.buf[at + 4:at + 4 + n]
                    self.buf = self.buf[at + 4 + n:]
                    assert head.startswith("RTSP/1.0 200"), head
                    return head, body
            got = self.s.recv(65536)
            if not got:
                raise ConnectionError("closed")
            self.buf += got

    def frames(self, seconds):
        """(channel, rtp) of what arrives within the time."""
        out = []
        end = time.time() + seconds
        self.s.settimeout(0.2)
        while time.time() < end:
            try:
                got = self.s.recv(262144)
            except socket.timeout:
                continue
            if not got:
                break
            self.buf += got
            while len(self.buf) >= 4 and self.buf[0:1] == b"$":
                n = struct.unpack(">H", self.buf[2:4])[0]
                if len(self.buf) < 4 + n:
                    break
                out.append((self.buf[1], self.buf[4:4 + n]))
                self.buf = self.buf[4 + n:]
        return out

    def close(self):
        self.s.close()


def h264_key_start(rtp):
    p = rtp[12:]
    t = p[0] & 0x1F
    if t == 5 or t == 24:
        return True
    return t == 28 and (p[1] & 0x80) != 0 and (p[1] & 0x1F) == 5


class RtspOutTest(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="rtsp-out-", dir=self.wd.path)

    def tearDown(self):
        for p in self.procs:
            stop(p)
        try:
            if getattr(self, "srv", None):
                self.srv.stop()
        finally:
            lumen.kill_leftovers(self.wd)
            self.wd.cleanup()

    def start(self, extra="", rtsp_extra=""):
        self.wd.write_config(extra=extra)
        if rtsp_extra:
            # the helper's rtsp section comes first and wins: ours goes into it
            self.wd.write("config.xml", self.wd.read("config.xml").replace("<rtsp><ip></ip>", f"<rtsp>{rtsp_extra}<ip></ip>"))
        self.srv = lumen.Server(self.wd)
        deadline = time.time() + 10 * SCALE
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.wd.ports["rtsp"]), timeout=1).close()
                socket.create_connection(("127.0.0.1", self.wd.ports["rtmp"]), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.fail("server did not listen")

    def url(self, name):
        return f"rtsp://127.0.0.1:{self.wd.ports['rtsp']}/live/{name}"

    def copy_clean(self, url, transport, seconds=3):
        out = os.path.join(self.tmp, f"{transport}-{time.time()}.mkv")
        with lumen.rtsp_udp_ports(transport) as ports:
            code, _, err = run(["ffmpeg", "-v", "error", "-rtsp_transport", transport, *ports, "-i", url, "-c", "copy",
                                "-t", str(seconds), "-y", out], timeout=20)
        self.assertEqual(code, 0, err)
        self.assertEqual(err.strip(), "", err)
        code, _, err = run(["ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"], timeout=20)
        self.assertEqual(code, 0, err)
        self.assertEqual(err.strip(), "", err)
        return out

    def test_h264_aac_plays_over_tcp_and_udp(self):
        self.start()
        self.procs.append(encoder(self.wd.ports["rtmp"], "s1", 20))
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                code, streams, err = probe_until(self.url("s1"), transport, 2)
                self.assertEqual(code, 0, err)
                kinds = {s["codec_type"]: s for s in streams}
                self.assertEqual(kinds["video"]["codec_name"], "h264")
                self.assertEqual((kinds["video"]["width"], kinds["video"]["height"]), ("320", "240"))
                self.assertEqual(kinds["audio"]["codec_name"], "aac")
                self.assertEqual((kinds["audio"]["sample_rate"], kinds["audio"]["channels"]), ("44100", "1"))
                out = self.copy_clean(self.url("s1"), transport)
                # the recording opens with a key frame
                code, pk, err = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                     "packet=flags", "-of", "csv", "-read_intervals", "%+#1", out])
                self.assertTrue(pk.strip().startswith("packet,K"), pk + err)

    def test_g711_plays_over_tcp_and_udp(self):
        self.start()
        cases = [("pcm_alaw", True), ("pcm_mulaw", True), ("pcm_alaw", False), ("pcm_mulaw", False)]
        for i, (codec, video) in enumerate(cases):
            name = f"g{i}"
            self.procs.append(encoder(self.wd.ports["rtmp"], name, 90, video=video,
                                      audio=("-c:a", codec, "-ar", "8000", "-ac", "1")))
        for i, (codec, video) in enumerate(cases):
            for transport in ("tcp", "udp"):
                with self.subTest(codec=codec, video=video, transport=transport):
                    code, streams, err = probe_until(self.url(f"g{i}"), transport, 2 if video else 1)
                    self.assertEqual(code, 0, err)
                    audio = [s for s in streams if s.get("codec_type") == "audio"]
                    self.assertEqual(len(audio), 1, streams)
                    self.assertEqual((audio[0]["codec_name"], audio[0]["sample_rate"], audio[0]["channels"]),
                                     (codec, "8000", "1"))
                    self.assertEqual(any(s.get("codec_type") == "video" for s in streams), video)
                    # audio packets arrive (an audio-only TCP track on its own channel)
                    with lumen.rtsp_udp_ports(transport) as ports:
                        code, out, err = run(["ffprobe", "-v", "error", "-rtsp_transport", transport, *ports,
                                              "-select_streams", "a", "-show_entries", "packet=size", "-of", "csv",
                                              "-read_intervals", "%+#20", self.url(f"g{i}")], timeout=20)
                    self.assertGreaterEqual(out.count("packet,"), 20, err)

    @unittest.skipUnless(subprocess.run(["gst-inspect-1.0", "rtspsrc"], capture_output=True).returncode == 0,
                         "no GStreamer rtspsrc")
    def test_gstreamer_rtspsrc_decodes_a_hub_stream(self):
        self.start()
        # the stream lasts until both players are done: on a loaded machine
        # they take longer than any fixed length would allow
        self.procs.append(encoder(self.wd.ports["rtmp"], "gs", None, audio_in=False))
        code, _, err = probe_until(self.url("gs"), "tcp", 1)
        self.assertEqual(code, 0, err)
        for transport in ("tcp", "udp"):
            with self.subTest(transport=transport):
                # the pipeline ends after 100 decoded frames; a bus error fails it
                code, out, err = run(["gst-launch-1.0", "-e", "rtspsrc", f"location={self.url('gs')}",
                                      f"protocols={transport}", "latency=200", "!", "rtph264depay", "!", "h264parse",
                                      "!", "avdec_h264", "!", "identity", "eos-after=100", "!", "fakesink"],
                                     timeout=30)
                self.assertEqual(code, 0, out + err)
                self.assertNotIn("ERROR", out + err)
                self.assertIn("EOS", out)

    def test_describe_shows_video_first_with_the_encoders_parameter_sets(self):
        self.start()
        self.procs.append(encoder(self.wd.ports["rtmp"], "s1", 20))
        probe_until(self.url("s1"), "tcp", 2)
        c = rtmp_client.Client(self.wd.ports["rtmp"])
        try:
            c.connect()
            c.play("s1")
            _, _, body = c.wait_for(lambda m: m[0] == 9 and len(m[2]) > 5 and m[2][1] == 0)
        finally:
            c.close()
        rec = body[5:]
        n = struct.unpack(">H", rec[6:8])[0]
        sps = rec[8:8 + n]
        m = struct.unpack(">H", rec[9 + n:11 + n])[0]
        pps = rec[11 + n:11 + n + m]
        head, sdp = describe(self.wd.ports["rtsp"], "live/s1")
        self.assertTrue(head.startswith("RTSP/1.0 200"), head)
        self.assertIn("application/sdp", head)
        self.assertLess(sdp.index("m=video"), sdp.index("m=audio"), sdp)
        sprop = re.search(r"sprop-parameter-sets=([^,;\s]+),([^;\s]+);", sdp)
        self.assertIsNotNone(sprop, sdp)
        self.assertEqual(base64.b64decode(sprop.group(1)), sps)
        self.assertEqual(base64.b64decode(sprop.group(2)), pps)
        self.assertIn("profile-level-id=%02X%02X%02X;" % (sps[1], sps[2], sps[3]), sdp)
        self.assertIn("a=rtpmap:97 MPEG4-GENERIC/44100/1", sdp)
        self.assertIn("a=control:streamid=0", sdp)

    def test_codec_id_12_hevc_plays_as_hevc(self):
        self.start()
        aus = encode_es(os.path.join(self.tmp, "a.h265"), "320x240", 2, True)
        first = params_of(aus, True)
        record = hvcc(first[32], first[33], first[34])
        pub = Publisher(self.wd.ports["rtmp"], "h5", 12, [(record, aus)], loops=8)
        try:
            for transport in ("tcp", "udp"):
                with self.subTest(transport=transport):
                    code, streams, err = probe_until(self.url("h5"), transport, 1)
                    self.assertEqual(code, 0, err)
                    self.assertEqual(streams[0]["codec_name"], "hevc", streams)
                    self.assertEqual((streams[0]["width"], streams[0]["height"]), ("320", "240"))
                    self.copy_clean(self.url("h5"), transport, seconds=2)
        finally:
            pub.close()
        self.assertIsNone(pub.error)

    def test_new_avc_header_mid_stream_updates_players_and_description(self):
        self.start()
        small = encode_es(os.path.join(self.tmp, "a.h264"), "320x240", 6, False)
        large = encode_es(os.path.join(self.tmp, "b.h264"), "640x360", 4, False)
        ps, pl = params_of(small, False), params_of(large, False)
        pub = Publisher(self.wd.ports["rtmp"], "sw", 7, [(avcc(ps[7], ps[8]), small), (avcc(pl[7], pl[8]), large)])
        try:
            deadline = time.time() + 10 * SCALE
            while "m=video" not in describe(self.wd.ports["rtsp"], "live/sw")[1] and time.time() < deadline:
                time.sleep(0.1)
            out = os.path.join(self.tmp, "sw.mkv")
            code, _, err = run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", self.url("sw"),
                                "-c", "copy", "-t", "7", "-y", out], timeout=25)
            self.assertEqual(code, 0, err)
            code, frames, err = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                     "frame=width,height", "-of", "csv", out], timeout=30)
            self.assertEqual(code, 0, err)
            self.assertEqual(err.strip(), "", err)
            sizes = [tuple(line.split(",")[1:3]) for line in frames.split() if line.startswith("frame,")]
            self.assertIn(("320", "240"), sizes)
            self.assertEqual(sizes[-1], ("640", "360"), sizes[-5:])
            _, sdp = describe(self.wd.ports["rtsp"], "live/sw")
            self.assertIn("sprop-parameter-sets=" + base64.b64encode(pl[7]).decode() + ",", sdp)
        finally:
            pub.close()

    def test_slow_tcp_player_is_dropped_then_resumes_at_a_key_frame(self):
        # 256 KiB of queue per player where 8 Mbit/s stalled for 10 s would pile up 10 MB
        if lumen.SANITIZER == "address":
            # freed frames would otherwise stay resident in the sanitizer's
            # quarantine, which is no growth of the server's own
            os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"
        # the stall is to show drops and the rejoin, not the idle close
        self.start(extra="<sock><tcpsendcache>256</tcpsendcache></sock>", rtsp_extra="<maxidle>60</maxidle>")
        self.procs.append(encoder(self.wd.ports["rtmp"], "sl", 40, size="640x360", rate="8M"))
        probe_until(self.url("sl"), "tcp", 2)
        slow = RtspPlayer(self.wd.ports["rtsp"], "live/sl", rcvbuf=32768)
        try:
            self.assertTrue(slow.frames(1.5))
            other = os.path.join(self.tmp, "other.mkv")
            normal = subprocess.Popen(["timeout", str(int(25 * SCALE)), "ffmpeg", "-v", "error", "-rtsp_transport",
                                       "tcp", "-i", self.url("sl"), "-c", "copy", "-t", "12", "-y", other],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, start_new_session=True)
            self.procs.append(normal)
            time.sleep(2)
            pid = self.srv.proc.pid
            rss0 = lumen.rss_kb(pid)
            time.sleep(10)  # the slow player reads nothing
            rss1 = lumen.rss_kb(pid)
            self.assertLess(rss1 - rss0, 5 * 1024 * lumen.RSS_SCALE, (rss0, rss1))
            got = slow.frames(4)
        finally:
            slow.close()
        _, err = normal.communicate(timeout=30 * SCALE)
        self.assertEqual(normal.returncode, 0, err)
        self.assertEqual(err.strip(), b"", err)
        code, frames, err = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v",
                                 "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", other], timeout=30)
        self.assertEqual(err.strip(), "")
        self.assertGreater(int(frames.strip() or 0), 200)
        # after the backlog, the stream jumps ahead and goes on from a key frame
        video = [p for ch, p in got if ch == 0 and len(p) > 13]
        self.assertTrue(video)
        jump = None
        for a, b in zip(video, video[1:]):
            if (struct.unpack(">I", b[4:8])[0] - struct.unpack(">I", a[4:8])[0]) & 0xFFFFFFFF > 90000:
                jump = b
                break
        self.assertIsNotNone(jump, "no frames were dropped")
        self.assertTrue(h264_key_start(jump), jump[12:14].hex())
        seqs = [struct.unpack(">H", p[2:4])[0] for p in video]
        self.assertTrue(all((b - a) & 0xFFFF == 1 for a, b in zip(seqs, seqs[1:])), "dropped packets took numbers")


if __name__ == "__main__":
    unittest.main()
