"""SRT ingest on the real binary: encoders publish MPEG-TS over SRT
(ffmpeg's libsrt caller, srt-live-transmit reading a pipe), SRT players get
it relayed, and the stream is a hub stream that RTMP and HLS serve."""
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import ts_check  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SCALE = lumen.TIMEOUT_SCALE


def srt_url(port, streamid):
    return f"srt://127.0.0.1:{port}?streamid={streamid}"


def ffmpeg_source(seconds, size="640x360", codec="libx264", bframes=0, audio=True):
    """ffmpeg arguments of a lavfi test stream (without output)."""
    cmd = ["ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30"]
    if audio:
        cmd += ["-f", "lavfi", "-i", "sine=sample_rate=44100"]
    cmd += ["-t", str(seconds), "-c:v", codec, "-g", "60", "-pix_fmt", "yuv420p"]
    if codec == "libx264":
        cmd += ["-bf", str(bframes)]
        if not bframes:
            cmd += ["-preset", "ultrafast"]
    else:
        cmd += ["-preset", "ultrafast", "-x265-params", "log-level=error"]
    if audio:
        cmd += ["-c:a", "aac"]
    return cmd


def without_sdt(data):
    """ffmpeg's muxer writes its service table first; the checks read PAT,
    PMT and PES only."""
    return b"".join(data[i:i + 188] for i in range(0, len(data) - len(data) % 188, 188)
                    if ((data[i + 1] & 0x1F) << 8 | data[i + 2]) != 0x11)


