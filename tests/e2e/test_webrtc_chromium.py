"""Chromium publishes its fake 720p camera and microphone over WHIP and
another Chromium plays it over WHEP, for VP8 and H.264, through the real
binary.

Server and browsers run in a network namespace of their own with only
loopback up: a browser on a host with more addresses also checks pairs from
them, and what the server sends to such a pair leaves from that address,
which the browser does not know as the server's candidate."""
import http.server
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import player_deps  # noqa: E402
from udp_relay import Relay  # noqa: E402
import peer_proc  # noqa: E402
from peer_proc import PeerProcess  # noqa: E402

NETNS_FLAG = "LUMEN_WEBRTC_NETNS"


def enter_netns():
    """Runs this script again in a new network namespace with lo up; False
    when no namespace can be made here (the tests are then skipped)."""
    if os.environ.get(NETNS_FLAG):
        return True
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        return False
    # the browser driver's packages come from the network, which the
    # namespace has not
    player_deps.ready()
    env = dict(os.environ, **{NETNS_FLAG: "1"})
    args = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable] + sys.argv
    os.execvpe("unshare", args, env)


IN_NETNS = enter_netns()

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

DRIVER = os.path.join(player_deps.PLAYER_DIR, "webrtc.js")


class Browser(PeerProcess):
    """One webrtc.js run and the JSON lines it printed."""

    def __init__(self, origin, kind, name, seconds, codec="", tcp=False, page="", delete=False, video_first=False,
                 via=0):
        args = ["timeout", str(seconds + 60), "node", DRIVER, origin, kind, "live", name, str(seconds),
                codec or "vp8"]
        if tcp:
            args.append("tcp")
        if page:
            args.append("page=" + page)
        if delete:
            args.append("delete")
        if video_first:
            args.append("video-first")
        if via:
            args.append(f"via={via}")
        super().__init__(args)


