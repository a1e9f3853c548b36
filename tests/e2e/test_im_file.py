"""IM file transfer over real sockets: downloads and uploads over TCP and
UDP (also through a lossy relay), many at once, relayed peers, and hostile
file commands, each beside a transfer that still completes."""
import hashlib
import json
import os
import random
import select
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import im_client as im  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

T = 10 * lumen.TIMEOUT_SCALE
BIG = 5 * 1024 * 1024 + 123


def sha(b):
    return hashlib.sha256(b).hexdigest()


def loss_write(begin, chunks):
    g = ["", "", ""]
    for n in chunks:
        o = n - begin
        if 0 <= o < 300:
            g[o // 100] += "%02d" % (o % 100)
    return ".".join(g)


def loss_read(text, begin):
    g = text.split(".")
    out = []
    for i, grp in enumerate(g[:3]):
        for k in range(0, len(grp), 2):
            out.append(begin + 100 * i + int(grp[k:k + 2]))
    return out


def roomy(sock):
    """A window of 256 datagrams arrives in a burst: room for it (up to rmem_max)."""
    for opt in (socket.SO_RCVBUF, socket.SO_SNDBUF):
        sock.setsockopt(socket.SOL_SOCKET, opt, 4 << 20)
    return sock


def fcmd(cmd, fid, task, **kw):
    d = {"cmd": cmd, "id": fid, "task": task}
    d.update(kw)
    return im.pack_common(im.CMD_FILE, json.dumps(d).encode())


def chunk_pkg(fid, task, n, count, body):
    return im.pack_stream(im.CMD_FILE, n, count, body, token=im.chunk_token(fid, task))


class Tcp:
    """File transfers on one TCP connection."""

    def __init__(self, port):
        self.c = im.TcpClient(port, timeout=T)

    def close(self):
        self.c.close()

    def open(self, req):
        req = dict(req)
        req.setdefault("type", "file")
        return self.c.open(req, T)

    def send(self, data):
        self.c.send(data)

    def next_json(self):
        while True:
            m = self.c.next_message(T)
            if m is None:
                return None
            cmd, body, pkgs = m
            if pkgs[0].chained:
                return cmd, json.loads(body)

    def download(self, url, fid=1, task=1):
        r = self.open({"cmd": "download", "id": fid, "task": task, "url": url})
        assert r["code"] == "0", r
        size, mtu = r["size"], r["mtu"]
        parts = {}
        self.c.send(fcmd("start", fid, task))
        while True:
            m = self.c.next_message(T)
            assert m is not None, "closed"
            cmd, body, pkgs = m
            assert cmd == im.CMD_FILE, cmd
            if not pkgs[0].chained:
                assert pkgs[0].token == im.chunk_token(fid, task)
                parts[pkgs[0].seq] = body
                continue
            j = json.loads(body)
            if j["cmd"] == "ask":
                self.c.send(fcmd("ack", fid, task, tid=j["tid"], begin=j["begin"], end=j["end"], qos=".."))
            elif j["cmd"] == "askfin":
                self.c.send(fcmd("ackfin", fid, task))
            elif j["cmd"] == "close":
                break
        data = b"".join(parts[i] for i in range(len(parts)))
        assert len(data) == size and all(len(parts[i]) == mtu for i in range(len(parts) - 1))
        return data

    def upload(self, url, data, fid=1, task=1, mtu=4096):
        r = self.open({"cmd": "upload", "id": fid, "task": task, "url": url, "mtu": mtu, "window": 256,
                       "size": len(data)})
        assert r["code"] == "0", r
        count = (len(data) + mtu - 1) // mtu
        self.c.send(fcmd("start", fid, task))
        tid = 0
        for b in range(0, count, 256):
            e = min(count, b + 256)
            self.c.send(b"".join(chunk_pkg(fid, task, n, count, data[n * mtu:(n + 1) * mtu]) for n in range(b, e)))
            self.c.send(fcmd("ask", fid, task, tid=tid, begin=b, end=e))
            cmd, j = self.next_json()
            assert j["cmd"] == "ack" and j["qos"] == ".." and (j["begin"], j["end"]) == (b, e), j
            tid += 1
        self.c.send(fcmd("askfin", fid, task))
        cmd, j = self.next_json()
        assert j["cmd"] == "ackfin", j
        self.c.send(fcmd("close", fid, task))


class Udp:
    """File transfers from one UDP socket; to the server or to a relay."""

    def __init__(self, port):
        self.c = im.UdpClient(port)
        roomy(self.c.sock)

    def close(self):
        self.c.close()

    def open(self, req):
        req = dict(req)
        req.setdefault("type", "file")
        while self.c.recv_datagram(0.05) is not None:  # the copies of an earlier reply
            pass
        self.c.send_message(im.pack_common(im.CMD_OPEN, json.dumps(req).encode()))
        deadline = time.time() + T
        while time.time() < deadline:
            d = self.c.recv_datagram(1)
            if d is None:  # the open or all three replies lost: ask again
                self.c.send_message(im.pack_common(im.CMD_OPEN, json.dumps(req).encode()))
                continue
            pkgs, _ = im.parse(d)
            if pkgs and pkgs[0].cmd == im.CMD_OPEN_REPLY:
                r = json.loads(pkgs[0].body)
                if r.get("task") == req.get("task"):
                    return r
        raise TimeoutError("no open reply")

    def send(self, data):
        self.c.send_message(data)

    def download(self, url, fid=1, task=1, deadline_s=120):
        r = self.open({"cmd": "download", "id": fid, "task": task, "url": url})
        assert r["code"] == "0", r
        size, mtu = r["size"], r["mtu"]
        count = (size + mtu - 1) // mtu
        parts = {}
        self.send(fcmd("start", fid, task))
        last, finished = fcmd("start", fid, task), False
        deadline = time.time() + deadline_s
        while time.time() < deadline:
            d = self.c.recv_datagram(1.5)
            if d is None:
                if finished:
                    break
                self.send(last)  # our answer may be lost; a stale one is ignored
                continue
            for p in im.parse(d)[0]:
                if p.cmd != im.CMD_FILE:
                    continue
                if not p.chained:
                    parts[p.seq] = p.body
                    continue
                j = json.loads(p.body)
                if j["cmd"] in ("ask", "reask"):
                    miss = [n for n in range(j["begin"], j["end"]) if n not in parts]
                    last = fcmd("ack" if j["cmd"] == "ask" else "reack", fid, task, tid=j["tid"], begin=j["begin"],
                                end=j["end"], qos=loss_write(j["begin"], miss))
                    self.send(last)
                elif j["cmd"] == "askfin":
                    last = fcmd("ackfin", fid, task)
                    self.send(last)
                    finished = True
                elif j["cmd"] == "close":
                    deadline = 0
        assert len(parts) == count, (len(parts), count)
        return b"".join(parts[i] for i in range(count))

    def _answer(self, msg, want, fid, task, tries=40, **echo):
        """Sends msg until the answer want comes (answers are idempotent).
        echo: the keys the answer repeats from msg; a late copy of an
        earlier exchange's answer must not stand for this one's."""
        for _ in range(tries):
            self.send(msg)
            end = time.time() + 1.0
            while time.time() < end:
                d = self.c.recv_datagram(max(0.01, end - time.time()))
                if d is None:
                    break
                for p in im.parse(d)[0]:
                    if p.cmd == im.CMD_FILE and p.chained:
                        j = json.loads(p.body)
                        if j["cmd"] == want and j["id"] == fid and j["task"] == task and \
                                all(j.get(k) == v for k, v in echo.items()):
                            return j
        raise TimeoutError("no " + want)

    def upload(self, url, data, fid=1, task=1, mtu=1024, window=256):
        r = self.open({"cmd": "upload", "id": fid, "task": task, "url": url, "mtu": mtu, "window": window,
                       "size": len(data)})
        assert r["code"] == "0", r
        count = (len(data) + mtu - 1) // mtu
        self.send(fcmd("start", fid, task))
        tid = 0
        for b in range(0, count, window):
            e = min(count, b + window)
            todo = list(range(b, e))
            first = True
            while True:
                for n in todo:
                    self.c.send(chunk_pkg(fid, task, n, count, data[n * mtu:(n + 1) * mtu]))
                span = {"tid": tid, "begin": b, "end": e}
                if first:
                    j = self._answer(fcmd("ask", fid, task, **span), "ack", fid, task, **span)
                    first = False
                else:
                    j = self._answer(fcmd("reask", fid, task, qos=loss_write(b, todo), **span), "reack", fid, task,
                                     **span)
                tid += 1
                if j["qos"] == "..":
                    break
                todo = loss_read(j["qos"], b)
        self._answer(fcmd("askfin", fid, task), "ackfin", fid, task)
        self.send(fcmd("close", fid, task))


def file_json(d):
    """The file command a datagram carries, or None."""
    pkgs = im.parse(d)[0]
    if len(pkgs) != 1 or pkgs[0].cmd != im.CMD_FILE or not pkgs[0].chained:
        return None
    return json.loads(pkgs[0].body)


class LossyRelay:
    """Forwards datagrams between one client and the server, dropping a
    seeded ~3% both ways and the server's first "ask". A copy of the
    server's first upload "ack" reaches the client again, late, when it asks
    for the next window: what a slow server's answer to a repeated "ask"
    does under load."""

    def __init__(self, server_port, seed, rate=0.03):
        self.rng_up = random.Random(seed)
        self.rng_down = random.Random(seed + 1)
        self.rate = rate
        self.server = ("127.0.0.1", server_port)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        roomy(self.front)
        roomy(self.back)
        self.port = self.front.getsockname()[1]
        self.client = None
        self.dropped = {"up": 0, "down": 0, "ask": 0}
        self.asks_dropped = 0
        self.first_ack = None
        self.late = 0
        self.running = True
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while self.running:
            r, _, _ = select.select([self.front, self.back], [], [], 0.2)
            for s in r:
                d, a = s.recvfrom(65536)
                if s is self.front:
                    self.client = a
                    if self.first_ack and not self.late:
                        j = file_json(d)
                        if j and j["cmd"] == "ask" and j["begin"] != file_json(self.first_ack)["begin"]:
                            self.front.sendto(self.first_ack, self.client)
                            self.late = 1
                    if self.rng_up.random() < self.rate:
                        self.dropped["up"] += 1
                        continue
                    self.back.sendto(d, self.server)
                elif self.client:
                    if self.asks_dropped == 0 and d[0] & 0x80 and b'"ask"' in d:
                        self.asks_dropped = 1
                        self.dropped["ask"] += 1
                        continue
                    if self.first_ack is None and d[0] & 0x80 and b'"ack"' in d and (file_json(d) or {}).get("cmd") == "ack":
                        self.first_ack = d
                    if self.rng_down.random() < self.rate:
                        self.dropped["down"] += 1
                        continue
                    self.front.sendto(d, self.client)

    def stop(self):
        self.running = False
        self.t.join(5)
        self.front.close()
        self.back.close()


def start_server(wd):
    wd.write_config()
    server = lumen.Server(wd)
    if not server.wait_log(r"the ims server ip: .*port is: %d" % wd.ports["im"], 15):
        server.stop()
        raise AssertionError("server did not start:\n" + server.console()[-3000:])
    return server


def downloads_at_once(port, count, timeout):
    """d/big.bin downloaded by count clients at once, TCP and UDP taking turns:
    each one's digest, or the error that ended it (None if it never ended)."""
    results = [None] * count

    def run(i):
        c = Tcp(port) if i % 2 == 0 else Udp(port)
        try:
            results[i] = sha(c.download("d/big.bin", fid=100 + i, task=i))
        except Exception as e:  # reported by the caller's comparison
            results[i] = repr(e)
        finally:
            c.close()

    ts = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout)
    return results


class ImFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.ims = os.path.join(cls.wd.path, "ims")
        os.makedirs(os.path.join(cls.ims, "d"))
        cls.data = random.Random(25).randbytes(BIG)
        with open(os.path.join(cls.ims, "d", "big.bin"), "wb") as f:
            f.write(cls.data)
        cls.server = start_server(cls.wd)
        cls.port = cls.wd.ports["im"]

    @classmethod
    def tearDownClass(cls):
        try:
            cls.server.stop()
        finally:
            lumen.kill_leftovers(cls.wd)

    def read(self, rel):
        with open(os.path.join(self.ims, rel), "rb") as f:
            return f.read()

    def no_temporaries(self):
        for root, _, files in os.walk(self.ims):
            for n in files:
                if n.startswith("."):
                    return False
        return True

    def test_tcp_download_and_upload_5mb(self):
        c = Tcp(self.port)
        try:
            self.assertEqual(sha(c.download("d/big.bin")), sha(self.data))
            c.upload("up/tcp.bin", self.data, fid=2)
            self.assertEqual(sha(self.read("up/tcp.bin")), sha(self.data))
        finally:
            c.close()
        self.assertTrue(self.no_temporaries())

    def test_udp_download_and_upload_5mb(self):
        c = Udp(self.port)
        try:
            self.assertEqual(sha(c.download("/d/big.bin", fid=3)), sha(self.data))
            c.upload("up/udp.bin", self.data, fid=4)
            self.assertEqual(sha(self.read("up/udp.bin")), sha(self.data))
        finally:
            c.close()

    def test_udp_through_a_lossy_relay(self):
        relay = LossyRelay(self.port, seed=7)
        c = Udp(relay.port)
        try:
            got = c.download("d/big.bin", fid=5, deadline_s=150 * lumen.TIMEOUT_SCALE)
            self.assertEqual(sha(got), sha(self.data))
            self.assertEqual(relay.dropped["ask"], 1)
            self.assertGreater(relay.dropped["down"], 50)
            c.upload("up/lossy.bin", self.data[:1024 * 1024], fid=6)
            self.assertEqual(sha(self.read("up/lossy.bin")), sha(self.data[:1024 * 1024]))
            self.assertEqual(relay.late, 1)
            self.assertGreater(relay.dropped["up"], 10)
        finally:
            c.close()
            relay.stop()

    def test_eight_downloads_at_once(self):
        self.assertEqual(downloads_at_once(self.port, 8, 120 * lumen.TIMEOUT_SCALE), [sha(self.data)] * 8)

    def test_tcp_relay_pair(self):
        a, b = Tcp(self.port), Tcp(self.port)
        try:
            self.assertEqual(a.open({"cmd": "pspfile", "id": 11, "role": "recv", "token": "pair"})["code"], "0")
            meta = {"name": "movie.mp4", "size": 42}
            self.assertEqual(b.open({"cmd": "pspfile", "id": 22, "role": "send", "token": "pair",
                                     "meta": meta})["code"], "0")
            cmd, body, pkgs = a.c.next_message(T)
            self.assertEqual(cmd, im.CMD_RELAY)
            self.assertEqual(json.loads(body), {"id": 22, "cmd": "start", "meta": meta})
            # one notice, and none to the newcomer; a third party is refused
            self.assertEqual(b.c.rtt(b"x", T)[0], im.CMD_RTT_REPLY)
            self.assertEqual(a.c.rtt(b"x", T)[0], im.CMD_RTT_REPLY)
            c = Tcp(self.port)
            self.assertEqual(c.open({"cmd": "pspfile", "id": 33, "role": "send", "token": "pair"})["code"], "prepare")
            c.close()
        finally:
            a.close()
            b.close()
        # a waiting side that disconnects leaves no relay behind
        w = Tcp(self.port)
        self.assertEqual(w.open({"cmd": "pspfile", "id": 1, "role": "recv", "token": "gone"})["code"], "0")
        w.close()
        n = Tcp(self.port)
        try:
            ok = lumen.wait_until(lambda: n.open({"cmd": "pspfile", "id": 2, "role": "recv", "token": "gone"})["code"]
                                  == "0", T)
            self.assertTrue(ok)
        finally:
            n.close()

    def test_hostile_file_commands_beside_a_good_transfer(self):
        good = {}

        def transfer():
            c = Tcp(self.port)
            try:
                good["sha"] = sha(c.download("d/big.bin", fid=900, task=9))
            finally:
                c.close()

        t = threading.Thread(target=transfer)
        t.start()
        h = Tcp(self.port)
        u = Udp(self.port)
        other = Tcp(self.port)
        try:
            up = {"cmd": "upload", "task": 1, "url": "h/x.bin", "size": 10}
            opens = [
                ("mtu 0", h, dict(up, id=1, mtu=0)),
                ("mtu 5000", h, dict(up, id=1, mtu=5000)),
                ("udp mtu 1600", u, dict(up, id=1, mtu=1600, window=8)),
                ("udp window 0", u, dict(up, id=1, mtu=100, window=0)),
                ("udp window 300", u, dict(up, id=1, mtu=100, window=300)),
                ("url ..", h, {"cmd": "download", "id": 1, "task": 1, "url": "../config.xml"}),
                ("url \\..\\", h, {"cmd": "download", "id": 1, "task": 1, "url": "\\..\\config.xml"}),
                ("url NUL", h, {"cmd": "download", "id": 1, "task": 1, "url": "d/big.bin\u0000x"}),
                ("folder is a file", h, dict(up, id=1, mtu=10, url="d/big.bin/x.bin")),
                ("upload over a folder", h, dict(up, id=1, mtu=10, url="d")),
            ]
            for name, c, req in opens:
                with self.subTest(name):
                    self.assertEqual(c.open(req)["code"], "prepare")

            # a task that a hostile message ends is gone: its numbers open again
            def reopens(c, req):
                return c.open(req)["code"] == "0"

            rows = [
                ("chunk past the size", h, dict(up, id=2, mtu=4), chunk_pkg(2, 1, 3, 3, b"abcd")),
                ("sequence 0xFFFFFFFF", h, dict(up, id=3, mtu=4), im.package(
                    im.CMD_FILE, b"abcd", chained=False, cls=3, seq=0xFFFFFFFF, token=im.chunk_token(3, 1))),
                ("chunk of the wrong length", h, dict(up, id=4, mtu=4), chunk_pkg(4, 1, 0, 3, b"abc")),
                ("ask of 2^31 chunks", u, dict(up, id=5, mtu=4, window=4),
                 fcmd("ask", 5, 1, tid=0, begin=0, end=2 ** 31)),
                ("bad loss list", u, dict(up, id=6, mtu=4, window=4),
                 fcmd("reask", 6, 1, tid=0, begin=0, end=2, qos="000..")),
            ]
            for name, c, req, msg in rows:
                with self.subTest(name):
                    self.assertEqual(c.open(req)["code"], "0")
                    self.assertEqual(c.open(req)["code"], "prepare")  # registered
                    c.send(msg)
                    self.assertTrue(lumen.wait_until(lambda: reopens(c, req), T))
                    self.assertEqual(other.c.rtt(b"ping", T)[0], im.CMD_RTT_REPLY)
                    c.send(fcmd("close", req["id"], 1))

            # another client's id and task: ignored, the owner's task goes on
            self.assertEqual(h.open(dict(up, id=7, mtu=5, size=10))["code"], "0")
            other.send(fcmd("close", 7, 1))
            other.send(fcmd("start", 7, 1))
            other.send(chunk_pkg(7, 1, 0, 2, b"EVIL!"))
            self.assertEqual(other.c.rtt(b"x", T)[0], im.CMD_RTT_REPLY)  # nothing else came
            h.send(chunk_pkg(7, 1, 0, 2, b"hello") + chunk_pkg(7, 1, 1, 2, b"world"))
            h.send(fcmd("ask", 7, 1, tid=0, begin=0, end=2))
            self.assertEqual(h.next_json()[1]["cmd"], "ack")
            h.send(fcmd("askfin", 7, 1))
            self.assertEqual(h.next_json()[1]["cmd"], "ackfin")
            self.assertEqual(self.read("h/x.bin"), b"helloworld")

            # 2000 opens on one connection: capped, descriptors bounded
            pid = self.server.proc.pid
            fds = lumen.fd_count(pid)
            flood = Tcp(self.port)
            try:
                body = b"".join(im.pack_common(im.CMD_OPEN, json.dumps(
                    {"type": "file", "cmd": "download", "id": 5, "task": i, "url": "d/big.bin"}).encode())
                    for i in range(2000))
                flood.c.send(body)
                codes = [json.loads(flood.c.next_message(T)[1])["code"] for _ in range(2000)]
                self.assertEqual(codes.count("0"), 32)
                self.assertLess(lumen.fd_count(pid), fds + 40)
            finally:
                flood.close()
            self.assertTrue(lumen.wait_until(lambda: lumen.fd_count(pid) <= fds + 2, T))
        finally:
            h.close()
            u.close()
            other.close()
            t.join(120 * lumen.TIMEOUT_SCALE)
        self.assertEqual(good.get("sha"), sha(self.data))
        self.assertFalse(os.path.exists(os.path.join(self.wd.path, "x.bin")))
        self.assertTrue(lumen.wait_until(self.no_temporaries, T))


