"""Process lifecycle of the real binary: help, daemon, working directories,
daily log, signals, restore rotation and the start/roll-back order."""
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

HELP = ("?             - print help message.\n"
        "-h or help    - print help message.\n"
        "-d or daemon  - run server as a daemon.\n"
        "-s or start   - start server by read config file.\n"
        "-r or restore - start server by read backup config file.\n")

PREFIX = r"^[0-9A-F]{8} \[\d\d-\d\d-[ \d]\d \d\d:\d\d:\d\d\.\d{3}\] [IE]: "


class Base(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()
        lumen.kill_leftovers(self.wd)

    def start(self, *args):
        s = lumen.Server(self.wd, args)
        self.servers.append(s)
        return s


class Help(Base):
    def test_help_words_print_five_lines(self):
        for word in ("-h", "help", "?"):
            r = subprocess.run([lumen.binary(), word], cwd=self.wd.path, capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stdout.decode(), HELP)
        # help is read before anything is created
        self.assertFalse(self.wd.exists("log"))

    def test_unknown_option_prints_help_and_exits_2(self):
        for word in ("--version", "-x", "stat"):
            r = subprocess.run([lumen.binary(), word], cwd=self.wd.path, capture_output=True, timeout=10)
            self.assertEqual(r.returncode, 2, word)
            self.assertEqual(r.stdout.decode(), HELP)
            self.assertIn(word, r.stderr.decode())
        self.assertFalse(self.wd.exists("log"))

    def test_missing_config_names_the_file_and_directory(self):
        # the built-in ports, in a network of its own so nothing else holds them
        if subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=10).returncode != 0:
            self.skipTest("no network namespace for the built-in ports")
        p = subprocess.Popen(["unshare", "-n", lumen.binary()], cwd=self.wd.path, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            want = f"config.xml not found in {os.path.realpath(self.wd.path)}"
            deadline = time.time() + 20
            while time.time() < deadline and want not in (self.wd.log_text() or ""):
                time.sleep(0.2)
            self.assertIn(want, self.wd.log_text())
        finally:
            p.terminate()
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)


class Running(Base):
    def test_start_creates_directories_log_banner_signal_and_manager_thread(self):
        self.wd.write_config()
        s = self.start()
        self.assertTrue(s.wait_log(r"lumen_castd --- build time : \d{4}-\d\d-\d\d \d\d:\d\d:\d\d", 5),
                        "banner not in the daily log")
        for d in ("log", "ims", "vod", "tmp", "rec", "live", "html"):
            self.assertTrue(os.path.isdir(os.path.join(self.wd.path, d)), d)
        names = os.listdir(os.path.join(self.wd.path, "log"))
        self.assertEqual(names, [time.strftime("%Y%m%d") + ".log"])
        for line in self.wd.log_text().splitlines():
            self.assertRegex(line, PREFIX)
        comms = set()
        for t in os.listdir(f"/proc/{s.proc.pid}/task"):
            with open(f"/proc/{s.proc.pid}/task/{t}/comm") as f:
                comms.add(f.read().strip())
        self.assertIn("thread:manager", comms)
        # the service ports are held
        with socket.socket() as c:
            c.settimeout(3)
            c.connect(("127.0.0.1", self.wd.ports["rtmp"]))
        os.kill(s.proc.pid, signal.SIGUSR1)
        self.assertTrue(s.wait_log(r"signal 10 received", 5))
        time.sleep(1.2)
        self.assertEqual(len(re.findall(r"signal 10 received", self.wd.log_text())), 1)
        os.kill(s.proc.pid, signal.SIGPIPE)
        time.sleep(0.3)
        self.assertIsNone(s.proc.poll(), "SIGPIPE ended the server")

    def test_daemon_detaches_with_null_descriptors(self):
        self.wd.write_config()
        t0 = time.time()
        # the starter returns once every service listens
        r = subprocess.run([lumen.binary(), "-d"], cwd=self.wd.path, capture_output=True,
                           timeout=30 * lumen.TIMEOUT_SCALE)
        self.assertEqual(r.returncode, 0)
        self.assertLess(time.time() - t0, 30 * lumen.TIMEOUT_SCALE)
        deadline = time.time() + 10
        pids = []
        while time.time() < deadline:
            pids = lumen.pids_of_binary_in(self.wd.path)
            if pids and "build time" in self.wd.log_text():
                break
            time.sleep(0.1)
        self.assertEqual(len(pids), 1, "exactly one server process")
        pid = pids[0]
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
        self.assertEqual(os.path.realpath(f"/proc/{pid}/cwd"), os.path.realpath(self.wd.path))
        # what the daemon creates is nobody else's to write
        with open(f"/proc/{pid}/status") as f:
            mask = next(line.split()[1] for line in f if line.startswith("Umask:"))
        self.assertEqual(mask, "0022")
        log_dir = os.path.join(self.wd.path, "log")
        for name in os.listdir(log_dir):
            self.assertEqual(os.stat(os.path.join(log_dir, name)).st_mode & 0o022, 0, name)
        os.kill(pid, signal.SIGTERM)

    def test_daemon_twice_is_still_one_server(self):
        self.wd.write_config()
        r = subprocess.run([lumen.binary(), "-d", "daemon"], cwd=self.wd.path, timeout=30 * lumen.TIMEOUT_SCALE)
        self.assertEqual(r.returncode, 0)
        deadline = time.time() + 10
        while time.time() < deadline and "build time" not in self.wd.log_text():
            time.sleep(0.1)
        time.sleep(0.3)
        self.assertEqual(len(lumen.pids_of_binary_in(self.wd.path)), 1)


