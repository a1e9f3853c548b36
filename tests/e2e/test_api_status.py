"""The management commands under /api/ on the real binary: status, version,
statistics, live and WHIP listings, recording and upload listings, and who
may use which command."""
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

# takes the binary from the command line for both modules
from test_http import AuthServer  # noqa: E402
from test_srt_ingest import Base as SrtBase  # noqa: E402

SCALE = lumen.TIMEOUT_SCALE
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def curl(url, *args, timeout=10):
    """(status, headers text, body bytes) of one curl request."""
    r = subprocess.run(["curl", "-s", "-i", "--path-as-is", "-m", str(int(timeout * SCALE)), *args, url],
                       capture_output=True, timeout=timeout * SCALE + 5, stdin=subprocess.DEVNULL)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    head = head.decode(errors="replace")
    m = re.match(r"HTTP/1\.[01] (\d+)", head)
    return (m.group(1) if m else ""), head, body


def header(head, name):
    for line in head.split("\r\n")[1:]:
        n, _, v = line.partition(":")
        if n.strip().lower() == name.lower():
            return v.strip()
    return None


def start_server(wd, extra="", **kw):
    wd.write_config(extra=extra, **kw)
    server = lumen.Server(wd)
    for svc, port in (("rtmp", wd.ports["rtmp"]), ("http", wd.ports["http"]), ("rtsp", wd.ports["rtsp"])):
        if not server.wait_log(r"the %s server ip: .*port is: %d" % (svc, port), 15):
            server.stop()
            raise RuntimeError("server did not start: " + wd.log_text())
    # srt and sip come after rtsp; the start-up ends with the statistics timer
    if not lumen.wait_until(lambda: curl(f"http://127.0.0.1:{wd.ports['http']}/api/status")[0] == "200"
                            and json.loads(curl(f"http://127.0.0.1:{wd.ports['http']}/api/status")[2])["srt"]["run"],
                            15 * SCALE, 0.2):
        server.stop()
        raise RuntimeError("srt did not start: " + wd.log_text())
    return server


