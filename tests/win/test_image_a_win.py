"""The Windows image against Linux peers, part A: one lumen_castd.exe
started with `start` under wine in a temporary directory serves

  - curl over HTTPS (a certificate made here with openssl): static files,
    byte-exact;
  - ffmpeg publishing over RTSP (interleaved TCP), read back by ffprobe over
    RTSP (TCP and UDP) and RTMP;
  - ffmpeg publishing MPEG-TS over SRT, read back by ffprobe over RTMP and
    SRT;
  - the IM clients moving a 5 MB file both ways over TCP and over UDP, and
    eight downloads of it at once.

    /usr/bin/python3 tests/win/test_image_a_win.py BUILD_WIN/lumen_castd.exe

Given a Linux lumen_castd instead, the same checks run against it: where a
check fails under wine, that tells our Windows code from the rest."""
import hashlib
import os
import random
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None

import lumen  # noqa: E402
import test_im_file as imf  # noqa: E402  (its TCP and UDP file clients)
from rtsp_raw import run, start, stop, streams  # noqa: E402

WINDOWS = bool(PROGRAM) and PROGRAM.lower().endswith(".exe")
if WINDOWS:
    import winlumen  # noqa: E402
elif PROGRAM:
    lumen.BINARY = PROGRAM

BIG = 5 * 1024 * 1024 + 123


def sha(data):
    return hashlib.sha256(data).hexdigest()


def av(found):
    return (found.get("video", {}).get("codec_name"), found.get("audio", {}).get("codec_name"))


def lavfi(seconds):
    """ffmpeg's arguments of a short H.264 + AAC test stream, in real time."""
    return ["ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(seconds),
            "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-ac", "2"]