class BlankPage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><html><body></body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipUnless(IN_NETNS, "no network namespace can be made here")
@unittest.skipUnless(player_deps.chromium_ready(), "chromium or the browser driver is not available")
class ChromiumPeers(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.server = None
        self.browsers = []
        self.origin = "http://127.0.0.1:%d" % self.wd.ports["http"]

    def start(self, codec, turn=False):
        # the configured video codec is the one a publisher is answered with
        text = lumen.config_xml(self.wd.ports).replace("<rtc>", f'<rtc><codec audio="opus" video="{codec}"/>', 1)
        if turn:
            text = text.replace("<enable>false</enable></rtc>", "<ip>127.0.0.1</ip><enable>true</enable></rtc>")
        self.wd.write("config.xml", text)
        self.server = lumen.Server(self.wd)
        # the WebRTC state (its certificate made at start) is ready once the
        # next service starts
        self.assertTrue(self.server.wait_log("the rtsp server (ip|disable)", 30), self.wd.log_text() + self.server.console())

    def tearDown(self):
        try:
            peer_proc.stop_all(self.browsers, self.server)
        finally:
            self.wd.cleanup()

    def browser(self, kind, name, seconds, codec="", tcp=False, page="", delete=False, video_first=False, via=0):
        b = Browser(self.origin, kind, name, seconds, codec, tcp, page, delete, video_first, via)
        self.browsers.append(b)
        return b

    def check_codec(self, codec):
        self.start(codec)
        name = "cam_" + codec
        pub = self.browser("whip", name, 40, codec)
        self.assertTrue(pub.wait_for(lambda s: s.get("state") == "connected", 20),
                        f"{pub.last}\n{self.wd.log_text()[-3000:]}")
        play = self.browser("whep", name, 30)
        self.assertTrue(play.wait_for(lambda s: s.get("framesDecoded", 0) > 0, 15),
                        f"{play.last}\n{self.wd.log_text()[-3000:]}")
        first = play.last
        self.assertTrue(play.wait_for(lambda s: s.get("framesDecoded", 0) >= first["framesDecoded"] + 100, 10),
                        play.last)
        self.assertGreater(play.last.get("totalSamplesReceived", 0), first.get("totalSamplesReceived", 0))
        # the player knows the server's outbound stream by its sender reports
        self.assertTrue(play.wait_for(lambda s: s.get("remoteOutbound"), 5), play.last)
        self.assertTrue(pub.wait_for(lambda s: s.get("remoteInbound"), 10), pub.last)
        # the server's reports let the publisher's estimate grow
        self.assertTrue(pub.wait_for(lambda s: s.get("t", 0) >= 15, 20), pub.last)
        sent = {round(x["t"]): x.get("videoBytesSent", 0) for x in pub.lines if "t" in x}
        at5 = sent.get(5, sent.get(6))
        at15 = sent.get(15, sent.get(16))
        self.assertIsNotNone(at5)
        self.assertIsNotNone(at15)
        self.assertGreater((at15 - at5) * 8 / 10, 200000, sent)

    def test_vp8(self):
        self.check_codec("vp8")

    def test_h264(self):
        self.check_codec("h264")

    def test_late_players_start_from_the_cached_key_frame(self):
        self.start("vp8")
        pub = self.browser("whip", "late", 45, "vp8")
        self.assertTrue(pub.wait_for(lambda s: s.get("state") == "connected", 20), pub.last)
        self.assertTrue(pub.wait_for(lambda s: s.get("t", 0) >= 6, 15), pub.last)
        first = self.browser("whep", "late", 20)
        self.assertTrue(first.wait_for(lambda s: s.get("state") == "connected", 15), first.last)
        joined = first.last["t"]
        self.assertTrue(first.wait_for(lambda s: s.get("framesDecoded", 0) > 0, 5), first.last)
        self.assertLessEqual(first.last["t"] - joined, 2 * lumen.TIMEOUT_SCALE + 1, first.lines)
        # more players: the publisher is asked for key frames at most once
        # per rtc/keyframeinterval (3 s)
        plis = pub.last.get("pliCount", 0)
        start = pub.last["t"]
        others = [self.browser("whep", "late", 15) for _ in range(2)]
        for b in others:
            self.assertTrue(b.wait_for(lambda s: s.get("framesDecoded", 0) > 0, 15), b.last)
        elapsed = pub.last["t"] - start
        self.assertLessEqual(pub.last.get("pliCount", 0) - plis, elapsed // 3 + 1, pub.lines[-3:])

    def test_players_get_video_whatever_the_order_of_their_sections_and_the_publishers(self):
        self.start("vp8")
        for pub_video_first in (False, True):
            name = "order_v" if pub_video_first else "order_a"
            pub = self.browser("whip", name, 40, "vp8", video_first=pub_video_first)
            self.assertTrue(pub.wait_for(lambda s: s.get("state") == "connected", 20),
                            f"{pub.last}\n{self.wd.log_text()[-3000:]}")
            # the first player the other way round, later ones both ways
            orders = (not pub_video_first, pub_video_first, not pub_video_first)
            players = []
            for video_first in orders:
                players.append(self.browser("whep", name, 20, video_first=video_first))
                if len(players) == 1:
                    self.assertTrue(players[0].wait_for(lambda s: s.get("state") == "connected", 15),
                                    players[0].last)
            for video_first, play in zip(orders, players):
                with self.subTest(publisher_video_first=pub_video_first, player_video_first=video_first):
                    self.assertTrue(play.wait_for(lambda s: s.get("framesDecoded", 0) >= 30, 15),
                                    f"{play.last}\n{self.wd.log_text()[-2000:]}")
                    self.assertTrue(play.wait_for(lambda s: s.get("totalSamplesReceived", 0) > 0, 5), play.last)
            for b in players + [pub]:
                b.stop()
                self.browsers.remove(b)

    def test_players_behind_loss_decode_as_clean_ones_and_are_told_when_the_stream_ends(self):
        self.start("vp8")
        pub = self.browser("whip", "lossy", 50, "vp8")
        self.assertTrue(pub.wait_for(lambda s: s.get("state") == "connected", 20), pub.last)
        relay = Relay(0.05, "to_peer")
        self.addCleanup(relay.close)
        lossy = self.browser("whep", "lossy", 35, via=relay.port)
        self.assertTrue(lossy.wait_for(lambda s: s.get("mediaPort"), 15), lossy.last)
        relay.target = lossy.last["mediaPort"]
        clean = self.browser("whep", "lossy", 35)
        for p in (lossy, clean):
            self.assertTrue(p.wait_for(lambda s: s.get("framesDecoded", 0) > 30, 20), f"{p.last}\n{self.wd.log_text()[-2000:]}")
        first = [dict(p.last) for p in (lossy, clean)]
        time.sleep(15)
        last = [dict(p.last) for p in (lossy, clean)]
        frames = [b.get("framesDecoded", 0) - a.get("framesDecoded", 0) for a, b in zip(first, last)]
        freezes = last[0].get("totalFreezesDuration", 0) - first[0].get("totalFreezesDuration", 0)
        print(f"chromium 5% loss: dropped {relay.dropped['to_peer']}, resent {relay.repeats['to_peer']}, "
              f"NACKs {last[0].get('nackCount')}, frames {frames[0]} vs clean {frames[1]}, freezes {freezes:.2f} s",
              file=sys.stderr)
        self.assertGreater(relay.dropped["to_peer"], 50)
        self.assertGreater(relay.repeats["to_peer"], 0)
        self.assertGreaterEqual(frames[0], 0.9 * frames[1], (frames, last))
        self.assertLess(freezes, 1.0, last[0])
        # the publisher's DELETE ends its players' sessions at once: their
        # DTLS transports are closed by the server's alert (the connection
        # itself ends with the answer to its next consent check, as a closed
        # DTLS transport counts as connected)
        req = urllib.request.Request(pub.last["location"], method="DELETE")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
        deleted = time.time()
        for p in (lossy, clean):
            self.assertTrue(p.wait_for(lambda s: s.get("dtlsState") == "closed", 2), p.last)
        print(f"chromium players' DTLS closed {time.time() - deleted:.1f} s after the DELETE", file=sys.stderr)

    def test_players_of_a_deleted_publisher_fail_within_seconds(self):
        # the server answers the ended session's consent checks with an
        # error, which a browser takes as the end of the pair
        self.start("vp8")
        pub = self.browser("whip", "gone", 40, "vp8")
        self.assertTrue(pub.wait_for(lambda s: s.get("state") == "connected", 20), pub.last)
        play = self.browser("whep", "gone", 30)
        self.assertTrue(play.wait_for(lambda s: s.get("framesDecoded", 0) > 0, 15),
                        f"{play.last}\n{self.wd.log_text()[-2000:]}")
        req = urllib.request.Request(pub.last["location"], method="DELETE")
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)
        deleted = time.time()
        over = lambda s: s.get("state") in ("failed", "closed")
        self.assertTrue(play.wait_for(over, 5 * lumen.TIMEOUT_SCALE), play.last)
        print(f"chromium player {play.last.get('state')} {time.time() - deleted:.1f} s after its publisher's DELETE",
              file=sys.stderr)

    def test_players_of_a_publisher_behind_loss_do_not_freeze(self):
        self.start("vp8")
        relay = Relay(0.03, "to_server")
        self.addCleanup(relay.close)
        pub = self.browser("whip", "lossin", 45, "vp8", via=relay.port)
        self.assertTrue(pub.wait_for(lambda s: s.get("mediaPort"), 15), pub.last)
        relay.target = pub.last["mediaPort"]
        self.assertTrue(pub.wait_for(lambda s: s.get("state") == "connected", 20), pub.last)
        play = self.browser("whep", "lossin", 30)
        self.assertTrue(play.wait_for(lambda s: s.get("framesDecoded", 0) > 30, 20), f"{play.last}\n{self.wd.log_text()[-2000:]}")
        first, sent0 = dict(play.last), pub.last.get("framesSent", 0)
        time.sleep(15)
        last, sent = dict(play.last), pub.last.get("framesSent", 0) - sent0
        frames = last.get("framesDecoded", 0) - first.get("framesDecoded", 0)
        freezes = last.get("totalFreezesDuration", 0) - first.get("totalFreezesDuration", 0)
        print(f"chromium publisher 3% loss: dropped {relay.dropped['to_server']}, resent {relay.repeats['to_server']}, "
              f"frames {frames} of {sent} sent, freezes {freezes:.2f} s", file=sys.stderr)
        self.assertGreater(relay.dropped["to_server"], 20)
        self.assertGreater(relay.repeats["to_server"], relay.dropped["to_server"] // 4, relay.repeats)
        self.assertLess(freezes, 1.0, last)
        # what the publisher sent meanwhile, give or take the second the
        # two samples are apart
        self.assertGreaterEqual(frames, 0.9 * sent - 30, (frames, sent, last))

    def test_pages_of_another_origin_publish_play_and_delete(self):
        self.start("vp8")
        # the page's origin is another loopback address: every request of
        # it to the server is cross-origin and the POST and DELETE preflighted
        pages = http.server.ThreadingHTTPServer(("127.0.0.2", 0), BlankPage)
        threading.Thread(target=pages.serve_forever, daemon=True).start()
        self.addCleanup(pages.server_close)
        self.addCleanup(pages.shutdown)
        page = "http://127.0.0.2:%d/page.html" % pages.server_address[1]
        pub = self.browser("whip", "cross", 20, "vp8", page=page, delete=True)
        self.assertTrue(pub.wait_for(lambda s: s.get("state") == "connected", 20),
                        f"{pub.last}\n{self.wd.log_text()[-3000:]}")
        # Location is readable by the page
        self.assertIn("/whip/v1?app=live&name=cross&id=", pub.last.get("location") or "", pub.last)
        play = self.browser("whep", "cross", 6, page=page, delete=True)
        self.assertTrue(play.wait_for(lambda s: s.get("framesDecoded", 0) > 0, 15),
                        f"{play.last}\n{self.wd.log_text()[-3000:]}")
        self.assertTrue(play.wait_for(lambda s: "deleted" in s, 20), play.last)
        self.assertEqual(play.last["deleted"], 200, play.lines[-3:])
        self.assertTrue(pub.wait_for(lambda s: "deleted" in s, 30), pub.last)
        self.assertEqual(pub.last["deleted"], 200, pub.lines[-3:])

    def test_ice_tcp_only(self):
        self.start("vp8", turn=True)
        self.assertTrue(self.server.wait_log("the turn server ip", 5), self.wd.log_text())
        pub = self.browser("whip", "tcp1", 40, "vp8", tcp=True)
        self.assertTrue(pub.wait_for(lambda s: s.get("state") == "connected", 20),
                        f"{pub.last}\n{self.wd.log_text()[-3000:]}")
        self.assertTrue(pub.last.get("selected", "").startswith("tcp:"), pub.last)
        play = self.browser("whep", "tcp1", 30, tcp=True)
        self.assertTrue(play.wait_for(lambda s: s.get("framesDecoded", 0) > 100, 20),
                        f"{play.last}\n{self.wd.log_text()[-3000:]}")
        self.assertTrue(play.last.get("selected", "").startswith("tcp:"), play.last)
        log = self.wd.log_text()
        self.assertIn("rtc-transport user( whip ) stun completed( tcp:", log)
        self.assertIn("rtc-transport user( whep ) stun completed( tcp:", log)


if __name__ == "__main__":
    unittest.main()