def occupy(kind, port):
    s = socket.socket(socket.AF_INET, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 0)
    s.bind(("0.0.0.0", port))
    if kind == socket.SOCK_STREAM:
        s.listen(1)
    return s


def start_with_held(wd, kind, port):
    """The server started while port is held, and its exit code within 20 s."""
    blocker = occupy(kind, port)
    try:
        s = lumen.Server(wd)
        return s, s.wait_exit(20)
    finally:
        blocker.close()


STOP_LINES = ["the rtmp server stop", "the http server stop", "the rtsp server stop",
              "the srt server stop", "the sip server stop"]


class StartUpErrors(Base):
    CASES = [  # the port held, how, the service its line names
        ("rtmp", socket.SOCK_STREAM, "rtmp server"),
        ("http", socket.SOCK_STREAM, "http server"),
        ("rtsp", socket.SOCK_STREAM, "rtsp server"),
        ("srt", socket.SOCK_DGRAM, "srt server"),
        ("sip", socket.SOCK_DGRAM, "sip server"),
        ("im", socket.SOCK_STREAM, "im-tcp-server"),
        ("im", socket.SOCK_DGRAM, "im-udp-server"),
    ]

    def refused_for_held_port(self, wd, kind, name, service):
        """The server, started with wd.ports[name] held, exits 1 naming it."""
        s, rc = start_with_held(wd, kind, wd.ports[name])
        self.assertEqual(rc, 1, s.output)
        line = f"{service} cannot listen on 0.0.0.0:{wd.ports[name]}: Address already in use"
        self.assertIn(line, wd.log_text())

    def test_held_port_is_named_with_its_service_address_and_error(self):
        for name, kind, service in self.CASES:
            with self.subTest(service=service):
                wd = lumen.WorkDir()
                try:
                    wd.write_config()
                    self.refused_for_held_port(wd, kind, name, service)
                finally:
                    wd.cleanup()

    def test_daemon_exits_with_the_result_of_the_start(self):
        # held port: the starter exits 1 and the daemon's reason is an error line
        for name, kind, service in (("rtmp", socket.SOCK_STREAM, "rtmp server"),
                                    ("im", socket.SOCK_DGRAM, "im-udp-server")):
            with self.subTest(service=service):
                wd = lumen.WorkDir()
                try:
                    wd.write_config()
                    blocker = occupy(kind, wd.ports[name])
                    try:
                        r = subprocess.run([lumen.binary(), "-d"], cwd=wd.path, capture_output=True, timeout=30)
                    finally:
                        blocker.close()
                    self.assertEqual(r.returncode, 1, wd.log_text()[-2000:])
                    self.assertRegex(wd.log_text(), r"\] E: %s cannot listen on 0\.0\.0\.0:%d: Address already in use"
                                     % (service, wd.ports[name]))
                finally:
                    lumen.kill_leftovers(wd)
        # a start that succeeds: every service listens once the starter is back
        self.wd.write_config()
        r = subprocess.run([lumen.binary(), "-d"], cwd=self.wd.path, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, self.wd.log_text()[-2000:])
        try:
            for name in ("rtmp", "http", "rtsp", "im"):
                with socket.socket() as c:
                    c.settimeout(3)
                    self.assertEqual(c.connect_ex(("127.0.0.1", self.wd.ports[name])), 0, name)
        finally:
            for pid in lumen.pids_of_binary_in(self.wd.path):
                os.kill(pid, signal.SIGTERM)

    TLS_CASES = [  # the port held, the service, where its TLS (or the listener) is switched on
        ("rtmp", "rtmps server", "<rtmp><ssl>true</ssl>"),
        ("https", "https server", None),
        ("rtsp", "rtsps server", "<rtsp><ssl>true</ssl>"),
        ("turn", "rtp tcp server", "<rtc><enable>true</enable>"),
    ]

    def test_tls_and_ice_tcp_listeners_are_named_too(self):
        for name, service, switch in self.TLS_CASES:
            with self.subTest(service=service):
                wd = lumen.WorkDir()
                try:
                    key, crt = (os.path.join(wd.path, n) for n in ("k.pem", "c.pem"))
                    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                    "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                                   check=True, capture_output=True, timeout=60)
                    text = lumen.config_xml(wd.ports, http_ssl=switch is None,
                                            extra=f"<ssl><serverkey>{key}</serverkey><servercert>{crt}</servercert></ssl>")
                    if switch:
                        text = text.replace(switch[:switch.index(">") + 1], switch, 1)
                    text = text.replace("<enable>false</enable></rtc>", "</rtc>", 1)
                    wd.write("config.xml", text)
                    self.refused_for_held_port(wd, socket.SOCK_STREAM, name, service)
                finally:
                    wd.cleanup()


