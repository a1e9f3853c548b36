// Plays a live stream in headless Chromium with a real player library and
// reports how playback went, as one JSON line on stdout.
//
//   node play.js URL hls|dash [seconds]
//
// The page is served from the stream's own origin (intercepted, never asked
// of the server), so the player fetches without cross-origin rules.
const browser = require("./browser");

const LIBS = {
  hls: require.resolve("hls.js/dist/hls.min.js"),
  dash: require.resolve("dashjs/dist/dash.all.min.js"),
};

// Runs in the page: attaches the player and records its errors.
function startPlayer(args) {
  const [url, kind] = args;
  const video = document.createElement("video");
  video.muted = true;
  video.autoplay = true;
  document.body.appendChild(video);
  window.__errors = [];
  video.addEventListener("error", () => {
    window.__errors.push("video:" + (video.error ? video.error.code + " " + video.error.message : "unknown"));
  });
  if (kind === "hls") {
    if (!window.Hls || !Hls.isSupported()) {
      window.__errors.push("hls.js not supported");
      return;
    }
    const hls = new Hls({ liveDurationInfinity: true });
    hls.on(Hls.Events.ERROR, (e, d) => {
      window.__errors.push("hls:" + d.type + ":" + d.details + (d.fatal ? ":fatal" : ""));
    });
    hls.loadSource(url);
    hls.attachMedia(video);
  } else {
    const player = dashjs.MediaPlayer().create();
    player.on(dashjs.MediaPlayer.events.ERROR, (e) => {
      const err = e && e.error ? e.error.code + " " + (e.error.message || "") : "unknown";
      window.__errors.push("dash:" + err);
    });
    player.initialize(video, url, true);
  }
  // dash.js starts playback itself and refreshes a live manifest only after
  // it saw the element's own "play"; an early play() would hide that one
  if (kind === "hls") video.play().catch(() => {});
  window.__video = video;
}

async function main() {
  const [url, kind, secondsArg] = process.argv.slice(2);
  if (!url || !LIBS[kind]) {
    console.error("usage: node play.js URL hls|dash [seconds]");
    process.exit(2);
  }
  const seconds = Number(secondsArg || 20);
  const origin = new URL(url).origin;
  const chromium = await browser.launch(false);
  const result = { kind, url, samples: [], errors: [], ok: false };
  try {
    const page = await chromium.newPage();
    page.on("pageerror", (e) => result.errors.push("page:" + e.message));
    await page.route(origin + "/__player.html", (route) =>
      route.fulfill({ status: 200, contentType: "text/html", body: "<!doctype html><html><body></body></html>" })
    );
    await page.goto(origin + "/__player.html");
    await page.addScriptTag({ path: LIBS[kind] });
    await page.evaluate(startPlayer, [url, kind]);
    const start = Date.now();
    while (Date.now() - start < seconds * 1000) {
      await page.waitForTimeout(1000);
      result.samples.push(await page.evaluate(() => (window.__video ? window.__video.currentTime : -1)));
    }
    result.errors.push(...(await page.evaluate(() => window.__errors || [])));
    const s = result.samples;
    // playing: the clock moved over the second half of the run
    const mid = s[Math.floor(s.length / 2)];
    result.ok = s.length > 2 && s[s.length - 1] > mid + 1 && result.errors.length === 0;
  } finally {
    await chromium.close();
  }
  console.log(JSON.stringify(result));
  process.exit(result.ok ? 0 : 1);
}

browser.run(main, { ok: false });
