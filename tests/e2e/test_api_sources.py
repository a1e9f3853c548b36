"""The live listing of the management API whatever fed the stream: RTSP,
SRT and GB28181 (PS over RTP) sources, and an aiortc WHIP publisher in the
WHIP list."""
import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gb_ps  # noqa: E402
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

# after the binary is taken: this module reads its own command line
from test_webrtc_aiortc import HAVE_AIORTC, Peer  # noqa: E402

SCALE = lumen.TIMEOUT_SCALE
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# the shipped gb28181.xml's platform
PLATFORM, DEVICE, REALM, PASSWD = "34020000002000000001", "34020000001320000001", "3402000000", "12345678"
CHANNEL = "34020000001310000001"
SOURCE = ["-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100", "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast",
          "-tune", "zerolatency", "-g", "50", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100"]


def curl(url, *args, timeout=10):
    r = subprocess.run(["curl", "-s", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}", *args, url],
                       capture_output=True, timeout=timeout + 5, stdin=subprocess.DEVNULL)
    body, _, code = r.stdout.decode(errors="replace").rpartition("\n")
    return int(code or 0), body


def served(url):
    # asked from here: a client process of its own may be slow to start
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status == 200
    except OSError:
        return False


def probe_codecs(url, seconds):
    seconds = max(1, int(seconds))
    try:
        r = subprocess.run(["timeout", str(seconds), "ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name", "-of", "csv=p=0", url],
                           capture_output=True, text=True, timeout=seconds + 5, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return []
    return sorted(r.stdout.split())


class Sources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.wd.write_config()
        with open(os.path.join(SRC, "conf", "gb28181.xml")) as f:
            cls.wd.write("gb28181.xml", f.read())
        cls.server = lumen.Server(cls.wd)
        cls.device = None
        cls.base = f"http://127.0.0.1:{cls.wd.ports['http']}"
        cls.procs = []
        if not cls.server.wait_started(30):
            cls.tearDownClass()
            raise RuntimeError("server did not start: " + cls.wd.log_text())
        secs = str(int(150 * SCALE))
        cls.spawn(["ffmpeg", "-v", "error", "-nostdin", *SOURCE, "-t", secs, "-f", "rtsp", "-rtsp_transport", "tcp",
                   f"rtsp://127.0.0.1:{cls.wd.ports['rtsp']}/live/cam2"])
        cls.spawn(["ffmpeg", "-v", "error", "-nostdin", *SOURCE, "-t", secs, "-f", "mpegts",
                   f"srt://127.0.0.1:{cls.wd.ports['srt']}?streamid=live/cam3,m=publisher"])
        cls.device = gb_ps.start_device(cls.wd.ports["sip"], PLATFORM, DEVICE, REALM, PASSWD, CHANNEL,
                                        es=gb_ps.make_h264(size="640x360", rate=25, seconds=4))

    @classmethod
    def spawn(cls, cmd):
        cls.procs.append(subprocess.Popen(["timeout", str(int(170 * SCALE)), *cmd], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True))

    @classmethod
    def tearDownClass(cls):
        if cls.device:
            cls.device.stop()
        for p in cls.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        cls.server.stop()
        lumen.kill_leftovers(cls.wd)
        cls.wd.cleanup()

    def described(self, name, audio=True):
        d = {}

        def ready():
            code, text = curl(f"{self.base}/api/live?name={name}")
            d.clear()
            d.update(json.loads(text) if code == 200 else {})
            m = d.get("media") or {}
            return (m.get("video") or {}).get("fps", 0) > 0 and \
                (not audio or (m.get("audio") or {}).get("samplerate", 0) > 0)
        self.assertTrue(lumen.wait_until(ready, 20 * SCALE, 0.5), f"{name}: {d}\n{self.wd.log_text()[-2000:]}")
        return d

    def test_rtsp_srt_and_gb28181_sources_listed_described_and_playable(self):
        self.assertIsNotNone(self.device, "the GB28181 device did not register: " + self.wd.log_text()[-2000:])
        # the device's PS carries video only
        playable = {}
        for name, source in (("cam2", "rtsp"), ("cam3", "srt"), (CHANNEL, "sip")):
            with self.subTest(name=name):
                d = self.described(name, audio=source != "sip")
                v, a = d["media"]["video"], d["media"]["audio"]
                self.assertEqual((v["codec"].lower(), v["width"], v["height"], v["fps"]), ("h264", 640, 360, 25))
                if source != "sip":
                    self.assertEqual((a["codec"].lower(), a["samplerate"], a["channel"]), ("aac", 44100, 2))
                self.assertEqual(d["app"]["from"], source)
                urls = {u["type"]: u["url"] for u in d["urls"]}
                # every source is listed under this server's address, as it plays
                for u in urls.values():
                    self.assertTrue(u.split("://", 1)[1].startswith("127.0.0.1"), urls)
                for kind in ("http-flv", "http-hls", "rtsp"):
                    self.assertIn(kind, urls)
                    playable[(name, kind)] = urls[kind]

        def plays(target):
            deadline = time.time() + 45 * SCALE
            # a playlist comes once three 5 s segments are closed
            if target.endswith(".m3u8") and not lumen.wait_until(lambda: served(target), 45 * SCALE, 1):
                return False
            # one player for what is left: on a loaded machine its own start
            # may take most of it, and a killed one would start over
            return "h264" in probe_codecs(target, deadline - time.time())
        with concurrent.futures.ThreadPoolExecutor(len(playable) or 1) as pool:
            got = dict(zip(playable, pool.map(plays, playable.values())))
        self.assertEqual([k for k, ok in got.items() if not ok], [], playable)
        streams = json.loads(curl(self.base + "/api/live")[1])["stream"]
        names = [s.rsplit("/", 1)[1] for s in streams]
        self.assertIn("cam2", names, streams)
        self.assertIn("cam3", names, streams)
        self.assertIn(CHANNEL, names, streams)

    @unittest.skipUnless(HAVE_AIORTC, "python3-aiortc is not installed")
    def test_whip_publisher_in_the_whip_list(self):
        pub = Peer("publish", f"{self.base}/whip/v1?app=live&name=cam4", int(40 * SCALE))
        self.addCleanup(pub.stop)
        self.assertTrue(pub.wait_for(lambda s: s["state"] == "connected", 20), pub.last)
        got = {}

        def listed():
            got.update(json.loads(curl(self.base + "/api/whip")[1]))
            return bool(got.get("whip"))
        self.assertTrue(lumen.wait_until(listed, 10 * SCALE, 0.3), got)
        self.assertEqual(len(got["whip"]), 1, got)
        self.assertIn("cam4", json.dumps(got["whip"][0]))
        self.assertEqual(curl(self.base + "/api/whip?name=x")[0], 403)


if __name__ == "__main__":
    unittest.main(verbosity=2)
