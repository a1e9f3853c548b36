"""GB28181 with SIPp as the device (sipp/device.xml, sipp/device_ooc.xml):
the digest registration, the Catalog query and answer, the INVITE and its
offer, the ACK's Route, and the PS clip played from a pcap arriving as the
hub stream live/<channel>; then the device's BYE, the INVITE that follows,
and the end of a device that falls silent or unregisters."""
import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gb_ps  # noqa: E402
import lumen  # noqa: E402
from gb_ps import CHANNEL, DEVICE, PASSWD, PLATFORM, REALM  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SIPP = "/usr/bin/sipp"
FFPROBE = "/usr/bin/ffprobe"
FFMPEG = "/usr/bin/ffmpeg"
HERE = os.path.dirname(os.path.abspath(__file__))
CALLTIMEOUT = 2
CLIP_S = 15

GB_XML = gb_ps.gb_xml(CALLTIMEOUT)

_PCAP = {}


def pcap_bytes():
    if "data" not in _PCAP:
        es = gb_ps.make_h264(size="320x240", rate=25, seconds=CLIP_S)
        path = os.path.join(tempfile.gettempdir(), "gb-ps-%d.pcap" % os.getpid())
        gb_ps.write_pcap(path, gb_ps.rtp_packets(es))
        with open(path, "rb") as f:
            _PCAP["data"] = f.read()
        os.unlink(path)
    return _PCAP["data"]


def trace_messages(path):
    """(wall time, 'sent'|'received', text) of each message in SIPp's -trace_msg file."""
    try:
        with open(path, errors="replace", newline="") as f:
            text = f.read()
    except OSError:
        return []
    out = []
    parts = re.split(r"-{20,} (\d{4}-\d\d-\d\d\t?\s*[\d:.]+)\s*\n\s*(?:UDP|TCP) message (sent|received)[^\n]*\n", text)
    for i in range(1, len(parts) - 2, 3):
        stamp = parts[i].replace("\t", " ").split()
        when = datetime.datetime.strptime(" ".join(stamp)[:26], "%Y-%m-%d %H:%M:%S.%f").timestamp()
        out.append((when, parts[i + 1], parts[i + 2]))
    return out


def distinct(msgs, name):
    """The messages with distinct values of a header: retransmissions count once."""
    seen = {}
    for m in msgs:
        v = re.search(rf"(?im)^{name}:\s*(.*?)\s*$", m[2])
        seen.setdefault(v.group(1) if v else None, m)
    return list(seen.values())


