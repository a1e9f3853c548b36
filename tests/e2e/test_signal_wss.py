"""The signalling socket over wss:// on the HTTPS port: accounts register and
log in, guests share a live room with members on the plain port, a burst of
notes reaches a TLS member whole and in order, and closing it logs it off."""
import contextlib
import os
import socket
import ssl
import subprocess
import sys
import types
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import signal_ws  # noqa: E402
from signal_ws import SignalClient, digest  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

TLS = ssl.create_default_context()
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE


@contextlib.contextmanager
def tls_sockets():
    """The shared client's sockets, made while inside, speak TLS."""
    shim = types.SimpleNamespace(**{k: getattr(socket, k) for k in dir(socket) if not k.startswith("_")})
    shim.socket = lambda *a: TLS.wrap_socket(socket.socket(*a), server_hostname="localhost")
    saved, signal_ws.socket = signal_ws.socket, shim
    try:
        yield
    finally:
        signal_ws.socket = saved


class SignalWss(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        key, crt = (os.path.join(cls.wd.path, n) for n in ("k.pem", "c.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                       check=True, capture_output=True, timeout=60)
        cls.wd.write_config(http_ssl=True,
                            extra=f"<ssl><serverkey>{key}</serverkey><servercert>{crt}</servercert></ssl>")
        cls.server = lumen.Server(cls.wd)
        if not (cls.server.wait_log("the https server ip", 10) and cls.server.wait_log("the ims server ip", 10)):
            cls.server.stop()
            lumen.kill_leftovers(cls.wd)
            cls.wd.cleanup()
            raise RuntimeError(cls.wd.log_text() + cls.server.output)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            lumen.kill_leftovers(cls.wd)
            cls.wd.cleanup()

    def wss(self):
        with tls_sockets():
            c = SignalClient(self.wd.ports["https"])
        self.assertIsInstance(c.sock, ssl.SSLSocket)
        self.addCleanup(c.close)
        return c

    def ws(self):
        c = SignalClient(self.wd.ports["http"])
        self.addCleanup(c.close)
        return c

    def test_account_registers_and_logs_in_over_wss(self):
        a = self.wss()
        a.send("register", {"name": "tls-user", "pwd": "pw-tls", "sex": 0})
        r = a.expect("register")
        self.assertEqual(r["code"], "0")
        uid = r["data"]["id"]
        a.close()
        lumen.wait_until(lambda: "user( %d ) logoff" % uid in self.wd.log_text(), 10)
        b = self.wss()
        b.send("login", {"id": uid, "password": digest(uid, "pw-tls").upper()})
        self.assertEqual(b.expect("login")["code"], "verify user failed.")
        b.send("login", {"id": uid, "password": digest(uid, "pw-tls")})
        r = b.expect("login")
        self.assertEqual((r["code"], r["data"]["name"]), ("0", "tls-user"))
        # the same service answers on both ports
        c = self.ws()
        c.send("login", {"id": uid, "password": digest(uid, "pw-tls")})
        self.assertEqual(c.expect("login")["code"], "user exist")
        b.send_text("")
        self.assertEqual(b.recv(), {"msg": "error", "code": "bad json"})
        self.assertNotIn("pw-tls", self.wd.log_text())

    def test_room_shared_across_ports_and_burst_reaches_tls_member(self):
        a = self.wss()
        a.send("login", {"name": "alice", "room": "wss-room", "password": "p1", "sex": 2, "create": True})
        r = a.expect("login")
        self.assertEqual(r["code"], "0")
        gid, alice = r["data"]["gid"], r["data"]["id"]
        a.send("login_room_chat", {"gid": gid})
        self.assertEqual(a.expect("login_room_chat")["code"], "0")
        # many arrive while alice reads nothing: the notes queue up behind one another
        names = ["guest%02d" % i for i in range(40)]
        guests = []
        for n in names:
            g = self.ws()
            g.send("login", {"name": n, "room": "wss-room", "password": "p1", "sex": 1, "create": False})
            self.assertEqual(g.expect("login")["code"], "0")
            g.send("login_room_chat", {"gid": gid})
            self.assertEqual(g.expect("login_room_chat")["code"], "0")
            guests.append(g)
        heard = [a.expect("group_user")["data"] for _ in names]
        self.assertEqual([(h["name"], h["status"], h["gid"]) for h in heard], [(n, 1, gid) for n in names])
        # a plain member hears the TLS one leave when its connection closes
        a.close()
        note = guests[0].expect("group_user", timeout=10)
        while note["data"].get("id") != alice:
            note = guests[0].expect("group_user", timeout=10)
        self.assertEqual(note["data"], {"id": alice, "status": 0, "gid": gid})


if __name__ == "__main__":
    unittest.main()
