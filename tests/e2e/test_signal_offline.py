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
from signal_ws import Accounts  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

BOX = 500
TEXT = 16384


class SignalOffline(Accounts, unittest.TestCase):
    LOGIN_TIMEOUT = 30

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

    def count(self, query):
        db = os.path.join(self.wd.path, "ims.db")
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 2000", "-json", db, query], capture_output=True, text=True,
                             timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout or "[]")[0]["n"]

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
        # acknowledged at once, as a client does on its first list: what follows is kept until it is read
        b.send("ready_user")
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
        # still signed in and served
        self.assertEqual(self.call(b, "get_user", a_id)["code"], "0")
        b.close()
        self.assertTrue(lumen.wait_until(lambda: self.wd.log_text().count("user( %d ) logoff" % b_id) == 2, 10))
        self.assertEqual(self.count("select count(*) as n from user_offmsg"), 0)

    def read_box(self, c, users, groups, timeout=60):
        """Every list_offmsg piece until the box's users and groups are in."""
        got_u, got_g = [], []
        pieces = [m for m in c.lists if m.get("msg") == "list_offmsg"]
        deadline = time.time() + timeout
        while True:
            for m in pieces:
                got_u += m["data"]["users"] or []
                got_g += m["data"]["groups"] or []
            if (len(got_u) >= users and len(got_g) >= groups) or time.time() > deadline:
                return got_u, got_g
            pieces = [c.expect("list_offmsg", timeout=max(1, deadline - time.time()))]

    def test_strangers_flood_leaves_a_friends_message_and_answers_deliverable(self):
        s_id, v_id, f_id, o_id = (self.account(n) for n in ("stranger", "victim", "friend", "owner"))
        f, o = self.login(f_id), self.login(o_id)
        gid = self.call(o, "add_group_chat", {"name": "club"})["data"]["id"]
        v = self.login(v_id)
        self.assertEqual(self.call(v, "ask_user", {"tid": f_id, "time": 1, "msg": "hi"})["code"], "0")
        self.assertEqual(self.call(v, "ask_group_chat", {"gid": gid, "time": 1, "msg": "in?"})["code"], "0")
        v.close()
        self.assertTrue(lumen.wait_until(lambda: "user( %d ) logoff" % v_id in self.wd.log_text(), 10))

        s = self.login(s_id)
        spam = self.call(s, "add_group_chat", {"name": "spam"})["data"]["id"]
        for i in range(BOX):
            self.assertEqual(self.call(s, "msg_user", {"tid": v_id, "type": 5, "time": i, "msg": "buy"})["code"], "0")
            r = self.call(s, "invite_group_chat", {"gid": spam, "tid": v_id, "time": i, "msg": "join"})
            self.assertEqual(r["code"], "0")
        # the stranger's own share is full, nobody else's
        self.assertEqual(self.call(s, "msg_user", {"tid": v_id, "type": 5, "time": 0, "msg": "more"})["code"],
                         "insert db error!")
        self.assertEqual(self.call(f, "msg_user", {"tid": v_id, "type": 5, "time": 7, "msg": "from a friend"})["code"],
                         "0")
        self.assertEqual(self.call(f, "ack_user", {"cmd": 1, "tid": v_id, "time": 8, "msg": "yes"})["code"], "0")
        self.assertEqual(self.call(o, "ack_group_chat", {"gid": gid, "cmd": 1, "tid": v_id, "time": 9, "msg": "ok"})
                         ["code"], "0")

        v = self.login(v_id)
        self.assertEqual(v.login["code"], "0")
        users, groups = self.read_box(v, BOX + 2, BOX + 1)
        self.assertEqual(sorted((u["fid"], u["type"], u["msg"]) for u in users if u["fid"] == f_id),
                         [(f_id, 1, "yes"), (f_id, 5, "from a friend")])
        self.assertEqual([(g["gid"], g["type"]) for g in groups if g["fid"] == o_id], [(gid, 1)])
        self.assertEqual((len(users), len(groups)), (BOX + 2, BOX + 1))
        lists = {m["msg"]: m for m in v.lists}
        self.assertEqual([u["id"] for u in lists["list_user"]["data"]["users"]], [f_id])
        self.assertEqual([g["id"] for g in lists["list_group_chat"]["data"]], [gid])


if __name__ == "__main__":
    unittest.main()
