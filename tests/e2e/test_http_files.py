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


class KilledUploads(unittest.TestCase):
    """kill -9 in the middle of uploads: after the restart nothing half-written
    is served, listed or kept."""

    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(lumen.kill_leftovers, self.wd)
        self.wd.write_config()

    def start(self, run=1):
        s = lumen.Server(self.wd)
        # the log keeps the earlier run's lines: this run's start is the run-th
        self.assertTrue(lumen.wait_until(lambda: self.wd.log_text().count("the ims server ip") >= run, 20),
                        self.wd.log_text()[-3000:])
        return s

    def test_kill_during_uploads_leaves_no_partial_file_and_no_spool(self):
        import socket
        import time
        s = self.start()
        port = self.wd.ports["http"]
        boundary = "b0und"
        head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n")
        total = 96 << 20  # over the in-memory limit: spooled
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        c.sendall((f"POST /ims/note/7 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                   f"Content-Length: {total}\r\n\r\n").encode() + head.encode())
        piece = b"x" * (1 << 20)
        for _ in range(8):
            c.sendall(piece)
        tmp = os.path.join(self.wd.path, "tmp")
        self.assertTrue(lumen.wait_until(lambda: os.path.isdir(tmp) and any(
            n.startswith(".cache") and os.path.getsize(os.path.join(tmp, n)) > (4 << 20) for n in os.listdir(tmp)), 10),
            "the body was not spooled")
        # what a kill while a finished body is written out, or an IM upload, leaves
        for rel in ("ims/note/7/.big.bin.upload-Ab12Cd", "ims/repo/.k9.bin.upload-YY7q4D",
                    "vod/.v.bin.upload-abcdef"):
            os.makedirs(os.path.dirname(os.path.join(self.wd.path, rel)), exist_ok=True)
            with open(os.path.join(self.wd.path, rel), "wb") as f:
                f.write(b"half")
        s.proc.kill()
        s.wait_exit(10)
        c.close()
        s = self.start(run=2)
        try:
            self.assertEqual([n for n in os.listdir(tmp) if n.startswith(".cache")], [])
            for rel in ("ims/note/7", "ims/repo", "vod"):
                d = os.path.join(self.wd.path, rel)
                self.assertEqual([n for n in os.listdir(d) if ".upload-" in n or n == "big.bin"], [], rel)
            base = f"http://127.0.0.1:{port}"
            for path in ("/ims/note/7/big.bin", "/ims/note/7/.big.bin.upload-Ab12Cd"):
                self.assertNotEqual(curl(base + path)[0], "200", path)
            # a finished upload still takes its name, and only then
            body = (head + "whole\r\n" + f"--{boundary}--\r\n").encode()
            status, out = self.post(base + "/ims/note/7", boundary, body)
            self.assertEqual((status, out), ("200", b"big.bin\r\n"))
            self.assertEqual(curl(base + "/ims/note/7/big.bin")[1], b"whole")
            self.assertEqual([n for n in os.listdir(os.path.join(self.wd.path, "ims/note/7"))], ["big.bin"])
        finally:
            s.stop()

    @staticmethod
    def post(url, boundary, body):
        out = subprocess.run(["curl", "-s", "-D", "-", "--max-time", "15", "-H",
                              f"Content-Type: multipart/form-data; boundary={boundary}", "--data-binary", "@-", url],
                             input=body, capture_output=True, timeout=20)
        data = out.stdout
        cut = data.find(b"\r\n\r\n")
        head = data[:cut].decode(errors="replace")
        return head.split(" ", 2)[1], data[cut + 4:]


if __name__ == "__main__":
    unittest.main()
