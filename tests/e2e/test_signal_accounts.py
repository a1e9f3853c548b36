"""Accounts over the signalling socket against the real server: registration
with hostile names stored verbatim and passwords kept only in salted form,
login with the digest (also after a restart), profile and password change,
the online list, and the dispatcher's answers to hostile frames."""
import hashlib
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import SignalClient, digest  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

ICE = {"iceServers": [{"urls": "stun:127.0.0.1:3478"}]}
SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOSTILE = "o'); drop table user_base;--"
WILD = '%_"\\'


class SignalAccounts(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        self.wd.write("ice_server.json", json.dumps(ICE))
        self.server = None
        self.start()

    def start(self):
        # a restart finds the earlier run's lines in the same log
        runs = self.wd.log_text().count("the ims server ip")
        self.server = lumen.Server(self.wd)
        self.assertTrue(lumen.wait_until(lambda: self.wd.log_text().count("the ims server ip") > runs, 15),
                        self.server.console())

    def tearDown(self):
        if self.server:
            self.server.stop()
        lumen.kill_leftovers(self.wd)

    def client(self):
        c = SignalClient(self.wd.ports["http"])
        self.addCleanup(c.close)
        return c

    def sql(self, query):
        db = os.path.join(self.wd.path, "ims.db")
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 2000", "-json", db, query], capture_output=True, text=True,
                             timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout or "[]")

    def register(self, name, pwd, c=None):
        c = c or self.client()
        c.send("register", {"name": name, "pwd": pwd, "mobile": "123", "sex": 1})
        return c, c.expect("register")

    def login(self, uid, password_digest, c=None):
        c = c or self.client()
        c.send("login", {"id": uid, "password": password_digest})
        return c, c.expect("login")

    def test_registration_stores_names_verbatim_and_only_salted_passwords(self):
        a, ra = self.register(HOSTILE, "pw-one")
        b, rb = self.register(WILD, "pw-one")
        self.assertEqual(ra["code"], "0")
        self.assertEqual((ra["data"]["id"], rb["data"]["id"]), (100000, 100001))
        self.assertEqual(ra["data"]["ice"], ICE)
        self.assertEqual(ra["data"]["name"], HOSTILE)
        self.assertNotIn("password", json.dumps(ra))
        rows = self.sql("select id, name, password from user_base order by id")
        self.assertEqual([(r["id"], r["name"]) for r in rows], [(100000, HOSTILE), (100001, WILD)])
        for r in rows:
            scheme, rounds, salt, key = r["password"].split("$")
            self.assertEqual(scheme, "pbkdf2-sha256")
            self.assertGreaterEqual(int(rounds), 50000)
            self.assertEqual(len(bytes.fromhex(salt)), 16)
            want = hashlib.pbkdf2_hmac("sha256", digest(r["id"], "pw-one").encode(), bytes.fromhex(salt), int(rounds))
            self.assertEqual(want.hex(), key)
        self.assertNotEqual(rows[0]["password"], rows[1]["password"])
        raw = open(os.path.join(self.wd.path, "ims.db"), "rb").read()
        log = self.wd.log_text()
        for secret in ("pw-one", digest(100000, "pw-one"), digest(100001, "pw-one")):
            self.assertNotIn(secret.encode(), raw)
            self.assertNotIn(secret, log)
        # an empty name spends an id
        _, r = self.register("", "x")
        self.assertEqual(r["code"], "name or password can not as null.")
        _, r = self.register("next", "x")
        self.assertEqual(r["data"]["id"], 100003)

    def test_registration_limits(self):
        cases = [("n" * 257, "p", "123", "user name length illegal"),
                 ("n", "p" * 129, "123", "password length illegal"),
                 ("n", "p", "1" * 65, "mobile length illegal"),
                 ("n" * 256, "p" * 128, "1" * 64, "0")]
        for name, pwd, mobile, code in cases:
            c = self.client()
            c.send("register", {"name": name, "pwd": pwd, "mobile": mobile, "sex": 0})
            self.assertEqual(c.expect("register")["code"], code, (len(name), len(pwd), len(mobile)))

    def test_login_digest_second_login_and_restart(self):
        a, r = self.register("alice", "secret-a")
        uid = r["data"]["id"]
        # the registering connection holds the id
        b, r = self.login(uid, digest(uid, "secret-a"))
        self.assertEqual(r["code"], "user exist")
        a.send("get_user", uid)
        self.assertEqual(a.expect("get_user")["code"], "0")
        for bad in ("wrong", digest(uid, "secret-a").upper(), digest(uid, "other")):
            _, r = self.login(uid, bad)
            self.assertEqual(r["code"], "verify user failed.")
        for uid_bad, code in ((0, "user id error."), (-4, "user id error."), (123456, "read user failed.")):
            _, r = self.login(uid_bad, "x")
            self.assertEqual(r["code"], code)
        a.close()
        lumen.wait_until(lambda: "user( %d ) logoff" % uid in self.wd.log_text(), 10)
        # the refused connection may try again
        b.send("login", {"id": uid, "password": digest(uid, "secret-a")})
        r = b.expect("login")
        self.assertEqual(r["code"], "0")
        self.assertEqual([m["msg"] for m in b.skipped], ["list_user", "list_group_chat", "list_offmsg"])
        self.assertEqual(r["data"]["name"], "alice")
        self.assertEqual(r["data"]["ice"], ICE)
        self.assertNotIn("password", r["data"])
        b.close()
        self.server.stop()
        self.start()
        c, r = self.login(uid, digest(uid, "secret-a"))
        self.assertEqual(r["code"], "0")
        _, r = self.register("bob", "secret-b")
        self.assertEqual(r["data"]["id"], uid + 1)

    def test_older_plain_row_is_accepted_and_rewritten(self):
        self.server.stop()
        self.server = None
        self.sql("insert into user_base(id, name, password, sex) values(100050, 'old', 'plain-pw', 0)")
        self.start()
        _, r = self.login(100050, digest(100050, "plain-pw"))
        self.assertEqual(r["code"], "0")
        stored = self.sql("select password from user_base where id = 100050")[0]["password"]
        self.assertTrue(stored.startswith("pbkdf2-sha256$"))
        _, r = self.register("after", "x")
        self.assertEqual(r["data"]["id"], 100051)

    def test_shipped_ice_file_answers_an_empty_list(self):
        self.server.stop()
        self.server = None
        with open(os.path.join(SRC, "conf", "ice_server.json")) as f:
            self.wd.write("ice_server.json", f.read())
        self.start()
        a, r = self.register("carol", "pw-c")
        self.assertEqual(r["data"]["ice"], [])
        uid = r["data"]["id"]
        a.close()
        self.assertTrue(lumen.wait_until(lambda: "user( %d ) logoff" % uid in self.wd.log_text(), 10))
        _, r = self.login(uid, digest(uid, "pw-c"))
        self.assertEqual((r["code"], r["data"]["ice"]), ("0", []))

    def test_profile_password_change_and_online_list(self):
        a, r = self.register("carol", "first")
        uid = r["data"]["id"]
        a.send("get_user", uid)
        r = a.expect("get_user")
        self.assertEqual((r["code"], r["data"]["name"]), ("0", "carol"))
        self.assertNotIn("password", r["data"])
        a.send("get_user", "x")
        self.assertNotEqual(a.expect("get_user")["code"], "0")
        a.send("mdf_user", {"type": 2})
        self.assertEqual(a.expect("mdf_user")["data"], {"type": 2})
        a.send("mdf_user", {"type": 1, "old": "nope", "new": "second"})
        self.assertEqual(a.expect("mdf_user")["code"], "bad old password")
        a.send("mdf_user", {"type": 1, "old": "first", "new": "p" * 129})
        self.assertEqual(a.expect("mdf_user")["code"], "password length illegal")
        a.send("mdf_user", {"type": 1, "old": "first", "new": "second"})
        self.assertEqual(a.expect("mdf_user")["code"], "0")
        self.assertNotIn("second", self.wd.log_text())
        # online list: alone, then with two others
        a.send("list_online", {"idx": 0, "page": 10})
        r = a.expect("list_online")
        self.assertEqual(r["code"], "0")
        self.assertNotIn("data", r)
        _, r2 = self.register("dave", "d")
        _, r3 = self.register("erin", "e")
        a.send("list_online", {"idx": 0, "page": 10})
        self.assertEqual(sorted(a.expect("list_online")["data"]), [r2["data"]["id"], r3["data"]["id"]])
        a.send("list_online", {"idx": 1, "page": 1})
        self.assertEqual(len(a.expect("list_online")["data"]), 1)
        for bad in ({"idx": 0, "page": 0}, {"idx": 0, "page": 1001}, {"idx": -1, "page": 5}):
            a.send("list_online", bad)
            self.assertEqual(a.expect("list_online")["code"], "bad parameter")
        a.close()
        lumen.wait_until(lambda: "user( %d ) logoff" % uid in self.wd.log_text(), 10)
        _, r = self.login(uid, digest(uid, "first"))
        self.assertEqual(r["code"], "verify user failed.")
        _, r = self.login(uid, digest(uid, "second"))
        self.assertEqual(r["code"], "0")

    def test_hostile_frames(self):
        c = self.client()
        cases = [
            ("", {"msg": "error", "code": "bad json"}),
            ("{not json", {"msg": "error", "code": "bad json"}),
            ("[1, 2", {"msg": "error", "code": "bad json"}),
            ('{"msg":"get_user","data":5}', {"msg": "get_user", "code": "bad command"}),
            ('{"msg":"whatever","type":"x"}', {"msg": "login", "code": "bad type"}),
            ('{"msg":"login","data":{"id":"text","password":"S3CRET"}}', None),
            ('{"msg":"login","data":7}', None),
            ('{"msg":["x"]}', None),
        ]
        for frame, want in cases:
            c.send_text(frame)
            got = c.recv()
            if want is not None:
                self.assertEqual(got, want, frame)
            else:
                self.assertEqual(got.get("msg"), "login" if "login" in frame else None, frame)
                self.assertNotIn(got["code"], ("0", ""), frame)
        c.send_text("5")
        got = c.recv()
        self.assertEqual(list(got), ["code"])
        # still served, and the logs never carry the password
        _, r = self.register("frank", "f", c)
        self.assertEqual(r["code"], "0")
        c.send("ask_offmsg_group_chat", {})
        c.send("ack_offmsg_group_chat", {})
        self.assertTrue(c.silent(0.5))
        c.send("register", {"name": "again", "pwd": "x"})
        self.assertEqual(c.expect("register")["code"], "bad command")
        c.send("mdf_user", {"type": "x"})
        self.assertNotEqual(c.expect("mdf_user")["code"], "0")
        # one line per connection, the rest counted when it ends
        c.close()
        self.assertTrue(self.server.wait_log(r"rtc-manager 6 more bad json after the first"), self.wd.log_text()[-2000:])
        # a wrongly typed value is logged with the library's reason
        d = self.client()
        self.register("gina", "g", d)
        d.send("mdf_user", {"type": "x"})
        self.assertNotEqual(d.expect("mdf_user")["code"], "0")
        self.assertTrue(self.server.wait_log(r"rtc-manager bad json mdf_user: "))
        log = self.wd.log_text()
        self.assertIn("rtc-manager bad json get_user: bad command", log)
        self.assertNotIn("S3CRET", log)


if __name__ == "__main__":
    unittest.main()
