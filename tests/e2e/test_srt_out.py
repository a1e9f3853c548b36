"""Hub streams played over SRT on the real binary: an ffmpeg encoder publishes
over RTMP with rtmp/hassrt on; srt-live-transmit and GStreamer's srtsrc play
the stream as 1316-byte TS messages that open at a key frame."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import ts_check  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

S = lumen.TIMEOUT_SCALE


def have(cmd):
    return subprocess.call(["sh", "-c", f"command -v {cmd} >/dev/null 2>&1"]) == 0


def start_server(wd, hassrt=True):
    cfg = lumen.config_xml(wd.ports).replace(
        "</rtmp>", f"<hassrt>{'true' if hassrt else 'false'}</hassrt></rtmp>", 1)
    wd.write("config.xml", cfg)
    srv = lumen.Server(wd)
    if not srv.wait_log("the srt server", 10):
        srv.stop()
        raise AssertionError("server did not start: " + wd.log_text() + srv.output)
    return srv


def encoder(port, name, seconds, audio=("-c:a", "aac")):
    pcm = "pcm" in audio[1]
    cmd = ["timeout", str(seconds + 20), "ffmpeg", "-v", "error", "-re",
           "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + ("8000" if pcm else "44100"),
           "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
           "-pix_fmt", "yuv420p", *audio]
    if pcm:
        cmd += ["-ar", "8000", "-ac", "1"]
    cmd += ["-t", str(seconds), "-f", "flv", f"rtmp://127.0.0.1:{port}/live/{name}"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def player_url(wd, name):
    return f"srt://127.0.0.1:{wd.ports['srt']}?streamid=live/{name},m=player"


def relay_datagrams(wd, name, seconds=8):
    """srt-live-transmit from the server to a UDP socket of ours: the
    datagrams it passed on, one per SRT message."""
    udp_port = lumen.free_port()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.bind(("127.0.0.1", udp_port))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.settimeout(0.5)
        relay = subprocess.Popen(
            ["timeout", str(int(seconds + 10 * S)), "srt-live-transmit", "-q", f"-t:{seconds}",
             player_url(wd, name), f"udp://127.0.0.1:{udp_port}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        grams = []
        try:
            deadline = time.time() + seconds + 8 * S
            while time.time() < deadline:
                try:
                    grams.append(sock.recv(65536))
                except socket.timeout:
                    if relay.poll() is not None:
                        break
        finally:
            lumen.stop_process(relay)
        return grams
    finally:
        sock.close()
        lumen.release_port(udp_port)


def from_first_pat(grams):
    data = b"".join(grams)
    for i in range(0, len(data), 188):
        if data[i] == 0x47 and (data[i + 1] & 0x1F) == 0 and data[i + 2] == 0:
            return data[i:]
    return b""


class SrtOutput(unittest.TestCase):
    def setUp(self):
        if not (have("srt-live-transmit") and have("ffmpeg")):
            self.skipTest("srt-live-transmit or ffmpeg missing")
        self.wd = lumen.WorkDir()
        self.srv = None
        self.enc = None

    def tearDown(self):
        try:
            if self.enc:
                lumen.stop_process(self.enc)
            if self.srv:
                self.srv.stop()
        finally:
            lumen.kill_leftovers(self.wd)

    def publish(self, name, seconds, **kw):
        self.enc = encoder(self.wd.ports["rtmp"], name, seconds, **kw)
        self.assertTrue(self.srv.wait_log(r"add srt\(", 10),
                        "no SRT output for the stream:\n" + self.wd.log_text()[-3000:])

    def test_messages_open_at_a_key_frame(self):
        self.srv = start_server(self.wd)
        self.publish("r1", 20)
        grams = relay_datagrams(self.wd, "r1", 8)
        self.assertGreater(len(grams), 100, self.wd.log_text()[-3000:])
        for n, g in enumerate(grams):
            self.assertEqual(len(g), 1316, f"datagram {n}")
            self.assertTrue(all(g[i] == 0x47 for i in range(0, 1316, 188)), f"datagram {n}: sync bytes")
        # a joining player starts at a message that opens with the tables
        self.assertEqual(grams[0][:3], b"\x47\x40\x00")
        ts = from_first_pat(grams)
        problems, info = ts_check.check(ts)
        self.assertEqual(problems, [])
        self.assertEqual(sorted(info["stream_types"].values()), [0x0F, 0x1B])
        self.assertIsNotNone(info["first_video"])
        self.assertTrue(info["first_video"]["rai"])
        self.assertTrue(ts_check.starts_with_idr(info["first_video"]["es"]))
        # what a player receives decodes as a whole
        path = os.path.join(self.wd.path, "r1.ts")
        with open(path, "wb") as f:
            f.write(ts)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                                "-of", "csv=p=0", path], capture_output=True, text=True, timeout=30)
        self.assertIn("h264,640,360", probe.stdout)
        self.assertIn("aac", probe.stdout)

    def test_gstreamer_decodes(self):
        if not have("gst-launch-1.0") or subprocess.call(
                ["gst-inspect-1.0", "srtsrc"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
            self.skipTest("gst-launch-1.0 with srtsrc missing")
        self.srv = start_server(self.wd)
        self.publish("r1", 20)
        out = subprocess.run(
            ["timeout", str(int(30 * S)), "gst-launch-1.0", "-q",
             "srtsrc", f"uri=srt://127.0.0.1:{self.wd.ports['srt']}", "streamid=live/r1,m=player",
             "!", "tsdemux", "!", "h264parse", "!", "avdec_h264", "!", "fakesink", "num-buffers=100"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_g711_stream_gives_video_only(self):
        self.srv = start_server(self.wd)
        self.publish("g1", 16, audio=("-c:a", "pcm_alaw"))
        grams = relay_datagrams(self.wd, "g1", 5)
        self.assertGreater(len(grams), 20, self.wd.log_text()[-3000:])
        problems, info = ts_check.check(from_first_pat(grams))
        self.assertEqual(problems, [])
        self.assertEqual(list(info["stream_types"].values()), [0x1B])
        self.assertIn("ignore add track", self.wd.log_text())

    def test_no_output_without_hassrt(self):
        self.srv = start_server(self.wd, hassrt=False)
        self.enc = encoder(self.wd.ports["rtmp"], "n1", 12)
        self.assertTrue(self.srv.wait_log(r"inital video", 10), self.wd.log_text()[-3000:])
        grams = relay_datagrams(self.wd, "n1", 3)
        self.assertEqual(grams, [])
        self.assertNotIn("add srt(", self.wd.log_text())


if __name__ == "__main__":
    unittest.main()
