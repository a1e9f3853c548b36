// What the browser drivers share: launching headless Chromium, the page-side
// WebRTC helpers, and the loop printing one JSON line of statistics a second.
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");

const CHROMIUM_FLAGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--autoplay-policy=no-user-gesture-required",
];

// a fake camera and microphone, and peers on loopback
const WEBRTC_FLAGS = [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--allow-loopback-in-peer-connection",
];

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (e) {}
    }
  }
  return "/usr/bin/chromium";
}

function launch(webrtc) {
  const args = webrtc ? CHROMIUM_FLAGS.concat(WEBRTC_FLAGS) : CHROMIUM_FLAGS;
  return chromium.launch({ executablePath: findChromium(), args, headless: true });
}

// Runs in the page: the helpers the drivers' page code calls.
function installPageHelpers() {
  // the fake camera and microphone on send-only transceivers, `codec` first;
  // videoFirst: the video section before the audio one
  window.__sendCamera = async (pc, width, height, codec, videoFirst) => {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: true,
      video: { width, height, frameRate: 30 },
    });
    const tracks = stream.getTracks();
    if (videoFirst) tracks.sort((a, b) => (a.kind === "video" ? 0 : 1) - (b.kind === "video" ? 0 : 1));
    for (const track of tracks) {
      const t = pc.addTransceiver(track, { direction: "sendonly" });
      if (track.kind === "video" && codec) {
        const all = RTCRtpSender.getCapabilities("video").codecs;
        const first = all.filter((c) => c.mimeType.toLowerCase() === "video/" + codec);
        t.setCodecPreferences(first.concat(all.filter((c) => !first.includes(c))));
      }
    }
  };
  // Chromium decodes only what some element renders
  window.__renderTracks = (pc) => {
    const stream = new MediaStream();
    const video = document.createElement("video");
    video.muted = true;
    video.autoplay = true;
    video.srcObject = stream;
    document.body.appendChild(video);
    const audio = document.createElement("audio");
    audio.autoplay = true;
    audio.srcObject = stream;
    document.body.appendChild(audio);
    pc.ontrack = (e) => {
      stream.addTrack(e.track);
      video.play().catch(() => {});
      audio.play().catch(() => {});
    };
  };
}

// A page at `url` with the helpers installed, its errors printed as JSON
// lines. blank: the page is a blank one intercepted, never asked of the server.
async function openPage(chromium, url, blank) {
  const page = await chromium.newPage();
  page.on("pageerror", (e) => console.log(JSON.stringify({ errors: ["page:" + e.message] })));
  if (blank) {
    await page.route(url, (route) =>
      route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><html><body></body></html>" })
    );
  }
  await page.goto(url);
  await page.evaluate(installPageHelpers);
  return page;
}

// One JSON line of `sample`'s numbers a second, for `seconds`.
async function printSamples(page, seconds, sample) {
  const start = Date.now();
  while (Date.now() - start < seconds * 1000) {
    await page.waitForTimeout(1000);
    const s = await page.evaluate(sample);
    s.t = (Date.now() - start) / 1000;
    console.log(JSON.stringify(s));
  }
}

// A driver's failure as the one JSON line the tests read.
function run(main, fields) {
  main().catch((e) => {
    console.log(JSON.stringify(Object.assign({}, fields, { errors: ["driver:" + e.message] })));
    process.exit(1);
  });
}

module.exports = { launch, openPage, printSamples, run };
