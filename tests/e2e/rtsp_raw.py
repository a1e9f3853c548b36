"""Helpers of the RTSP end-to-end tests: a raw RTSP client (requests and
replies as text, interleaved frames, small RTP packets of our own), the
server fixture and the ffmpeg/ffprobe/GStreamer runners."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import wait_until  # noqa: E402

SCALE = lumen.TIMEOUT_SCALE


def run(cmd, timeout=20):
    timeout = int(timeout * SCALE)
    try:
        r = subprocess.run(["timeout", "--foreground", str(timeout), *cmd], capture_output=True, timeout=timeout + 5,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return 124, (e.stdout or b"").decode(errors="replace"), (e.stderr or b"").decode(errors="replace")
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def start(cmd, seconds):
    return subprocess.Popen(["timeout", "--foreground", str(int(seconds * SCALE)), *cmd], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def stop(p):
    if p and p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)
    if p and p.stderr:
        p.stderr.close()


def streams(url, transport=None):
    """codec_type -> {codec_name, width, height, sample_rate, channels} of ffprobe's view."""
    cmd = ["ffprobe", "-v", "error"]
    if transport:
        cmd += ["-rtsp_transport", transport]
    cmd += ["-show_entries", "stream=codec_type,codec_name,width,height,sample_rate,channels", "-of", "compact", url]
    with lumen.rtsp_udp_ports(transport) as ports:
        rc, out, err = run(cmd[:1] + ports + cmd[1:], 15)
    found = {}
    for line in out.splitlines():
        kv = dict(p.split("=", 1) for p in line.split("|")[1:] if "=" in p)
        if "codec_type" in kv:
            found[kv["codec_type"]] = kv
    return found, out + err


def swap_in_threads(pid):
    rc, out, _ = run(["ps", "-T", "-o", "comm=", "-p", str(pid)], 5)
    return sum(1 for line in out.splitlines() if line.strip() == "swap:in")


def have_gst(*elements):
    if not shutil.which("gst-launch-1.0") or not shutil.which("gst-inspect-1.0"):
        return False
    return all(run(["gst-inspect-1.0", e], 10)[0] == 0 for e in elements)


class Base(unittest.TestCase):
    EXTRA_RTSP = ""
    EXTRA = ""
    EXTRA_HTTP = ""

    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.wd.write_config(extra=cls.EXTRA, http_extra=cls.EXTRA_HTTP)
        text = cls.wd.read("config.xml").replace("<rtsp><ip></ip>", "<rtsp>" + cls.EXTRA_RTSP + "<ip></ip>")
        cls.wd.write("config.xml", text)
        cls.server = lumen.Server(cls.wd)
        if not cls.server.wait_log(r"the rtsp server ip", 10):
            cls.server.stop()
            cls.wd.cleanup()
            raise AssertionError("server did not start:\n" + cls.server.console()[-3000:])
        cls.port = cls.wd.ports["rtsp"]
        cls.rtmp = cls.wd.ports["rtmp"]

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            cls.wd.cleanup()

    def file(self, name, args, seconds=30):
        path = os.path.join(self.wd.path, name)
        if not os.path.exists(path):
            rc, out, err = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(seconds),
                                "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", *args, path], 60)
            self.assertEqual(rc, 0, err)
        return path

    def publish(self, path, name, transport, seconds=30, loop=False):
        """With `loop` the file repeats until `seconds` end: a short file
        stands for a long stream without the cost of encoding one."""
        url = f"rtsp://127.0.0.1:{self.port}/live/{name}"
        repeat = ["-stream_loop", "-1"] if loop else []
        # released after tearDown has stopped the publisher
        ports = self.enterContext(lumen.rtsp_udp_ports(transport))
        p = start(["ffmpeg", "-v", "error", "-re", *repeat, "-i", path, "-c", "copy", "-f", "rtsp", "-rtsp_transport",
                   transport, *ports, url], seconds + 10)
        ok = wait_until(lambda: "video" in streams(url, "tcp")[0] or p.poll() is not None, 15 * SCALE, 0.3)
        if not ok or p.poll() is not None:
            stop(p)
            self.fail(f"publisher of {name} not up: {p.stderr.read().decode(errors='replace') if p.stderr else ''}")
        return p, url


