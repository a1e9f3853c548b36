"""GStreamer publishing and playing over RTSP on the real binary, and
RTSPS with a self-signed certificate."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import wait_until  # noqa: E402
from rtsp_raw import SCALE, Base, have_gst, run, start, stop, streams  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


@unittest.skipUnless(have_gst("rtspclientsink", "rtspsrc", "x264enc", "avdec_h264", "alawenc"), "GStreamer RTSP elements")
class GStreamer(Base):
    def gst_publish(self, name, protocols):
        url = f"rtsp://127.0.0.1:{self.port}/live/{name}"
        # a live source without an end: the stream lasts until the test has
        # played it and stops it (the bound only guards against a leak). The
        # pinned format keeps the SDP's parameter sets those of the stream:
        # without it the SDP names a first 4:4:4 negotiation the stream then
        # does not use, and the RTMP side, built from the SDP, fails to decode
        p = start(["gst-launch-1.0", "-e", "videotestsrc", "is-live=true", "!",
                   "video/x-raw,format=I420,width=320,height=240,framerate=25/1", "!",
                   "x264enc", "tune=zerolatency", "key-int-max=25", "!",
                   "rtspclientsink", "name=s", f"location={url}", f"protocols={protocols}",
                   "audiotestsrc", "is-live=true", "!", "audio/x-raw,rate=8000,channels=1", "!", "alawenc", "!", "s."], 150)
        ok = wait_until(lambda: "video" in streams(url, "tcp")[0] or p.poll() is not None, 15 * SCALE, 0.3)
        if not ok or p.poll() is not None:
            err = p.stderr.read().decode(errors="replace") if p.stderr else ""
            stop(p)
            self.fail(f"gst publisher of {name} not up: {err[-2000:]}")
        return p, url

    def test_rtspclientsink_publishes_and_rtspsrc_plays(self):
        for protocols in ("tcp", "udp"):
            name = "g_" + protocols
            p, url = self.gst_publish(name, protocols)
            try:
                with self.subTest(publish=protocols):
                    found, text = streams(url, "tcp")
                    self.assertEqual(found.get("video", {}).get("codec_name"), "h264", text)
                    self.assertEqual(found.get("audio", {}).get("codec_name"), "pcm_alaw", text)
                    found, text = streams(f"rtmp://127.0.0.1:{self.rtmp}/live/{name}")
                    self.assertEqual(found.get("video", {}).get("codec_name"), "h264", text)
                    self.assertEqual(found.get("audio", {}).get("codec_name"), "pcm_alaw", text)
                for play in ("tcp", "udp"):
                    with self.subTest(publish=protocols, play=play):
                        # 100 decoded frames reach the sink, which then ends the pipeline
                        rc, o, e = run(["gst-launch-1.0", "rtspsrc", f"location={url}", f"protocols={play}", "!",
                                        "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!", "fakesink",
                                        "num-buffers=100", "sync=false"], 30)
                        # the server's log tail too: a closed player shows why there
                        why = o[-2000:] + e[-2000:] + "\n--- server log:\n" + self.wd.log_text()[-4000:]
                        self.assertEqual(rc, 0, why)
                        self.assertNotIn("ERROR", o + e, why)
            finally:
                stop(p)


class Rtsps(unittest.TestCase):
    def test_rtsps_needs_key_and_cert_then_plays(self):
        cd = tempfile.mkdtemp(prefix="lumen-cert-")
        wd = lumen.WorkDir()
        try:
            wd.write_config()
            wd.write("config.xml", wd.read("config.xml").replace("<rtsp><ip></ip>", "<rtsp><ssl>true</ssl><ip></ip>"))
            s = lumen.Server(wd)
            self.assertEqual(s.wait_exit(20 * SCALE), 1)
            self.assertIn("the rtsps server must config key & cert.", wd.log_text())

            key, cert = os.path.join(cd, "key.pem"), os.path.join(cd, "cert.pem")
            rc, o, e = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-keyout", key, "-out", cert], 60)
            self.assertEqual(rc, 0, e)
            wd.write_config(extra=f"<ssl><serverkey>{key}</serverkey><servercert>{cert}</servercert></ssl>")
            wd.write("config.xml", wd.read("config.xml").replace("<rtsp><ip></ip>", "<rtsp><ssl>true</ssl><ip></ip>"))
            s = lumen.Server(wd)
            try:
                self.assertTrue(s.wait_log(r"the rtsp server ip", 10))
                src = os.path.join(wd.path, "av.mp4")
                rc, o, e = run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f",
                                "lavfi", "-i", "sine=frequency=440", "-t", "20", "-c:v", "libx264", "-g", "25",
                                "-pix_fmt", "yuv420p", "-c:a", "aac", src], 60)
                self.assertEqual(rc, 0, e)
                url = f"rtsps://127.0.0.1:{wd.ports['rtsp']}/live/s1"
                p = start(["ffmpeg", "-v", "error", "-re", "-i", src, "-c", "copy", "-f", "rtsp", "-tls_verify", "0",
                           url], 30)
                try:
                    ok = wait_until(lambda: "audio" in streams(url)[0] or p.poll() is not None, 15 * SCALE, 0.3)
                    found, text = streams(url)
                    self.assertTrue(ok and p.poll() is None, text)
                    self.assertEqual(found.get("video", {}).get("codec_name"), "h264", text)
                    self.assertEqual(found.get("audio", {}).get("codec_name"), "aac", text)
                finally:
                    stop(p)
            finally:
                s.stop()
        finally:
            wd.cleanup()
            shutil.rmtree(cd, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
