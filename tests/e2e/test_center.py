"""The management-centre client on the real binary against the stub centre:
login, heartbeats, stream reports, and how unreadable or refused answers
lead to a new login."""
import os
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from center_stub import CenterStub  # noqa: E402

if __name__ == "__main__" and len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SCALE = lumen.TIMEOUT_SCALE
# the smallest intervals the loader keeps
INTERVAL = 4


def center_xml(node_id, stub_url, wd):
    return (f"<center><id>{node_id}</id><reconnect>{INTERVAL}</reconnect><heartbeat>{INTERVAL}</heartbeat>"
            f"<url>{stub_url}</url><rtmp>127.0.0.1:{wd.ports['rtmp']}</rtmp>"
            f"<http>http://127.0.0.1:{wd.ports['http']}</http></center>")


def encoder(port, name, seconds):
    return subprocess.Popen(
        ["timeout", str(int(seconds + 15)), "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-c:v", "libx264", "-g", "25",
         "-preset", "ultrafast", "-tune", "zerolatency", "-c:a", "aac", "-t", str(seconds), "-f", "flv",
         f"rtmp://127.0.0.1:{port}/live/{name}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def urls_of(doc, key):
    """(url, type, main) of a report list; a JSON null is an empty list."""
    return [(s.get("url"), s.get("type"), s.get("main")) for s in (doc or {}).get(key) or []]


class CenterClient(unittest.TestCase):
    def setUp(self):
        self.stub = CenterStub()
        self.addCleanup(self.stub.stop)
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            lumen.stop_process(p)

    def start(self, node_id="node-a"):
        self.wd.write_config(extra=center_xml(node_id, self.stub.url, self.wd))
        s = lumen.Server(self.wd)
        self.addCleanup(s.stop)
        self.assertTrue(s.wait_log(r"the http server ip"), self.wd.log_text()[-2000:])
        return s

    def wait(self, pred, seconds):
        return self.stub.wait_for(pred, seconds * SCALE)

    def publish(self, name, seconds):
        p = encoder(self.wd.ports["rtmp"], name, seconds)
        self.procs.append(p)
        return p

    def stream_on(self, name):
        return [r for r in self.stub.seen("streaminfo")
                if any(u and u.endswith("/live/" + name) for u, _, _ in urls_of(r[2], "stream-on"))]

    def test_register_heartbeat_and_stream_reports(self):
        t0 = time.time()
        self.start()
        first = self.wait(lambda: self.stub.seen("register"), 5)
        self.assertTrue(first, "no register")
        self.assertLess(time.time() - t0, 5 * SCALE, "the first login is not made at once")
        command, ctype, doc, raw = first[0]
        self.assertEqual(ctype, "text/plain;charset=UTF-8")
        self.assertRegex(raw, r'^\{\n[\t ]+"id"')  # indented, one member a line
        self.assertEqual(doc["id"], "node-a")
        self.assertEqual(doc["service"], {"rtmp": {"url": f"127.0.0.1:{self.wd.ports['rtmp']}"},
                                          "http": {"url": f"http://127.0.0.1:{self.wd.ports['http']}"}})
        self.assertIn("stream-on", doc)
        self.assertIsNone(doc["stream-on"])
        self.assertTrue(self.wait(lambda: len(self.stub.seen("heartbeat")) >= 2, 3 * INTERVAL + 4),
                        "no heartbeats")
        self.assertEqual(self.stub.seen("heartbeat")[0][2], {"id": "node-a"})

        pub = self.publish("cam1", 6)
        on = self.wait(lambda: self.stream_on("cam1"), 10)
        self.assertTrue(on, self.stub.seen("streaminfo"))
        url, kind, main = [e for e in urls_of(on[0][2], "stream-on") if e[0].endswith("/live/cam1")][0]
        self.assertEqual((kind, main), ("rtmp", True))
        self.assertTrue(url.startswith("rtmp://"), url)
        pub.wait(timeout=30)
        off = self.wait(lambda: [r for r in self.stub.seen("streaminfo")
                                 if any(u == url for u, _, _ in urls_of(r[2], "stream-off"))], 10)
        self.assertTrue(off, self.stub.seen("streaminfo"))
        self.assertEqual(urls_of(off[0][2], "stream-off")[0][1:], ("rtmp", True))
        self.assertEqual(len(self.stub.seen("register")), 1, "logged in again without cause")

    def test_outer_status_is_not_read(self):
        self.stub.set("register", outer=500)
        self.start()
        self.assertTrue(self.wait(lambda: self.stub.seen("heartbeat"), INTERVAL + 6),
                        "an inner 200 under an outer 500 did not log in")

    def test_plain_json_answer_is_no_login(self):
        self.stub.set("register", mode="json")
        s = self.start()
        self.assertTrue(s.wait_log(r"http-center parse data format .* failed\.", 8 * SCALE), self.wd.log_text()[-2000:])
        self.publish("cam1", 4)
        time.sleep(2 * INTERVAL)
        self.assertEqual(self.stub.seen("heartbeat"), [])
        self.assertEqual(self.stub.seen("streaminfo"), [])

    def test_refused_heartbeat_leads_to_a_new_login_with_the_live_streams(self):
        self.start()
        self.assertTrue(self.wait(lambda: self.stub.seen("heartbeat"), INTERVAL + 6))
        self.publish("cam1", 40)
        self.assertTrue(self.wait(lambda: self.stream_on("cam1"), 10))
        self.stub.set("heartbeat", inner=401)
        again = self.wait(lambda: self.stub.seen("register")[1:], 3 * INTERVAL + 6)
        self.assertTrue(again, "no new register after an inner 401")
        self.assertIn("/live/cam1", str(urls_of(again[0][2], "stream-on")))

    def test_unreadable_streaminfo_leads_to_a_new_login(self):
        self.stub.set("streaminfo", mode="garbage")
        self.start()
        self.assertTrue(self.wait(lambda: self.stub.seen("register"), 5))
        self.publish("cam1", 40)
        self.assertTrue(self.wait(lambda: self.stream_on("cam1"), 10))
        self.stub.set("streaminfo", mode="inner")
        again = self.wait(lambda: self.stub.seen("register")[1:], 3 * INTERVAL + 6)
        self.assertTrue(again, "no new register after an unreadable streaminfo")
        self.assertIn("/live/cam1", str(urls_of(again[0][2], "stream-on")))

    def test_trickling_centre_is_given_up_within_the_bound(self):
        self.stub.set("register", mode="trickle")
        s = self.start()
        self.assertTrue(self.wait(lambda: self.stub.seen("register"), 5))
        t0 = time.time()
        # the exchange is bounded at 6 s in all; the reply takes far longer
        self.assertTrue(s.wait_log(r"http-center.*(fail|time)", 10 * SCALE), self.wd.log_text()[-2000:])
        self.assertLess(time.time() - t0, 9 * SCALE)
        # the schedule goes on: the next attempt comes after its back-off
        self.stub.set("register", mode="inner")
        self.assertTrue(self.wait(lambda: self.stub.seen("heartbeat"), 2 * INTERVAL + 12), "no login after trickle")
        # the HTTP service still answers while the centre is slow
        self.assertTrue(lumen.wait_until(
            lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "3",
                                    f"http://127.0.0.1:{self.wd.ports['http']}/api/version"],
                                   capture_output=True, text=True).stdout == "200", 5))

    def test_stop_is_not_held_by_a_trickling_centre(self):
        self.stub.set("register", mode="trickle")
        s = self.start()
        self.assertTrue(self.wait(lambda: self.stub.seen("register"), 5))
        time.sleep(1)  # the exchange is under way
        t0 = time.time()
        self.assertEqual(s.stop(), 0)
        self.assertLess(time.time() - t0, 8 * SCALE, "the stop waited for the centre")

    def test_slow_centre_leaves_hls_playlists_answered_at_once(self):
        for command in ("register", "heartbeat", "streaminfo", "streamfind"):
            self.stub.set(command, delay=5)
        hls = "<hashls>true</hashls><hlsduration>1</hlsduration><hlssegment>3</hlssegment><hlslivecache>4</hlslivecache>"
        self.wd.write_config(extra=center_xml("node-a", self.stub.url, self.wd), http_extra=hls)
        s = lumen.Server(self.wd)
        self.addCleanup(s.stop)
        self.assertTrue(s.wait_log(r"the http server ip"), self.wd.log_text()[-2000:])
        self.publish("cam1", 40)
        url = f"http://127.0.0.1:{self.wd.ports['http']}/live/cam1.m3u8"

        def get():
            t0 = time.time()
            try:
                with urllib.request.urlopen(url, timeout=20) as r:
                    return r.status, time.time() - t0
            except urllib.error.HTTPError as e:
                return e.code, time.time() - t0
            except OSError:
                return 0, time.time() - t0

        self.assertTrue(lumen.wait_until(lambda: get()[0] == 200, 20 * SCALE), "no playlist")
        # streams that come and go give the slow centre reports to take
        for name in ("cam2", "cam3", "cam4"):
            self.publish(name, 3)
        calls = len(self.stub.seen())
        times = []
        end = time.time() + 15
        while time.time() < end:
            status, took = get()
            self.assertEqual(status, 200)
            times.append(took)
            time.sleep(0.2)
        self.assertGreater(len(self.stub.seen()), calls, "the centre was not called meanwhile")
        print(f"\nm3u8 GETs {len(times)}, longest {max(times) * 1000:.0f} ms", file=sys.stderr)
        # a stall behind a centre exchange lasts seconds
        self.assertLess(max(times), 1.0 * SCALE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
