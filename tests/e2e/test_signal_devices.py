"""Cameras and monitors on the signalling socket against the real server:
the camera's salted handshake with its configured secret, the monitor's
derived password, a stream query while ffmpeg publishes live/cam10 and
live/cam1, the relay of "get" both ways, and device connections kept apart
from users."""
import hashlib
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import SignalClient  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SECRET = "cam-s3cret"
MONITOR_PW = "mon-pw"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def stored_password(pw):
    """The form the default config's comment tells an operator to write."""
    salt = os.urandom(16).hex()
    out = subprocess.run(["openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:" + pw,
                          "-kdfopt", "hexsalt:" + salt, "-kdfopt", "iter:50000", "PBKDF2"],
                         capture_output=True, text=True, timeout=20)
    key = out.stdout.strip().replace(":", "").lower()
    assert len(key) == 64, out.stderr
    return "pbkdf2-sha256$50000$%s$%s" % (salt, key)


def encoder(port, name, seconds):
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440", "-c:v", "libx264", "-g", "25", "-preset", "ultrafast",
         "-tune", "zerolatency", "-c:a", "aac", "-t", str(seconds), "-f", "flv", f"rtmp://127.0.0.1:{port}/live/{name}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


class SignalDevices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        devices = '<camera name="cam1" secret="%s"/><monitor name="mon1" passwd="%s"/>' % (
            SECRET, stored_password(MONITOR_PW))
        text = lumen.config_xml(cls.wd.ports)
        text = text.replace("<enable>false</enable></rtc>", "<enable>false</enable>" + devices + "</rtc>")
        cls.wd.write("config.xml", text)
        cls.wd.write("ice_server.json", "{}")
        cls.server = lumen.Server(cls.wd)
        cls.pubs = []
        if not lumen.wait_until(lambda: "the ims server ip" in cls.wd.log_text(), 15):
            cls.tearDownClass()
            raise RuntimeError("no start: " + cls.server.console())
        # cam10 first: a query for cam1 meets its path too
        for name in ("cam10", "cam1"):
            cls.pubs.append(encoder(cls.wd.ports["rtmp"], name, 60))
            if not cls.server.wait_log(r"live/%s\) inital (audio|video)\(" % name, 20):
                cls.tearDownClass()
                raise RuntimeError("no publisher %s: %s" % (name, cls.wd.log_text()[-2000:]))

    @classmethod
    def tearDownClass(cls):
        for p in cls.pubs:
            lumen.stop_process(p)
        cls.server.stop()
        lumen.kill_leftovers(cls.wd)
        cls.wd.cleanup()

    def client(self):
        c = SignalClient(self.wd.ports["http"], timeout=20)
        self.addCleanup(c.close)
        return c

    def camera(self, name="cam1", secret=SECRET):
        c = self.client()
        c.send("login", type="camera", name=name, salt="c-salt")
        first = c.expect("login")
        if first["code"] != "0":
            return c, first
        s = first["salt"]
        self.assertRegex(s, "^[0-9a-f]{32}$")
        # the server proves it knows the secret too
        if secret == SECRET:
            self.assertEqual(first["digest"], md5("c-salt" + s + secret) + md5("c-salt" + name + secret))
        c.send("login", type="camera", name=name, digest=md5(s + name + secret) + md5(s + "c-salt" + secret))
        return c, c.expect("login")

    def monitor(self, pw=MONITOR_PW):
        c = self.client()
        c.send("login", type="monitor", name="mon1", passwd=pw)
        return c, c.expect("login")

    def test_logins(self):
        cam, r = self.camera()
        self.assertEqual(r["code"], "0")
        self.assertIsInstance(r["id"], int)
        self.assertTrue(0 < r["id"] < 2 ** 53)
        for name, secret in (("cam1", "wrong"), ("cam2", SECRET)):
            with self.subTest(name=name, secret=secret):
                self.assertEqual(self.camera(name, secret)[1]["code"], "verify failed")
        mon, r = self.monitor()
        self.assertEqual(r["code"], "0")
        self.assertIsInstance(r["id"], str)
        self.assertEqual(self.monitor("mon-PW")[1]["code"], "verify failed")
        self.assertTrue(lumen.wait_until(lambda: "the camera(obj: " in self.wd.log_text(), 10))

    def test_query_and_relay(self):
        cam, r = self.camera()
        cam_id = r["id"]
        mon, r = self.monitor()
        mon_id = int(r["id"])
        http = self.wd.ports["http"]
        mon.send("query", type="monitor", name="cam1", idx=7)
        q = mon.expect("query")
        self.assertEqual(q["code"], "0")
        self.assertEqual((q["find"], q["idx"]), (True, 7))
        self.assertEqual(q["data"], [{"url": "http://127.0.0.1:%d/live/cam1" % http, "id": str(cam_id), "name": "cam1"}])
        # no exact match: every path holding the name, find false, no camera
        mon.send("query", type="monitor", name="cam", idx=1)
        q = mon.expect("query")
        self.assertEqual(q["find"], False)
        self.assertEqual(sorted(e["url"] for e in q["data"]),
                         ["http://127.0.0.1:%d/live/cam1" % http, "http://127.0.0.1:%d/live/cam10" % http])
        self.assertEqual({e["id"] for e in q["data"]}, {"0"})

        mon.send("get", type="monitor", to=str(cam_id), sid=5, data={"name": "zoom"})
        self.assertEqual(mon.expect("get")["code"], "0")
        g = cam.expect("get")
        self.assertEqual(g, {"msg": "get", "sid": 100, "to": cam_id, "from": mon_id, "type": "camera",
                             "data": {"name": "zoom"}})
        cam.send("get", type="camera", code="0", **{"from": mon_id}, data={"name": "zoom", "value": 3})
        a = mon.expect("get")
        self.assertEqual(a, {"msg": "get", "sid": 100, "to": str(mon_id), "from": str(cam_id), "type": "monitor",
                             "data": {"name": "zoom", "value": 3}})
        self.assertTrue(cam.silent(0.3))

        mon.send("set", type="monitor", to="abc", sid=1, data={"name": "x"})
        self.assertEqual(mon.expect("set"), {"msg": "set", "type": "monitor", "code": "bad to id"})
        # a camera cannot act as a monitor, nor log in as a user
        cam.send("query", type="monitor", name="cam1", idx=0)
        self.assertEqual(cam.expect("query")["code"], "no support")
        cam.send("login", {"name": "g", "room": "r", "password": "p", "sex": 0, "create": True})
        r = cam.expect("login")
        self.assertEqual(r["code"], "no support")
        self.assertNotIn("data", r)

        # the camera's "login" took no live id: the first guest holds id 1,
        # and still gets messages after the camera closes
        g1, g2 = self.client(), self.client()
        ids = []
        for g, create in ((g1, True), (g2, False)):
            g.send("login", {"name": "guest", "room": "devroom", "password": "p", "sex": 0, "create": create})
            r = g.expect("login")
            self.assertEqual(r["code"], "0")
            ids.append(r["data"]["id"])
        self.assertEqual(ids[0], 1)

        def gone():
            return len(re.findall(r"the camera\(obj: [^\n]*name: cam1, [^\n]*\) logoff", self.wd.log_text()))

        before = gone()
        cam.close()
        self.assertTrue(lumen.wait_until(lambda: gone() > before, 10))
        mon.send("get", type="monitor", to=str(cam_id), sid=5, data={"name": "zoom"})
        self.assertEqual(mon.expect("get")["code"], "2017")
        g2.send("msg_user", {"tid": 1, "type": 5, "time": 1, "msg": "still here"})
        self.assertEqual(g2.expect("msg_user")["code"], "0")
        self.assertEqual(g1.expect("msg_user")["data"]["msg"], "still here")


if __name__ == "__main__":
    unittest.main()
