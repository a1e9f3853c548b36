"""The port check of the Windows program under wine: exit codes and texts
for free and held TCP and UDP ports and for the bad forms, and the line on
the console of a parent that starts it with CreateProcess.

    /usr/bin/python3 tests/win/test_port_check_win.py PROGRAM.exe CONSOLE_RELAY.exe

PROGRAM is lumen_castd.exe;
CONSOLE_RELAY is our console program that starts it without standard
handles. The relay runs on a pseudo-terminal, which wine turns into the
relay's console, so what reaches the terminal came through that console.
Runs wine through scripts/win/wine-run.sh (the prefix of the build
directory)."""
import os
import pty
import re
import select
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import lumen  # noqa: E402

WINE_RUN = os.path.join(HERE, "..", "..", "scripts", "win", "wine-run.sh")
PROGRAM = CONSOLE_RELAY = None
PARAMETER = b"bad port check parameter!\r\n"
RANGE = b"bad port check range!\r\n"


def run(*args, timeout=60, env=None):
    p = subprocess.run(["bash", WINE_RUN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, timeout=timeout, env=env)
    return p.returncode, p.stdout


def relay(command_line, timeout=60):
    """Runs the command line verbatim from the relay on a terminal; the
    relay's exit code and the terminal's lines without control sequences."""
    master, slave = pty.openpty()
    env = dict(os.environ, LUMEN_RELAY_COMMAND=command_line)
    p = subprocess.Popen(["bash", WINE_RUN, CONSOLE_RELAY], stdin=slave, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    out = b""
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            r, _, _ = select.select([master], [], [], 0.5)
            if r:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's last holder is gone
                    break
                if not chunk:
                    break
                out += chunk
            elif p.poll() is not None:
                break
        code = p.wait(timeout=max(1, deadline - time.time()))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(master)
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", out)
    return code, [line.rstrip(b"\r") for line in text.split(b"\n")]


def listener(kind, port):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("0.0.0.0", port))
    if kind == socket.SOCK_STREAM:
        s.listen(4)
    return s


class PortCheck(unittest.TestCase):
    def setUp(self):
        self.port = lumen.free_port()

    def tearDown(self):
        lumen.release_port(self.port)

    def test_free_and_held_ports(self):
        for word, kind in (("tcp", socket.SOCK_STREAM), ("udp", socket.SOCK_DGRAM)):
            for spelled in (word, word.upper()):
                with self.subTest(word=spelled):
                    code, out = run(PROGRAM, spelled, str(self.port))
                    self.assertEqual(code, 0)
                    self.assertEqual(out, f"{word}:{self.port} is idle\r\n".encode())
                    held = listener(kind, self.port)
                    try:
                        code, out = run(PROGRAM, spelled, str(self.port))
                    finally:
                        held.close()
                    self.assertEqual(code, 1)
                    self.assertEqual(out, f"{word}:{self.port} is used\r\n".encode())

    def test_bad_forms_exit_255_with_their_text(self):
        p = str(self.port)
        cases = [
            (["tcp"], PARAMETER),
            (["udp", p, p], PARAMETER),
            (["tcp", "0"], RANGE),
            (["udp", "65536"], RANGE),
            (["tcp", "80abc"], RANGE),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                code, out = run(PROGRAM, *args)
                self.assertEqual(code, 255)
                self.assertEqual(out, text)

    def test_parent_console_shows_the_line(self):
        prog = win_path(PROGRAM)
        code, lines = relay(f"{prog} tcp {self.port}")
        self.assertEqual(code, 0, lines)
        self.assertIn(f"tcp:{self.port} is idle".encode(), lines)
        # two blanks give an empty middle word
        code, lines = relay(f"{prog} tcp  {self.port}")
        self.assertEqual(code, 255, lines)
        self.assertIn(PARAMETER.rstrip(), lines)


def win_path(path):
    # wine maps the Linux root to drive Z:
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    global PROGRAM, CONSOLE_RELAY
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, CONSOLE_RELAY = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)


if __name__ == "__main__":
    main()
