"""Live DASH of the real binary: ffmpeg publishes over RTMP, the MPD and its
segments are read back over HTTP by ffprobe, ffmpeg, xmllint and dash.js in
headless Chromium."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import player_deps  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

PLAYER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "player")


def run(cmd, timeout, data=None):
    try:
        r = subprocess.run(["timeout", str(timeout), *cmd], input=data, capture_output=True, timeout=timeout + 5)
    except subprocess.TimeoutExpired:
        return 124, b"", b"timeout"
    return r.returncode, r.stdout, r.stderr


def get(url, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read()
    except Exception:  # noqa: BLE001 - any failure is "not there yet"
        return 0, b""


def publisher(port, seconds):
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-nostdin", "-v", "error", "-re",
         "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
         "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "50",
         "-keyint_min", "50", "-sc_threshold", "0", "-c:a", "aac", "-b:a", "64k",
         "-f", "flv", f"rtmp://127.0.0.1:{port}/live/cam1"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def player_ready():
    """The browser driver with its packages (installed once for all tests)."""
    return bool(shutil.which("chromium")) and player_deps.ready()


def timeline(mpd, kind):
    """Start times of the S elements of the adaptation set of that content type."""
    m = re.search(r'<AdaptationSet[^>]*contentType="%s".*?</AdaptationSet>' % kind, mpd, re.S)
    return [int(t) for t in re.findall(r'<S t="(\d+)"', m.group(0))] if m else []


class LiveDash(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("ffmpeg", "ffprobe", "xmllint"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " not installed")
        cls.wd = lumen.WorkDir()
        cls.wd.write_config()
        cls.server = lumen.Server(cls.wd)
        cls.pub = None
        try:
            if not cls.server.wait_log("the http server ip", 10):
                raise RuntimeError("server did not start: " + cls.wd.log_text() + cls.server.console())
            cls.base = f"http://127.0.0.1:{cls.wd.ports['http']}/live/cam1"
            cls.pub = publisher(cls.wd.ports["rtmp"], 120)
            # the first MPD comes with the first cut, one segment length in
            deadline = time.time() + 30
            while time.time() < deadline:
                status, body = get(cls.base + ".mpd")
                if status == 200 and b"<S t=" in body:
                    break
                time.sleep(0.5)
            else:
                raise RuntimeError("no live MPD: " + cls.wd.log_text())
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.pub:
            lumen.stop_process(cls.pub)
        cls.server.stop()
        cls.wd.cleanup()

    def mpd(self):
        status, body = get(self.base + ".mpd")
        self.assertEqual(status, 200)
        return body.decode()

    def test_ffprobe_reads_both_tracks(self):
        out = b""
        for _ in range(3):
            rc, out, err = run(["ffprobe", "-v", "error", "-rw_timeout", "5000000", "-show_entries",
                                "stream=codec_name", "-of", "csv=p=0", self.base + ".mpd"], 40)
            if b"h264" in out and b"aac" in out:
                break
            time.sleep(2)
        self.assertIn(b"h264", out)
        self.assertIn(b"aac", out)

    def test_mpd_is_well_formed_and_lists_the_window(self):
        # wait until more segments exist than the window holds
        deadline = time.time() + 40
        text = self.mpd()
        while time.time() < deadline and len(timeline(text, "video")) < 5:
            time.sleep(1)
            text = self.mpd()
        with tempfile.NamedTemporaryFile("w", suffix=".mpd", delete=False) as f:
            f.write(text)
        self.addCleanup(os.unlink, f.name)
        rc, _, err = run(["xmllint", "--noout", f.name], 10)
        self.assertEqual(rc, 0, err)
        self.assertIn('type="dynamic"', text)
        for kind in ("video", "audio"):
            self.assertEqual(len(timeline(text, kind)), 5, text)
        self.assertIn('media="cam1/$Time$.m4v"', text)
        # older segments than the window are still on disk only up to the cache
        live = os.path.join(self.wd.path, "live", "127.0.0.1", "cam1")
        self.assertLessEqual(len([n for n in os.listdir(live) if re.fullmatch(r"\d+\.m4v", n)]), 9)

    def test_segments_decode_after_the_init_segment(self):
        text = self.mpd()
        for kind, ext in (("video", "m4v"), ("audio", "m4a")):
            starts = timeline(text, kind)
            self.assertTrue(starts, text)
            status, init = get(f"{self.base}/init.{ext}")
            self.assertEqual(status, 200)
            status, seg = get(f"{self.base}/{starts[-1]}.{ext}")
            self.assertEqual(status, 200)
            rc, out, err = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", "-"],
                               30, init + seg)
            self.assertEqual(rc, 0, err)
            self.assertIn(b"h264" if kind == "video" else b"aac", out)
            rc, _, err = run(["ffmpeg", "-nostdin", "-v", "error", "-i", "-", "-f", "null", "-"], 30, init + seg)
            self.assertEqual((rc, err), (0, b""))

    def test_dash_js_plays(self):
        if not player_ready():
            self.skipTest("browser player packages not installed")
        rc, out, err = run(["node", os.path.join(PLAYER_DIR, "play.js"), self.base + ".mpd", "dash", "30"], 100)
        lines = out.decode(errors="replace").strip().splitlines()
        self.assertTrue(lines, err.decode(errors="replace"))
        r = json.loads(lines[-1])
        self.assertEqual(r["errors"], [], lines[-1])
        self.assertTrue(r["ok"], lines[-1])
        # 20 s of the run with the clock moving, after the player's start
        moving = [t for t in r["samples"] if t > 0]
        self.assertGreaterEqual(len(moving), 20, lines[-1])
        self.assertGreater(moving[-1] - moving[0], 15, lines[-1])

if __name__ == "__main__":
    unittest.main(verbosity=2)
