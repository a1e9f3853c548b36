"""Room shows between headless Chromium pages through the real binary: one
page publishes its fake camera as a show in a live room and another watches
it with the server's offer, with the configured video codec vp8 and then
h264; an aiortc member watches a Chromium show the same way.

Server and peers run in a network namespace of their own with only loopback
up, so no candidate names another address."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import player_deps  # noqa: E402
import peer_proc  # noqa: E402
from peer_proc import PeerProcess  # noqa: E402
from test_webrtc_chromium import enter_netns  # noqa: E402

IN_NETNS = enter_netns()

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

DRIVER = os.path.join(player_deps.PLAYER_DIR, "room_show.js")
PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "show_peer.py")


def guest(name, create=False):
    return {"name": name, "room": "shows", "password": "pw", "sex": 0, "create": create}


@unittest.skipUnless(IN_NETNS, "no network namespace can be made here")
@unittest.skipUnless(player_deps.chromium_ready(), "chromium or the browser driver is not available")
class ChromiumShows(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.server = None
        self.members = []
        self.origin = "http://127.0.0.1:%d" % self.wd.ports["http"]

    def start(self, codec):
        text = lumen.config_xml(self.wd.ports).replace("<rtc>", f'<rtc><codec audio="opus" video="{codec}"/>', 1)
        self.wd.write("config.xml", text)
        self.wd.write("ice_server.json", "{}")
        os.makedirs(os.path.join(self.wd.path, "html"), exist_ok=True)
        self.wd.write("html/show.html", "<!doctype html><html><body></body></html>\n")
        self.server = lumen.Server(self.wd)
        self.assertTrue(self.server.wait_log("the rtsp server (ip|disable)", 30), self.server.console())

    def tearDown(self):
        try:
            peer_proc.stop_all(self.members, self.server)
        finally:
            self.wd.cleanup()

    def page(self, role, login, seconds, tid="0", codec=""):
        m = PeerProcess(["timeout", str(seconds + 60), "node", DRIVER, self.origin, role, str(seconds), json.dumps(login),
                    str(tid), codec])
        self.members.append(m)
        return m

    def publish(self, codec):
        self.start(codec)
        pub = self.page("publish", guest("alice", True), 40, codec=codec)
        self.assertTrue(pub.wait_for(lambda s: s.get("state") == "connected", 20),
                        f"{pub.last}\n{self.wd.log_text()[-3000:]}")
        self.assertEqual(pub.last["codes"], ["0", "0"])
        return pub

    def check_codec(self, codec):
        pub = self.publish(codec)
        watch = self.page("watch", guest("bob"), 30, pub.last["uid"])
        self.assertTrue(watch.wait_for(lambda s: s.get("framesDecoded", 0) > 0, 15),
                        f"{watch.last}\n{self.wd.log_text()[-3000:]}")
        first = watch.last
        self.assertEqual(first["codes"], ["0", "0"])
        self.assertTrue(watch.wait_for(lambda s: s.get("framesDecoded", 0) >= first["framesDecoded"] + 60, 10),
                        watch.last)
        self.assertGreater(watch.last.get("totalSamplesReceived", 0), first.get("totalSamplesReceived", 0))

    def test_vp8(self):
        self.check_codec("vp8")

    def test_h264(self):
        self.check_codec("h264")

    def test_aiortc_watches_a_chromium_show(self):
        pub = self.publish("vp8")
        peer = PeerProcess(["/usr/bin/python3", PEER, "watch", str(self.wd.ports["http"]), "30",
                       json.dumps({"login": guest("bob")}), str(pub.last["uid"])])
        self.members.append(peer)
        self.assertTrue(peer.wait_for(lambda s: s["video_frames"] > 10 and s["audio_frames"] > 10, 15),
                        f"{peer.last}\n{self.wd.log_text()[-3000:]}")
        self.assertEqual(peer.last["replies"], ["0", "0"])


if __name__ == "__main__":
    unittest.main()