class ImageA(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        p = cls.wd.path
        for d in ("html", "ims/d"):
            os.makedirs(os.path.join(p, d), exist_ok=True)
        # binary content with every byte value and CR LF pairs: a text-mode
        # read or a short write on the way shows as a different digest
        # and one larger than any socket buffer, so TLS output waits for the peer
        cls.pages = {"/": b"<html><body>lumen</body></html>\r\n",
                     "/blob.bin": random.Random(26).randbytes(4 * 1024 * 1024) + b"\r\n\n\r" + bytes(range(256))}
        for path, name in (("/", "index.html"), ("/blob.bin", "blob.bin")):
            with open(os.path.join(p, "html", name), "wb") as f:
                f.write(cls.pages[path])
        cls.data = random.Random(25).randbytes(BIG)
        with open(os.path.join(p, "ims", "d", "big.bin"), "wb") as f:
            f.write(cls.data)
        # relative names: the program's working directory is its own
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", os.path.join(p, "k.pem"),
                        "-out", os.path.join(p, "c.pem")], check=True, capture_output=True, timeout=60)
        # RTSP players over UDP take their ports from a range of their own
        cls.rtp = lumen.claim_rtp_range()
        cls.wd.write_config(http_ssl=True, extra=lumen.rtp_config(cls.rtp) +
                            "<ssl><serverkey>k.pem</serverkey><servercert>c.pem</servercert></ssl>")
        cls.server = cls.launch()

    @classmethod
    def launch(cls):
        if WINDOWS:
            server = winlumen.WinServer(PROGRAM, cls.wd)
            up = server.wait_listening(("rtmp", "http", "https", "rtsp", "im"), 90)
        else:
            server = lumen.Server(cls.wd)
        # every service is up once the IM service, the last, says so
        if not (server.wait_log(r"the ims server (ip|disable|start failed)", 30) and (not WINDOWS or up)):
            server.stop()
            cls.wd.cleanup()
            raise AssertionError("server did not start:\n" + cls.wd.log_text()[-3000:])
        return server

    @classmethod
    def tearDownClass(cls):
        alive = cls.server.running() if WINDOWS else cls.server.proc.poll() is None
        try:
            cls.server.stop()
        finally:
            lumen.release_rtp_range(cls.rtp)
            if WINDOWS:
                cls.wd.cleanup()
            else:
                lumen.kill_leftovers(cls.wd)
        if not alive:
            raise AssertionError("the server ended while its peers used it")

    def log(self):
        return self.wd.log_text()[-4000:]

    def test_https_static_files_byte_exact(self):
        # verified against the test certificate: the configured one is served
        port = self.wd.ports["https"]
        for path, page in self.pages.items():
            with self.subTest(path=path):
                r = subprocess.run(["curl", "-sS", "--cacert", os.path.join(self.wd.path, "c.pem"), "--resolve",
                                    f"localhost:{port}:127.0.0.1", "--max-time", "30", "-w", "%{http_code}",
                                    "-o", "-", f"https://localhost:{port}{path}"],
                                   capture_output=True, timeout=40, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace") + self.log())
                body, status = r.stdout[:-3], r.stdout[-3:]
                self.assertEqual(status, b"200")
                self.assertEqual((len(body), sha(body)), (len(page), sha(page)))

    def published(self, url, transport=None):
        """ffprobe's view of a stream once it shows both tracks (bounded)."""
        found, text = {}, ""
        for _ in range(10):
            found, text = streams(url, transport)
            if av(found) == ("h264", "aac"):
                break
        return found, text

    def frames(self, url, name, transport=None):
        """Video frames of 4 s copied from the stream, decoded: media flows,
        not only the description."""
        out = os.path.join(self.wd.path, name + ".mp4")
        cmd = ["ffmpeg", "-v", "error", "-y"] + (["-rtsp_transport", transport] if transport else [])
        rc, _, err = run(cmd + ["-i", url, "-c", "copy", "-t", "4", out], 30)
        self.assertEqual(rc, 0, err + self.log())
        rc, o, err = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", out], 30)
        self.assertEqual(rc, 0, err)
        return int(o.strip() or 0)

    def test_rtsp_publish_over_tcp_read_back_over_rtsp_and_rtmp(self):
        url = f"rtsp://127.0.0.1:{self.wd.ports['rtsp']}/live/rtsp1"
        p = start(lavfi(20) + ["-f", "rtsp", "-rtsp_transport", "tcp", url], 40)
        try:
            for name, target, transport in (("rtsp-tcp", url, "tcp"), ("rtsp-udp", url, "udp"),
                                            ("rtmp", f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/rtsp1", None)):
                with self.subTest(read=name):
                    found, text = self.published(target, transport)
                    self.assertEqual(av(found), ("h264", "aac"), text + self.log())
                    self.assertEqual((found["video"]["width"], found["video"]["height"]), ("320", "240"))
            # 25 frames a second; the copy starts at a key frame, one a second
            self.assertGreater(self.frames(url, "rtsp1", "tcp"), 50)
            self.assertIsNone(p.poll(), p.stderr.read().decode(errors="replace") if p.poll() is not None else "")
        finally:
            stop(p)

    def test_srt_mpegts_publish_read_back_over_rtmp_and_srt(self):
        url = f"srt://127.0.0.1:{self.wd.ports['srt']}?streamid=live/srt1,m=publisher"
        p = start(lavfi(20) + ["-f", "mpegts", url], 40)
        try:
            for name, target in (("rtmp", f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/srt1"),
                                 ("srt", f"srt://127.0.0.1:{self.wd.ports['srt']}?streamid=live/srt1,m=player")):
                with self.subTest(read=name):
                    found, text = self.published(target)
                    self.assertEqual(av(found), ("h264", "aac"), text + self.log())
                    self.assertEqual((found["video"]["width"], found["video"]["height"]), ("320", "240"))
            self.assertGreater(self.frames(f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/srt1", "srt1"), 50)
            self.assertIsNone(p.poll(), p.stderr.read().decode(errors="replace") if p.poll() is not None else "")
        finally:
            stop(p)

    def test_im_file_both_ways_over_tcp_and_udp(self):
        port = self.wd.ports["im"]
        for name, client, fid in (("tcp", imf.Tcp, 1), ("udp", imf.Udp, 3)):
            with self.subTest(transport=name):
                c = client(port)
                try:
                    self.assertEqual(sha(c.download("d/big.bin", fid=fid)), sha(self.data))
                    c.upload(f"up/{name}.bin", self.data, fid=fid + 1)
                finally:
                    c.close()
                with open(os.path.join(self.wd.path, "ims", "up", f"{name}.bin"), "rb") as f:
                    self.assertEqual(sha(f.read()), sha(self.data))

    def test_im_downloads_at_once_over_tcp_and_udp(self):
        # bursts of several UDP senders fill the socket's buffer: a datagram
        # it refuses must count as lost, not end the transfer
        self.assertEqual(imf.downloads_at_once(self.wd.ports["im"], 8, 150), [sha(self.data)] * 8, self.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
