"""WHIP and WHEP endpoints of the real binary driven with plain HTTP: the
reply table, the Location forms, DELETE, refused offers and the media port
pool."""
import hashlib
import hmac
import os
import re
import socket
import struct
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

FINGERPRINT = ":".join(["AB"] * 32)


def offer(audio=("111 opus/48000/2",), video=("96 VP8/90000",), fingerprint=True, ufrag="w1x2"):
    """An offer as a browser writes it: BUNDLE, one section per kind."""
    mids = []
    sections = ""
    for kind, maps in (("audio", audio), ("video", video)):
        if not maps:
            continue
        mid = str(len(mids))
        mids.append(mid)
        pts = " ".join(m.split()[0] for m in maps)
        sections += (f"m={kind} 9 UDP/TLS/RTP/SAVPF {pts}\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
                     f"a=ice-ufrag:{ufrag}\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n")
        if fingerprint:
            sections += f"a=fingerprint:sha-256 {FINGERPRINT}\r\n"
        sections += f"a=setup:actpass\r\na=mid:{mid}\r\na=sendrecv\r\na=rtcp-mux\r\n"
        for m in maps:
            pt, codec = m.split()
            sections += f"a=rtpmap:{pt} {codec}\r\n"
            if "opus" in codec:
                sections += f"a=fmtp:{pt} minptime=10;useinbandfec=1\r\n"
        sections += f"a=ssrc:{1000 + len(mids)} cname:lumen\r\n"
    return ("v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
            f"a=group:BUNDLE {' '.join(mids)}\r\na=msid-semantic: WMS\r\n" + sections)


def request(port, method, target, body=b"", host=None, timeout=10, source="127.0.0.1"):
    """One request on its own connection from the source address given:
    (status, reason, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0)) as c:
        head = f"{method} {target} HTTP/1.1\r\nHost: {host or '127.0.0.1:%d' % port}\r\nConnection: close\r\n"
        if method in ("POST", "PUT") or body:
            head += f"Content-Type: application/sdp\r\nContent-Length: {len(body)}\r\n"
        c.sendall(head.encode() + b"\r\n" + body)
        data = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                chunk = c.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            if b"\r\n\r\n" in data:
                h, _, rest = data.partition(b"\r\n\r\n")
                m = re.search(rb"content-length:\s*(\d+)", h, re.I)
                if m and len(rest) >= int(m.group(1)):
                    break
    h, _, rest = data.partition(b"\r\n\r\n")
    lines = h.decode(errors="replace").split("\r\n")
    parts = lines[0].split(" ", 2) if lines and lines[0] else ["", "", ""]
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return parts[1], parts[2] if len(parts) > 2 else "", headers, rest


def stun_request(username, pwd, use_candidate=True):
    """A binding request as an ICE controlling agent sends it."""
    def attr(kind, value):
        return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)
    txid = os.urandom(12)
    body = attr(0x0006, username.encode()) + attr(0x0024, struct.pack("!I", 1853824767))
    body += attr(0x802A, os.urandom(8)) + (attr(0x0025, b"") if use_candidate else b"")
    head = lambda extra: struct.pack("!HHI", 0x0001, len(body) + extra, 0x2112A442) + txid
    mac = hmac.new(pwd.encode(), head(24) + body, hashlib.sha1).digest()
    body += attr(0x0008, mac)
    crc = (__import__("zlib").crc32(head(8) + body) ^ 0x5354554E) & 0xFFFFFFFF
    return head(8) + body + attr(0x8028, struct.pack("!I", crc))


def answer_ice(answer):
    """The answer's ice-ufrag, ice-pwd and UDP candidate (address, port)."""
    text = answer.decode() if isinstance(answer, bytes) else answer
    ufrag = re.search(r"a=ice-ufrag:(\S+)", text).group(1)
    pwd = re.search(r"a=ice-pwd:(\S+)", text).group(1)
    m = re.search(r"a=candidate:\S+ 1 udp \d+ (\S+) (\d+) typ host", text)
    return ufrag, pwd, (m.group(1), int(m.group(2)))


