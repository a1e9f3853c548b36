"""An mp4 recording on a disk that fills up and then has room again: one log
line per episode with its reason, the file grows again within its period,
and what it holds decodes. The record root is a small tmpfs (mounting needs
root; the test skips without it)."""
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

SECONDS = 60  # the stream outlasts the test, which stops it


def run(cmd, timeout):
    try:
        r = subprocess.run(["timeout", str(timeout), *cmd], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout + 5)
    except subprocess.TimeoutExpired:
        return 124, "timeout"
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.rec = os.path.join(self.wd.path, "rec")
        os.mkdir(self.rec)
        if run(["mount", "-t", "tmpfs", "-o", "size=20m", "tmpfs", self.rec], 10)[0] != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(run, ["umount", "-l", self.rec], 10)
        # 17 MB taken: a 3 Mbit/s stream fills the rest within seconds
        self.filler = os.path.join(self.rec, "filler")
        with open(self.filler, "wb") as f:
            f.write(b"\0" * (17 << 20))
        self.server = start_server(self.wd, recmode=1, recduration=1)
        self.addCleanup(self.server.stop)

    def recording(self):
        files = glob.glob(self.rec + "/127.0.0.1/**/*.mp4", recursive=True)
        return files[0] if len(files) == 1 else None

    def test_recording_goes_on_once_space_returns(self):
        pub = subprocess.Popen(
            ["timeout", str(SECONDS + 20), "ffmpeg", "-v", "error", "-nostdin", "-re",
             "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=44100",
             "-t", str(SECONDS), "-vf", "noise=alls=60:allf=t", "-c:v", "libx264", "-preset", "ultrafast",
             "-g", "25", "-b:v", "3M", "-maxrate", "3M", "-bufsize", "3M", "-pix_fmt", "yuv420p", "-c:a", "aac",
             "-f", "flv", f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/rec/cam1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lumen.stop_process, pub)
        self.assertTrue(lumen.wait_until(lambda: "write fmp4 file failed" in self.wd.log_text(), 40, 0.2),
                        self.wd.log_text())
        time.sleep(2)
        path = self.recording()
        self.assertTrue(path, glob.glob(self.rec + "/**", recursive=True))
        frozen = os.path.getsize(path)
        os.unlink(self.filler)
        self.assertTrue(lumen.wait_until(lambda: os.path.getsize(path) > frozen + (1 << 20), 20, 0.2),
                        self.wd.log_text())
        lumen.stop_process(pub)
        # the writer finishes when the publisher is gone
        self.assertTrue(lumen.wait_until(
            lambda: run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], 60) == (0, ""), 20, 1))
        log = self.wd.log_text()
        lines = [line for line in log.splitlines() if "fmp4" in line]
        failed = [line for line in lines if "write fmp4 file failed(No space left on device)" in line]
        self.assertEqual(len(failed), 1, lines)
        self.assertLessEqual(len(lines), 4, lines)
        rc, out = run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path], 30)
        self.assertEqual(out.split(), ["h264", "aac"])
        empty = [p for p in glob.glob(self.rec + "/**", recursive=True) if os.path.isfile(p) and not os.path.getsize(p)]
        self.assertEqual(empty, [])


if __name__ == "__main__":
    unittest.main()
