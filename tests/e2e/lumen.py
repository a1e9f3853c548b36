"""Helpers for end-to-end tests: free ports, a working directory with a
config, and a server process that is always stopped."""
import contextlib
import fcntl
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BINARY = None

# Set by CMake for sanitised builds: their programs run several times slower,
# and ThreadSanitizer keeps shadow memory for what the server touches, so its
# resident size grows a few times what the server's own does.
TIMEOUT_SCALE = float(os.environ.get("LUMEN_TIMEOUT_SCALE") or 1)
SANITIZER = os.environ.get("LUMEN_SANITIZER", "none")
RSS_SCALE = 3 if SANITIZER == "thread" else 1


def binary():
    global BINARY
    if BINARY is None:
        BINARY = os.environ.get("LUMEN_BINARY") or os.path.abspath("lumen_castd")
    return BINARY


# Ports come from below the kernel's ephemeral range, so no client socket of
# another test takes one between our check and the server's bind; a claim file
# per port keeps parallel tests from picking the same one. The claims live in
# the run's own directory (LUMEN_PORT_DIR, which ctest sets under the build
# tree), else in one of this user's own; a claim whose test process is gone
# (a crash) or that is older than an hour is taken over.
def _port_dir():
    d = os.environ.get("LUMEN_PORT_DIR")
    if not d:
        d = os.path.join(tempfile.gettempdir(), "lumen-e2e-ports-%d" % os.getuid())
    return d


_PORT_LOW, _PORT_HIGH = 15000, 29999
_CLAIM_TTL = 3600


def _stale(path):
    try:
        if time.time() - os.stat(path).st_mtime > _CLAIM_TTL:
            return True
        with open(path) as f:
            pid = int(f.read().strip() or "0")
    except (OSError, ValueError):
        return False
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        pass
    return False


def _claim(port):
    d = _port_dir()
    os.makedirs(d, mode=0o700, exist_ok=True)
    path = os.path.join(d, str(port))
    # one claimer at a time: a stale claim is removed and taken by one only
    with open(os.path.join(d, ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _stale(path):
            try:
                os.unlink(path)
            except OSError:
                pass
        try:
            fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
        except OSError:
            return False
        os.write(fd, str(os.getpid()).encode())
        os.close(fd)
        return True


def release_port(port):
    try:
        os.unlink(os.path.join(_port_dir(), str(port)))
    except OSError:
        pass


def claim_rtp_range(n=16):
    """An even base of n ports free for UDP and claimed like lumen's: the
    server's RTP pool goes there, so parallel servers do not contend for
    ports (a port another one holds would be passed over)."""
    rng = random.SystemRandom()
    for _ in range(300):
        base = 2 * rng.randint(_PORT_LOW // 2, (_PORT_HIGH - n) // 2)
        got = []
        for p in range(base, base + n):
            if not _claim(p):
                break
            got.append(p)
        if len(got) == n:
            # tried only once claimed, as in free_port
            try:
                for p in range(base, base + n):
                    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                        s.bind(("0.0.0.0", p))
                return base
            except OSError:
                pass
        for p in got:
            release_port(p)
    raise RuntimeError("no free RTP range")


def release_rtp_range(base, n=16):
    for p in range(base, base + n):
        release_port(p)


@contextlib.contextmanager
def rtsp_udp_ports(transport):
    """The options that keep an ffmpeg RTSP peer's UDP ports on a range
    claimed for it while the block runs ([] over TCP). Left alone it binds a
    pair at random in 5000-65000, which may be a port another test has
    claimed and whose server is about to bind it."""
    if transport != "udp":
        yield []
        return
    base = claim_rtp_range(8)
    try:
        yield ["-min_port", str(base), "-max_port", str(base + 7)]
    finally:
        release_rtp_range(base, 8)


def rtp_config(base, n=16):
    """The config element that puts the RTP pool on a claimed range."""
    return f'<rtp min="{base}" max="{base + n - 1}" que="2000"/>'


def free_port(kind=socket.SOCK_STREAM):
    """A port free for both TCP and UDP on loopback and any address."""
    rng = random.SystemRandom()
    for _ in range(500):
        port = rng.randint(_PORT_LOW, _PORT_HIGH)
        # claimed before the trial bind: a trial bind of a port another test
        # holds would fail that test's server binding it at the same moment
        if not _claim(port):
            continue
        try:
            for k in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, k) as t:
                    t.bind(("0.0.0.0", port))
        except OSError:
            release_port(port)
            continue
        return port
    raise RuntimeError("no free port")


def config_xml(ports, http_enable=True, http_ssl=False, extra="", http_extra=""):
    return f"""<?xml version="1.0" encoding="utf-8"?>
<config>
  <rtmp><ip></ip><port>{ports['rtmp']}</port></rtmp>
  <http><ip></ip><port>{ports['http']}</port><sport>{ports['https']}</sport>
    <enable>{'true' if http_enable else 'false'}</enable><ssl>{'true' if http_ssl else 'false'}</ssl>{http_extra}</http>
  <rtsp><ip></ip><port>{ports['rtsp']}</port><enable>true</enable></rtsp>
  <srt><ip></ip><port>{ports['srt']}</port><enable>true</enable></srt>
  <sip><ip></ip><port>{ports['sip']}</port><enable>true</enable></sip>
  <ims><ip></ip><tcpport>{ports['im']}</tcpport><udpport>{ports['im']}</udpport><enable>true</enable></ims>
  <rtc><port>{ports['turn']}</port><enable>false</enable></rtc>
  {extra}
</config>
"""


class WorkDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="lumen-e2e-")
        self.ports = {k: free_port() for k in ("rtmp", "http", "https", "rtsp", "srt", "sip", "im", "turn")}

    def write(self, name, text):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.path, name)) as f:
            return f.read()

    def exists(self, name):
        return os.path.exists(os.path.join(self.path, name))

    def write_config(self, **kw):
        self.write("config.xml", config_xml(self.ports, **kw))

    def log_text(self):
        d = os.path.join(self.path, "log")
        if not os.path.isdir(d):
            return ""
        out = ""
        for n in sorted(os.listdir(d)):
            with open(os.path.join(d, n), errors="replace") as f:
                out += f.read()
        return out

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)
        for port in self.ports.values():
            release_port(port)


