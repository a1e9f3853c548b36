"""What a signalling peer can make the server hold or write: a text frame
over 1 MiB is refused on its header with close 1009 and a large or many-valued
JSON text is refused unparsed, so memory stays flat; a flood of bad commands
and wrongly typed frames costs a line for the first and one count at close."""
import os
import re
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
from signal_ws import Closed, SignalClient  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

BIG = 14 * 1024 * 1024
BAD = 100000


def frame(payload, opcode=1):
    """A client frame masked with the zero key: the payload goes as it is."""
    n = len(payload)
    if n < 126:
        hdr = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        hdr = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        hdr = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return hdr + b"\0\0\0\0" + payload


def array_text(size):
    return b"[" + b"1," * (size // 2 - 1) + b"1]"


class SignalFrames(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.addCleanup(self.wd.cleanup)
        self.wd.write_config()
        self.server = lumen.Server(self.wd)
        self.addCleanup(lambda: lumen.kill_leftovers(self.wd))
        self.addCleanup(self.server.stop)
        self.assertTrue(self.server.wait_log(r"the ims server ip"), self.server.console())
        self.port = self.wd.ports["http"]
        self.pid = self.server.proc.pid

    def client(self):
        c = SignalClient(self.port, timeout=30)
        self.addCleanup(c.close)
        return c

    def big_frame_is_refused(self, results, i):
        c = self.client()
        try:
            c.sock.sendall(frame(array_text(BIG)))
        except OSError:
            pass
        try:
            while True:
                c.recv_frame(20)
        except (Closed, ConnectionError):
            results[i] = "closed"
        except Exception as e:  # noqa: BLE001
            results[i] = repr(e)

    def test_large_texts_are_refused_and_memory_stays_flat(self):
        rss0 = lumen.rss_kb(self.pid)
        results = [None] * 3
        threads = [threading.Thread(target=self.big_frame_is_refused, args=(results, i)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results, ["closed"] * 3)
        # what the close frame said
        c = self.client()
        c.sock.sendall(frame(array_text(BIG))[:64])
        op, payload = None, b""
        deadline = time.time() + 10
        while time.time() < deadline and op != 8:
            c._need(2, deadline)
            op, n = c.buf[0] & 0x0F, c.buf[1] & 0x7F
            c._need(2 + n, deadline)
            payload, c.buf = c.buf[2:2 + n], c.buf[2 + n:]
        self.assertEqual((op, struct.unpack("!H", payload[:2])[0]), (8, 1009))
        # under the frame bound, a text of too many values is refused unparsed
        c = self.client()
        c.sock.sendall(frame(array_text(900 * 1024)))
        self.assertEqual(c.recv(20), {"msg": "error", "code": "bad json"})
        c.sock.sendall(frame(b"[" * 100 + b"]" * 100))
        self.assertEqual(c.recv(20), {"msg": "error", "code": "bad json"})
        # and the connection goes on
        c.send("login", {"id": 0, "password": "x"})
        self.assertEqual(c.expect("login")["code"], "user id error.")
        if lumen.SANITIZER == "none":
            self.assertLess(lumen.rss_kb(self.pid) - rss0, 64 * 1024)

    def test_bad_frames_are_logged_once_and_counted_at_close(self):
        c = self.client()
        got = {"n": 0}
        done = threading.Event()

        def drain():
            # replies read as they come: a peer that does not read is closed
            buf = b""
            try:
                while got["n"] < BAD + 1:
                    chunk = c.sock.recv(1 << 20)
                    if not chunk:
                        break
                    buf += chunk
                    pos = 0
                    while len(buf) - pos >= 2:
                        n, off = buf[pos + 1] & 0x7F, 2
                        if n == 126:
                            if len(buf) - pos < 4:
                                break
                            n, off = struct.unpack("!H", buf[pos + 2:pos + 4])[0], 4
                        elif n == 127:
                            if len(buf) - pos < 10:
                                break
                            n, off = struct.unpack("!Q", buf[pos + 2:pos + 10])[0], 10
                        if len(buf) - pos < off + n:
                            break
                        got["n"] += 1
                        pos += off + n
                    buf = buf[pos:]
            except OSError:
                pass
            done.set()

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        before = self.server.console().count("\n")
        # in bursts the frame queue takes, each once the replies caught up
        burst = frame(b'{"msg":"no_such_cmd"}') * 1000
        for sent in range(1000, BAD + 1, 1000):
            c.sock.sendall(burst)
            self.assertTrue(lumen.wait_until(lambda: got["n"] >= sent - 1000 or done.is_set(), 30), got)
        # a frame of the wrong type adds to the same count
        c.sock.sendall(frame(b'{"msg":"login","data":{"id":"text","password":"x"}}'))
        self.assertTrue(done.wait(120), got)
        self.assertEqual(got["n"], BAD + 1)
        c.close()
        self.assertTrue(self.server.wait_log(r"rtc-manager %d more bad json after the first" % BAD, 20),
                        self.wd.log_text()[-2000:])
        added = self.server.console().splitlines()[before:]
        text = "\n".join(added)
        self.assertLessEqual(len(added), 10, text[-3000:])
        self.assertEqual(len(re.findall(r"rtc-manager bad json", text)), 1, text[-3000:])
        self.assertIn("rtc-manager bad json no_such_cmd: bad command", text)

    def test_type_errors_are_answered_by_field_and_logged_with_the_library_text(self):
        c = self.client()
        before = self.server.console().count("\n")
        c.sock.sendall(frame(b'{"msg":"login","data":{"id":99999999999,"password":"x"}}'))
        self.assertEqual(c.recv(20), {"msg": "login", "code": "bad type: id"})
        c.sock.sendall(frame(b'{"msg":"login","data":7}'))
        self.assertEqual(c.recv(20), {"msg": "login", "code": "bad type: data"})
        # the first bad frame of the connection is logged, in the library's words
        self.assertTrue(self.server.wait_log(r"rtc-manager bad json login: .*out of Int range", 10),
                        self.wd.log_text()[-2000:])
        c.close()
        self.assertTrue(self.server.wait_log(r"rtc-manager 1 more bad json after the first", 20),
                        self.wd.log_text()[-2000:])
        text = "\n".join(self.server.console().splitlines()[before:])
        self.assertEqual(len(re.findall(r"rtc-manager bad json", text)), 1, text[-3000:])


if __name__ == "__main__":
    unittest.main()
