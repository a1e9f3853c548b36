"""lumen_castd.exe under wine serving Linux peers, part B: a SIPp device
registers with digest (and a wrong password is refused), an aiortc WHIP
publisher is played by an aiortc WHEP player, and a WebSocket client
registers, logs in, lists who is online and lists a repository directory
named outside the ANSI code page. One image serves the three,
started once: each wine start costs seconds.

    /usr/bin/python3 tests/win/test_image_b_win.py lumen_castd.exe
"""
import json
import os
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "e2e")
sys.path.insert(0, HERE)
sys.path.insert(0, E2E)
import lumen  # noqa: E402
import gb_ps  # noqa: E402
import peer_proc  # noqa: E402
import winlumen  # noqa: E402
from signal_ws import SignalClient, digest  # noqa: E402

EXE = None
SIPP = "/usr/bin/sipp"
PEER = os.path.join(E2E, "webrtc_peer.py")
ICE = {"iceServers": [{"urls": "stun:127.0.0.1:3478"}]}
# an even RTP base: the pool hands out even ports
RTP_PORTS = 16

def tail(text, n=3000):
    return (text or "")[-n:]


class Image:
    """One started image per class; SIP on SIP_MODE, SIPp on TRANSPORT."""
    SIP_MODE = "udp"
    TRANSPORT = "u1"

    @classmethod
    def setUpClass(cls):
        cls.wd = lumen.WorkDir()
        cls.rtp = lumen.claim_rtp_range(RTP_PORTS)
        cls.img = None
        try:
            cls.wd.write_config(extra=lumen.rtp_config(cls.rtp, RTP_PORTS))
            if cls.SIP_MODE != "udp":
                cfg = cls.wd.read("config.xml").replace("<sip><ip></ip>", f"<sip><mode>{cls.SIP_MODE}</mode><ip></ip>")
                cls.wd.write("config.xml", cfg)
            cls.wd.write("gb28181.xml", gb_ps.gb_xml())
            cls.wd.write("ice_server.json", json.dumps(ICE))
            cls.img = winlumen.WinServer(EXE, cls.wd)
            # every service is up once RTMP, started last, listens
            if not cls.img.wait_listening(("http", "im", "rtmp"), 90):
                raise AssertionError("the image did not listen:\n" + tail(cls.wd.log_text()))
            if not cls.img.wait_log(r"the sip server ip: ", 20):
                raise AssertionError("no SIP server:\n" + tail(cls.wd.log_text()))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.img:
                cls.img.stop()
        finally:
            lumen.release_rtp_range(cls.rtp, RTP_PORTS)
            cls.wd.cleanup()

    def log(self):
        return tail(self.img.log_text())

    # -- GB28181: the digest registration -------------------------------------
    def sipp_register(self, passwd):
        local = lumen.free_port()
        self.addCleanup(lumen.release_port, local)
        scenario = os.path.join(E2E, "sipp", "gb_register.xml")
        cmd = [SIPP, f"127.0.0.1:{self.wd.ports['sip']}", "-sf", scenario, "-m", "1", "-t", self.TRANSPORT,
               "-i", "127.0.0.1", "-p", str(local), "-nostdin", "-au", gb_ps.DEVICE, "-ap", passwd,
               "-key", "platform", gb_ps.PLATFORM, "-key", "device", gb_ps.DEVICE, "-key", "realm", gb_ps.REALM,
               "-auth_uri", f"{gb_ps.PLATFORM}@{gb_ps.REALM}", "-timeout", "15s", "-timeout_error"]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=40, cwd=self.wd.path,
                           stdin=subprocess.DEVNULL)
        return r.returncode, tail(r.stdout, 1500) + tail(r.stderr, 1500), local

    def test_sipp_registers_with_digest(self):
        rc, out, local = self.sipp_register(gb_ps.PASSWD)
        self.assertEqual(rc, 0, out + self.log())
        # the device is known at the address it registered from
        self.assertTrue(self.img.wait_log(rf"sip-manager add device\(url: {gb_ps.DEVICE}, host: 127\.0\.0\.1:{local}\)",
                                          10), self.log())
        # a wrong password is challenged again, never answered 200
        rc, out, _ = self.sipp_register("wrong-" + gb_ps.PASSWD)
        self.assertNotEqual(rc, 0, out)
        self.assertIn("received 'SIP/2.0 401 ", out)


