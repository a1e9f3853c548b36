"""mp4 recordings and live DASH of streams whose audio starts after their
video, as an encoder that learns its AAC configuration from the first coded
frame sends it: SRT (MPEG-TS), RTSP and RTMP publishers on one server."""
import glob
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from test_hls import start_server  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SECONDS = 8
DELAY = 1.5


def run(cmd, timeout):
    try:
        r = subprocess.run(["timeout", str(timeout), *cmd], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout + 5)
    except subprocess.TimeoutExpired:
        return 124, "timeout"
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


def probe(path):
    """codec names in stream order"""
    return run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path], 30)[1].split()


class LateAudio(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.procs = []
        self.server = start_server(self.wd, recmode=1, recduration=1, hasdash="true", dashduration=1)

    def tearDown(self):
        for p in self.procs:
            lumen.stop_process(p)
        self.server.stop()
        self.wd.cleanup()

    def publish(self, name, proto):
        src = ["timeout", str(SECONDS + 20), "ffmpeg", "-v", "error", "-nostdin", "-re",
               "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
               "-itsoffset", str(DELAY), "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
               "-t", str(SECONDS), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
               "-c:a", "aac"]
        ports = self.wd.ports
        out = {
            "srt": ["-f", "mpegts", f"srt://127.0.0.1:{ports['srt']}?streamid=rec/{name},m=publisher"],
            "rtsp": ["-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{ports['rtsp']}/rec/{name}"],
            "rtmp": ["-f", "flv", f"rtmp://127.0.0.1:{ports['rtmp']}/rec/{name}"],
        }[proto]
        p = subprocess.Popen(src + out, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def test_recordings_and_dash_keep_audio_that_starts_late(self):
        protos = ("srt", "rtsp", "rtmp")
        pubs = {proto: self.publish("late_" + proto, proto) for proto in protos}
        # live DASH of the SRT stream: its audio segments hold AAC, not the
        # sequence header read as a frame
        mpd = f"http://127.0.0.1:{self.wd.ports['http']}/live/late_srt.mpd"
        ok = lumen.wait_until(lambda: run(["curl", "-sf", mpd], 5)[1].count("<S t=") >= 6, 20, 0.5)
        self.assertTrue(ok, self.wd.log_text())
        rc, out = run(["ffmpeg", "-v", "error", "-i", mpd, "-map", "0:a", "-t", "2", "-f", "null", "-"], 30)
        self.assertEqual((rc, out), (0, ""))
        for p in pubs.values():
            p.wait(timeout=SECONDS + 30)
        for proto in protos:
            with self.subTest(proto=proto):
                root = os.path.join(self.wd.path, "rec", "127.0.0.1", "late_" + proto)

                def finished():
                    files = glob.glob(root + "/**/*.mp4", recursive=True)
                    return bool(files) and run(["ffmpeg", "-v", "error", "-i", files[0], "-f", "null", "-"],
                                               30) == (0, "")

                self.assertTrue(lumen.wait_until(finished, 20, 0.5), self.wd.log_text())
                files = glob.glob(root + "/**/*.mp4", recursive=True)
                self.assertEqual(len(files), 1, files)
                self.assertEqual(probe(files[0]), ["h264", "aac"], self.wd.log_text())
        self.assertNotIn("add fmp4 track(aac) failed", self.wd.log_text())


if __name__ == "__main__":
    unittest.main()
