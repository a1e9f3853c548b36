"""SRT connections on the real binary: refused publishers and stream ids,
the authorisation host, players that talk back or stop answering."""
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import ts_check  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

from test_srt_ingest import SCALE, AuthServer, Base, ffmpeg_source, probe, srt_url, streams_of, without_sdt  # noqa: E402,E501


class Refusals(Base):
    def test_second_publisher_is_closed_while_the_first_goes_on(self):
        self.start()
        self.publish("live/s1,m=publisher", 20)
        self.assertTrue(self.wait_log(r"srt-manager add publisher\(.*live/s1\)!"))
        self.play_to("live/s1,m=player", self.path("a.ts"))
        self.assertTrue(lumen.wait_until(lambda: self.size("a.ts") > 50000, 10 * SCALE))
        second = self.publish("live/s1,m=publisher", 20)
        self.assertTrue(self.wait_log(r"srt-manager has exist publisher\(obj: .*, url: srt://.*/live/s1\)!"))
        self.assertIsNotNone(lumen.wait_until(lambda: second.poll() is not None, 10 * SCALE) or None)
        grown = self.size("a.ts")
        self.assertTrue(lumen.wait_until(lambda: self.size("a.ts") > grown + 50000, 10 * SCALE))
        self.assertEqual(len(re.findall(r"srt-manager add publisher\(", self.wd.log_text())), 1)
        self.assertTrue(streams_of(probe(f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/s1")))

    def test_refused_stream_ids_are_logged_with_the_reason_masked(self):
        self.start()
        cases = [  # stream id, the line it gets
            ("live/s1,m=publish,token=secret7", "live/s1,m=publish,token=***), role must publisher or player"),
            ("live/s2", "live/s2), no role"),
            ("a/b/live/s3,m=player", "a/b/live/s3,m=player), address must be [host:port/]app/stream"),
            # not a host: it would become the hub stream's
            ("../x/s4,m=publisher", "../x/s4,m=publisher), bad host, app or stream name"),
            ("./x/s5,m=player,token=secret7", "./x/s5,m=player,token=***), bad host, app or stream name"),
            ("live/..,m=player", "live/..,m=player), bad host, app or stream name"),
        ]
        callers = [self.publish(streamid, 8) for streamid, _ in cases]
        for _, line in cases:
            self.assertTrue(self.wait_log(re.escape("srt client bad url(" + line)), line)
        for p in callers:
            self.assertTrue(lumen.wait_until(lambda: p.poll() is not None, 15 * SCALE))
        log = self.wd.log_text()
        self.assertNotIn("secret7", log)
        self.assertNotIn("srt-manager add", log)
        self.assertNotIn("rtmp-manager add", log)

    def test_player_of_a_stream_without_srt_output_is_closed_at_once(self):
        # rtmp/hassrt off, as shipped: the hub never feeds an RTMP stream to SRT
        self.start()
        rtmp = self.wd.ports["rtmp"]
        self.spawn(ffmpeg_source(30) + ["-f", "flv", f"rtmp://127.0.0.1:{rtmp}/live/s1"])
        self.assertTrue(self.wait_log(r"rtmp-manager add publisher\(.*live/s1\)!"))
        for player in (["ffprobe", "-v", "error", srt_url(self.port, "live/s1,m=player")],
                       ["srt-live-transmit", "-q", "-a:no", srt_url(self.port, "live/s1,m=player"), "file://con"]):
            with self.subTest(player=player[0]):
                p = self.spawn(player)
                self.assertTrue(lumen.wait_until(lambda: p.poll() is not None, 5 * SCALE), "still waiting")
        self.assertTrue(self.wait_log(re.escape("live/s1) failed( no srt output )!")))
        self.assertIsNone(re.search(r"srt-manager add player\([^)]*\)!", self.wd.log_text()))

    def test_authorisation_host_is_asked_and_a_refusal_closes(self):
        for status in (200, 403):
            with self.subTest(status=status):
                auth = AuthServer(status)
                self.wd.cleanup()
                self.wd = lumen.WorkDir()
                try:
                    self.start(extra=f"<authurl>http://127.0.0.1:{auth.port}/check</authurl>")
                    pub = self.publish("live/s1,m=publisher,a=1,b=2", 8)
                    self.assertTrue(lumen.wait_until(lambda: auth.lines, 10 * SCALE))
                    self.assertEqual(auth.lines[0], "/check/live/s1?a=1&b=2&type=srt&role=publisher")
                    if status == 200:
                        self.assertTrue(self.wait_log(r"srt-manager add publisher\("))
                    else:
                        self.assertTrue(lumen.wait_until(lambda: pub.poll() is not None, 15 * SCALE))
                        self.assertNotIn("srt-manager add", self.wd.log_text())
                finally:
                    for p in self.procs:
                        if p.poll() is None:
                            p.kill()
                        p.wait(timeout=10)
                    self.procs = []
                    self.srv.stop()
                    self.srv = None
                    auth.close()


class TalkingPlayer(Base):
    def test_data_a_player_sends_is_read_and_dropped(self):
        self.start(srt="<hasrtmp>false</hasrtmp>")
        self.publish("live/s1,m=publisher", 20, audio=False)
        self.assertTrue(self.wait_log(r"srt-manager add publisher\("))
        self.play_to("live/s1,m=player", self.path("p.ts"))
        # a "player" that sends a stream of its own at the server
        udp = lumen.free_port()
        self.addCleanup(lumen.release_port, udp)
        self.spawn(["srt-live-transmit", "-q", f"udp://:{udp}", srt_url(self.port, "live/s1,m=player")])
        self.spawn(ffmpeg_source(20, audio=False) + ["-f", "mpegts", f"udp://127.0.0.1:{udp}?pkt_size=1316"])
        self.assertTrue(lumen.wait_until(
            lambda: self.wd.log_text().count("srt-manager add player(") == 2, 10 * SCALE))
        self.assertTrue(lumen.wait_until(lambda: self.size("p.ts") > 50000, 10 * SCALE))
        # unread, its data would keep the server's wait returning at once:
        # a core's worth of time
        t0, c0 = time.time(), lumen.cpu_seconds(self.srv.proc.pid)
        time.sleep(4)
        used = (lumen.cpu_seconds(self.srv.proc.pid) - c0) / (time.time() - t0)
        self.assertLess(used, 0.6 * SCALE)
        grown = self.size("p.ts")
        self.assertTrue(lumen.wait_until(lambda: self.size("p.ts") > grown + 50000, 10 * SCALE))
        self.assertEqual(self.wd.log_text().count("srt-manager delete player("), 0)


class IdlePlayer(Base):
    def test_stopped_player_is_dropped_the_other_continues(self):
        idle = 2
        self.start(srt=f"<maxidle>{idle}</maxidle>")
        self.publish("live/s1,m=publisher", 30, audio=False)
        self.assertTrue(self.wait_log(r"srt-manager add publisher\("))
        stopped = self.play_to("live/s1,m=player", self.path("stopped.ts"))
        self.assertTrue(self.wait_log(r"srt-manager add player\(obj: (0x[0-9a-f]+)"))
        first = re.search(r"srt-manager add player\(obj: (0x[0-9a-f]+)", self.wd.log_text()).group(1)
        self.play_to("live/s1,m=player", self.path("live.ts"))
        self.assertTrue(lumen.wait_until(lambda: self.size("live.ts") > 50000, 10 * SCALE))
        stopped.send_signal(signal.SIGSTOP)
        t0 = time.time()
        self.assertTrue(self.wait_log(re.escape(f"srt-manager delete player(obj: {first},"), idle + 8))
        self.assertLess(time.time() - t0, (idle + 8) * SCALE)
        self.assertEqual(self.wd.log_text().count("srt-manager delete player("), 1)
        grown = self.size("live.ts")
        self.assertTrue(lumen.wait_until(lambda: self.size("live.ts") > grown + 100000, 10 * SCALE))
        with open(self.path("live.ts"), "rb") as f:
            data = f.read()
        data = data[:len(data) - len(data) % 188]
        problems, _ = ts_check.check(without_sdt(data[data.find(b"\x47\x40\x00"):]))
        self.assertEqual([p for p in problems if "continuity" in p or "sync" in p], [])


if __name__ == "__main__":
    unittest.main()
