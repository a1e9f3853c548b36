"""The soak's mixed load on a running server, and its memory curve.

  soak_load.py PID WORKDIR PORTS_JSON SOURCE_FLV RTMP_LOAD SECONDS CSV

Runs for SECONDS: long-lived RTMP publishers (bench/rtmp_load replaying an
FLV file, so no encoder runs), one of them restarting every RESTART seconds,
one publishing to the recording app; RTMP and HTTP-FLV players churning in
rounds; one each of WebSocket-FLV, HLS, DASH, RTSP and SRT players that stay
on (reconnecting every few minutes); WHEP offers answered and deleted;
API polls; signalling logins. Every SAMPLE seconds the server's VmRSS,
RssAnon, descriptors and threads go to CSV; at the end a table of them.
Environment: PLAYERS (RTMP churn round size, default 50), FLV_PLAYERS (20),
ROUND (seconds a churn round plays, 10), RESTART (120), SAMPLE (30), WHEP (1;
0 leaves the WHIP/WHEP offers out)."""
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time
import urllib.request

# before the imports: a test module takes its first argument for the binary
ARGS = sys.argv[1:8]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import signal_ws  # noqa: E402
from test_webrtc_endpoints import offer, request  # noqa: E402

PID, WORK, PORTS, SOURCE, LOAD, SECONDS, CSV = ARGS
PID, SECONDS = int(PID), float(SECONDS)
PORTS = json.loads(PORTS)
PLAYERS = int(os.environ.get("PLAYERS", "50"))
FLV_PLAYERS = int(os.environ.get("FLV_PLAYERS", "20"))
ROUND = float(os.environ.get("ROUND", "10"))
RESTART = float(os.environ.get("RESTART", "120"))
SAMPLE = float(os.environ.get("SAMPLE", "30"))
WHEP = os.environ.get("WHEP", "1") != "0"
STREAMS = ["s0", "s1", "s2", "s3"]
HTTP = f"http://127.0.0.1:{PORTS['http']}"

stop = threading.Event()
end = time.time() + SECONDS
counts = {k: 0 for k in ("publishes", "rtmp_rounds", "flv_rounds", "ws", "hls", "dash", "rtsp", "srt",
                         "whep", "api", "logins", "errors")}
lock = threading.Lock()
procs = set()


errors = {}


def note(key, n=1):
    with lock:
        counts[key] += n


def fail(kind, why):
    """Counted; the first reason of each kind is printed at the end. What the
    closing stop cuts short is no error."""
    if stop.is_set():
        return
    with lock:
        counts["errors"] += 1
        errors.setdefault(kind, str(why)[:200])


def run(cmd, limit):
    """A child bounded in time; the stop ends it early."""
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with lock:
        procs.add(p)
    deadline = time.time() + limit
    while p.poll() is None and time.time() < deadline and not stop.is_set():
        time.sleep(0.2)
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    with lock:
        procs.discard(p)
    return p.returncode


def left():
    return end - time.time()


def publisher(app, name, each):
    """Publishes for each seconds at a time (a new publish after each end)."""
    while not stop.is_set() and left() > 1:
        secs = min(each, left())
        note("publishes")
        run([LOAD, "--port", str(PORTS["rtmp"]), "--app", app, "--stream", name, "--publish", SOURCE,
             "--seconds", str(secs)], secs + 15)
        stop.wait(1)


def churn(http, n, key):
    while not stop.is_set() and left() > ROUND:
        args = [LOAD, "--port", str(PORTS["http"] if http else PORTS["rtmp"]), "--app", "live",
                "--stream", random.choice(STREAMS), "--players", str(n), "--threads", "1", "--warmup", "0",
                "--seconds", str(ROUND)]
        if http:
            args += ["--http", "1"]
        run(args, ROUND + 30)
        note(key)
        stop.wait(1)


def ffmpeg_player(url, key, each, pre=()):
    """An ffmpeg reading the stream through for each seconds, again and again."""
    stop.wait(8)  # the first segments exist
    while not stop.is_set() and left() > 5:
        secs = min(each, left())
        rc = run(["ffmpeg", "-nostdin", "-v", "error", *pre, "-i", url, "-t", str(secs), "-c", "copy",
                  "-f", "null", "-"], secs + 20)
        note(key)
        if rc not in (0, None, -15):
            fail(key, f"ffmpeg exit {rc}")
        stop.wait(2)


def ws_player(each):
    while not stop.is_set() and left() > 5:
        try:
            c = signal_ws.SignalClient(PORTS["http"], path="/live/s0.flv")
            until = time.time() + min(each, left())
            while time.time() < until and not stop.is_set():
                c.recv_frame(5)
            c.close()
            note("ws")
        except (OSError, TimeoutError, signal_ws.Closed) as e:
            fail("ws", repr(e))
        stop.wait(2)


