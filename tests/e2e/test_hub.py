"""The stream hub on the real binary: an ffmpeg encoder publishes, ffmpeg,
ffprobe and our own clients play."""
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import rss_kb  # noqa: E402
import rtmp_client  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

IDLE = 2


def run(cmd, timeout=15):
    try:
        r = subprocess.run(["timeout", str(timeout), *cmd], capture_output=True, timeout=timeout + 5,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return 124, (e.stderr or b"").decode(errors="replace")
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def encoder(port, name, seconds, gop=25):
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440", "-c:v", "libx264", "-g", str(gop), "-preset", "ultrafast",
         "-tune", "zerolatency", "-c:a", "aac", "-t", str(seconds), "-f", "flv", f"rtmp://127.0.0.1:{port}/live/{name}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def log_times(text, pattern):
    """Milliseconds of the day of every log line matching pattern."""
    out = []
    for line in text.splitlines():
        if re.search(pattern, line):
            m = re.search(r"\[\d\d-\d\d-[ \d]\d (\d\d):(\d\d):(\d\d)\.(\d\d\d)\]", line)
            if m:
                h, mi, s, ms = map(int, m.groups())
                out.append(((h * 60 + mi) * 60 + s) * 1000 + ms)
    return out


class Hub(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.wd.write_config(extra=f"<rtmp><gopenable>true</gopenable><gopque>240</gopque><maxidle>{IDLE}</maxidle></rtmp>")
        # the rtmp section of the helper's config comes first and wins; put ours into it
        text = cls.wd.read("config.xml").replace(
            "<rtmp><ip></ip>", f"<rtmp><gopenable>true</gopenable><gopque>240</gopque><maxidle>{IDLE}</maxidle><ip></ip>")
        cls.wd.write("config.xml", text)
        cls.server = lumen.Server(cls.wd)
        cls.port = cls.wd.ports["rtmp"]
        cls.pub = None
        if not cls.server.wait_log(r"the rtmp server ip: .*port is: %d" % cls.port, 10):
            raise RuntimeError("server did not start: " + cls.wd.log_text())
        cls.pub = encoder(cls.port, "cam1", 55)
        if not cls.server.wait_log(r"inital video\(h264 size:640x360 fps:25\)", 15):
            raise RuntimeError("no video: " + cls.wd.log_text())

    @classmethod
    def tearDownClass(cls):
        if cls.pub and cls.pub.poll() is None:
            cls.pub.kill()
            cls.pub.wait()
        cls.server.stop()
        lumen.kill_leftovers(cls.wd)

    def url(self, name="cam1"):
        return f"rtmp://127.0.0.1:{self.port}/live/{name}"

    def test_a_ffprobe_sees_h264_and_aac_as_published(self):
        rc, out = run(["ffprobe", "-v", "error", "-show_streams", "-of", "compact", self.url()])
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"codec_name=h264.*width=640\|height=360")
        self.assertRegex(out, r"codec_name=h264.*r_frame_rate=25/1")
        self.assertIn("codec_name=aac", out)

    def test_b_recording_decodes_cleanly_and_starts_with_a_key_frame(self):
        out = os.path.join(self.wd.path, "out.flv")
        rc, text = run(["ffmpeg", "-v", "error", "-i", self.url(), "-c", "copy", "-t", "5", "-y", out], 20)
        self.assertEqual(rc, 0, text)
        rc, text = run(["ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"])
        self.assertEqual((rc, text.strip()), (0, ""))
        rc, text = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_packets", "-read_intervals", "%+#1",
                        "-show_entries", "packet=flags", "-of", "csv", out])
        self.assertTrue(text.strip().splitlines()[0].startswith("packet,K"), text)

    def test_c_mid_gop_joiner_starts_at_once_from_the_cached_key_frame(self):
        # a long GOP makes the difference to the live path plain
        enc = encoder(self.port, "longgop", 12, gop=100)
        try:
            self.assertTrue(self.server.wait_log(r"longgop\) inital video", 15))
            time.sleep(1.5)
            c = rtmp_client.Client(self.port)
            c.connect()
            t0 = time.time()
            c.play("longgop")
            first = c.wait_for(lambda m: m[0] == 9 and not rtmp_client.is_video_header(m[2]))
            elapsed = time.time() - t0
            self.assertTrue(rtmp_client.is_key(first[2]))
            self.assertLess(elapsed, 1.0)
            c.close()
        finally:
            enc.kill()
            enc.wait()

    def test_d_second_encoder_of_a_name_is_refused(self):
        rc, out = run(["ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                       "-c:v", "libx264", "-preset", "ultrafast", "-t", "3", "-f", "flv", self.url()], 15)
        self.assertNotEqual(rc, 0)
        self.assertTrue(self.server.wait_log(r"already ha(s|ve) a publisher\(rtmp://127\.0\.0\.1:%d/live/cam1\)" % self.port, 5))

    def test_e_names_with_control_characters_are_refused(self):
        for verb in ("publish", "play"):
            c = rtmp_client.Client(self.port)
            c.connect()
            getattr(c, verb)("ca\x01m")
            with self.assertRaises((ConnectionError, OSError)):
                while True:
                    c.message()
            c.close()
        self.assertTrue(self.server.wait_log(re.escape(r"publisher(") + ".*" + re.escape(r"bad stream name( ca\x01m )"), 5))
        self.assertTrue(self.server.wait_log(re.escape(r"play bad stream name( ca\x01m )"), 5))

    def test_f_hundred_players_without_errors(self):
        n, seconds = 100, 12
        results = [None] * n

        def player(i):
            c = rtmp_client.Client(self.port, timeout=5)
            try:
                c.connect()
                c.play("cam1")
                frames, last, gaps = 0, None, 0
                end = time.time() + seconds
                while time.time() < end:
                    t, ts, body = c.message()
                    if t == 9 and not rtmp_client.is_video_header(body):
                        if last is not None and (ts < last or ts - last > 200):
                            gaps += 1
                        last = ts
                        frames += 1
                results[i] = (frames, gaps)
            except Exception as e:  # noqa: BLE001
                results[i] = ("error", repr(e))
            finally:
                c.close()

        threads = [threading.Thread(target=player, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 20)
        bad = [r for r in results if r is None or r[0] == "error" or r[1] != 0 or r[0] < 25 * (seconds - 3)]
        self.assertEqual(bad, [], results[:5])

    def test_g_idle_player_is_closed_on_the_six_second_tick(self):
        # players of a stream nobody publishes: the second starts right after
        # the first is closed, so their closes are one tick apart
        before = len(log_times(self.wd.log_text(), r"had been closed\(max idle\)"))
        for _ in range(2):
            c = rtmp_client.Client(self.port)
            c.connect()
            c.play("nobody")
            with self.assertRaises((ConnectionError, OSError)):
                while True:
                    c.message()
            c.close()
        end = time.time() + 3
        while True:
            times = log_times(self.wd.log_text(), r"rtmp-player.*had been closed\(max idle\)\.")[before:]
            if len(times) >= 2 or time.time() > end:
                break
            time.sleep(0.2)
        self.assertEqual(len(times), 2, self.wd.log_text()[-3000:])
        self.assertAlmostEqual(times[1] - times[0], 6000, delta=400)

    def test_h_application_is_deleted_when_the_encoder_stops(self):
        enc = encoder(self.port, "cam2", 2)
        enc.wait(30)
        self.assertTrue(self.server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://127\.0\.0\.1:%d/live/cam2\)!" % self.port, 10))

    def test_i_one_swap_out_worker_per_online_processor(self):
        pid = self.server.proc.pid
        names = []
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                names.append(f.read().strip())
        workers = sorted(x for x in names if x.startswith("swap:out."))
        n = os.sysconf("SC_NPROCESSORS_ONLN")
        self.assertEqual(workers, sorted(f"swap:out.{i}" for i in range(n)))


class StalledPlayer(unittest.TestCase):
    """A player that stops reading for half a minute, on a server whose idle
    limit outlasts the stall: its frames are dropped, not queued."""

    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.wd.write("config.xml", lumen.config_xml(cls.wd.ports).replace(
            "<rtmp><ip></ip>", "<rtmp><gopenable>true</gopenable><gopque>240</gopque><maxidle>60</maxidle><ip></ip>"))
        cls.server = lumen.Server(cls.wd)
        cls.port = cls.wd.ports["rtmp"]
        cls.pub = None
        cls.slow = None
        if not cls.server.wait_log(r"the rtmp server ip: .*port is: %d" % cls.port, 10):
            raise RuntimeError("server did not start: " + cls.wd.log_text())
        cls.pub = encoder(cls.port, "cam1", 50)
        if not cls.server.wait_log(r"inital video\(h264 size:640x360 fps:25\)", 15):
            raise RuntimeError("no video: " + cls.wd.log_text())
        cls.slow = rtmp_client.Client(cls.port, rcvbuf=4096)
        cls.slow.connect()
        cls.slow.play("cam1")
        cls.slow.wait_for(lambda m: m[0] == 9 and rtmp_client.is_key(m[2]))
        cls.slow_started = time.time()
        cls.rss_start = rss_kb(cls.server.proc.pid)

    @classmethod
    def tearDownClass(cls):
        if cls.slow:
            cls.slow.close()
        if cls.pub and cls.pub.poll() is None:
            cls.pub.kill()
            cls.pub.wait()
        cls.server.stop()
        lumen.kill_leftovers(cls.wd)

    def test_z_stalled_player_is_dropped_to_key_frames_and_memory_stays_flat(self):
        wait = 32 - (time.time() - self.slow_started)
        if wait > 0:
            time.sleep(wait)
        # the handler reports its drops every 30 s
        self.assertTrue(self.server.wait_log(r"rtmp-player.*drop frame\( audio: \d+, video: [1-9]\d* \)", 10))
        self.assertLess(rss_kb(self.server.proc.pid) - self.rss_start, 40 * 1024 * lumen.RSS_SCALE)
        # reading again: once the backlog is through, video resumes at a key frame
        self.slow.sock.settimeout(5)
        last, resumed = None, None
        end = time.time() + 10
        while time.time() < end and resumed is None:
            t, ts, body = self.slow.message()
            if t != 9 or rtmp_client.is_video_header(body):
                continue
            if last is not None and ts - last > 1000:
                resumed = body
            last = ts
        self.assertIsNotNone(resumed)
        self.assertTrue(rtmp_client.is_key(resumed))


if __name__ == "__main__":
    unittest.main()
