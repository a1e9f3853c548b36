"""Forward orders between nodes of a cluster on the real binary: a player on
node A asks for a stream only B has, A finds it through the stub centre and
orders B's "/api/forward" to push it here; the same command driven by curl,
with nginx as a target and from a caller that is not local."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
# takes the binary from the command line for every module
from test_http import AuthServer  # noqa: E402
from center_stub import CenterStub  # noqa: E402
from test_center import center_xml, encoder  # noqa: E402

SCALE = lumen.TIMEOUT_SCALE


def run(cmd, timeout=20):
    try:
        r = subprocess.run(["timeout", str(int(timeout)), *cmd], capture_output=True, timeout=timeout + 5,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return 124, (e.stderr or b"").decode(errors="replace")
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def post(port, body, host="127.0.0.1", prefix=()):
    """(status, body text) of a POST to "/api/forward"; a refusal's text is
    its status line's reason followed by its body."""
    data = body if isinstance(body, str) else json.dumps(body)
    r = subprocess.run([*prefix, "curl", "-s", "-i", "-m", str(int(10 * SCALE)), "--data-binary", data,
                        f"http://{host}:{port}/api/forward"],
                       capture_output=True, text=True, timeout=15 * SCALE, stdin=subprocess.DEVNULL)
    head, _, text = r.stdout.partition("\n\n")
    m = re.match(r"HTTP/1\.[01] (\d+) ?(.*)", head)
    if not m:
        return "", r.stdout
    return m.group(1), text if m.group(1) == "200" else m.group(2) + "\n" + text


def get(url):
    r = subprocess.run(["curl", "-s", "-m", "5", url], capture_output=True, timeout=10)
    return r.stdout.decode(errors="replace")


def probe(url, timeout=10):
    rc, out = run(["ffprobe", "-v", "error", "-rw_timeout", "5000000", "-show_entries", "stream=codec_name",
                   "-of", "csv=p=0", url], timeout)
    return out if rc == 0 else ""


def duration(path):
    rc, out = run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path])
    try:
        return float(out.strip().splitlines()[0])
    except (ValueError, IndexError):
        return 0.0