def whep():
    """A WHIP session and a WHEP one on it, offered and deleted (neither does
    ICE: a peer with media needs aiortc, which may be missing)."""
    i = 0
    while not stop.wait(3) and left() > 3:
        i += 1
        src = "127.21.%d.%d" % ((i // 250) % 250, 1 + i % 250)
        q = f"app=live&name=w{i % 8}"
        try:
            ids = []
            for kind in ("whip", "whep"):
                code, _, h, _ = request(PORTS["http"], "POST", f"/{kind}/v1?{q}", offer().encode(), source=src)
                if code != "201":
                    fail(kind, f"offer answered {code}")
                    break
                ids.append((kind, h["location"].split("id=")[1].split("&")[0]))
            for kind, rid in reversed(ids):
                request(PORTS["http"], "DELETE", f"/{kind}/v1?{q}&id={rid}", source=src)
            note("whep")
        except OSError as e:
            fail("whep", repr(e))


def api():
    while not stop.wait(3) and left() > 1:
        for path in ("/api/status", "/api/live", "/api/statistics"):
            try:
                with urllib.request.urlopen(HTTP + path, timeout=10) as r:
                    r.read()
                note("api")
            except OSError as e:
                fail("api", repr(e))


def logins():
    try:
        c = signal_ws.SignalClient(PORTS["http"])
        c.send("register", {"name": "soak", "pwd": "soakpw", "sex": 0})
        uid = c.expect("register", 30)["data"]["id"]
        c.close()
    except (OSError, TimeoutError, signal_ws.Closed, KeyError, TypeError) as e:
        fail("register", repr(e))
        return
    while not stop.wait(5) and left() > 5:
        try:
            c = signal_ws.SignalClient(PORTS["http"])
            c.send("login", {"id": uid, "password": signal_ws.digest(uid, "soakpw")})
            c.expect("login", 30)
            c.close()
            note("logins")
        except (OSError, TimeoutError, signal_ws.Closed) as e:
            fail("login", repr(e))


def status():
    out = {}
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.split()[0] if v.split() else ""
    return int(out["VmRSS"]), int(out.get("RssAnon", 0)), int(out["Threads"]), len(os.listdir(f"/proc/{PID}/fd"))


def main():
    rtmp, srt, rtsp = PORTS["rtmp"], PORTS["srt"], PORTS["rtsp"]
    jobs = [(publisher, ("live", s, SECONDS + 60)) for s in STREAMS]
    jobs += [(publisher, ("rec", "r0", SECONDS + 60)), (publisher, ("live", "churn", RESTART))]
    jobs += [(churn, (False, PLAYERS, "rtmp_rounds")), (churn, (True, FLV_PLAYERS, "flv_rounds"))]
    jobs += [(ws_player, (180,)),
             (ffmpeg_player, (f"{HTTP}/live/s1.m3u8", "hls", 300)),
             (ffmpeg_player, (f"{HTTP}/live/s2.mpd", "dash", 300)),
             (ffmpeg_player, (f"rtsp://127.0.0.1:{rtsp}/live/s2", "rtsp", 300, ("-rtsp_transport", "tcp"))),
             (ffmpeg_player, (f"srt://127.0.0.1:{srt}?streamid=live/s3,m=player", "srt", 300)),
             (api, ()), (logins, ())] + ([(whep, ())] if WHEP else [])
    threads = [threading.Thread(target=f, args=a, daemon=True) for f, a in jobs]
    t0 = time.time()
    with open(CSV, "w") as out:
        out.write("seconds,rss_kb,anon_kb,threads,fds," + ",".join(counts) + "\n")
        # the long-lived publishers first, the players once their streams exist
        for t in threads[:6]:
            t.start()
        time.sleep(3)
        for t in threads[6:]:
            t.start()
        try:
            while True:
                try:
                    rss, anon, thr, fds = status()
                except OSError:
                    print("soak: the server is gone", flush=True)
                    break
                with lock:
                    c = ",".join(str(v) for v in counts.values())
                out.write(f"{time.time() - t0:.0f},{rss},{anon},{thr},{fds},{c}\n")
                out.flush()
                if time.time() >= end:
                    break
                time.sleep(min(SAMPLE, max(0.1, end - time.time())))
        finally:
            stop.set()
            with lock:
                live = list(procs)
            for p in live:
                p.terminate()
            for t in threads:
                t.join(20)
    print("soak: " + " ".join(f"{k}={v}" for k, v in counts.items()), flush=True)
    for k, why in errors.items():
        print(f"soak: first {k} error: {why}", flush=True)


main()