# a sanitised server's exit (leak check included) takes a few seconds
STOP_SECONDS = 20
_SANITIZER = re.compile(r"^(==\d+==ERROR: \w+Sanitizer|SUMMARY: \w+Sanitizer|.*: runtime error: )", re.M)


def sanitizer_report(text):
    """The sanitizer's report in a server's output, or an empty text."""
    m = _SANITIZER.search(text or "")
    return text[m.start():][:8000] if m else ""


class Server:
    """The server in the foreground of a child process."""

    def __init__(self, workdir, args=()):
        self.wd = workdir
        self.proc = subprocess.Popen([binary(), *args], cwd=workdir.path,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.output = ""
        # drain the console all the time: a full pipe would stall the server
        self._chunks = []
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        for chunk in iter(lambda: self.proc.stdout.read1(65536), b""):
            self._chunks.append(chunk)

    def console(self):
        return b"".join(self._chunks).decode(errors="replace")

    def wait_exit(self, timeout=15):
        self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self.output = self.console()
        if not self._reader.is_alive():
            self.proc.stdout.close()
        return self.proc.returncode

    def wait_log(self, pattern, timeout=10):
        deadline = time.time() + timeout * TIMEOUT_SCALE
        rx = re.compile(pattern, re.M)
        while time.time() < deadline:
            if rx.search(self.wd.log_text()):
                return True
            if self.proc.poll() is not None:
                return bool(rx.search(self.wd.log_text()))
            time.sleep(0.1)
        return False

    def wait_started(self, timeout=20):
        """Every service is up: the IM service starts last. Baselines of
        descriptors or memory taken before it miss what the later services
        open."""
        return self.wait_log(r"the ims server (ip|disable|start failed)", timeout)

    def stop(self, timeout=STOP_SECONDS):
        """The orderly stop: SIGTERM, then a bounded wait for the exit, so
        that a sanitised build's leak check runs. Fails the calling test when
        the server does not stop by itself, does not exit 0, or a sanitizer
        reported; a server that ended earlier is only checked for reports.
        Returns the exit status."""
        stopped_here = self.proc.poll() is None
        if stopped_here:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.wait_exit(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.wait_exit(5)
                raise AssertionError(f"server did not stop within {timeout} s of SIGTERM:\n{self.output[-4000:]}")
        elif not self.output:
            self.wait_exit(5)
        report = sanitizer_report(self.output)
        if report:
            raise AssertionError("sanitizer report from the server:\n" + report)
        if stopped_here and self.proc.returncode != 0:
            raise AssertionError(f"server exited with {self.proc.returncode} after SIGTERM:\n{self.output[-4000:]}")
        return self.proc.returncode


def pids_of_binary_in(cwd):
    """Server processes of our binary whose working directory is cwd."""
    out = []
    exe = os.path.realpath(binary())
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{d}/exe") == exe and os.path.realpath(f"/proc/{d}/cwd") == os.path.realpath(cwd):
                out.append(int(d))
        except OSError:
            pass
    return out


def kill_leftovers(workdir):
    """Kills server processes still running in the work directory (a daemon
    child a test left behind), then removes the directory."""
    for pid in pids_of_binary_in(workdir.path):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    workdir.cleanup()


def stop_process(p):
    """TERM, up to 5 s, then KILL."""
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)


def in_loopback_namespace():
    """Runs this test program again in a network namespace of its own with
    only lo up, so nothing it or its server sends leaves 127/8. Returns in
    that program, or at once where no namespace can be made."""
    if os.environ.get("LUMEN_NETNS") or not shutil.which("unshare") or not shutil.which("ip"):
        return
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return
    import sys
    env = dict(os.environ, LUMEN_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                           "/usr/bin/python3", os.path.abspath(sys.argv[0]), *sys.argv[1:]], env)


