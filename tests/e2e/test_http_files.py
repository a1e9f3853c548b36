"""Web files, downloads with ranges, uploads and recordings on the real binary."""
import hashlib
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


def curl(*args, timeout=20):
    """(status, body bytes, head text) of one curl call."""
    out = subprocess.run(["curl", "-s", "-D", "-", "--max-time", "15", *args],
                         capture_output=True, timeout=timeout)
    data = out.stdout
    cut = data.find(b"\r\n\r\n")
    head = data[:cut].decode(errors="replace") if cut >= 0 else ""
    body = data[cut + 4:] if cut >= 0 else b""
    status = head.split(" ", 2)[1] if head.startswith("HTTP/") else ""
    return status, body, head


def header(head, name):
    for line in head.split("\r\n"):
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return None


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        p = cls.wd.path
        for d in ("html", "vod", "ims", "rec/127.0.0.1/live/cam1"):
            os.makedirs(os.path.join(p, d), exist_ok=True)
        cls.index = b"<html><body>lumen</body></html>\n"
        with open(os.path.join(p, "html/index.html"), "wb") as f:
            f.write(cls.index)
        cls.blob = bytes((i * 7 + 3) % 256 for i in range(1000))
        with open(os.path.join(p, "vod/a.bin"), "wb") as f:
            f.write(cls.blob)
        with open(os.path.join(p, "rec/127.0.0.1/live/cam1/r.mp4"), "wb") as f:
            f.write(cls.blob)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                        "-t", "40", "-c:v", "mpeg4", "-movflags", "+faststart",
                        os.path.join(p, "vod/movie.mp4")], check=True, timeout=120)
        cls.wd.write_config()
        cls.server = lumen.Server(cls.wd)
        if not cls.server.wait_log("the http server ip", 10):
            cls.server.stop()
            raise RuntimeError(cls.wd.log_text() + cls.server.output)
        cls.base = "http://127.0.0.1:%d" % cls.wd.ports["http"]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.wd.cleanup()

    def test_web_home_and_not_modified(self):
        status, body, head = curl(self.base + "/")
        self.assertEqual("200", status)
        self.assertEqual(self.index, body)
        etag = header(head, "ETag")
        self.assertTrue(etag)
        status, body, _ = curl("-H", "If-None-Match: " + etag, self.base + "/index.html")
        self.assertEqual("304", status)
        self.assertEqual(b"", body)

    def test_download_ranges(self):
        status, body, head = curl(self.base + "/vod/a.bin")
        self.assertEqual(("200", self.blob), (status, body))
        self.assertEqual("bytes", header(head, "Accept-Ranges"))
        rows = [("bytes=0-499", "206", self.blob[:500], "bytes 0-499/1000"),
                ("bytes=-200", "206", self.blob[800:], "bytes 800-999/1000"),
                ("bytes=1000-", "416", b"", None),
                ("items=0-1", "400", b"", None),
                ("bytes=-", "400", b"", None),
                ("bytes=0-1,5-6", "501", b"", None)]
        for rng, code, want, content_range in rows:
            with self.subTest(range=rng):
                status, body, head = curl("-H", "Range: " + rng, self.base + "/vod/a.bin")
                self.assertEqual(code, status)
                self.assertEqual(want, body)
                self.assertEqual(content_range, header(head, "Content-Range"))
        status, body, _ = curl("-H", "Range: bytes=0-99", self.base + "/rec/live/cam1/r.mp4")
        self.assertEqual(("206", self.blob[:100]), (status, body))

    def test_upload_two_files(self):
        p = self.wd.path
        a, b = os.path.join(p, "up_a.txt"), os.path.join(p, "up_b.bin")
        with open(a, "wb") as f:
            f.write(b"first file\r\n")
        with open(b, "wb") as f:
            f.write(os.urandom(300000))
        for names in ([b"up_a.txt", b"b.bin"], [b"up_a(1).txt", b"b(1).bin"]):
            status, body, _ = curl("-F", "f1=@" + a, "-F", "f2=@" + b + ";filename=../../b.bin",
                                   self.base + "/vod/movies")
            self.assertEqual("200", status)
            self.assertEqual(b"\r\n".join(names) + b"\r\n", body)
        with open(os.path.join(p, "vod/movies/b(1).bin"), "rb") as f, open(b, "rb") as g:
            self.assertEqual(g.read(), f.read())
        self.assertFalse(os.path.exists(os.path.join(p, "b.bin")))

    def test_file_paths_are_served_not_501(self):
        for path in ("/", "/vod/a.bin", "/rec/live/cam1/r.mp4", "/rec/live/cam1"):
            with self.subTest(path=path):
                self.assertNotEqual("501", curl(self.base + path)[0])

    def test_large_upload_keeps_its_digest(self):
        src = os.path.join(self.wd.path, "big.bin")
        digest = hashlib.sha256()
        with open(src, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(200):
                piece = bytes([i]) + block[1:]
                digest.update(piece)
                f.write(piece)
        self.addCleanup(os.remove, src)
        status, body, _ = curl("-F", "f=@" + src, self.base + "/vod/big", timeout=120)
        self.assertEqual(("200", b"big.bin\r\n"), (status, body))
        stored = os.path.join(self.wd.path, "vod/big/big.bin")
        self.addCleanup(os.remove, stored)
        got = hashlib.sha256()
        with open(stored, "rb") as f:
            for piece in iter(lambda: f.read(1 << 20), b""):
                got.update(piece)
        self.assertEqual(digest.hexdigest(), got.hexdigest())
        # its tail back through the file pump, from beyond 128 MiB
        status, body, _ = curl("-H", "Range: bytes=-4194304", self.base + "/vod/big/big.bin")
        self.assertEqual("206", status)
        self.assertEqual(b"".join(bytes([i]) + block[1:] for i in range(196, 200)), body)

    def test_traversal_refused(self):
        status, body, _ = curl("--path-as-is", self.base + "/vod/../config.xml")
        self.assertNotEqual("200", status)
        self.assertNotIn(b"<config>", body)
        status, _, _ = curl("-H", "Host: ..", self.base + "/rec/")
        self.assertEqual("400", status)
        status, body, _ = curl("-H", "Host: ..", self.base + "/rec/live")
        self.assertEqual("400", status)

    def test_ffmpeg_seeks_over_http(self):
        out = subprocess.run(["ffmpeg", "-v", "error", "-ss", "30", "-i", self.base + "/vod/movie.mp4",
                              "-t", "2", "-f", "null", "-"], capture_output=True, timeout=60)
        self.assertEqual(0, out.returncode, out.stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
