"""A flood of wrong signalling logins costs the server little and the others
nothing: failures from one address are refused unhashed once a few have
failed, the hashing that does run keeps off the connections' threads, a live
stream's HTTP-FLV player keeps its rate meanwhile, and the account's owner
logs in from another address."""
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import SignalClient, digest  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

CONNECTIONS = 15
ATTEMPTS = 300
CPU_BOUND = 10.0
# the player's bytes are compared over whole GOPs (2 s each)
WINDOW = 8.0


def publisher(port, seconds):
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-v", "error", "-re",
         "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "50",
         "-b:v", "1000k", "-maxrate", "1000k", "-bufsize", "500k", "-c:a", "aac",
         "-t", str(seconds), "-f", "flv", f"rtmp://127.0.0.1:{port}/live/flood"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


class Player(threading.Thread):
    """Reads an HTTP-FLV stream as fast as it comes, noting when bytes arrive."""

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        self.arrivals = []
        self.done = False

    def run(self):
        try:
            while not self.done:
                got = self.sock.recv(65536)
                if not got:
                    break
                self.arrivals.append((time.time(), len(got)))
        except OSError:
            pass

    def bytes_between(self, t0, t1):
        return sum(n for t, n in list(self.arrivals) if t0 <= t < t1)

    def close(self):
        self.done = True
        self.sock.close()


def flood(port, uid, attempts):
    """One connection's wrong logins, all sent at once; the codes of the replies."""
    c = SignalClient(port, timeout=60)
    try:
        frame = {"id": uid, "password": "0" * 32}
        for _ in range(attempts):
            c.send("login", frame)
        return [c.expect("login", timeout=120)["code"] for _ in range(attempts)]
    finally:
        c.close()


class LoginFlood(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        self.server = lumen.Server(self.wd)
        self.addCleanup(lambda: lumen.kill_leftovers(self.wd))
        self.addCleanup(self.server.stop)
        self.assertTrue(self.server.wait_log(r"the ims server ip"), self.server.console())
        self.http = self.wd.ports["http"]

    def test_wrong_logins_cost_little_and_the_player_keeps_its_rate(self):
        pub = publisher(self.wd.ports["rtmp"], 60)
        self.addCleanup(lambda: pub.poll() is None and (os.killpg(pub.pid, signal.SIGKILL), pub.wait()))
        self.assertTrue(self.server.wait_log(r"live/flood\) inital audio\(", 20), self.wd.log_text()[-2000:])
        owner = SignalClient(self.http)
        self.addCleanup(owner.close)
        owner.send("register", {"name": "target", "pwd": "right", "sex": 0})
        uid = owner.expect("register")["data"]["id"]
        owner.close()

        player = Player(self.http, "/live/flood.flv")
        self.addCleanup(player.close)
        player.start()
        # the player is under way: a whole window of its rate before the flood
        self.assertTrue(lumen.wait_until(lambda: len(player.arrivals) > 10, 10))
        time.sleep(1)
        pid = self.server.proc.pid
        idle_cpu = lumen.cpu_seconds(pid)
        t0 = time.time()
        time.sleep(WINDOW)
        before = player.bytes_between(t0, t0 + WINDOW)
        cpu0 = lumen.cpu_seconds(pid)
        idle_cpu = cpu0 - idle_cpu
        results = [None] * CONNECTIONS
        ended = [0.0] * CONNECTIONS
        flood_start = time.time()

        def one(i):
            results[i] = flood(self.http, uid, ATTEMPTS)
            ended[i] = time.time()

        threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(CONNECTIONS)]
        for t in threads:
            t.start()
        # the owner's login from another address is unaffected, while the flood runs
        mine = SignalClient(self.http, source="127.0.0.2", timeout=60)
        self.addCleanup(mine.close)
        mine.send("login", {"id": uid, "password": digest(uid, "right")})
        self.assertEqual(mine.expect("login", timeout=60)["code"], "0")
        time.sleep(max(0.0, flood_start + WINDOW - time.time()))
        during = player.bytes_between(flood_start, flood_start + WINDOW)
        for t in threads:
            t.join(180)
        cpu = lumen.cpu_seconds(pid) - cpu0
        flood_seconds = max(ended) - flood_start
        rate = WINDOW * 1024
        print(f"\nflood: {cpu:.2f} CPU-s in {flood_seconds:.1f} s ({idle_cpu:.2f} in the window before); "
              f"player {before / rate:.0f} KiB/s before, {during / rate:.0f} KiB/s during", file=sys.stderr)
        for r in results:
            self.assertEqual(r, ["verify user failed."] * ATTEMPTS)
        self.assertLess(cpu, CPU_BOUND)
        self.assertGreaterEqual(during, 0.8 * before, (before, during))
        # the flooding address is still refused, a right password included
        again = SignalClient(self.http)
        self.addCleanup(again.close)
        again.send("login", {"id": uid, "password": digest(uid, "right")})
        self.assertEqual(again.expect("login")["code"], "verify user failed.")


if __name__ == "__main__":
    unittest.main()