class ImageB(Image, unittest.TestCase):
    # -- WebRTC: WHIP in, WHEP out -------------------------------------------
    def test_whip_publisher_played_by_whep_player(self):
        base = "http://127.0.0.1:%d" % self.wd.ports["http"]
        peers = []
        self.addCleanup(peer_proc.stop_all, peers, None)

        def peer(mode):
            kind = "whip" if mode == "publish" else "whep"
            p = peer_proc.PeerProcess(["/usr/bin/python3", PEER, mode, f"{base}/{kind}/v1?app=live&name=wcam", "40"],
                                      keep_stderr=True)
            peers.append(p)
            return p

        pub = peer("publish")
        self.assertTrue(pub.wait_for(lambda s: s["state"] == "connected", 20), pub.why() + self.log())
        self.assertEqual(pub.last["status"], 201)
        self.assertTrue(self.rtp <= pub.last["media_port"] < self.rtp + RTP_PORTS, pub.last)
        play = peer("play")
        self.assertTrue(play.wait_for(lambda s: s["audio_packets"] > 50 and s["video_packets"] > 50, 25),
                        play.why() + self.log())
        # decoded frames on both tracks, still flowing
        self.assertTrue(play.wait_for(lambda s: s["audio_frames"] > 20 and s["video_frames"] > 5, 15), play.why())
        first = dict(play.last)
        self.assertTrue(play.wait_for(lambda s: s["video_frames"] > first["video_frames"] + 5, 10), play.why())
        # the publisher's DELETE ends the stream and its player
        req = urllib.request.Request(pub.last["location"], method="DELETE")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual((r.status, r.read()), (200, b"OK"))
        self.assertTrue(self.img.wait_log(r"http-manager delete player\(obj: .*, url: webrtc://.*/live/wcam\)!", 10),
                        self.log())
        self.assertTrue(self.img.wait_log(r"http-manager delete application\(obj: .*/live/wcam\)!", 10), self.log())

    # -- signalling: accounts and the online list -----------------------------
    def client(self):
        c = SignalClient(self.wd.ports["http"], timeout=15)
        self.addCleanup(c.close)
        return c

    def register(self, name, pwd):
        c = self.client()
        c.send("register", {"name": name, "pwd": pwd, "mobile": "123", "sex": 1})
        r = c.expect("register", 15)
        self.assertEqual(r["code"], "0", r)
        return c, r["data"]["id"]

    def test_websocket_register_login_and_online_list(self):
        a, uid = self.register("wine-alice", "pw-a")
        a.close()
        self.assertTrue(self.img.wait_log(r"user\( %d \) logoff" % uid, 15), self.log())
        b = self.client()
        b.send("login", {"id": uid, "password": digest(uid, "wrong")})
        self.assertEqual(b.expect("login", 15)["code"], "verify user failed.")
        b.send("login", {"id": uid, "password": digest(uid, "pw-a")})
        r = b.expect("login", 15)
        self.assertEqual(r["code"], "0", r)
        self.assertEqual(r["data"]["name"], "wine-alice")
        self.assertEqual(r["data"]["ice"], ICE)
        # alone, then with two others online
        b.send("list_online", {"idx": 0, "page": 10})
        self.assertNotIn("data", b.expect("list_online", 15))
        _, u2 = self.register("wine-bob", "pw-b")
        _, u3 = self.register("wine-erin", "pw-e")
        b.send("list_online", {"idx": 0, "page": 10})
        self.assertEqual(sorted(b.expect("list_online", 15)["data"]), sorted([u2, u3]))

    def test_websocket_repository_lists_names_outside_the_code_page(self):
        c, _ = self.register("wine-repo", "pw-r")
        top = "\u8cc7\u6599"  # 資料
        d = os.path.join(self.wd.path, "ims", "repo", top)
        os.makedirs(os.path.join(d, "caf\u00e9"), exist_ok=True)
        with open(os.path.join(d, "\u7b46\u8a18.txt"), "w") as f:  # 筆記.txt
            f.write("x")
        c.send("get_repo", {"path": "/" + top})
        r = c.expect("get_repo", 15)["data"]
        self.assertEqual((r["path"], r["files"], r["dirs"]), ("/" + top, ["\u7b46\u8a18.txt"], ["caf\u00e9"]))


class SipOverTcp(Image, unittest.TestCase):
    SIP_MODE = "tcp"
    TRANSPORT = "t1"


if __name__ == "__main__":
    if len(sys.argv) > 1:
        EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
