"""A WHEP player made of `openssl s_client` behind a Python UDP relay,
against the real binary fed by an aiortc WHIP publisher: the relay passes the
STUN check with the answer's credentials, forwards the DTLS, and keeps the
SRTP, which libsrtp opens with the key s_client exports. Also the
certificate the answers name, a refused fingerprint, lost server flights and
a configured P-256 certificate."""
import binascii
import datetime
import hashlib
import hmac
import os
import re
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if __name__ == "__main__":
    lumen.in_loopback_namespace()

import test_webrtc_endpoints as endpoints  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

try:
    import aiortc  # noqa: F401
    import pylibsrtp
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.x509.oid import NameOID, SignatureAlgorithmOID
    import test_webrtc_aiortc as aiortc_peers  # noqa: E402
    HAVE_PEERS = True
except ImportError:
    HAVE_PEERS = False

MAGIC = 0x2112A442


def stun_binding(remote_ufrag, local_ufrag, pwd):
    """A controlling, nominating binding request signed with the remote
    password, and its transaction id."""
    txid = os.urandom(12)

    def attr(kind, value):
        return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)

    body = (attr(0x0006, f"{remote_ufrag}:{local_ufrag}".encode()) + attr(0x0024, struct.pack("!I", 1853824767))
            + attr(0x802A, os.urandom(8)) + attr(0x0025, b""))
    # MESSAGE-INTEGRITY covers the header with the length up to itself
    head = struct.pack("!HHI", 0x0001, len(body) + 24, MAGIC) + txid
    mi = hmac.new(pwd.encode(), head + body, hashlib.sha1).digest()
    body += attr(0x0008, mi)
    head = struct.pack("!HHI", 0x0001, len(body) + 8, MAGIC) + txid
    crc = (binascii.crc32(head + body) ^ 0x5354554E) & 0xFFFFFFFF
    body += attr(0x8028, struct.pack("!I", crc))
    return struct.pack("!HHI", 0x0001, len(body), MAGIC) + txid + body, txid


def dtls_records(datagram):
    """(content type, epoch, first handshake byte or None) of each record."""
    out = []
    at = 0
    while at + 13 <= len(datagram):
        ctype = datagram[at]
        epoch, length = struct.unpack("!H", datagram[at + 3:at + 5])[0], struct.unpack("!H", datagram[at + 11:at + 13])[0]
        frag = datagram[at + 13:at + 13 + length]
        out.append((ctype, epoch, frag[0] if ctype == 22 and epoch == 0 and frag else None))
        at += 13 + length
    return out


def first_flight(records):
    return any(c == 22 and e == 0 and m in (2, 11, 12, 13, 14) for c, e, m in records)


def first_flight_ends(records):
    return any(m == 14 for _, _, m in records)


def last_flight(records):
    # NewSessionTicket, ChangeCipherSpec, Finished
    return any(c == 20 or e > 0 or m == 4 for c, e, m in records)


def last_flight_ends(records):
    return any(c == 22 and e > 0 for c, e, _ in records)


class Relay:
    """s_client's UDP peer: DTLS goes both ways, SRTP and SRTCP from the
    server stay here. `drop` names a server flight whose first sending is
    lost ("first" or "last")."""

    def __init__(self, media_port, drop=None):
        self.server = ("127.0.0.1", media_port)
        self.up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.up.bind(("127.0.0.1", 0))
        self.down = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.down.bind(("127.0.0.1", 0))
        self.port = self.down.getsockname()[1]
        self.client = None
        self.drop = {"first": (first_flight, first_flight_ends),
                     "last": (last_flight, last_flight_ends)}.get(drop)
        self.dropped = 0
        self.passed_after_drop = 0
        self.media = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = None

    def check(self, remote_ufrag, local_ufrag, pwd, tries=3):
        """The STUN check the server must answer before any DTLS: True on a
        success response to our transaction."""
        for _ in range(tries):
            request, txid = stun_binding(remote_ufrag, local_ufrag, pwd)
            self.up.sendto(request, self.server)
            deadline = time.time() + 1
            while time.time() < deadline:
                r, _, _ = select.select([self.up], [], [], max(0.0, deadline - time.time()))
                if not r:
                    break
                data = self.up.recv(2048)
                if len(data) >= 20 and data[:2] == b"\x01\x01" and data[8:20] == txid:
                    return True
        return False

    def start(self):
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            r, _, _ = select.select([self.up, self.down], [], [], 0.1)
            if self.down in r:
                data, self.client = self.down.recvfrom(65536)
                self.up.sendto(data, self.server)
            if self.up in r:
                data = self.up.recv(65536)
                if 128 <= data[0] <= 191:
                    with self.lock:
                        self.media.append(data)
                elif 20 <= data[0] <= 63 and self.client:
                    if self.drop:
                        records = dtls_records(data)
                        part_of, ends = self.drop
                        if part_of(records):
                            self.dropped += 1
                            if ends(records):
                                self.drop = None
                            continue
                    elif self.dropped:
                        self.passed_after_drop += 1
                    self.down.sendto(data, self.client)

    def packets(self):
        with self.lock:
            return list(self.media)

    def close(self):
        self.done.set()
        if self.thread:
            self.thread.join(5)
        self.up.close()
        self.down.close()