class Idle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.server = start_server(cls.wd)
        cls.base = f"http://127.0.0.1:{cls.wd.ports['http']}"

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.wd.cleanup()

    def test_status_reports_ports_and_running_services(self):
        status, head, body = curl(self.base + "/api/status")
        self.assertEqual(status, "200")
        self.assertEqual(header(head, "Content-Type"), "application/json")
        r = subprocess.run(["/usr/bin/python3", "-m", "json.tool"], input=body, capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0, body)
        st = json.loads(body)
        ports = self.wd.ports
        for svc in ("rtmp", "rtsp", "http", "https", "srt", "turn", "sip"):
            self.assertEqual(st[svc]["port"], ports[svc], svc)
        for svc in ("rtmp", "rtsp", "http", "srt", "sip"):
            self.assertIs(st[svc]["run"], True, svc)
        self.assertIs(st["https"]["run"], False)
        for svc in ("rtmp", "rtsp", "sip"):
            self.assertIs(st[svc]["ssl"], False, svc)
        for svc in ("http", "https", "srt", "turn"):
            self.assertNotIn("ssl", st[svc], svc)
        self.assertRegex(st["start_time"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        # POST, and a path under /api/vod/ naming it, run the same command
        self.assertEqual(json.loads(curl(self.base + "/api/status", "-X", "POST", "-d", "x")[2])["http"], st["http"])
        self.assertEqual(json.loads(curl(self.base + "/api/vod/status")[2])["rtmp"], st["rtmp"])
        self.assertEqual(json.loads(curl(self.base + "/api/status?cmd=live")[2])["srt"], st["srt"])

    def test_version_is_one_fixed_line(self):
        s1, h1, b1 = curl(self.base + "/api/version")
        s2, _, b2 = curl(self.base + "/api/version", "-X", "POST", "-d", "")
        self.assertEqual((s1, s2), ("200", "200"))
        self.assertEqual(header(h1, "Content-Type"), "application/text")
        self.assertRegex(b1.decode(), r"\Abuild time : \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\Z")
        self.assertEqual(b1, b2)

    def test_statistics_holds_the_reports_in_order(self):
        status, head, body = curl(self.base + "/api/statistics")
        self.assertEqual(status, "200")
        self.assertEqual(header(head, "Content-Type"), "text/plain;charset=utf8")
        text = body.decode(errors="replace")
        at = [text.find(t) for t in ("rtmp-manager", "http-manager", "rtsp-manager", "srt-manager")]
        self.assertTrue(all(a >= 0 for a in at), text)
        self.assertEqual(at, sorted(at), text)

    def test_idle_listings(self):
        status, head, body = curl(self.base + "/api/live")
        self.assertEqual(status, "200")
        self.assertEqual(header(head, "Content-Type"), "text/plain")
        self.assertEqual(json.loads(body), {"stream": []})
        self.assertEqual(json.loads(curl(self.base + "/api/whip")[2]), {"whip": []})
        self.assertEqual(curl(self.base + "/api/whip?name=x")[0], "403")
        # a name nobody publishes: empty count, empty description
        self.assertEqual(curl(self.base + "/api/live?name=nobody&cmd=count")[2], b"")
        d = json.loads(curl(self.base + "/api/live?name=nobody")[2])
        self.assertEqual((d["online"], d["urls"], d["app"]["rec"]), (None, [], False))
        self.assertEqual(curl(self.base + "/api/live?name=a%0Ab")[0], "400")

    def test_dispatch_answers(self):
        cases = [("/api/forward", "400"), ("/api/Status", "404"), ("/api/vod/../log", "400"),
                 ("/api/vod/../rec", "400"), ("/api/rec/", "501"), ("/api/vod/record", "501")]
        for path, want in cases:
            with self.subTest(path=path):
                self.assertEqual(curl(self.base + path)[0], want)

    def test_browser_and_host_rules_of_local_commands(self):
        port = self.wd.ports["http"]
        cases = [
            (("-H", "Origin: http://evil.example"), "403"),
            (("-H", "Host: rebind.example"), "403"),
            (("-H", f"Host: rebind.example:{port}"), "403"),
            (("-H", "Host: localhost"), "200"),
            (("-H", f"Host: 127.0.0.1:{port}", "-H", f"Origin: http://127.0.0.1:{port}"), "200"),
            (("-X", "POST", "-H", "Origin: http://evil.example", "-d", "{}"), "403"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                status, head, _ = curl(self.base + "/api/statistics", *args)
                self.assertEqual(status, want)
                self.assertIsNone(header(head, "Access-Control-Allow-Credentials"))
        # the public commands answer a foreign page's GET
        self.assertEqual(curl(self.base + "/api/status", "-H", "Origin: http://evil.example")[0], "200")


class SipDisabled(unittest.TestCase):
    def test_status_tells_sip_is_not_running(self):
        wd = lumen.WorkDir()
        self.addCleanup(wd.cleanup)
        wd.write_config()
        text = wd.read("config.xml")
        wd.write("config.xml", re.sub(r"(<sip>.*?<enable>)true", r"\1false", text, flags=re.S))
        server = lumen.Server(wd)
        self.addCleanup(server.stop)
        self.assertTrue(server.wait_log(r"the http server ip: .*port is: %d" % wd.ports["http"], 15), wd.log_text())
        base = f"http://127.0.0.1:{wd.ports['http']}"
        self.assertTrue(lumen.wait_until(lambda: curl(base + "/api/status")[0] == "200", 10 * SCALE, 0.2))
        st = json.loads(curl(base + "/api/status")[2])
        self.assertIs(st["sip"]["run"], False)
        self.assertEqual(st["sip"]["port"], wd.ports["sip"])
        self.assertIs(st["rtmp"]["run"], True)


class HttpsRunning(unittest.TestCase):
    def test_status_tells_https_runs_with_a_certificate(self):
        wd = lumen.WorkDir()
        self.addCleanup(wd.cleanup)
        key, cert = os.path.join(wd.path, "key.pem"), os.path.join(wd.path, "cert.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-keyout", key, "-out", cert], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        server = start_server(wd, http_ssl=True,
                              extra=f"<ssl><serverkey>{key}</serverkey><servercert>{cert}</servercert></ssl>")
        self.addCleanup(server.stop)
        st = json.loads(curl(f"http://127.0.0.1:{wd.ports['http']}/api/status")[2])
        self.assertIs(st["https"]["run"], True)
        self.assertEqual(st["https"]["port"], wd.ports["https"])
        # the same command over TLS on the HTTPS port
        status, _, body = curl(f"https://127.0.0.1:{wd.ports['https']}/api/status", "-k")
        self.assertEqual(status, "200")
        self.assertIs(json.loads(body)["https"]["run"], True)


class Files(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.server = start_server(cls.wd)
        cls.base = f"http://127.0.0.1:{cls.wd.ports['http']}"

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.wd.cleanup()

    def mk(self, *parts):
        os.makedirs(os.path.join(self.wd.path, *parts), exist_ok=True)

    def touch(self, *parts):
        with open(os.path.join(self.wd.path, *parts), "w") as f:
            f.write("x")

    def test_record_listing(self):
        # the directories a recording of rtmp://127.0.0.1:PORT/rec/... is filed in
        host = "127.0.0.1"
        status, head, body = curl(self.base + "/api/rec")
        self.assertEqual((status, body), ("200", b"null\n"))
        self.assertEqual(header(head, "Content-Type"), "application/json")
        self.mk("rec", host, "live")
        self.mk("rec", host, "app2")
        got = json.loads(curl(self.base + "/api/rec")[2])
        self.assertEqual(list(got), ["dirs"])
        self.assertEqual(sorted(got["dirs"]), ["app2", "live"])
        self.touch("rec", host, "a.mp4")
        got = json.loads(curl(self.base + "/api/rec")[2])
        self.assertEqual(got["files"], ["a.mp4"])
        # vhost names the directory as it is; an IPv6 Host is bracketed with "-"
        self.mk("rec", "cams", "x")
        self.assertEqual(json.loads(curl(self.base + "/api/rec?vhost=cams")[2]), {"dirs": ["x"]})
        self.mk("rec", "[--1]", "v6")
        got = json.loads(curl(self.base + "/api/rec", "-H", f"Host: [::1]:{self.wd.ports['http']}")[2])
        self.assertEqual(got, {"dirs": ["v6"]})
        self.assertEqual(curl(self.base + "/api/rec", "-H", "Host: [::1")[0], "400")
        self.assertEqual(curl(self.base + "/api/rec?vhost=..")[0], "400")
        self.assertEqual(curl(self.base + "/api/rec?vhost=a%2Fb")[0], "400")

    def test_upload_listing(self):
        status, head, body = curl(self.base + "/api/vod")
        self.assertEqual(status, "200")
        self.assertEqual(json.loads(body), {"dirs": None, "files": None})
        src = os.path.join(self.wd.path, "clip.bin")
        with open(src, "wb") as f:
            f.write(os.urandom(1000))
        self.assertEqual(curl(self.base + "/vod", "-F", "f=@" + src)[0], "200")
        self.assertEqual(json.loads(curl(self.base + "/api/vod")[2]), {"dirs": None, "files": ["clip.bin"]})
        self.mk("vod", "movies", "old")
        self.assertEqual(json.loads(curl(self.base + "/api/vod/")[2])["dirs"], ["movies"])
        self.assertEqual(json.loads(curl(self.base + "/api/vod/movies")[2]), {"dirs": ["old"], "files": None})
        for path in ("/api/vod/../log", "/api/vod/%2e%2e/log"):
            with self.subTest(path=path):
                self.assertEqual(curl(self.base + path)[0], "400")


def encoder(port, name, seconds):
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-v", "error", "-re",
         "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
         "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "50",
         "-c:a", "aac", "-ar", "44100", "-t", str(seconds), "-f", "flv", f"rtmp://127.0.0.1:{port}/live/{name}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


class Live(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.server = start_server(cls.wd)
        cls.base = f"http://127.0.0.1:{cls.wd.ports['http']}"
        cls.pub = encoder(cls.wd.ports["rtmp"], "cam1", 60)
        if not cls.server.wait_log(r"live/cam1\) inital audio\(", 20):
            cls.tearDownClass()
            raise RuntimeError("no publisher: " + cls.wd.log_text())

    @classmethod
    def tearDownClass(cls):
        if cls.pub.poll() is None:
            os.killpg(cls.pub.pid, signal.SIGKILL)
            cls.pub.wait()
        cls.server.stop()
        lumen.kill_leftovers(cls.wd)
        cls.wd.cleanup()

    def test_listed_and_described(self):
        streams = json.loads(curl(self.base + "/api/live")[2])["stream"]
        self.assertEqual(len(streams), 1, streams)
        self.assertTrue(streams[0].endswith("/live/cam1"), streams)
        d = {}

        def described():
            d.update(json.loads(curl(self.base + "/api/live?name=cam1")[2]))
            return d["media"]["video"]["fps"] > 0 and d["media"]["audio"]["samplerate"] > 0

        self.assertTrue(lumen.wait_until(described, 10 * SCALE, 0.3), d)
        v, a = d["media"]["video"], d["media"]["audio"]
        self.assertEqual((v["codec"].lower(), v["width"], v["height"], v["fps"]), ("h264", 640, 360, 25))
        self.assertEqual((a["codec"].lower(), a["samplerate"], a["channel"]), ("aac", 44100, 2))
        self.assertEqual(d["app"]["from"], "rtmp")
        self.assertEqual(d["online"][0], {"name": "rtmp", "count": 0})
        types = [u["type"] for u in d["urls"]]
        self.assertIn("rtmp", types)
        self.assertIn("http-flv", types)
        for kind in ("player", "app", "forward", "none", "m-attr"):
            self.assertNotIn(kind, types)
        # the host given changes only the URL text, not the stream found
        d2 = json.loads(curl(self.base + "/api/live?name=cam1&vhost=elsewhere.example")[2])
        self.assertEqual(d2["media"]["video"]["width"], 640)

    def player(self, cmd):
        p = subprocess.Popen(["timeout", str(int(40 * SCALE)), *cmd], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (os.killpg(p.pid, signal.SIGKILL) if p.poll() is None else None, p.wait()))
        return p

    def test_count_form_per_protocol(self):
        rtmp = f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/cam1"
        for _ in range(2):
            self.player(["ffmpeg", "-v", "error", "-i", rtmp, "-c", "copy", "-f", "null", "-"])
        self.player(["curl", "-s", "-o", "/dev/null", f"{self.base}/live/cam1.flv"])
        self.player(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i",
                     f"rtsp://127.0.0.1:{self.wd.ports['rtsp']}/live/cam1", "-c", "copy", "-f", "null", "-"])
        body = {}

        def counted():
            body["t"] = curl(self.base + "/api/live?name=cam1&cmd=count")[2].decode()
            return body["t"].startswith("rtmp:2\r\nfwd:0\r\n") and "flv:1\r\n" in body["t"] \
                and "rtsp:1\r\n" in body["t"]

        self.assertTrue(lumen.wait_until(counted, 20 * SCALE, 0.3), body)
        self.assertTrue(body["t"].endswith("\r\n"))
        # another spelling of "count" gets the description
        self.assertIn("media", json.loads(curl(self.base + "/api/live?name=cam1&cmd=Count")[2]))

    def test_listed_http_addresses_play(self):
        d = json.loads(curl(self.base + "/api/live?name=cam1")[2])
        urls = [u["url"] for u in d["urls"] if u["type"] in ("http-flv", "rtsp")]
        self.assertTrue(urls, d)
        for url in urls:
            with self.subTest(url=url):
                r = subprocess.run(["timeout", str(int(20 * SCALE)), "ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_name", "-of", "csv=p=0", url],
                                   capture_output=True, text=True, timeout=25 * SCALE, stdin=subprocess.DEVNULL)
                self.assertIn("h264", r.stdout, r.stderr)


NS = lumen.NetNs("la", 232)


@unittest.skipUnless(os.geteuid() == 0, "needs root for a network namespace")
class Remote(unittest.TestCase):
    """Requests from a peer in our own network namespace, which is not local."""
    PUBLIC = ("/api/status", "/api/live", "/api/whip", "/api/rec", "/api/vod", "/api/version")
    LOCAL = ("/api/policy", "/api/config", "/api/ipblack", "/api/gb28181", "/api/statistics")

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
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.wd.cleanup()

    def from_ns(self, path):
        return NS.curl(f"http://{NS.host_ip}:{self.wd.ports['http']}{path}")

    def local(self, path, *args):
        return curl(f"http://127.0.0.1:{self.wd.ports['http']}{path}", *args)

    def test_without_authorisation_only_public_commands(self):
        self.server = start_server(self.wd)
        for path in self.PUBLIC:
            with self.subTest(path=path):
                self.assertEqual(self.from_ns(path), "200")
        for path in self.LOCAL:
            with self.subTest(path=path):
                self.assertEqual(self.from_ns(path), "403")

    def post_config(self, body):
        return self.local("/api/config", "-X", "POST", "--data-binary", json.dumps(body))[0]

    def test_posted_auth_url_is_asked_by_the_next_remote_request(self):
        auth = AuthServer(403)
        self.addCleanup(auth.close)
        self.server = start_server(self.wd, extra='<authurl timeout="3000"></authurl>')
        self.assertEqual(self.from_ns("/api/status"), "200")
        url = f"http://127.0.0.1:{auth.port}/check"
        self.assertEqual(self.post_config({"global": {"auth_url": url}}), "200")
        self.assertEqual(self.from_ns("/api/status"), "401")
        self.assertEqual(len(auth.lines), 1)
        # neither a section without the URL nor a refused POST takes it away
        clash = lumen.free_port()
        self.addCleanup(lumen.release_port, clash)
        kept = [({"global": {"ipv6": False}}, "200"),
                ({"global": {"auth_url": ""}, "rtmp": {"port": clash}, "rtsp": {"port": clash}}, "400")]
        for body, want in kept:
            with self.subTest(body=body):
                self.assertEqual(self.post_config(body), want)
                n = len(auth.lines)
                self.assertEqual(self.from_ns("/api/status"), "401")
                self.assertEqual(len(auth.lines), n + 1)
        self.assertEqual(json.loads(self.local("/api/config")[2])["global"]["auth_url"], url)
        self.assertEqual(self.post_config({"global": {"auth_url": ""}}), "200")
        n = len(auth.lines)
        self.assertEqual(self.from_ns("/api/status"), "200")
        self.assertEqual(len(auth.lines), n)

    def test_black_list_shuts_out_the_peer_only(self):
        with open(os.path.join(SRC, "conf", "ipblack.xml")) as f:
            self.wd.write("ipblack.xml", f.read())
        self.server = start_server(self.wd)
        post = lambda body: self.local("/api/ipblack", "-X", "POST", "--data-binary", json.dumps(body))[0]
        self.assertEqual(post({"tcp": {"ipv4": [{"ip": NS.ns_ip}]}}), "200")
        # listed: not even an error page, while a local peer goes on
        self.assertEqual(self.from_ns("/api/status"), "000")
        self.assertEqual(self.local("/api/status")[0], "200")
        self.assertEqual(post({"tcp": {"ipv4": []}}), "200")
        self.assertEqual(self.from_ns("/api/status"), "200")

    def test_refused_by_authorisation_every_command_is_401(self):
        auth = AuthServer(403)
        self.addCleanup(auth.close)
        self.server = start_server(self.wd, extra=f"<authurl>http://127.0.0.1:{auth.port}/check</authurl>")
        before = len(auth.lines)
        for path in self.PUBLIC + self.LOCAL:
            with self.subTest(path=path):
                self.assertEqual(self.from_ns(path), "401")
        self.assertEqual(len(auth.lines) - before, len(self.PUBLIC + self.LOCAL))
        # a local request never reaches the authorisation server
        n = len(auth.lines)
        self.assertEqual(curl(f"http://127.0.0.1:{self.wd.ports['http']}/api/status")[0], "200")
        self.assertEqual(len(auth.lines), n)


class SrtStatistics(SrtBase):
    def socket_count(self):
        _, _, body = curl(f"http://127.0.0.1:{self.wd.ports['http']}/api/statistics")
        m = re.search(r"srt server socket count is : (\d+)\r\n", body.decode(errors="replace"))
        return int(m.group(1)) if m else None

    def test_statistics_count_the_srt_connections(self):
        self.start()
        self.assertEqual(self.socket_count(), 0)
        self.publish("live/s1,m=publisher", 30)
        self.assertTrue(self.wait_log(r"srt-manager add publisher\("))
        player = self.play_to("live/s1,m=player", self.path("a.ts"))
        self.assertTrue(self.wait_log(r"srt-manager add player\("))
        self.assertEqual(self.socket_count(), 2)
        player.kill()
        self.assertTrue(lumen.wait_until(lambda: self.socket_count() == 1, 15 * SCALE), self.socket_count())


if __name__ == "__main__":
    unittest.main(verbosity=2)
