"""A signed-in signalling connection whose peer vanished without a FIN (a
client that stops reading and answers no ping) is released within a minute,
and what it was sent meanwhile waits in the offline box; a client that
answers pings stays however quiet it is."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import Accounts, SignalClient, digest  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

RELEASED = 60


class SignalAlive(Accounts, unittest.TestCase):
    CLIENT_TIMEOUT = 10

    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        self.wd.write("ice_server.json", "{}")
        self.server = lumen.Server(self.wd)
        self.addCleanup(lambda: lumen.kill_leftovers(self.wd))
        self.addCleanup(self.server.stop)
        self.assertTrue(lumen.wait_until(lambda: "the ims server ip" in self.wd.log_text(), 15),
                        self.server.console())

    def test_vanished_peer_is_released_and_what_it_was_sent_is_kept(self):
        f_id, v_id = self.account("friend"), self.account("vanishing")
        f = self.login(f_id)
        v = self.login(v_id)
        self.assertEqual(v.login["code"], "0")
        # from here v neither reads nor answers: its host is gone
        gone_at = time.time()
        sent = []

        def say(text):
            f.send("msg_user", {"tid": v_id, "type": 5, "time": len(sent), "msg": text})
            self.assertEqual(f.expect("msg_user")["code"], "0")
            sent.append(text)

        say("right after it went quiet")
        released = None
        tries = []
        while time.time() - gone_at < RELEASED + 5:
            f.pump()
            if not tries or time.time() - tries[-1][0] >= 3:
                if len(sent) == 1 and time.time() - gone_at > 25:
                    say("after the ping")
                again = self.login(v_id)
                tries.append((time.time(), again.login["code"]))
                if again.login["code"] == "0":
                    released = again
                    break
                again.close()
            time.sleep(0.2)
        self.assertIsNotNone(released, tries)
        self.assertLess(tries[-1][0] - gone_at, RELEASED)
        # not at once: it was held until the ping went unanswered
        self.assertEqual(tries[0][1], "user exist")
        self.assertIn("no answer to a ping", self.wd.log_text())
        users = []
        for m in released.lists:
            if m.get("msg") == "list_offmsg":
                users += m["data"]["users"] or []
        self.assertEqual([(u["fid"], u["msg"]) for u in users], [(f_id, t) for t in sent])
        self.assertEqual(len(sent), 2)
        # the friend, quiet but answering pings all along, is still signed in
        f.send("get_user", v_id)
        self.assertEqual(f.expect("get_user")["code"], "0")
        print("released after %.1f s" % (tries[-1][0] - gone_at), file=sys.stderr)

    def wait_released(self, uid, since):
        tries = []
        while time.time() - since < RELEASED + 5:
            again = self.login(uid)
            tries.append((time.time() - since, again.login["code"]))
            if again.login["code"] == "0":
                return again, tries
            again.close()
            time.sleep(3)
        self.fail(tries)

    def test_flood_to_a_vanished_peer_is_kept_or_refused_never_lost(self):
        f_id, v_id = self.account("friend"), self.account("vanishing")
        f = self.login(f_id)
        # a small window: what it was sent backs up in the server, as to a host gone
        v = SignalClient(self.wd.ports["http"], timeout=10, rcvbuf=4096)
        self.addCleanup(v.close)
        v.send("login", {"id": v_id, "password": digest(v_id, "pw")})
        self.assertEqual(v.expect("login")["code"], "0")
        since = time.time()
        kept, refused = [], []
        for i in range(1200):
            f.send("msg_user", {"tid": v_id, "type": 5, "time": i, "msg": "%04d" % i + "m" * 8188})
            code = f.expect("msg_user")["code"]
            (kept if code == "0" else refused).append((i, code))
        self.assertEqual({c for _, c in refused}, {"insert db error!"} if refused else set())
        self.assertGreaterEqual(len(kept), 1000)
        again, tries = self.wait_released(v_id, since)
        self.assertLess(tries[-1][0], RELEASED)
        users = []
        deadline = time.time() + 30
        pieces = [m for m in again.lists if m.get("msg") == "list_offmsg"]
        while True:
            for m in pieces:
                users += m["data"]["users"] or []
            if len(users) >= len(kept) or time.time() > deadline:
                break
            pieces = [again.expect("list_offmsg", timeout=max(1, deadline - time.time()))]
        # every acknowledged message waits in the box, once
        self.assertEqual(sorted(u["time"] for u in users), [i for i, _ in kept])
        print("%d acknowledged, %d refused, all %d kept; released after %.1f s"
              % (len(kept), len(refused), len(users), tries[-1][0]), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