class SippFlows:
    MODE = "udp"
    TRANSPORT = "u1"

    def setUp(self):
        self.wd = lumen.WorkDir()
        self.rtp = lumen.claim_rtp_range()
        self.wd.write_config(extra="<nat><rtp>127.0.0.1</rtp></nat>" + lumen.rtp_config(self.rtp))
        if self.MODE == "tcp":
            cfg = self.wd.read("config.xml").replace("<sip><ip></ip>", "<sip><mode>tcp</mode><ip></ip>")
            self.wd.write("config.xml", cfg)
        self.wd.write("gb28181.xml", GB_XML)
        for name in ("device.xml", "device_ooc.xml"):
            shutil.copy(os.path.join(HERE, "sipp", name), self.wd.path)
        with open(os.path.join(self.wd.path, "device.pcap"), "wb") as f:
            f.write(pcap_bytes())
        self.srv = lumen.Server(self.wd)
        self.assertTrue(self.srv.wait_log("the sip server ip", 30), self.wd.log_text()[-2000:])
        self.sipp = None
        self.procs = []
        self.dport = lumen.free_port()
        self.url = f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/{CHANNEL}"

    def tearDown(self):
        for p in self.procs + ([self.sipp] if self.sipp else []):
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        self.srv.stop()
        lumen.release_rtp_range(self.rtp)
        lumen.release_port(self.dport)
        self.wd.cleanup()

    def start_sipp(self, unreg):
        self.trace = os.path.join(self.wd.path, "messages.log")
        cmd = [SIPP, f"127.0.0.1:{self.wd.ports['sip']}", "-t", self.TRANSPORT, "-sf", "device.xml",
               "-oocsf", "device_ooc.xml", "-m", "1", "-i", "127.0.0.1", "-mi", "127.0.0.1", "-p", str(self.dport),
               "-key", "platform", PLATFORM, "-key", "device", DEVICE, "-key", "realm", REALM,
               "-au", DEVICE, "-ap", PASSWD, "-key", "channel", CHANNEL, "-set", "unreg", "1" if unreg else "0",
               "-auth_uri", f"{PLATFORM}@{REALM}",
               "-trace_msg", "-message_file", self.trace, "-trace_err", "-error_file",
               os.path.join(self.wd.path, "errors.log"), "-nostdin",
               "-timeout", str(int(90 * lumen.TIMEOUT_SCALE)), "-timeout_error"]
        self.sipp = subprocess.Popen(cmd, cwd=self.wd.path, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def sipp_done(self, timeout):
        try:
            _, err = self.sipp.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.sipp.kill()
            _, err = self.sipp.communicate()
        errors = ""
        if self.sipp.returncode != 0 and os.path.exists(os.path.join(self.wd.path, "errors.log")):
            with open(os.path.join(self.wd.path, "errors.log"), errors="replace") as f:
                errors = f.read()[-3000:]
        self.assertEqual(self.sipp.returncode, 0, (err or b"").decode(errors="replace")[-2000:] + errors)

    def received(self, start):
        return [m for m in trace_messages(self.trace) if m[1] == "received" and m[2].lstrip().startswith(start)]

    def wait_stream(self, timeout=20):
        """ffprobe's video stream line of the hub stream once it plays."""
        end = time.monotonic() + timeout * lumen.TIMEOUT_SCALE
        while time.monotonic() < end:
            r = subprocess.run([FFPROBE, "-v", "error", "-rw_timeout", "5000000", "-select_streams", "v",
                                "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", self.url],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
            if r.returncode == 0 and r.stdout.strip():
                return r.stdout.decode().strip()
            time.sleep(0.5)
        return None

    def check_invite(self):
        invites = self.received("INVITE ")
        self.assertTrue(invites, "no INVITE reached the device")
        text = invites[0][2].lstrip()
        head, body = text.split("\r\n\r\n", 1)
        self.assertTrue(head.startswith(f"INVITE sip:{CHANNEL}@127.0.0.1:{self.dport} SIP/2.0\r\n"), head)
        self.assertRegex(head, rf"\r\nSubject: {DEVICE}\.{CHANNEL}(\r\n|$)")
        # the 17-line offer, CR LF throughout, with our RTP address
        body = body[:int(re.search(r"(?im)^content-length:\s*(\d+)", head).group(1))]
        self.assertEqual(body.count("\r\n"), 17, body)
        self.assertEqual(body.count("\n"), 17, body)
        self.assertIn("\r\nc=IN IP4 127.0.0.1\r\n", body)
        acks = self.received("ACK ")
        self.assertTrue(acks)
        routes = [ln.strip() for ln in acks[0][2].splitlines() if ln.lower().startswith("route:")]
        self.assertEqual(routes, [f"Route: <sip:127.0.0.1:{self.dport};lr>"])
        for name in ("From", "To"):
            line = re.search(rf"(?m)^{name}: (.*)$", acks[0][2]).group(1)
            self.assertEqual(line.count("tag="), 1, line)

    def play_copy(self):
        out = os.path.join(self.wd.path, "out.flv")
        rc, err = gb_ps.copy_clip(self.url, out)
        self.assertEqual(rc, 0, err)
        flags = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v", "-show_entries", "packet=flags",
                                "-of", "csv=p=0", out], stdout=subprocess.PIPE, timeout=30).stdout.decode().split()
        self.assertGreater(len(flags), 25)
        self.assertTrue(flags[0].startswith("K"), flags[:3])
        self.assertEqual(gb_ps.decode_clip(out), (0, ""))

    def test_media_bye_reinvite_and_silence(self):
        self.start_sipp(unreg=False)
        self.assertEqual(self.wait_stream(), "h264,320,240")
        self.play_copy()
        self.check_invite()
        # a player until the device hangs up after the clip
        player = subprocess.Popen([FFMPEG, "-v", "error", "-nostdin", "-rw_timeout", "5000000", "-i", self.url,
                                   "-c", "copy", "-f", "null", "-"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.procs.append(player)
        self.assertTrue(self.srv.wait_log(r"sip-manager delete application", timeout=(CLIP_S + 5)))
        player.wait(timeout=8 * lumen.TIMEOUT_SCALE)
        byes = [m for m in trace_messages(self.trace) if m[1] == "sent" and m[2].lstrip().startswith("BYE ")]
        self.assertEqual(len(distinct(byes, "CSeq")), 1)
        ok = [m for m in trace_messages(self.trace) if m[1] == "received" and "CSeq: 100 BYE" in m[2]]
        self.assertTrue(ok and ok[0][2].lstrip().startswith("SIP/2.0 200"))
        # within one pass the channel is invited again
        end = time.monotonic() + 8 * lumen.TIMEOUT_SCALE
        while len(distinct(self.received("INVITE "), "Call-ID")) < 2 and time.monotonic() < end:
            time.sleep(0.2)
        self.assertEqual(len(distinct(self.received("INVITE "), "Call-ID")), 2)
        # keep-alives stop: the device times out within 3 x calltimeout + a pass, its call gets BYE
        self.assertTrue(self.srv.wait_log(rf"sip-manager device\(url: {DEVICE}\) timeout!", timeout=45))
        seen = time.time()
        kas = [m[0] for m in trace_messages(self.trace) if m[1] == "sent" and "<CmdType>Keepalive" in m[2]]
        self.assertGreaterEqual(len(kas), 5)
        self.assertLessEqual(seen - kas[-1], 3 * CALLTIMEOUT + 6 + 1.5)
        self.assertTrue(self.srv.wait_log(rf"sip-manager delete channel\(url: {DEVICE}\.{CHANNEL}\)!", timeout=2))
        self.assertTrue(self.srv.wait_log(rf"sip-manager delete device\(url: {DEVICE}\)!", timeout=2))
        self.sipp_done(30 * lumen.TIMEOUT_SCALE)
        self.assertEqual(len(distinct(self.received("BYE "), "Call-ID")), 1)

    def test_expires_zero_removes_the_device_and_ends_its_call(self):
        self.start_sipp(unreg=True)
        self.assertTrue(self.srv.wait_log(rf"sip-manager delete device\(url: {DEVICE}\)!", timeout=20))
        self.assertTrue(self.srv.wait_log(rf"sip-manager delete channel\(url: {DEVICE}\.{CHANNEL}\)!", timeout=2))
        self.assertNotIn("timeout!", self.wd.log_text())
        self.sipp_done(30 * lumen.TIMEOUT_SCALE)
        byes = distinct(self.received("BYE "), "Call-ID")
        self.assertEqual(len(byes), 1)
        for name in ("From", "To"):
            line = re.search(rf"(?m)^{name}: (.*)$", byes[0][2]).group(1)
            self.assertEqual(line.count("tag="), 1, line)
        regs = [m for m in trace_messages(self.trace) if m[1] == "sent" and "Expires: 0" in m[2]]
        self.assertEqual(len(distinct(regs, "CSeq")), 2)


class SippUdp(SippFlows, unittest.TestCase):
    pass


if __name__ == "__main__":
    unittest.main()