class Cluster(unittest.TestCase):
    def setUp(self):
        self.stub = CenterStub()
        self.addCleanup(self.stub.stop)
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="lumen-center-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def tearDown(self):
        for p in self.procs:
            lumen.stop_process(p)

    def node(self, node_id, centre=True, extra=""):
        wd = lumen.WorkDir()
        self.addCleanup(wd.cleanup)
        wd.write("policy.xml", "<policy><vhosts/><urls/></policy>")
        wd.write_config(extra=(center_xml(node_id, self.stub.url, wd) if centre else "") + extra)
        s = lumen.Server(wd)
        self.addCleanup(s.stop)
        self.assertTrue(s.wait_log(r"the http server ip"), wd.log_text()[-2000:])
        if centre:
            self.assertTrue(self.stub.wait_for(
                lambda: [r for r in self.stub.seen("heartbeat") if r[2] == {"id": node_id}], 12 * SCALE),
                f"{node_id} did not log in")
        return wd, s

    def background(self, cmd, seconds):
        p = subprocess.Popen(["timeout", str(int(seconds)), *cmd], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def published(self, wd, name):
        return lumen.wait_until(lambda: get(f"http://127.0.0.1:{wd.ports['http']}/api/live?name={name}&cmd=count")
                                .startswith("rtmp:"), 15 * SCALE, 0.3)

    def test_pull_on_demand_across_two_nodes(self):
        a, sa = self.node("node-a")
        b, sb = self.node("node-b")
        self.procs.append(encoder(b.ports["rtmp"], "cam1", 60))
        self.assertTrue(self.stub.wait_for(lambda: "cam1" in str(self.stub.nodes.get("node-b")), 15 * SCALE),
                        "B never reported cam1")
        out = os.path.join(self.tmp, "a.flv")
        player = self.background(["ffmpeg", "-v", "error", "-rw_timeout", "30000000", "-i",
                                  f"rtmp://127.0.0.1:{a.ports['rtmp']}/live/cam1", "-t", "14", "-c", "copy",
                                  "-y", out], 60)
        self.assertTrue(self.stub.wait_for(lambda: [r for r in self.stub.seen("streamfind")
                                                    if r[2].get("id") == "node-a"], 15 * SCALE), "no streamfind")
        self.assertTrue(sb.wait_log(r"exec forward task\(127\.0\.0\.1:%d\)" % a.ports["rtmp"], 20 * SCALE),
                        b.log_text()[-3000:])
        count = f"http://127.0.0.1:{b.ports['http']}/api/live?name=cam1&cmd=count"
        self.assertTrue(lumen.wait_until(lambda: "fwd:1\r\n" in get(count), 20 * SCALE, 0.3), get(count))
        # a policy change on B leaves the ordered push running
        code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", "--data-binary",
                               json.dumps({"vhosts": [], "urls": []}),
                               f"http://127.0.0.1:{b.ports['http']}/api/policy"],
                              capture_output=True, text=True, timeout=10).stdout
        self.assertEqual(code, "200")
        time.sleep(2)
        self.assertIn("fwd:1\r\n", get(count))
        player.wait(timeout=60 * SCALE)
        codecs = probe(out)
        self.assertIn("h264", codecs)
        self.assertIn("aac", codecs)
        self.assertGreater(duration(out), 12.5, "the player's file has a gap or ends early")
        # A carries cam1 as an incoming forward: never reported as its own
        for r in self.stub.seen():
            if r[2] and r[2].get("id") == "node-a" and r[0] in ("register", "streaminfo"):
                self.assertNotIn("cam1", json.dumps(r[2].get("stream-on")), r)

    @unittest.skipUnless(shutil.which("nginx") and os.path.exists("/usr/lib/nginx/modules/ngx_rtmp_module.so"),
                         "nginx with its RTMP module is not installed")
    def test_orders_by_curl(self):
        n, sn = self.node("node-n")
        port = n.ports["http"]
        self.procs.append(encoder(n.ports["rtmp"], "cam1", 60))
        self.assertTrue(self.published(n, "cam1"))
        cam = f"rtmp://127.0.0.1:{n.ports['rtmp']}/live/cam1"

        for body in ({"id": "node-n", "streams": [{"url": cam, "forward": "127.0.0.1:9"}]},
                     {"id": "node-n", "streams": []}):
            code, text = post(port, body)
            self.assertEqual(code, "400")
            self.assertIn("Center id loopback", text)
        code, text = post(port, {"id": "peer\u0001", "streams": []})
        self.assertEqual(code, "400")

        ng_port = lumen.free_port()
        nd = os.path.join(self.tmp, "nginx")
        os.makedirs(nd)
        with open(os.path.join(nd, "nginx.conf"), "w") as f:
            f.write(f"""load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off; master_process off; pid {nd}/nginx.pid; error_log {nd}/error.log;
events {{ worker_connections 64; }}
rtmp {{ server {{ listen 127.0.0.1:{ng_port}; application live {{ live on; }} }} }}
""")
        self.procs.append(subprocess.Popen(["nginx", "-p", nd, "-c", os.path.join(nd, "nginx.conf")],
                                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))
        code, text = post(port, {"id": "peer", "streams": [{"url": cam},
                                                           {"url": cam, "forward": f"127.0.0.1:{ng_port}"}]})
        self.assertEqual(code, "200", text)
        self.assertEqual(json.loads(text), {"result": [None, {"url": cam, "ret": 0}]})
        self.assertTrue(probe(f"rtmp://127.0.0.1:{ng_port}/live/cam1", 25 * SCALE), n.log_text()[-3000:])

        # refused per entry: this node, a bad target or rewrite, a stream not here
        cases = [(f"127.0.0.1:{n.ports['rtmp']}", "", cam, "loopback"),
                 ("127.0.0.1:0", "", cam, "bad target"),
                 ("peer host", "", cam, "bad target"),
                 ("127.0.0.1:9", "no url", cam, "bad rewrite"),
                 ("127.0.0.1:9", "", cam.replace("cam1", "nobody"), "no exists")]
        code, text = post(port, {"id": "peer", "streams": [
            {"url": url, "forward": fw, "rewrite": rw} for fw, rw, url, _ in cases]})
        self.assertEqual(code, "200", text)
        self.assertEqual([r["ret"] for r in json.loads(text)["result"]], [-1] * len(cases))
        for fw, rw, url, word in cases:
            self.assertTrue(sn.wait_log(r"http-api forward task\(id: peer, url: %s\) %s" %
                                        (re.escape(url), word), 5), word)

        # a type error anywhere refuses the whole request: nothing queued
        quiet = lumen.free_port()
        code, _ = post(port, {"id": "peer", "streams": [{"url": cam, "forward": f"127.0.0.1:{quiet}"},
                                                        {"url": {"a": 1}, "forward": "127.0.0.1:9"}]})
        self.assertEqual(code, "500")
        time.sleep(7)  # a housekeeping pass and a centre pass
        self.assertNotIn(f"exec forward task(127.0.0.1:{quiet})", n.log_text())
        lumen.release_port(quiet)
        lumen.release_port(ng_port)

    def test_node_without_centre_refuses_every_entry(self):
        n, sn = self.node("", centre=False)
        self.procs.append(encoder(n.ports["rtmp"], "cam1", 30))
        self.assertTrue(self.published(n, "cam1"))
        cam = f"rtmp://127.0.0.1:{n.ports['rtmp']}/live/cam1"
        code, text = post(n.ports["http"], {"id": "peer", "streams": [{"url": cam, "forward": "127.0.0.1:9"},
                                                                      {"url": cam, "forward": "10.0.0.1"}]})
        self.assertEqual(code, "200", text)
        self.assertEqual(json.loads(text), {"result": [{"url": cam, "ret": -1}, {"url": cam, "ret": -1}]})
        self.assertTrue(sn.wait_log(r"http-api forward task\(id: peer\) refused", 5))

    def test_first_viewers_of_pulls_are_not_closed_as_idle_before_the_stream(self):
        b, sb = self.node("node-b")
        names = [f"cam{i}" for i in range(1, 5)]
        for name in names:
            self.procs.append(encoder(b.ports["rtmp"], name, 60))
        self.assertTrue(self.stub.wait_for(lambda: all(n in str(self.stub.nodes.get("node-b")) for n in names),
                                           15 * SCALE), "B never reported its streams")
        # a player is closed after 3 s without a word from it
        a = lumen.WorkDir()
        self.addCleanup(a.cleanup)
        a.write("policy.xml", "<policy><vhosts/><urls/></policy>")
        a.write_config(extra=center_xml("node-a", self.stub.url, a))
        a.write("config.xml", a.read("config.xml").replace("<rtmp><ip></ip>", "<rtmp><maxidle>3</maxidle><ip></ip>"))
        sa = lumen.Server(a)
        self.addCleanup(sa.stop)
        self.assertTrue(self.stub.wait_for(
            lambda: [r for r in self.stub.seen("heartbeat") if r[2] == {"id": "node-a"}], 12 * SCALE))
        t0 = time.time()
        # one waits for a stream no node has: its pull is still being looked for
        players = {n: self.background(["ffmpeg", "-v", "error", "-rw_timeout", "30000000", "-i",
                                       f"rtmp://127.0.0.1:{a.ports['rtmp']}/live/{n}", "-t", "3", "-f", "null", "-"],
                                      60) for n in names + ["ghost"]}
        for n in names:
            self.assertEqual(players[n].wait(timeout=60 * SCALE), 0, f"{n}\n{a.log_text()[-3000:]}")
        print(f"\n{len(names)} first viewers played, the last after {time.time() - t0:.1f} s", file=sys.stderr)
        # past two housekeeping passes and well past the idle limit
        time.sleep(max(0.0, t0 + 13 - time.time()))
        self.assertIsNone(players["ghost"].poll())
        self.assertNotIn("(max idle)", a.log_text())


