// Start-up helpers for the browser tests: the backend the interface talks to (the real gateway
// and the cloud simulator, see backend.mjs), a headless Chromium on a throw-away profile,
// screenshots and the accessibility check.
import { mkdtemp, mkdir, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startGatewayWithSim } from './backend.mjs';

export { freePort } from './backend.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const require = createRequire(join(root, 'web', 'package.json'));
const { chromium } = require('playwright-core');
const axeSource = require('axe-core').source;

export const shotDir = join(here, 'screenshots');

/** Starts the backend; `opts` describes the gateway's starting state (see backend.mjs). The
 *  returned hooks read and steer it from outside the browser. */
export function startBackend(opts = {}) {
  return startGatewayWithSim(root, opts);
}

/** Records the interface's API requests as the browser sends them. */
export function recordRequests(page) {
  const log = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) log.push({ method: r.method(), path: u.pathname, params: u.searchParams });
  });
  return log;
}

const flags = [
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  '--disable-features=Translate,OptimizationHints,MediaRouter',
  '--disable-gpu',
];

/** A persistent context on a fresh temporary profile; `close` removes the profile. */
export async function launch({ locale = 'en-GB', width = 1280, height = 860, colorScheme = 'light' } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'vantrel-e2e-'));
  const args = [...flags];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args,
    locale,
    colorScheme,
    viewport: { width, height },
    reducedMotion: 'reduce',
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  return {
    context,
    page,
    problems,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export async function shot(page, name) {
  await mkdir(shotDir, { recursive: true });
  await page.screenshot({ path: join(shotDir, `${name}.png`), fullPage: true });
}

/** Serious and critical findings of axe-core on the current page. */
export async function axe(page) {
  // Evaluated through the debugging protocol: the page's policy forbids inline scripts.
  await page.evaluate(axeSource);
  const res = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  });
  return res.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

/** Logs in through the form (the backend must have a password). */
export async function login(page, baseURL, password) {
  await page.goto(baseURL + '/');
  await page.getByLabel(/^(Password|Passwort)$/).fill(password);
  await page.getByRole('button', { name: /^(Log in|Anmelden)$/ }).click();
  await page.waitForSelector('nav.nav, .wizard');
}
