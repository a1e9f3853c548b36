"""A policy posted to the management API is in force at once: a stream
already publishing gains the push to nginx with its RTMP module, a stream
published later gets it at publish."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCALE = lumen.TIMEOUT_SCALE
NGINX_RTMP = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


def curl(url, *args, timeout=10):
    r = subprocess.run(["curl", "-s", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}", *args, url],
                       capture_output=True, timeout=timeout + 5, stdin=subprocess.DEVNULL)
    body, _, code = r.stdout.decode(errors="replace").rpartition("\n")
    return int(code or 0), body


def encoder(port, name, seconds, vhost):
    # the tcUrl names the vhost the rule is written for, whatever port we reach
    return subprocess.Popen(
        ["timeout", str(seconds + 15), "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-c:v", "libx264", "-g", "25",
         "-preset", "ultrafast", "-tune", "zerolatency", "-c:a", "aac", "-t", str(seconds),
         "-rtmp_tcurl", vhost, "-f", "flv", f"rtmp://127.0.0.1:{port}/live/{name}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def video_codec(url):
    try:
        r = subprocess.run(["timeout", "8", "ffprobe", "-v", "error", "-rw_timeout", "5000000", "-select_streams", "v",
                            "-show_entries", "stream=codec_name", "-of", "csv=p=0", url],
                           capture_output=True, text=True, timeout=13, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return ""
    return r.stdout.strip()


def codec_within(url, seconds):
    deadline = time.time() + seconds * SCALE
    while time.time() < deadline:
        c = video_codec(url)
        if c:
            return c
        time.sleep(0.5)
    return ""


@unittest.skipUnless(shutil.which("nginx") and os.path.exists(NGINX_RTMP), "nginx with its RTMP module is not installed")
class PolicyPush(unittest.TestCase):
    def setUp(self):
        self.procs = []
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        with open(os.path.join(SRC, "conf", "policy.xml")) as f:
            self.wd.write("policy.xml", f.read())
        self.nd = tempfile.mkdtemp(prefix="lumen-nginx-")
        self.addCleanup(shutil.rmtree, self.nd, True)
        self.ngport = lumen.free_port()
        self.addCleanup(lumen.release_port, self.ngport)
        conf = os.path.join(self.nd, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""load_module {NGINX_RTMP};
daemon off; master_process off; pid {self.nd}/nginx.pid; error_log {self.nd}/error.log;
events {{ worker_connections 64; }}
rtmp {{ server {{ listen 127.0.0.1:{self.ngport}; application live {{ live on; }} }} }}
""")
        self.procs.append(subprocess.Popen(["nginx", "-p", self.nd, "-c", conf], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.server = lumen.Server(self.wd)
        self.base = f"http://127.0.0.1:{self.wd.ports['http']}/api/"
        self.assertTrue(lumen.wait_until(lambda: curl(self.base + "status")[0] == 200, 15 * SCALE, 0.2),
                        self.wd.log_text()[-2000:])

    def tearDown(self):
        for p in self.procs:
            lumen.stop_process(p)
        self.server.stop()
        lumen.kill_leftovers(self.wd)

    def test_posted_vhost_rule_pushes_running_and_new_streams(self):
        rtmp = self.wd.ports["rtmp"]
        vhost = "rtmp://127.0.0.1:1935/live"
        cam1 = encoder(rtmp, "cam1", 60, vhost)
        self.procs.append(cam1)
        self.assertTrue(self.server.wait_log(r"live/cam1\) inital video\(", 20), self.wd.log_text()[-2000:])
        nginx = f"rtmp://127.0.0.1:{self.ngport}/live/"
        self.assertEqual(video_codec(nginx + "cam1"), "")
        rule = {"vhosts": [{"vhost": "  rtmp://127.0.0.1:1935/live/*  ",
                            "forward": [{"host": f"127.0.0.1:{self.ngport}", "rewrite": ""}]}]}
        code, text = curl(self.base + "policy", "-X", "POST", "--data-binary", json.dumps(rule))
        self.assertEqual((code, json.loads(text)), (200, {"urls": [], "vhosts": []}))  # nothing refused
        path = os.path.join(self.wd.path, "policy.xml")
        self.assertEqual(subprocess.run(["xmllint", "--noout", path]).returncode, 0)
        name = subprocess.run(["xmllint", "--xpath", "string(/policy/vhosts/vhost/@name)", path],
                              capture_output=True, text=True)
        self.assertEqual(name.stdout.strip(), "rtmp://127.0.0.1/live")
        # the running publisher is pushed without publishing again
        self.assertEqual(codec_within(nginx + "cam1", 20), "h264", self.wd.log_text()[-2000:])
        self.assertIsNone(cam1.poll())
        self.assertEqual(len(re.findall(r"live/cam1\) inital video\(", self.wd.log_text())), 1)
        cam2 = encoder(rtmp, "cam2", 40, vhost)
        self.procs.append(cam2)
        self.assertEqual(codec_within(nginx + "cam2", 20), "h264", self.wd.log_text()[-2000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
