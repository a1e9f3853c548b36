"""Peers that are not local wait on a slow authoriser while local requests
and players carry on: no work thread of the real binary waits for it."""
import http.client
import http.server
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lumen  # noqa: E402
import rtmp_client  # noqa: E402
from signal_ws import SignalClient  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SCALE = lumen.TIMEOUT_SCALE
# the authoriser's answer takes this long: within the client's wait for a
# reply (3 s), and the hook's time-out is longer
DELAY = 2
# more remote connections than the listeners have work threads, so that
# each of those threads would have one to wait for
REMOTE = 24
REMOTE_RTMP = 48
NS = lumen.NetNs("aw", 233)

# run inside the namespace: n RTMP plays at once; prints, per play, whether
# media came
REMOTE_PLAYS = r"""
import sys, threading
sys.path.insert(0, sys.argv[1])
import rtmp_client
host, port, n, wait = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
out = []
def one():
    try:
        c = rtmp_client.Client(port, host=host, timeout=wait)
        c.connect()
        c.play("cam")
        c.wait_for(lambda m: m[0] == 9, wait)
        out.append("media")
        c.close()
    except Exception as e:
        out.append(type(e).__name__)
ts = [threading.Thread(target=one) for _ in range(n)]
for t in ts: t.start()
for t in ts: t.join(wait * 3)
print(" ".join(out))
"""


class SlowAuth:
    """Allows everything, DELAY seconds after each question."""

    def __init__(self):
        count = self.count = [0]
        answered = [0]
        # per question, the answers given before it came
        seen = self.seen = []

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                count[0] += 1
                seen.append(answered[0])
                time.sleep(DELAY)
                answered[0] += 1
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class RtmpGapMeter(threading.Thread):
    """A local RTMP player; the longest silence between its media messages."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.client = rtmp_client.Client(port, timeout=5)
        self.client.connect()
        self.client.play("cam")
        self.frames = 0
        self.gap = 0.0
        self.measuring = False
        self.done = threading.Event()

    def run(self):
        last = time.monotonic()
        while not self.done.is_set():
            try:
                m = self.client.message()
            except (OSError, ConnectionError):
                return
            now = time.monotonic()
            if m[0] in (8, 9):
                if self.measuring:
                    self.gap = max(self.gap, now - last)
                self.frames += 1
                last = now

    def stop(self):
        self.done.set()
        self.client.close()
        self.join(5)


class GapMeter(threading.Thread):
    """Reads a stream from a socket; the longest silence between reads."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock = sock
        self.bytes = 0
        self.gap = 0.0
        self.measuring = False
        self.done = threading.Event()

    def run(self):
        last = time.monotonic()
        self.sock.settimeout(1)
        while not self.done.is_set():
            try:
                got = self.sock.recv(65536)
            except socket.timeout:
                got = None
            except OSError:
                return
            if got == b"":
                return
            now = time.monotonic()
            if self.measuring:
                self.gap = max(self.gap, now - last)
            if got:
                self.bytes += len(got)
                last = now

    def stop(self):
        self.done.set()
        self.join(5)
        self.sock.close()


def encoder(port, name, seconds):
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-v", "error", "-re",
         "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-b:v", "300k",
         "-c:a", "aac", "-t", str(seconds), "-f", "flv", f"rtmp://127.0.0.1:{port}/live/{name}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def flv_player(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    return s


