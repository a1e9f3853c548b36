"""Live rooms over the signalling socket against the real server: guests log
in to a room by name and password, creating or entering it, members see one
another arrive and leave, a closed connection leaves every room, the
authorisation host decides when there is one, rooms cost no thread, and a
member that stops reading is closed instead of growing the server."""
import http.server
import os
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import SignalClient  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


class AuthServer:
    """A loopback authorisation server recording the queries it is asked."""

    def __init__(self, status):
        queries = self.queries = []

        class H(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                u = urllib.parse.urlsplit(self.path)
                queries.append((u.path, urllib.parse.parse_qs(u.query)))
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class SignalRooms(unittest.TestCase):
    def start(self, extra=""):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config(extra=extra)
        self.server = lumen.Server(self.wd)
        self.addCleanup(lambda: lumen.kill_leftovers(self.wd))
        self.addCleanup(self.server.stop)
        self.assertTrue(self.server.wait_log(r"the ims server ip"), self.server.console())

    def setUp(self):
        self.server = None

    def client(self, rcvbuf=None):
        c = SignalClient(self.wd.ports["http"], rcvbuf=rcvbuf)
        self.addCleanup(c.close)
        return c

    def guest(self, name, room, password, create, c=None):
        c = c or self.client()
        c.send("login", {"name": name, "room": room, "password": password, "sex": 2, "create": create})
        return c, c.expect("login")

    def member(self):
        c = self.client()
        c.send("register", {"name": "lister", "pwd": "x", "sex": 0})
        self.assertEqual(c.expect("register")["code"], "0")
        return c

    def test_guests_create_enter_see_each_other_and_leave_on_close(self):
        self.start()
        a, r = self.guest("alice", "r1", "p1", True)
        self.assertEqual(r["code"], "0")
        self.assertEqual((r["data"]["id"], r["data"]["gname"]), (1, "r1"))
        gid = r["data"]["gid"]
        _, r = self.guest("bob", "r1", "p2", False)
        self.assertEqual(r["code"], "auth failed")
        _, r = self.guest("bob", "r1", "p1", True)
        self.assertEqual(r["code"], "room already exists.")
        _, r = self.guest("bob", "nowhere", "p1", False)
        self.assertEqual(r["code"], "room no exist.")
        b, r = self.guest("bob", "r1", "p1", False)
        self.assertEqual((r["code"], r["data"]["id"], r["data"]["gid"]), ("0", 2, gid))
        a.send("join_room", {"room": gid})
        self.assertEqual(a.expect("join_room")["code"], "0")
        self.assertEqual(a.expect("users_group")["data"], {"group": gid, "users": []})
        b.send("join_room", {"room": gid})
        self.assertEqual(b.expect("join_room")["code"], "0")
        self.assertEqual(b.expect("users_group")["data"]["users"], [1])
        self.assertEqual(a.expect("user_group")["data"], {"state": "on", "peer": 2, "group": gid})
        # a guest enters only the room its login named
        c, r = self.guest("carol", "r2", "p3", True)
        other = r["data"]["gid"]
        b.send("join_room", {"room": other})
        self.assertEqual(b.expect("join_room")["code"], "room not exist.")
        b.send("login_room_chat", {"gid": other})
        self.assertEqual(b.expect("login_room_chat")["code"], "room not exist.")
        b.send("join_room", {"room": 0})
        self.assertEqual(b.expect("join_room")["code"], "room id too long.")
        # the other family announces full descriptions
        d, r = self.guest("dave", "r1", "p1", False)
        dave = r["data"]["id"]
        d.send("login_room_chat", {"gid": gid})
        r = d.expect("login_room_chat")
        self.assertEqual(r["code"], "0")
        self.assertEqual(sorted(u["name"] for u in r["data"]["users"]), ["alice", "bob"])
        note = a.expect("group_user")["data"]
        self.assertEqual((note["name"], note["status"], note["gid"]), ("dave", 1, gid))
        self.assertEqual(b.expect("group_user")["data"]["name"], "dave")
        d.send("login_room_chat", {"gid": gid})
        self.assertEqual(d.expect("login_room_chat")["code"], "user is already in group")
        d.send("logoff_room_chat", {"gid": gid})
        self.assertEqual(d.expect("logoff_room_chat")["code"], "0")
        self.assertEqual(a.expect("group_user")["data"], {"id": dave, "status": 0, "gid": gid})
        b.expect("group_user")
        # closing B: A hears it leave
        b.close()
        self.assertEqual(a.expect("group_user")["data"], {"id": 2, "status": 0, "gid": gid})
        # the lowest free live id comes back
        e, r = self.guest("erin", "r1", "p1", False)
        self.assertEqual(r["data"]["id"], 2)
        e.close()
        a.close()
        lister = self.member()
        self.assertTrue(lumen.wait_until(lambda: self.find(lister, gid) is None, 10))
        # the id of a gone room, taken again, is another room to d
        f, r = self.guest("fay", "r1", "p9", True)
        self.assertEqual(r["data"]["gid"], gid)
        d.send("join_room", {"room": gid})
        self.assertEqual(d.expect("join_room")["code"], "room not exist.")

    def find(self, c, gid):
        c.send("find_room", {"room": gid})
        r = c.expect("find_room")
        self.assertEqual(r["code"], "0")
        return r.get("data")

    def test_password_room_refuses_registered_accounts(self):
        self.start()
        g, r = self.guest("gina", "locked", "secret", True)
        gid = r["data"]["gid"]
        g.send("join_room", {"room": gid})
        self.assertEqual(g.expect("join_room")["code"], "0")
        g.expect("users_group")
        intruder = self.member()
        for word, data, code in (("join_room", {"room": gid}, "room not exist."),
                                 ("login_room_chat", {"gid": gid}, "room not exist."),
                                 ("login_group_chat", {"gid": gid}, "user no in group"),
                                 ("msg_group_chat", {"gid": gid, "msg": "spam"}, "user no in room")):
            intruder.send(word, data)
            self.assertEqual(intruder.expect(word)["code"], code, word)
        # the member heard of no arrival and got no post
        self.assertTrue(g.silent(0.5))
        # a guest that came through the password enters and posts
        h, r = self.guest("hal", "locked", "secret", False)
        h.send("login_room_chat", {"gid": gid})
        self.assertEqual(h.expect("login_room_chat")["code"], "0")
        h.send("msg_group_chat", {"gid": gid, "msg": "hello"})
        self.assertEqual(h.expect("msg_group_chat")["code"], "0")
        self.assertEqual(g.expect("msg_group_chat")["data"]["msg"], "hello")

    def test_list_and_find_rooms(self):
        self.start()
        lister = self.member()
        guests = []
        for i in range(12):
            g, r = self.guest(f"g{i}", f"room{i}", "pw", True)
            self.assertEqual(r["code"], "0")
            guests.append(g)
            if i == 2:
                lister.send("list_room", {"idx": 0, "page": 10})
                self.assertEqual(sorted(lister.expect("list_room")["data"]), [1, 2, 3])
                lister.send("list_room", {"idx": 1, "page": 10})
                r = lister.expect("list_room")
                self.assertEqual(r["code"], "0")
                self.assertNotIn("data", r)
        lister.send("list_room", {"idx": 0, "page": 10})
        first = lister.expect("list_room")["data"]
        lister.send("list_room", {"idx": 1, "page": 10})
        second = lister.expect("list_room")["data"]
        self.assertEqual((len(first), len(second)), (10, 2))
        self.assertEqual(sorted(first + second), list(range(1, 13)))
        for bad in ({"idx": 0, "page": 0}, {"idx": 0, "page": 1001}, {"idx": -1, "page": 10}):
            lister.send("list_room", bad)
            self.assertEqual(lister.expect("list_room")["code"], "bad parameter")
        self.assertEqual(self.find(lister, 5), [5])
        self.assertIsNone(self.find(lister, 777))
        # the live-login limits, through the socket
        cases = [("", "r", "p", "user name length illegal"), ("n" * 257, "r", "p", "user name length illegal"),
                 ("n", "r" * 257, "p", "room name illegal "), ("n", "r", "p" * 129, "password length illegal"),
                 ("n" * 256, "x" * 256, "p" * 128, "0")]
        for name, room, pwd, code in cases:
            _, r = self.guest(name, room, pwd, True)
            self.assertEqual(r["code"], code, (len(name), len(room), len(pwd)))

    def test_rooms_take_no_thread(self):
        self.start()
        pid = self.server.proc.pid
        before = len(os.listdir(f"/proc/{pid}/task"))
        for i in range(20):
            _, r = self.guest(f"g{i}", f"t{i}", "pw", True)
            self.assertEqual(r["code"], "0")
        self.assertEqual(len(os.listdir(f"/proc/{pid}/task")), before)

    def test_authorisation_host_decides(self):
        for status, code in ((200, "0"), (403, "auth failed")):
            with self.subTest(status=status):
                auth = AuthServer(status)
                self.addCleanup(auth.close)
                self.start(extra=f"<authurl>http://127.0.0.1:{auth.port}/check</authurl>")
                _, r = self.guest("ann & co", "the/room?", "pa ss&=", True)
                self.assertEqual(r["code"], code)
                path, q = auth.queries[-1]
                self.assertEqual(path, "/check/liveshow")
                self.assertEqual((q["type"], q["role"], q["meeting"], q["passwd"]),
                                 (["rtc"], ["ann & co"], ["the/room?"], ["pa ss&="]))
                self.assertNotIn("pa ss", self.wd.log_text())
                # a name cannot forge log lines
                _, r = self.guest("x\nI: forged", "other", "pw", True)
                self.assertEqual(r["code"], code)
                want = r"live\( x\\x0aI: forged \) login" if status == 200 else r"role: x\\x0aI: forged"
                self.assertTrue(self.server.wait_log(want), self.wd.log_text()[-2000:])
                self.assertNotIn("\nI: forged", self.wd.log_text())
                self.server.stop()

    def test_member_that_stops_reading_is_closed(self):
        self.start(extra="<sock><tcpsendcache>64</tcpsendcache></sock>")
        pid = self.server.proc.pid
        owner, r = self.guest("owner", "busy", "pw", True)
        gid = r["data"]["gid"]
        owner.send("join_room", {"room": gid})
        owner.expect("users_group")
        # the stuck member: a tiny receive buffer and never a read
        s = self.client(rcvbuf=4096)
        s.send("login", {"name": "stuck", "room": "busy", "password": "pw", "sex": 0, "create": False})
        self.assertEqual(s.expect("login")["code"], "0")
        s.send("join_room", {"room": gid})
        s.expect("users_group")
        owner.expect("user_group")
        churn, r = self.guest("churn", "busy", "pw", False)
        rss_start = lumen.rss_kb(pid)
        closed = False
        for rnd in range(200):
            for _ in range(25):
                churn.send("join_room", {"room": gid})
                churn.send("leave_room", {"room": gid})
            for _ in range(25):
                churn.expect("leave_room", timeout=10)
            if "user( 2 ) logoff" in self.wd.log_text():
                closed = True
                break
        self.assertTrue(closed or self.server.wait_log(r"user\( 2 \) logoff", 10), "the stuck member stayed")
        # the others keep their notes
        churn.send("join_room", {"room": gid})
        self.assertEqual(owner.expect("user_group", timeout=10)["data"]["state"], "on")
        # a sanitizer's quarantine keeps freed memory: RSS says nothing there
        if os.environ.get("LUMEN_SANITIZER", "none") == "none":
            self.assertLess(lumen.rss_kb(pid) - rss_start, 16 * 1024)


if __name__ == "__main__":
    unittest.main()
