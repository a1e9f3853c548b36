"""Group chats and call relay over the signalling socket against the real
server: joins only by an accepted request or an invitation, members-only
presence and messages with the sender set by the server, offline answers
listed at login, destruction that leaves no row, a group back after a
restart with its bulletin, and calls relayed only from the caller."""
import json
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import SignalClient, digest  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


class SignalGroups(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        self.wd.write("ice_server.json", "{}")
        self.server = None
        self.start()

    def start(self):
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

    def count(self, table, where="1"):
        return self.sql("select count(*) as n from %s where %s" % (table, where))[0]["n"]

    def account(self, name):
        # a few accounts a source address, as the server allows each
        self.made = getattr(self, "made", 0) + 1
        c = SignalClient(self.wd.ports["http"], source="127.0.4.%d" % (1 + self.made // 8))
        self.addCleanup(c.close)
        c.send("register", {"name": name, "pwd": "pw", "sex": 1})
        uid = c.expect("register")["data"]["id"]
        c.close()
        self.assertTrue(lumen.wait_until(lambda: "user( %d ) logoff" % uid in self.wd.log_text(), 10))
        return uid

    def login(self, uid):
        c = self.client()
        c.send("login", {"id": uid, "password": digest(uid, "pw")})
        self.assertEqual(c.expect("login")["code"], "0")
        c.lists = {m["msg"]: m for m in c.skipped}
        return c

    def call(self, c, word, data):
        c.send(word, data)
        return c.expect(word)

    def test_groups_rights_offline_destroy_and_restart(self):
        o_id, b_id, c_id, d_id = (self.account(n) for n in ("owner", "bob", "carol", "dave"))
        o, b, c = self.login(o_id), self.login(b_id), self.login(c_id)
        ids = [self.call(o, "add_group_chat", {"name": "g%d" % i, "bulletin": "news %d" % i})["data"]["id"]
               for i in range(2)]
        self.assertEqual(ids, [100000, 100001])
        gid = ids[0]
        self.assertEqual(self.call(b, "ask_group_chat", {"gid": gid, "time": 1, "msg": "let me in"})["code"], "0")
        self.assertEqual(o.expect("ask_group_chat")["data"]["fid"], b_id)
        r = self.call(o, "ack_group_chat", {"gid": gid, "tid": b_id, "cmd": 1, "time": 1, "msg": ""})
        self.assertEqual(r["code"], "0")
        self.assertEqual(b.expect("ack_group_chat")["data"]["group"]["bulletin"], "news 0")
        self.assertEqual(self.count("group_user", "id = %d and uid = %d" % (gid, b_id)), 1)
        for word, data, code in (("login_group_chat", {"gid": gid}, "user no in group"),
                                 ("join_room", {"room": gid}, "user no in group"),
                                 ("login_room_chat", {"gid": gid}, "user no in group"),
                                 ("msg_group_chat", {"gid": gid, "text": "x"}, "user no in room"),
                                 ("ack_group_chat", {"gid": gid, "tid": c_id, "cmd": 1, "time": 1, "msg": ""},
                                  "not group chat owner"),
                                 ("accept_group_chat", {"gid": gid, "tid": o_id, "time": 1, "msg": ""},
                                  "no group invitation!")):
            self.assertEqual(self.call(c, word, data)["code"], code, word)
        self.assertEqual(self.count("group_user", "uid = %d" % c_id), 0)

        # an invitation to offline D waits for its login
        self.assertEqual(self.call(b, "invite_group_chat", {"gid": gid, "tid": d_id, "time": 9, "msg": "come"})["code"],
                         "0")
        d = self.login(d_id)
        groups = d.lists["list_offmsg"]["data"]["groups"]
        self.assertEqual([(g["gid"], g["fid"], g["type"]) for g in groups], [(gid, b_id, 3)])
        r = self.call(d, "accept_group_chat", {"gid": gid, "tid": b_id, "time": 1, "msg": ""})
        self.assertEqual((r["code"], r["data"]["group"]["id"]), ("0", gid))
        self.assertEqual(b.expect("accept_group_chat")["data"]["fid"], d_id)

        for m in (b, d):
            self.assertEqual(self.call(m, "login_group_chat", {"gid": gid})["code"], "0")
        self.assertEqual(self.call(b, "msg_group_chat", {"gid": gid, "fid": o_id, "text": "hi \"all\""})["code"], "0")
        got = d.expect("msg_group_chat")
        self.assertEqual((got["data"]["fid"], got["data"]["text"]), (b_id, "hi \"all\""))
        self.assertTrue(d.silent(0.3))

        # restart: the group comes back with its bulletin
        for cl in (o, b, c, d):
            cl.close()
        self.server.stop()
        self.start()
        o, c = self.login(o_id), self.login(c_id)
        self.assertEqual(self.call(c, "ask_group_chat", {"gid": gid, "time": 1, "msg": ""})["code"], "0")
        o.expect("ask_group_chat")
        r = self.call(o, "ack_group_chat", {"gid": gid, "tid": c_id, "cmd": 1, "time": 1, "msg": ""})
        self.assertEqual(c.expect("ack_group_chat")["data"]["group"]["bulletin"], "news 0")
        self.assertEqual(self.call(o, "del_group_chat", {"gid": gid})["data"]["cmd"], True)
        for table in ("group_base", "group_user", "group_offmsg", "group_ask", "group_invite"):
            self.assertEqual(self.count(table, "id = %d" % gid), 0, table)
        self.assertEqual(self.call(c, "login_group_chat", {"gid": gid})["code"], "group not exist.")

    def test_invitation_burst_across_a_login_arrives_once(self):
        o_id, b_id = self.account("owner"), self.account("bob")
        o = self.login(o_id)
        n = 150
        gids = [self.call(o, "add_group_chat", {"name": "g%d" % i, "bulletin": ""})["data"]["id"] for i in range(n)]
        sender = threading.Thread(target=lambda: [
            o.send("invite_group_chat", {"gid": g, "tid": b_id, "time": i, "msg": "inv%d" % i})
            for i, g in enumerate(gids)])
        sender.start()
        b = self.client()
        b.send("login", {"id": b_id, "password": digest(b_id, "pw")})
        seen = []
        ready = False
        # the answer to ready_user may come after the last invitation
        while len(seen) < n or not ready:
            m = b.recv(20)
            if m.get("msg") == "list_offmsg":
                seen += [(e["gid"], e["msg"]) for e in (m["data"]["groups"] or []) if e["type"] == 3]
            elif m.get("msg") == "invite_group_chat":
                self.assertEqual(m["data"]["fid"], o_id)
                seen.append((m["data"]["gid"], m["data"]["msg"]))
            elif m.get("msg") == "login":
                self.assertEqual(m["code"], "0")
                b.send("ready_user")
            elif m.get("msg") == "ready_user":
                self.assertEqual(m["code"], "0")
                ready = True
        sender.join(30)
        self.assertTrue(b.silent(0.5))
        self.assertEqual(sorted(seen), sorted((g, "inv%d" % i) for i, g in enumerate(gids)))
        acks = [o.expect("invite_group_chat", 30)["code"] for _ in range(n)]
        self.assertEqual(acks, ["0"] * n)
        self.assertEqual(self.count("group_offmsg", "tid = %d" % b_id), 0)
        self.assertEqual(self.count("group_invite", "uid = %d" % b_id), n)

    def test_accepts_racing_the_destruction_leave_no_membership(self):
        o_id = self.account("owner")
        ids = [self.account("m%d" % i) for i in range(24)]
        o = self.login(o_id)
        members = [self.login(i) for i in ids]
        left = []
        for rnd in range(20):
            gid = self.call(o, "add_group_chat", {"name": "r%d" % rnd})["data"]["id"]
            for i in ids:
                self.assertEqual(self.call(o, "invite_group_chat", {"gid": gid, "tid": i, "time": 1, "msg": ""})["code"],
                                 "0")
            for m in members:
                m.expect("invite_group_chat")
            # every accept and the destruction leave at once, for the server's threads to race
            frames = [(m, "accept_group_chat", {"gid": gid, "tid": o_id, "time": 1, "msg": ""}) for m in members]
            frames.insert(rnd % len(frames), (o, "del_group_chat", {"gid": gid}))
            for c, word, data in frames:
                c.send(word, data)
            for c, word, _ in frames:
                c.expect(word, 20)
            left.append(self.count("group_user", "id = %d" % gid))
            # what accepted before the destruction told the owner
            o.pump()
        self.assertEqual(left, [0] * 20)

    def test_calls_relay_from_the_caller_only(self):
        a_id, b_id, c_id = (self.account(n) for n in ("a", "b", "c"))
        a, b = self.login(a_id), self.login(b_id)
        data = {"fid": a_id, "tid": b_id, "sdp": "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n", "x": [1, {"y": None}]}
        a.send("offer_call", data)
        got = b.expect("offer_call")
        self.assertEqual(got, {"msg": "offer_call", "data": data})
        self.assertTrue(a.silent(0.3))
        a.send("ask_call", {"fid": a_id, "tid": c_id})
        self.assertEqual(a.expect("ask_call"), {"msg": "ask_call", "code": "peer offline"})
        a.send("offer_call", {"fid": b_id, "tid": b_id})
        self.assertTrue(b.silent(0.3))
        self.assertTrue(a.silent(0.2))


if __name__ == "__main__":
    unittest.main()
