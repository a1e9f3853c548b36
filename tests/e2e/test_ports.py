"""The port claims of the end-to-end tests: a claim of a test process that is
gone is taken over, a live one is respected, and without the run's directory
the claims go to one of this user's own."""
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    sys.argv.pop(1)  # the binary: not needed here


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class PortClaims(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lumen-ports-test-")
        self.env = mock.patch.dict(os.environ, {"LUMEN_PORT_DIR": self.dir})
        self.env.start()

    def tearDown(self):
        self.env.stop()
        for n in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, n))
        os.rmdir(self.dir)

    def claim_file(self, port, pid):
        with open(os.path.join(self.dir, str(port)), "w") as f:
            f.write(str(pid))

    def test_claims_of_gone_processes_are_taken_over_live_ones_kept(self):
        port = lumen.free_port()
        self.assertFalse(lumen._claim(port), "claimed twice")
        lumen.release_port(port)
        cases = [("a crashed run", dead_pid(), True), ("a live test", os.getppid(), False)]
        for what, pid, taken in cases:
            with self.subTest(what):
                self.claim_file(port, pid)
                self.assertEqual(lumen._claim(port), taken)
                lumen.release_port(port)

    def test_without_the_runs_directory_claims_are_this_users(self):
        del os.environ["LUMEN_PORT_DIR"]
        d = lumen._port_dir()
        self.assertTrue(d.endswith("-%d" % os.getuid()), d)
        port = lumen.free_port()
        try:
            self.assertTrue(os.path.exists(os.path.join(d, str(port))))
        finally:
            lumen.release_port(port)
        self.assertFalse(os.path.exists(os.path.join(d, str(port))))


if __name__ == "__main__":
    unittest.main(verbosity=2)
