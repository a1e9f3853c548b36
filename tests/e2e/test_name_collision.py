"""Two publishers of one stream name over different protocols: the loser is
told and closed (RTMP), or keeps its own players and takes the name over in
the hub once the holder leaves (SRT, RTSP)."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

import rtmp_client  # noqa: E402
import test_srt_ingest as srt  # noqa: E402


class NameCollision(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        # no RTSP output of hub streams: an RTSP publisher of a name held
        # over RTMP is then kept for its RTSP players, as an SRT one is
        cfg = lumen.config_xml(self.wd.ports).replace("</port></rtmp>", "</port><hasrtsp>false</hasrtsp></rtmp>", 1)
        self.assertIn("<hasrtsp>false", cfg)
        self.wd.write("config.xml", cfg)
        self.procs = []
        self.srv = lumen.Server(self.wd)
        if not self.srv.wait_log("the srt server ip", 10):
            raise AssertionError("server did not start: " + self.wd.log_text() + self.srv.console())
        self.rtmp = f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live"

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
            p.wait(timeout=10)
        self.srv.stop()
        self.wd.cleanup()

    def spawn(self, cmd):
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def srt_publisher(self, name, seconds, size="640x360"):
        return self.spawn(srt.ffmpeg_source(seconds, size=size) + [
            "-f", "mpegts", srt.srt_url(self.wd.ports["srt"], f"live/{name},m=publisher")])

    def wait_log(self, pattern, timeout=10):
        return self.srv.wait_log(pattern, timeout)

    def test_rtmp_publish_of_a_name_held_by_srt_is_told_bad_name_then_closed(self):
        self.srt_publisher("cam2", 300)
        self.assertTrue(self.wait_log(r"rtmp-manager add publisher\(.*live/cam2\)!", 15), self.wd.log_text()[-2000:])
        c = rtmp_client.Client(self.wd.ports["rtmp"])
        try:
            c.connect()
            c.publish("cam2")
            told = c.wait_for(lambda m: m[0] == 20 and b"onStatus" in m[2][:16])
            self.assertIn(b"NetStream.Publish.BadName", told[2])
            self.assertIn(b"\x00\x05level\x02\x00\x05error", told[2])
            self.assertIn(b"already in use", told[2])
            # then the connection ends: the encoder does not wait on it
            with self.assertRaises(ConnectionError):
                while True:
                    c.message()
        finally:
            c.close()
        self.assertTrue(self.wait_log(r"already have a publisher\(rtmp://127\.0\.0\.1:%d/live/cam2\)" %
                                      self.wd.ports["rtmp"], 5))
        # the SRT publisher keeps the stream
        self.assertIn(("h264", 640, 360), srt.streams_of(srt.probe(f"{self.rtmp}/cam2", timeout=15)))

    def test_publisher_of_a_name_held_over_rtmp_takes_it_over_when_it_frees(self):
        rtsp = f"rtsp://127.0.0.1:{self.wd.ports['rtsp']}/live"
        publishers = (
            ("srt", lambda name: self.srt_publisher(name, 300, size="320x240")),
            ("rtsp", lambda name: self.spawn(srt.ffmpeg_source(300, size="320x240") + [
                "-f", "rtsp", "-rtsp_transport", "tcp", f"{rtsp}/{name}"])),
        )
        for kind, publish in publishers:
            with self.subTest(kind):
                name = "cam" + kind
                holder = self.spawn(srt.ffmpeg_source(300) + ["-f", "flv", f"{self.rtmp}/{name}"])
                self.assertTrue(self.wait_log(rf"rtmp-manager add publisher\(.*live/{name}\)!", 15))
                publish(name)
                self.assertTrue(self.wait_log(
                    rf"{kind}-app\(0x[0-9a-f]+\) to rtmp-publisher failed\.\(exist, rtmp://.*/live/{name}\)", 15),
                    self.wd.log_text()[-3000:])
                # the RTMP encoder leaves; the other one, still connected,
                # waits for the name
                lumen.stop_process(holder)
                self.assertTrue(self.wait_log(
                    rf"{kind}-app\(0x[0-9a-f]+\) to rtmp-publisher took over\.\(free, rtmp://.*/live/{name}\)", 10),
                    self.wd.log_text()[-3000:])
                # RTMP and HTTP-FLV players of the name now get its stream
                flv = f"http://127.0.0.1:{self.wd.ports['http']}/live/{name}.flv"
                for url in (f"{self.rtmp}/{name}", flv):
                    self.assertIn(("h264", 320, 240), srt.streams_of(srt.probe(url, timeout=15)), url)
                self.assertEqual(self.wd.log_text().count(f"{kind}-app("), 2)


if __name__ == "__main__":
    unittest.main()
