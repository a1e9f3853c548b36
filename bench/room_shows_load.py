"""Room show fan-out load: one aiortc publisher sends a 2.5 Mbit/s 320x240
VP8 WebM (with opus) as a show in a live room, WATCHERS aiortc members watch
it from PROCS processes for SHOW_SECONDS. Reported: the server's CPU over the
measured window (share of one core and seconds per relayed megabyte) and
each watcher's share of the publisher's packets (received over received
plus lost, by the RTP sequence numbers). Losses are told apart by the
kernel's counters of the namespace: a datagram dropped on a watcher's full
socket was sent by the server and lost by the receiver; a full send buffer
on the server shows as SndbufErrors; the rest of a watcher's loss the server
never sent. Runs in a network namespace of its own with only loopback up
when one can be made. The watchers' sockets get big receive buffers
(RCVBUF); Python receivers still fall behind with many watchers each.

  room_shows_load.py LUMEN_CASTD   WATCHERS=50 PROCS=25 SHOW_SECONDS=30 RCVBUF=4194304
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "tests", "e2e")

if os.environ.get("LUMEN_SHOW_NETNS") != "1" and shutil.which("unshare") and \
        subprocess.run(["unshare", "-n", "true"]).returncode == 0:
    os.execvpe("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', "/usr/bin/python3",
                           os.path.abspath(__file__)] + sys.argv[1:], dict(os.environ, LUMEN_SHOW_NETNS="1"))

sys.path.insert(0, E2E)
import lumen  # noqa: E402

WATCHERS = int(os.environ.get("WATCHERS", 50))
PROCS = int(os.environ.get("PROCS", 25))
SECONDS = int(os.environ.get("SHOW_SECONDS", 30))


def udp_counters():
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], map(int, rows[1][1:])))


def socket_drops():
    """local UDP port -> datagrams its socket dropped"""
    out = {}
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            c = line.split()
            port = int(c[1].split(":")[1], 16)
            out[port] = out.get(port, 0) + int(c[-1])
    return out


def backlog_drops():
    with open("/proc/net/softnet_stat") as f:
        return sum(int(line.split()[1], 16) for line in f)


class Lines:
    def __init__(self, args):
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     stdin=subprocess.DEVNULL)
        self.last = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.last = json.loads(line)
            except ValueError:
                pass


def main():
    lumen.BINARY = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="lumen-bench-shows-")
    clip, webm = os.path.join(tmp, "clip.webm"), os.path.join(tmp, "show.webm")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "10",
                    # a test pattern alone needs a fifth of the rate: noise makes the encoder use it
                    "-vf", "noise=alls=30:allf=t", "-c:v", "libvpx",
                    "-b:v", "2500k", "-minrate", "2500k", "-maxrate", "2500k", "-deadline", "realtime",
                    "-cpu-used", "8", "-g", "60", "-c:a", "libopus", clip], check=True, stdin=subprocess.DEVNULL)
    # longer than the publisher lives: a looping player sends each round after its first unpaced
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", str((SECONDS + 120) // 10 + 1), "-i",
                    clip, "-c", "copy", webm], check=True, stdin=subprocess.DEVNULL)
    rate = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=bit_rate", "-of", "csv=p=0", webm],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout.strip()
    print("show webm %.2f Mbit/s" % (int(rate or 0) / 1e6))
    wd = lumen.WorkDir()
    wd.write_config()
    wd.write("ice_server.json", "{}")
    server = lumen.Server(wd)
    procs = []
    try:
        if not server.wait_log("the ims server ip", 30):
            raise SystemExit("server did not start")
        port = wd.ports["http"]
        login = {"login": {"name": "pub", "room": "bench", "password": "pw", "sex": 0, "create": True}}
        pub = Lines(["/usr/bin/python3", os.path.join(E2E, "show_peer.py"), "publish", str(port),
                     str(SECONDS + 120), json.dumps(login), webm])
        procs.append(pub)
        if not lumen.wait_until(lambda: pub.last and pub.last["state"] == "connected", 30):
            raise SystemExit("publisher did not connect: %s" % pub.last)
        per = [WATCHERS // PROCS + (1 if i < WATCHERS % PROCS else 0) for i in range(PROCS)]
        first = 0
        groups = []
        for n in per:
            g = Lines(["/usr/bin/python3", os.path.join(HERE, "show_watchers.py"), str(port), str(n),
                       str(SECONDS + 90), "bench", str(pub.last["uid"]), str(first)])
            first += n
            groups.append(g)
            procs.append(g)

        def all_flowing():
            return all(g.last and all(e["state"] == "connected" and e["packets"] > 0 for e in g.last) for g in groups)
        if not lumen.wait_until(all_flowing, 90, 0.5):
            groups[0].err.seek(0)
            raise SystemExit("not every watcher connected: %s\n%s" % ([g.last for g in groups],
                                                                      groups[0].err.read()[-2000:]))
        time.sleep(2)
        snap0, pub0 = [list(g.last) for g in groups], dict(pub.last)
        udp0, drops0, backlog0 = udp_counters(), socket_drops(), backlog_drops()
        cpu0, t0 = lumen.cpu_seconds(server.proc.pid), time.time()
        time.sleep(SECONDS)
        snap1, pub1 = [list(g.last) for g in groups], dict(pub.last)
        udp1, drops1, backlog1 = udp_counters(), socket_drops(), backlog_drops()
        cpu1, t1 = lumen.cpu_seconds(server.proc.pid), time.time()
        with open("/proc/loadavg") as f:
            load = " ".join(f.read().split()[:3])
        watchers = [(a, b) for s0, s1 in zip(snap0, snap1) for a, b in zip(s0, s1)]
        relayed = sum(b["bytes"] - a["bytes"] for a, b in watchers) / 1e6
        shares, sent_shares = [], []
        own = set()
        lost_all = dropped_all = 0
        for a, b in watchers:
            got = b["packets"] - a["packets"]
            lost = b["lost"] - a["lost"]
            ports = b.get("ports", [])
            own.update(ports)
            # what reached the watcher's socket but not aiortc: sent by the server
            dropped = sum(drops1.get(p, 0) - drops0.get(p, 0) for p in ports)
            lost_all += lost
            dropped_all += dropped
            shares.append(got / (got + lost) if got + lost else 0.0)
            sent_shares.append(min(1.0, (got + dropped) / (got + lost)) if got + lost else 0.0)
        other = sum(v - drops0.get(p, 0) for p, v in drops1.items() if p not in own)
        cpu = cpu1 - cpu0
        print("watchers %d in %d processes, %.1f s measured, load average %s" % (len(watchers), PROCS, t1 - t0, load))
        print("publisher sent %.0f packets/s" % (sum(pub1[k] - pub0[k] for k in ("audio_packets", "video_packets"))
                                                / (t1 - t0)))
        print("relayed %.1f MB (%.2f Mbit/s per watcher)" % (relayed, relayed * 8 / (t1 - t0) / max(1, len(watchers))))
        print("server cpu %.2f s: %.1f %% of one core, %.4f s per relayed MB (goal: at most 25 %% of one core)"
              % (cpu, 100 * cpu / (t1 - t0), cpu / relayed if relayed else 0))
        print("packet share per watcher: min %.4f %%, median %.4f %%, below 99.9 %%: %d (goal: none)"
              % (100 * min(shares), 100 * sorted(shares)[len(shares) // 2], sum(1 for s in shares if s < 0.999)))
        print("packets lost by watchers %d: %d dropped on their full sockets (receiver), %d never reached them"
              % (lost_all, dropped_all, max(0, lost_all - dropped_all)))
        print("share the server sent per watcher: min %.4f %%, median %.4f %%, below 99.9 %%: %d"
              % (100 * min(sent_shares), 100 * sorted(sent_shares)[len(sent_shares) // 2],
                 sum(1 for s in sent_shares if s < 0.999)))
        print("kernel: send buffer full %d, receive buffer full %d, other sockets dropped %d, backlog dropped %d"
              % (udp1.get("SndbufErrors", 0) - udp0.get("SndbufErrors", 0),
                 udp1.get("RcvbufErrors", 0) - udp0.get("RcvbufErrors", 0), other, backlog1 - backlog0))
    finally:
        for p in procs:
            lumen.stop_process(p.proc)
        server.stop()
        wd.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
