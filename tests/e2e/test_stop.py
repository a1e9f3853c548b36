"""The orderly stop of the real binary: SIGTERM or SIGINT while a stream is
being recorded (mp4, HLS record), in the foreground and as a daemon. The
server exits 0 within 5 s, the recording plays to its end and the log ends
with the services' stop lines. The cases run at once, one thread each.
Streams fed by RTSP, SRT and GB28181 ingests beside an RTMP one stop the
same way, each recording finished; under TSan only that SIGTERM case runs."""
import ctypes
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gb_ps  # noqa: E402
import lumen  # noqa: E402
from test_hls import encoder, http_settings, start_server  # noqa: E402
from test_record import decode_errors, files_under  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

PUBLISH_SECONDS = 10
EXIT_SECONDS = 5
STOP_LINES = ["the rtmp server stop", "the http server stop", "the rtsp server stop",
              "the srt server stop", "the sip server stop"]
LINE = re.compile(r"^[0-9A-F]{8} \[(\d\d)-(\d\d)-([ \d]\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\] [IE]: (.*)$")
HTTP = dict(recduration=1, hlsduration=1)

TSAN = lumen.SANITIZER == "thread"

# the daemon's grandchild is reparented to this process, so its exit status
# can be read
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def log_lines(text):
    """(epoch seconds, message) of each log line"""
    out = []
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        yy, mo, dd, hh, mi, ss, ms = (int(g) for g in m.groups()[:7])
        t = time.mktime((2000 + yy, mo, dd, hh, mi, ss, 0, 0, -1)) + ms / 1000
        out.append((t, m.group(8)))
    return out


def read_text(path):
    with open(path) as f:
        return f.read()