# ---- what the server process holds, read from /proc ----

_TICKS = os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    """utime + stime of the whole process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / _TICKS


def wait_until(pred, timeout, step=0.1):
    """True once pred() holds, False if it still does not after timeout s."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(step)
    return bool(pred())


class NetNs:
    """A peer that is not local: a network namespace joined to ours by a veth
    pair on private addresses that exist only between its two ends. Names and
    addresses come from the tag, the net octet and our pid, so parallel runs
    (two build trees, two checkouts) never share one."""

    def __init__(self, tag, net):
        n = os.getpid() % 60000
        self.name = f"lumen-{tag}-{n}"
        self.host_if, self.ns_if = f"{tag}h{n}", f"{tag}n{n}"
        low = (n // 250) % 60 * 4
        self.host_ip, self.ns_ip = f"10.{net}.{n % 250 + 1}.{low + 1}", f"10.{net}.{n % 250 + 1}.{low + 2}"

    @staticmethod
    def _sh(*args):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=20)

    def up(self):
        """Empty when the namespace is up, else why it is not."""
        self.down()
        steps = [("ip", "netns", "add", self.name),
                 ("ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.ns_if),
                 ("ip", "link", "set", self.ns_if, "netns", self.name),
                 ("ip", "addr", "add", self.host_ip + "/30", "dev", self.host_if),
                 ("ip", "link", "set", self.host_if, "up"),
                 ("ip", "netns", "exec", self.name, "ip", "addr", "add", self.ns_ip + "/30", "dev", self.ns_if),
                 ("ip", "netns", "exec", self.name, "ip", "link", "set", self.ns_if, "up"),
                 ("ip", "netns", "exec", self.name, "ip", "link", "set", "lo", "up")]
        for st in steps:
            r = self._sh(*st)
            if r.returncode != 0:
                self.down()
                return f"network namespace not available: {' '.join(st)}: {r.stderr.strip()}"
        return ""

    def down(self):
        self._sh("ip", "link", "del", self.host_if)
        self._sh("ip", "netns", "del", self.name)

    def curl(self, url, *args, timeout=10):
        """The HTTP status of one request from inside, "000" when none came."""
        t = int(timeout * TIMEOUT_SCALE)
        r = subprocess.run(["ip", "netns", "exec", self.name, "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                            "-m", str(t), *args, url], capture_output=True, text=True, timeout=t + 5,
                           stdin=subprocess.DEVNULL)
        return r.stdout.strip()
