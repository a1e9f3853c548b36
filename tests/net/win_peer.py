#!/usr/bin/python3
"""Linux-side peers for the Windows test programs run under wine.

Usage: win_peer.py PROGRAM [ARGS...]

Starts a control listener on a free loopback port, runs PROGRAM with
LUMEN_PY_PEER=<port> in its environment and exits with its exit code. The
program asks for a job with one JSON line and reads one JSON line back:

  {"op": "echo", "port": P, "clients": N, "bytes": B, "tls": false}
      N clients each send B bytes of their own pattern while reading the
      echo; {"ok": true} when every client got its bytes back exactly.
  {"op": "drain", "port": P, "send": "TEXT"}
      sends TEXT, waits "delay" seconds (a receive buffer of "rcvbuf"
      bytes when given), reads until the end of stream; answers the byte count,
      the sha256 of what came and how it ended ("fin" or "reset").
  {"op": "pingpong", "port": P, "clients": N, "bytes": B, "seconds": S}
      N connections each send B bytes and wait for their echo, over and
      over for S seconds; the bytes echoed in all and the failures.
  {"op": "cert"}
      a self-signed key and certificate for 127.0.0.1 in a directory of
      its own ({"dir": ...}, removed when the program ends).

Every job is bounded in time; the control listener stops with the program.
"""
import asyncio
import hashlib
import json
import os
import random
import socket
import ssl
import shutil
import subprocess
import sys
import tempfile
import threading
import time

JOB_TIMEOUT = 240
CERT_DIRS = []


def pattern(seed, size):
    rnd = random.Random(seed)
    return rnd.randbytes(size)


async def one_echo(port, index, size, tls):
    ctx = None
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx)
    data = pattern(index, size)
    got = bytearray()

    async def pump():
        # small pieces, so reads and writes of the server interleave
        step = 16384
        for at in range(0, size, step):
            writer.write(data[at:at + step])
            await writer.drain()

    async def take():
        while len(got) < size:
            piece = await reader.read(65536)
            if not piece:
                break
            got.extend(piece)

    await asyncio.gather(pump(), take())
    writer.close()
    try:
        await writer.wait_closed()
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    return bytes(got) == data


async def echo_job(job):
    n = int(job.get("clients", 1))
    size = int(job.get("bytes", 1024))
    tls = bool(job.get("tls", False))
    sem = asyncio.Semaphore(int(job.get("parallel", n)))

    async def guarded(i):
        async with sem:
            try:
                return await one_echo(job["port"], i, size, tls)
            except (ConnectionError, OSError, ssl.SSLError) as e:
                return repr(e)

    results = await asyncio.wait_for(asyncio.gather(*(guarded(i) for i in range(n))), JOB_TIMEOUT)
    bad = [r for r in results if r is not True]
    return {"ok": not bad, "failed": len(bad), "first": str(bad[0]) if bad else ""}


async def pingpong_job(job):
    n, size, secs = int(job["clients"]), int(job.get("bytes", 65536)), float(job.get("seconds", 5))
    msg = random.Random(1).randbytes(size)
    conns = []
    failed = 0
    for _ in range(n):
        try:
            conns.append(await asyncio.wait_for(asyncio.open_connection("127.0.0.1", job["port"]), 30))
        except (OSError, asyncio.TimeoutError):
            failed += 1
    loop = asyncio.get_running_loop()
    start = loop.time()
    deadline = start + secs
    total = 0

    async def run(reader, writer):
        nonlocal total, failed
        try:
            while loop.time() < deadline:
                writer.write(msg)
                got = await asyncio.wait_for(reader.readexactly(size), 30)
                if got != msg:
                    failed += 1
                    return
                total += size
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            failed += 1
        finally:
            writer.close()

    await asyncio.gather(*(run(r, w) for r, w in conns))
    return {"ok": failed == 0, "bytes": total, "seconds": loop.time() - start, "failed": failed,
            "connected": len(conns)}


def drain_job(job):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if job.get("rcvbuf"):
        # a small window keeps the server's last bytes in its own send buffer
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(job["rcvbuf"]))
    s.settimeout(30)
    s.connect(("127.0.0.1", job["port"]))
    s.sendall(job.get("send", "").encode())
    time.sleep(float(job.get("delay", 0)))
    h = hashlib.sha256()
    total = 0
    end = "fin"
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            h.update(piece)
            total += len(piece)
    except ConnectionResetError:
        end = "reset"
    except socket.timeout:
        end = "timeout"
    s.close()
    return {"ok": True, "bytes": total, "sha256": h.hexdigest(), "end": end}


def cert_job(_job):
    d = tempfile.mkdtemp(prefix="lumen_wintls_")
    CERT_DIRS.append(d)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", d + "/key.pem", "-out", d + "/cert.pem"],
                   check=True, capture_output=True, timeout=60)
    return {"ok": True, "dir": d}


def serve(ctl):
    while True:
        try:
            conn, _ = ctl.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(JOB_TIMEOUT + 10)
            line = b""
            try:
                while not line.endswith(b"\n"):
                    piece = conn.recv(4096)
                    if not piece:
                        break
                    line += piece
                job = json.loads(line.decode() or "{}")
                if job.get("op") == "echo":
                    reply = asyncio.run(echo_job(job))
                elif job.get("op") == "pingpong":
                    reply = asyncio.run(pingpong_job(job))
                elif job.get("op") == "drain":
                    reply = drain_job(job)
                elif job.get("op") == "cert":
                    reply = cert_job(job)
                else:
                    reply = {"ok": False, "first": "unknown op"}
            except Exception as e:  # the program reads the reason
                reply = {"ok": False, "first": repr(e)}
            try:
                conn.sendall((json.dumps(reply) + "\n").encode())
            except OSError:
                pass


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    ctl = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ctl.bind(("127.0.0.1", 0))
    ctl.listen(4)
    threading.Thread(target=serve, args=(ctl,), daemon=True).start()
    env = dict(os.environ, LUMEN_PY_PEER=str(ctl.getsockname()[1]))
    try:
        rc = subprocess.call(sys.argv[1:], env=env)
    finally:
        ctl.close()
        for d in CERT_DIRS:
            shutil.rmtree(d, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())
