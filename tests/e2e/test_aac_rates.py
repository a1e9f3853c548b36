"""AAC at rates the FLV rate field has no code for (8, 16, 32 and 96 kHz),
published over SRT, RTSP and GB28181 (MPEG-PS from a Python device), all at
once on one server: each stream plays over RTMP and HTTP-FLV as AAC at its
own rate and decodes without a complaint."""
import os
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gb_ps  # noqa: E402
import lumen  # noqa: E402
from gb_ps import PASSWD, PLATFORM, REALM  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SCALE = lumen.TIMEOUT_SCALE
RATES = (8000, 16000, 32000, 96000)
# the sources outlive the checks; they are stopped when the checks end
SOURCE_SECONDS = 90


def device_id(i):
    return f"3402000000132000000{i + 1}"


def channel_id(i):
    return f"3402000000131000000{i + 1}"


def gb_xml():
    platforms = "".join(f'<platform id="{PLATFORM}" name="cam{i}" devid="{device_id(i)}" realm="{REALM}" '
                        f'passwd="{PASSWD}"/>' for i in range(len(RATES)))
    return f"""<?xml version="1.0" encoding="utf-8"?>
<gb28181><regtimeout>60</regtimeout><calltimeout>2</calltimeout>
<platforms>{platforms}</platforms>
</gb28181>
"""


def run(cmd, timeout):
    timeout = int(timeout * SCALE)
    try:
        r = subprocess.run(["timeout", "--foreground", str(timeout), *cmd], capture_output=True, timeout=timeout + 5,
                           stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return 124, "timed out"
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace").strip()


def encoder(rate):
    """ffmpeg arguments of a small lavfi stream with mono AAC at the rate (without output)."""
    return ["ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
            "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}", "-t", str(SOURCE_SECONDS),
            "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-ac", "1", "-ar", str(rate)]


def probe(url):
    """(exit code, the streams as sorted "codec[,rate]" lines)."""
    rc, text = run(["ffprobe", "-v", "error", "-rw_timeout", "5000000", "-show_entries", "stream=codec_name,sample_rate",
                    "-of", "csv=p=0", url], 20)
    return rc, "\n".join(sorted(text.splitlines()))


class AacRates(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.rtp = lumen.claim_rtp_range(32)
        self.addCleanup(lumen.release_rtp_range, self.rtp, 32)
        self.wd.write_config(extra="<nat><rtp>127.0.0.1</rtp></nat>" + lumen.rtp_config(self.rtp, 32))
        self.wd.write("gb28181.xml", gb_xml())
        self.srv = lumen.Server(self.wd)
        self.addCleanup(self.srv.stop)
        self.procs, self.devs = [], []
        self.addCleanup(self.stop_sources)
        self.assertTrue(self.srv.wait_log("the sip server ip", 30), self.srv.console()[-2000:])

    def stop_sources(self):
        for p in self.procs:
            lumen.stop_process(p)
        for d in self.devs:
            d.stop()

    def spawn(self, cmd):
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def check(self, name, rate):
        """(name, rate, url, what went wrong or None) for each player URL of the stream."""
        out = []
        for url in (f"rtmp://127.0.0.1:{self.wd.ports['rtmp']}/live/{name}",
                    f"http://127.0.0.1:{self.wd.ports['http']}/live/{name}.flv"):
            # the video too: naming the audio codec must not hide it
            want, seen, deadline = f"aac,{rate}\nh264", "", time.monotonic() + 30 * SCALE
            # the stream is there once its publisher got through; nothing before that is a fault
            while time.monotonic() < deadline:
                rc, seen = probe(url)
                if rc == 0 and seen == want:
                    break
                time.sleep(0.5)
            if seen != want:
                out.append((name, rate, url, f"ffprobe: {seen!r}"))
                continue
            rc, text = run(["ffmpeg", "-v", "error", "-nostdin", "-rw_timeout", "5000000", "-i", url, "-t", "3",
                            "-f", "null", "-"], 30)
            out.append((name, rate, url, None if (rc, text) == (0, "") else f"decode {rc}: {text[-1500:]}"))
        return out

    def test_aac_at_rates_without_an_flv_code_plays_over_rtmp_and_http_flv(self):
        h264 = gb_ps.make_h264(size="160x120", seconds=4)
        streams = []
        for i, rate in enumerate(RATES):
            self.spawn(encoder(rate) + ["-f", "mpegts",
                                        f"srt://127.0.0.1:{self.wd.ports['srt']}?streamid=live/srt{rate},m=publisher"])
            self.spawn(encoder(rate) + ["-f", "rtsp", "-rtsp_transport", "tcp",
                                        f"rtsp://127.0.0.1:{self.wd.ports['rtsp']}/live/rtsp{rate}"])
            dev = gb_ps.start_device(self.wd.ports["sip"], PLATFORM, device_id(i), REALM, PASSWD, channel_id(i),
                                     es=h264, aac=gb_ps.make_aac(rate, 4), aac_rate=rate)
            self.assertIsNotNone(dev, f"device {i} did not register")
            self.devs.append(dev)
            streams += [(f"srt{rate}", rate), (f"rtsp{rate}", rate), (channel_id(i), rate)]
        for dev in self.devs:
            self.assertTrue(dev.invited.wait(15 * SCALE), "no INVITE")

        with ThreadPoolExecutor(max_workers=8) as pool:
            results = [r for rs in pool.map(lambda s: self.check(*s), streams) for r in rs]
        self.assertEqual(len(results), 2 * len(streams))
        failed = [r for r in results if r[3] is not None]
        self.assertEqual(len(failed), 0, "\n".join(map(str, failed)) + "\n" + self.wd.log_text()[-3000:])


if __name__ == "__main__":
    unittest.main()
