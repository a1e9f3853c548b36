// Plays a DASH URL with dash.js in headless Chromium for a while and prints
// what the player saw as one JSON line: {"started", "first", "last", "errors"}.
// Usage: node play_dash.js URL [seconds]
const { chromium } = require('playwright-core');
const { execSync } = require('child_process');
const fs = require('fs');

const url = process.argv[2];
const seconds = Number(process.argv[3] || 20);

function chromiumPath() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      const p = execSync(`command -v ${name}`, { shell: '/bin/sh' }).toString().trim();
      if (p) return p;
    } catch (e) { /* next */ }
  }
  throw new Error('no chromium on PATH');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

(async () => {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  const result = { started: false, first: 0, last: 0, errors: [] };
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => result.errors.push('page: ' + e.message));
    // the page shares the stream's origin, so no cross-origin rules apply
    const origin = new URL(url).origin;
    const lib = fs.readFileSync(require.resolve('dashjs/dist/dash.all.min.js'), 'utf8');
    const html = `<!doctype html><html><body><video id="v" muted autoplay playsinline></video>
<script src="/__player/dash.js"></script>
<script>
window.playerErrors = [];
const v = document.getElementById('v');
v.addEventListener('error', () => window.playerErrors.push('video: ' + (v.error ? v.error.code + ' ' + v.error.message : '?')));
const p = dashjs.MediaPlayer().create();
p.on(dashjs.MediaPlayer.events.ERROR, (e) => window.playerErrors.push('dash: ' + JSON.stringify(e.error || e)));
p.initialize(v, ${JSON.stringify(url)}, true);
</script></body></html>`;
    await page.route(origin + '/__player/**', (route) => {
      const isLib = route.request().url().endsWith('/dash.js');
      route.fulfill({ status: 200, contentType: isLib ? 'application/javascript' : 'text/html', body: isLib ? lib : html });
    });
    await page.goto(origin + '/__player/index.html');
    const now = () => page.evaluate(() => document.getElementById('v').currentTime);
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && (await now()) <= 0) await sleep(250);
    result.first = await now();
    result.started = result.first > 0;
    if (result.started) {
      await sleep(seconds * 1000);
      result.last = await now();
    }
    result.errors.push(...(await page.evaluate(() => window.playerErrors)));
  } catch (e) {
    result.errors.push('driver: ' + e.message);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(result));
  process.exit(result.started && result.errors.length === 0 ? 0 : 1);
})();
