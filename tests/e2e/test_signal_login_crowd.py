"""A crowd of addresses sending wrong logins and registrations as fast as the
server answers them leaves others their logins: the account's owner, from a
fresh address, logs in after a typo of their own, a bystander logs in to
another account, every refusal says what it is, and each address creates
no more than a few accounts."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import Accounts, SignalClient, digest  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

LOGIN_ADDRESSES = [f"127.0.0.{i}" for i in range(2, 102)]
REGISTER_ADDRESSES = [f"127.0.1.{i}" for i in range(2, 32)]
LOGIN_BURST = 20
# connections registering at once from each address
REGISTER_CONNECTIONS = 4
# the server's registrations per address: a burst, then one every 20 s
REGISTER_ALLOWANCE = 10
FLOOD_SECONDS = 12


class Flooder(threading.Thread):
    """One address's requests as fast as they are answered, until told to
    stop: wrong logins in bursts on one connection, or registrations one a
    connection (a registered connection is signed in)."""

    def __init__(self, port, source, word, make, stop):
        super().__init__(daemon=True)
        self.port, self.source, self.word, self.make, self.stop = port, source, word, make, stop
        self.codes = {}
        self.error = None

    def note(self, code):
        self.codes[code] = self.codes.get(code, 0) + 1

    def run(self):
        try:
            if self.word == "login":
                c = SignalClient(self.port, source=self.source, timeout=30)
                try:
                    while not self.stop.is_set():
                        for _ in range(LOGIN_BURST):
                            c.send("login", self.make(0))
                        for _ in range(LOGIN_BURST):
                            self.note(c.expect("login", timeout=60)["code"])
                finally:
                    c.close()
                return
            n = 0
            while not self.stop.is_set():
                c = SignalClient(self.port, source=self.source, timeout=30)
                try:
                    c.send("register", self.make(n))
                    self.note(c.expect("register", timeout=60)["code"])
                finally:
                    c.close()
                n += 1
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e


class LoginCrowd(Accounts, unittest.TestCase):
    CLIENT_TIMEOUT = 10

    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        self.server = lumen.Server(self.wd)
        self.addCleanup(lambda: lumen.kill_leftovers(self.wd))
        self.addCleanup(self.server.stop)
        self.assertTrue(self.server.wait_started(), self.server.console())
        self.http = self.wd.ports["http"]

    def login(self, source, uid, password, timeout=60):
        c = SignalClient(self.http, source=source, timeout=timeout)
        self.addCleanup(c.close)
        t0 = time.time()
        c.send("login", {"id": uid, "password": digest(uid, password)})
        code = c.expect("login", timeout=timeout)["code"]
        return code, time.time() - t0

    def test_fresh_addresses_log_in_while_a_crowd_floods_logins_and_registrations(self):
        owner = self.account("owner", "right", sex=0)
        bystander = self.account("bystander", "theirs", sex=0)
        stop = threading.Event()
        wrong = {"id": owner, "password": "0" * 32}
        floods = [Flooder(self.http, a, "login", lambda n: wrong, stop) for a in LOGIN_ADDRESSES]
        floods += [Flooder(self.http, a, "register", lambda n: {"name": f"r{n}", "pwd": "p", "sex": 0}, stop)
                   for a in REGISTER_ADDRESSES for _ in range(REGISTER_CONNECTIONS)]
        for f in floods:
            f.start()
        started = time.time()
        try:
            # well under way: every flooding address has sent its first bursts
            time.sleep(3)
            # the owner types one wrong password, then the right one
            typo, _ = self.login("127.0.2.1", owner, "wrong")
            mine, mine_s = self.login("127.0.2.1", owner, "right")
            theirs, theirs_s = self.login("127.0.2.2", bystander, "theirs")
            time.sleep(max(0.0, started + FLOOD_SECONDS - time.time()))
        finally:
            stop.set()
            for f in floods:
                f.join(90)
        seconds = time.time() - started
        logins = {}
        registered = {}
        answers = {}
        for f in floods:
            self.assertIsNone(f.error, f.source)
            if f.word == "login":
                for k, v in f.codes.items():
                    logins[k] = logins.get(k, 0) + v
            else:
                registered[f.source] = registered.get(f.source, 0) + f.codes.get("0", 0)
                for k, v in f.codes.items():
                    answers[k] = answers.get(k, 0) + v
                self.assertLessEqual(set(f.codes), {"0", "too many registrations", "server busy"}, f.codes)
        print(f"\ncrowd: owner's right login {mine_s:.2f} s, bystander's {theirs_s:.2f} s; "
              f"flood logins {logins}; registrations {answers} in {seconds:.1f} s", file=sys.stderr)
        self.assertEqual(typo, "verify user failed.")
        self.assertEqual((mine, theirs), ("0", "0"))
        self.assertLessEqual(set(logins), {"verify user failed.", "server busy"}, logins)
        allowance = REGISTER_ALLOWANCE + int(seconds // 20) + 1
        self.assertLessEqual(max(registered.values()), allowance, registered)


if __name__ == "__main__":
    unittest.main()
