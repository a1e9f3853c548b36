"""Many SRT publishers in one process, through the Debian libsrt by ctypes.

    srt_callers.py PORT PREFIX COUNT [EVERY [NULLS|TABLES]]
    srt_callers.py PORT PREFIX COUNT EVERY KIND BURST

Connects COUNT callers to 127.0.0.1:PORT with the stream ids
"live/PREFIX<i>,m=publisher", all on one local UDP port (one multiplexer of
the library, two threads, whatever the count). Prints "connected N" once
every caller is connected or has given up; a caller the listener refuses
(its accept queue is full while the server takes the ones before) tries
again, a bounded number of times. With EVERY > 0 each connected caller sends a PAT, a PMT
and one packet of the audio stream it names every EVERY seconds (NULLS: a null packet
instead, TABLES: the PAT and PMT alone; no media either way), else they never send.
With BURST every caller connects at once, none tries again, and the line is
"connected N refused M" (M the callers the listener turned away). A line "close" on
stdin (or its end) closes all of them at once and prints "closed"."""
import ctypes
import select
import socket
import struct
import sys
import time

SRTO_SNDSYN = 1
SRTO_RCVSYN = 2
SRTO_CONNTIMEO = 36
SRTO_STREAMID = 46
SRTO_PEERIDLETIMEO = 55
SRT_ERROR = -1
SRT_EPOLL_OUT, SRT_EPOLL_ERR = 0x4, 0x8
ATTEMPTS = 20

NULL_PACKET = b"\x47\x1f\xff\x10" + b"\xff" * 184


def _crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def _section_packet(pid, section):
    body = section + struct.pack(">I", _crc32_mpeg(section))
    return (b"\x47" + struct.pack(">H", 0x4000 | pid) + b"\x10\x00" + body).ljust(188, b"\xff")


# program 1 on PMT PID 0x1000, one AAC stream on PID 0x101, and a packet of it
PAT = _section_packet(0, b"\x00\xb0\x0d\x00\x01\xc1\x00\x00\x00\x01\xf0\x00")
PMT = _section_packet(0x1000, b"\x02\xb0\x12\x00\x01\xc1\x00\x00\xe1\x01\xf0\x00\x0f\xe1\x01\xf0\x00")
AUDIO = b"\x47\x01\x01\x10" + b"\xff" * 184
MEDIA = PAT + PMT + AUDIO


def load():
    for name in ("libsrt.so.1.5", "libsrt-gnutls.so.1.5", "libsrt.so"):
        try:
            lib = ctypes.CDLL(name)
            break
        except OSError:
            continue
    else:
        raise SystemExit("no libsrt")
    lib.srt_setsockflag.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    lib.srt_connect.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    lib.srt_bind.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
    lib.srt_getsockname.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    lib.srt_sendmsg2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
    lib.srt_getlasterror_str.restype = ctypes.c_char_p
    lib.srt_epoll_add_usock.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.srt_epoll_remove_usock.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.srt_epoll_uwait.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int64]
    lib.srt_getrejectreason.argtypes = [ctypes.c_int]
    lib.srt_setloglevel(3)  # errors only
    return lib


def sockaddr_in(port):
    # struct sockaddr_in: family, port (network order), address, padding
    return ctypes.create_string_buffer(struct.pack("=H", socket.AF_INET) + struct.pack("!H", port)
                                       + socket.inet_aton("127.0.0.1") + b"\0" * 8, 16)


def set_int(lib, sock, opt, value):
    v = ctypes.c_int(value)
    lib.srt_setsockflag(sock, opt, ctypes.byref(v), 4)


def stream_id(prefix, i):
    return f"live/{prefix}{i},m=publisher"


def new_caller(lib, prefix, i, local, connect_ms):
    """Caller i's socket, its options set and bound to the local port (0: any,
    then the one given): (socket, local port)."""
    sid = stream_id(prefix, i).encode()
    s = lib.srt_create_socket()
    set_int(lib, s, SRTO_CONNTIMEO, connect_ms)
    # the server's own time-out decides; ours must not end first
    set_int(lib, s, SRTO_PEERIDLETIMEO, 120000)
    lib.srt_setsockflag(s, SRTO_STREAMID, sid, len(sid))
    # every caller on the first one's port: one multiplexer for all
    lib.srt_bind(s, sockaddr_in(local), 16)
    if not local:
        got = ctypes.create_string_buffer(16)
        n = ctypes.c_int(16)
        lib.srt_getsockname(s, got, ctypes.byref(n))
        local = struct.unpack("!H", got.raw[2:4])[0]
    return s, local


