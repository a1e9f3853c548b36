"""N aiortc members of a live room watching one show through the server's
offer, in one process. Frames are not decoded: only the transport is
measured. Prints one JSON line per second: a list of {"state", "packets",
"lost", "bytes", "ports"} per watcher (audio and video together; "ports" are
the watcher's local UDP ports, whose kernel drop counts tell the packets the
server sent that this process did not take in time). Each UDP socket gets a
receive buffer of RCVBUF bytes (default 4 MiB, at most net.core.rmem_max) so
a busy interpreter falls behind without losing packets.

  show_watchers.py PORT N SECONDS ROOM TID FIRST
"""
import asyncio
import json
import os
import sys

import aioice.ice
import aioice.turn

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

# what aioice asks of each socket it binds (the kernel caps it at net.core.rmem_max)
aioice.turn.UDP_SOCKET_BUFFER_SIZE = int(os.environ.get("RCVBUF", 4 << 20))

import aiortc.rtcrtpreceiver  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from signal_ws import SignalClient  # noqa: E402


class NoDecoder:
    def decode(self, frame):
        return []


aiortc.rtcrtpreceiver.get_decoder = lambda codec: NoDecoder()


async def watcher(port, room, tid, name):
    loop = asyncio.get_event_loop()
    ws = SignalClient(port, timeout=30)

    def call(word, data):
        ws.send(word, data)
        return ws.expect(word, 30)

    r = await loop.run_in_executor(None, call, "login",
                                   {"name": name, "room": room, "password": "pw", "sex": 0, "create": False})
    gid = r["data"]["gid"]
    await loop.run_in_executor(None, call, "join_room", {"room": gid})
    pc = RTCPeerConnection()
    o = await loop.run_in_executor(None, call, "watch_show", {"gid": gid, "tid": tid, "type": 1, "watch": True})
    await pc.setRemoteDescription(RTCSessionDescription(sdp=o["data"]["sdp"], type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    await loop.run_in_executor(None, call, "answer_show", {"gid": gid, "tid": tid, "type": 1,
                                                          "sdp": pc.localDescription.sdp})
    return pc, ws


def local_ports(pc):
    ports = set()
    for t in pc.getTransceivers():
        ice = t.receiver.transport.transport if t.receiver.transport else None
        for proto in getattr(getattr(ice, "_connection", None), "_protocols", []):
            if proto.transport is not None:
                ports.add(proto.transport.get_extra_info("sockname")[1])
    return sorted(ports)


async def main(port, n, seconds, room, tid, first):
    peers = await asyncio.gather(*(watcher(port, room, tid, "w%d" % (first + i)) for i in range(n)))
    for _ in range(int(seconds)):
        await asyncio.sleep(1)
        out = []
        for pc, _ws in peers:
            e = {"state": pc.connectionState, "packets": 0, "lost": 0, "bytes": 0, "ports": local_ports(pc)}
            for s in (await pc.getStats()).values():
                if s.type == "inbound-rtp":
                    e["packets"] += s.packetsReceived
                    e["lost"] += max(0, s.packetsLost)
                elif s.type == "transport":
                    e["bytes"] += s.bytesReceived
            out.append(e)
        print(json.dumps(out), flush=True)
    for pc, ws in peers:
        await pc.close()
        ws.close()


if __name__ == "__main__":
    a = sys.argv[1:]
    asyncio.run(main(int(a[0]), int(a[1]), float(a[2]), a[3], int(a[4]), int(a[5])))
