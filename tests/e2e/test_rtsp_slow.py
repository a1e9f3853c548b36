"""A TCP player of an RTSP-published stream that stops reading: with
sock/tcpsendcache lowered the server drops its relayed packets instead of
queueing them, its memory stays flat, a second player misses nothing, and
when the slow one reads again it gets video from a key frame without asking."""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import rss_kb  # noqa: E402
import rtsp_raw as raw  # noqa: E402
from rtsp_raw import SCALE, Base, stop  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

STALL = 10
SEND_CACHE_KIB = 256


def video_gaps(frames, channel=0):
    """Indices of video packets after which the sequence jumps."""
    seqs = [raw.seq_of(p) for ch, p in frames if ch == channel]
    return [i for i in range(1, len(seqs)) if (seqs[i] - seqs[i - 1]) & 0xffff != 1], seqs


class SlowRelayPlayer(Base):
    # the stall is to show drops and the rejoin, not the idle close
    EXTRA_RTSP = "<maxidle>60</maxidle>"
    EXTRA = (f"<sock><tcpsendcache>{SEND_CACHE_KIB}</tcpsendcache><socksend>16</socksend><sockrecv>64</sockrecv></sock>")

    @classmethod
    def setUpClass(cls):
        # AddressSanitizer keeps freed blocks for a while; a small quarantine
        # lets the server's memory show its queues instead
        if lumen.SANITIZER == "address":
            os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=2").lstrip(":")
        super().setUpClass()

    def player(self, url, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.connect(("127.0.0.1", self.port))
        c = raw.Conn(self.port, sock=s)
        self.addCleanup(c.close)
        self.assertEqual(c.request("DESCRIBE", url).status, 200)
        v = c.request("SETUP", url + "/streamid=0", [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(v.status, 200)
        a = c.request("SETUP", url + "/streamid=1", [("Transport", "RTP/AVP/TCP;unicast;interleaved=2-3")])
        self.assertEqual(a.status, 200)
        self.assertEqual(c.request("PLAY", url, [("Session", v.get("Session"))]).status, 200)
        return c

    def test_stalled_player_is_dropped_and_rejoins_at_a_key_frame(self):
        # about 12 Mbit/s: a queue without bound would grow by 15 MB in the
        # stall. Four GOPs looped: encoding the whole stream at this size
        # outlasts its time limit on a busy machine.
        src = self.file("big.mp4", ["-s", "1280x720", "-preset", "ultrafast", "-b:v", "12M", "-maxrate", "12M",
                                    "-bufsize", "4M", "-x264-params", "nal-hrd=cbr", "-c:a", "aac"], 4)
        p, url = self.publish(src, "slow", "tcp", 40, loop=True)
        self.addCleanup(stop, p)
        # its kernel buffer holds seconds of the stream: a reader held up a
        # moment on a busy machine does not fill its socket
        steady = self.player(url, rcvbuf=4 << 20)
        stop_flag = []
        # parsed only at the end: a reader that parses as it goes falls
        # behind on a busy machine while the slow one catches up beside it,
        # and is rightly dropped
        t = threading.Thread(target=steady.collect, args=(60 * SCALE, lambda: stop_flag), daemon=True)
        t.start()
        slow = self.player(url, rcvbuf=4096)
        slow.collect(1)
        pid = self.server.proc.pid
        time.sleep(2)
        rss_before = rss_kb(pid)
        # the slow player reads nothing for a while
        time.sleep(STALL)
        rss_after = rss_kb(pid)
        got_before = len(slow.frames)
        slow.collect(4 * SCALE)
        stop_flag.append(1)
        t.join()

        self.assertLess(rss_after - rss_before, 8 * 1024 * lumen.RSS_SCALE, (rss_before, rss_after))
        gaps, seqs = video_gaps(steady.frames)
        self.assertGreater(len(seqs), 500)
        self.assertEqual(gaps, [], "the steady player lost packets")
        after = slow.frames[got_before:]
        gaps, seqs = video_gaps(slow.frames)
        self.assertTrue(gaps, "the stalled player lost nothing: the test did not congest it")
        video = [pl for ch, pl in slow.frames if ch == 0]
        for g in gaps:
            self.assertTrue(raw.is_key_start(video[g]), f"packet after a gap at {g} does not start a key frame")
        self.assertTrue(any(ch == 0 for ch, _ in after), "no video after the stall")
        self.assertTrue(self.server.proc.poll() is None)


if __name__ == "__main__":
    unittest.main()
