"""GB28181 on a host with two interfaces: the default route leaves by one,
the device (SIPp) sits behind the other. The INVITE's offer names the
address of the interface the device reaches, as the channel's stream name
does, not the default route's.

The test program runs in a network namespace of its own (the gateway's host)
joined by veth pairs to two more: one holds the default route's next hop,
the other the device. Every address exists only inside these namespaces. It
skips where namespaces cannot be made."""
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if __name__ == "__main__":
    lumen.in_loopback_namespace()

import gb_ps  # noqa: E402
from gb_ps import CHANNEL, DEVICE, PASSWD, PLATFORM, REALM  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SIPP = "/usr/bin/sipp"
HERE = os.path.dirname(os.path.abspath(__file__))
TAG = os.getpid() % 60000
GW_NS, DEV_NS = f"lumen-gbgw-{TAG}", f"lumen-gbdev-{TAG}"
# (our end, its end, our address, its address, the namespace of its end)
LINKS = [("gbgw0", "gbgw1", "10.77.1.1", "10.77.1.2", GW_NS),
         ("gbdev0", "gbdev1", "10.77.2.1", "10.77.2.2", DEV_NS)]
DEFAULT_SIDE, DEVICE_SIDE = "10.77.1.1", "10.77.2.1"
DEVICE_IP = "10.77.2.2"


def sh(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=20)


def namespaces_down():
    for ns in (GW_NS, DEV_NS):
        sh("ip", "netns", "del", ns)


def namespaces_up():
    """Empty when the three namespaces are joined, else why not."""
    # ours is new: nothing but lo in it
    if not os.environ.get("LUMEN_NETNS") or [n for _, n in socket.if_nameindex()] != ["lo"]:
        return "no network namespace of our own"
    namespaces_down()
    steps = [("ip", "netns", "add", GW_NS), ("ip", "netns", "add", DEV_NS)]
    for here, there, ip_here, ip_there, ns in LINKS:
        steps += [("ip", "link", "add", here, "type", "veth", "peer", "name", there, "netns", ns),
                  ("ip", "addr", "add", ip_here + "/30", "dev", here),
                  ("ip", "link", "set", here, "up"),
                  ("ip", "-n", ns, "addr", "add", ip_there + "/30", "dev", there),
                  ("ip", "-n", ns, "link", "set", there, "up"),
                  ("ip", "-n", ns, "link", "set", "lo", "up")]
    steps.append(("ip", "route", "add", "default", "via", "10.77.1.2"))
    for st in steps:
        r = sh(*st)
        if r.returncode != 0:
            namespaces_down()
            return f"network namespaces not available: {' '.join(st)}: {r.stderr.strip()}"
    return ""


class TwoInterfaces(unittest.TestCase):
    def setUp(self):
        if not shutil.which(SIPP):
            self.skipTest("sipp not installed")
        why = namespaces_up()
        if why:
            self.skipTest(why)
        self.addCleanup(namespaces_down)
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.rtp = lumen.claim_rtp_range()
        self.addCleanup(lumen.release_rtp_range, self.rtp)
        # no nat/rtp: the offer's address is the server's own choice
        self.wd.write_config(extra=lumen.rtp_config(self.rtp))
        self.wd.write("gb28181.xml", gb_ps.gb_xml(2))
        shutil.copy(os.path.join(HERE, "sipp", "device.xml"), self.wd.path)
        shutil.copy(os.path.join(HERE, "sipp", "device_routed_ooc.xml"), self.wd.path)
        self.srv = lumen.Server(self.wd)
        self.addCleanup(self.srv.stop)
        self.assertTrue(self.srv.wait_log("the sip server ip", 30), self.wd.log_text())
        self.sipp = None

    def tearDown(self):
        if self.sipp and self.sipp.poll() is None:
            self.sipp.kill()
            self.sipp.wait(timeout=10)

    def offer(self, trace, timeout):
        """The body of the first INVITE the device received, or None."""
        end = time.monotonic() + timeout * lumen.TIMEOUT_SCALE
        while time.monotonic() < end and self.sipp.poll() is None:
            try:
                with open(trace, errors="replace", newline="") as f:
                    text = f.read()
            except OSError:
                text = ""
            m = re.search(r"message received[^\n]*\n\s*(INVITE sip:.*?)(?=\n-{20,}|\Z)", text, re.S)
            if m and "\r\n\r\n" in m.group(1):
                head, body = m.group(1).split("\r\n\r\n", 1)
                length = re.search(r"(?im)^content-length:\s*(\d+)", head)
                if length and len(body) >= int(length.group(1)):
                    return body[:int(length.group(1))]
            time.sleep(0.2)
        return None

    def test_offer_names_the_address_the_device_reaches(self):
        trace = os.path.join(self.wd.path, "messages.log")
        dport = 5070
        cmd = ["ip", "netns", "exec", DEV_NS, SIPP, f"{DEVICE_SIDE}:{self.wd.ports['sip']}", "-t", "u1",
               "-sf", "device.xml", "-oocsf", "device_routed_ooc.xml", "-m", "1",
               "-i", DEVICE_IP, "-mi", DEVICE_IP, "-p", str(dport),
               "-key", "platform", PLATFORM, "-key", "device", DEVICE, "-key", "realm", REALM,
               "-au", DEVICE, "-ap", PASSWD, "-key", "channel", CHANNEL, "-set", "unreg", "1",
               "-auth_uri", f"{PLATFORM}@{REALM}", "-trace_msg", "-message_file", trace, "-nostdin",
               "-timeout", str(int(60 * lumen.TIMEOUT_SCALE)), "-timeout_error"]
        self.sipp = subprocess.Popen(cmd, cwd=self.wd.path, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        body = self.offer(trace, 30)
        if body is None:
            if self.sipp.poll() is None:
                self.sipp.kill()
            _, err = self.sipp.communicate(timeout=10)
            self.fail(err.decode(errors="replace")[-2000:] + self.wd.log_text()[-3000:])
        # the default route's address is the host's guess; the device has no
        # route to it
        self.assertIn(f"\r\nc=IN IP4 {DEVICE_SIDE}\r\n", body)
        self.assertNotIn(DEFAULT_SIDE, body)
        # the channel's stream is named by the same address
        self.assertTrue(self.srv.wait_log(rf"rtmp-manager add application\(.*url: rtmp://{DEVICE_SIDE}:\d+/live/{CHANNEL}\)"),
                        self.wd.log_text()[-3000:])
        # the device leaves (Expires 0) and the platform ends the call
        _, err = self.sipp.communicate(timeout=60 * lumen.TIMEOUT_SCALE)
        self.assertEqual(self.sipp.returncode, 0, err.decode(errors="replace")[-2000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
