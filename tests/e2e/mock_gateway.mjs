// A stand-in for the gateway's web-interface port, for browser tests until the real binary can
// run them: serves web/dist with the gateway's headers and answers /api/ with the gateway's
// request and response shapes, keeping its state in memory. Listens on loopback only.
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { randomBytes } from 'node:crypto';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

// The error texts the gateway sends for codes that have one; others carry the code itself.
const messages = {
  not_found: ['Nicht gefunden.', 'Not found.'],
  invalid_json: ['Die Anfrage ist kein gültiges JSON.', 'The request is not valid JSON.'],
  invalid_receiver: ['Ungültige Empfängernummer.', 'Invalid receiver number.'],
  receiver_missing: ['Die Empfängernummer fehlt.', 'The receiver number is missing.'],
  ambiguous_receiver: [
    'Nummer mehrdeutig: bitte mit + und Ländervorwahl (+49…), 00 (0049…) oder 0 (0151…) angeben.',
    'Ambiguous number: please use + and country code (+49…), 00 (0049…) or 0 (0151…).',
  ],
  body_empty: ['Der Text darf nicht leer sein.', 'The body must not be empty.'],
  body_too_long: ['Der Text ist zu lang (max. 10 SMS-Teile).', 'The body is too long (max. 10 SMS parts).'],
  not_configured: ['Die App ist noch nicht mit vantrel verbunden (API-Key fehlt).', 'The app is not connected to vantrel yet (API key missing).'],
  cloud_unreachable: ['vantrel ist nicht erreichbar und die Warteschlange ist aus.', 'vantrel is unreachable and the queue is off.'],
  internal: ['Interner Fehler.', 'Internal error.'],
};

function langIndex(req) {
  for (const part of (req.headers['accept-language'] ?? '').split(',')) {
    const tag = part.split(';')[0].trim().toLowerCase().split('-')[0];
    if (tag === 'de') return 0;
    if (tag === 'en') return 1;
  }
  return 0;
}

const token = (prefix) => {
  const abc = 'abcdefghijklmnopqrstuvwxyz0123456789';
  return prefix + Array.from(randomBytes(32), (b) => abc[b % abc.length]).join('');
};

export function defaultConfig() {
  return {
    cloud_url: 'https://api.vantrel.example',
    api_key: '',
    auth_mode: 'token',
    local_token: token('nas_'),
    allow_cidrs: null,
    allow_hosts: null,
    queue_mode: 'hours',
    queue_hours: 24,
    rest_port: 3456,
    rest_enabled: true,
    get_enabled: true,
    smtp_port: 2525,
    smtp_enabled: false,
    smtp_allow_from: null,
    smtp_body_mode: 'both',
    mqtt: { enabled: false, broker: '', user: '', pass: '', topic_prefix: 'vantrel' },
    dsm_enabled: false,
    dsm_receiver: '',
    dsm_token: token('dsm_'),
  };
}

/** Receiver normalisation close enough to the gateway's for the interface's purposes. */
function normalizeReceiver(raw) {
  const t = String(raw ?? '').trim();
  if (!t) return { code: 'receiver_missing' };
  const bare = t.replace(/[\s().\/-]/g, '');
  if (/^[1-9]\d*$/.test(bare)) return { code: 'ambiguous_receiver' };
  let n = bare.startsWith('00') ? '+' + bare.slice(2) : bare.startsWith('0') ? '+49' + bare.slice(1) : bare;
  if (!/^\+[1-9]\d{7,14}$/.test(n)) return { code: 'invalid_receiver' };
  return { number: n };
}