def make_cert(directory, name, curve=True):
    key, pem = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".pem")
    alg = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"] if curve else ["-newkey", "rsa:2048"]
    subprocess.run(["openssl", "req", "-x509", *alg, "-nodes", "-keyout", key, "-out", pem, "-subj", "/CN=" + name,
                    "-days", "2"], check=True, capture_output=True, timeout=30)
    return key, pem


def fingerprint_of(pem_text):
    cert = x509.load_pem_x509_certificate(pem_text.encode() if isinstance(pem_text, str) else pem_text)
    return ":".join("%02X" % b for b in cert.fingerprint(hashes.SHA256()))


def player_offer(fingerprint, ufrag, pwd):
    """What a receive-only player writes; s_client is the DTLS client."""
    out = ("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=msid-semantic: WMS\r\n")
    for mid, (kind, pt, codec) in enumerate((("audio", 111, "opus/48000/2"), ("video", 96, "VP8/90000"))):
        out += (f"m={kind} 9 UDP/TLS/RTP/SAVPF {pt}\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
                f"a=ice-ufrag:{ufrag}\r\na=ice-pwd:{pwd}\r\na=fingerprint:sha-256 {fingerprint}\r\n"
                f"a=setup:active\r\na=mid:{mid}\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:{pt} {codec}\r\n")
        if kind == "video":
            out += f"a=rtcp-fb:{pt} nack pli\r\n"
    return out


class Answer:
    def __init__(self, text):
        self.text = text
        self.ufrag = re.search(r"^a=ice-ufrag:(\S+)", text, re.M).group(1)
        self.pwd = re.search(r"^a=ice-pwd:(\S+)", text, re.M).group(1)
        self.fingerprint = re.search(r"^a=fingerprint:sha-256 (\S+)", text, re.M).group(1)
        self.port = int(re.search(r"^a=candidate:\S+ 1 udp \d+ \S+ (\d+) typ host", text, re.M | re.I).group(1))
        # SSRC -> (kind, payload type) of each taken section
        self.ssrcs = {}
        for section in text.split("m=")[1:]:
            kind, port, _, pt = section.split("\r\n", 1)[0].split()[:4]
            m = re.search(r"^a=ssrc:(\d+) ", section, re.M)
            if port != "0" and m:
                self.ssrcs[int(m.group(1))] = (kind, int(pt))


