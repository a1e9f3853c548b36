"""Signalling connections that never log in or register are closed about 30 s
after their upgrade, busy or silent, and their descriptors come back; one
that registered stays."""
import os
import select
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from lumen import fd_count  # noqa: E402
from signal_ws import SignalClient  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

UNSIGNED = 200
LIMIT = 30
BOUND = 75


def closed_by_peer(c):
    try:
        return not c.sock.recv(65536)
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


class SignalIdle(unittest.TestCase):
    def test_connections_that_never_sign_in_are_closed(self):
        wd = lumen.WorkDir()
        self.addCleanup(wd.cleanup)
        wd.write_config()
        server = lumen.Server(wd)
        self.addCleanup(lambda: lumen.kill_leftovers(wd))
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_started(), wd.log_text())
        pid = server.proc.pid
        port = wd.ports["http"]
        member = SignalClient(port)
        self.addCleanup(member.close)
        member.send("register", {"name": "stays", "pwd": "pw", "sex": 0})
        uid = member.expect("register")["data"]["id"]
        base = fd_count(pid)
        start = time.time()
        socks = [SignalClient(port) for _ in range(UNSIGNED)]
        for c in socks:
            self.addCleanup(c.close)
        # some are busy, not silent: words other than a login do not count
        for c in socks[::10]:
            c.send("get_user", 1)
            self.assertEqual(c.expect("get_user")["code"], "bad command")
        self.assertGreaterEqual(fd_count(pid), base + UNSIGNED)
        open_ = {c.sock.fileno(): c for c in socks}
        poller = select.poll()
        for fd in open_:
            poller.register(fd, select.POLLIN)
        gone = {}
        while len(gone) < UNSIGNED and time.time() - start < BOUND:
            # the signed-in one answers pings, as a client does
            member.pump()
            for fd, _ in poller.poll(500):
                c = open_[fd]
                c.sock.setblocking(False)
                if closed_by_peer(c):
                    gone[fd] = time.time() - start
                    poller.unregister(fd)
            if len(gone) < UNSIGNED and time.time() - start < LIMIT - 5:
                # none goes early
                self.assertEqual(gone, {})
        self.assertEqual(len(gone), UNSIGNED, f"{len(gone)} closed in {BOUND} s")
        self.assertGreaterEqual(min(gone.values()), LIMIT - 5)
        self.assertTrue(lumen.wait_until(lambda: fd_count(pid) <= base, 10), (fd_count(pid), base))
        # the registered one was left alone
        member.send("get_user", uid)
        self.assertEqual(member.expect("get_user")["code"], "0")


if __name__ == "__main__":
    unittest.main()