class EpollEvent(ctypes.Structure):
    _fields_ = [("fd", ctypes.c_int), ("events", ctypes.c_int)]


def connect_at_once(lib, target, prefix, count):
    """Every caller's handshake started before any ends: (connected sockets, refused count)."""
    # the end of each handshake is awaited in an epoll, not by polling the
    # socket state: while the library completes a connection the state reads
    # broken for a moment (more often on a loaded machine), and closing the
    # caller then drops a connection the listener has just accepted
    eid = lib.srt_epoll_create()
    events = ctypes.c_int(SRT_EPOLL_OUT | SRT_EPOLL_ERR)
    pending = {}
    local = 0
    for i in range(count):
        s, local = new_caller(lib, prefix, i, local, 10000)
        set_int(lib, s, SRTO_SNDSYN, 0)
        set_int(lib, s, SRTO_RCVSYN, 0)
        lib.srt_epoll_add_usock(eid, s, ctypes.byref(events))
        if lib.srt_connect(s, target, 16) == SRT_ERROR:
            sys.stderr.write(f"{stream_id(prefix, i)}: connect: {lib.srt_getlasterror_str().decode()}\n")
        pending[s] = i
    socks, refused = [], 0
    ready = (EpollEvent * count)()
    deadline = time.monotonic() + 30
    while pending and time.monotonic() < deadline:
        n = lib.srt_epoll_uwait(eid, ready, count, 500)
        for e in ready[:max(n, 0)]:
            i = pending.pop(e.fd, None)
            if i is None:
                continue
            lib.srt_epoll_remove_usock(eid, e.fd)
            if e.events & SRT_EPOLL_ERR:
                sys.stderr.write(f"{stream_id(prefix, i)}: refused, reason {lib.srt_getrejectreason(e.fd)}\n")
                refused += 1
                lib.srt_close(e.fd)
            else:
                socks.append(e.fd)
    for s, i in pending.items():
        sys.stderr.write(f"{stream_id(prefix, i)}: not connected in 30 s\n")
        refused += 1
        lib.srt_close(s)
    lib.srt_epoll_release(eid)
    return socks, refused


def main():
    port, prefix, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    every = float(sys.argv[4]) if len(sys.argv) > 4 else 0
    kind = sys.argv[5] if len(sys.argv) > 5 else "MEDIA"
    message = {"NULLS": NULL_PACKET, "TABLES": PAT + PMT}.get(kind, MEDIA)
    lib = load()
    lib.srt_startup()
    target = sockaddr_in(port)
    local = 0
    socks = []
    burst = len(sys.argv) > 6 and sys.argv[6] == "BURST"
    if burst:
        socks, refused = connect_at_once(lib, target, prefix, count)
        print(f"connected {len(socks)} refused {refused}", flush=True)
    for i in range(0 if burst else count):
        for attempt in range(ATTEMPTS):
            s, local = new_caller(lib, prefix, i, local, 5000)
            if lib.srt_connect(s, target, 16) != SRT_ERROR:
                set_int(lib, s, SRTO_SNDSYN, 0)
                socks.append(s)
                break
            sys.stderr.write(f"{stream_id(prefix, i)}: {lib.srt_getlasterror_str().decode()}\n")
            lib.srt_close(s)
            time.sleep(0.05 * (attempt + 1))
    if not burst:
        print(f"connected {len(socks)}", flush=True)
    next_send = time.monotonic()
    while True:
        wait = max(0.0, next_send - time.monotonic()) if every > 0 else None
        ready, _, _ = select.select([sys.stdin], [], [], wait)
        if ready:
            line = sys.stdin.readline()
            if not line or line.strip() == "close":
                break
        elif every > 0:
            for s in socks:
                lib.srt_sendmsg2(s, message, len(message), None)
            next_send = time.monotonic() + every
    for s in socks:
        lib.srt_close(s)
    print("closed", flush=True)
    lib.srt_cleanup()


if __name__ == "__main__":
    main()