_ID = os.getpid() % 60000
NS = f"lumen-cen-{_ID}"
HOST_IF, NS_IF = f"lch{_ID}", f"lcn{_ID}"
HOST_IP, NS_IP = (f"10.233.{_ID % 250 + 1}.{(_ID // 250) % 60 * 4 + 1}",
                  f"10.233.{_ID % 250 + 1}.{(_ID // 250) % 60 * 4 + 2}")



def sh(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=20)


@unittest.skipUnless(os.geteuid() == 0, "needs root for a network namespace")
class RemoteCaller(Cluster):
    """Orders from a peer in our own network namespace, which is not local."""

    @classmethod
    def setUpClass(cls):
        sh("ip", "netns", "del", NS)
        sh("ip", "link", "del", HOST_IF)
        steps = [("ip", "netns", "add", NS),
                 ("ip", "link", "add", HOST_IF, "type", "veth", "peer", "name", NS_IF),
                 ("ip", "link", "set", NS_IF, "netns", NS),
                 ("ip", "addr", "add", HOST_IP + "/30", "dev", HOST_IF),
                 ("ip", "link", "set", HOST_IF, "up"),
                 ("ip", "netns", "exec", NS, "ip", "addr", "add", NS_IP + "/30", "dev", NS_IF),
                 ("ip", "netns", "exec", NS, "ip", "link", "set", NS_IF, "up"),
                 ("ip", "netns", "exec", NS, "ip", "link", "set", "lo", "up")]
        for st in steps:
            r = sh(*st)
            if r.returncode != 0:
                cls.tearDownClass()
                raise unittest.SkipTest(f"network namespace not available: {' '.join(st)}: {r.stderr.strip()}")

    @classmethod
    def tearDownClass(cls):
        sh("ip", "link", "del", HOST_IF)
        sh("ip", "netns", "del", NS)

    # the cluster cases run once, in the parent class
    test_pull_on_demand_across_two_nodes = None
    test_orders_by_curl = None
    test_node_without_centre_refuses_every_entry = None

    def order(self, n):
        cam = f"rtmp://127.0.0.1:{n.ports['rtmp']}/live/cam1"
        return post(n.ports["http"], {"id": "peer", "streams": [{"url": cam, "forward": "127.0.0.1:9"}]},
                    host=HOST_IP, prefix=("ip", "netns", "exec", NS))

    def test_open_to_peers_without_authorisation(self):
        n, _ = self.node("node-r")
        self.procs.append(encoder(n.ports["rtmp"], "cam1", 30))
        self.assertTrue(self.published(n, "cam1"))
        code, text = self.order(n)
        self.assertEqual(code, "200", text)
        self.assertEqual(json.loads(text)["result"][0]["ret"], 0)

    def test_authorisation_refusal_is_401(self):
        auth = AuthServer(403)
        self.addCleanup(auth.close)
        n, _ = self.node("node-r", extra=f"<authurl>http://127.0.0.1:{auth.port}/check</authurl>")
        code, text = self.order(n)
        self.assertEqual(code, "401")
        self.assertIn("Unauthorized(third)", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
