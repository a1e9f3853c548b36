"""GB28181 over UDP from Python sockets: the digest registration with
one-time nonces, the Catalog query, MESSAGEs only from the registered device's
address, the INVITE of a reported channel with its offer, the ACK's Route,
and the refusals."""
import hashlib
import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gb_ps  # noqa: E402
import lumen  # noqa: E402
from gb_ps import CHANNEL, DEVICE, PASSWD, PLATFORM, REALM  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

GB_XML = gb_ps.gb_xml()


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


class Device:
    def __init__(self, server_port, ip="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((ip, 0))
        self.sock.settimeout(3)
        self.ip = ip
        self.port = self.sock.getsockname()[1]
        self.dst = ("127.0.0.1", server_port)
        self.cseq = 0

    def send(self, text):
        self.sock.sendto(text.replace("\n", "\r\n").encode(), self.dst)

    def recv(self, timeout=3):
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(65536).decode(errors="replace")
        except socket.timeout:
            return None

    def request(self, method, uri, extra="", body="", user=DEVICE, call_id="c1"):
        self.cseq += 1
        branch = f"z9hG4bK{self.cseq}x{call_id}"
        text = (f"{method} {uri} SIP/2.0\n"
                f"Via: SIP/2.0/UDP {self.ip}:{self.port};rport;branch={branch}\n"
                f"From: <sip:{user}@{REALM}>;tag=f{self.cseq}\n"
                f"To: <sip:{user}@{REALM}>\n"
                f"Call-ID: {call_id}@{self.ip}\n"
                f"CSeq: {self.cseq} {method}\n"
                f"Max-Forwards: 70\n{extra}"
                f"Content-Length: {len(body.encode())}\n\n")
        self.sock.sendto(text.replace("\n", "\r\n").encode() + body.encode(), self.dst)

    def register(self, auth=None, expires=3600, contact=True, call_id="reg"):
        extra = f"Expires: {expires}\n"
        if contact:
            extra += f"Contact: <sip:{DEVICE}@{self.ip}:{self.port}>\n"
        if auth:
            extra += f"Authorization: {auth}\n"
        self.request("REGISTER", f"sip:{PLATFORM}@{REALM}", extra, call_id=call_id)


def status(msg):
    return int(msg.split(" ", 2)[1]) if msg and msg.startswith("SIP/2.0") else None


def nonce_of(msg):
    m = re.search(r'nonce="([^"]*)"', msg)
    return m.group(1) if m else None


def auth_for(nonce, passwd=PASSWD, upper=False):
    uri = f"sip:{PLATFORM}@{REALM}"
    resp = md5(f"{md5(f'{DEVICE}:{REALM}:{passwd}')}:{nonce}:{md5('REGISTER:' + uri)}")
    if upper:
        resp = resp.upper()
    return (f'Digest username="{DEVICE}", realm="{REALM}", nonce="{nonce}", uri="{uri}", '
            f'response="{resp}", algorithm=MD5')


def keepalive():
    return (f'<?xml version="1.0" encoding="GB2312"?>\n<Notify><CmdType>Keepalive</CmdType><SN>2</SN>'
            f'<DeviceID>{DEVICE}</DeviceID><Status>OK</Status></Notify>\n')


class Gb28181(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.wd.write_config()
        self.wd.write("gb28181.xml", GB_XML)
        self.srv = lumen.Server(self.wd)
        self.srv.wait_log("the sip server ip", 30)
        self.sip = self.wd.ports["sip"]

    def tearDown(self):
        for d in getattr(self, "devs", []):
            d.sock.close()
        self.srv.stop()
        self.wd.cleanup()

    def wait_for(self, dev, pred, timeout=3):
        for _ in range(20):
            m = dev.recv(timeout)
            if m is None:
                return None
            if pred(m):
                return m
        return None

    def test_register_catalog_invite(self):
        dev = Device(self.sip)
        self.devs = [dev]
        # unknown device: no answer at all
        dev.request("REGISTER", f"sip:{PLATFORM}@{REALM}", user="99999999999999999999", call_id="u")
        self.assertIsNone(dev.recv(1))

        dev.register()
        ch = dev.recv()
        self.assertEqual(status(ch), 401)
        self.assertIn(f'realm="{REALM}"', ch)
        self.assertIn("User-Agent: lumen_castd", ch)
        first = nonce_of(ch)
        self.assertRegex(first, r"^[0-9a-z]{16}$")

        # a nonce never issued: a fresh challenge
        dev.register(auth_for("0123456789abcdef"))
        self.assertEqual(status(dev.recv()), 401)
        # wrong password, upper-case hex: 401 without challenge, and the nonce is spent
        for bad in (lambda n: auth_for(n, passwd="wrong"), lambda n: auth_for(n, upper=True)):
            dev.register()
            nonce = nonce_of(dev.recv())
            dev.register(bad(nonce))
            m = dev.recv()
            self.assertEqual(status(m), 401)
            self.assertNotIn("WWW-Authenticate", m)
            dev.register(auth_for(nonce))
            m = dev.recv()
            self.assertEqual(status(m), 401)
            self.assertNotIn(nonce_of(m), (None, nonce))
        # a superseded nonce: a fresh challenge
        dev.register(auth_for(first))
        m = dev.recv()
        self.assertEqual(status(m), 401)
        self.assertNotIn(nonce_of(m), (first, nonce))

        nonce = nonce_of(m)
        dev.register(auth_for(nonce))
        ok = self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))
        self.assertEqual(status(ok), 200, ok)
        self.assertRegex(ok, r"Expires: 60\r\n")
        self.assertIn(f"sip:{DEVICE}@127.0.0.1:{dev.port}", ok)
        self.assertRegex(ok, r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}")
        query = self.wait_for(dev, lambda x: x.startswith("MESSAGE"))
        self.assertIsNotNone(query)
        self.assertIn("<CmdType>Catalog</CmdType>", query)
        self.assertIn("<SN>1</SN>", query)
        self.assertIn("User-Agent: lumen_castd", query)

        # replaying the accepted REGISTER: a fresh challenge
        dev.register(auth_for(nonce))
        self.assertEqual(status(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))), 401)

        # keepalive from the device: 200; from a second address: 403
        dev.request("MESSAGE", f"sip:{PLATFORM}@{REALM}", "Content-Type: Application/MANSCDP+xml\n",
                    keepalive(), call_id="k1")
        self.assertEqual(status(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))), 200)
        other = Device(self.sip, "127.0.0.2")
        self.devs.append(other)
        other.request("MESSAGE", f"sip:{PLATFORM}@{REALM}", "Content-Type: Application/MANSCDP+xml\n",
                      keepalive(), call_id="k2")
        self.assertEqual(status(other.recv()), 403)
        # another CmdType is taken all the same, a body that is no XML is refused; OPTIONS 200
        dev.request("MESSAGE", f"sip:{PLATFORM}@{REALM}", "Content-Type: Application/MANSCDP+xml\n",
                    "<Notify><CmdType>Other</CmdType></Notify>", call_id="o1")
        self.assertEqual(status(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))), 200)
        dev.request("MESSAGE", f"sip:{PLATFORM}@{REALM}", "Content-Type: Application/MANSCDP+xml\n",
                    "<Notify><CmdType>Keepalive</Cmd", call_id="o2")
        self.assertEqual(status(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))), 400)
        dev.request("OPTIONS", f"sip:{PLATFORM}@{REALM}", call_id="op")
        self.assertEqual(status(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))), 200)

        catalog = (f"<Response><CmdType>Catalog</CmdType><SN>1</SN><DeviceID>{DEVICE}</DeviceID><SumNum>1</SumNum>"
                   f"<DeviceList Num=\"1\"><Item><DeviceID>{CHANNEL}</DeviceID><Name>cam</Name>"
                   f"<ParentID>{DEVICE}</ParentID></Item></DeviceList></Response>")
        # the same Catalog from another address: 403 and nobody is invited
        other.request("MESSAGE", f"sip:{PLATFORM}@{REALM}", "Content-Type: Application/MANSCDP+xml\n", catalog,
                      call_id="cat2")
        self.assertEqual(status(other.recv()), 403)
        self.assertIsNone(self.wait_for(dev, lambda x: x.startswith("INVITE"), 1.5))
        self.assertIsNone(other.recv(0.5))
        # a BYE outside any dialog: no answer at all
        dev.request("BYE", f"sip:{PLATFORM}@127.0.0.1:{self.sip}", call_id="nodialog")
        self.assertIsNone(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"), 1))

        dev.request("MESSAGE", f"sip:{PLATFORM}@{REALM}", "Content-Type: Application/MANSCDP+xml\n", catalog,
                    call_id="cat")
        invite = self.wait_for(dev, lambda x: x.startswith("INVITE"))
        self.assertIsNotNone(invite)
        self.assertTrue(invite.startswith(f"INVITE sip:{CHANNEL}@127.0.0.1:{dev.port} SIP/2.0"), invite)
        self.assertIn(f"Subject: {DEVICE}.{CHANNEL}", invite)
        body = invite.split("\r\n\r\n", 1)[1]
        self.assertEqual(body.count("\r\n"), 17)
        self.assertEqual(body.count("\n"), 17)
        self.assertNotIn(f"c=IN IP4 {REALM}", body)
        self.assertRegex(body, r"m=video [1-9]\d* RTP/AVP 96 97 98")

        # answer it: the ACK's only Route is the device's address
        head = invite.split("\r\n\r\n", 1)[0]
        lines = [ln for ln in head.split("\r\n")[1:]]
        keep = [ln for ln in lines if ln.split(":", 1)[0].lower() in ("via", "from", "to", "call-id", "cseq")]
        keep = [ln + ";tag=dev1" if ln.lower().startswith("to:") else ln for ln in keep]
        sdp = "v=0\r\no=x 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n" \
              "a=rtpmap:96 PS/90000\r\na=sendonly\r\n"
        ok = ("SIP/2.0 200 OK\r\n" + "\r\n".join(keep) +
              f"\r\nContact: <sip:{CHANNEL}@127.0.0.1:{dev.port}>\r\nContent-Type: APPLICATION/SDP\r\n"
              f"Content-Length: {len(sdp)}\r\n\r\n" + sdp)
        dev.sock.sendto(ok.encode(), dev.dst)
        ack = self.wait_for(dev, lambda x: x.startswith("ACK"))
        self.assertIsNotNone(ack)
        routes = [ln for ln in ack.split("\r\n") if ln.lower().startswith("route:")]
        self.assertEqual(routes, [f"Route: <sip:127.0.0.1:{dev.port};lr>"])

        # the device ends the call: 200, and the channel is invited again
        call_id = re.search(r"Call-ID: (.*)\r\n", invite).group(1)
        frm = re.search(r"From: (.*)\r\n", invite).group(1)
        to = re.search(r"To: (.*)\r\n", invite).group(1)
        bye = (f"BYE sip:{PLATFORM}@127.0.0.1:{self.sip} SIP/2.0\r\n"
               f"Via: SIP/2.0/UDP 127.0.0.1:{dev.port};rport;branch=z9hG4bKbye1\r\n"
               f"From: {to};tag=dev1\r\nTo: {frm}\r\nCall-ID: {call_id}\r\nCSeq: 2 BYE\r\n"
               f"Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n")
        dev.sock.sendto(bye.encode(), dev.dst)
        m = self.wait_for(dev, lambda x: x.startswith("SIP/2.0") and "BYE" in x)
        self.assertEqual(status(m), 200)
        # keep the device alive while the housekeeping pass comes round
        again = None
        for i in range(8):
            dev.request("MESSAGE", f"sip:{PLATFORM}@{REALM}", "Content-Type: Application/MANSCDP+xml\n",
                        keepalive(), call_id=f"ka{i}")
            again = self.wait_for(dev, lambda x: x.startswith("INVITE"), 1.5)
            if again:
                break
        self.assertIsNotNone(again)

    def registered(self):
        dev = Device(self.sip)
        self.devs = [dev]
        dev.register()
        nonce = nonce_of(dev.recv())
        dev.register(auth_for(nonce))
        self.assertEqual(status(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))), 200)
        return dev, nonce

    def test_silent_device_expires_and_expires_zero_removes(self):
        dev, _ = self.registered()
        # calltimeout 2: silent for 6 s, found by a pass up to 6 s later
        self.assertTrue(self.srv.wait_log(rf"sip-manager device\(url: {DEVICE}\) timeout!", timeout=16))
        self.assertTrue(self.srv.wait_log(rf"sip-manager delete device\(url: {DEVICE}\)!", timeout=2))
        dev.request("MESSAGE", f"sip:{PLATFORM}@{REALM}", "Content-Type: Application/MANSCDP+xml\n",
                    keepalive(), call_id="late")
        self.assertEqual(status(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))), 403)

        dev.register(call_id="r2")
        nonce = nonce_of(self.wait_for(dev, lambda x: x.startswith("SIP/2.0")))
        dev.register(auth_for(nonce), call_id="r2")
        self.assertEqual(status(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))), 200)
        dev.register(call_id="r3")
        nonce = nonce_of(self.wait_for(dev, lambda x: x.startswith("SIP/2.0")))
        dev.register(auth_for(nonce), expires=0, call_id="r3")
        self.assertEqual(status(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))), 200)
        dev.request("MESSAGE", f"sip:{PLATFORM}@{REALM}", "Content-Type: Application/MANSCDP+xml\n",
                    keepalive(), call_id="gone")
        self.assertEqual(status(self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))), 403)

    def test_register_without_contact_is_answered(self):
        dev = Device(self.sip)
        self.devs = [dev]
        dev.register(contact=False)
        nonce = nonce_of(dev.recv())
        dev.register(auth_for(nonce), contact=False)
        ok = self.wait_for(dev, lambda x: x.startswith("SIP/2.0"))
        self.assertEqual(status(ok), 200)
        self.assertRegex(ok, r"Expires: 60\r\n")


