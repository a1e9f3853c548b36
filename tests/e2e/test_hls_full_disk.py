"""Live HLS and an HLS recording on a disk that fills up and frees again
(a small tmpfs; skipped where mounting is refused): no listed segment is
broken, the failure is logged a few times rather than per write, writing
resumes once space is back, and every record index names whole segments."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from test_hls import get, http_settings  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SECONDS = 30


def decode_error(data, where):
    with tempfile.NamedTemporaryFile(suffix=".ts", dir=where) as t:
        t.write(data)
        t.flush()
        r = subprocess.run(["timeout", "30", "ffmpeg", "-v", "error", "-i", t.name, "-f", "null", "-"],
                           stdin=subprocess.DEVNULL, capture_output=True)
        return "" if r.returncode == 0 and not r.stderr.strip() else (r.stderr.decode(errors="replace") or "failed")


class FullDisk(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.disk = os.path.join(self.wd.path, "disk")
        os.makedirs(self.disk)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", self.disk], capture_output=True)
        self.mounted = r.returncode == 0
        self.server = None
        self.enc = None
        if not self.mounted:
            self.wd.cleanup()
            self.skipTest("tmpfs mount refused: " + r.stderr.decode(errors="replace").strip())

    def tearDown(self):
        if self.enc and self.enc.poll() is None:
            self.enc.kill()
        if self.enc:
            self.enc.wait(timeout=10)
            self.enc.stdout.close()
        if self.server:
            self.server.stop()
        lumen.kill_leftovers(self.wd)
        subprocess.run(["umount", self.disk], capture_output=True)
        self.wd.cleanup()

    def test_a_full_disk_lists_no_broken_segment_and_writing_resumes(self):
        os.makedirs(os.path.join(self.disk, "rec"))
        os.symlink(os.path.join(self.disk, "rec"), os.path.join(self.wd.path, "rec"))
        filler = os.path.join(self.disk, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (2 * 1024 * 1024))
        http = http_settings(recmode=0, recduration=1, hlsduration=1, livepath=os.path.join(self.disk, "live"))
        self.wd.write("config.xml", lumen.config_xml(self.wd.ports).replace("</http>", http + "</http>", 1))
        self.server = lumen.Server(self.wd)
        self.assertTrue(self.server.wait_log("the http server ip", 10), self.wd.log_text())
        self.enc = subprocess.Popen(
            ["timeout", str(SECONDS + 20), "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
             "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
             "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-b:v", "3M",
             "-minrate", "3M", "-maxrate", "3M", "-bufsize", "1M", "-c:a", "aac",
             "-t", str(SECONDS), "-f", "flv", f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/rec/cam1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        base = f"http://127.0.0.1:{self.wd.ports['http']}/live/"
        fetched, broken, stop = {}, [], threading.Event()

        def reader():
            while not stop.is_set():
                code, body, _ = get(base + "cam1.m3u8", 5)
                if code == 200:
                    for line in body.decode(errors="replace").split("\n"):
                        if line and not line.startswith("#") and line not in fetched:
                            c, data, _ = get(base + line, 5)
                            fetched[line] = len(data) if c == 200 else c
                            if c == 200:
                                err = decode_error(data, self.wd.path)
                                if err:
                                    broken.append((line, len(data), err[:200]))
                time.sleep(0.3)

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        full_at = time.time()
        self.assertTrue(lumen.wait_until(lambda: "No space left on device" in self.wd.log_text(), SECONDS),
                        self.wd.log_text()[-2000:])
        full_for = time.time() - full_at
        time.sleep(4)
        # space comes back, more than the recording takes by the end
        r = subprocess.run(["mount", "-o", "remount,size=64m", self.disk], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        os.unlink(filler)
        # space is back: the live output goes on and says so
        self.assertTrue(lumen.wait_until(lambda: "resumed" in self.wd.log_text(), 15), self.wd.log_text()[-3000:])
        self.enc.wait(timeout=SECONDS + 30)
        stop.set()
        t.join(timeout=40)
        self.server.stop()
        self.server = None
        log = self.wd.log_text()
        failures = [x for x in log.split("\n") if "No space left on device" in x]
        print(f"disk full after {full_for:.1f} s; {len(fetched)} listed segments fetched, {len(broken)} broken; "
              f"{len(failures)} failure lines", file=sys.stderr)
        self.assertEqual(broken, [])
        # listing went on once space was back
        self.assertGreater(len(fetched), 12, fetched)
        self.assertLessEqual(len(failures), 10, "\n".join(failures))
        # every record index names whole segments of its chunk; no empty file
        infos = []
        for d, _, names in os.walk(os.path.join(self.disk, "rec")):
            for n in names:
                p = os.path.join(d, n)
                self.assertGreater(os.path.getsize(p), 0, p)
                if n.endswith(".info"):
                    infos.append(p)
        self.assertTrue(infos)
        for info in infos:
            with open(info[:-5] + ".ts", "rb") as f:
                data = f.read()
            with open(info, newline="") as f:
                lines = [x for x in f.read().split("\r\n") if x]
            for line in lines:
                _, n, off = line.split("|")
                self.assertLessEqual(int(off) + int(n), len(data), line)
                self.assertEqual(decode_error(data[int(off):int(off) + int(n)], self.wd.path), "", line)
            with open(info[:-5] + ".m3u8") as f:
                listed = [x.rsplit("/", 1)[-1] for x in f.read().split("\n") if x and not x.startswith("#")]
            self.assertEqual(listed, [x.split("|")[0] for x in lines], info)


if __name__ == "__main__":
    unittest.main()