class KilledUpload(unittest.TestCase):
    """kill -9 in the middle of an IM upload: after the restart the half file
    is neither under its name nor anywhere a listing or a download finds it."""

    def test_kill_during_an_upload_leaves_nothing_half_written(self):
        wd = lumen.WorkDir()
        self.addCleanup(lumen.kill_leftovers, wd)
        repo = os.path.join(wd.path, "ims", "repo")
        server = start_server(wd)
        port = wd.ports["im"]
        data = random.Random(9).randbytes(8 << 20)
        mtu, count = 4096, (8 << 20) // 4096
        c = Tcp(port)
        try:
            r = c.open({"cmd": "upload", "id": 9, "task": 1, "url": "repo/k9.bin", "mtu": mtu, "window": 256,
                        "size": len(data)})
            self.assertEqual(r["code"], "0", r)
            c.c.send(fcmd("start", 9, 1))
            for b in range(0, count // 2, 256):
                c.c.send(b"".join(chunk_pkg(9, 1, n, count, data[n * mtu:(n + 1) * mtu]) for n in range(b, b + 256)))
                c.c.send(fcmd("ask", 9, 1, tid=b // 256, begin=b, end=b + 256))
                _, j = c.next_json()
                self.assertEqual(j["cmd"], "ack", j)
            # half of it is on disk, under the temporary name
            self.assertEqual(len([n for n in os.listdir(repo) if n.startswith(".k9.bin.upload-")]), 1)
            server.proc.kill()
            server.wait_exit(10)
        finally:
            c.close()
        server = lumen.Server(wd)
        try:
            self.assertTrue(lumen.wait_until(lambda: wd.log_text().count("the ims server ip") >= 2, T))
            self.assertEqual(os.listdir(repo), [])
            c = Tcp(port)
            try:
                self.assertNotEqual(c.open({"cmd": "download", "id": 10, "task": 1, "url": "repo/k9.bin"})["code"], "0")
            finally:
                c.close()
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
