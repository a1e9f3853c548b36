"""WHIP and WHEP sessions that come and go without ever doing ICE leave the
server's resident size where the warm-up rounds of them left it."""
import os
import sys
import time
import unittest
import urllib.parse
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

from test_webrtc_endpoints import offer, request, threads  # noqa: E402

ROUNDS, STREAMS, PLAYERS = 10, 100, 100
# The first rounds make the allocator's arenas, the logger's records and the
# tables at their peak size, and the reuse of freed blocks settles the heap's
# layout: the size after them is the baseline. The heap goes on settling,
# less each round (over 40 rounds: about 360 kB a round up to the 10th, 150
# to the 20th, 50 by the 40th; the same with two arenas), so the baseline is
# taken after four rounds, where a session's transport left behind (its DTLS
# state alone is kilobytes) would still add more than the bound for every
# session.
WARMUP = 4
LEAK_KB_PER_SESSION = 2.5
# publishers without ICE may hold half the pool's ports: room for all of them
POOL = 4 * STREAMS + 40
if lumen.SANITIZER == "address":
    # the quarantine would keep every freed block resident for a while
    _opts = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (_opts + ":" if _opts else "") + "quarantine_size_mb=4"


def source(i):
    """One address per session: one address may hold only a few sessions
    that have not done ICE."""
    return "127.20.%d.%d" % (i // 250, 1 + i % 250)


def settled_rss(pid):
    """VmRSS once it has stayed within 256 kB for 2.5 s (the free memory of
    ended sessions goes back within a second), at most 15 s."""
    deadline = time.time() + 15 * lumen.TIMEOUT_SCALE
    ref, since = lumen.rss_kb(pid), time.time()
    while time.time() < deadline and time.time() - since < 2.5:
        time.sleep(0.25)
        now = lumen.rss_kb(pid)
        if abs(now - ref) > 256:
            ref, since = now, time.time()
    return lumen.rss_kb(pid)


class SessionChurn(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        base = lumen.claim_rtp_range(POOL)
        self.addCleanup(lumen.release_rtp_range, base, POOL)
        self.wd.write_config(extra=f'<rtp min="{base}" max="{base + POOL - 2}" que="2000"/>')
        self.server = lumen.Server(self.wd)
        self.assertTrue(self.server.wait_started(30), self.wd.log_text() + self.server.console())
        self.port = self.wd.ports["http"]

    def tearDown(self):
        try:
            self.server.stop()
        finally:
            lumen.kill_leftovers(self.wd)

    def offer(self, kind, i, src):
        """The session's id and when its offer was sent."""
        sent = time.time()
        code, _, h, _ = request(self.port, "POST", f"/{kind}/v1?app=live&name=s{i}", offer().encode(), source=src)
        self.assertEqual(code, "201", self.wd.log_text()[-2000:])
        return urllib.parse.parse_qs(urllib.parse.urlparse(h["location"]).query)["id"][0], sent

    def delete(self, kind, i, rid, since):
        """Ends a session whose stream's publisher offered at since. On a
        loaded machine a round can outlast the 10 s after which the server
        ends a stream that did no ICE: then, and only then, it is gone
        already."""
        code = request(self.port, "DELETE", f"/{kind}/v1?app=live&name=s{i}&id={rid}")[0]
        if code != "200":
            self.assertEqual(code, "404")
            self.assertGreater(time.time() - since, 10, "%s s%d gone before its ICE deadline" % (kind, i))

    def test_rss_after_warm_up_rounds_stays_near_their_size(self):
        pid = self.server.proc.pid
        fds, tasks = lumen.fd_count(pid), threads(pid)
        sizes = []
        with ThreadPoolExecutor(16) as pool:
            for _ in range(ROUNDS):
                pubs = list(pool.map(lambda i: self.offer("whip", i, source(i)), range(STREAMS)))
                players = list(pool.map(lambda i: self.offer("whep", i % STREAMS, source(STREAMS + i)),
                                        range(PLAYERS)))
                list(pool.map(lambda a: self.delete("whep", a[0] % STREAMS, a[1][0], pubs[a[0] % STREAMS][1]),
                              enumerate(players)))
                list(pool.map(lambda a: self.delete("whip", a[0], a[1][0], a[1][1]), enumerate(pubs)))
                self.assertTrue(lumen.wait_until(lambda: threads(pid) <= tasks and lumen.fd_count(pid) <= fds,
                                                 10 * lumen.TIMEOUT_SCALE),
                                (threads(pid), tasks, lumen.fd_count(pid), fds))
                sizes.append(settled_rss(pid))
        sessions = (ROUNDS - WARMUP) * (STREAMS + PLAYERS)
        bound = sessions * LEAK_KB_PER_SESSION * lumen.RSS_SCALE
        if lumen.SANITIZER == "address":
            # its allocator hands freed blocks out again only after the
            # quarantine and spreads them, so the size creeps a few kB per
            # session with nothing leaked: only a fifth of the size is told
            # from that (its leak check at exit sees the rest)
            bound = sizes[WARMUP - 1] * 0.2
        self.assertLessEqual(sizes[-1] - sizes[WARMUP - 1], bound, "VmRSS kB after each round: %s" % sizes)


if __name__ == "__main__":
    unittest.main()
