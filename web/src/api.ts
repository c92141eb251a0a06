// Every request of the interface goes through `request`: language header, JSON body, the CSRF
// token (held in memory only, never stored), same-origin credentials and no caching.
import { lang } from './i18n/i18n';

export interface AuthState {
  version: string;
  setup_required: boolean;
  logged_in: boolean;
  password_locked: boolean;
  setup_code_required?: boolean;
  csrf?: string;
  locked?: Record<string, string>;
}

export interface MQTTView {
  enabled: boolean;
  broker: string;
  user: string;
  pass_set: boolean;
  topic_prefix: string;
}

export interface ConfigView {
  cloud_url: string;
  api_key_set: boolean;
  api_key_hint: string;
  auth_mode: string;
  local_token: string;
  allow_cidrs: string[] | null;
  allow_hosts: string[] | null;
  queue_mode: string;
  queue_hours: number;
  rest_port: number;
  rest_enabled: boolean;
  get_enabled: boolean;
  smtp_port: number;
  smtp_enabled: boolean;
  smtp_allow_from: string[] | null;
  smtp_body_mode: string;
  mqtt: MQTTView;
  dsm_enabled: boolean;
  dsm_receiver: string;
  dsm_token: string;
}

export interface Account {
  plan: string;
  mode: string;
  included_total: number;
  included_left: number;
  balance: string;
  spend_limit: string;
  spent: string;
  daily_limit: number;
  daily_left: number;
}

export interface IfaceStatus {
  name: string;
  enabled: boolean;
  port?: number;
  addr?: string;
  running: boolean;
  error?: string;
}

export interface Status {
  version: string;
  configured: boolean;
  cloud: { url: string; connected: boolean; error: string | null };
  account: Account | null;
  queue: { mode: string; hours: number; queued_local: number; open_cloud: number };
  auth_mode: string;
  interfaces: IfaceStatus[];
  restart_required: boolean;
}

export interface Message {
  id: string;
  cloud_id: string | null;
  receiver: string;
  status: string;
  segments: number;
  encoding: string;
  price: string | null;
  error_code: string | null;
  note: string | null;
  source: string;
  created_at: string;
  updated_at: string;
  expires_at: string | null;
  idempotency_key?: string;
  body: string;
}

export interface MessagePage {
  data: Message[];
  page: number;
  per_page: number;
  total: number;
}

export interface Estimate {
  encoding: string;
  segments: number;
  price: string;
  allowed: boolean;
  code?: string;
}

export interface Address {
  ip: string;
  prefix: string;
  iface: string;
  v6: boolean;
  lan: boolean;
}

export interface Environment {
  hostname: string;
  addresses: Address[];
  preferred: string;
}

export interface SelfTest {
  input: string;
  ok: boolean;
  code: string;
  request?: string;
  http_status?: number;
  response?: string;
}

/** A failed request: status 0 with code "network" when the server was not reached, or
 *  "timeout" when it did not answer in time. `retryAfter` is the wait in seconds that a
 *  refusal asked for, when it named one. */
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly details: Record<string, unknown> = {},
    readonly retryAfter: number | null = null,
  ) {
    super(message);
  }
}

// Well above the longest wait of the server (a send waits about 10 s for the cloud), so that
// only a bridge or proxy that has stopped answering runs into it.
export const requestTimeoutMs = 30_000;

let csrf = '';
let onLoginRequired: () => void = () => {};

export function setCsrf(token: string | undefined): void {
  csrf = token ?? '';
}

/** Called when any answer says the session is gone, so the login form comes back. */
export function setLoginRequiredHandler(fn: () => void): void {
  onLoginRequired = fn;
}

type Query = Record<string, string | number | undefined>;

export async function request<T>(method: string, path: string, body?: unknown, query?: Query): Promise<T> {
  let url = path;
  if (query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) {
      if (v !== undefined && v !== '') q.set(k, String(v));
    }
    const s = q.toString();
    if (s) url += '?' + s;
  }
  const headers: Record<string, string> = { 'Accept-Language': lang() };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (method !== 'GET' && csrf) headers['X-CSRF-Token'] = csrf;
  // One time limit for the whole exchange, body included: a request that hangs would keep
  // its button busy for ever.
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), requestTimeoutMs);
  const failed = (e: unknown) =>
    abort.signal.aborted
      ? new ApiError(0, 'timeout', 'no answer within ' + requestTimeoutMs / 1000 + ' s')
      : new ApiError(0, 'network', e instanceof Error ? e.message : String(e));
  try {
    let res: Response;
    let text: string;
    try {
      res = await fetch(url, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: 'same-origin',
        cache: 'no-store',
        signal: abort.signal,
      });
      text = await res.text();
    } catch (e) {
      throw failed(e);
    }
    let data: unknown = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = null;
    }
    if (res.status >= 200 && res.status < 300) return data as T;
    throw toError(res.status, data, retryAfter(res.headers.get('Retry-After')));
  } finally {
    clearTimeout(timer);
  }
}

/** Seconds from a Retry-After header; null when absent or not a number of seconds (the
 *  bridge never sends the date form, which then reads as "later"). */
export function retryAfter(value: string | null): number | null {
  const v = value?.trim() ?? '';
  return /^\d+$/.test(v) ? Number(v) : null;
}

/** The error of a non-2xx answer: the code and message of its error body, else "internal". */
export function toError(status: number, data: unknown, wait: number | null = null): ApiError {
  const err = (data as { error?: Record<string, unknown> } | null)?.error;
  const code = typeof err?.code === 'string' && err.code ? err.code : 'internal';
  const message = typeof err?.message === 'string' ? err.message : '';
  const { code: _c, message: _m, ...details } = err ?? {};
  const e = new ApiError(status, code, message, details, wait);
  if (status === 401 && code === 'login_required') onLoginRequired();
  return e;
}

const control = (p: string) => '/api/control' + p;

export const api = {
  state: () => request<AuthState>('GET', '/api/auth/state'),
  setup: (password: string, code: string) =>
    request<{ ok: boolean; csrf: string }>('POST', '/api/auth/setup', { password, code }),
  login: (password: string) => request<{ ok: boolean; csrf: string }>('POST', '/api/auth/login', { password }),
  logout: () => request<{ ok: boolean }>('POST', '/api/auth/logout', {}),
  password: (current: string, next: string) =>
    request<{ ok: boolean }>('POST', '/api/auth/password', { current, new: next }),
  status: () => request<Status>('GET', control('/status')),
  config: () => request<{ config: ConfigView }>('GET', control('/config')),
  putConfig: (changes: Record<string, unknown>) =>
    request<{ config: ConfigView; api_key_cleared: boolean; mqtt_pass_cleared: boolean }>(
      'PUT', control('/config'), changes),
  rotateToken: () => request<{ local_token: string }>('POST', control('/token/rotate')),
  rotateDSM: () => request<{ dsm_token: string }>('POST', control('/dsm/rotate')),
  environment: () => request<Environment>('GET', control('/environment')),
  messages: (q: string, status: string, page: number) =>
    request<MessagePage>('GET', control('/messages'), undefined, { q, status, page }),
  send: (receiver: string, body: string) => request<Message>('POST', control('/send'), { receiver, body }),
  estimate: (body: string) => request<Estimate>('POST', control('/estimate'), { receiver: '', body }),
  selftest: (input: string) => request<SelfTest>('POST', control('/selftest'), { input }),
};
