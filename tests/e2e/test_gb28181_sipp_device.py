"""GB28181 devices as SIPp plays them beside the main flows: one that only
renews its registration and never sends a keep-alive, and one that sends the
answers and notices the platform never asked for."""
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gb_ps  # noqa: E402
import lumen  # noqa: E402
from gb_ps import DEVICE, PASSWD, PLATFORM, REALM  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SIPP = "/usr/bin/sipp"
HERE = os.path.dirname(os.path.abspath(__file__))
CALLTIMEOUT = 2


class SippDevice(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.wd.write_config()
        self.wd.write("gb28181.xml", gb_ps.gb_xml(CALLTIMEOUT))
        for name in ("device_reregister.xml", "device_messages.xml", "answer_ooc.xml"):
            shutil.copy(os.path.join(HERE, "sipp", name), self.wd.path)
        self.srv = lumen.Server(self.wd)
        self.assertTrue(self.srv.wait_log("the sip server ip", 30), self.wd.log_text()[-2000:])
        self.dport = lumen.free_port()
        self.sipp = None

    def tearDown(self):
        if self.sipp and self.sipp.poll() is None:
            self.sipp.kill()
            self.sipp.wait(timeout=10)
        self.srv.stop()
        lumen.release_port(self.dport)
        self.wd.cleanup()

    def run_sipp(self, scenario, timeout):
        errors = os.path.join(self.wd.path, "errors.log")
        cmd = [SIPP, f"127.0.0.1:{self.wd.ports['sip']}", "-t", "u1", "-sf", scenario, "-oocsf", "answer_ooc.xml",
               "-m", "1", "-i", "127.0.0.1", "-p", str(self.dport), "-key", "platform", PLATFORM,
               "-key", "device", DEVICE, "-key", "realm", REALM, "-au", DEVICE, "-ap", PASSWD,
               "-auth_uri", f"{PLATFORM}@{REALM}", "-trace_err", "-error_file", errors, "-nostdin",
               "-timeout", str(int(timeout * lumen.TIMEOUT_SCALE)), "-timeout_error"]
        self.sipp = subprocess.Popen(cmd, cwd=self.wd.path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        try:
            _, err = self.sipp.communicate(timeout=(timeout + 10) * lumen.TIMEOUT_SCALE)
        except subprocess.TimeoutExpired:
            self.sipp.kill()
            _, err = self.sipp.communicate()
        text = ""
        if os.path.exists(errors):
            with open(errors, errors="replace") as f:
                text = f.read()[-3000:]
        return self.sipp.returncode, (err or b"").decode(errors="replace")[-2000:] + text

    def test_a_device_that_only_re_registers_stays(self):
        # eight renewals 2 s apart: 16 s, beyond 3 x calltimeout and two passes
        rc, err = self.run_sipp("device_reregister.xml", 40)
        self.assertEqual(rc, 0, err)
        self.assertTrue(self.srv.wait_log(rf"sip-manager add device\(url: {DEVICE},", timeout=1))
        self.assertNotIn("timeout!", self.wd.log_text())
        self.assertNotIn("delete device", self.wd.log_text())

    def test_unasked_answers_and_notices_are_answered_200(self):
        start = time.monotonic()
        rc, err = self.run_sipp("device_messages.xml", 30)
        self.assertEqual(rc, 0, err)
        # answered at once, not after the device gave up retransmitting
        self.assertLess(time.monotonic() - start, 15 * lumen.TIMEOUT_SCALE)


if __name__ == "__main__":
    unittest.main()
