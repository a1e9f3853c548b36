"""A write command whose file cannot be saved (the disk is full) answers 500
and leaves both the file and the running state as they were."""
import errno
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCALE = lumen.TIMEOUT_SCALE


def curl(url, *args, timeout=10):
    r = subprocess.run(["curl", "-s", "-m", str(timeout), "-o", "-", "-w", "\n%{http_code}", *args, url],
                       capture_output=True, timeout=timeout + 5, stdin=subprocess.DEVNULL)
    body, _, code = r.stdout.decode(errors="replace").rpartition("\n")
    return int(code or 0), body


def fill(path):
    """Writes `path` until the file system has no block left."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for size in (65536, 4096, 1):
            chunk = b"\0" * size
            while True:
                try:
                    if os.write(fd, chunk) == 0:
                        break
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break
    finally:
        os.close(fd)


@unittest.skipUnless(os.geteuid() == 0, "needs root to mount a tmpfs")
class FullDisk(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", self.wd.path],
                           capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + r.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.wd.path], capture_output=True, timeout=20)
        self.wd.write("config.xml", lumen.config_xml(self.wd.ports).replace(
            "<config>", '<config><authurl timeout="3000"></authurl>').replace(
            "<rtmp><ip></ip>", "<rtmp><ip></ip><chunksize>60000</chunksize>"))
        for name in ("policy.xml", "ipblack.xml", "gb28181.xml"):
            shutil.copy(os.path.join(SRC, "conf", name), os.path.join(self.wd.path, name))
        self.server = lumen.Server(self.wd)
        self.addCleanup(lumen.kill_leftovers, self.wd)
        self.addCleanup(self.server.stop)
        self.base = f"http://127.0.0.1:{self.wd.ports['http']}/api/"
        self.assertTrue(self.server.wait_started(30), self.server.console()[-2000:])

    def files(self):
        out = {}
        for name in ("config.xml", "policy.xml", "ipblack.xml", "gb28181.xml"):
            with open(os.path.join(self.wd.path, name), "rb") as f:
                out[name] = f.read()
        return out

    def state(self):
        return {cmd: curl(self.base + cmd) for cmd in ("config", "policy", "ipblack", "gb28181")}

    def test_every_write_command_answers_500_and_changes_nothing(self):
        before_state, before_files = self.state(), self.files()
        for cmd, (code, _) in before_state.items():
            self.assertEqual(code, 200, cmd)
        platforms = json.loads(before_state["gb28181"][1])
        platforms[0]["name"] = "renamed"
        config = json.loads(before_state["config"][1])
        config["rtmp"]["chunk_size"] = 4096
        config["global"]["auth_url"] = "http://127.0.0.1:1/check"
        bodies = {
            "policy": {"vhosts": [{"vhost": "rtmp://192.0.2.7/live", "forward": [{"host": "192.0.2.8"}]}],
                       "urls": [{"url": "rtmp://192.0.2.7/live/s", "forward": [{"host": "192.0.2.9"}]}]},
            "ipblack": {"tcp": {"ipv4": [{"ip": "192.0.2.1"}]}, "udp": {"ipv4": [{"ip": "192.0.2.2"}]}},
            "gb28181": platforms,
            "config": config,
        }
        fill(os.path.join(self.wd.path, "filler"))
        for cmd, body in bodies.items():
            with self.subTest(cmd=cmd):
                code, text = curl(self.base + cmd, "-X", "POST", "--data-binary", json.dumps(body))
                self.assertEqual(code, 500, text)
                # the server's own failure, told with the system's reason
                self.assertIn("No space left on device", text)
        self.assertEqual(self.state(), before_state)
        self.assertEqual(self.files(), before_files)
        self.assertFalse(os.path.exists(os.path.join(self.wd.path, "apicall.xml")))
        # room again: the same bodies are taken, so it was the disk that refused them
        os.unlink(os.path.join(self.wd.path, "filler"))
        for cmd, body in bodies.items():
            with self.subTest(cmd=cmd, room=True):
                self.assertEqual(curl(self.base + cmd, "-X", "POST", "--data-binary", json.dumps(body))[0], 200)
        self.assertNotEqual(self.state()["policy"], before_state["policy"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
