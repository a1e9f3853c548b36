"""lumen_castd.exe started with `start` under wine serves Linux peers:
ffmpeg publishes over RTMP, ffprobe reads h264 and aac back over RTMP and
HTTP-FLV, curl reads /api/status, and the config.xml the dialog rewrote
before its start holds the ports as numbers, and uploads whose names lie
outside the ANSI code page keep their names on disk, in /api/vod and in
downloads.

    /usr/bin/python3 tests/win/test_image_win.py LUMEN_CASTD.exe

Without a display the test runs itself again under xvfb-run."""
import json
import os
import subprocess
import sys
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import winlumen  # noqa: E402
from winlumen import lumen  # noqa: E402

EXE = None
PUBLISH_SECONDS = 12


def run(cmd, timeout=20):
    try:
        r = subprocess.run(["timeout", str(timeout), *cmd], capture_output=True, timeout=timeout + 5,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return 124, e.stdout or b"", (e.stderr or b"").decode(errors="replace")
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def publisher(url, seconds):
    return subprocess.Popen(
        ["timeout", str(seconds + 20), "ffmpeg", "-v", "error", "-re",
         "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
         "-c:a", "aac", "-t", str(seconds), "-f", "flv", url],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def codecs(url):
    """The codec names ffprobe reads from the URL, sorted, and its errors."""
    code, out, err = run(["ffprobe", "-v", "error", "-rw_timeout", "8000000", "-show_entries",
                          "stream=codec_name", "-of", "csv=p=0", url])
    return sorted(x.strip() for x in out.decode(errors="replace").split("\n") if x.strip()), err


class Image(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.wd.write_config()
        cls.server = winlumen.WinServer(EXE, cls.wd)
        if not cls.server.wait_listening(("rtmp", "http", "rtsp", "im"), 90):
            log = cls.server.stop()
            cls.wd.cleanup()
            raise RuntimeError("lumen_castd.exe did not start: " + log[-4000:])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.wd.cleanup()

    def test_rtmp_publish_reads_back_over_rtmp_and_http_flv(self):
        ports = self.wd.ports
        pub = publisher(f"rtmp://127.0.0.1:{ports['rtmp']}/live/win", PUBLISH_SECONDS)
        try:
            for name, url in (("rtmp", f"rtmp://127.0.0.1:{ports['rtmp']}/live/win"),
                              ("http-flv", f"http://127.0.0.1:{ports['http']}/live/win.flv")):
                with self.subTest(name):
                    got, err = [], ""
                    # the first probe may come before the publisher's first frames
                    deadline = time.time() + PUBLISH_SECONDS - 2
                    while time.time() < deadline and pub.poll() is None:
                        got, err = codecs(url)
                        if got == ["aac", "h264"]:
                            break
                        time.sleep(0.5)
                    self.assertEqual(got, ["aac", "h264"], err)
        finally:
            pub.kill()
            pub.wait()
        # both ends left the server: the completion-port engine saw the closes
        for role in ("publisher", "player"):
            with self.subTest(role):
                self.assertTrue(self.server.wait_log(r"rtmp-%s\(.*\) close" % role, 20),
                                self.server.log_text()[-3000:])

    def test_api_status_names_the_ports_and_running_services(self):
        code, out, err = run(["curl", "-s", "-m", "10", "-w", "\n%{http_code}",
                              f"http://127.0.0.1:{self.wd.ports['http']}/api/status"])
        body, _, status = out.rpartition(b"\n")
        self.assertEqual((code, status), (0, b"200"), err)
        st = json.loads(body)
        for svc in ("rtmp", "http", "rtsp", "srt", "sip"):
            with self.subTest(svc):
                self.assertEqual(st[svc]["port"], self.wd.ports[svc])
                self.assertIs(st[svc]["run"], True)
        self.assertEqual(st["https"]["port"], self.wd.ports["https"])
        self.assertIs(st["https"]["run"], False)

    def test_config_holds_the_ports_as_numbers(self):
        # the dialog rewrites the port and enable elements before it starts
        root = ET.parse(os.path.join(self.wd.path, "config.xml")).getroot()
        p = self.wd.ports
        for path, want in (("rtmp/port", p["rtmp"]), ("http/port", p["http"]), ("http/sport", p["https"]),
                           ("rtsp/port", p["rtsp"]), ("srt/port", p["srt"]), ("sip/port", p["sip"]),
                           ("ims/tcpport", p["im"]), ("rtc/port", p["turn"])):
            with self.subTest(path):
                text = root.findtext(path)
                self.assertIsNotNone(text)
                self.assertRegex(text, r"^[0-9]+$")
                self.assertEqual(int(text), want)

    def test_log_names_each_service_on_its_port(self):
        p = self.wd.ports
        for svc, port in (("rtmp", p["rtmp"]), ("http", p["http"]), ("rtsp", p["rtsp"]), ("srt", p["srt"]),
                          ("sip", p["sip"]), ("ims", p["im"])):
            with self.subTest(svc):
                self.assertTrue(self.server.wait_log(r"the %s server ip: .*port is: %d$" % (svc, port), 20),
                                self.server.log_text()[-3000:])

    def test_vod_names_outside_the_code_page_keep_their_characters(self):
        base = f"http://127.0.0.1:{self.wd.ports['http']}"
        sent = {}
        for i, name in enumerate(("\u6e2c\u8a66.txt", "caf\u00e9.txt")):
            data = os.urandom(3000) + name.encode()
            src = os.path.join(self.wd.path, f"upload-{i}.bin")
            with open(src, "wb") as f:
                f.write(data)
            code, out, err = run(["curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}",
                                  "-F", f"f=@{src};filename={name}", base + "/vod"])
            self.assertEqual((code, out), (0, b"200"), err)
            sent[name] = data
        vod = os.path.join(self.wd.path, "vod")
        # the host sees the names wine was given: UTF-8 in, the same characters on disk
        self.assertEqual(sorted(n for n in os.listdir(vod) if n in sent), sorted(sent))
        code, out, err = run(["curl", "-s", "-m", "10", base + "/api/vod"])
        self.assertEqual(code, 0, err)
        self.assertEqual(sorted(json.loads(out.decode("utf-8"))["files"] or []), sorted(sent))
        for name, data in sent.items():
            with self.subTest(name):
                with open(os.path.join(vod, name), "rb") as f:
                    self.assertEqual(f.read(), data)
                code, out, err = run(["curl", "-s", "-m", "20", "-w", "\n%{http_code}",
                                      base + "/vod/" + urllib.parse.quote(name)])
                body, _, status = out.rpartition(b"\n")
                self.assertEqual((code, status), (0, b"200"), err)
                self.assertEqual(body, data)


def main():
    global EXE
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable, *sys.argv])
    EXE = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
