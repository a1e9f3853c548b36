"""RTMP publishers and RTSP publishers and players of other names starting
and stopping together for a while: the server keeps answering, and stops
cleanly (under the sanitizers: without a report)."""
import os
import random
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import rtsp_raw as raw  # noqa: E402
from rtsp_raw import SCALE, Base, stop, streams  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SECONDS = 15


class Churn(Base):
    def test_publishers_of_both_kinds_come_and_go(self):
        src = self.file("av.mp4", ["-c:a", "aac"], 5)
        end = time.time() + SECONDS
        errors = []

        def guard(fn):
            def body():
                try:
                    while time.time() < end:
                        fn()
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(repr(e))
            return body

        def rtmp_pub():
            name = f"m{random.randint(0, 2)}"
            p = subprocess.Popen(["timeout", "10", "ffmpeg", "-v", "quiet", "-re", "-i", src, "-t", "1.5", "-c", "copy",
                                  "-f", "flv", f"rtmp://127.0.0.1:{self.rtmp}/live/{name}"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            p.wait(15)

        def ffmpeg_rtsp():
            name = f"f{random.randint(0, 1)}"
            tr = random.choice(("tcp", "udp"))
            with lumen.rtsp_udp_ports(tr) as ports:
                p = subprocess.Popen(["timeout", "10", "ffmpeg", "-v", "quiet", "-re", "-i", src, "-t", "1.5", "-c",
                                      "copy", "-f", "rtsp", "-rtsp_transport", tr, *ports,
                                      f"rtsp://127.0.0.1:{self.port}/live/{name}"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                p.wait(15)

        def raw_rtsp():
            name = f"r{random.randint(0, 3)}"
            url = f"rtsp://127.0.0.1:{self.port}/live/{name}"
            c = raw.Conn(self.port)
            try:
                r = c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], raw.h264_sdp(True, 8))
                if r.status != 200:
                    return
                c.request("SETUP", url + "/streamid=0", [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")])
                c.request("SETUP", url + "/streamid=1", [("Transport", "RTP/AVP/TCP;unicast;interleaved=2-3")])
                c.request("RECORD", url)
                for i in range(random.randint(5, 40)):
                    c.send_frame(0, raw.idr_packet(i, i * 3600) if i % 10 == 0 else raw.slice_packet(i, i * 3600))
                    c.send_frame(2, raw.rtp(8, i, i * 320, 0x55, bytes(320)))
                    time.sleep(0.01)
            finally:
                c.close()

        def raw_player():
            name = random.choice(("r0", "r1", "r2", "r3", "f0", "f1", "m0"))
            url = f"rtsp://127.0.0.1:{self.port}/live/{name}"
            c = raw.Conn(self.port)
            try:
                if c.request("DESCRIBE", url).status != 200:
                    time.sleep(0.05)
                    return
                tr = random.choice(("RTP/AVP/TCP;unicast", "RTP/AVP/UDP;unicast;client_port=9100"))
                s = c.request("SETUP", url + "/streamid=0", [("Transport", tr)])
                c.request("PLAY", url, [("Session", s.get("Session") or "")])
                c.read_frames(random.random())
                if random.random() < 0.5:
                    c.request("TEARDOWN", url)
            except (OSError, ConnectionError):
                pass
            finally:
                c.close()

        workers = [rtmp_pub, rtmp_pub, ffmpeg_rtsp, raw_rtsp, raw_rtsp, raw_rtsp, raw_player, raw_player, raw_player]
        threads = [threading.Thread(target=guard(w), daemon=True) for w in workers]
        for t in threads:
            t.start()
        for t in threads:
            t.join(SECONDS + 30 * SCALE)
        self.assertFalse(any(t.is_alive() for t in threads), "a client hung")
        self.assertEqual(errors, [])
        self.assertIsNone(self.server.proc.poll())
        # still serving: a new stream publishes and probes
        p, url = self.publish(src, "after", "tcp", 5)
        try:
            self.assertIn("video", streams(url, "tcp")[0])
        finally:
            stop(p)
        c = raw.Conn(self.port)
        try:
            self.assertEqual(c.request("OPTIONS", url).status, 200)
        finally:
            c.close()


if __name__ == "__main__":
    unittest.main()