def probe(target, packets=False, timeout=20):
    cmd = ["timeout", str(timeout), "ffprobe", "-v", "error", "-show_streams", "-of", "json"]
    if packets:
        cmd += ["-show_packets", "-read_intervals", "%+4"]
    r = subprocess.run(cmd + [target], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    try:
        return json.loads(r.stdout or "{}")
    except ValueError:
        return {}


def streams_of(info):
    return sorted(((s.get("codec_name") or "?"), s.get("width"), s.get("height")) for s in info.get("streams", []))


class AuthServer:
    """A loopback authorisation host that records request lines."""

    def __init__(self, status):
        lines = self.lines = []

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                lines.append(self.path)
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Base(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.procs = []
        self.srv = None

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGCONT)
                except OSError:
                    pass
                p.kill()
            p.wait(timeout=10)
        if self.srv:
            self.srv.stop()
        self.wd.cleanup()

    def start(self, srt="", extra="", http_extra=""):
        cfg = lumen.config_xml(self.wd.ports, extra=extra, http_extra=http_extra)
        cfg = cfg.replace("<enable>true</enable></srt>", "<enable>true</enable>" + srt + "</srt>", 1)
        self.wd.write("config.xml", cfg)
        self.srv = lumen.Server(self.wd)
        if not self.srv.wait_log("the srt server ip", 10):
            raise AssertionError("server did not start: " + self.wd.log_text() + self.srv.console())
        self.port = self.wd.ports["srt"]

    def spawn(self, cmd, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(cmd, **kw)
        self.procs.append(p)
        return p

    def publish(self, streamid, seconds, **src):
        return self.spawn(ffmpeg_source(seconds, **src) + ["-f", "mpegts", srt_url(self.port, streamid)])

    def play_to(self, streamid, path, seconds=None):
        """An SRT player relaying what it receives, unchanged, into a file."""
        cmd = ["srt-live-transmit", "-q"]
        if seconds:
            cmd += [f"-t:{seconds}"]
        with open(path, "wb") as out:
            return self.spawn(cmd + [srt_url(self.port, streamid), "file://con"], stdout=out)

    def wait_log(self, pattern, timeout=10):
        return self.srv.wait_log(pattern, timeout)

    def path(self, name):
        return os.path.join(self.wd.path, name)

    def size(self, name):
        try:
            return os.path.getsize(self.path(name))
        except OSError:
            return 0


class PublishAndPlay(Base):
    def test_ffmpeg_publishes_players_get_it_and_rtmp_serves_it(self):
        self.start()
        # it lasts until tearDown stops it: on a loaded machine the SRT player
        # and its checks can use up a fixed length before the RTMP player comes
        self.publish("live/s1,m=publisher", 300, size="1280x720", bframes=3)
        self.assertTrue(self.wait_log(r"srt-manager add publisher\(.*live/s1\)!"), self.wd.log_text())
        out = self.path("p.ts")
        r = subprocess.run(["timeout", str(int(30 * SCALE)), "ffmpeg", "-v", "error", "-nostdin", "-y", "-i",
                            srt_url(self.port, "live/s1,m=player"), "-t", "5", "-c", "copy", out],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(streams_of(probe(out)), [("aac", None, None), ("h264", 1280, 720)])
        with open(out, "rb") as f:
            problems, _ = ts_check.check(without_sdt(f.read()))
        self.assertEqual(problems, [])

        info = probe(f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/s1", packets=True)
        self.assertEqual(streams_of(info), [("aac", None, None), ("h264", 1280, 720)], self.wd.log_text()[-3000:])
        video = [p for p in info.get("packets", []) if p.get("codec_type") == "video"]
        self.assertGreater(len(video), 30)
        dts = [int(p["dts"]) for p in video]
        self.assertEqual([p for p in video if int(p["pts"]) < int(p["dts"])], [])
        self.assertEqual([(a, b) for a, b in zip(dts, dts[1:]) if b <= a], [])
        # B-frames: presentation runs ahead of decoding on some frames
        self.assertTrue(any(int(p["pts"]) > int(p["dts"]) for p in video))

    def test_pipe_through_srt_live_transmit_to_rtmp_hls_and_players(self):
        # one GOP a segment: the default three of 5 s want 18 s of a stream
        # that a loaded machine encodes more slowly than it plays
        self.start(http_extra="<hlsduration>1</hlsduration><hlssegment>3</hlssegment>")
        # messages of any length: the pipe is read as it comes; the sources
        # last until tearDown stops them
        for name, codec in (("s2", "libx264"), ("s4", "libx265")):
            src = self.spawn(ffmpeg_source(300, codec=codec) + ["-f", "mpegts", "-"], stdout=subprocess.PIPE)
            self.spawn(["srt-live-transmit", "-q", "file://con", srt_url(self.port, f"live/{name},m=publisher")],
                       stdin=src.stdout)
            src.stdout.close()
            self.assertTrue(self.wait_log(rf"srt-manager add publisher\(.*live/{name}\)!", 15), self.wd.log_text())
            self.play_to(f"live/{name},m=player", self.path(f"{name}.ts"))
        rtmp = f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/s2"
        self.assertEqual(streams_of(probe(rtmp)), [("aac", None, None), ("h264", 640, 360)])

        playlist = f"http://127.0.0.1:{self.wd.ports['http']}/live/s4.m3u8"

        def has_playlist():
            try:
                with urllib.request.urlopen(playlist, timeout=5) as r:
                    return r.status == 200 and b".ts" in r.read()
            except OSError:
                return False

        self.assertTrue(lumen.wait_until(has_playlist, 25 * SCALE), self.wd.log_text()[-3000:])
        self.assertEqual(streams_of(probe(playlist)), [("aac", None, None), ("hevc", 640, 360)])
        for name, codec in (("s2", "h264"), ("s4", "hevc")):
            self.assertTrue(lumen.wait_until(lambda: self.size(f"{name}.ts") > 50000, 10 * SCALE),
                            (name, self.size(f"{name}.ts")))
            self.assertIn((codec, 640, 360), streams_of(probe(self.path(f"{name}.ts"))))

    def test_http_flv_player_gets_every_video_frame(self):
        # TS over SRT comes in bursts, several frames to a fan-out batch: a
        # player that reads keeps them all under the default 2 KiB block
        self.start()
        self.publish("live/s5,m=publisher", 15)
        self.assertTrue(self.wait_log(r"srt-manager add publisher\(.*live/s5\)!"), self.wd.log_text())
        flv = f"http://127.0.0.1:{self.wd.ports['http']}/live/s5.flv"

        def video_dts():
            info = probe(flv, packets=True, timeout=int(20 * SCALE))
            return [int(p["dts"]) for p in info.get("packets", []) if p.get("codec_type") == "video"]
        dts = []

        def played():
            dts[:] = video_dts()
            return bool(dts)
        self.assertTrue(lumen.wait_until(played, 15 * SCALE, 0.5), self.wd.log_text()[-2000:])
        # four seconds at 30 fps, no frame missing
        self.assertGreater(len(dts), 90, dts)
        self.assertEqual([(a, b) for a, b in zip(dts, dts[1:]) if not 0 < b - a <= 34], [], dts)

    def test_without_hasrtmp_players_receive_and_no_hub_stream(self):
        self.start(srt="<hasrtmp>false</hasrtmp>")
        self.publish("live/s3,m=publisher", 10)
        self.assertTrue(self.wait_log(r"srt-manager add publisher\(.*live/s3\)!"))
        self.play_to("live/s3,m=player", self.path("s3.ts"))
        self.assertTrue(lumen.wait_until(lambda: self.size("s3.ts") > 100000, 10 * SCALE))
        self.assertEqual(streams_of(probe(f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/s3", timeout=8)), [])
        self.assertNotIn("rtmp-manager add publisher", self.wd.log_text())

    def test_player_joining_mid_gop_decodes_without_error(self):
        self.start()
        # two-second GOPs; the player comes a second and a bit after the publisher
        self.publish("live/s6,m=publisher", 300, size="320x240")
        self.assertTrue(self.wait_log(r"srt-manager add publisher\(.*live/s6\)!"), self.wd.log_text())
        time.sleep(1.3)
        r = subprocess.run(["timeout", str(int(30 * SCALE)), "ffmpeg", "-v", "error", "-nostdin", "-i",
                            srt_url(self.port, "live/s6,m=player"), "-t", "4", "-f", "null", "-"],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_publisher_name_too_long_for_a_file_is_refused_at_the_listener(self):
        self.start()
        name = "n" * 400
        p = self.publish(f"live/{name},m=publisher", 10)
        self.assertTrue(self.wait_log(r"srt client bad url\(live/n+,m=publisher\), the stream name is too long"),
                        self.wd.log_text()[-2000:])
        self.assertNotEqual(p.wait(timeout=30 * SCALE), 0)
        self.assertNotIn("srt-manager add publisher", self.wd.log_text())


class HubMeeting(Base):
    def rtmp_encoder(self, name, seconds):
        return self.spawn(ffmpeg_source(seconds) + ["-f", "flv", f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/{name}"])

    def test_stream_held_over_rtmp_keeps_srt_players_and_logs_exist(self):
        self.start()
        self.rtmp_encoder("s1", 20)
        self.assertTrue(self.wait_log(r"rtmp-manager add publisher\(.*live/s1\)!"))
        self.publish("live/s1,m=publisher", 20)
        self.assertTrue(self.wait_log(r"srt-app\(0x[0-9a-f]+\) to rtmp-publisher failed\.\(exist, rtmp://.*/live/s1\)"))
        self.play_to("live/s1,m=player", self.path("p.ts"))
        self.assertTrue(lumen.wait_until(lambda: self.size("p.ts") > 50000, 10 * SCALE))
        self.assertEqual(len(re.findall(r"rtmp-manager add publisher\(", self.wd.log_text())), 1)
        self.assertIn("h264", [c for c, *_ in streams_of(probe(f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/s1"))])

    def test_next_publisher_of_a_kept_stream_feeds_the_hub_afresh(self):
        self.start()
        first = self.publish("live/s1,m=publisher", 4)
        self.assertTrue(self.wait_log(r"srt-manager add publisher\("))
        # the player keeps the SRT stream between the two publishers
        self.play_to("live/s1,m=player", self.path("p.ts"))
        self.assertTrue(self.wait_log(r"srt-manager add player\("))
        self.assertTrue(lumen.wait_until(lambda: first.poll() is not None, 20 * SCALE))
        self.assertTrue(self.wait_log(r"rtmp-manager delete publisher\(.*live/s1\)!", 10))
        self.assertNotIn("srt-manager delete application", self.wd.log_text())
        self.publish("live/s1,m=publisher", 15, size="320x240")
        self.assertTrue(lumen.wait_until(
            lambda: len(re.findall(r"rtmp-manager add publisher\(", self.wd.log_text())) == 2, 10 * SCALE))
        # new sequence headers: the hub stream opens with the new size
        self.assertIn(("h264", 320, 240), streams_of(probe(f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/s1")))


if __name__ == "__main__":
    unittest.main()