class Reply:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in order
        self.body = body

    def get(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None


class Conn:
    """One RTSP connection. Frames that arrive between replies are kept."""

    def __init__(self, port, host="127.0.0.1", timeout=5, sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.port = port
        self.buf = b""
        self.frames = []  # (channel, payload)
        self.cseq = 0

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def request_bytes(self, method, url, headers=(), body=b"", cseq=True):
        self.cseq += 1
        lines = [f"{method} {url} RTSP/1.0"]
        if cseq:
            lines.append(f"CSeq: {self.cseq}")
        lines += [f"{n}: {v}" for n, v in headers]
        if body:
            lines.append(f"Content-Length: {len(body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    def _fill(self, deadline):
        self.sock.settimeout(max(0.01, deadline - time.time()))
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the server")
        self.buf += data

    def _take_frame(self):
        if len(self.buf) < 4:
            return False
        n = struct.unpack(">H", self.buf[2:4])[0]
        if len(self.buf) < 4 + n:
            return False
        self.frames.append((self.buf[1], self.buf[4:4 + n]))
        self.buf = self.buf[4 + n:]
        return True

    def reply(self, timeout=5):
        deadline = time.time() + timeout
        while True:
            while self.buf[:1] == b"$":
                if not self._take_frame():
                    break
            if self.buf[:1] != b"$":
                end = self.buf.find(b"\r\n\r\n")
                if end >= 0:
                    head = self.buf[:end].decode(errors="replace").split("\r\n")
                    headers = []
                    for line in head[1:]:
                        n, _, v = line.partition(":")
                        headers.append((n, v.lstrip(" ")))
                    r = Reply(0, "", headers, b"")
                    length = int(r.get("Content-Length") or 0)
                    if len(self.buf) >= end + 4 + length:
                        first = head[0].split(" ", 2)
                        r.status = int(first[1])
                        r.reason = first[2] if len(first) > 2 else ""
                        r.body = self.buf[end + 4:end + 4 + length]
                        self.buf = self.buf[end + 4 + length:]
                        return r
            self._fill(deadline)

    def request(self, method, url, headers=(), body=b"", cseq=True, timeout=5):
        self.send(self.request_bytes(method, url, headers, body, cseq))
        return self.reply(timeout)

    def read_frames(self, seconds, until=None):
        """Collects interleaved frames for a while (or until `until(frames)`)."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            while self._take_frame():
                pass
            if until and until(self.frames):
                return self.frames
            try:
                self._fill(deadline)
            except socket.timeout:
                break
        while self._take_frame():
            pass
        return self.frames

    def collect(self, seconds, stop=None):
        """Like read_frames, but keeps what arrives unparsed until the end
        (or until `stop()`): a reader of a fast stream that keeps up on a
        busy machine. Returns at a closed connection too."""
        parts = [self.buf]
        deadline = time.time() + seconds
        while time.time() < deadline and not (stop and stop()):
            self.sock.settimeout(max(0.01, min(0.2, deadline - time.time())))
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            parts.append(data)
        data = b"".join(parts)
        pos = 0
        while pos + 4 <= len(data) and data[pos] == 0x24:
            n = struct.unpack_from(">H", data, pos + 2)[0]
            if pos + 4 + n > len(data):
                break
            self.frames.append((data[pos + 1], data[pos + 4:pos + 4 + n]))
            pos += 4 + n
        self.buf = data[pos:]
        return self.frames

    def send_frame(self, channel, payload):
        self.send(b"$" + bytes([channel]) + struct.pack(">H", len(payload)) + payload)

    def closed_within(self, seconds):
        """True when the server closes the connection within the time."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            try:
                self.sock.settimeout(max(0.01, deadline - time.time()))
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except OSError:
                return True
        return False


def rtp(pt, seq, ts, ssrc, payload, marker=False):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xffff, ts & 0xffffffff, ssrc) + payload


SPS = bytes.fromhex("6742c01eda02802dc8")
PPS = bytes.fromhex("68ce3c80")


def h264_sdp(with_audio=False, audio_pt=0):
    import base64
    sprop = base64.b64encode(SPS).decode() + "," + base64.b64encode(PPS).decode()
    s = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test stream\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         f"a=fmtp:96 packetization-mode=1;sprop-parameter-sets={sprop}\r\na=control:streamid=0\r\n")
    if with_audio:
        s += pcm_section(audio_pt, 1)
    return s.encode()


def pcm_section(pt, stream):
    name = "PCMU" if pt == 0 else "PCMA"
    return f"m=audio 0 RTP/AVP {pt}\r\na=rtpmap:{pt} {name}/8000\r\na=control:streamid={stream}\r\n"


def audio_only_sdp(pt=0):
    return ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=audio\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + pcm_section(pt, 0)).encode()


def idr_packet(seq, ts, ssrc=0x1234):
    return rtp(96, seq, ts, ssrc, b"\x65\x88" + bytes(200), marker=True)


def slice_packet(seq, ts, ssrc=0x1234):
    return rtp(96, seq, ts, ssrc, b"\x41\x9a" + bytes(100), marker=True)


def nal_type(payload):
    """H.264 type of an RTP packet's first unit (FU-A: the fragment's unit
    type, with the start bit as a flag)."""
    off = 12 + 4 * (payload[0] & 0x0f)
    t = payload[off] & 0x1f
    if t == 28:
        return payload[off + 1] & 0x1f, bool(payload[off + 1] & 0x80)
    return t, True


def is_key_start(payload):
    off = 12 + 4 * (payload[0] & 0x0f)
    t = payload[off] & 0x1f
    if t in (5, 7, 8):
        return True
    if t == 24:
        i = off + 1
        while i + 2 < len(payload):
            n = struct.unpack(">H", payload[i:i + 2])[0]
            if payload[i + 2] & 0x1f in (5, 7, 8):
                return True
            i += 2 + n
        return False
    if t == 28:
        return bool(payload[off + 1] & 0x80) and (payload[off + 1] & 0x1f) == 5
    return False


def seq_of(payload):
    return struct.unpack(">H", payload[2:4])[0]