@unittest.skipUnless(os.geteuid() == 0, "needs root for a network namespace")
class AuthWait(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = NS.up()
        if why:
            raise unittest.SkipTest(why)

    @classmethod
    def tearDownClass(cls):
        NS.down()

    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.auth = SlowAuth()
        self.addCleanup(self.auth.close)
        self.wd.write_config(extra=f'<authurl timeout="{(DELAY + 3) * 1000}">'
                                   f"http://127.0.0.1:{self.auth.port}/check</authurl>")
        self.server = lumen.Server(self.wd)
        self.addCleanup(self.server.stop)
        self.assertTrue(self.server.wait_started(20), self.wd.log_text())
        self.enc = encoder(self.wd.ports["rtmp"], "cam", 40)
        self.addCleanup(lumen.stop_process, self.enc)
        self.assertTrue(self.server.wait_log(r"cam", 15), self.wd.log_text())

    def local_player(self):
        """A local HTTP-FLV player whose bytes already flow."""
        port = self.wd.ports["http"]
        for _ in range(int(50 * SCALE)):
            m = GapMeter(flv_player(port, "/live/cam.flv"))
            m.start()
            if lumen.wait_until(lambda: m.bytes > 20000, 2):
                self.addCleanup(m.stop)
                return m
            m.stop()
        self.fail("the local player got no stream:\n" + self.wd.log_text()[-3000:])

    def remote_crowd(self, urls):
        """Every url at once from the namespace, one connection each."""
        return subprocess.Popen(
            ["ip", "netns", "exec", NS.name, "curl", "-Z", "--parallel-max", str(len(urls)), "-s",
             "-m", str(int((DELAY * 3 + 6) * SCALE)), *sum((["-o", "/dev/null", "-w", "%{http_code}\\n", u]
                                                         for u in urls), [])],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)

    def test_remote_asks_leave_local_requests_and_players_flowing(self):
        player = self.local_player()
        base = f"http://{NS.host_ip}:{self.wd.ports['http']}"
        paths = ["/api/status", "/live/cam.flv", "/live/cam.m3u8"]
        crowd = self.remote_crowd([base + paths[i % 3] for i in range(REMOTE)])
        self.addCleanup(crowd.kill)
        player.measuring = True
        slowest = 0.0
        end = time.monotonic() + DELAY * 2
        while time.monotonic() < end:
            t0 = time.monotonic()
            c = http.client.HTTPConnection("127.0.0.1", self.wd.ports["http"], timeout=15)
            c.request("GET", "/api/status")
            status = c.getresponse().status
            c.close()
            slowest = max(slowest, time.monotonic() - t0)
            self.assertEqual(status, 200)
            time.sleep(0.1)
        player.measuring = False
        out, _ = crowd.communicate(timeout=(DELAY * 3 + 20) * SCALE)
        codes = out.split()
        self.assertGreater(self.auth.count[0], 0)
        self.assertLess(slowest, 0.5 * SCALE, "a local /api/status waited on the authoriser")
        self.assertLess(player.gap, 1.0 * SCALE, "the local player stalled")
        # every remote request was answered: allowed once the hook said so,
        # or refused at once past its address's share
        self.assertEqual(len(codes), REMOTE, out)
        self.assertNotIn("000", codes, out)

    def test_remote_rtmp_plays_waiting_on_the_hook_leave_a_local_player_flowing(self):
        port = self.wd.ports["rtmp"]
        player = None
        for _ in range(int(50 * SCALE)):
            player = RtmpGapMeter(port)
            player.start()
            if lumen.wait_until(lambda: player.frames > 25, 2):
                break
            player.stop()
            player = None
        self.assertIsNotNone(player, "the local RTMP player got no stream:\n" + self.wd.log_text()[-3000:])
        self.addCleanup(player.stop)
        wait = DELAY * 3 * SCALE
        crowd = subprocess.Popen(
            ["ip", "netns", "exec", NS.name, "/usr/bin/python3", "-c", REMOTE_PLAYS, HERE, NS.host_ip, str(port),
             str(REMOTE_RTMP), str(wait)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(crowd.kill)
        player.measuring = True
        # local players that come meanwhile start at once
        slowest = 0.0
        end = time.monotonic() + DELAY * 2
        while time.monotonic() < end:
            t0 = time.monotonic()
            c = rtmp_client.Client(port, timeout=10)
            try:
                c.connect()
                c.play("cam")
                c.wait_for(lambda m: m[0] == 9, 10)
            finally:
                c.close()
            slowest = max(slowest, time.monotonic() - t0)
            time.sleep(0.1)
        out, err = crowd.communicate(timeout=wait * 4)
        player.measuring = False
        results = out.split()
        self.assertGreater(self.auth.count[0], 0, err)
        self.assertLess(slowest, 1.0 * SCALE, "a local RTMP play waited on the authoriser")
        self.assertLess(player.gap, 1.0 * SCALE, "the local RTMP player stalled")
        self.assertEqual(len(results), REMOTE_RTMP, out + err)
        # those the hook was asked for play once it allows them
        self.assertGreater(results.count("media"), 0, out + err)

    def test_signalling_logins_waiting_on_the_hook_leave_the_api_answering(self):
        # the hook is asked for every live login, local ones too
        port = self.wd.ports["http"]
        clients = []
        for i in range(REMOTE):
            c = SignalClient(port)
            self.addCleanup(c.close)
            c.send("login", {"name": f"g{i}", "room": f"r{i}", "password": "pw", "sex": 2, "create": True})
            clients.append(c)
        slowest = 0.0
        end = time.monotonic() + DELAY * 2
        while time.monotonic() < end:
            t0 = time.monotonic()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
            c.request("GET", "/api/status")
            self.assertEqual(c.getresponse().status, 200)
            c.close()
            slowest = max(slowest, time.monotonic() - t0)
            time.sleep(0.1)
        codes = [c.expect("login", timeout=DELAY * 3 * SCALE)["code"] for c in clients]
        self.assertLess(slowest, 0.5 * SCALE, "a local /api/status waited on the authoriser")
        # allowed once the hook said so, or refused at once past the address's share
        self.assertEqual(set(codes) - {"0", "auth failed"}, set(), codes)
        self.assertIn("0", codes)

    def test_srt_callers_are_asked_for_at_once(self):
        # one thread serves every SRT socket, and every caller is asked, local
        # ones too: a question waits for no answer to the one before it
        n = 6
        first = len(self.auth.seen)
        callers = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "srt_callers.py"), str(self.wd.ports["srt"]), "wait", str(n)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(callers.kill)
        lumen.wait_until(lambda: len(self.auth.seen) >= first + n, (DELAY * n + 10) * SCALE)
        out, _ = callers.communicate("close\n", timeout=30 * SCALE)
        self.assertIn(f"connected {n}", out)
        seen = self.auth.seen[first:]
        self.assertEqual(len(seen), n, seen)
        self.assertEqual([answered for answered in seen], [seen[0]] * n,
                         "a caller's question waited for the answer to another")

if __name__ == "__main__":
    unittest.main(verbosity=2)
