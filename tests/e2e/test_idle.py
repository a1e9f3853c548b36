"""Every RTMP connection times out: silent sockets and connections that stop
at any stage before publishing or playing are closed after rtmp/maxidle, on
plain RTMP and on RTMPS, and the server's descriptors come back."""
import os
import re
import resource
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import fd_count, wait_until  # noqa: E402
import rtmp_client  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

IDLE = 3
# the housekeeping pass that applies the limit runs every 6 s
TICK = 6
SLACK = 4
SILENT = 1000


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def wait_closed(socks, timeout):
    """Reads and drops whatever arrives until the server closes each socket;
    returns {socket: time it was seen closed}."""
    closed = {}
    poller = select.poll()
    by_fd = {s.fileno(): s for s in socks}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    end = time.time() + timeout
    while len(closed) < len(socks) and time.time() < end:
        for fd, _ in poller.poll(200):
            s = by_fd[fd]
            try:
                gone = not s.recv(65536)
            except ssl.SSLWantReadError:
                continue
            except OSError:
                gone = True
            if gone:
                closed[s] = time.time()
                poller.unregister(fd)
    return closed


def start_server(wd, rtmp_extra=""):
    # the rtmp section of the helper's config comes first and wins; put ours into it
    wd.write("config.xml", wd.read("config.xml").replace(
        "<rtmp><ip></ip>", f"<rtmp><maxidle>{IDLE}</maxidle>{rtmp_extra}<ip></ip>"))
    server = lumen.Server(wd)
    if not server.wait_log(r"the rtmp server ip: .*port is: %d" % wd.ports["rtmp"], 10):
        server.stop()
        raise RuntimeError("server did not start: " + wd.log_text())
    # descriptor baselines count every service's sockets
    if not server.wait_started():
        server.stop()
        raise RuntimeError("server did not finish starting: " + wd.log_text())
    return server


def stages(port, wrap=None):
    """One connection stopped at each stage before publish or play."""
    def raw():
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        return wrap(s) if wrap else s

    out = {}
    out["silent"] = raw()
    s = raw()
    s.sendall(b"\x03")
    out["c0 only"] = s
    s = raw()
    s.sendall(b"\x03" + bytes(8) + os.urandom(700))
    out["half of c1"] = s
    s = raw()
    s.sendall(b"\x03" + bytes(8) + os.urandom(1528))
    out["no c2"] = s
    c = rtmp_client.Client(port)
    if wrap:
        c.sock = wrap(c.sock)
    c.handshake()
    out["handshake only"] = c.sock
    c = rtmp_client.Client(port)
    if wrap:
        c.sock = wrap(c.sock)
    c.connect()  # connect and createStream answered, then nothing
    out["connected"] = c.sock
    return out


