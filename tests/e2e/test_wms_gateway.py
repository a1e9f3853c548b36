"""The ".wms" relay with the built-in WebRTC outputs off: a published stream
is pushed to the outside gateway of rtc/host (a second server of ours on its
RTMP side, a recording stub on its HTTP side), and GET and POST of the
stream's ".wms" path answer with the gateway's SDP, asked as the player
asked."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from gateway_stub import GatewayStub, sdp_for  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


def run(cmd, timeout=15):
    try:
        r = subprocess.run(["timeout", str(timeout), *cmd], capture_output=True, timeout=timeout + 5,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return 124, (e.stdout or b"").decode(errors="replace")
    return r.returncode, r.stdout.decode(errors="replace")


def encoder(port, name, seconds):
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440", "-c:v", "libx264", "-g", "25", "-preset", "ultrafast",
         "-tune", "zerolatency", "-c:a", "aac", "-t", str(seconds), "-f", "flv", f"rtmp://127.0.0.1:{port}/live/{name}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def curl(url, *args):
    """(status line, body) of one request."""
    rc, out = run(["curl", "-sS", "-i", "-m", "10", *args, url], 15)
    head, _, body = out.partition("\r\n\r\n")
    return head.split("\r\n", 1)[0], body


class WmsGateway(unittest.TestCase):
    def setUp(self):
        self.procs, self.servers, self.dirs = [], [], []
        self.stub = GatewayStub()
        self.addCleanup(self.stub.stop)

    def tearDown(self):
        for p in self.procs:
            lumen.stop_process(p)
        for s in self.servers:
            s.stop()
        for d in self.dirs:
            d.cleanup()

    def start(self, wd):
        s = lumen.Server(wd)
        self.servers.append(s)
        self.assertTrue(s.wait_log(r"the rtmp server ip"), "server did not start")
        return s

    def test_pushed_stream_is_answered_with_its_gateways_sdp(self):
        gw = lumen.WorkDir()
        self.dirs.append(gw)
        gw.write_config()
        sg = self.start(gw)
        a = lumen.WorkDir()
        self.dirs.append(a)
        a.write_config()
        pg = gw.ports["rtmp"]
        cfg = a.read("config.xml").replace("<rtmp><ip></ip>", "<rtmp><haswebrtc>false</haswebrtc><ip></ip>")
        cfg = cfg.replace("<rtc>", f'<rtc><host rtmp="127.0.0.1:{pg}" http="127.0.0.1:{self.stub.port}"/>')
        a.write("config.xml", cfg)
        sa = self.start(a)
        pa, http = a.ports["rtmp"], a.ports["http"]
        self.procs.append(encoder(pa, "cam1", 40))
        # the push starts with the first forward pass after the publish
        self.assertTrue(sa.wait_log(rf"build lumen_webrtc\(127\.0\.0\.1:{pg}\) success\.", 25), a.log_text()[-2000:])
        # the gateway takes the publish of the source's own name (it is fed
        # the metadata alone, so its player side is not looked at)
        self.assertTrue(sg.wait_log(r"rtmp-publisher\(obj: .*\) publish cam1\s*$", 5), gw.log_text()[-2000:])

        stream = f"rtmp://127.0.0.1:{pa}/live/cam1"
        url = f"http://127.0.0.1:{http}/live/cam1.wms?token=abc"
        offer = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=player\r\n"
        for verb, method in (("GET", ["-X", "GET"]),
                             ("POST", ["-X", "POST", "-H", "Content-Type: application/sdp", "--data-binary", offer])):
            before = len(self.stub.taken())
            status, body = curl(url, *method)
            self.assertEqual(status, "HTTP/1.1 200 OK", (method, body))
            self.assertEqual(body, sdp_for(stream), method)
            seen = self.stub.taken()[before:]
            self.assertEqual(len(seen), 1, seen)
            self.assertEqual(seen[0][:2], (verb, "/live/cam1.wms?token=abc"), method)
            self.assertEqual(seen[0][2].get("webrtc"), stream, method)
            # the player's offer reaches the gateway whole, typed as it came
            self.assertEqual(seen[0][3], offer.encode() if verb == "POST" else b"", method)
            self.assertEqual(seen[0][2].get("content-type"), "application/sdp" if verb == "POST" else None, method)

        before = len(self.stub.taken())
        status, _ = curl(f"http://127.0.0.1:{http}/live/nogateway.wms")
        self.assertEqual(status, "HTTP/1.1 404 Not found stream")
        self.assertEqual(len(self.stub.taken()), before, "a stream without a gateway record asked one")

        with self.stub.lock:
            self.stub.status = 500
        status, _ = curl(url)
        self.assertEqual(status, "HTTP/1.1 404 Not found sdp")
        self.assertEqual(len(self.stub.taken()), before + 1)


if __name__ == "__main__":
    unittest.main()
