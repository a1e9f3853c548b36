"""A small WebSocket client for the signalling socket (standard library
only): masked text frames out, JSON messages in."""
import base64
import hashlib
import json
import os
import socket
import struct
import time


class Closed(Exception):
    pass


class SignalClient:
    def __init__(self, port, host="127.0.0.1", path="/webrtc/socket", timeout=10, rcvbuf=None, source=None):
        self.sock = socket.socket()
        if rcvbuf:
            # before connecting, so the window the server sees stays small
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            # another loopback address stands for another peer
            self.sock.bind((source, 0))
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        req = (f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        self.sock.sendall(req.encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Closed("closed during the handshake")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.status = head.split(b"\r\n")[0].decode()
        want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        if b" 101 " not in head.split(b"\r\n")[0] or want not in head:
            raise Closed("no upgrade: " + head.decode(errors="replace"))

    def send_text(self, text, opcode=1):
        data = text.encode() if isinstance(text, str) else text
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            hdr = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            hdr = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            hdr = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        # masked as one number: a large text takes no byte loop
        keys = (mask * (n // 4 + 1))[:n]
        body = (int.from_bytes(data, "big") ^ int.from_bytes(keys, "big")).to_bytes(n, "big") if n else b""
        self.sock.sendall(hdr + mask + body)

    def send(self, msg, data=None, **top):
        obj = {"msg": msg}
        if data is not None:
            obj["data"] = data
        obj.update(top)
        self.send_text(json.dumps(obj))

    def _need(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no frame")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise TimeoutError("no frame")
            if not chunk:
                raise Closed("connection closed")
            self.buf += chunk

    def recv_frame(self, timeout=5):
        deadline = time.time() + timeout
        self._need(2, deadline)
        b0, b1 = self.buf[0], self.buf[1]
        n = b1 & 0x7F
        off = 2
        if n == 126:
            self._need(4, deadline)
            n = struct.unpack("!H", self.buf[2:4])[0]
            off = 4
        elif n == 127:
            self._need(10, deadline)
            n = struct.unpack("!Q", self.buf[2:10])[0]
            off = 10
        self._need(off + n, deadline)
        payload = self.buf[off:off + n]
        self.buf = self.buf[off + n:]
        op = b0 & 0x0F
        if op == 8:
            raise Closed("close frame")
        return op, payload

    def recv(self, timeout=5):
        """The next message as a dict (or whatever JSON value it holds)."""
        while True:
            op, payload = self.recv_frame(timeout)
            if op == 9:
                # as a browser does: a peer that leaves pings unanswered is taken for gone
                self.send_text(payload, opcode=10)
            if op in (1, 2):
                return json.loads(payload.decode())

    def pump(self):
        """Reads what has arrived without waiting, answering pings; the messages read."""
        got = []
        while True:
            try:
                got.append(self.recv(0.01))
            except TimeoutError:
                return got

    def expect(self, word, timeout=5):
        """The next message whose "msg" is word; others before it are kept in skipped."""
        self.skipped = []
        deadline = time.time() + timeout
        while True:
            m = self.recv(max(0.05, deadline - time.time()))
            if isinstance(m, dict) and m.get("msg") == word:
                return m
            self.skipped.append(m)

    def silent(self, wait=0.5):
        """True when nothing arrives within wait seconds."""
        try:
            self.recv(wait)
            return False
        except TimeoutError:
            return True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def digest(uid, password):
    inner = hashlib.md5(str(uid).encode()).hexdigest()
    return hashlib.md5((inner + password).encode()).hexdigest()


class Accounts:
    """Account set-up for a unittest.TestCase whose self.wd holds a running
    server: connections closed with the test, registered accounts gone
    offline before they are used, and log-ins."""
    CLIENT_TIMEOUT = 20
    LOGIN_TIMEOUT = 5

    def client(self, source=None):
        c = SignalClient(self.wd.ports["http"], source=source, timeout=self.CLIENT_TIMEOUT)
        self.addCleanup(c.close)
        return c

    def account(self, name, pwd="pw", sex=1, source=None):
        """A registered id, its connection closed and the user gone offline."""
        import lumen
        c = self.client(source)
        c.send("register", {"name": name, "pwd": pwd, "sex": sex})
        uid = c.expect("register")["data"]["id"]
        c.close()
        self.assertTrue(lumen.wait_until(lambda: "user( %d ) logoff" % uid in self.wd.log_text(), 10))
        return uid

    def login(self, uid, pwd="pw"):
        """A connection signed in as uid: its reply in .login, the messages
        that came before it in .lists."""
        c = self.client()
        c.send("login", {"id": uid, "password": digest(uid, pwd)})
        c.login = c.expect("login", timeout=self.LOGIN_TIMEOUT)
        c.lists = c.skipped
        return c