function seedMessages(count) {
  const statuses = [
    ['delivered', null], ['sent', null], ['queued', null], ['queued_local', null], ['failed', 'cloud_rejected'],
    ['expired', null], ['expired', 'local_queue_expired'], ['queued_local', 'send_unknown'], ['canceled', null], ['scheduled', null],
  ];
  const sources = ['rest', 'get', 'smtp', 'mqtt', 'dsm', 'ui'];
  const out = [];
  const base = Date.parse('2024-05-01T08:00:00.000Z');
  for (let i = 1; i <= count; i++) {
    const [status, code] = statuses[i % statuses.length];
    const at = new Date(base + i * 600_000).toISOString();
    out.push({
      id: String(i),
      cloud_id: status === 'queued_local' ? null : `msg_${(1000 + i).toString(36)}`,
      receiver: `+49171${String(2345600 + i)}`,
      status,
      segments: i % 7 === 0 ? 2 : 1,
      encoding: i % 5 === 0 ? 'ucs2' : 'gsm7',
      price: status === 'queued_local' ? null : '0.075',
      error_code: code,
      note: i % 9 === 0 ? 'truncated_10_parts' : null,
      source: sources[i % sources.length],
      created_at: at,
      updated_at: at,
      expires_at: status === 'queued_local' ? new Date(base + i * 600_000 + 86_400_000).toISOString() : null,
      body: i % 4 === 0 ? `Backup auf NAS ${i} fehlgeschlagen` : `Disk ${i} almost full on nas`,
    });
  }
  return out.reverse();
}

