// Publishes the fake camera and microphone over WHIP, or plays over WHEP, in
// headless Chromium; prints one JSON line of WebRTC statistics per second.
//
//   node webrtc.js ORIGIN whip|whep APP NAME SECONDS [vp8|h264] [tcp] [page=URL] [delete] [video-first]
//
// With "video-first" the offer's video section comes before its audio one.
// With "via=PORT" the answer's UDP candidates name that loopback port (a relay
// in between); "mediaPort" gives the server's.
// With "tcp" the answer's UDP candidates are left out: the peer can reach
// the server over ICE-TCP only.
// The page is served from the server's own origin (intercepted, never asked
// of the server), so its requests are same-origin; with "page=URL" it is the
// page at URL, served by another origin, and its requests are cross-origin.
// With "delete" the session ends with a DELETE of its Location, whose status
// is printed as {"deleted": status}.
const browser = require("./browser");

// Runs in the page: sets up the peer and its request.
async function startPeer(args) {
  const [origin, kind, app, name, codec, tcpOnly, videoFirst, via] = args;
  const pc = new RTCPeerConnection();
  window.__pc = pc;
  window.__errors = [];
  if (kind === "whip") {
    await window.__sendCamera(pc, 1280, 720, codec, videoFirst);
  } else {
    const kinds = videoFirst ? ["video", "audio"] : ["audio", "video"];
    for (const k of kinds) pc.addTransceiver(k, { direction: "recvonly" });
    window.__renderTracks(pc);
  }
  await pc.setLocalDescription(await pc.createOffer());
  const q = "app=" + encodeURIComponent(app) + "&name=" + encodeURIComponent(name);
  const r = await fetch(origin + "/" + kind + "/v1?" + q, {
    method: "POST",
    headers: { "Content-Type": "application/sdp" },
    body: pc.localDescription.sdp,
  });
  window.__status = r.status;
  window.__location = r.headers.get("Location");
  if (r.status !== 201) return;
  let answer = await r.text();
  const m = /^a=candidate:\S+ 1 udp \d+ \S+ (\d+) typ host/im.exec(answer);
  window.__mediaPort = m ? Number(m[1]) : 0;
  if (via) answer = answer.replace(/^(a=candidate:\S+ 1 udp \d+ \S+ )\d+( typ host)/gim, "$1" + via + "$2");
  if (tcpOnly) answer = answer.split("\r\n").filter((l) => !/^a=candidate:\S+ \d+ udp /i.test(l)).join("\r\n");
  await pc.setRemoteDescription({ type: "answer", sdp: answer });
}

// Runs in the page: the numbers the tests look at.
async function sample() {
  const out = {
    status: window.__status,
    location: window.__location,
    mediaPort: window.__mediaPort,
    state: window.__pc ? window.__pc.connectionState : "none",
    errors: window.__errors,
  };
  if (!window.__pc) return out;
  const stats = await window.__pc.getStats();
  const byId = {};
  stats.forEach((s) => (byId[s.id] = s));
  stats.forEach((s) => {
    if (s.type === "transport") out.dtlsState = s.dtlsState;
    if (s.type === "transport" && s.selectedCandidatePairId && byId[s.selectedCandidatePairId]) {
      const pair = byId[s.selectedCandidatePairId];
      const l = byId[pair.localCandidateId] || {};
      const r = byId[pair.remoteCandidateId] || {};
      out.selected = l.protocol + ":" + l.address + ":" + l.port + "->" + r.address + ":" + r.port;
    }
    if (s.type === "inbound-rtp" && s.kind === "video") {
      out.framesDecoded = s.framesDecoded || 0;
      out.freezeCount = s.freezeCount || 0;
      out.totalFreezesDuration = s.totalFreezesDuration || 0;
      out.nackCount = s.nackCount || 0;
      out.videoPackets = s.packetsReceived || 0;
    }
    if (s.type === "inbound-rtp" && s.kind === "audio") {
      out.totalSamplesReceived = s.totalSamplesReceived || 0;
      out.audioPackets = s.packetsReceived || 0;
    }
    if (s.type === "outbound-rtp" && s.kind === "video") {
      out.videoBytesSent = s.bytesSent || 0;
      out.framesSent = s.framesSent || 0;
      out.pliCount = s.pliCount || 0;
    }
    if (s.type === "remote-inbound-rtp" && s.kind === "video") out.remoteInbound = true;
    // the sender reports of the server
    if (s.type === "remote-outbound-rtp" && s.kind === "video") out.remoteOutbound = true;
    if (s.type === "candidate-pair" && s.state === "succeeded" && s.nominated) out.pairSucceeded = true;
    if (s.type === "local-candidate" || s.type === "remote-candidate") {
      (out.candidates = out.candidates || []).push(s.type + ":" + s.protocol + ":" + s.address + ":" + s.port);
    }
  });
  return out;
}

async function main() {
  const [origin, kind, app, name, secondsArg, codec, ...flags] = process.argv.slice(2);
  const page_arg = flags.find((f) => f.startsWith("page="));
  if (!origin || (kind !== "whip" && kind !== "whep")) {
    console.error("usage: node webrtc.js ORIGIN whip|whep APP NAME SECONDS [vp8|h264]");
    process.exit(2);
  }
  const seconds = Number(secondsArg || 20);
  const chromium = await browser.launch(true);
  try {
    const page = page_arg
      ? await browser.openPage(chromium, page_arg.slice(5), false)
      : await browser.openPage(chromium, origin + "/__webrtc.html", true);
    await page.evaluate(startPeer, [origin, kind, app, name, codec || "", flags.includes("tcp"), flags.includes("video-first"),
      (flags.find((f) => f.startsWith("via=")) || "").slice(4)]);
    await browser.printSamples(page, seconds, sample);
    if (flags.includes("delete")) {
      const status = await page.evaluate(async (server) => {
        if (!window.__location) return 0;
        const r = await fetch(new URL(window.__location, server), { method: "DELETE" });
        return r.status;
      }, origin);
      console.log(JSON.stringify({ deleted: status }));
    }
  } finally {
    await chromium.close();
  }
}

browser.run(main);
