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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SCALE = lumen.TIMEOUT_SCALE
# the authoriser's answer takes this long; the hook's time-out is longer
DELAY = 3
# more remote connections than the listeners have work threads
REMOTE = 24
NS = lumen.NetNs("aw", 233)


class SlowAuth:
    """Allows everything, DELAY seconds after each question."""

    def __init__(self):
        count = self.count = [0]

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                count[0] += 1
                time.sleep(DELAY)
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
             "-m", str(int((DELAY * 3) * SCALE)), *sum((["-o", "/dev/null", "-w", "%{http_code}\\n", u]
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
        out, _ = crowd.communicate(timeout=DELAY * 4 * SCALE)
        codes = out.split()
        self.assertGreater(self.auth.count[0], 0)
        self.assertLess(slowest, 0.5 * SCALE, "a local /api/status waited on the authoriser")
        self.assertLess(player.gap, 1.0 * SCALE, "the local player stalled")
        # every remote request was answered: allowed once the hook said so,
        # or refused at once past its address's share
        self.assertEqual(len(codes), REMOTE, out)
        self.assertNotIn("000", codes, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
