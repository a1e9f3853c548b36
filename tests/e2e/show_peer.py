"""A member of a live room or group chat on aiortc that publishes a show or
watches one, signalling over the room's WebSocket, run as its own process so
that a test can kill it. Prints one JSON line per second on stdout:
{"state", "uid", "gid", "audio_frames", "video_frames", "audio_packets",
 "video_packets", "first_frame_s", "replies": [codes of the show commands]}.

  show_peer.py ROLE PORT SECONDS LOGIN_JSON [FILE|TID]
ROLE: publish (FILE is the WebM to send, or "live": a test pattern and a
tone encoded as they are sent), watch, whep, badfp (TID: the publisher's
id). LOGIN_JSON holds "login" (the data of the login message),
and optionally "gid" (a group chat to enter instead of the login's room),
"off_after" (seconds after which a publisher sends "off_show") and
"leave_after" (seconds after which it sends "leave_room").
"""
import asyncio
import json
import logging
import os
import re
import sys
import time

import aioice.ice

# aioice leaves loopback out of its host candidates
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.contrib.media import MediaPlayer  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from signal_ws import SignalClient  # noqa: E402


if os.environ.get("SHOW_PEER_DEBUG"):
    logging.basicConfig(level=logging.DEBUG)


def other_fingerprint(sdp):
    """The same description naming another certificate."""
    def flip(m):
        return m.group(1) + ":".join("%02X" % (int(x, 16) ^ 0x5A) for x in m.group(2).split(":"))
    return re.sub(r"(a=fingerprint:sha-256 )([0-9A-Fa-f:]+)", flip, sdp)


async def consume(track, counts, key, started):
    try:
        while True:
            await track.recv()
            counts[key] += 1
            if counts.get("first_frame_s") is None and key == "video_frames":
                counts["first_frame_s"] = round(time.time() - started, 3)
    except Exception:
        pass


async def run(role, port, seconds, login, extra):
    loop = asyncio.get_event_loop()
    ws = SignalClient(port)

    def call(word, data, reply=None, timeout=10):
        ws.send(word, data)
        return ws.expect(reply or word, timeout)

    def go(*a, **k):
        return loop.run_in_executor(None, lambda: call(*a, **k))

    r = await go("login", login["login"])
    uid = r["data"]["id"]
    gid = login.get("gid") or r["data"].get("gid")
    if login.get("gid"):
        await go("login_group_chat", {"gid": gid})
    else:
        await go("join_room", {"room": gid})
    pc = RTCPeerConnection()
    counts = {"audio_frames": 0, "video_frames": 0, "first_frame_s": None}
    replies = []
    started = time.time()

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track, counts, track.kind + "_frames", started))

    player = None
    if role == "publish":
        if extra == "live":
            # encoded as it is sent: a key frame only at the start and when asked
            video = MediaPlayer("testsrc=size=320x240:rate=15", format="lavfi")
            audio = MediaPlayer("sine=frequency=440:sample_rate=48000", format="lavfi")
            pc.addTrack(audio.audio)
            pc.addTrack(video.video)
        else:
            player = MediaPlayer(extra, decode=False, loop=True)
            pc.addTrack(player.audio)
            pc.addTrack(player.video)
        replies.append((await go("on_show", {"gid": gid, "type": 1}))["code"])
        await pc.setLocalDescription(await pc.createOffer())
        r = await go("whip_show", {"gid": gid, "type": 1, "sdp": pc.localDescription.sdp})
        replies.append(r["code"])
        await pc.setRemoteDescription(RTCSessionDescription(sdp=r["data"]["sdp"], type="answer"))
    else:
        tid = int(extra)
        if role == "whep":
            r = await go("watch_show", {"gid": gid, "tid": tid, "type": 1, "watch": True, "mode": 1})
            replies.append(r["code"])
            pc.addTransceiver("audio", direction="recvonly")
            pc.addTransceiver("video", direction="recvonly")
            await pc.setLocalDescription(await pc.createOffer())
            r = await go("whep_show", {"gid": gid, "tid": tid, "type": 1, "sdp": pc.localDescription.sdp})
            replies.append(r["code"])
            await pc.setRemoteDescription(RTCSessionDescription(sdp=r["data"]["sdp"], type="answer"))
        else:
            r = await go("watch_show", {"gid": gid, "tid": tid, "type": 1, "watch": True})
            replies.append(r["code"])
            await pc.setRemoteDescription(RTCSessionDescription(sdp=r["data"]["sdp"], type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            sdp = pc.localDescription.sdp
            if role == "badfp":
                sdp = other_fingerprint(sdp)
            replies.append((await go("answer_show", {"gid": gid, "tid": tid, "type": 1, "sdp": sdp}))["code"])
    for second in range(int(seconds)):
        await asyncio.sleep(1)
        if role == "publish" and second + 1 == login.get("off_after"):
            replies.append((await go("off_show", {"gid": gid, "type": 1}))["code"])
        if role == "publish" and second + 1 == login.get("leave_after"):
            replies.append((await go("leave_room", {"room": gid}))["code"])
        out = {"state": pc.connectionState, "uid": uid, "gid": gid, "replies": replies,
               "audio_packets": 0, "video_packets": 0}
        out.update(counts)
        for s in (await pc.getStats()).values():
            if s.type in ("inbound-rtp", "outbound-rtp") and getattr(s, "kind", None) in ("audio", "video"):
                out[s.kind + "_packets"] += s.packetsReceived if s.type == "inbound-rtp" else s.packetsSent
        print(json.dumps(out), flush=True)
    await pc.close()
    ws.close()


if __name__ == "__main__":
    asyncio.run(run(sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), json.loads(sys.argv[4]),
                    sys.argv[5] if len(sys.argv) > 5 else ""))
