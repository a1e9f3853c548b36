"""Friends, rosters and direct messages over the signalling socket against
the real server: requests kept for offline users and listed at login,
answers that need a request, senders never taken from the frame, the
offline store's bounds, and guests kept from everything that lasts."""
import json
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import Accounts, digest  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


class SignalSocial(Accounts, unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        self.wd.write("ice_server.json", "{}")
        self.server = lumen.Server(self.wd)
        self.assertTrue(lumen.wait_until(lambda: "the ims server ip" in self.wd.log_text(), 15), self.server.console())

    def tearDown(self):
        self.server.stop()
        lumen.kill_leftovers(self.wd)

    def sql(self, query):
        db = os.path.join(self.wd.path, "ims.db")
        out = subprocess.run(["sqlite3", "-cmd", ".timeout 2000", "-json", db, query], capture_output=True, text=True,
                             timeout=20)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout or "[]")

    def count(self, query):
        return self.sql(query)[0]["n"]

    def account(self, name):
        # a few accounts a source address, as the server allows each
        self.made = getattr(self, "made", 0) + 1
        return super().account(name, source="127.0.4.%d" % (1 + self.made // 8))

    def login(self, uid):
        c = super().login(uid)
        self.assertEqual(c.login["code"], "0")
        c.lists = {m["msg"]: m for m in c.skipped}
        return c

    def guest(self, room):
        c = self.client()
        c.send("login", {"name": "guest", "room": room, "password": "p", "sex": 0, "create": True})
        r = c.expect("login")
        self.assertEqual(r["code"], "0")
        c.uid = r["data"]["id"]
        return c

    def test_friend_requests_answers_and_logoff(self):
        a_id, b_id, c_id = self.account("alice"), self.account("bob"), self.account("carol")
        a = self.login(a_id)
        for text in ("first", "second"):
            # the claimed sender is ignored
            a.send("ask_user", {"fid": c_id, "tid": b_id, "time": 1700000000123, "msg": text})
            r = a.expect("ask_user")
            self.assertEqual((r["code"], r["data"]["fid"]), ("0", a_id))
        self.assertEqual(self.count("select count(*) as n from user_offmsg where fid = %d and tid = %d and type = 0"
                                    % (a_id, b_id)), 2)
        b = self.login(b_id)
        users = b.lists["list_offmsg"]["data"]["users"]
        self.assertEqual([(u["fid"], u["type"], u["time"], u["msg"]) for u in users],
                         [(a_id, 0, 1700000000123, "first"), (a_id, 0, 1700000000123, "second")])
        b.send("ready_user")
        self.assertEqual(b.expect("ready_user")["code"], "0")
        self.assertEqual(self.count("select count(*) as n from user_offmsg"), 0)

        c = self.login(c_id)
        c.send("ack_user", {"cmd": 1, "tid": a_id, "time": 1, "msg": ""})
        self.assertEqual(c.expect("ack_user")["code"], "no friend request!")
        self.assertEqual(self.count("select count(*) as n from user_friend"), 0)

        b.send("ack_user", {"cmd": 1, "fid": c_id, "tid": a_id, "time": 1, "msg": "yes"})
        r = b.expect("ack_user")
        self.assertEqual((r["code"], r["data"]["user"]["id"], r["data"]["user"]["status"]), ("0", a_id, 1))
        told = a.expect("ack_user")
        self.assertNotIn("code", told)
        self.assertEqual((told["data"]["cmd"], told["data"]["user"]["id"]), (1, b_id))
        self.assertEqual(sorted((r["id"], r["fid"]) for r in self.sql("select id, fid from user_friend")),
                         sorted([(a_id, b_id), (b_id, a_id)]))

        # rosters
        cases = [("add_roster", {"id": 5, "name": "r"}, "roster id error."),
                 ("add_roster", {"id": 6, "name": "n" * 127}, "0"),
                 ("add_roster", {"id": 8, "name": "n" * 128}, "roster name too long."),
                 ("add_roster", {"id": 7, "name": "seven"}, "0"),
                 ("move_roster", {"id": b_id, "old": 0, "new": 7}, "0"),
                 ("del_roster", 7, "0")]
        for word, data, code in cases:
            a.send(word, data)
            self.assertEqual(a.expect(word)["code"], code, (word, data))
        self.assertEqual(self.sql("select gid from user_friend where id = %d" % a_id), [{"gid": 0}])
        self.assertEqual(self.sql("select gid, gname from user_group where id = %d" % a_id),
                         [{"gid": 6, "gname": "n" * 127}])

        b.close()
        self.assertEqual(a.expect("user_logoff")["data"], b_id)

    def test_guests_must_register(self):
        a_id = self.account("alice")
        g = self.guest("lobby")
        for word, data in (("ask_user", {"tid": a_id, "time": 1, "msg": "x"}), ("add_roster", {"id": 9, "name": "x"}),
                           ("msg_user", {"tid": a_id, "type": 5, "time": 1, "msg": "x"})):
            g.send(word, data)
            self.assertEqual(g.expect(word)["code"], "user must register", word)
        for table in ("user_offmsg", "user_group", "user_ask", "user_friend"):
            self.assertEqual(self.count("select count(*) as n from %s" % table), 0, table)
        # a guest still reaches an online user, under its own id
        a = self.login(a_id)
        g.send("msg_user", {"fid": a_id, "tid": a_id, "type": 5, "time": 1, "msg": "hello"})
        self.assertEqual(g.expect("msg_user")["code"], "0")
        got = a.expect("msg_user")
        self.assertEqual((got["data"]["fid"], got["data"]["msg"]), (g.uid, "hello"))

    def test_offline_messages_in_order_unchanged_and_bounded(self):
        a_id, b_id = self.account("alice"), self.account("bob")
        a = self.login(a_id)
        texts = ["it's \"quoted\" 100%% %s _x_ ');--" % i for i in range(3)]
        for t in texts:
            a.send("msg_user", {"fid": 1, "tid": b_id, "type": 5, "time": 42, "msg": t})
            self.assertEqual(a.expect("msg_user")["code"], "0")
        refusals = [(b_id, "x" * 17 * 1024, "insert db error!"), (999999, "x", "user not exist!"),
                    (1, "x", "user not exist!")]
        for tid, text, code in refusals:
            a.send("msg_user", {"tid": tid, "type": 5, "time": 42, "msg": text})
            r = a.expect("msg_user")
            self.assertEqual(r["code"], code, (tid, len(text)))
            self.assertIn("msg", r["data"])
        for i in range(len(texts), 500):
            a.send("msg_user", {"tid": b_id, "type": 5, "time": i, "msg": str(i)})
        for i in range(len(texts), 500):
            self.assertEqual(a.expect("msg_user", 30)["code"], "0", i)
        a.send("msg_user", {"tid": b_id, "type": 5, "time": 1, "msg": "501st"})
        self.assertEqual(a.expect("msg_user")["code"], "insert db error!")
        self.assertEqual(self.count("select count(*) as n from user_offmsg"), 500)
        self.assertEqual(self.count("select count(*) as n from user_offmsg where msg = '501st' or length(msg) > 16384"
                                    " or tid <> %d" % b_id), 0)
        b = self.login(b_id)
        users = b.lists["list_offmsg"]["data"]["users"]
        self.assertEqual([u["msg"] for u in users], texts + [str(i) for i in range(3, 500)])
        self.assertTrue(all(u["fid"] == a_id for u in users))

    def test_burst_across_a_login_arrives_once(self):
        a_id, b_id = self.account("alice"), self.account("bob")
        a = self.login(a_id)
        n = 400
        sender = threading.Thread(target=lambda: [
            a.send("msg_user", {"tid": b_id, "type": 5, "time": i, "msg": "m%d" % i}) for i in range(n)])
        sender.start()
        b = self.client()
        b.send("login", {"id": b_id, "password": digest(b_id, "pw")})
        seen, ready = [], False
        while True:
            m = b.recv(20)
            if m.get("msg") == "ready_user":
                self.assertEqual(m["code"], "0")
                ready = True
            elif m.get("msg") == "list_offmsg":
                seen += [u["msg"] for u in (m["data"]["users"] or [])]
            elif m.get("msg") == "msg_user":
                seen.append(m["data"]["msg"])
            elif m.get("msg") == "login":
                self.assertEqual(m["code"], "0")
                b.send("ready_user")
            if len(seen) >= n:
                break
        sender.join(30)
        if not ready:
            self.assertEqual(b.expect("ready_user")["code"], "0")
        self.assertTrue(b.silent(0.5))
        self.assertEqual(sorted(seen), sorted("m%d" % i for i in range(n)))
        acks = [a.expect("msg_user", 30)["code"] for _ in range(n)]
        self.assertEqual(acks, ["0"] * n)
        self.assertEqual(self.count("select count(*) as n from user_offmsg"), 0)

    def test_all_to_all_among_50(self):
        n = 50
        ids = [self.account("u%d" % i) for i in range(n)]
        clients = [self.login(uid) for uid in ids]
        for c, uid in zip(clients, ids):
            for peer in ids:
                if peer != uid:
                    c.send("msg_user", {"fid": 1, "tid": peer, "type": 5, "time": 1, "msg": "%d>%d" % (uid, peer)})
        results = {}

        def drain(c, uid):
            got, acks = [], 0
            while len(got) < n - 1 or acks < n - 1:
                m = c.recv(20)
                if m.get("msg") != "msg_user":
                    continue
                if "code" in m:
                    acks += m["code"] == "0"
                else:
                    got.append((m["data"]["fid"], m["data"]["msg"]))
            results[uid] = (got, c.silent(0.3))

        threads = [threading.Thread(target=drain, args=(c, uid)) for c, uid in zip(clients, ids)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for uid in ids:
            got, quiet = results[uid]
            self.assertEqual(sorted(got), sorted((f, "%d>%d" % (f, uid)) for f in ids if f != uid))
            self.assertTrue(quiet)
        self.assertEqual(self.count("select count(*) as n from user_offmsg"), 0)


if __name__ == "__main__":
    unittest.main()