def stun_reply(answer, ufrag="w1x2", timeout=5, **kw):
    """One binding request for the answer's transport from a fresh UDP
    socket: the reply's message type, None when none came."""
    srv, pwd, addr = answer_ice(answer)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.settimeout(timeout)
        u.sendto(stun_request(f"{srv}:{ufrag}", pwd, **kw), addr)
        try:
            data = u.recv(2048)
        except socket.timeout:
            return None
        return struct.unpack("!H", data[:2])[0] if len(data) >= 20 else None


def complete_ice(test, answer, ufrag="w1x2"):
    """Completes ICE of the answer's transport. The server marks ICE done
    after its reply; it handles one port's requests in turn, so a second
    reply comes once the first request has had its effect."""
    for _ in range(2):
        test.assertEqual(stun_reply(answer, ufrag), 0x0101)


def claim_pool(test):
    """The base of a media port pool of base .. base + 3 (two even ports),
    claimed for the test's life like the server's own ports: a port only
    found free could be picked by a parallel test before this server binds
    it, leaving the pool a port short."""
    base = lumen.claim_rtp_range(4)
    test.addCleanup(lumen.release_rtp_range, base, 4)
    return base


class Base(unittest.TestCase):
    rtp_range = None
    extra = ""

    def setUp(self):
        self.wd = lumen.WorkDir()
        extra = self.extra
        if self.rtp_range:
            lo, hi = self.rtp_range()
            extra += f'<rtp min="{lo}" max="{hi}" que="2000"/>'
        self.wd.write_config(extra=extra)
        self.server = lumen.Server(self.wd)
        # every offer below waits for the same start line
        self.assertTrue(self.server.wait_log("the rtsp server (ip|disable)", 30), self.wd.log_text() + self.server.console())
        self.port = self.wd.ports["http"]

    def tearDown(self):
        try:
            self.server.stop()
        finally:
            self.wd.cleanup()

    def post(self, kind, query, body, **kw):
        return request(self.port, "POST", f"/{kind}/v1?{query}", body.encode() if isinstance(body, str) else body, **kw)

    def delete(self, kind, query):
        return request(self.port, "DELETE", f"/{kind}/v1?{query}")

    def location_id(self, headers):
        q = urllib.parse.urlparse(headers["location"]).query
        return urllib.parse.parse_qs(q)["id"][0]


