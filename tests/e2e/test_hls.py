"""Live HLS on the real binary: an ffmpeg encoder publishes over RTMP; the
playlist, the segments, ffmpeg and hls.js in headless Chromium read it back."""
import json
import math
import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import player_deps  # noqa: E402
import ts_check  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

PLAYER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "player")


def http_settings(**kw):
    return "".join(f"<{k}>{v}</{k}>" for k, v in kw.items())


def start_server(wd, **http):
    """Server with extra settings inside <http>; returns the Server."""
    cfg = lumen.config_xml(wd.ports).replace("</http>", http_settings(**http) + "</http>", 1)
    wd.write("config.xml", cfg)
    srv = lumen.Server(wd)
    if not srv.wait_log("the http server ip", 10):
        srv.stop()
        raise AssertionError("server did not start: " + wd.log_text() + srv.output)
    return srv


def encoder(port, name, seconds, audio=("-c:a", "aac"), app="live", video=True):
    cmd = ["timeout", str(seconds + 20), "ffmpeg", "-v", "error", "-re"]
    if video:
        cmd += ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25"]
    cmd += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + ("8000" if "pcm" in audio[1] else "44100")]
    if video:
        cmd += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p"]
    cmd += [*audio]
    if "pcm" in audio[1]:
        cmd += ["-ar", "8000", "-ac", "1"]
    cmd += ["-t", str(seconds), "-f", "flv", f"rtmp://127.0.0.1:{port}/{app}/{name}"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def get(url, timeout=10):
    """(status, body, seconds taken)"""
    t0 = time.time()
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read(), time.time() - t0
    except urllib.error.HTTPError as e:
        return e.code, e.read(), time.time() - t0


def wait_for(fn, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.2)
    return None


PLAYLIST = re.compile(
    r"\A#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:(\d+)\n"
    r"#EXT-X-MEDIA-SEQUENCE:(\d+)\n((?:#EXTINF:[0-9.]+,\n[^\n]+\n)+)\Z")


def parse_playlist(text, stream, length):
    """The listed segments [(seconds, uri)], or a fault text."""
    m = PLAYLIST.match(text)
    if not m:
        return f"playlist text: {text!r}"
    target, seq = int(m.group(1)), int(m.group(2))
    lines = m.group(3).splitlines()
    entries = [(float(lines[i][8:-1]), lines[i + 1]) for i in range(0, len(lines), 2)]
    if len(entries) != length:
        return f"{len(entries)} entries"
    for k, (_, uri) in enumerate(entries):
        if uri != f"{stream}/{seq + k}.ts":
            return f"entry {k} is {uri}, sequence {seq}"
    if target != math.ceil(max(d for d, _ in entries) - 1e-9):
        return f"target {target} for {entries}"
    return entries


def play(url, kind, seconds):
    r = subprocess.run(["timeout", str(seconds + 60), "node", os.path.join(PLAYER_DIR, "play.js"), url, kind,
                        str(seconds)], cwd=PLAYER_DIR, stdin=subprocess.DEVNULL, capture_output=True)
    out = r.stdout.decode(errors="replace").strip().splitlines()
    try:
        return json.loads(out[-1])
    except (IndexError, ValueError):
        return {"ok": False, "errors": ["driver output: " + r.stdout.decode(errors="replace") +
                                        r.stderr.decode(errors="replace")]}


class LiveHls(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.srv = start_server(self.wd, hlsduration=1, hlssegment=3, hlslivecache=4)
        self.base = f"http://127.0.0.1:{self.wd.ports['http']}"
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            p.stdout.close()
        self.srv.stop()
        self.wd.cleanup()

    def live_dir(self, stream):
        return os.path.join(self.wd.path, "live", "127.0.0.1", stream)

    def test_playlist_segments_players_and_teardown(self):
        pub = encoder(self.wd.ports["rtmp"], "cam1", 45)
        self.procs.append(pub)
        url = self.base + "/live/cam1.m3u8"
        self.assertTrue(wait_for(lambda: get(url)[0] == 200, 20), "no playlist")

        results = {}

        def reader():
            r = subprocess.run(["timeout", "60", "ffmpeg", "-v", "error", "-i", url, "-t", "30", "-f", "null", "-"],
                               stdin=subprocess.DEVNULL, capture_output=True)
            results["ffmpeg"] = (r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace"))

        def browser():
            if not player_deps.ready():
                results["player"] = {"ok": False, "errors": ["npm ci failed"]}
                return
            results["player"] = play(url, "hls", 20)

        threads = [threading.Thread(target=reader), threading.Thread(target=browser)]
        for t in threads:
            t.start()

        # every listed segment, fetched while the stream runs
        checked = {}
        deadline = time.time() + 30
        while time.time() < deadline:
            status, body, _ = get(url)
            self.assertEqual(status, 200)
            text = body.decode()
            entries = parse_playlist(text, "cam1", 3)
            self.assertIsInstance(entries, list, entries)
            for _, uri in entries:
                if uri in checked:
                    continue
                s, seg, _ = get(self.base + "/live/" + uri)
                if s != 200:
                    continue  # left the directory meanwhile
                problems, info = ts_check.check(seg)
                self.assertEqual(problems, [], uri)
                self.assertEqual(sorted(info["stream_types"].values()), [0x0F, 0x1B], uri)
                fv = info["first_video"]
                self.assertIsNotNone(fv, uri)
                self.assertTrue(fv["rai"], uri)
                self.assertTrue(ts_check.starts_with_idr(fv["es"]), uri)
                checked[uri] = len(seg)
            time.sleep(0.7)
        self.assertGreaterEqual(len(checked), 10)
        # the first frame as the reference decoder sees it
        status, seg, _ = get(self.base + "/live/" + parse_playlist(get(url)[1].decode(), "cam1", 3)[0][1])
        if status == 200:
            path = os.path.join(self.wd.path, "probe.ts")
            with open(path, "wb") as f:
                f.write(seg)
            r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame",
                                "-of", "csv=p=0", "-read_intervals", "%+#1", path], capture_output=True, timeout=20)
            self.assertEqual(r.stdout.decode().split()[:1], ["1"])

        for t in threads:
            t.join(timeout=120)
        rc, out = results["ffmpeg"]
        self.assertEqual((rc, out), (0, ""))
        player = results["player"]
        self.assertTrue(player.get("ok"), json.dumps(player))

        # a segment that does not exist: 404 after the wait
        status, _, took = get(self.base + "/live/cam1/999999.ts")
        self.assertEqual(status, 404)
        self.assertGreaterEqual(took, 1.5)

        pub.wait(timeout=60)
        gone = wait_for(lambda: not [n for n in os.listdir(self.live_dir("cam1"))
                                     if n.endswith(".ts") or n.endswith(".m3u8")], 15)
        self.assertTrue(gone, os.listdir(self.live_dir("cam1")))
        self.assertEqual(get(url)[0], 404)

    def test_head_of_the_playlist_has_no_body_on_a_kept_alive_connection(self):
        self.procs.append(encoder(self.wd.ports["rtmp"], "cam1", 15))
        self.assertTrue(wait_for(lambda: get(self.base + "/live/cam1.m3u8")[0] == 200, 20), "no playlist")
        port = self.wd.ports["http"]
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            buf = b""

            def reply():
                # one head and the body its Content-Length gives, from what has come
                nonlocal buf
                while b"\r\n\r\n" not in buf:
                    chunk = c.recv(65536)
                    self.assertTrue(chunk, buf)
                    buf += chunk
                head, _, buf = buf.partition(b"\r\n\r\n")
                return head.decode(errors="replace"), re.search(r"(?mi)^content-length: *(\d+)", head.decode()).group(1)

            for method in ("HEAD", "GET"):
                c.sendall(f"{method} /live/cam1.m3u8 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                head, length = reply()
                self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), (method, head, buf))
                self.assertIn("application/vnd.apple.mpegurl", head)
                self.assertGreater(int(length), 0)
                if method == "GET":
                    while len(buf) < int(length):
                        buf += c.recv(65536)
                    self.assertTrue(buf.startswith(b"#EXTM3U\n"), buf[:100])
                    self.assertEqual(len(buf), int(length))

    def test_g711_stream_types(self):
        # with video, and audio alone (cut at audio frames)
        cases = [("cama", "pcm_alaw", 0x90, True), ("camu", "pcm_mulaw", 0x91, False)]
        for name, codec, _, video in cases:
            self.procs.append(encoder(self.wd.ports["rtmp"], name, 12, audio=("-c:a", codec), video=video))
        for name, codec, st, video in cases:
            url = f"{self.base}/live/{name}.m3u8"
            self.assertTrue(wait_for(lambda: get(url)[0] == 200, 25), name)
            entries = parse_playlist(get(url)[1].decode(), name, 3)
            self.assertIsInstance(entries, list, entries)
            status, seg, _ = get(self.base + "/live/" + entries[-1][1])
            self.assertEqual(status, 200)
            problems, info = ts_check.check(seg)
            self.assertEqual(problems, [], name)
            self.assertEqual(sorted(info["stream_types"].values()), sorted([0x1B, st] if video else [st]), name)
            self.assertGreater(info["pes"], 3, name)

    def test_name_too_long_for_a_file_is_refused_at_publish_the_longest_plays(self):
        # the stream's directory under live/ takes the name whole
        longest, too_long = "n" * 255, "t" * 256
        refused = encoder(self.wd.ports["rtmp"], too_long, 30)
        self.procs.append(refused)
        self.procs.append(encoder(self.wd.ports["rtmp"], longest, 30))
        self.assertTrue(wait_for(lambda: get(f"{self.base}/live/{longest}.m3u8")[0] == 200, 20), "no playlist")
        self.assertIsNotNone(wait_for(lambda: refused.poll() is not None, 15), "the long name publishes")
        self.assertNotEqual(refused.returncode, 0)
        log = self.wd.log_text()
        self.assertRegex(log, r"rtmp-manager add publisher\(obj: 0x[0-9a-f]+, url: rtmp://[^ ]*/live/" + too_long +
                         r"\) refused, the stream name is too long for a file!")
        self.assertNotIn("create ts file", log)
        self.assertNotIn("/live/" + too_long + ")!", log)


if __name__ == "__main__":
    unittest.main()
