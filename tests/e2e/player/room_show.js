// A room member in headless Chromium: it logs in on the signalling socket,
// enters the room and publishes its fake camera and microphone as a show, or
// watches a member's show with the server's offer. Prints one JSON line of
// WebRTC statistics per second.
//
//   node room_show.js ORIGIN publish|watch SECONDS LOGIN_JSON [TID] [vp8|h264]
//
// ORIGIN/show.html is a page the test wrote into the server's web home: a
// page from the loopback server itself may open a socket to it, where an
// intercepted one counts as public and is refused.
const browser = require("./browser");

// Runs in the page.
async function startShow(args) {
  const [role, login, tid, codec] = args;
  window.__codes = [];
  const ws = new WebSocket(location.origin.replace(/^http/, "ws") + "/webrtc/socket");
  const waiting = {};
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    const w = waiting[m.msg];
    if (w) {
      delete waiting[m.msg];
      w(m);
    }
  };
  await new Promise((ok, fail) => {
    ws.onopen = ok;
    ws.onerror = () => fail(new Error("socket"));
  });
  window.__ws = ws;
  const call = (msg, data) =>
    new Promise((ok) => {
      waiting[msg] = ok;
      ws.send(JSON.stringify({ msg, data }));
    });
  const r = await call("login", login);
  window.__uid = r.data.id;
  const gid = r.data.gid;
  await call("join_room", { room: gid });
  const pc = new RTCPeerConnection();
  window.__pc = pc;
  if (role === "publish") {
    await window.__sendCamera(pc, 640, 360, codec);
    window.__codes.push((await call("on_show", { gid, type: 1 })).code);
    await pc.setLocalDescription(await pc.createOffer());
    const a = await call("whip_show", { gid, type: 1, sdp: pc.localDescription.sdp });
    window.__codes.push(a.code);
    await pc.setRemoteDescription({ type: "answer", sdp: a.data.sdp });
    return;
  }
  window.__renderTracks(pc);
  const peer = Number(tid);
  const o = await call("watch_show", { gid, tid: peer, type: 1, watch: true });
  window.__codes.push(o.code);
  await pc.setRemoteDescription({ type: "offer", sdp: o.data.sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  window.__codes.push((await call("answer_show", { gid, tid: peer, type: 1, sdp: pc.localDescription.sdp })).code);
}

// Runs in the page: the numbers the tests look at.
async function sample() {
  const out = { uid: window.__uid, codes: window.__codes, state: window.__pc ? window.__pc.connectionState : "none" };
  if (!window.__pc) return out;
  const stats = await window.__pc.getStats();
  stats.forEach((s) => {
    if (s.type === "inbound-rtp" && s.kind === "video") {
      out.framesDecoded = s.framesDecoded || 0;
      out.videoPackets = s.packetsReceived || 0;
    }
    if (s.type === "inbound-rtp" && s.kind === "audio") out.totalSamplesReceived = s.totalSamplesReceived || 0;
    if (s.type === "outbound-rtp" && s.kind === "video") out.videoBytesSent = s.bytesSent || 0;
  });
  return out;
}

async function main() {
  const [origin, role, secondsArg, loginArg, tid, codec] = process.argv.slice(2);
  if (!origin || (role !== "publish" && role !== "watch") || !loginArg) {
    console.error("usage: node room_show.js ORIGIN publish|watch SECONDS LOGIN_JSON [TID] [vp8|h264]");
    process.exit(2);
  }
  const seconds = Number(secondsArg || 20);
  const chromium = await browser.launch(true);
  try {
    const page = await browser.openPage(chromium, origin + "/show.html", false);
    await page.evaluate(startShow, [role, JSON.parse(loginArg), tid || "0", codec || ""]);
    await browser.printSamples(page, seconds, sample);
  } finally {
    await chromium.close();
  }
}

browser.run(main);
