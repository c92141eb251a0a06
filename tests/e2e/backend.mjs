// The backend of the browser tests: the real gateway binary (build/vantrel-bridge) and the cloud
// simulator (build/tools/cloudsim/cloudsim) as child processes on loopback, with a throw-away
// data directory. Starting states are made through the gateway's own API, its environment
// variables and the simulator's admin routes; both children are stopped by `stop`, and on any
// failure while starting.
import { spawn, execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

const binaries = (root) => ({
  gateway: join(root, 'build', 'vantrel-bridge'),
  sim: join(root, 'build', 'tools', 'cloudsim', 'cloudsim'),
});

/** A loopback port that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Children still running when node ends (a crashed test, or the runner cancelling the file)
// are killed rather than left behind.
const live = new Set();
const dirs = new Set();
const killAll = () => {
  for (const c of live) c.kill('SIGKILL');
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
};
process.on('exit', killAll);
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, () => {
    killAll();
    process.exit(128 + (sig === 'SIGINT' ? 2 : 15));
  });
}

/** A child process whose output is kept; `waitFor` resolves with the first match of a pattern. */
function child(cmd, args, env) {
  const p = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  live.add(p);
  let out = '';
  const waiters = new Set();
  const exited = new Promise((resolve) => p.once('exit', (code, sig) => resolve(code ?? sig)));
  exited.then(() => live.delete(p));
  const feed = (d) => {
    out += d;
    for (const w of waiters) w();
  };
  p.stdout.setEncoding('utf8').on('data', feed);
  p.stderr.setEncoding('utf8').on('data', feed);
  return {
    output: () => out,
    waitFor(re, ms = 20_000) {
      return new Promise((resolve, reject) => {
        const done = (f) => {
          waiters.delete(check);
          clearTimeout(timer);
          f();
        };
        const check = () => {
          const m = re.exec(out);
          if (m) done(() => resolve(m));
        };
        const timer = setTimeout(() => done(() => reject(new Error(`${cmd}: no ${re} within ${ms} ms:\n${out.slice(-2000)}`))), ms);
        waiters.add(check);
        exited.then((code) => done(() => reject(new Error(`${cmd} exited (${code}) before ${re}:\n${out.slice(-2000)}`))));
        check();
      });
    },
    /** SIGINT (or `sig`), then SIGKILL if it has not ended within `ms`. */
    async stop(sig = 'SIGINT', ms = 30_000) {
      if (p.exitCode !== null || p.signalCode !== null) return;
      p.kill(sig);
      const timer = setTimeout(() => p.kill('SIGKILL'), ms);
      await exited;
      clearTimeout(timer);
    },
  };
}

/** Polls `fn` until it returns a truthy value. */
export async function until(fn, what, ms = 45_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** A minimal client of the web-interface port: cookie and CSRF token of one login. */
function uiClient(base) {
  let cookie = '';
  let csrf = '';
  async function call(method, path, body) {
    const headers = { Cookie: cookie };
    if (csrf) headers['X-CSRF-Token'] = csrf;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const res = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    const json = text ? JSON.parse(text) : null;
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    const set = res.headers.get('set-cookie');
    if (set) cookie = set.split(';')[0];
    if (json?.csrf) csrf = json.csrf;
    return json;
  }
  return { call };
}

// Seeded messages: numbers, texts and cloud statuses in a fixed pattern, so that search and
// filters have something to find. Index i (1-based) gets pattern[i % 10]; null keeps the
// simulator's schedule.
const pattern = [null, null, ['failed', 'undeliverable'], null, ['expired', 'undeliverable'], null, ['canceled', ''], null, ['failed', 'blocked'], null];
const seeded = (i) => ({
  receiver: `+49171${2345600 + i}`,
  body: i % 4 === 0 ? `Backup auf NAS ${i} fehlgeschlagen` : `Disk ${i} almost full on nas`,
});

/**
 * Starts the simulator and the gateway. opts:
 *  password      admin password set through the setup (none: the setup screen shows)
 *  apiKey        the simulator's key; stored as the gateway's api_key when `configured`
 *  configured    store cloud_url and api_key (the cloud URL is stored in every case)
 *  config        further settings to store (unlocked), e.g. { smtp_enabled: true }
 *  messages      messages to send through the REST API first
 *  queuedLocal   messages sent while the cloud refuses sends; the refusal stays until
 *                setCloudReachable(true)
 *  env           VANTREL_* variables that preset and lock settings
 */
export async function startGatewayWithSim(root, opts = {}) {
  const bin = binaries(root);
  const dir = await mkdtemp(join(tmpdir(), 'vantrel-e2e-data-'));
  dirs.add(dir);
  const apiKey = opts.apiKey ?? 'vk-live-abcdefgh';
  const children = [];
  const cleanup = async () => {
    for (const c of children.reverse()) await c.stop(c.signal);
    children.length = 0;
    await rm(dir, { recursive: true, force: true });
    dirs.delete(dir);
  };
  try {
    // Messages stay "sent" until the test moves them, and every part costs.
    const sim = child(bin.sim, [`--api-key=${apiKey}`, '--included=0', '--final-ms=3600000'], process.env);
    sim.signal = 'SIGTERM';
    children.push(sim);
    const cloudURL = (await sim.waitFor(/listening on (http:\/\/\S+)/))[1];
    const admin = (await sim.waitFor(/admin on (http:\/\/\S+)/))[1];
    const simAdmin = async (method, path, body) => {
      const res = await fetch(admin + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
      if (!res.ok) throw new Error(`cloudsim ${method} ${path}: ${res.status} ${await res.text()}`);
    };

    const uiPort = await freePort();
    const ports = { ui: uiPort, rest: await freePort(), smtp: await freePort() };
    const base = {};
    for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('VANTREL_')) base[k] = v;
    Object.assign(base, {
      VANTREL_DATA_DIR: dir,
      VANTREL_UI_HOST: '127.0.0.1',
      VANTREL_UI_PORT: String(uiPort),
      // The setup asks for the code even from this machine, as it does in a container.
      VANTREL_IN_CONTAINER: 'true',
      ...(opts.env ?? {}),
    });
    const start = async (env) => {
      const gw = child(bin.gateway, ['run'], env);
      children.push(gw);
      await gw.waitFor(/msg="vantrel bridge started"/);
      return gw;
    };
    const baseURL = `http://127.0.0.1:${uiPort}`;

    // First start: the settings to store come as variables (so they are written to the
    // database), the password and the messages through the API.
    const preset = { VANTREL_CLOUD_URL: cloudURL, VANTREL_REST_PORT: String(ports.rest), VANTREL_SMTP_PORT: String(ports.smtp) };
    if (opts.configured) preset.VANTREL_API_KEY = apiKey;
    let gw = await start({ ...base, ...preset, ...(opts.env ?? {}) });
    let setupCode = (await gw.waitFor(/setup_code=([A-Z0-9-]+)/))[1];
    const ui = uiClient(baseURL);
    let moved = 0;
    if (opts.password) {
      await ui.call('POST', '/api/auth/setup', { password: opts.password, code: setupCode });
      if (opts.config) await ui.call('PUT', '/api/control/config', opts.config);
      const { config } = await ui.call('GET', '/api/control/config');
      const send = async (i) => {
        const r = await fetch(`http://127.0.0.1:${ports.rest}/api/sms/send`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${config.local_token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(seeded(i)),
        });
        if (r.status !== 202) throw new Error(`seed send ${i}: ${r.status} ${await r.text()}`);
        return r.json();
      };
      const n = opts.messages ?? 0;
      for (let i = 1; i <= n; i++) {
        const m = await send(i);
        const st = pattern[i % pattern.length];
        if (st) await simAdmin('POST', `/_sim/messages/${m.cloud_id}/status`, { status: st[0], error_code: st[1] });
        if (st) moved++;
      }
      if (opts.queuedLocal) {
        await simAdmin('POST', '/_sim/fault', { kind: 'status', status: 503, route: 'send' });
        for (let i = n + 1; i <= n + opts.queuedLocal; i++) await send(i);
      }
    } else if (opts.config) {
      throw new Error('startBackend: config needs a password');
    }
    await gw.stop();
    children.pop();

    // Second start: only the locking variables remain; the first sync fetches the statuses.
    gw = await start(base);
    if (!opts.password) setupCode = (await gw.waitFor(/setup_code=([A-Z0-9-]+)/))[1];
    else await ui.call('POST', '/api/auth/login', { password: opts.password });

    const db = join(dir, 'vantrel.db');
    const messages = async () => {
      const out = [];
      for (let page = 1; ; page++) {
        const r = await ui.call('GET', `/api/control/messages?page=${page}`);
        out.push(...r.data);
        if (page * r.per_page >= r.total) return out;
      }
    };
    if (moved) {
      // The first sync brings in the statuses set above.
      const final = ['failed', 'expired', 'canceled'];
      await until(async () => (await messages()).filter((m) => final.includes(m.status)).length >= moved, 'the first sync');
    }
    return {
      baseURL,
      cloudURL,
      setupCode,
      ports,
      stop: cleanup,
      /** The stored configuration, secrets included (read from the database). */
      config: async () => {
        const { stdout } = await run('sqlite3', ['-readonly', db, "SELECT value FROM kv WHERE key = 'config'"]);
        return JSON.parse(stdout);
      },
      /** Stops the gateway (the simulator keeps running), as a crash or shutdown would. */
      stopGateway: () => gw.stop(),
      passwordSet: async () => !(await (await fetch(baseURL + '/api/auth/state')).json()).setup_required,
      /** Stored messages, newest first. */
      messages,
      /** Up: the simulator answers again; down: it refuses connections. */
      setCloudReachable: (up) => (up ? simAdmin('DELETE', '/_sim/fault') : simAdmin('POST', '/_sim/fault', { kind: 'refuse' })),
      /** The cloud reports a new status for a stored message; resolves once the gateway's sync
       *  has taken it over. */
      setStatus: async (id, status, errorCode = '') => {
        const m = (await messages()).find((x) => String(x.id) === String(id));
        await simAdmin('POST', `/_sim/messages/${m.cloud_id}/status`, { status, error_code: errorCode });
        await until(async () => (await messages()).find((x) => String(x.id) === String(id))?.status === status, `status ${status} of ${id}`);
      },
    };
  } catch (e) {
    await cleanup();
    throw e;
  }
}