class RollBack(Base):
    CASES = [  # failing service, how to make it fail, services stopped (in order)
        ("rtmp", socket.SOCK_STREAM, 0),
        ("http", socket.SOCK_STREAM, 1),
        ("rtsp", socket.SOCK_STREAM, 2),
        ("srt", socket.SOCK_DGRAM, 3),
        ("sip", socket.SOCK_DGRAM, 4),
        ("im", socket.SOCK_STREAM, 5),
    ]

    def test_failed_start_stops_earlier_services_in_order_and_exits_1(self):
        for name, kind, stopped in self.CASES:
            with self.subTest(failing=name):
                wd = lumen.WorkDir()
                try:
                    wd.write_config()
                    wd.write("apicall.xml", "<config/>")
                    s, rc = start_with_held(wd, kind, wd.ports[name])
                    self.assertEqual(rc, 1, s.output)
                    found = [l for l in STOP_LINES if l in s.output]
                    self.assertEqual(found, STOP_LINES[:stopped], s.output)
                    idx = [s.output.index(l) for l in found]
                    self.assertEqual(idx, sorted(idx))
                    # the failure reaches the daily file; apicall.xml is kept
                    self.assertRegex(wd.log_text(), r"failed|cannot listen on", wd.log_text())
                    self.assertTrue(wd.exists("apicall.xml"))
                finally:
                    wd.cleanup()

    def test_http_and_https_disabled_refuses_at_http_step(self):
        self.wd.write_config(http_enable=False, http_ssl=False)
        s = self.start()
        self.assertEqual(s.wait_exit(20), 1)
        self.assertIn("the http server disable", s.output)
        self.assertIn("the rtmp server stop", s.output)
        self.assertNotIn("the rtsp server ip", s.output)
        self.assertIn("the http server disable", self.wd.log_text())

    def test_https_needs_key_and_certificate(self):
        self.wd.write_config(http_ssl=True)
        s = self.start()
        self.assertEqual(s.wait_exit(20), 1)
        self.assertIn("the https server must config key & cert.", s.output)
        self.assertIn("the rtmp server stop", s.output)

    def test_https_with_key_and_certificate_starts(self):
        key, crt = (os.path.join(self.wd.path, n) for n in ("k.pem", "c.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                       check=True, capture_output=True, timeout=60)
        self.wd.write_config(http_ssl=True,
                             extra=f"<ssl><serverkey>{key}</serverkey><servercert>{crt}</servercert></ssl>")
        s = self.start()
        self.assertTrue(s.wait_log("the https server ip", 5), self.wd.log_text())
        with socket.socket() as c:
            c.settimeout(3)
            c.connect(("127.0.0.1", self.wd.ports["https"]))

    def test_malformed_config_is_refused(self):
        self.wd.write("config.xml", "<config><rtmp><port>1935</port></rtm")
        s = self.start()
        self.assertEqual(s.wait_exit(20), 1)
        self.assertIn("config.xml", self.wd.log_text())


class Restore(Base):
    def test_restore_without_apicall_is_an_ordinary_start(self):
        self.wd.write_config()
        s = self.start("-r")
        self.assertTrue(s.wait_log("build time", 5))
        self.assertFalse(self.wd.exists("config.bak"))

    def test_restore_swaps_and_successful_start_drops_apicall(self):
        self.wd.write_config()
        current = self.wd.read("config.xml")
        saved = current.replace("<config>", "<config><elapse>true</elapse>")
        self.wd.write("apicall.xml", saved)
        s = self.start("restore")
        self.assertTrue(s.wait_log("build time", 5))
        deadline = time.time() + 5
        while time.time() < deadline and self.wd.exists("apicall.xml"):
            time.sleep(0.1)
        self.assertEqual(self.wd.read("config.xml"), saved)
        self.assertEqual(self.wd.read("config.bak"), current)
        self.assertFalse(self.wd.exists("apicall.xml"))

    def test_restore_with_failing_start_keeps_former_config_in_apicall(self):
        self.wd.write_config()
        current = self.wd.read("config.xml")
        saved = current.replace("<config>", "<config><elapse>true</elapse>")
        self.wd.write("apicall.xml", saved)
        blocker = occupy(socket.SOCK_STREAM, self.wd.ports["rtsp"])
        try:
            s = self.start("-r")
            self.assertEqual(s.wait_exit(20), 1)
        finally:
            blocker.close()
        self.assertEqual(self.wd.read("config.xml"), saved)
        self.assertEqual(self.wd.read("config.bak"), current)
        self.assertEqual(self.wd.read("apicall.xml"), current)

    def test_ordinary_start_deletes_apicall(self):
        self.wd.write_config()
        self.wd.write("apicall.xml", "<config/>")
        s = self.start("-s")
        self.assertTrue(s.wait_log("build time", 5))
        deadline = time.time() + 5
        while time.time() < deadline and self.wd.exists("apicall.xml"):
            time.sleep(0.1)
        self.assertFalse(self.wd.exists("apicall.xml"))
        self.assertFalse(self.wd.exists("config.bak"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
