// Time to the first rendered screen of the web interface over loopback in headless Chromium,
// against a baseline measured in the same run: a static page with one heading and no script.
// Each load starts with an empty cache. Usage (after `bash scripts/build.sh release
// vantrel-bridge cloudsim`, which embeds web/dist):
//   node bench/ui_first_paint.mjs [--runs N]
// The interface is served by the gateway binary, started as in the browser tests.
import { createServer } from 'node:http';
import { launch, startBackend } from '../tests/e2e/harness.mjs';

const runsArg = process.argv.indexOf('--runs');
const runs = runsArg > 0 ? Number(process.argv[runsArg + 1]) : 20;

const baselineHTML =
  '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>baseline</title></head>' +
  '<body><main><h1>Log in</h1></main></body></html>';

async function startBaseline() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(baselineHTML);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/`, stop: () => new Promise((r) => server.close(r)) };
}

// Milliseconds from navigation start until a heading is in the document and painted.
async function measure(page, url) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  await page.goto('about:blank');
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForSelector('main h1');
  const ms = await page.evaluate(
    () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0))),
  );
  await cdp.detach();
  return ms;
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: q(0.5), p90: q(0.9) };
};

const backend = await startBackend({ password: 'correct horse battery' });
const baseline = await startBaseline();
const b = await launch();
try {
  const ui = [];
  const base = [];
  await measure(b.page, backend.baseURL + '/');
  for (let i = 0; i < runs; i++) {
    base.push(await measure(b.page, baseline.url));
    ui.push(await measure(b.page, backend.baseURL + '/'));
  }
  const u = stats(ui);
  const s = stats(base);
  console.log(`runs: ${runs}`);
  console.log(`| load | median ms | p90 ms |`);
  console.log(`| --- | --- | --- |`);
  console.log(`| static page with one heading (baseline) | ${s.median.toFixed(0)} | ${s.p90.toFixed(0)} |`);
  console.log(`| web interface, login screen | ${u.median.toFixed(0)} | ${u.p90.toFixed(0)} |`);
  console.log(`ratio of medians: ${(u.median / s.median).toFixed(2)}`);
} finally {
  await b.close();
  await baseline.stop();
  await backend.stop();
}
