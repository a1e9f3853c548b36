"""A small RTMP client for tests: handshake, connect, createStream, play or
publish, and a chunk reader that yields messages and acknowledges."""
import os
import socket
import struct
import time


def amf_str(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_num(v):
    return b"\x00" + struct.pack(">d", v)


def amf_obj(d):
    out = b"\x03"
    for k, v in d.items():
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + (amf_str(v) if isinstance(v, str) else amf_num(v))
    return out + b"\x00\x00\x09"


def chunk(csid, mtype, sid, body, ts=0, size=128):
    out = bytes([csid]) + struct.pack(">I", ts)[1:] + struct.pack(">I", len(body))[1:] + bytes([mtype]) + struct.pack("<I", sid)
    for i in range(0, max(len(body), 1), size):
        if i:
            out += bytes([0xC0 | csid])
        out += body[i:i + size]
    return out


class Client:
    def __init__(self, port, rcvbuf=None, timeout=10, host="127.0.0.1"):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.port = port
        self.in_chunk = 128
        self.streams = {}
        self.window = 2500000
        self.got = 0
        self.acked = 0
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _read(self, n):
        while len(self.buf) < n:
            d = self.sock.recv(65536)
            if not d:
                raise ConnectionError("closed")
            self.buf += d
            self.got += len(d)
            if self.got - self.acked > self.window // 2:
                self.acked = self.got
                self.sock.sendall(chunk(2, 3, 0, struct.pack(">I", self.got & 0xFFFFFFFF)))
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def handshake(self):
        self.sock.sendall(b"\x03" + bytes(8) + os.urandom(1528))
        s = self._read(1 + 1536 + 1536)
        self.sock.sendall(s[1:1537])

    def command(self, body, sid=0, csid=3):
        self.sock.sendall(chunk(csid, 20, sid, body))

    def connect(self, app="live"):
        self.handshake()
        self.command(amf_str("connect") + amf_num(1) + amf_obj(
            {"app": app, "tcUrl": f"rtmp://127.0.0.1:{self.port}/{app}", "flashVer": "LNX 9,0,124,2"}))
        self.wait_for(lambda m: m[0] == 20 and b"_result" in m[2][:12])
        self.command(amf_str("createStream") + amf_num(2) + b"\x05")
        self.wait_for(lambda m: m[0] == 20 and b"_result" in m[2][:12])

    def play(self, name):
        self.command(amf_str("play") + amf_num(3) + b"\x05" + amf_str(name), sid=1, csid=8)

    def publish(self, name):
        self.command(amf_str("publish") + amf_num(3) + b"\x05" + amf_str(name) + amf_str("live"), sid=1, csid=8)

    def wait_for(self, pred, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            m = self.message()
            if pred(m):
                return m
        raise TimeoutError("no such message")

    def message(self):
        """(type, timestamp, body) of the next complete message."""
        while True:
            b0 = self._read(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            if csid == 0:
                csid = 64 + self._read(1)[0]
            elif csid == 1:
                x = self._read(2)
                csid = 64 + x[0] + x[1] * 256
            st = self.streams.setdefault(csid, {"ts": 0, "delta": 0, "len": 0, "type": 0, "sid": 0, "data": b"", "ext": False})
            new = not st["data"]
            if fmt <= 2:
                h = self._read([11, 7, 3][fmt])
                t = int.from_bytes(h[0:3], "big")
                st["ext"] = t == 0xFFFFFF
                if fmt <= 1:
                    st["len"] = int.from_bytes(h[3:6], "big")
                    st["type"] = h[6]
                if fmt == 0:
                    st["sid"] = struct.unpack("<I", h[7:11])[0]
                if st["ext"]:
                    t = struct.unpack(">I", self._read(4))[0]
                if fmt == 0:
                    st["ts"], st["delta"] = t, 0
                else:
                    st["delta"] = t
                    st["ts"] += t
            else:
                if st["ext"]:
                    self._read(4)
                if new:
                    st["ts"] += st["delta"]
            need = min(self.in_chunk, st["len"] - len(st["data"]))
            st["data"] += self._read(need)
            if len(st["data"]) >= st["len"]:
                body, st["data"] = st["data"], b""
                if st["type"] == 1 and len(body) >= 4:
                    self.in_chunk = struct.unpack(">I", body[:4])[0] & 0x7FFFFFFF
                if st["type"] == 5 and len(body) >= 4:
                    self.window = struct.unpack(">I", body[:4])[0]
                return st["type"], st["ts"], body


def is_key(body):
    return len(body) > 1 and (body[0] >> 4) == 1 and body[1] == 1


def is_video_header(body):
    return len(body) > 1 and (body[0] >> 4) == 1 and body[1] == 0
