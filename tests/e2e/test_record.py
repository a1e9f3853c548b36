"""Recordings on the real binary: mp4 files that roll over each record
period, and HLS record chunks whose index addresses readable segments. Both
modes run at once on two servers, so the test lasts one period and a bit."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from test_hls import encoder, start_server  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SECONDS = 72  # one record period of a minute, and the start of the next


def files_under(root, ext):
    out = []
    for d, _, names in os.walk(root):
        out += [os.path.join(d, n) for n in names if n.endswith(ext)]
    return sorted(out)


def decode_errors(path):
    r = subprocess.run(["timeout", "60", "ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                       stdin=subprocess.DEVNULL, capture_output=True)
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


class Recording(unittest.TestCase):
    def setUp(self):
        self.dirs = [lumen.WorkDir(), lumen.WorkDir()]
        self.servers = []
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            p.stdout.close()
        for s in self.servers:
            s.stop()
        for d in self.dirs:
            d.cleanup()

    def test_mp4_and_hls_recordings(self):
        mp4, hls = self.dirs
        self.servers.append(start_server(mp4, recmode=1, recduration=1, hlsduration=1))
        self.servers.append(start_server(hls, recmode=0, recduration=1, hlsduration=2))
        for wd in self.dirs:
            self.procs.append(encoder(wd.ports["rtmp"], "cam1", SECONDS, app="rec"))
        for p in self.procs:
            p.wait(timeout=SECONDS + 30)
        # the writers finish when the publisher is gone: the last file
        # decodes and every record playlist has its end tag
        mp4_root = os.path.join(mp4.path, "rec", "127.0.0.1", "cam1")
        hls_root = os.path.join(hls.path, "rec", "127.0.0.1", "cam1")

        def finished():
            files = files_under(mp4_root, ".mp4")
            lists = files_under(hls_root, ".m3u8")
            if len(files) < 2 or len(lists) < 2:
                return False
            for m in lists:
                with open(m) as f:
                    if not f.read().endswith("#EXT-X-ENDLIST\n"):
                        return False
            return decode_errors(files[-1]) == (0, "")

        deadline = time.time() + 30
        while not finished() and time.time() < deadline:
            time.sleep(0.5)

        files = files_under(mp4_root, ".mp4")
        self.assertGreaterEqual(len(files), 2, files)
        for f in files:
            self.assertEqual(decode_errors(f), (0, ""), f)

        root = os.path.join(hls.path, "rec", "127.0.0.1", "cam1")
        infos = files_under(root, ".info")
        self.assertGreaterEqual(len(infos), 2, infos)
        members = 0
        for info in infos:
            chunk = info[:-5] + ".ts"
            with open(chunk, "rb") as f:
                data = f.read()
            with open(info, newline="") as f:
                lines = f.read().split("\r\n")
            self.assertEqual(lines[-1], "", info)
            for line in lines[:-1]:
                name, size, offset = line.split("|")
                size, offset = int(size), int(offset)
                self.assertLessEqual(offset + size, len(data), line)
                with tempfile.NamedTemporaryFile(suffix=".ts", dir=hls.path) as t:
                    t.write(data[offset:offset + size])
                    t.flush()
                    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                        "csv=p=0", t.name], capture_output=True, timeout=30)
                    self.assertEqual(sorted(set(r.stdout.decode().split())), ["aac", "h264"], line)
                members += 1
            with open(info[:-5] + ".m3u8") as f:
                playlist = f.read()
            self.assertTrue(playlist.startswith("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n"), playlist)
            self.assertTrue(playlist.endswith("#EXT-X-ENDLIST\n"), playlist)
        self.assertGreaterEqual(members, 20)


if __name__ == "__main__":
    unittest.main()
