"""The RTMP listener of the real binary driven by real clients: handshake
and connect exchange, refusals, RTMPS."""
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import rtmp_client  # noqa: E402
from rtmp_client import amf_num, amf_str  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


def run(cmd, timeout=10):
    """Bounded run of an external client; its combined output."""
    try:
        r = subprocess.run(["timeout", str(timeout), *cmd], capture_output=True, timeout=timeout + 5,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"").decode(errors="replace") + (e.stderr or b"").decode(errors="replace")
    return r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


def ffprobe(url):
    return run(["ffprobe", "-v", "debug", "-rw_timeout", "5000000", url])


class Base(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        lumen.kill_leftovers(self.wd)

    def start(self, ssl=False, key=None, cert=None):
        text = lumen.config_xml(self.wd.ports)
        if ssl:
            text = text.replace("<rtmp><ip></ip>", "<rtmp><ssl>true</ssl><ip></ip>")
        if key:
            text = text.replace("</config>",
                                f"<ssl><serverkey>{key}</serverkey><servercert>{cert}</servercert></ssl>\n</config>")
        self.wd.write("config.xml", text)
        s = lumen.Server(self.wd)
        self.servers.append(s)
        return s

    def wait_started(self, s):
        self.assertTrue(s.wait_log(r"the rtmp server ip: .*port is: %d" % self.wd.ports["rtmp"], 10),
                        self.wd.log_text())
        deadline = time.time() + 10
        while time.time() < deadline:
            with socket.socket() as c:
                c.settimeout(1)
                if c.connect_ex(("127.0.0.1", self.wd.ports["rtmp"])) == 0:
                    return
            time.sleep(0.1)
        self.fail("rtmp port not open")

    def url(self, scheme="rtmp", app="live"):
        return f"{scheme}://127.0.0.1:{self.wd.ports['rtmp']}/{app}/x"


class PlainRtmp(Base):
    def setUp(self):
        super().setUp()
        self.server = self.start()
        self.wait_started(self.server)

    def test_ffprobe_passes_the_digest_handshake_and_connect(self):
        out = ffprobe(self.url())
        self.assertNotIn("Server response validating failed", out)
        self.assertIn("Creating stream...", out, out)

    def test_rtmpdump_sees_the_connect_reply_sequence_in_order(self):
        out = run(["rtmpdump", "-V", "-r", self.url(), "-o", "/dev/null", "-m", "5"])
        marks = ["HandleServerBW: server BW = 12582912", "HandleClientBW: client BW = 12582912 2",
                 "chunk size change to 60000", "NetConnection.Connect.Success",
                 "received result for method call <connect>", "server invoking <onBWDone>"]
        at = 0
        for m in marks:
            i = out.find(m, at)
            self.assertGreaterEqual(i, 0, f"{m!r} missing or out of order:\n{out}")
            at = i + len(m)

    def test_unknown_application_is_refused(self):
        out = run(["rtmpdump", "-V", "-r", self.url(app="nosuch"), "-o", "/dev/null", "-m", "5"])
        self.assertNotIn("NetConnection.Connect.Success", out)
        self.assertTrue(self.server.wait_log(r"rtmp-none\(obj: .*\) unsupported application: nosuch$", 5),
                        self.wd.log_text())

    def test_tls_hello_on_the_plain_port_is_logged_and_closed(self):
        hello = bytes([0x16, 0x03, 0x01, 0x00, 0x2f, 0x01]) + bytes(60)
        with socket.create_connection(("127.0.0.1", self.wd.ports["rtmp"]), timeout=5) as c:
            c.sendall(hello)
            c.settimeout(5)
            got = b""
            try:
                while True:
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            except ConnectionResetError:
                pass
        self.assertEqual(got, b"", "nothing is sent to a TLS hello")
        self.assertTrue(self.server.wait_log(r"rtmp-none\(obj: .*\) only plaintext handshake supported", 5),
                        self.wd.log_text())


def pause_cmd(txid, paused):
    return amf_str("pause") + amf_num(txid) + b"\x05" + bytes([1, 1 if paused else 0]) + amf_num(0)


class Roles(Base):
    """Once a connection publishes or plays, the other role's commands change
    nothing: no player is made of a publisher or of a connection that never
    played, and the publisher's name is free again once it has left."""

    def setUp(self):
        super().setUp()
        self.server = self.start()
        self.wait_started(self.server)
        # the API answers once every service is up
        self.assertTrue(self.server.wait_started(), self.wd.log_text()[-2000:])
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        super().tearDown()

    def client(self):
        c = rtmp_client.Client(self.wd.ports["rtmp"])
        self.clients.append(c)
        c.connect()
        return c

    def api(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.wd.ports['http']}{path}", timeout=10) as r:
            return r.status, r.read().decode(errors="replace")

    @staticmethod
    def answers_until_marker(c, txid):
        """The messages the server sent before the _result of a createStream
        with txid, which it answers after every earlier command."""
        c.command(amf_str("createStream") + amf_num(txid) + b"\x05")
        seen = []
        while True:
            m = c.message()
            if m[0] == 20 and m[2].startswith(amf_str("_result") + amf_num(txid)):
                return seen
            seen.append(m)

    def publish(self, name):
        c = self.client()
        c.publish(name)
        c.wait_for(lambda m: m[0] == 20 and b"NetStream.Publish.Start" in m[2])
        return c

    def test_play_commands_of_a_publisher_change_nothing_and_its_name_is_freed(self):
        c = self.publish("cam")
        self.answers_until_marker(c, 8)
        for body in (pause_cmd(4, False), pause_cmd(5, True),
                     amf_str("play2") + amf_num(6) + b"\x05" + rtmp_client.amf_obj({"streamName": "cam"}),
                     amf_str("receiveVideo") + amf_num(0) + b"\x05\x01\x01"):
            c.command(body, sid=1, csid=8)
        seen = self.answers_until_marker(c, 9)
        c.close()
        self.assertTrue(self.server.wait_log(r"rtmp-\w+\(obj: .*\) close\(", 10), self.wd.log_text()[-2000:])
        # the stream's record must hold no session that has gone
        self.assertEqual(self.api("/api/live")[0], 200)
        self.assertEqual(self.api("/api/live?name=cam")[0], 200)
        self.assertEqual([m for m in seen if m[0] in (18, 20)], [], "the publisher was answered as a player")
        self.assertTrue(self.server.wait_log(r"rtmp-manager delete publisher\(obj: .*/live/cam\)!", 10),
                        self.wd.log_text()[-2000:])
        # a new encoder takes the name
        self.publish("cam").close()
        self.assertNotIn("already have a publisher", self.wd.log_text())

    def test_pause_before_play_registers_no_player(self):
        c = self.client()
        c.command(pause_cmd(4, False), sid=1, csid=8)
        self.assertEqual([m for m in self.answers_until_marker(c, 9) if m[0] in (18, 20)], [])
        status, text = self.api("/api/live")
        self.assertEqual(status, 200)
        self.assertNotIn("/live/\"", text)
        self.assertNotIn("rtmp-manager add player", self.wd.log_text())

    def test_publish_commands_of_a_player_change_nothing(self):
        c = self.client()
        c.play("cam")
        self.answers_until_marker(c, 8)
        for cmd in ("FCPublish", "publish"):
            c.command(amf_str(cmd) + amf_num(4) + b"\x05" + amf_str("cam") + amf_str("live"), sid=1, csid=8)
        self.assertEqual([m for m in self.answers_until_marker(c, 9) if m[0] in (18, 20)], [])
        self.assertNotIn("add publisher", self.wd.log_text())
        # the name is still free for an encoder
        self.publish("cam")


class Rtmps(Base):
    def make_cert(self):
        key = os.path.join(self.wd.path, "key.pem")
        cert = os.path.join(self.wd.path, "cert.pem")
        r = subprocess.run(["timeout", "30", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"],
                           capture_output=True, timeout=40)
        self.assertEqual(r.returncode, 0, r.stderr)
        return key, cert

    def test_ffprobe_connects_over_rtmps(self):
        key, cert = self.make_cert()
        s = self.start(ssl=True, key=key, cert=cert)
        self.wait_started(s)
        out = ffprobe(self.url(scheme="rtmps"))
        self.assertIn("Creating stream...", out, out + self.wd.log_text())

    def test_rtmps_without_key_and_cert_refuses_to_start(self):
        s = self.start(ssl=True)
        self.assertEqual(s.wait_exit(15), 1)
        self.assertIn("the rtmps server must config key & cert.", s.output + self.wd.log_text())


if __name__ == "__main__":
    unittest.main(verbosity=2)