class Endpoints(Base):
    def test_missing_or_bad_stream_names_are_400(self):
        for query in ("app=live", "name=cam1", "app=&name=cam1", "app=live&name=a%0Db", "app=li%01ve&name=x"):
            for kind in ("whip", "whep"):
                with self.subTest(kind=kind, query=query):
                    code, reason, _, body = self.post(kind, query, offer())
                    self.assertEqual((code, reason, body), ("400", "Bad Request", b""))

    def test_publish_then_conflict_then_play_and_delete(self):
        code, reason, h, answer = self.post("whip", "app=live&name=cam1", offer())
        self.assertEqual((code, reason), ("201", "Created"), self.wd.log_text())
        self.assertEqual(h.get("content-type"), "application/sdp")
        self.assertTrue(answer.startswith(b"v=0"), answer)
        self.assertIn(b"a=fingerprint:sha-256 ", answer)
        loc = h["location"]
        self.assertRegex(loc, r"^http://127\.0\.0\.1:%d/whip/v1\?app=live&name=cam1&id=[1-9][0-9]*$" % self.port)
        pub_id = self.location_id(h)

        # a second publisher under another host collides; the first stays
        code, reason, _, body = self.post("whip", "app=live&name=cam1", offer(), host="other.example:1")
        self.assertEqual((code, reason, body), ("500", "publisher has exist", b""))

        code, reason, ph, panswer = self.post("whep", "app=live&name=cam1", offer())
        self.assertEqual((code, reason), ("201", "Created"), self.wd.log_text())
        self.assertRegex(ph["location"], r"^http://127\.0\.0\.1:%d/whep/v1\?app=live&name=cam1&id=[1-9][0-9]*$" % self.port)
        play_id = self.location_id(ph)
        self.assertNotEqual(play_id, pub_id)

        # wrong ids: no such resource, or no id at all
        for kind, query, want in (("whip", "app=live&name=cam1&id=" + play_id, "404"),
                                  ("whip", "app=live&name=cam1&id=12", "404"),
                                  ("whip", "app=live&name=cam1&id=abc", "400"),
                                  ("whip", "app=live&name=nobody&id=" + pub_id, "404"),
                                  ("whep", "app=live&name=cam1&id=" + pub_id, "404"),
                                  ("whep", "app=live&name=cam1&id=xyz", "400")):
            with self.subTest(kind=kind, query=query):
                self.assertEqual(self.delete(kind, query)[0], want)
        self.assertTrue(self.server.wait_log(r"delete webrtc whip \( webrtc://.*/live/cam1 \) failed\( abc \)", 5))
        self.assertTrue(self.server.wait_log(r"delete webrtc whep \( webrtc://.*/live/cam1 \) failed\( xyz \)", 5))

        code, reason, h, body = self.delete("whep", "app=live&name=cam1&id=" + play_id)
        self.assertEqual((code, reason, h.get("content-type"), body), ("200", "OK", "text/plain", b"OK"))
        # a second DELETE of either finds nothing
        self.assertEqual(self.delete("whep", "app=live&name=cam1&id=" + play_id)[:2], ("404", "Not Found"))
        code, reason, _, body = self.delete("whip", "app=live&name=cam1&id=" + pub_id)
        self.assertEqual((code, reason, body), ("200", "OK", b"OK"))
        self.assertEqual(self.delete("whip", "app=live&name=cam1&id=" + pub_id)[:2], ("404", "Not Found"))
        # gone: no more players, and the key can be published again
        self.assertEqual(self.post("whep", "app=live&name=cam1", offer())[:2], ("404", "Not Found"))
        self.assertEqual(self.post("whip", "app=live&name=cam1", offer())[0], "201")

    def test_play_without_a_webrtc_publisher_is_not_found(self):
        # a stream that is live over RTMP has no WebRTC publisher either
        enc = subprocess.Popen(
            ["timeout", "30", "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
             "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-t", "20", "-f", "flv",
             f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/rtmp1"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lumen.stop_process, enc)
        self.assertTrue(self.server.wait_log(r"live/rtmp1", 15), self.wd.log_text()[-2000:])
        for name in ("none", "rtmp1"):
            with self.subTest(name=name):
                code, reason, _, body = self.post("whep", f"app=live&name={name}", offer())
                self.assertEqual((code, reason, body), ("404", "Not Found", b"the stream has no WebRTC publisher"))

    def test_location_forms(self):
        cases = [
            # (host header, app, name, expected Location prefix)
            ("media.example:8443", "live", "cam 1", "http://media.example:8443/whip/v1?app=live&name=cam%201&id="),
            ("[::1]:%d" % self.port, "a&b", "n=1", "http://[::1]:%d/whip/v1?app=a%%26b&name=n%%3D1&id=" % self.port),
            # a host that names no host is left out: the URL is a path
            ("bad host/x", "live", "p", "/whip/v1?app=live&name=p&id="),
        ]
        for host, app, name, want in cases:
            with self.subTest(host=host):
                q = "app=%s&name=%s" % (urllib.parse.quote(app, safe=""), urllib.parse.quote(name, safe=""))
                code, _, h, _ = self.post("whip", q, offer(), host=host)
                self.assertEqual(code, "201", self.wd.log_text())
                self.assertTrue(h["location"].startswith(want), h["location"])
                self.assertEqual(self.delete("whip", q + "&id=" + self.location_id(h))[0], "200")

    def test_refused_offers_are_400_bad_sdp_and_create_nothing(self):
        cases = {
            "no fingerprint": offer(fingerprint=False),
            "no usable codec": offer(audio=("0 PCMU/8000",), video=("97 H265/90000",)),
            "over 64 KiB": offer() + "a=x-pad:" + "x" * 70000 + "\r\n",
            "not sdp": "hello",
            "empty": "",
        }
        for what, body in cases.items():
            with self.subTest(what):
                code, reason, _, _ = self.post("whip", "app=live&name=r", body)
                self.assertEqual((code, reason), ("400", "Bad sdp"))
                # nothing was registered: a player finds no stream
                self.assertEqual(self.post("whep", "app=live&name=r", offer())[0], "404")

    def test_refusals_say_why_in_the_body_and_once_in_the_log(self):
        both = "no audio codec in common: offered PCMU, configured opus; no video codec in common: offered H264, configured vp8"
        cases = [
            ("whip", "", "no offer"),
            ("whip", offer(fingerprint=False), "no sha-256 fingerprint in the offer"),
            ("whip", offer() + "a=x-pad:" + "x" * 70000 + "\r\n", "offer too large"),
            ("whip", f"a=fingerprint:sha-256 {FINGERPRINT}\r\nhello\r\n", "offer does not parse"),
            ("whip", offer(audio=("0 PCMU/8000",), video=("97 H264/90000", "98 rtx/90000")), both),
            ("whep", offer(audio=("0 PCMU/8000",), video=("97 H264/90000",)),
             "no audio codec in common: offered PCMU, the stream sends opus; "
             "no video codec in common: offered H264, the stream sends VP8"),
        ]
        self.assertEqual(self.post("whip", "app=live&name=r", offer())[0], "201", self.wd.log_text())
        for kind, body, why in cases:
            with self.subTest(kind=kind, why=why):
                code, reason, h, text = self.post(kind, "app=live&name=r", body)
                self.assertEqual((code, reason, h.get("content-type"), text.decode()), ("400", "Bad sdp", "text/plain", why))
                line = r"webrtc %s\( webrtc://[^ ]*/live/r \) offer refused\( %s \)" % (kind, re.escape(why))
                self.assertTrue(self.server.wait_log(line, 5), self.wd.log_text()[-2000:])
        for kind, _, why in cases:
            self.assertEqual(len(re.findall(r"offer refused\( %s \)" % re.escape(why), self.wd.log_text())), 1, why)
        # an H.264 camera against the default VP8: published without video, and said so
        code, _, _, answer = self.post("whip", "app=live&name=h264", offer(video=("97 H264/90000",)))
        self.assertEqual(code, "201", self.wd.log_text())
        self.assertRegex(answer.decode(), r"m=video 0 ")
        self.assertTrue(self.server.wait_log(
            r"webrtc whip\( webrtc://[^ ]*/live/h264 \) offer taken in part\( no video codec in common: "
            r"offered H264, configured vp8 \)", 5), self.wd.log_text()[-2000:])

    def test_pcmu_only_audio_publishes_video(self):
        code, _, _, answer = self.post("whip", "app=live&name=pcmu", offer(audio=("0 PCMU/8000",)))
        self.assertEqual(code, "201", self.wd.log_text())
        text = answer.decode()
        self.assertRegex(text, r"m=audio 0 ")
        self.assertRegex(text, r"m=video [1-9]")

    def test_player_without_a_publisher_format_is_400(self):
        self.assertEqual(self.post("whip", "app=live&name=v", offer())[0], "201")
        code, reason, _, _ = self.post("whep", "app=live&name=v", offer(audio=("0 PCMU/8000",), video=("97 H264/90000",)))
        self.assertEqual((code, reason), ("400", "Bad sdp"))


class PortPool(Base):
    # the pool hands out its minimum once, then cycles from minimum + 2: a
    # range of min .. min + 3 holds one stream after the first
    def rtp_range(self):
        base = claim_pool(self)
        return base, base + 3

    def test_exhausted_pool_is_503_and_a_freed_port_serves_again(self):
        # the streams complete ICE: pending ones could not hold the pool
        code, _, h1, a1 = self.post("whip", "app=live&name=p1", offer())
        self.assertEqual(code, "201", self.wd.log_text())
        complete_ice(self, a1)
        code, _, h2, a2 = self.post("whip", "app=live&name=p2", offer())
        self.assertEqual(code, "201", self.wd.log_text())
        complete_ice(self, a2)
        code, reason, _, body = self.post("whip", "app=live&name=p3", offer())
        self.assertEqual((code, reason, body), ("503", "no media port", b""))
        # nothing registered for the refused one
        self.assertEqual(self.post("whep", "app=live&name=p3", offer())[0], "404")
        self.assertEqual(self.delete("whip", "app=live&name=p2&id=" + self.location_id(h2))[0], "200")
        code, reason, _, _ = self.post("whip", "app=live&name=p3", offer())
        self.assertEqual((code, reason), ("201", "Created"), self.wd.log_text()[-3000:])


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class UnconnectedPeers(Base):
    # room for ten streams: sessions without ICE may hold five of the ports
    def rtp_range(self):
        base = lumen.claim_rtp_range(22)
        self.addCleanup(lumen.release_rtp_range, base, 22)
        return base, base + 20

    def test_pending_sessions_hold_half_the_pool_and_end_without_ice(self):
        self.assertTrue(self.server.wait_started(30), self.wd.log_text())
        pid = self.server.proc.pid
        fds, tasks = lumen.fd_count(pid), threads(pid)
        for i in range(5):
            code, reason, _, _ = self.post("whip", f"app=live&name=u{i}", offer())
            self.assertEqual((code, reason), ("201", "Created"), self.wd.log_text())
        t0 = time.time()
        # the pool has ports left, but not for this address; a player takes
        # no port and may still join
        code, reason, _, body = self.post("whip", "app=live&name=u5", offer())
        self.assertEqual((code, reason, body), ("503", "too many pending sessions", b""))
        self.assertEqual(self.post("whep", "app=live&name=u2", offer())[0], "201")
        self.assertEqual(self.post("whep", "app=live&name=u9", offer(), source="127.0.0.3")[0], "404")
        # another address gets a port: the oldest of the first one's ends for it
        self.assertEqual(self.post("whip", "app=live&name=other", offer(), source="127.0.0.2")[0], "201")
        self.assertTrue(self.server.wait_log(r"http-manager delete application\(obj: \S+, url: \S+/live/u0\)", 5),
                        self.wd.log_text()[-3000:])
        self.assertEqual(self.post("whep", "app=live&name=u0", offer(), source="127.0.0.3")[0], "404")
        self.assertEqual(self.post("whep", "app=live&name=u1", offer(), source="127.0.0.3")[0], "201")
        self.assertGreaterEqual(threads(pid), tasks + 5)  # one per stream

        # none of them did ICE: each ends about 10 s after its offer, before
        # the 12 s silence limit could end it
        gone = lambda: self.wd.log_text().count("http-manager delete application") == 6
        self.assertTrue(lumen.wait_until(gone, 14 * lumen.TIMEOUT_SCALE), self.wd.log_text()[-3000:])
        self.assertGreater(time.time() - t0, 9)
        self.assertEqual(self.wd.log_text().count("http-manager delete player"), 2)
        # their ports, threads and descriptors are back, and so are the
        # address's places
        self.assertTrue(lumen.wait_until(lambda: threads(pid) <= tasks and lumen.fd_count(pid) <= fds, 5),
                        (threads(pid), tasks, lumen.fd_count(pid), fds))
        for i in range(5):
            self.assertEqual(self.post("whip", f"app=live&name=v{i}", offer())[0], "201", self.wd.log_text())
        self.assertEqual(self.post("whip", "app=live&name=v5", offer(), source="127.0.0.4")[0], "201")


class PoolOf(Base):
    RANGE = 0

    def rtp_range(self):
        base = lumen.claim_rtp_range(self.RANGE + 2)
        self.addCleanup(lumen.release_rtp_range, base, self.RANGE + 2)
        return base, base + self.RANGE


class PendingShare(PoolOf):
    RANGE = 40  # twenty ports: ten for sessions without ICE

    def test_fresh_address_gets_a_port_while_twenty_flood_offers(self):
        # addresses in turn, then one address after another
        order = [(a, i) for i in range(4) for a in range(10)] + [(a, i) for a in range(10, 20) for i in range(4)]
        created = 0
        for a, i in order:
            code, reason, _, _ = self.post("whip", f"app=live&name=f{a}-{i}", offer(), source=f"127.0.1.{a + 1}")
            self.assertIn((code, reason), (("201", "Created"), ("503", "too many pending sessions")))
            created += code == "201"
        for src in ("127.0.2.1", "127.0.2.2"):
            code, reason, _, answer = self.post("whip", f"app=live&name=fresh{src}", offer(), source=src)
            self.assertEqual((code, reason), ("201", "Created"), self.wd.log_text()[-3000:])
            complete_ice(self, answer)
        # the streams ended to make room went before the offers were
        # answered: no more than the share lived at once
        added = lambda: self.wd.log_text().count("http-manager add application(obj")
        self.assertTrue(lumen.wait_until(lambda: added() == created + 2, 5), (added(), created))
        live = added() - self.wd.log_text().count("http-manager delete application")
        self.assertLessEqual(live, 10 + 1, self.wd.log_text()[-3000:])
        self.assertNotIn("failed(no media port)", self.wd.log_text())


class VenuePlayers(PoolOf):
    RANGE = 240  # 120 ports: one address may hold 60 sessions without ICE

    def test_fifty_players_of_one_address_join_at_once(self):
        self.assertEqual(self.post("whip", "app=live&name=venue", offer(), source="127.0.3.1")[0], "201")
        results = [self.post("whep", "app=live&name=venue", offer(), source="127.0.3.2")[:2] for _ in range(50)]
        self.assertEqual(results, [("201", "Created")] * 50, self.wd.log_text()[-2000:])


class EarlyOffers(unittest.TestCase):
    """Offers sent the moment the HTTP port accepts are answered: the DTLS
    certificate exists before the listener opens."""

    def setUp(self):
        self.wd = lumen.WorkDir()
        self.wd.write_config()
        self.server = lumen.Server(self.wd)
        self.port = self.wd.ports["http"]

    def tearDown(self):
        try:
            self.server.stop()
        finally:
            self.wd.cleanup()

    def accepts(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def test_first_offers_are_answered(self):
        self.assertTrue(lumen.wait_until(self.accepts, 30 * lumen.TIMEOUT_SCALE, 0.005), self.server.console())
        code, _, _, body = request(self.port, "POST", "/whip/v1?app=live&name=cam1", offer().encode())
        self.assertEqual(code, "201", self.wd.log_text())
        self.assertIn(b"a=fingerprint:sha-256 ", body)
        self.assertEqual(request(self.port, "POST", "/whep/v1?app=live&name=cam1", offer(ufrag="p1q2").encode())[0],
                         "201", self.wd.log_text())
        self.assertNotIn("dtls not inital", self.wd.log_text())


class NoDtlsCertificate(Base):
    # a configured certificate that is not there: no DTLS context
    extra = "<ssl><serverkey>missing.key</serverkey><servercert>missing.pem</servercert></ssl>"

    def test_offers_are_500_and_the_start_failure_logged(self):
        self.assertTrue(self.server.wait_log(
            r"the rtc manager start failed\( inital dtls socket context failed! \)", 5), self.wd.log_text())
        for kind in ("whip", "whep"):
            with self.subTest(kind):
                code, reason, _, body = self.post(kind, "app=live&name=cam1", offer())
                self.assertEqual((code, reason, body), ("500", "dtls not inital", b""))


if __name__ == "__main__":
    unittest.main()
