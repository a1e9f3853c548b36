"""A UDP relay between a WebRTC peer and the server's media port, for
tests of lossy paths: it drops a share of the RTP first sent one way and
counts what passes."""
import random
import socket
import threading


def is_rtcp(d):
    return len(d) >= 8 and 128 <= d[0] <= 191 and 192 <= d[1] <= 223


def is_rtp(d):
    return len(d) >= 12 and 128 <= d[0] <= 191 and not (192 <= d[1] <= 223)


class Relay:
    """Between a peer and the server's media port (set once the peer knows
    it): drops `loss` of the RTP first sent `drop` ("to_peer" or "to_server"),
    and counts per direction the RTP sequence numbers seen more than once
    per SSRC and the RTCP packet types (the first of each compound)."""

    def __init__(self, loss, drop, seed=7):
        self.loss = loss
        self.drop = drop
        self.rng = random.Random(seed)
        self.peer_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.peer_side.bind(("127.0.0.1", 0))
        self.server_side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.server_side.bind(("127.0.0.1", 0))
        for s in (self.peer_side, self.server_side):
            s.settimeout(0.2)
        self.port = self.peer_side.getsockname()[1]
        self.target = None
        self.peer = None
        self.seen = {"to_peer": {}, "to_server": {}}
        self.repeats = {"to_peer": 0, "to_server": 0}
        self.dropped = {"to_peer": 0, "to_server": 0}
        self.dropped_by_ssrc = {"to_peer": {}, "to_server": {}}
        self.largest = {"to_peer": {}, "to_server": {}}
        self.rtcp = {"to_peer": {}, "to_server": {}}
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.pump, args=(self.peer_side, "to_server"), daemon=True),
                        threading.Thread(target=self.pump, args=(self.server_side, "to_peer"), daemon=True)]
        for t in self.threads:
            t.start()

    def pump(self, sock, way):
        while not self.done.is_set():
            try:
                d, addr = sock.recvfrom(4096)
            except OSError:
                continue
            if way == "to_server":
                self.peer = addr
                to, out = (("127.0.0.1", self.target) if self.target else None), self.server_side
            else:
                to, out = self.peer, self.peer_side
            if not to:
                continue
            with self.lock:
                if is_rtp(d):
                    key = (d[8:12], d[2] << 8 | d[3])
                    big = self.largest[way]
                    big[d[8:12]] = max(big.get(d[8:12], 0), len(d))
                    seen = self.seen[way]
                    repeat = key in seen
                    if repeat:
                        self.repeats[way] += 1
                    seen[key] = True
                    # a resent packet passes: an aiortc receiver asks for a
                    # packet again only once it finds another gap
                    if way == self.drop and not repeat and self.rng.random() < self.loss:
                        self.dropped[way] += 1
                        by = self.dropped_by_ssrc[way]
                        by[d[8:12]] = by.get(d[8:12], 0) + 1
                        continue
                elif is_rtcp(d):
                    self.rtcp[way][d[1]] = self.rtcp[way].get(d[1], 0) + 1
            try:
                out.sendto(d, to)
            except OSError:
                pass

    def video_dropped(self, way, video_ssrc):
        with self.lock:
            return self.dropped_by_ssrc[way].get(video_ssrc, 0)

    def ssrcs(self, way):
        with self.lock:
            return {k[0] for k in self.seen[way]}

    def close(self):
        self.done.set()
        for t in self.threads:
            t.join(5)
        self.peer_side.close()
        self.server_side.close()
