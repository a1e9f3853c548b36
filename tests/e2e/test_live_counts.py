"""Player counts of a stream on the real binary: ffmpeg reads it over HLS and
over DASH while the stream is forwarded to a second server; the count form
and the full description of the management API show all three."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))


def get(url, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.read()
    except Exception:  # noqa: BLE001 - any failure is "not there yet"
        return 0, b""


def publisher(port, seconds):
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-nostdin", "-v", "error", "-re",
         "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
         "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25",
         "-c:a", "aac", "-f", "flv", f"rtmp://127.0.0.1:{port}/live/cam1"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def reader(url, seconds):
    return subprocess.Popen(
        ["timeout", str(seconds + 10), "ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", str(seconds),
         "-f", "null", "-"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def counts(text):
    out = {}
    for line in text.split("\r\n"):
        name, _, n = line.partition(":")
        if line:
            out[name] = int(n)
    return out


@unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg not installed")
class LiveCounts(unittest.TestCase):
    def setUp(self):
        self.procs, self.servers, self.dirs = [], [], []

    def tearDown(self):
        for p in self.procs:
            lumen.stop_process(p)
        for s in self.servers:
            s.stop()
        for d in self.dirs:
            d.cleanup()

    def server(self, forward_to=None):
        wd = lumen.WorkDir()
        wd.write_config()
        if forward_to:
            wd.write("policy.xml", f'<policy><vhosts><vhost name="rtmp://127.0.0.1:{wd.ports["rtmp"]}/live/*">'
                                   f'<forward>127.0.0.1:{forward_to}</forward></vhost></vhosts></policy>')
        self.dirs.append(wd)
        s = lumen.Server(wd)
        self.servers.append(s)
        self.assertTrue(s.wait_log(r"the http server ip"), "server did not start: " + wd.log_text()[-2000:])
        return wd

    def test_hls_dash_players_and_forward_are_counted(self):
        b = self.server()
        a = self.server(forward_to=b.ports["rtmp"])
        api = f"http://127.0.0.1:{a.ports['http']}/api/live?name=cam1"
        live = f"http://127.0.0.1:{a.ports['http']}/live/cam1"
        self.procs.append(publisher(a.ports["rtmp"], 90))
        # the writers' lists on disk: asking for them over HTTP would count
        for name in ("live.m3u8", "live.mpd"):
            path = os.path.join(a.path, "live", "127.0.0.1", "cam1", name)
            self.assertTrue(lumen.wait_until(lambda: os.path.exists(path), 40), name + a.log_text()[-2000:])
        # nobody reads it yet: no HLS or DASH player
        got = counts(get(api + "&cmd=count")[1].decode())
        self.assertEqual((got.get("hls"), got.get("dash")), (0, 0), got)
        self.procs += [reader(live + ".m3u8", 40), reader(live + ".mpd", 40)]
        want = {"fwd": 1, "hls": 1, "dash": 1}
        seen = {}

        def all_counted():
            seen.update(counts(get(api + "&cmd=count")[1].decode()))
            return all(seen.get(k) == n for k, n in want.items())
        self.assertTrue(lumen.wait_until(all_counted, 30, 0.3), f"{seen}\n{a.log_text()[-3000:]}")
        self.assertEqual(list(seen)[:4], ["rtmp", "fwd", "hls", "dash"], seen)
        online = json.loads(get(api)[1])["online"]
        names = [o["name"] for o in online]
        self.assertEqual(names[:4], ["rtmp", "fwd", "hls", "dash"], online)
        self.assertEqual(online[1]["count"], 1, online)
        # gone readers stop counting once they have missed a few reloads
        for p in self.procs[1:]:
            lumen.stop_process(p)
        self.assertTrue(lumen.wait_until(
            lambda: (lambda c: (c.get("hls"), c.get("dash")) == (0, 0))(counts(get(api + "&cmd=count")[1].decode())),
            40, 0.5))


if __name__ == "__main__":
    unittest.main(verbosity=2)
