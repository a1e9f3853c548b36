"""WHIP publish and WHEP play between aiortc peers through the real binary:
media flows on both tracks, DELETE of the Location ends the stream, and a
killed publisher is gone with its players after the silence limit."""
import os
import socket
import struct
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import peer_proc  # noqa: E402
from peer_proc import PeerProcess  # noqa: E402
import test_webrtc_endpoints as endpoints  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "webrtc_peer.py")

try:
    import aiortc  # noqa: F401
    HAVE_AIORTC = True
except ImportError:
    HAVE_AIORTC = False


def stun_request(username):
    """A binding request carrying only USERNAME: no transport of the port
    knows the name, so none may answer."""
    name = username.encode()
    attr = struct.pack("!HH", 0x0006, len(name)) + name + b"\0" * (-len(name) % 4)
    return struct.pack("!HHI", 0x0001, len(attr), 0x2112A442) + os.urandom(12) + attr


class Peer(PeerProcess):
    """A webrtc_peer.py process and the JSON lines it printed."""

    def __init__(self, mode, url, seconds):
        super().__init__(["/usr/bin/python3", PEER, mode, url, str(seconds)])


@unittest.skipUnless(HAVE_AIORTC, "python3-aiortc is not installed")
class AiortcPeers(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        # the pool hands out its minimum once, then cycles over min + 2 only
        self.rtp_base = endpoints.claim_pool(self)
        self.wd.write_config(extra=f'<rtp min="{self.rtp_base}" max="{self.rtp_base + 3}" que="2000"/>')
        self.server = lumen.Server(self.wd)
        self.peers = []
        # the WebRTC state (its certificate made at start) is ready once the
        # next service starts
        self.assertTrue(self.server.wait_log("the rtsp server (ip|disable)", 30), self.wd.log_text() + self.server.console())
        self.base = "http://127.0.0.1:%d" % self.wd.ports["http"]

    def tearDown(self):
        try:
            peer_proc.stop_all(self.peers, self.server)
        finally:
            self.wd.cleanup()

    def peer(self, mode, name, seconds=40):
        kind = "whip" if mode == "publish" else "whep"
        p = Peer(mode, f"{self.base}/{kind}/v1?app=live&name={name}", seconds)
        self.peers.append(p)
        return p

    def delete(self, location):
        req = urllib.request.Request(location, method="DELETE")
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read()

    def test_publish_play_then_delete(self):
        pub = self.peer("publish", "cam1")
        self.assertTrue(pub.wait_for(lambda s: s["state"] == "connected", 15),
                        f"{pub.last}\n{self.wd.log_text()[-3000:]}")
        play = self.peer("play", "cam1")
        self.assertTrue(play.wait_for(lambda s: s["audio_packets"] > 50 and s["video_packets"] > 50, 20),
                        f"{play.last}\n{self.wd.log_text()[-3000:]}")
        first = dict(play.last)
        self.assertTrue(play.wait_for(lambda s: s["audio_packets"] > first["audio_packets"] + 20
                                      and s["video_packets"] > first["video_packets"] + 10, 10), play.last)
        # audio decodes at once; video too, though an aiortc player asks for
        # a key frame only after a loss: it gets the cached one on joining
        self.assertTrue(play.wait_for(lambda s: s["audio_frames"] > 20, 10), play.last)
        self.assertTrue(play.wait_for(lambda s: s["video_frames"] > 5, 10), play.last)
        self.assertEqual(self.delete(pub.last["location"]), (200, b"OK"))
        # the player's transport went with the stream: its packets stop
        self.assertTrue(self.server.wait_log(r"http-manager delete player\(obj: .*, url: webrtc://.*/live/cam1\)!", 5))
        self.assertTrue(self.server.wait_log(r"http-manager delete application\(obj: .*/live/cam1\)!", 5))
        time.sleep(1.5)
        before = play.last["video_packets"]
        time.sleep(2)
        self.assertEqual(play.last["video_packets"], before)

    def test_players_of_a_deleted_publisher_are_told_at_once(self):
        pub = self.peer("publish", "told")
        self.assertTrue(pub.wait_for(lambda s: s["state"] == "connected", 15), pub.last)
        players = [self.peer("play", "told") for _ in range(2)]
        for p in players:
            self.assertTrue(p.wait_for(lambda s: s["state"] == "connected" and s["video_packets"] > 10, 20), p.last)
        self.assertEqual(self.delete(pub.last["location"]), (200, b"OK"))
        deleted = time.time()
        # the close alert and the BYE end their sessions: both tracks of
        # each player end
        for p in players:
            self.assertTrue(p.wait_for(lambda s: s["ended"] == 2, 2), p.last)
        print(f"players' tracks ended {time.time() - deleted:.1f} s after the DELETE", file=sys.stderr)

    def eat_first_port(self):
        port = self.wd.ports["http"]
        code, _, h, _ = endpoints.request(port, "POST", "/whip/v1?app=live&name=warm", endpoints.offer().encode())
        self.assertEqual(code, "201", self.wd.log_text())
        q = h["location"].split("?", 1)[1]
        self.assertEqual(endpoints.request(port, "DELETE", "/whip/v1?" + q)[0], "200")

    def test_killed_publisher_is_gone_after_the_silence_limit(self):
        self.eat_first_port()
        pub = self.peer("publish", "cam2")
        self.assertTrue(pub.wait_for(lambda s: s["state"] == "connected", 15), pub.last)
        media = pub.last["media_port"]
        self.assertEqual(media, self.rtp_base + 2)
        play = self.peer("play", "cam2")
        self.assertTrue(play.wait_for(lambda s: s["video_packets"] > 20, 20), play.last)
        location = pub.last["location"]
        pub.kill()
        killed = time.time()
        # junk and probes of unknown names keep hitting the port, unanswered
        answered = []
        done = threading.Event()

        def noise():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.3)
                while not done.is_set():
                    for d in (os.urandom(40), b"\x00\x01\x00\x00junk", stun_request("zzzz:yyyy")):
                        s.sendto(d, ("127.0.0.1", media))
                    try:
                        answered.append(s.recv(2048))
                    except OSError:
                        pass
        t = threading.Thread(target=noise, daemon=True)
        t.start()
        try:
            self.assertTrue(self.server.wait_log(r"http-manager delete application\(obj: .*/live/cam2\)!", 25),
                            self.wd.log_text()[-3000:])
        finally:
            done.set()
            t.join(5)
        gone = time.time() - killed
        self.assertEqual(answered, [])
        self.assertGreaterEqual(gone, 11, "removed before the silence limit")
        # at most 18 s of silence checks, then the logger's one-second drain
        # and the log poll before the line is seen
        self.assertLessEqual(gone, 20 * lumen.TIMEOUT_SCALE)
        self.assertIn("http-manager delete player(obj: ", self.wd.log_text())
        # the resource and the stream are gone; the key can be published again
        with self.assertRaises(urllib.error.HTTPError) as e:
            self.delete(location)
        self.assertEqual(e.exception.code, 404)
        # the port went back to the pool: the one port of the cycle serves again
        again = self.peer("publish", "cam2")
        self.assertTrue(again.wait_for(lambda s: s["state"] == "connected", 15), again.last)
        self.assertEqual(again.last["media_port"], media)


if __name__ == "__main__":
    unittest.main()
