"""What one IM peer may hold of the server: silent and stalled connections are
closed and their descriptors come back, while a connection a relay waits on
is kept; one source address cannot fill the relay table its neighbours
share."""
import json
import os
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lumen  # noqa: E402
import im_client as im  # noqa: E402

if len(sys.argv) > 1:
    lumen.BINARY = os.path.abspath(sys.argv.pop(1))

T = 10 * lumen.TIMEOUT_SCALE
SILENT = 200
# the server closes a stalled package after 30 s and a silent connection
# after 60 s, on a 6 s housekeeping tick
SILENT_BOUND = 75 * lumen.TIMEOUT_SCALE
RELAYS_PER_HOST = 64


def relay(role, token, task=0):
    return {"type": "file", "cmd": "pspfile", "id": 7, "role": role, "token": token, "task": task}


def closed(sock):
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except BlockingIOError:
        return False


class ImLimits(unittest.TestCase):
    def setUp(self):
        self.wd = lumen.WorkDir()
        self.wd.write_config()
        self.server = lumen.Server(self.wd)
        if not self.server.wait_started(20):
            self.server.stop()
            lumen.kill_leftovers(self.wd)
            raise AssertionError("server did not start:\n" + self.server.console()[-3000:])
        self.port = self.wd.ports["im"]

    def tearDown(self):
        try:
            self.server.stop()
        finally:
            lumen.kill_leftovers(self.wd)
            self.wd.cleanup()

    def test_silent_and_stalled_connections_close_and_a_waiting_relay_stays(self):
        pid = self.server.proc.pid
        base = lumen.fd_count(pid)
        waiting = im.TcpClient(self.port, timeout=T)
        socks = []
        try:
            self.assertEqual(waiting.open(relay("recv", "long wait"), T)["code"], "0")
            partial = socket.create_connection(("127.0.0.1", self.port), timeout=T)
            socks.append(partial)
            partial.sendall(im.package(im.CMD_RTT, b"abc")[:2])
            stalled_at = time.time()
            for _ in range(SILENT):
                socks.append(socket.create_connection(("127.0.0.1", self.port), timeout=T))
            silent_at = time.time()
            for s in socks:
                s.setblocking(False)
            self.assertTrue(lumen.wait_until(lambda: lumen.fd_count(pid) >= base + SILENT + 2, T))

            open_socks = set(socks)
            gone = {}
            while open_socks and time.time() - silent_at < SILENT_BOUND:
                ready, _, _ = select.select(list(open_socks), [], [], 1.0)
                for s in ready:
                    if closed(s):
                        gone[s] = time.time()
                        open_socks.discard(s)
            self.assertFalse(open_socks, "%d silent connections still open" % len(open_socks))
            # the stalled header goes at its own limit, well before the silent ones
            stalled_for = gone[partial] - stalled_at
            self.assertTrue(25 <= stalled_for <= 45 * lumen.TIMEOUT_SCALE, stalled_for)
            self.assertGreater(min(gone[s] for s in socks[1:]) - silent_at, 50)
            self.assertTrue(lumen.wait_until(lambda: lumen.fd_count(pid) <= base + 2, T),
                            "%d descriptors, %d before" % (lumen.fd_count(pid), base))

            # the waiting side is still registered: its partner's arrival reaches it
            with im.TcpClient(self.port, timeout=T) as partner:
                self.assertEqual(partner.open(relay("send", "long wait"), T)["code"], "0")
            cmd, body, _ = waiting.next_message(T)
            self.assertEqual(cmd, im.CMD_RELAY)
            self.assertEqual(json.loads(body)["cmd"], "start")
            self.assertEqual(waiting.rtt(b"x", T)[1], b"x")
        finally:
            waiting.close()
            for s in socks:
                s.close()

    def test_one_address_cannot_take_the_relay_table(self):
        flood = im.UdpClient(self.port, timeout=T)
        try:
            codes = []
            for i in range(1100):
                flood.send_message(im.pack_common(im.CMD_OPEN, json.dumps(relay("recv", "flood %d" % i, i)).encode()))
                # each open is answered three times: wait for this one's
                while True:
                    m = flood.recv_message(T)
                    self.assertIsNotNone(m, "no reply to open %d" % i)
                    j = json.loads(m[1])
                    if j["task"] == i:
                        codes.append(j["code"])
                        break
            self.assertEqual(codes.count("0"), RELAYS_PER_HOST)
            self.assertEqual(codes.count("prepare"), 1100 - RELAYS_PER_HOST)
        finally:
            flood.close()
        # another port of that address is the same peer
        with im.UdpClient(self.port, timeout=T) as again:
            self.assertEqual(again.open(relay("recv", "neighbour"), T)["code"], "prepare")
        # neighbours on other addresses still meet
        with im.TcpClient(self.port, timeout=T, source="127.0.0.2") as recv, \
                im.UdpClient(self.port, timeout=T, source="127.0.0.3") as send:
            self.assertEqual(recv.open(relay("recv", "neighbour"), T)["code"], "0")
            self.assertEqual(send.open(relay("send", "neighbour"), T)["code"], "0")
            cmd, body, _ = recv.next_message(T)
            self.assertEqual(cmd, im.CMD_RELAY)
            self.assertEqual(json.loads(body)["cmd"], "start")


if __name__ == "__main__":
    unittest.main()
