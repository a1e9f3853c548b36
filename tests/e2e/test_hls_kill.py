"""A server killed (kill -9) while it writes HLS: what reached the disk
stays a recording, and a restart serves nothing of the dead session."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from test_hls import encoder, get, http_settings, start_server  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


def files_under(root, ext):
    out = []
    for d, _, names in os.walk(root):
        out += [os.path.join(d, n) for n in names if n.endswith(ext)]
    return sorted(out)


def decoded_seconds(path):
    """Seconds of video ffmpeg decodes from path without an error, or 0."""
    r = subprocess.run(["timeout", "60", "ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-f", "null", "-"],
                       stdin=subprocess.DEVNULL, capture_output=True)
    if r.returncode != 0 or r.stderr.strip():
        return 0.0
    p = subprocess.run(["timeout", "30", "ffprobe", "-v", "error", "-select_streams", "v", "-count_frames",
                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                       stdin=subprocess.DEVNULL, capture_output=True)
    try:
        return int(p.stdout.decode().split()[0]) / 25.0
    except (IndexError, ValueError):
        return 0.0


class KilledWhileWriting(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.servers = []
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            p.stdout.close()
        for s in self.servers:
            if s.proc.poll() is None:
                s.stop()
        lumen.kill_leftovers(self.wd)
        self.wd.cleanup()

    def restart(self, **http):
        """A server in the same directory, once it (not the killed one) logged its start."""
        started = self.wd.log_text().count("the http server ip")
        cfg = lumen.config_xml(self.wd.ports).replace("</http>", http_settings(**http) + "</http>", 1)
        self.wd.write("config.xml", cfg)
        self.servers.append(lumen.Server(self.wd))
        self.assertTrue(lumen.wait_until(lambda: self.wd.log_text().count("the http server ip") > started, 20),
                        self.wd.log_text()[-2000:])

    def kill_server(self):
        srv = self.servers[-1]
        srv.proc.kill()
        srv.wait_exit(10)

    def test_hls_recording_keeps_its_segments_through_a_kill(self):
        self.servers.append(start_server(self.wd, recmode=0, recduration=1, hlsduration=1))
        enc = encoder(self.wd.ports["rtmp"], "cam1", 60, app="rec")
        self.procs.append(enc)
        live = os.path.join(self.wd.path, "live", "127.0.0.1", "cam1")
        self.assertTrue(lumen.wait_until(lambda: os.path.exists(os.path.join(live, "0.ts")), 20),
                        self.wd.log_text()[-2000:])
        time.sleep(25)
        self.kill_server()
        enc.kill()
        rec = os.path.join(self.wd.path, "rec", "127.0.0.1", "cam1")
        chunks = files_under(rec, ".ts")
        self.assertTrue(chunks, os.listdir(self.wd.path))
        kept = sum(decoded_seconds(c) for c in chunks)
        print(f"decodable under rec/ after kill -9 at 25 s: {kept:.1f} s", file=sys.stderr)
        self.assertGreaterEqual(kept, 20.0)
        # every index line addresses bytes its chunk holds; the playlist names the same segments
        for info in files_under(rec, ".info"):
            with open(info[:-5] + ".ts", "rb") as f:
                size = len(f.read())
            with open(info, newline="") as f:
                lines = [x for x in f.read().split("\r\n") if x]
            end = 0
            for line in lines:
                _, n, off = line.split("|")
                self.assertEqual(int(off), end, line)
                end = int(off) + int(n)
            self.assertEqual(end, size, info)
            with open(info[:-5] + ".m3u8") as f:
                listed = [x.rsplit("/", 1)[-1] for x in f.read().split("\n") if x and not x.startswith("#")]
            self.assertEqual(listed, [x.split("|")[0] for x in lines], info)
        # a restart and a new publish of the name keep what was recorded
        self.restart(recmode=0, recduration=1, hlsduration=1)
        again = encoder(self.wd.ports["rtmp"], "cam1", 4, app="rec")
        self.procs.append(again)
        again.wait(timeout=40)
        for c in chunks:
            self.assertTrue(os.path.exists(c), c)
        self.servers[-1].stop()

    def test_a_restart_serves_nothing_of_a_killed_stream(self):
        self.servers.append(start_server(self.wd, hlsduration=1))
        enc = encoder(self.wd.ports["rtmp"], "cam1", 60)
        self.procs.append(enc)
        base = f"http://127.0.0.1:{self.wd.ports['http']}/live/cam1"
        live_root = os.path.join(self.wd.path, "live")
        self.assertTrue(lumen.wait_until(lambda: get(base + ".m3u8")[0] == 200 and get(base + ".mpd")[0] == 200, 40),
                        self.wd.log_text()[-2000:])
        self.kill_server()
        enc.kill()
        left = [os.path.join(d, n) for d, _, names in os.walk(live_root) for n in names]
        print(f"left by the kill: {len(left)} files, {sum(os.path.getsize(f) for f in left)} bytes", file=sys.stderr)
        self.assertTrue(left)
        self.restart(hlsduration=1)
        # the writers' files are gone at start, and what lies there without a writer is not served
        self.assertEqual([os.path.join(d, n) for d, _, names in os.walk(live_root) for n in names], [])
        stale = os.path.join(live_root, "127.0.0.1", "cam2")
        os.makedirs(stale)
        with open(os.path.join(stale, "live.m3u8"), "w") as f:
            f.write("#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:1,\ncam2/0.ts\n")
        for url in (base + ".m3u8", base + ".mpd", base[:-1] + "2.m3u8"):
            self.assertEqual(get(url)[0], 404, url)
        # a new publisher of the name is served again, and a clean stop leaves nothing
        again = encoder(self.wd.ports["rtmp"], "cam1", 30)
        self.procs.append(again)
        self.assertTrue(lumen.wait_until(lambda: get(base + ".m3u8")[0] == 200, 40), self.wd.log_text()[-2000:])
        again.kill()
        again.wait(timeout=10)
        self.servers[-1].stop()
        left = [n for d, _, names in os.walk(os.path.join(live_root, "127.0.0.1", "cam1")) for n in names]
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
