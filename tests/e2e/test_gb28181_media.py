"""GB28181 channel media from a Python device (gb_ps.PsDevice): the PS
stream plays as live/<channel>, and a second source aiming at the same RTP
port (127.0.0.2, another picture size, the device's SSRC) changes nothing."""
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gb_ps  # noqa: E402
import lumen  # noqa: E402
from gb_ps import CHANNEL, DEVICE, PASSWD, PLATFORM, REALM  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

FFPROBE = "/usr/bin/ffprobe"

GB_XML = gb_ps.gb_xml()


class ChannelMedia(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.rtp = lumen.claim_rtp_range()
        self.wd.write_config(extra="<nat><rtp>127.0.0.1</rtp></nat>" + lumen.rtp_config(self.rtp))
        self.wd.write("gb28181.xml", GB_XML)
        self.srv = lumen.Server(self.wd)
        self.assertTrue(self.srv.wait_log("the sip server ip", 30), self.wd.log_text()[-2000:])
        self.dev = None
        self.url = f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/{CHANNEL}"

    def tearDown(self):
        if self.dev:
            self.dev.stop()
        self.srv.stop()
        lumen.release_rtp_range(self.rtp)
        self.wd.cleanup()

    def probe(self, url):
        r = subprocess.run([FFPROBE, "-v", "error", "-rw_timeout", "5000000", "-select_streams", "v",
                            "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        return r.stdout.decode().strip() if r.returncode == 0 else None

    def copy_and_decode(self, name):
        """A 3 s copy of the stream: (frame sizes seen, decoder complaints)."""
        out = os.path.join(self.wd.path, name)
        rc, err = gb_ps.copy_clip(self.url, out)
        self.assertEqual(rc, 0, err)
        sizes = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v", "-show_entries", "frame=width,height",
                                "-of", "csv=p=0", out], stdout=subprocess.PIPE, timeout=30).stdout.decode().split()
        return sizes, gb_ps.decode_clip(out)[1]

    def test_second_source_leaves_the_stream_unchanged(self):
        self.dev = gb_ps.start_device(self.wd.ports["sip"], PLATFORM, DEVICE, REALM, PASSWD, CHANNEL,
                                      es=gb_ps.make_h264(size="320x240", seconds=4))
        self.assertIsNotNone(self.dev, "the device did not register")
        self.assertTrue(self.dev.invited.wait(15 * lumen.TIMEOUT_SCALE), "no INVITE")
        probed = None
        for _ in range(20):
            probed = self.probe(self.url)
            if probed:
                break
        self.assertEqual(probed, "h264,320,240")

        # another picture size, the device's SSRC, from 127.0.0.2, to the channel's RTP port
        other = gb_ps.rtp_packets(gb_ps.make_h264(size="640x480", seconds=4), ssrc=0x1234)
        stop = threading.Event()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.2", 0))
        intruder = threading.Thread(target=gb_ps.send_rtp, args=(other, self.dev.media_to, stop, sock, 3),
                                    daemon=True)
        intruder.start()
        try:
            sizes, errors = self.copy_and_decode("during.flv")
        finally:
            stop.set()
            intruder.join(timeout=10)
            sock.close()
        self.assertGreater(len(sizes), 25)
        self.assertEqual(set(sizes), {"320,240"})
        self.assertEqual(errors, "")
        self.assertEqual(self.probe(self.url), "h264,320,240")

    def test_player_attached_before_media_decodes_from_its_first_frame(self):
        # the stream is there once the call is up; its media comes 2 s later
        self.dev = gb_ps.start_device(self.wd.ports["sip"], PLATFORM, DEVICE, REALM, PASSWD, CHANNEL,
                                      es=gb_ps.make_h264(size="320x240", seconds=4), media_delay=2.0)
        self.assertIsNotNone(self.dev, "the device did not register")
        self.assertTrue(self.dev.invited.wait(15 * lumen.TIMEOUT_SCALE), "no INVITE")
        out = os.path.join(self.wd.path, "first.flv")
        rc, err = gb_ps.copy_clip(self.url, out)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")
        self.assertEqual(gb_ps.decode_clip(out), (0, ""))
        # one picture a sample, the first a key frame
        r = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v", "-show_entries", "packet=flags",
                            "-of", "csv=p=0", out], stdout=subprocess.PIPE, timeout=30)
        flags = r.stdout.decode().split()
        self.assertGreater(len(flags), 25)
        self.assertTrue(flags[0].startswith("K"), flags[:3])


    def test_stray_first_datagram_does_not_take_the_channel(self):
        def stray(dst):
            # 16 bytes from another socket of the device's host, ahead of its media
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", 0))
                s.sendto(b"\x80\x60\x00\x01" + b"\x00" * 12, dst)
        self.dev = gb_ps.start_device(self.wd.ports["sip"], PLATFORM, DEVICE, REALM, PASSWD, CHANNEL,
                                      es=gb_ps.make_h264(size="320x240", seconds=4), before_media=stray)
        self.assertIsNotNone(self.dev, "the device did not register")
        self.assertTrue(self.dev.invited.wait(15 * lumen.TIMEOUT_SCALE), "no INVITE")
        probed = None
        for _ in range(5):
            probed = self.probe(self.url)
            if probed:
                break
        self.assertEqual(probed, "h264,320,240")
        sizes, errors = self.copy_and_decode("after.flv")
        self.assertGreater(len(sizes), 25)


    def test_h265_channel_is_logged_once_and_not_invited_every_few_seconds(self):
        self.dev = gb_ps.start_device(self.wd.ports["sip"], PLATFORM, DEVICE, REALM, PASSWD, CHANNEL,
                                      es=gb_ps.make_h264(size="320x240", seconds=4), video_type=gb_ps.VIDEO_H265)
        self.assertIsNotNone(self.dev, "the device did not register")
        self.assertTrue(self.dev.invited.wait(15 * lumen.TIMEOUT_SCALE), "no INVITE")
        self.assertTrue(self.srv.wait_log(r"sends H\.265 video \(stream type 0x24\) in PS, which is not carried",
                                          timeout=15))
        self.assertTrue(self.srv.wait_log(r"sip-manager delete application", timeout=10))
        # three passes later: still the one INVITE and the one line
        time.sleep(18)
        self.assertEqual(self.dev.invites, 1)
        self.assertEqual(self.wd.log_text().count("which is not carried"), 1)


if __name__ == "__main__":
    unittest.main()