class Keeper(threading.Thread):
    """A connected client that sends an acknowledgement every second: not
    idle, so never closed."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.client = rtmp_client.Client(port)
        self.client.connect()
        self.stop = threading.Event()
        self.error = None

    def run(self):
        n = 0
        while not self.stop.wait(1.0):
            n += 1
            try:
                self.client.sock.sendall(rtmp_client.chunk(2, 3, 0, n.to_bytes(4, "big")))
            except OSError as e:
                self.error = e
                return


class IdleRtmp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # the server inherits the limit: both ends need 1,000 descriptors and more
        cls.nofile = raise_nofile(SILENT * 2 + 512)
        cls.wd = lumen.WorkDir()
        cls.wd.write_config()
        cls.server = start_server(cls.wd)
        cls.port = cls.wd.ports["rtmp"]
        cls.pid = cls.server.proc.pid

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        lumen.kill_leftovers(cls.wd)

    def test_a_thousand_silent_connections_and_every_stage_before_play_are_closed(self):
        self.assertGreaterEqual(self.nofile, SILENT + 256, "RLIMIT_NOFILE's hard limit is too low for this test")
        before = fd_count(self.pid)
        keeper = Keeper(self.port)
        keeper.start()
        socks = []
        try:
            opened = time.time()
            named = stages(self.port)
            for _ in range(SILENT):
                socks.append(socket.create_connection(("127.0.0.1", self.port), timeout=10))
            all_open = time.time()
            total = SILENT + len(named) + 1
            self.assertTrue(wait_until(lambda: fd_count(self.pid) >= before + total, 10),
                            f"server holds {fd_count(self.pid) - before} of {total}")
            everyone = socks + list(named.values())
            closed = wait_closed(everyone, all_open - time.time() + IDLE + TICK + SLACK)
            self.assertEqual(len(closed), len(everyone),
                             "still open: " + ", ".join(k for k, s in named.items() if s not in closed))
            # the limit is idleness, not a deadline: nothing went before it
            self.assertGreaterEqual(min(closed.values()) - opened, IDLE - 0.5)
            self.assertTrue(wait_until(lambda: fd_count(self.pid) <= before + 1, 5),
                            f"descriptors before {before}, now {fd_count(self.pid)}")
            # a sweep past the limit of every one of them left the busy client alone
            keeper.stop.set()
            keeper.join(5)
            self.assertIsNone(keeper.error)
            keeper.client.sock.sendall(rtmp_client.chunk(3, 20, 0, rtmp_client.amf_str("createStream") +
                                                          rtmp_client.amf_num(9) + b"\x05"))
            keeper.client.wait_for(lambda m: m[0] == 20 and b"_result" in m[2][:12])
            # the logger writes behind; connections that served nothing log
            # the first of a housekeeping pass, the pass counts the rest
            def accounted():
                text = self.wd.log_text()
                return text.count("had been closed(max idle).") + sum(
                    int(n) for n in re.findall(r"rtmp server (\d+) more connections ended unused after the first", text))

            self.assertTrue(wait_until(lambda: accounted() >= SILENT + len(named), 15), self.wd.log_text()[-3000:])
            self.assertIn("rtmp-none(obj:", self.wd.log_text())
            self.assertLess(self.wd.log_text().count("had been closed(max idle)."), 20)
        finally:
            keeper.stop.set()
            keeper.join(5)
            keeper.client.close()
            for s in socks:
                s.close()


class IdleRtmps(unittest.TestCase):
    def test_silent_and_stalled_rtmps_connections_are_closed(self):
        raise_nofile(1024)
        cd = tempfile.mkdtemp(prefix="lumen-cert-")
        wd = lumen.WorkDir()
        server = None
        named = {}
        try:
            key, cert = os.path.join(cd, "key.pem"), os.path.join(cd, "cert.pem")
            r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                               capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stderr)
            wd.write_config(extra=f"<ssl><serverkey>{key}</serverkey><servercert>{cert}</servercert></ssl>")
            server = start_server(wd, "<ssl>true</ssl>")
            port = wd.ports["rtmp"]
            pid = server.proc.pid
            before = fd_count(pid)
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            opened = time.time()
            # the TLS handshake done, then each RTMP stage
            named = {"tls " + k: v for k, v in stages(port, lambda s: ctx.wrap_socket(s)).items()}
            # TCP only: the TLS handshake never starts
            for i in range(5):
                named[f"tcp {i}"] = socket.create_connection(("127.0.0.1", port), timeout=10)
            all_open = time.time()
            self.assertTrue(wait_until(lambda: fd_count(pid) >= before + len(named), 10))
            for s in named.values():
                if isinstance(s, ssl.SSLSocket):
                    s.setblocking(False)
            closed = wait_closed(list(named.values()), all_open - time.time() + IDLE + TICK + SLACK)
            self.assertEqual(sorted(k for k, s in named.items() if s not in closed), [])
            self.assertGreaterEqual(min(closed.values()) - opened, IDLE - 0.5)
            self.assertTrue(wait_until(lambda: fd_count(pid) <= before, 5),
                            f"descriptors before {before}, now {fd_count(pid)}")
        finally:
            for s in named.values():
                s.close()
            if server:
                server.stop()
            lumen.kill_leftovers(wd)
            shutil.rmtree(cd, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
