"""Streams published over RTSP on the real binary: ffmpeg publishes over
interleaved TCP and UDP; ffprobe and ffmpeg play them over RTSP both ways
and over RTMP through the hub."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import wait_until  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

from rtsp_raw import SCALE, Base, run, stop, streams, swap_in_threads  # noqa: E402


class Publish(Base):
    # short HLS segments, so the bridge's HLS output shows within seconds
    EXTRA_HTTP = "<hlsduration>1</hlsduration><hlssegment>3</hlssegment>"

    def test_ffmpeg_publish_and_play_each_way(self):
        src = self.file("av.mp4", ["-c:a", "aac", "-ac", "2"])
        for pub in ("tcp", "udp"):
            name = "s_" + pub
            p, url = self.publish(src, name, pub)
            try:
                self.assertGreaterEqual(swap_in_threads(self.server.proc.pid), 1)
                for play in ("tcp", "udp"):
                    with self.subTest(publish=pub, play=play):
                        found, text = streams(url, play)
                        self.assertEqual(found.get("video", {}).get("codec_name"), "h264", text)
                        self.assertEqual((found["video"]["width"], found["video"]["height"]), ("320", "240"))
                        self.assertEqual(found.get("audio", {}).get("codec_name"), "aac", text)
                        self.assertEqual((found["audio"]["sample_rate"], found["audio"]["channels"]), ("44100", "2"))
                        out = os.path.join(self.wd.path, f"out_{pub}_{play}.mp4")
                        # ffmpeg 5.1 gives the first H.264 frame it reads from RTP no
                        # timestamp, which Matroska refuses; MP4 takes it
                        with lumen.rtsp_udp_ports(play) as ports:
                            rc, o, e = run(["ffmpeg", "-v", "error", "-y", "-rtsp_transport", play, *ports, "-i", url,
                                            "-c", "copy", "-t", "5", out], 30)
                        self.assertEqual((rc, o + e), (0, ""))
                        rc, o, e = run(["ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"], 30)
                        self.assertEqual((rc, o + e), (0, ""))
                        rc, o, e = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                        "packet=flags", "-of", "csv=p=0", "-read_intervals", "%+#1", out], 15)
                        self.assertTrue(o.startswith("K"), o + e)
                found, text = streams(f"rtmp://127.0.0.1:{self.rtmp}/live/{name}")
                self.assertEqual(found.get("video", {}).get("codec_name"), "h264", text)
                self.assertEqual(found.get("audio", {}).get("codec_name"), "aac", text)
            finally:
                stop(p)
            # the ingest thread ends with its stream
            self.assertTrue(wait_until(lambda: swap_in_threads(self.server.proc.pid) == 0, 10 * SCALE, 0.2))

    def test_idle_publisher_leaves_its_ingest_thread_asleep(self):
        src = self.file("av.mp4", ["-c:a", "aac", "-ac", "2"])

        def wakeups(pid):
            n = 0
            for t in os.listdir(f"/proc/{pid}/task"):
                try:
                    with open(f"/proc/{pid}/task/{t}/comm") as f:
                        if f.read().strip() != "swap:in":
                            continue
                    with open(f"/proc/{pid}/task/{t}/status") as f:
                        for line in f:
                            if line.startswith("voluntary_ctxt_switches:"):
                                n += int(line.split()[1])
                except OSError:
                    pass  # a thread that ended meanwhile
            return n

        for pub in ("tcp", "udp"):
            with self.subTest(publish=pub):
                p, url = self.publish(src, "idle_" + pub, pub)
                try:
                    # the encoder stops sending; its connection stays
                    os.kill(p.pid, signal.SIGSTOP)
                    time.sleep(0.5)
                    before = wakeups(self.server.proc.pid)
                    time.sleep(2)
                    woke = wakeups(self.server.proc.pid) - before
                    # a thread that polled every few milliseconds wakes 400 times and more;
                    # asleep it wakes for its 100 ms check and the odd lock
                    self.assertLess(woke, 150, f"{woke} wake-ups in 2 s of an idle {pub} publisher, "
                                    f"{swap_in_threads(self.server.proc.pid)} ingest threads")
                finally:
                    os.kill(p.pid, signal.SIGCONT)
                    stop(p)

    def test_pcm_mulaw_published_over_rtsp_plays_over_rtmp(self):
        src = self.file("mulaw.mkv", ["-c:a", "pcm_mulaw", "-ar", "8000", "-ac", "1"])
        p, url = self.publish(src, "mulaw", "tcp")
        try:
            found, text = streams(url, "tcp")
            self.assertEqual(found.get("audio", {}).get("codec_name"), "pcm_mulaw", text)
            found, text = streams(f"rtmp://127.0.0.1:{self.rtmp}/live/mulaw")
            self.assertEqual(found.get("audio", {}).get("codec_name"), "pcm_mulaw", text)
            self.assertEqual(found.get("video", {}).get("codec_name"), "h264", text)
        finally:
            stop(p)

    def test_h265_published_over_rtsp_plays_over_rtsp_and_as_hls(self):
        src = os.path.join(self.wd.path, "hevc.mp4")
        rc, o, e = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi",
                        "-i", "sine=frequency=440", "-t", "30", "-c:v", "libx265", "-x265-params",
                        "log-level=error:keyint=25", "-pix_fmt", "yuv420p", "-c:a", "aac", src], 90)
        self.assertEqual(rc, 0, e)
        p, url = self.publish(src, "hevc", "tcp")
        try:
            for play in ("tcp", "udp"):
                with self.subTest(play=play):
                    found, text = streams(url, play)
                    self.assertEqual(found.get("video", {}).get("codec_name"), "hevc", text)
                    out = os.path.join(self.wd.path, f"hevc_{play}.mp4")
                    with lumen.rtsp_udp_ports(play) as ports:
                        rc, o, e = run(["ffmpeg", "-v", "error", "-y", "-rtsp_transport", play, *ports, "-i", url,
                                        "-c", "copy", "-t", "3", out], 30)
                    self.assertEqual((rc, o + e), (0, ""))
                    rc, o, e = run(["ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"], 30)
                    self.assertEqual((rc, o + e), (0, ""))
            hls = f"http://127.0.0.1:{self.wd.ports['http']}/live/hevc.m3u8"
            ok = wait_until(lambda: streams(hls)[0].get("video", {}).get("codec_name") == "hevc", 20 * SCALE, 1)
            self.assertTrue(ok, streams(hls)[1])
            rc, o, e = run(["ffmpeg", "-v", "error", "-i", hls, "-t", "2", "-f", "null", "-"], 30)
            self.assertEqual((rc, o + e), (0, ""))
        finally:
            stop(p)

    def test_second_announce_of_a_published_path_is_refused(self):
        src = self.file("av.mp4", ["-c:a", "aac", "-ac", "2"])
        p, url = self.publish(src, "twice", "tcp")
        try:
            rc, o, e = run(["ffmpeg", "-v", "error", "-re", "-i", src, "-t", "2", "-c", "copy", "-f", "rtsp",
                            "-rtsp_transport", "tcp", url], 20)
            self.assertNotEqual(rc, 0)
            self.assertIn("403", o + e)
            self.assertIn("video", streams(url, "tcp")[0])
        finally:
            stop(p)


if __name__ == "__main__":
    unittest.main()