class TcpDevice(Device):
    """The same device over one TCP connection, messages framed by Content-Length."""

    def __init__(self, server_port):
        self.sock = socket.create_connection(("127.0.0.1", server_port), timeout=3)
        self.ip = "127.0.0.1"
        self.port = self.sock.getsockname()[1]
        self.dst = None
        self.cseq = 0
        self.buf = b""

    def request(self, method, uri, extra="", body="", user=DEVICE, call_id="c1"):
        self.cseq += 1
        text = (f"{method} {uri} SIP/2.0\r\n"
                f"Via: SIP/2.0/TCP {self.ip}:{self.port};rport;branch=z9hG4bK{self.cseq}t{call_id}\r\n"
                f"From: <sip:{user}@{REALM}>;tag=f{self.cseq}\r\nTo: <sip:{user}@{REALM}>\r\n"
                f"Call-ID: {call_id}@{self.ip}\r\nCSeq: {self.cseq} {method}\r\nMax-Forwards: 70\r\n"
                + extra.replace("\n", "\r\n") + f"Content-Length: {len(body.encode())}\r\n\r\n")
        self.sock.sendall(text.encode() + body.encode())

    def recv(self, timeout=3):
        self.sock.settimeout(timeout)
        while True:
            head_end = self.buf.find(b"\r\n\r\n")
            if head_end >= 0:
                m = re.search(rb"(?im)^content-length:\s*(\d+)", self.buf[:head_end])
                total = head_end + 4 + (int(m.group(1)) if m else 0)
                if len(self.buf) >= total:
                    msg, self.buf = self.buf[:total], self.buf[total:]
                    return msg.decode(errors="replace")
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buf += chunk


class Gb28181Tcp(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.wd.write_config()
        cfg = self.wd.read("config.xml").replace("<sip><ip></ip>", "<sip><mode>tcp</mode><ip></ip>")
        self.wd.write("config.xml", cfg)
        self.wd.write("gb28181.xml", GB_XML)
        self.srv = lumen.Server(self.wd)
        self.srv.wait_log("the sip server ip", 30)

    def tearDown(self):
        self.dev.sock.close()
        self.srv.stop()
        self.wd.cleanup()

    def test_register_and_catalog_on_the_connection(self):
        self.dev = dev = TcpDevice(self.wd.ports["sip"])
        dev.register()
        ch = dev.recv()
        self.assertEqual(status(ch), 401, ch)
        dev.register(auth_for(nonce_of(ch)))
        ok = dev.recv()
        self.assertEqual(status(ok), 200, ok)
        query = dev.recv()
        self.assertIsNotNone(query)
        self.assertTrue(query.startswith("MESSAGE "), query)
        self.assertIn("<CmdType>Catalog</CmdType>", query)


if __name__ == "__main__":
    unittest.main()
