"""UDP ports another process holds are never shared with it, even when it
bound them with SO_REUSEPORT as another server would: the RTP pool passes
over a held pair and media reaches the next one, and a fixed UDP port held
elsewhere fails its service's start."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gb_ps  # noqa: E402
import lumen  # noqa: E402
import rtsp_raw as raw  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SCALE = lumen.TIMEOUT_SCALE
RANGE = 8
PLATFORM = "34020000002000000001"
DEVICE = "34020000001320000001"
REALM = "3402000000"
PASSWD = "12345678"
CHANNEL = "34020000001310000001"
GB_XML = f"""<?xml version="1.0" encoding="utf-8"?>
<gb28181><regtimeout>60</regtimeout><calltimeout>2</calltimeout>
<platforms><platform id="{PLATFORM}" name="cam" devid="{DEVICE}" realm="{REALM}" passwd="{PASSWD}"/></platforms>
</gb28181>
"""


def sharing_socket(port, host="0.0.0.0"):
    """A UDP socket bound the way a server that shares its ports binds."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind((host, port))
    s.settimeout(0.2)
    return s


def drained(sock):
    """The datagrams waiting on sock."""
    got = 0
    while True:
        try:
            sock.recv(2048)
            got += 1
        except (socket.timeout, BlockingIOError):
            return got


class PoolPassesOverHeldPair(unittest.TestCase):
    def test_rtsp_udp_publish_takes_the_next_pair_and_its_media_arrives(self):
        wd = lumen.WorkDir()
        self.addCleanup(wd.cleanup)
        base = lumen.claim_rtp_range(RANGE)
        self.addCleanup(lumen.release_rtp_range, base, RANGE)
        # the pool's first pair: its RTP port held by another "server"
        holder = sharing_socket(base)
        self.addCleanup(holder.close)
        wd.write_config(extra=f'<rtp min="{base}" max="{base + RANGE - 1}" que="2000"/>')
        server = lumen.Server(wd)
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_log(r"the rtsp server ip", 10 * SCALE), server.console()[-3000:])
        url = f"rtsp://127.0.0.1:{wd.ports['rtsp']}/live/held"

        pub = raw.Conn(wd.ports["rtsp"])
        self.addCleanup(pub.close)
        self.assertEqual(pub.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], raw.h264_sdp()).status, 200)
        local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        local.bind(("127.0.0.1", 0))
        self.addCleanup(local.close)
        lp = local.getsockname()[1]
        setup = pub.request("SETUP", url + "/streamid=0",
                            [("Transport", f"RTP/AVP/UDP;unicast;client_port={lp}-{lp + 1};mode=record")])
        self.assertEqual(setup.status, 200, setup.reason)
        self.assertTrue(setup.get("Transport").endswith(f";server_port={base + 2}-{base + 3}"), setup.get("Transport"))
        self.assertEqual(pub.request("RECORD", url, [("Session", setup.get("Session"))]).status, 200)

        play = raw.Conn(wd.ports["rtsp"])
        self.addCleanup(play.close)
        self.assertEqual(play.request("DESCRIBE", url, [("Accept", "application/sdp")]).status, 200)
        s2 = play.request("SETUP", url + "/streamid=0", [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        self.assertEqual(s2.status, 200, s2.reason)
        self.assertEqual(play.request("PLAY", url, [("Session", s2.get("Session"))]).status, 200)
        for i in range(30):
            local.sendto(raw.idr_packet(i, i * 3600), ("127.0.0.1", base + 2))
            time.sleep(0.02)
        frames = play.read_frames(5 * SCALE, lambda f: len(f) >= 10)
        self.assertGreaterEqual(len(frames), 10)
        # nothing of the channel went to the holder
        self.assertEqual(drained(holder), 0)

    def test_gb28181_channel_takes_the_next_pair_and_plays(self):
        wd = lumen.WorkDir()
        self.addCleanup(wd.cleanup)
        base = lumen.claim_rtp_range()
        self.addCleanup(lumen.release_rtp_range, base)
        holder = sharing_socket(base)
        self.addCleanup(holder.close)
        wd.write_config(extra="<nat><rtp>127.0.0.1</rtp></nat>" + lumen.rtp_config(base))
        wd.write("gb28181.xml", GB_XML)
        server = lumen.Server(wd)
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_log("the sip server ip", 10 * SCALE), server.console()[-3000:])
        dev = gb_ps.start_device(wd.ports["sip"], PLATFORM, DEVICE, REALM, PASSWD, CHANNEL,
                                 es=gb_ps.make_h264(size="320x240", seconds=4))
        self.assertIsNotNone(dev, "the device did not register")
        self.addCleanup(dev.stop)
        self.assertTrue(dev.invited.wait(15 * SCALE), "no INVITE")
        self.assertEqual(dev.media_to, ("127.0.0.1", base + 2))
        url = f"rtmp://127.0.0.1:{wd.ports['rtmp']}/live/{CHANNEL}"
        probed = None
        for _ in range(20):
            r = subprocess.run(["/usr/bin/ffprobe", "-v", "error", "-rw_timeout", "5000000", "-select_streams", "v",
                                "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30 * SCALE)
            probed = r.stdout.decode().strip() if r.returncode == 0 else None
            if probed:
                break
        self.assertEqual(probed, "h264,320,240")
        self.assertEqual(drained(holder), 0)


STOP_LINES = ["the rtmp server stop", "the http server stop", "the rtsp server stop",
              "the srt server stop", "the sip server stop"]


class FixedPortHeld(unittest.TestCase):
    CASES = [("srt", 3), ("sip", 4), ("im", 5)]  # service, services stopped before it

    def test_service_on_a_held_udp_port_fails_the_start(self):
        for name, stopped in self.CASES:
            with self.subTest(service=name):
                wd = lumen.WorkDir()
                try:
                    wd.write_config()
                    holder = sharing_socket(wd.ports[name])
                    s = lumen.Server(wd)
                    try:
                        rc = s.wait_exit(20 * SCALE)
                    except subprocess.TimeoutExpired:
                        rc = None  # it shares the port and runs on
                    finally:
                        s.stop()
                        holder.close()
                    self.assertEqual(rc, 1, s.output)
                    self.assertEqual([l for l in STOP_LINES if l in s.output], STOP_LINES[:stopped], s.output)
                finally:
                    wd.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
