"""lumen_castd.exe under wine for the Windows tests, served Linux peers.

    wd = lumen.WorkDir(); wd.write_config()      # ports claimed, config.xml
    server = winlumen.WinServer(EXE, wd)         # `lumen_castd.exe start`
    server.wait_listening()                      # rtmp and http accept
    ... Linux clients on 127.0.0.1:wd.ports[...] ...
    server.stop(); wd.cleanup()                  # ends it, nothing left over

WinServer(exe, workdir, args=("start",), files=()): copies the exe (the
Windows build's working directory is the program's own) and the named
extra files into the work directory and starts it there; config.xml and
the other files the test wrote there stay as they are.
  wait_listening(names=("rtmp", "http"), timeout=60): True once every named
    port of workdir.ports accepts a TCP connection (False if the program
    ended or time ran out).
  log_text(): the program's log files (workdir/log); its logger writes
    once a second.
  wait_log(pattern, timeout=20): True once the log matches the regex.
  running(): the wine process is still there.
  stop(): kills the program's processes and waits for its TCP ports to
    close; returns what the log held. Safe to call twice.
The prefix is $WINEPREFIX (run-tests.sh sets it) or the exe's build
directory's wine/; the program needs an X display (run-tests.sh gives
one)."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import lumen  # noqa: E402

WINE_RUN = os.path.join(HERE, "..", "..", "scripts", "win", "wine-run.sh")
PROGRAM = "lumen_castd.exe"


def build_prefix(exe):
    d = os.path.dirname(os.path.abspath(exe))
    while d and d != "/":
        if os.path.exists(os.path.join(d, "CMakeCache.txt")):
            return os.path.join(d, "wine")
        d = os.path.dirname(d)
    raise RuntimeError("no build directory above " + exe)


def tcp_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def pids_under(path):
    """The processes whose command line names the directory: the program
    (wine shows its Windows path, Z:\\...) and its launchers."""
    win = "Z:" + path.replace("/", "\\")
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if path + "/" in cmd or win + "\\" in cmd:
            out.append(int(pid))
    return out


class WinServer:
    def __init__(self, exe, workdir, args=("start",), files=()):
        self.wd = workdir
        self.exe = os.path.join(workdir.path, PROGRAM)
        shutil.copy2(exe, self.exe)
        for f in files:
            shutil.copy2(f, os.path.join(workdir.path, os.path.basename(f)))
        env = dict(os.environ)
        env["LUMEN_WINEPREFIX"] = env.get("WINEPREFIX") or build_prefix(exe)
        # the output is not a pipe: wine's services would hold it open
        self.proc = subprocess.Popen(["bash", WINE_RUN, self.exe, *args], cwd=workdir.path, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.stopped = False

    def running(self):
        return self.proc.poll() is None

    def wait_listening(self, names=("rtmp", "http"), timeout=60):
        ports = [self.wd.ports[n] for n in names]
        deadline = time.time() + timeout
        while time.time() < deadline:
            if all(tcp_accepts(p) for p in ports):
                return True
            if not self.running():
                return False
            time.sleep(0.3)
        return False

    def log_text(self):
        return self.wd.log_text()

    def wait_log(self, pattern, timeout=20):
        rx = re.compile(pattern, re.M)
        return lumen.wait_until(lambda: rx.search(self.log_text()) is not None, timeout, 0.2)

    def stop(self, timeout=30):
        if self.stopped:
            return self.log_text()
        self.stopped = True
        for _ in range(3):
            pids = set(pids_under(self.wd.path))
            if self.running():
                pids.add(self.proc.pid)
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.3)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        # the wine server closes the sockets of a killed program shortly after
        lumen.wait_until(lambda: not any(tcp_accepts(p) for p in self.wd.ports.values()), timeout, 0.2)
        return self.log_text()
