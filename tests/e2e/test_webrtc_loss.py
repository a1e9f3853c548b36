"""WebRTC peers behind a lossy path: a UDP relay between an aiortc peer and
the server drops a share of the RTP one way. Lost video is resent to players
on their NACKs and asked of publishers by the server's NACKs, so a lossy
player decodes about what a clean one does. The relay also sees the sender
reports the server sends its players."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

import peer_proc  # noqa: E402
from udp_relay import Relay  # noqa: E402
from peer_proc import PeerProcess  # noqa: E402
# after the binary is taken: this module takes a first argument as its own
saved, sys.argv[1:] = sys.argv[1:], []
import test_webrtc_endpoints as endpoints  # noqa: E402
sys.argv[1:] = saved

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "webrtc_peer.py")

try:
    import aiortc  # noqa: F401
    HAVE_AIORTC = True
except ImportError:
    HAVE_AIORTC = False


class Peer(PeerProcess):
    def __init__(self, mode, url, seconds, via=0):
        args = ["/usr/bin/python3", PEER, mode, url, str(seconds)]
        if via:
            args.append(str(via))
        super().__init__(args)


@unittest.skipUnless(HAVE_AIORTC, "python3-aiortc is not installed")
class LossyPeers(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        base = endpoints.claim_pool(self)
        self.wd.write_config(extra=f'<rtp min="{base}" max="{base + 3}" que="2000"/>')
        self.server = lumen.Server(self.wd)
        self.peers = []
        self.relays = []
        self.assertTrue(self.server.wait_log("the rtsp server (ip|disable)", 30), self.wd.log_text() + self.server.console())
        self.base = "http://127.0.0.1:%d" % self.wd.ports["http"]

    def tearDown(self):
        try:
            peer_proc.stop_all(self.peers, self.server)
        finally:
            for r in self.relays:
                r.close()
            self.wd.cleanup()

    def peer(self, mode, name, seconds, relay=None):
        kind = "whip" if mode == "publish" else "whep"
        p = Peer(mode, f"{self.base}/{kind}/v1?app=live&name={name}", seconds, relay.port if relay else 0)
        self.peers.append(p)
        if relay:
            self.assertTrue(p.wait_for(lambda s: s.get("media_port"), 15), p.last)
            relay.target = p.last["media_port"]
        return p

    def relay(self, loss, drop):
        r = Relay(loss, drop)
        self.relays.append(r)
        return r

    def frames_over(self, players, seconds):
        start = [p.last["video_frames"] for p in players]
        time.sleep(seconds)
        return [p.last["video_frames"] - s for p, s in zip(players, start)]

    def test_player_behind_loss_gets_lost_video_again(self):
        pub = self.peer("publish", "lossy", 40)
        self.assertTrue(pub.wait_for(lambda s: s["state"] == "connected", 30), pub.why() + self.wd.log_text()[-2000:])
        relay = self.relay(0.05, "to_peer")
        lossy = self.peer("play", "lossy", 30, relay)
        clean = self.peer("play", "lossy", 30)
        for p in (lossy, clean):
            self.assertTrue(p.wait_for(lambda s: s["video_frames"] > 10, 20), f"{p.last}\n{self.wd.log_text()[-2000:]}")
        got_lossy, got_clean = self.frames_over([lossy, clean], 12)
        # the server's video SSRC to a player is its audio one plus one
        ssrcs = {int.from_bytes(x, "big") for x in relay.ssrcs("to_peer")}
        video = [x for x in ssrcs if x - 1 in ssrcs]
        self.assertEqual(len(video), 1, ssrcs)
        lost = relay.video_dropped("to_peer", video[0].to_bytes(4, "big"))
        print(f"player 5% loss: {relay.dropped['to_peer']} dropped ({lost} video), {relay.repeats['to_peer']} resent, "
              f"frames {got_lossy} vs clean {got_clean}, rtcp {relay.rtcp}", file=sys.stderr)
        self.assertGreater(lost, 5)
        self.assertGreater(relay.rtcp["to_server"].get(205, 0), 0, "the player sent no NACK")
        self.assertGreaterEqual(relay.repeats["to_peer"], lost * 0.7, relay.repeats)
        self.assertGreaterEqual(got_lossy, 0.9 * got_clean, (got_lossy, got_clean))

    def test_players_receive_sender_reports(self):
        pub = self.peer("publish", "reports", 30)
        self.assertTrue(pub.wait_for(lambda s: s["state"] == "connected", 30), pub.why() + self.wd.log_text()[-2000:])
        relay = self.relay(0, "to_peer")
        play = self.peer("play", "reports", 20, relay)
        self.assertTrue(play.wait_for(lambda s: s["video_frames"] > 10, 20), f"{play.last}\n{self.wd.log_text()[-2000:]}")
        with relay.lock:
            before = relay.rtcp["to_peer"].get(200, 0)
        time.sleep(6)
        with relay.lock:
            after = relay.rtcp["to_peer"].get(200, 0)
        # about one a second, while media flows
        self.assertGreaterEqual(after - before, 4, relay.rtcp)
        self.assertLessEqual(after - before, 9, relay.rtcp)
        print(f"sender reports to the player: {after - before} in 6 s", file=sys.stderr)

    def test_publisher_behind_loss_is_asked_for_lost_video(self):
        relay = self.relay(0.03, "to_server")
        pub = self.peer("publish", "lossin", 40, relay)
        self.assertTrue(pub.wait_for(lambda s: s["state"] == "connected", 30), pub.why() + self.wd.log_text()[-2000:])
        play = self.peer("play", "lossin", 30)
        self.assertTrue(play.wait_for(lambda s: s["video_frames"] > 10, 20), f"{play.last}\n{self.wd.log_text()[-2000:]}")
        got, = self.frames_over([play], 12)
        self.assertGreater(relay.rtcp["to_peer"].get(205, 0), 0, "the publisher was sent no NACK")
        # the publisher's video: the SSRC of the large packets
        with relay.lock:
            video = max(relay.largest["to_server"].items(), key=lambda kv: kv[1])[0]
        lost = relay.video_dropped("to_server", video)
        self.assertGreater(lost, 5)
        self.assertGreaterEqual(relay.repeats["to_server"], lost * 0.7, relay.repeats)
        # the source runs at 15 frames a second
        self.assertGreaterEqual(got, 0.85 * 15 * 12, got)
        print(f"publisher 3% loss: {relay.dropped['to_server']} dropped ({lost} video), "
              f"{relay.repeats['to_server']} resent, "
              f"NACKs {relay.rtcp['to_peer'].get(205, 0)}, player frames {got} in 12 s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