def duration(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    try:
        return float(r.stdout.decode().strip())
    except ValueError:
        return None


def wait_gone(pid, timeout):
    """The exit status of a process reparented to us, None when it still runs."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    return None


def players(wd):
    """An RTMP and an HTTP-FLV player of the stream, so the stop also tears
    down the outputs of connected players."""
    return [subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for cmd in (["timeout", "60", "ffmpeg", "-v", "error", "-i", f"rtmp://127.0.0.1:{wd.ports['rtmp']}/live/cam1",
                         "-f", "null", "-"],
                        ["timeout", "60", "curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{wd.ports['http']}/live/cam1.flv"])]


def run_case(mode, sig, daemon, with_players, out):
    """Publishes to a recording server, signals it after the publishing time
    and fills `out` with what the test checks; asserts nothing itself."""
    wd = lumen.WorkDir()
    out["wd"] = wd
    pub = None
    watchers = []
    try:
        if daemon:
            cfg = lumen.config_xml(wd.ports).replace(
                "</http>", "".join(f"<{k}>{v}</{k}>" for k, v in dict(HTTP, recmode=mode).items()) + "</http>", 1)
            wd.write("config.xml", cfg)
            subprocess.run([lumen.binary(), "-d"], cwd=wd.path, timeout=30 * lumen.TIMEOUT_SCALE, check=True)
            deadline = time.time() + 10
            pids = []
            while time.time() < deadline and not (pids and "the http server ip" in wd.log_text()):
                pids = lumen.pids_of_binary_in(wd.path)
                time.sleep(0.1)
            if len(pids) != 1:
                out["error"] = f"daemon processes: {pids}\n{wd.log_text()}"
                return
            pid = pids[0]
        else:
            srv = start_server(wd, recmode=mode, **HTTP)
            out["server"] = srv
            pid = srv.proc.pid
        pub = encoder(wd.ports["rtmp"], "cam1", PUBLISH_SECONDS + 20, app="rec")
        # publishing begins when the server says so; its own clock stamps it
        start = None
        deadline = time.time() + 15
        while time.time() < deadline and start is None:
            for t, msg in log_lines(wd.log_text()):
                if msg.endswith(") publish cam1"):
                    start = t
            time.sleep(0.1)
        if start is None:
            out["error"] = "no publish line\n" + wd.log_text()
            return
        if with_players:
            watchers = players(wd)
        time.sleep(max(0.0, start + PUBLISH_SECONDS - time.time()))
        t0 = time.time()
        os.kill(pid, sig)
        if daemon:
            out["rc"] = wait_gone(pid, EXIT_SECONDS)
        else:
            try:
                out["rc"] = srv.wait_exit(EXIT_SECONDS)
            except subprocess.TimeoutExpired:
                out["rc"] = None
        out["seconds"] = time.time() - t0
        lumen.stop_process(pub)
        pub.stdout.close()
        pub = None
        for w in watchers:
            lumen.stop_process(w)
        out["log"] = wd.log_text()
        root = os.path.join(wd.path, "rec")
        if mode == 1:
            out["files"] = files_under(root, ".mp4")
            out["media"] = out["files"]
        else:
            out["files"] = files_under(root, ".m3u8")
            out["media"] = files_under(root, ".ts")
            out["playlists"] = [read_text(f) for f in out["files"]]
        out["durations"] = [duration(f) for f in out["media"]]
        out["decoded"] = [decode_errors(f) for f in out["media"]]
    except Exception as e:  # reported by the test thread
        out["error"] = repr(e)
    finally:
        if pub is not None:
            lumen.stop_process(pub)
            pub.stdout.close()
        for w in watchers:
            lumen.stop_process(w)


@unittest.skipIf(TSAN, "the ingest case is the one run under TSan")
class OrderlyStop(unittest.TestCase):
    CASES = [  # name, record mode (1 mp4, 0 HLS record), signal, daemon, players attached
        ("mp4, SIGTERM, players", 1, signal.SIGTERM, False, True),
        ("mp4, SIGINT", 1, signal.SIGINT, False, False),
        ("HLS record, SIGTERM", 0, signal.SIGTERM, False, False),
        ("HLS record, SIGINT, players", 0, signal.SIGINT, False, True),
        ("mp4, SIGTERM, daemon", 1, signal.SIGTERM, True, False),
    ]

    def test_signal_stops_in_order_and_recordings_play_to_the_end(self):
        results = [dict() for _ in self.CASES]
        threads = [threading.Thread(target=run_case, args=(*case[1:], out)) for case, out in zip(self.CASES, results)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        try:
            for (name, mode, sig, _, _), out in zip(self.CASES, results):
                with self.subTest(name):
                    self.check(mode, sig, out)
        finally:
            for out in results:
                if "server" in out:
                    out["server"].stop()
                if "wd" in out:
                    lumen.kill_leftovers(out["wd"])

    def check(self, mode, sig, out):
        self.assertNotIn("error", out, out.get("error"))
        self.assertEqual(out["rc"], 0, out.get("log", "")[-3000:])
        self.assertLess(out["seconds"], EXIT_SECONDS)
        if "server" in out:
            self.assertEqual(lumen.sanitizer_report(out["server"].output), "")

        msgs = [m for _, m in log_lines(out["log"])]
        received = [i for i, m in enumerate(msgs) if m == f"signal {int(sig)} received"]
        self.assertEqual(len(received), 1, msgs[-20:])
        after = msgs[received[0]:]
        found = [m for m in after if m in STOP_LINES]
        self.assertEqual(found, STOP_LINES, after)
        # the daily file ends with the stop lines: nothing queued was lost
        self.assertEqual(msgs[-4:], STOP_LINES[1:], msgs[-20:])

        self.assertEqual(len(out["files"]), 1, out["files"])
        self.assertEqual(len(out["media"]), 1, out["media"])
        self.assertIsNotNone(out["durations"][0], out["media"])
        self.assertAlmostEqual(out["durations"][0], PUBLISH_SECONDS, delta=1.0)
        self.assertEqual(out["decoded"][0], (0, ""), out["media"][0])
        if mode == 0:
            playlist = out["playlists"][0]
            self.assertTrue(playlist.endswith("#EXT-X-ENDLIST\n"), playlist)
            listed = sum(float(v) for v in re.findall(r"^#EXTINF:([\d.]+),$", playlist, re.M))
            self.assertAlmostEqual(listed, PUBLISH_SECONDS, delta=1.0)


@unittest.skipIf(TSAN, "the ingest case is the one run under TSan")
class SecondSignal(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        lumen.kill_leftovers(self.wd)

    def test_second_signal_during_the_stop_ends_the_process_at_once(self):
        self.wd.write_config()
        self.server = s = lumen.Server(self.wd)
        self.assertTrue(s.wait_log("the ims server ip", 10), s.console())
        s.proc.send_signal(signal.SIGTERM)
        deadline = time.time() + 5
        while time.time() < deadline and "signal 15 received" not in s.console() and s.proc.poll() is None:
            time.sleep(0.005)
        self.assertIn("signal 15 received", s.console())
        s.proc.send_signal(signal.SIGINT)
        self.assertEqual(s.wait_exit(10), -signal.SIGINT, s.output[-3000:])
        self.assertNotIn("the sip server stop", s.output)


def takes_sigterm(pid):
    """SIGTERM is blocked or caught by the process: it has a say in it."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return False
    bit = 1 << (signal.SIGTERM - 1)
    return any(int(fields.get(k, "0").strip() or "0", 16) & bit for k in ("SigBlk", "SigCgt"))


@unittest.skipIf(TSAN, "the ingest case is the one run under TSan")
class EarlySignal(unittest.TestCase):
    """A SIGTERM sent while the server is still starting is an orderly stop
    once the services run, whether the starter had the signal blocked (it is
    pending from the exec on) or it arrives as soon as the process can take it."""
    RUNS = 3

    def run_one(self, blocked):
        wd = lumen.WorkDir()
        self.addCleanup(wd.cleanup)
        self.addCleanup(lumen.kill_leftovers, wd)
        wd.write_config()
        console = open(os.path.join(wd.path, "console.txt"), "wb")
        self.addCleanup(console.close)
        pre = (lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})) if blocked else None
        proc = subprocess.Popen([lumen.binary()], cwd=wd.path, stdin=subprocess.DEVNULL, stdout=console,
                                stderr=subprocess.STDOUT, preexec_fn=pre)
        if not blocked:
            deadline = time.time() + 5 * lumen.TIMEOUT_SCALE
            while time.time() < deadline and not takes_sigterm(proc.pid) and proc.poll() is None:
                time.sleep(0.0005)
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(timeout=lumen.STOP_SECONDS * lumen.TIMEOUT_SCALE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
            rc = "still running"
        console.flush()
        with open(console.name, errors="replace") as f:
            out = f.read()
        return rc, out, wd.log_text()

    def test_sigterm_during_the_start_is_an_orderly_stop(self):
        for blocked in (True, False):
            for run in range(self.RUNS):
                with self.subTest(blocked=blocked, run=run):
                    rc, out, log = self.run_one(blocked)
                    self.assertEqual(rc, 0, log[-3000:] + out[-2000:])
                    self.assertEqual(lumen.sanitizer_report(out), "")
                    msgs = [m for _, m in log_lines(log)]
                    self.assertIn("signal 15 received", msgs, msgs[-20:])
                    self.assertEqual([m for m in msgs if m in STOP_LINES], STOP_LINES, msgs[-20:])


# one stream per ingest, and the RTMP one; the device's PS is video only
INGEST_SECONDS = 6
SOURCE = ["-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
          "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "aac"]
STREAMS = ["cam1", "cam2", "cam3", gb_ps.CHANNEL]


def decode_channel(path):
    """decode_errors of a GB28181 channel's recording, less the complaint
    about its first sample, which holds the channel's first two frames (the
    IDR picture, frame 0, and frame 1): the start of the stream, not its
    stop. Each decoder context that reads that sample names it."""
    code, text = decode_errors(path)
    return code, re.sub(r"^\[h264 @ \w+\] Frame num change from 0 to 1\n\[h264 @ \w+\] decode_slice_header error\n",
                        "", text, flags=re.M)


def run_ingest_case(mode, sig, out):
    """A recording server fed over RTMP, RTSP, SRT and GB28181, signalled
    once every stream has published a while; fills `out`, asserts nothing."""
    wd = lumen.WorkDir()
    out["wd"] = wd
    procs = []
    device = None
    try:
        # the gateway publishes a channel to the live application: here the
        # record one, so its stream is recorded too
        cfg = lumen.config_xml(wd.ports).replace("</http>", http_settings(recmode=mode, **HTTP) + "</http>", 1)
        wd.write("config.xml", cfg.replace("</rtmp>", "<live>rec</live></rtmp>", 1))
        wd.write("gb28181.xml", gb_ps.gb_xml())
        srv = lumen.Server(wd)
        out["server"] = srv
        if not srv.wait_started(30):
            out["error"] = "server did not start\n" + wd.log_text()
            return
        seconds = str(int(60 * lumen.TIMEOUT_SCALE))
        for cmd in (["-f", "flv", f"rtmp://127.0.0.1:{wd.ports['rtmp']}/rec/cam1"],
                    ["-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{wd.ports['rtsp']}/rec/cam2"],
                    ["-f", "mpegts", f"srt://127.0.0.1:{wd.ports['srt']}?streamid=rec/cam3,m=publisher"]):
            procs.append(subprocess.Popen(["timeout", seconds, "ffmpeg", "-v", "error", "-nostdin", *SOURCE,
                                           "-t", seconds, *cmd], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        device = gb_ps.start_device(wd.ports["sip"], gb_ps.PLATFORM, gb_ps.DEVICE, gb_ps.REALM, gb_ps.PASSWD,
                                    gb_ps.CHANNEL, es=gb_ps.make_h264(seconds=4))
        if device is None:
            out["error"] = "the device did not register\n" + wd.log_text()
            return
        # each stream is recording from its first frame; the last to come
        # sets the time of the signal
        begun = {}
        deadline = time.time() + 30 * lumen.TIMEOUT_SCALE
        while time.time() < deadline and len(begun) < len(STREAMS):
            for t, msg in log_lines(wd.log_text()):
                m = re.match(r"rtmp-manager add publisher\(obj: \S+, url: rtmp://[^/]+/rec/(\w+)\)!$", msg)
                if m:
                    begun.setdefault(m.group(1), t)
            time.sleep(0.1)
        if sorted(begun) != sorted(STREAMS):
            out["error"] = f"publishers: {sorted(begun)}\n" + wd.log_text()[-3000:]
            return
        time.sleep(max(0.0, max(begun.values()) + INGEST_SECONDS - time.time()))
        t0 = time.time()
        srv.proc.send_signal(sig)
        try:
            out["rc"] = srv.wait_exit(EXIT_SECONDS * lumen.TIMEOUT_SCALE)
        except subprocess.TimeoutExpired:
            out["rc"] = None
        out["seconds"] = time.time() - t0
        out["log"] = wd.log_text()
        root = os.path.join(wd.path, "rec")
        out["recorded"] = {}
        for name in STREAMS:
            files = [f for f in files_under(root, ".mp4" if mode == 1 else ".m3u8") if f"/{name}/" in f]
            media = files if mode == 1 else [f for f in files_under(root, ".ts") if f"/{name}/" in f]
            out["recorded"][name] = {
                "files": files, "media": media,
                "playlists": [read_text(f) for f in files] if mode == 0 else [],
                "durations": [duration(f) for f in media],
                "decoded": [decode_errors(f) if name != gb_ps.CHANNEL else decode_channel(f)
                            for f in media]}
    except Exception as e:  # reported by the test thread
        out["error"] = repr(e)
    finally:
        if device is not None:
            device.stop()
        for p in procs:
            lumen.stop_process(p)


class IngestStop(unittest.TestCase):
    """The ingest threads feed their streams through socket-less publishers:
    a stop ends them before it deletes those streams."""
    CASES = [  # name, record mode (1 mp4, 0 HLS record), signal
        ("mp4, SIGTERM", 1, signal.SIGTERM),
        ("HLS record, SIGINT", 0, signal.SIGINT),
    ]

    def test_signal_with_rtsp_srt_and_gb28181_ingests_stops_and_finishes_every_recording(self):
        cases = [c for c in self.CASES if not TSAN or c[2] == signal.SIGTERM]
        results = [dict() for _ in cases]
        threads = [threading.Thread(target=run_ingest_case, args=(*case[1:], out)) for case, out in zip(cases, results)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(150 * lumen.TIMEOUT_SCALE)
        try:
            for (name, mode, sig), out in zip(cases, results):
                with self.subTest(name):
                    self.check(mode, sig, out)
        finally:
            for out in results:
                if "server" in out:
                    out["server"].stop()
                if "wd" in out:
                    lumen.kill_leftovers(out["wd"])

    def check(self, mode, sig, out):
        self.assertNotIn("error", out, out.get("error"))
        srv = out["server"]
        self.assertEqual(out["rc"], 0, out.get("log", "")[-3000:] + srv.console()[-3000:])
        self.assertLess(out["seconds"], EXIT_SECONDS * lumen.TIMEOUT_SCALE)
        self.assertEqual(lumen.sanitizer_report(srv.output), "")
        msgs = [m for _, m in log_lines(out["log"])]
        received = [i for i, m in enumerate(msgs) if m == f"signal {int(sig)} received"]
        self.assertEqual(len(received), 1, msgs[-20:])
        self.assertEqual([m for m in msgs[received[0]:] if m in STOP_LINES], STOP_LINES, msgs[-30:])
        for name, rec in out["recorded"].items():
            with self.subTest(stream=name):
                self.assertEqual(len(rec["files"]), 1, rec["files"])
                self.assertEqual(len(rec["media"]), 1, rec["media"])
                self.assertIsNotNone(rec["durations"][0], rec["media"])
                self.assertGreater(rec["durations"][0], INGEST_SECONDS / 2, rec["media"])
                self.assertEqual(rec["decoded"][0], (0, ""), rec["media"][0])
                if mode == 0:
                    self.assertTrue(rec["playlists"][0].endswith("#EXT-X-ENDLIST\n"), rec["playlists"][0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