/** Can a listener be opened on the port? Mirrors the gateway's bind-before-switch rule. */
function portFree(port) {
  return new Promise((resolve) => {
    const s = createTcpServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

const lockedPaths = (locked) => Object.keys(locked);
const pathGet = (obj, path) => path.split('.').reduce((o, k) => (o && typeof o === 'object' ? o[k] : undefined), obj);

export async function startMockGateway(opts = {}) {
  const dist = opts.dist;
  const s = {
    version: '1.4.0',
    password: opts.password ?? null,
    setupCode: opts.setupCode ?? 'K7QM-2XPD-9WTR',
    codeRequired: opts.setupCodeRequired ?? true,
    passwordLocked: !!opts.passwordLocked,
    locked: opts.locked ?? {},
    config: { ...defaultConfig(), ...(opts.config ?? {}) },
    cloudUp: opts.cloudUp ?? true,
    mqttConnected: false,
    messages: seedMessages(opts.messages ?? 0),
    sessions: new Map(),
    requests: [],
  };
  for (const [path, value] of Object.entries(opts.lockedValues ?? {})) {
    const keys = path.split('.');
    if (keys.length === 2) s.config[keys[0]][keys[1]] = value;
    else s.config[path] = value;
  }

  const configured = () => !!(s.config.cloud_url && s.config.api_key);
  const cloudError = () => (!configured() ? 'not_configured' : !s.cloudUp ? 'cloud_unreachable' : s.config.api_key === 'bad-key-0000' ? 'cloud_unauthorized' : null);

  function view(c) {
    const { api_key, mqtt, ...rest } = c;
    const { pass, ...m } = mqtt;
    return {
      ...rest,
      api_key_set: api_key !== '',
      api_key_hint: api_key.length >= 8 ? api_key.slice(-4) : '',
      mqtt: { ...m, pass_set: pass !== '' },
    };
  }

  function status() {
    const err = cloudError();
    const c = s.config;
    const addr = `[::]:${c.rest_port}`;
    return {
      version: s.version,
      configured: configured(),
      cloud: { url: c.cloud_url, connected: err === null, error: err },
      account: err === null
        ? { plan: 'Starter', mode: 'live', included_total: 100, included_left: 83, balance: '12.40', spend_limit: '50.00', spent: '3.10', daily_limit: 500, daily_left: 488 }
        : null,
      queue: {
        mode: c.queue_mode,
        hours: c.queue_hours,
        queued_local: s.messages.filter((m) => m.status === 'queued_local').length,
        open_cloud: s.messages.filter((m) => m.cloud_id && ['queued', 'scheduled', 'dispatched'].includes(m.status)).length,
      },
      auth_mode: c.auth_mode,
      interfaces: [
        { name: 'rest', enabled: c.rest_enabled, port: c.rest_port, addr, running: c.rest_enabled },
        { name: 'get', enabled: c.get_enabled, port: c.rest_port, addr, running: c.get_enabled },
        c.smtp_enabled
          ? { name: 'smtp', enabled: true, port: c.smtp_port, addr: `[::]:${c.smtp_port}`, running: true }
          : { name: 'smtp', enabled: false, port: c.smtp_port, running: false },
        c.mqtt.enabled && !c.mqtt.broker
          ? { name: 'mqtt', enabled: true, running: false, error: 'no broker configured' }
          : { name: 'mqtt', enabled: c.mqtt.enabled, running: c.mqtt.enabled && s.mqttConnected },
      ],
      restart_required: false,
    };
  }

  function send(res, code, body, headers = {}) {
    res.writeHead(code, { 'Content-Type': 'application/json; charset=utf-8', ...headers });
    res.end(JSON.stringify(body) + '\n');
  }
  function fail(req, res, code, err, extra = {}, message) {
    const m = message ?? messages[err]?.[langIndex(req)] ?? err;
    send(res, code, { error: { code: err, message: m, ...extra } });
  }
  function cookieOf(req) {
    const m = /(?:^|;\s*)vantrel_session=([^;]+)/.exec(req.headers.cookie ?? '');
    return m ? m[1] : '';
  }
  function startSession(res) {
    const id = randomBytes(32).toString('base64url');
    const csrf = randomBytes(32).toString('base64url');
    s.sessions.set(id, csrf);
    send(res, 200, { ok: true, csrf }, { 'Set-Cookie': `vantrel_session=${id}; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict` });
  }
  async function body(req) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString('utf8');
    try {
      return { ok: true, value: text ? JSON.parse(text) : null };
    } catch {
      return { ok: false };
    }
  }

  async function auth(req, res, path) {
    if (path === '/api/auth/state' && req.method === 'GET') {
      const sid = cookieOf(req);
      const logged = s.sessions.has(sid);
      const out = { version: s.version, setup_required: s.password === null, logged_in: logged, password_locked: s.passwordLocked };
      if (s.password === null) out.setup_code_required = s.codeRequired;
      if (logged) Object.assign(out, { csrf: s.sessions.get(sid), locked: s.locked });
      return send(res, 200, out);
    }
    if (req.method !== 'POST') return fail(req, res, 404, 'not_found');
    if ((req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase() !== 'application/json') {
      return fail(req, res, 415, 'unsupported_media_type');
    }
    const b = await body(req);
    if (!b.ok) return fail(req, res, 400, 'invalid_json');
    const v = b.value ?? {};
    if (path === '/api/auth/setup') {
      if (s.password !== null) return fail(req, res, 409, 'already_set_up');
      const norm = (x) => String(x ?? '').trim().replace(/[- ]/g, '').toUpperCase();
      if (s.codeRequired && norm(v.code) !== norm(s.setupCode)) return fail(req, res, 403, 'setup_code');
      if (String(v.password ?? '').length < 10) return fail(req, res, 422, 'weak_password');
      s.password = v.password;
      return startSession(res);
    }
    if (path === '/api/auth/login') {
      if (s.password === null) return fail(req, res, 409, 'setup_required');
      if (v.password !== s.password) return fail(req, res, 401, 'wrong_password');
      return startSession(res);
    }
    const sid = cookieOf(req);
    if (!s.sessions.has(sid)) return fail(req, res, 401, 'login_required');
    if (req.headers['x-csrf-token'] !== s.sessions.get(sid)) return fail(req, res, 403, 'csrf');
    if (path === '/api/auth/logout') {
      s.sessions.delete(sid);
      return send(res, 200, { ok: true }, { 'Set-Cookie': 'vantrel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict' });
    }
    if (path === '/api/auth/password') {
      if (s.passwordLocked) return fail(req, res, 409, 'locked');
      if (v.current !== s.password) return fail(req, res, 403, 'wrong_password');
      if (String(v.new ?? '').length < 10) return fail(req, res, 422, 'weak_password');
      s.password = v.new;
      for (const k of [...s.sessions.keys()]) if (k !== sid) s.sessions.delete(k);
      return send(res, 200, { ok: true });
    }
    return fail(req, res, 404, 'not_found');
  }

  function lockedError(req, res, key) {
    const env = s.locked[key] ?? '';
    fail(req, res, 409, 'locked', { field: key, env }, 'set by environment variable ' + env);
  }

  async function putConfig(req, res) {
    const b = await body(req);
    if (!b.ok || typeof b.value !== 'object' || b.value === null || Array.isArray(b.value)) return fail(req, res, 400, 'invalid_json');
    const v = b.value;
    for (const key of lockedPaths(s.locked)) {
      const sent = pathGet(v, key);
      if (sent !== undefined && JSON.stringify(sent) !== JSON.stringify(pathGet(s.config, key))) return lockedError(req, res, key);
    }
    const old = s.config;
    const n = { ...structuredClone(old), ...v, mqtt: { ...old.mqtt, ...(v.mqtt ?? {}) } };
    n.local_token = old.local_token;
    n.dsm_token = old.dsm_token;
    if ('dsm_receiver' in v) {
      n.dsm_receiver = String(n.dsm_receiver ?? '').trim();
      if (n.dsm_receiver) {
        const r = normalizeReceiver(n.dsm_receiver);
        if (r.code) return fail(req, res, 422, r.code, { field: 'dsm_receiver' }, 'invalid dsm_receiver');
        n.dsm_receiver = r.number;
      }
    }
    if (n.dsm_enabled && !n.dsm_receiver) {
      return fail(req, res, 422, 'receiver_missing', { field: 'dsm_receiver' }, 'dsm_enabled needs dsm_receiver');
    }
    n.api_key = String(n.api_key ?? '').trim();
    n.cloud_url = String(n.cloud_url ?? '').trim().replace(/\/+$/, '');
    let cleared = false;
    if (n.cloud_url !== old.cloud_url && !('api_key' in v) && old.api_key) {
      n.api_key = '';
      cleared = true;
    }
    const invalid = (m) => fail(req, res, 422, 'invalid_config', {}, m);
    if (!/^https:\/\/[^/]+|^http:\/\/(localhost|127\.)/i.test(n.cloud_url)) return invalid('cloud_url must be an https URL (http only for loopback)');
    if (!['token', 'lan_open', 'ip_allowlist'].includes(n.auth_mode)) return invalid(`unknown auth_mode "${n.auth_mode}"`);
    if (!['off', 'unlimited', 'hours'].includes(n.queue_mode)) return invalid(`unknown queue_mode "${n.queue_mode}"`);
    if (n.queue_mode === 'hours' && !(n.queue_hours >= 1)) return invalid('queue_hours must be at least 1');
    const okPort = (p) => Number.isInteger(p) && p >= 1024 && p <= 65535;
    if (!okPort(n.rest_port) || !okPort(n.smtp_port)) return invalid('ports must be between 1024 and 65535');
    if (n.rest_port === n.smtp_port) return invalid('rest_port and smtp_port must differ');
    const binds = [];
    if (n.rest_port !== old.rest_port) binds.push(['rest', n.rest_port]);
    if (n.smtp_enabled && (n.smtp_port !== old.smtp_port || !old.smtp_enabled)) binds.push(['smtp', n.smtp_port]);
    for (const [name, port] of binds) {
      if (!(await portFree(port))) {
        return fail(req, res, 409, 'port_in_use', { interface: name, port },
          `${name}: port ${port} is not available: listen tcp :${port}: bind: address already in use`);
      }
    }
    s.config = n;
    s.mqttConnected = false;
    send(res, 200, { config: view(n), api_key_cleared: cleared });
  }

  async function control(req, res, path, url) {
    const sid = cookieOf(req);
    if (!s.sessions.has(sid)) return fail(req, res, 401, 'login_required');
    if (req.method !== 'GET' && req.method !== 'HEAD' && req.headers['x-csrf-token'] !== s.sessions.get(sid)) {
      return fail(req, res, 403, 'csrf');
    }
    const route = `${req.method} ${path}`;
    s.requests.push({ route, query: url.search });
    switch (route) {
      case 'GET /status':
        return send(res, 200, status());
      case 'GET /config':
        return send(res, 200, { config: view(s.config) });
      case 'PUT /config':
        return putConfig(req, res);
      case 'POST /token/rotate':
        if ('local_token' in s.locked) return lockedError(req, res, 'local_token');
        s.config.local_token = token('nas_');
        return send(res, 200, { local_token: s.config.local_token });
      case 'POST /dsm/rotate':
        s.config.dsm_token = token('dsm_');
        return send(res, 200, { dsm_token: s.config.dsm_token });
      case 'GET /environment':
        return send(res, 200, {
          hostname: 'nas',
          addresses: [
            { ip: '192.168.1.20', prefix: '192.168.1.0/24', iface: 'eth0', v6: false, lan: true },
            { ip: 'fd00::20', prefix: 'fd00::/64', iface: 'eth0', v6: true, lan: true },
          ],
          preferred: '192.168.1.20',
        });
      case 'GET /messages': {
        const st = url.searchParams.get('status') ?? '';
        const list = st ? st.split(',') : [];
        if (list.some((p) => !/^[a-z_]{1,32}$/.test(p))) return fail(req, res, 400, 'invalid_status', {}, 'invalid status filter');
        const q = (url.searchParams.get('q') ?? '').slice(0, 200).trim().toLowerCase();
        let page = parseInt(url.searchParams.get('page') ?? '1', 10);
        if (!(page > 0)) page = 1;
        const hits = s.messages.filter(
          (m) => (!list.length || list.includes(m.status)) && (!q || m.receiver.toLowerCase().includes(q) || m.body.toLowerCase().includes(q)),
        );
        return send(res, 200, { data: hits.slice((page - 1) * 50, page * 50), page, per_page: 50, total: hits.length });
      }
      case 'POST /send':
      case 'POST /estimate': {
        const b = await body(req);
        if (!b.ok) return fail(req, res, 400, 'invalid_json');
        const v = b.value ?? {};
        let receiver = '';
        if (route === 'POST /send' || v.receiver) {
          const r = normalizeReceiver(v.receiver);
          if (r.code) return fail(req, res, 422, r.code);
          receiver = r.number;
        }
        const text = String(v.body ?? '');
        const segments = Math.max(1, Math.ceil(text.length / 153));
        if (route === 'POST /estimate') {
          if (!configured()) return fail(req, res, 503, 'not_configured');
          if (!s.cloudUp) return fail(req, res, 503, 'cloud_unreachable');
          return send(res, 200, { encoding: 'gsm7', segments, price: (0.075 * segments).toFixed(3), allowed: true });
        }
        if (!text) return fail(req, res, 422, 'body_empty');
        if (text.length > 1530) return fail(req, res, 422, 'body_too_long');
        if (!configured()) return fail(req, res, 503, 'not_configured');
        if (!s.cloudUp && s.config.queue_mode === 'off') return fail(req, res, 503, 'cloud_unreachable');
        const now = new Date().toISOString();
        const id = String(Math.max(0, ...s.messages.map((m) => Number(m.id))) + 1);
        const m = {
          id, cloud_id: s.cloudUp ? `msg_${id}` : null, receiver, status: s.cloudUp ? 'queued' : 'queued_local',
          segments, encoding: 'gsm7', price: s.cloudUp ? '0.075' : null, error_code: null, note: null, source: 'ui',
          created_at: now, updated_at: now, expires_at: null, body: text,
        };
        s.messages.unshift(m);
        return send(res, 202, m);
      }
      case 'POST /selftest': {
        const b = await body(req);
        const input = b.value?.input;
        const c = s.config;
        const mask = (tk) => tk.slice(0, 4) + '…' + tk.slice(-4);
        const http = (enabled, request, expected, response) =>
          enabled ? { input, ok: true, code: 'ok', request, http_status: expected, response } : { input, ok: false, code: 'disabled' };
        const bearer = c.auth_mode === 'token' ? `Authorization: Bearer ${mask(c.local_token)}\n` : '';
        switch (input) {
          case 'rest':
            return send(res, 200, http(c.rest_enabled, `POST /api/sms/send\nContent-Type: application/json\n${bearer}\n{"receiver":"","body":""}`, 422,
              '{"error":{"code":"invalid_receiver","message":"Invalid receiver number."}}'));
          case 'get':
            return send(res, 200, http(c.get_enabled, `GET /send?${c.auth_mode === 'token' ? `token=${mask(c.local_token)}&` : ''}to=&text=`, 422,
              '{"error":{"code":"invalid_receiver","message":"Invalid receiver number."}}'));
          case 'webhook':
          case 'dsm':
            return send(res, 200, http(c.dsm_enabled, `GET /${input}?key=${mask(c.dsm_token)}&text=`, 400, 'body_empty'));
          case 'smtp':
            return send(res, 200, c.smtp_enabled
              ? { input, ok: true, code: 'ok', request: `TCP 127.0.0.1:${c.smtp_port}\nQUIT`, response: '220 nas ESMTP vantrel Bridge' }
              : { input, ok: false, code: 'disabled' });
          case 'mqtt':
            if (!c.mqtt.enabled) return send(res, 200, { input, ok: false, code: 'disabled' });
            return send(res, 200, { input, ok: false, code: c.mqtt.broker ? 'not_connected' : 'no_broker', request: `CONNECT ${c.mqtt.broker}` });
          default:
            return fail(req, res, 400, 'invalid_input');
        }
      }
      default:
        return fail(req, res, 404, 'not_found');
    }
  }

  async function serveStatic(req, res, path) {
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD', 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('method not allowed');
    }
    let rel = normalize('/' + path).replace(/^\/+/, '') || 'index.html';
    let file = join(dist, rel);
    let info = await stat(file).catch(() => null);
    if (!info || info.isDirectory()) {
      if (info?.isDirectory()) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        return res.end('404 page not found');
      }
      rel = 'index.html';
      file = join(dist, rel);
    }
    const data = await readFile(file).catch(() => null);
    if (!data) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('404 page not found');
    }
    res.writeHead(200, {
      'Content-Type': types[extname(rel)] ?? 'application/octet-stream',
      'Cache-Control': rel.startsWith('assets/') ? 'public, max-age=31536000, immutable' : 'no-cache',
    });
    res.end(req.method === 'HEAD' ? undefined : data);
  }

  const server = createServer(async (req, res) => {
    res.setHeader('X-Content-Type-Options', 'nosniff');
    res.setHeader('X-Frame-Options', 'DENY');
    res.setHeader('Referrer-Policy', 'no-referrer');
    res.setHeader('Cross-Origin-Opener-Policy', 'same-origin');
    res.setHeader('Content-Security-Policy', CSP);
    const url = new URL(req.url, 'http://localhost');
    const path = url.pathname;
    try {
      if (path.startsWith('/api/')) {
        res.setHeader('Cache-Control', 'no-store');
        const site = (req.headers['sec-fetch-site'] ?? '').toLowerCase();
        if (req.method !== 'GET' && req.method !== 'HEAD' && (site === 'cross-site' || site === 'same-site')) {
          return fail(req, res, 403, 'cross_site');
        }
        if (path === '/api/health' && req.method === 'GET') return send(res, 200, { status: 'ok', version: s.version });
        if (path.startsWith('/api/auth/')) return await auth(req, res, path);
        if (path.startsWith('/api/control/')) return await control(req, res, path.slice('/api/control'.length), url);
        return fail(req, res, 404, 'not_found');
      }
      return await serveStatic(req, res, path);
    } catch (e) {
      fail(req, res, 500, 'internal');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    state: s,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
