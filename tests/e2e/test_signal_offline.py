"""Offline boxes over the signalling socket against the real server: a box
of escaped texts many times the send bound still lets its owner log in and
read it all, and one sender's flood leaves room for everybody else's."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import SignalClient, digest  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

BOX = 500
TEXT = 16384


class SignalOffline(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        self.wd.write("ice_server.json", "{}")
        self.server = lumen.Server(self.wd)
        self.assertTrue(lumen.wait_until(lambda: "the ims server ip" in self.wd.log_text(), 15),
                        self.server.console())

    def tearDown(self):
        self.server.stop()
        lumen.kill_leftovers(self.wd)

    def client(self):
        c = SignalClient(self.wd.ports["http"], timeout=20)
        self.addCleanup(c.close)
        return c

    def count(self, query):
        db = os.path.join(self.wd.path, "ims.db")
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 2000", "-json", db, query], capture_output=True, text=True,
                             timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout or "[]")[0]["n"]

    def account(self, name):
        c = self.client()
        c.send("register", {"name": name, "pwd": "pw", "sex": 1})
        uid = c.expect("register")["data"]["id"]
        c.close()
        self.assertTrue(lumen.wait_until(lambda: "user( %d ) logoff" % uid in self.wd.log_text(), 10))
        return uid

    def login(self, uid):
        c = self.client()
        c.send("login", {"id": uid, "password": digest(uid, "pw")})
        c.login = c.expect("login", timeout=30)
        c.lists = c.skipped
        return c

    def call(self, c, word, data):
        c.send(word, data)
        return c.expect(word, timeout=20)

    def test_box_of_escaped_texts_many_times_the_send_bound_is_read_whole(self):
        a_id, b_id = self.account("sender"), self.account("victim")
        a = self.login(a_id)
        # each text escapes to six times its size: 49 MB listed against an 8 MB send bound
        texts = [("%03d" % i) + ("\x01" if i % 2 else '"') * (TEXT - 3) for i in range(BOX)]
        for i, t in enumerate(texts):
            r = self.call(a, "msg_user", {"tid": b_id, "type": 5, "time": i, "msg": t})
            self.assertEqual(r["code"], "0", i)
        self.assertEqual(self.count("select count(*) as n from user_offmsg where tid = %d" % b_id), BOX)

        b = self.login(b_id)
        self.assertEqual(b.login["code"], "0")
        got = [m for m in b.lists if m.get("msg") == "list_offmsg"]
        self.assertTrue(got)
        deadline = time.time() + 90
        users = []
        while True:
            for m in got:
                self.assertEqual(m["code"], "0")
                users += m["data"]["users"] or []
            got = []
            if len(users) >= BOX or time.time() > deadline:
                break
            got = [b.expect("list_offmsg", timeout=max(1, deadline - time.time()))]
        self.assertEqual(len(users), BOX)
        self.assertEqual([u["msg"] for u in users], texts)
        self.assertEqual([u["time"] for u in users], list(range(BOX)))
        self.assertEqual(self.call(b, "ready_user", None)["code"], "0")
        self.assertEqual(self.count("select count(*) as n from user_offmsg"), 0)
        # still signed in and served
        self.assertEqual(self.call(b, "get_user", a_id)["code"], "0")


if __name__ == "__main__":
    unittest.main()