class SClient:
    """openssl s_client over DTLS 1.2 with SRTP, its stdin held open."""

    def __init__(self, port, key, pem):
        self.started = time.time()
        self.proc = subprocess.Popen(
            ["openssl", "s_client", "-dtls1_2", "-connect", f"127.0.0.1:{port}", "-use_srtp", "SRTP_AES128_CM_SHA1_80",
             "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60", "-cert", pem, "-key", key],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = b""
        self.keyed_at = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            self.out += chunk
            if self.keyed_at is None and b"Keying material: " in self.out and b"\n" in self.out.split(b"Keying material: ")[1]:
                self.keyed_at = time.time()

    def text(self):
        return self.out.decode(errors="replace")

    def keys(self):
        """(server key + salt) from the exported material."""
        m = re.search(r"Keying material: ([0-9A-Fa-f]{120})", self.text())
        if not m:
            return None
        k = bytes.fromhex(m.group(1))
        return k[16:32] + k[46:60]

    def peer_certificate(self):
        m = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", self.text(), re.S)
        return m.group(0) if m else None

    def stop(self):
        lumen.stop_process(self.proc)
        self._reader.join(5)
        self.proc.stdin.close()
        self.proc.stdout.close()


@unittest.skipUnless(HAVE_PEERS, "python3-aiortc, python3-pylibsrtp or python3-cryptography is not installed")
class Base(unittest.TestCase):
    extra = ""

    def setUp(self):
        self.wd = lumen.WorkDir()
        self.key, self.pem = make_cert(self.wd.path, "player")
        with open(self.pem) as f:
            self.client_fingerprint = fingerprint_of(f.read())
        self.prepare()
        self.wd.write_config(extra=self.extra)
        self.server = lumen.Server(self.wd)
        self.closers = []
        self.assertTrue(self.server.wait_log(r"the http server ip: ", 30), self.server.console())
        self.http = self.wd.ports["http"]

    def prepare(self):
        pass

    def tearDown(self):
        try:
            for close in reversed(self.closers):
                close()
            self.server.stop()
        finally:
            self.wd.cleanup()

    def offer(self, kind, name, fingerprint, ufrag="sc01", pwd="s_client-relay-password0"):
        code, _, _, body = endpoints.request(self.http, "POST", f"/{kind}/v1?app=live&name={name}",
                                             player_offer(fingerprint, ufrag, pwd).encode())
        self.assertEqual(code, "201", self.wd.log_text()[-3000:])
        return Answer(body.decode()), ufrag

    def connect(self, answer, ufrag, drop=None):
        relay = Relay(answer.port, drop)
        self.closers.append(relay.close)
        self.assertTrue(relay.check(answer.ufrag, ufrag, answer.pwd), self.wd.log_text()[-3000:])
        relay.start()
        client = SClient(relay.port, self.key, self.pem)
        self.closers.append(client.stop)
        return relay, client

    def wait_keyed(self, client, seconds):
        return lumen.wait_until(lambda: client.keyed_at is not None or client.proc.poll() is not None,
                                seconds * lumen.TIMEOUT_SCALE, 0.05) and client.keyed_at is not None


class Publisher(Base):
    def test_a_refused_publisher_lets_its_name_go_at_once(self):
        answer, ufrag = self.offer("whip", "cam9", ":".join(["5A"] * 32))
        relay, client = self.connect(answer, ufrag)
        self.assertTrue(self.server.wait_log("rtc-transport user\\( whip \\) handshake failed", 10),
                        self.wd.log_text()[-3000:])
        failed = time.time()
        # the name is free within the next second's pass, not at the silence
        # limit: a good publisher takes it
        self.assertTrue(self.server.wait_log(r"http-manager delete publisher\(obj: .*/live/cam9\)!", 3),
                        self.wd.log_text()[-3000:])
        code, _, _, body = endpoints.request(self.http, "POST", "/whip/v1?app=live&name=cam9",
                                             player_offer(self.client_fingerprint, "sc02", "s_client-relay-password1").encode())
        self.assertEqual(code, "201", body)
        print(f"name free {time.time() - failed:.1f} s after the failed handshake", file=sys.stderr)


class Player(Base):
    def setUp(self):
        super().setUp()
        self.publisher = aiortc_peers.Peer("publish", f"http://127.0.0.1:{self.http}/whip/v1?app=live&name=cam1", 60)
        self.closers.append(self.publisher.stop)
        self.assertTrue(self.publisher.wait_for(lambda s: s["state"] == "connected" and s["video_packets"] > 10, 20),
                        f"{self.publisher.last}\n{self.wd.log_text()[-3000:]}")

    def test_relayed_packets_authenticate_under_the_exported_key(self):
        answer, ufrag = self.offer("whep", "cam1", self.client_fingerprint)
        self.assertEqual(sorted(k for k, _ in answer.ssrcs.values()), ["audio", "video"], answer.text)
        relay, client = self.connect(answer, ufrag)
        self.assertTrue(self.wait_keyed(client, 5), client.text()[-3000:])
        self.assertIn("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80", client.text())

        # the certificate the answer names is the one DTLS presented
        pem = client.peer_certificate()
        self.assertIsNotNone(pem, client.text())
        self.assertEqual(fingerprint_of(pem), answer.fingerprint.upper())
        cert = x509.load_pem_x509_certificate(pem.encode())
        self.assertIsInstance(cert.public_key(), rsa.RSAPublicKey)
        self.assertEqual(cert.public_key().key_size, 2048)
        self.assertEqual(cert.signature_algorithm_oid, SignatureAlgorithmOID.RSA_WITH_SHA256)
        self.assertEqual(cert.not_valid_after - cert.not_valid_before, datetime.timedelta(days=3650))
        self.assertEqual([a.oid for a in cert.subject], [NameOID.COMMON_NAME])
        self.assertEqual(len(cert.extensions), 2)

        self.assertTrue(lumen.wait_until(lambda: len(relay.packets()) > 200, 10 * lumen.TIMEOUT_SCALE),
                        len(relay.packets()))
        session = pylibsrtp.Session(policy=pylibsrtp.Policy(
            key=client.keys(), ssrc_type=pylibsrtp.Policy.SSRC_ANY_INBOUND,
            srtp_profile=pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_80))
        last = {}
        counts = {"audio": 0, "video": 0, "rtcp": 0}
        for i, packet in enumerate(relay.packets()):
            if 64 <= packet[1] & 0x7F < 96:
                plain = session.unprotect_rtcp(packet)
                self.assertEqual(len(plain), len(packet) - 14, i)
                counts["rtcp"] += 1
                continue
            plain = session.unprotect(packet)
            self.assertEqual(len(plain), len(packet) - 10, i)
            ssrc, seq, pt = struct.unpack("!I", plain[8:12])[0], struct.unpack("!H", plain[2:4])[0], plain[1] & 0x7F
            self.assertIn(ssrc, answer.ssrcs, f"packet {i}")
            kind, want_pt = answer.ssrcs[ssrc]
            self.assertEqual(pt, want_pt, f"packet {i}")
            if ssrc in last:
                self.assertEqual(seq, (last[ssrc] + 1) & 0xFFFF, f"packet {i} of {kind}")
            last[ssrc] = seq
            counts[kind] += 1
        self.assertGreater(counts["audio"], 20, counts)
        self.assertGreater(counts["video"], 20, counts)

    def test_a_wrong_announced_fingerprint_gives_no_srtp(self):
        answer, ufrag = self.offer("whep", "cam1", ":".join(["5A"] * 32))
        relay, client = self.connect(answer, ufrag)
        self.assertTrue(lumen.wait_until(lambda: client.proc.poll() is not None, 10 * lumen.TIMEOUT_SCALE),
                        client.text()[-3000:])
        # s_client prints its exported keys even so: only the server's alert
        # and silence tell the refusal
        self.assertIn("alert bad certificate", client.text())
        self.assertTrue(self.server.wait_log("handshake failed", 5), self.wd.log_text()[-3000:])
        time.sleep(2)
        self.assertEqual(relay.packets(), [])
        self.assertEqual(self.wd.log_text().count("handshake failed"), 1, self.wd.log_text()[-3000:])

    def test_a_lost_server_flight_is_sent_again(self):
        for n, flight in enumerate(("first", "last")):
            with self.subTest(flight):
                answer, ufrag = self.offer("whep", "cam1", self.client_fingerprint, ufrag=f"lf{n}")
                relay, client = self.connect(answer, ufrag, drop=flight)
                self.assertTrue(self.wait_keyed(client, 5), client.text()[-3000:])
                self.assertGreater(relay.dropped, 0)
                self.assertGreater(relay.passed_after_drop, 0)
                self.assertIsNone(relay.drop, "the whole flight was lost once")
                session = pylibsrtp.Session(policy=pylibsrtp.Policy(
                    key=client.keys(), ssrc_type=pylibsrtp.Policy.SSRC_ANY_INBOUND,
                    srtp_profile=pylibsrtp.Policy.SRTP_PROFILE_AES128_CM_SHA1_80))
                self.assertTrue(lumen.wait_until(lambda: any(p[1] & 0x7F in (96, 111) for p in relay.packets()),
                                                 5 * lumen.TIMEOUT_SCALE))
                packet = next(p for p in relay.packets() if p[1] & 0x7F in (96, 111))
                self.assertEqual(len(session.unprotect(packet)), len(packet) - 10)


class ConfiguredP256(Base):
    """A configured P-256 certificate is the one answers name and DTLS shows."""

    def prepare(self):
        make_cert(self.wd.path, "site")
        self.extra = "<ssl><serverkey>site.key</serverkey><servercert>site.pem</servercert></ssl>"
        with open(os.path.join(self.wd.path, "site.pem")) as f:
            self.site_fingerprint = fingerprint_of(f.read())

    def test_answers_name_the_configured_certificate(self):
        answer, ufrag = self.offer("whip", "cam1", self.client_fingerprint)
        self.assertEqual(answer.fingerprint.upper(), self.site_fingerprint)
        code, _, _, body = endpoints.request(self.http, "POST", "/whep/v1?app=live&name=cam1",
                                             endpoints.offer(ufrag="pl02").encode())
        self.assertEqual(code, "201", self.wd.log_text()[-3000:])
        self.assertEqual(Answer(body.decode()).fingerprint.upper(), self.site_fingerprint)
        relay, client = self.connect(answer, ufrag)
        self.assertTrue(self.wait_keyed(client, 5), client.text()[-3000:])
        cert = x509.load_pem_x509_certificate(client.peer_certificate().encode())
        self.assertIsInstance(cert.public_key(), ec.EllipticCurvePublicKey)
        self.assertEqual(cert.public_key().curve.name, "secp256r1")
        self.assertEqual(fingerprint_of(client.peer_certificate()), self.site_fingerprint)


if __name__ == "__main__":
    unittest.main()
