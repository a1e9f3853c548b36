"""A WHIP publisher or WHEP player on aiortc, run as its own process so that a
test can kill it. Prints one JSON line per second on stdout:
{"state": ..., "location": ..., "audio_packets": n, "video_packets": n,
 "audio_frames": n, "video_frames": n, "ended": tracks ended}.

  webrtc_peer.py publish|play URL SECONDS [VIA_PORT]

With VIA_PORT the answer's UDP candidates name that loopback port instead of
the server's (a relay in between); "media_port" stays the server's, and a
first line gives it as soon as the answer is in.
"""
import asyncio
import json
import re
import sys
import urllib.request

import aioice.ice

# aioice leaves loopback out of its host candidates; the server and its
# peers meet on 127.0.0.1 here
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.contrib.media import MediaPlayer  # noqa: E402

def post(url, sdp):
    req = urllib.request.Request(url, data=sdp.encode(), method="POST",
                                 headers={"Content-Type": "application/sdp"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.status, r.headers.get("Location"), r.read().decode()


async def consume(track, counts, key):
    try:
        while True:
            await track.recv()
            counts[key] += 1
    except Exception:
        pass
    # the session ended (a close alert, a BYE) or the track did
    counts["ended"] += 1


async def run(mode, url, seconds, via=0):
    pc = RTCPeerConnection()
    counts = {"audio_frames": 0, "video_frames": 0, "ended": 0}
    players = []
    if mode == "publish":
        video = MediaPlayer("testsrc=size=320x240:rate=15", format="lavfi")
        audio = MediaPlayer("sine=frequency=440:sample_rate=48000", format="lavfi")
        players += [video, audio]
        pc.addTrack(audio.audio)
        pc.addTrack(video.video)
    else:
        pc.addTransceiver("audio", direction="recvonly")
        pc.addTransceiver("video", direction="recvonly")

        @pc.on("track")
        def on_track(track):
            asyncio.ensure_future(consume(track, counts, track.kind + "_frames"))

    await pc.setLocalDescription(await pc.createOffer())
    status, location, answer = await asyncio.get_event_loop().run_in_executor(
        None, post, url, pc.localDescription.sdp)
    m = re.search(r"a=candidate:\S+ 1 udp \d+ \S+ (\d+) typ host", answer, re.I)
    media_port = int(m.group(1)) if m else 0
    if via:
        answer = re.sub(r"(a=candidate:\S+ 1 udp \d+ \S+ )\d+( typ host)", r"\g<1>%d\2" % via, answer, flags=re.I)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    if via:
        # the relay learns where to forward to before the checks need it
        print(json.dumps({"status": status, "location": location, "state": pc.connectionState,
                          "media_port": media_port, "audio_packets": 0, "video_packets": 0, **counts}), flush=True)
    for _ in range(int(seconds)):
        await asyncio.sleep(1)
        out = {"status": status, "location": location, "state": pc.connectionState, "media_port": media_port,
               "audio_packets": 0, "video_packets": 0}
        out.update(counts)
        stats = await pc.getStats()
        for s in stats.values():
            if s.type in ("inbound-rtp", "outbound-rtp") and getattr(s, "kind", None) in ("audio", "video"):
                out[s.kind + "_packets"] += s.packetsReceived if s.type == "inbound-rtp" else s.packetsSent
        print(json.dumps(out), flush=True)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(run(sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0))
