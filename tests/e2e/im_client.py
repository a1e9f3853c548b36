"""IM clients of our own, built from the package layout: command byte (bit 7
chained), token length, big-endian control word (bit 0 last, bits 1-2
sequence class, bits 3-15 body length), sequence number, token, body."""
import json
import socket
import struct
import time

SEQ_SIZE = (0, 1, 2, 4)
MAX_BODY = 4096

CMD_RTT, CMD_RTT_REPLY, CMD_DISCARD = 2, 3, 4
CMD_OPEN, CMD_OPEN_REPLY, CMD_CLOSE = 6, 7, 8
CMD_FILE, CMD_RELAY = 10, 32


def seq_flag(count):
    if count < 256:
        return 1
    if count < 65536:
        return 2
    return 3


def package(cmd, body=b"", chained=True, last=True, cls=0, seq=0, token=b"", body_len=None):
    """One package; body_len overrides the length field (hostile tests)."""
    n = len(body) if body_len is None else body_len
    word = (n << 3) | (cls << 1) | (1 if last else 0)
    out = struct.pack(">BBH", (cmd & 0x7F) | (0x80 if chained else 0), len(token), word & 0xFFFF)
    if cls:
        out += (seq & ((1 << (8 * SEQ_SIZE[cls])) - 1)).to_bytes(SEQ_SIZE[cls], "big")
    return out + token + body


def pack_common(cmd, body=b"", token=b"", frag=MAX_BODY):
    """A chained message: one package up to frag bytes, else numbered fragments."""
    if len(body) <= frag:
        return package(cmd, body, token=token)
    n = (len(body) + frag - 1) // frag
    cls = seq_flag(n)
    return b"".join(package(cmd, body[i * frag:(i + 1) * frag], last=(i == n - 1), cls=cls, seq=i, token=token)
                    for i in range(n))


def pack_stream(cmd, seq, count, body, token=b""):
    return package(cmd, body, chained=False, last=(seq == count - 1), cls=seq_flag(count), seq=seq, token=token)


def chunk_token(file_id, task):
    return struct.pack(">IH", file_id & 0xFFFFFFFF, task & 0xFFFF)


class Package:
    __slots__ = ("cmd", "chained", "last", "cls", "seq", "token", "body")

    def __repr__(self):
        return "Package(cmd=%d chained=%s last=%s cls=%d seq=%d len=%d)" % (
            self.cmd, self.chained, self.last, self.cls, self.seq, len(self.body))


def parse(buf):
    """Cuts whole packages from the front of buf: (packages, bytes used)."""
    out, pos = [], 0
    while len(buf) - pos >= 4:
        b0, tlen, word = struct.unpack_from(">BBH", buf, pos)
        cls, n = (word >> 1) & 3, word >> 3
        need = 4 + SEQ_SIZE[cls] + tlen + n
        if len(buf) - pos < need:
            break
        p = Package()
        p.cmd, p.chained, p.last, p.cls = b0 & 0x7F, bool(b0 & 0x80), bool(word & 1), cls
        q = pos + 4
        p.seq = int.from_bytes(buf[q:q + SEQ_SIZE[cls]], "big") if cls else -1
        q += SEQ_SIZE[cls]
        p.token = bytes(buf[q:q + tlen])
        q += tlen
        p.body = bytes(buf[q:q + n])
        out.append(p)
        pos += need
    return out, pos


class TcpClient:
    def __init__(self, port, host="127.0.0.1", timeout=10, source=None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""
        self.packages = []

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def next_package(self, timeout=10):
        """The next package, or None when the server closed."""
        deadline = time.time() + timeout
        while not self.packages:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no package")
            self.sock.settimeout(left)
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
            got, used = parse(self.buf)
            self.buf = self.buf[used:]
            self.packages.extend(got)
        return self.packages.pop(0)

    def next_message(self, timeout=10):
        """(command, body, packages) of the next whole message, None at close."""
        first = self.next_package(timeout)
        if first is None:
            return None
        pkgs = [first]
        while first.chained and not pkgs[-1].last:
            p = self.next_package(timeout)
            if p is None:
                return None
            pkgs.append(p)
        return first.cmd, b"".join(p.body for p in pkgs), pkgs

    def rtt(self, body=b"", timeout=10):
        self.send(pack_common(CMD_RTT, body))
        return self.next_message(timeout)

    def open(self, request, timeout=10):
        body = request if isinstance(request, bytes) else json.dumps(request).encode()
        self.send(pack_common(CMD_OPEN, body))
        m = self.next_message(timeout)
        if m is None:
            return None
        assert m[0] == CMD_OPEN_REPLY, m
        return json.loads(m[1])

    def closed_by_server(self, timeout=10):
        """True once the server closes the connection (bytes it sends are read and dropped)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.time()))
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except (ConnectionResetError, BrokenPipeError):
                return True
        return False


class UdpClient:
    def __init__(self, port, host="127.0.0.1", timeout=5, source="127.0.0.1"):
        self.addr = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))
        self.sock.settimeout(timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()

    def send(self, data):
        """One datagram per call (callers keep them at most 1536 bytes)."""
        self.sock.sendto(data, self.addr)

    def send_message(self, data):
        """Whole packages, one per datagram."""
        got, _ = parse(data)
        for p in got:
            self.send(package(p.cmd, p.body, chained=p.chained, last=p.last, cls=p.cls, seq=p.seq, token=p.token))

    def recv_datagram(self, timeout=5):
        self.sock.settimeout(timeout)
        try:
            data, _ = self.sock.recvfrom(65536)
        except socket.timeout:
            return None
        return data

    def recv_message(self, timeout=5):
        """(command, body, raw bytes) of the next whole message, None on time-out."""
        raw, pkgs = b"", []
        deadline = time.time() + timeout
        while True:
            d = self.recv_datagram(max(0.01, deadline - time.time()))
            if d is None:
                return None
            raw += d
            got, _ = parse(d)
            pkgs.extend(got)
            if pkgs and (not pkgs[0].chained or pkgs[-1].last):
                return pkgs[0].cmd, b"".join(p.body for p in pkgs), raw

    def open(self, request, timeout=5):
        body = request if isinstance(request, bytes) else json.dumps(request).encode()
        self.send_message(pack_common(CMD_OPEN, body))
        m = self.recv_message(timeout)
        if m is None:
            return None
        return json.loads(m[1])
