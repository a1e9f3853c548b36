"""Room shows between aiortc peers through the real binary, in a network
namespace of the test's own with only loopback up: a guest publishes a show
in a live room and another watches it with the server's offer and with its
own; the same between two members of a group chat; ending a show, a
publisher leaving the room or closing its connection, and a watcher naming
another certificate."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def _in_own_namespace():
    """Runs this file again inside a new network namespace with lo up."""
    if os.environ.get("LUMEN_SHOW_NETNS") == "1" or not shutil.which("unshare"):
        return
    try:
        ok = subprocess.run(["unshare", "-n", "true"], timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        ok = False
    if not ok:
        return
    env = dict(os.environ, LUMEN_SHOW_NETNS="1")
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', "/usr/bin/python3",
           os.path.abspath(__file__)] + sys.argv[1:]
    sys.stdout.flush()
    os.execvpe("unshare", cmd, env)


if __name__ == "__main__":
    _in_own_namespace()

sys.path.insert(0, HERE)
import lumen  # noqa: E402
import peer_proc  # noqa: E402
from peer_proc import PeerProcess  # noqa: E402
from signal_ws import SignalClient, digest  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

PEER = os.path.join(HERE, "show_peer.py")

try:
    import aiortc  # noqa: F401
    HAVE_AIORTC = shutil.which("ffmpeg") is not None
except ImportError:
    HAVE_AIORTC = False


class Peer(PeerProcess):
    """A show_peer.py process and the JSON lines it printed."""

    def __init__(self, role, port, login, extra="", seconds=40):
        super().__init__(["/usr/bin/python3", PEER, role, str(port), str(seconds), json.dumps(login), str(extra)],
                         keep_stderr=True)


def media(s):
    return s["video_frames"] > 0 and s["audio_frames"] > 0


@unittest.skipUnless(HAVE_AIORTC, "python3-aiortc or ffmpeg is not installed")
class RoomShows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lumen-shows-")
        cls.webm = os.path.join(cls.tmp, "show.webm")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=15",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "6",
                        "-c:v", "libvpx", "-b:v", "600k", "-deadline", "realtime", "-cpu-used", "8", "-g", "15",
                        "-c:a", "libopus", cls.webm], check=True, timeout=120, stdin=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.wd = lumen.WorkDir()
        self.wd.write_config()
        self.wd.write("ice_server.json", "{}")
        self.server = lumen.Server(self.wd)
        self.peers = []
        # the WebRTC certificate is made at start; the next service follows it
        self.assertTrue(self.server.wait_log("the rtsp server (ip|disable)", 30), self.server.console())
        self.port = self.wd.ports["http"]

    def tearDown(self):
        try:
            peer_proc.stop_all(self.peers, self.server)
        finally:
            lumen.kill_leftovers(self.wd)
            self.wd.cleanup()

    def peer(self, role, login, extra=""):
        p = Peer(role, self.port, login, extra)
        self.peers.append(p)
        return p

    def guest(self, name, create=False):
        return {"login": {"name": name, "room": "shows", "password": "pw", "sex": 0, "create": create}}

    def publish(self, login, media=None):
        pub = self.peer("publish", login, media or self.webm)
        self.assertTrue(pub.wait_for(lambda s: s["state"] == "connected" and s["video_packets"] > 30, 20), pub.why())
        self.assertEqual(pub.last["replies"], ["0", "0"])
        return pub

    def watch(self, role, login, pub):
        w = self.peer(role, login, pub.last["uid"])
        t0 = time.time()
        self.assertTrue(w.wait_for(media, 10), w.why() + self.wd.log_text()[-2000:])
        self.assertLess(time.time() - t0, 10 * lumen.TIMEOUT_SCALE)
        self.assertEqual(w.last["replies"], ["0", "0"])
        return w

    def test_live_room_offer_and_whep_watchers(self):
        pub = self.publish(self.guest("alice", create=True))
        b = self.watch("watch", self.guest("bob"), pub)
        # a watcher joining mid-stream decodes within 2 s of its set-up
        c = self.watch("whep", self.guest("carol"), pub)
        self.assertIsNotNone(c.last["first_frame_s"])
        self.assertLess(c.last["first_frame_s"], 2 * lumen.TIMEOUT_SCALE + 1, c.last)
        # the publisher leaves by closing its connection: the show and its media go
        pub.stop()
        self.assertTrue(self.server.wait_log(r"leave room \( ?%d \)" % pub.last["gid"], 10), self.wd.log_text()[-2000:])
        time.sleep(1.5)
        before = (b.last["video_packets"], c.last["video_packets"])
        time.sleep(2)
        self.assertEqual((b.last["video_packets"], c.last["video_packets"]), before)

    def test_real_time_publisher_reaches_watchers_by_both_paths(self):
        pub = self.publish(self.guest("alice", create=True), "live")
        # its audio carries a level under the id its video gives a send
        # time, and its only key frame so far is seconds old
        for role, name in (("watch", "bob"), ("whep", "carol")):
            self.watch(role, self.guest(name), pub)

    def test_off_show_tells_the_others_and_stops_the_watchers(self):
        s = SignalClient(self.port)
        self.addCleanup(s.close)
        s.send("login", self.guest("alice", create=True)["login"])
        gid = s.expect("login")["data"]["gid"]
        s.send("join_room", {"room": gid})
        s.expect("join_room")
        login = self.guest("dan")
        login["off_after"] = 8
        pub = self.publish(login)
        self.assertEqual(s.expect("on_show", 5)["data"]["fid"], pub.last["uid"])
        b = self.watch("watch", self.guest("bob"), pub)
        note = s.expect("off_show", 15)
        self.assertEqual((note["data"]["fid"], note["data"]["type"], "code" in note), (pub.last["uid"], 1, False))
        self.assertTrue(pub.wait_for(lambda st: st["replies"] == ["0", "0", "0"], 3), pub.why())
        time.sleep(1.5)
        before = b.last["video_packets"]
        time.sleep(2)
        self.assertEqual(b.last["video_packets"], before)

    def test_publisher_leaving_the_room_ends_its_show_for_the_watchers(self):
        s = SignalClient(self.port)
        self.addCleanup(s.close)
        s.send("login", self.guest("alice", create=True)["login"])
        gid = s.expect("login")["data"]["gid"]
        s.send("join_room", {"room": gid})
        s.expect("join_room")
        login = self.guest("dan")
        login["leave_after"] = 6
        pub = self.publish(login)
        fid = pub.last["uid"]
        self.assertEqual(s.expect("on_show", 5)["data"]["fid"], fid)
        s.send("watch_show", {"gid": gid, "tid": fid, "type": 1, "watch": True})
        self.assertEqual(s.expect("watch_show")["code"], "0")
        # the show's end, once, before the member's departure
        seen = []
        deadline = time.time() + 15 * lumen.TIMEOUT_SCALE
        while ("user_group", "off") not in seen and time.time() < deadline:
            m = s.recv(deadline - time.time())
            d = m.get("data") or {}
            if m["msg"] == "off_show":
                seen.append(("off_show", d.get("fid"), d.get("gid"), d.get("type"), "code" in m))
            elif m["msg"] == "user_group" and d.get("peer") == fid:
                seen.append(("user_group", d.get("state")))
        self.assertEqual(seen, [("off_show", fid, gid, 1, False), ("user_group", "off")])
        self.assertTrue(pub.wait_for(lambda st: st["replies"] == ["0", "0", "0"], 3), pub.why())
        self.assertEqual([m["msg"] for m in s.pump() if m.get("msg") == "off_show"], [])

    def test_wrong_watcher_fingerprint_gets_no_media(self):
        pub = self.publish(self.guest("alice", create=True))
        bad = self.peer("badfp", self.guest("mallory"), pub.last["uid"])
        # its answer went in (a loaded machine can take seconds to start the
        # peer), then the good one's: the bad one had the longer to connect
        self.assertTrue(bad.wait_for(lambda s: len(s["replies"]) == 2, 20), bad.why())
        good = self.watch("watch", self.guest("bob"), pub)
        time.sleep(3)
        self.assertEqual((bad.last.get("video_frames"), bad.last.get("audio_frames")), (0, 0), bad.why())
        self.assertNotEqual(bad.last.get("state"), "connected")
        self.assertTrue(media(good.last))

    def account(self, name):
        c = SignalClient(self.port)
        c.send("register", {"name": name, "pwd": "pw", "sex": 1})
        uid = c.expect("register")["data"]["id"]
        c.close()
        self.assertTrue(lumen.wait_until(lambda: "user( %d ) logoff" % uid in self.wd.log_text(), 10))
        return uid

    def test_group_chat_members(self):
        o_id, b_id = self.account("owner"), self.account("bob")
        o, b = SignalClient(self.port), SignalClient(self.port)
        for c, uid in ((o, o_id), (b, b_id)):
            c.send("login", {"id": uid, "password": digest(uid, "pw")})
            self.assertEqual(c.expect("login")["code"], "0")
        o.send("add_group_chat", {"name": "g", "bulletin": ""})
        gid = o.expect("add_group_chat")["data"]["id"]
        b.send("ask_group_chat", {"gid": gid, "time": 1, "msg": ""})
        b.expect("ask_group_chat")
        o.send("ack_group_chat", {"gid": gid, "tid": b_id, "cmd": 1, "time": 1, "msg": ""})
        self.assertEqual(o.expect("ack_group_chat")["code"], "0")
        for c, uid in ((o, o_id), (b, b_id)):
            c.close()
            self.assertTrue(lumen.wait_until(lambda: self.wd.log_text().count("user( %d ) logoff" % uid) >= 2, 10))
        pub = self.publish({"login": {"id": o_id, "password": digest(o_id, "pw")}, "gid": gid})
        w = self.watch("watch", {"login": {"id": b_id, "password": digest(b_id, "pw")}, "gid": gid}, pub)
        self.assertTrue(media(w.last))


if __name__ == "__main__":
    unittest.main()
