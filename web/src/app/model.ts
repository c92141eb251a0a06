// The application's state: login, configuration, status, environment, language, scheme,
// route, wizard flag, chosen address and own number. Views read it through `app.store`.
import {
  api,
  setCsrf,
  setLoginRequiredHandler,
  type AuthState,
  type ConfigView,
  type Environment,
  type Status,
} from '../api';
import { pickLang, setLang, type Lang } from '../i18n/i18n';
import { load, save } from '../lib/storage';
import { Store } from '../lib/store';

export const routes = ['overview', 'send', 'history', 'inputs', 'settings', 'selftest'] as const;
export type Route = (typeof routes)[number];

export interface AppState {
  loading: boolean;
  startError: unknown;
  auth: AuthState | null;
  config: ConfigView | null;
  configError: unknown;
  status: Status | null;
  /** When the status shown was fetched (ms since the epoch). */
  statusAt: number;
  statusError: unknown;
  /** The session ended under an open page (an answer asked for a login). */
  sessionEnded: boolean;
  env: Environment | null;
  lang: Lang;
  wizard: boolean;
  route: Route;
  number: string;
}

/** The route named after "#/"; anything else is the overview. */
export function routeOf(hash: string): Route {
  const name = hash.replace(/^#\/?/, '');
  return (routes as readonly string[]).includes(name) ? (name as Route) : 'overview';
}

export const store = new Store<AppState>({
  loading: true,
  startError: null,
  auth: null,
  config: null,
  configError: null,
  status: null,
  statusAt: 0,
  statusError: null,
  sessionEnded: false,
  env: null,
  lang: 'en',
  wizard: false,
  route: 'overview',
  number: '',
});

function applyLang(l: Lang): void {
  setLang(l);
  document.documentElement.lang = l;
  store.set({ lang: l });
}

export function start(): void {
  applyLang(pickLang(load('vt-lang'), navigator.languages ?? [navigator.language]));
  store.set({
    wizard: load('vt-wizard') === '1',
    number: load('vt-number') ?? '',
    route: routeOf(location.hash),
  });
  addEventListener('hashchange', () => store.set({ route: routeOf(location.hash) }));
  setLoginRequiredHandler(() => {
    if (store.get().auth?.logged_in) store.set({ sessionEnded: true });
    void readState();
  });
  void readState();
}

/** Reads the login state; when logged in, loads configuration, status and environment. */
export async function readState(): Promise<void> {
  try {
    const auth = await api.state();
    setCsrf(auth.logged_in ? auth.csrf : '');
    store.set({ auth, startError: null });
    if (auth.logged_in) {
      store.set({ sessionEnded: false });
      await loadAll();
    } else {
      store.set({ config: null, status: null, statusError: null, configError: null, loading: false });
    }
  } catch (e) {
    store.set({ startError: e, loading: false });
  }
}

export async function loadAll(): Promise<void> {
  store.set({ loading: true, configError: null });
  const [config, status, env] = await Promise.allSettled([api.config(), api.status(), api.environment()]);
  store.set({
    config: config.status === 'fulfilled' ? config.value.config : null,
    configError: config.status === 'rejected' ? config.reason : null,
    status: status.status === 'fulfilled' ? status.value : null,
    statusAt: Date.now(),
    statusError: status.status === 'rejected' ? status.reason : null,
    env: env.status === 'fulfilled' ? env.value : null,
    loading: false,
  });
}

/** Fetches the status again; a failure keeps the last status and records the error. */
export async function refreshStatus(): Promise<Status | null> {
  try {
    const status = await api.status();
    store.set({ status, statusAt: Date.now(), statusError: null });
    return status;
  } catch (e) {
    store.set({ statusError: e });
    return null;
  }
}

/** Sends only the given changes; the answer replaces the configuration view. */
export async function saveConfig(changes: Record<string, unknown>): Promise<ConfigView> {
  const current = store.get().config;
  if (Object.keys(changes).length === 0 && current) return current;
  const res = await api.putConfig(changes);
  store.set({ config: res.config });
  void refreshStatus();
  return res.config;
}

export function setConfig(config: ConfigView): void {
  store.set({ config });
}

export async function logout(): Promise<void> {
  try {
    await api.logout();
  } catch {
    // The session may already be gone; the state read below tells.
  }
  setCsrf('');
  store.set({ config: null, status: null, statusError: null, sessionEnded: false });
  await readState();
}

export function toggleLang(): void {
  const next: Lang = store.get().lang === 'de' ? 'en' : 'de';
  save('vt-lang', next);
  applyLang(next);
}

export function effectiveTheme(): 'light' | 'dark' {
  const set = document.documentElement.getAttribute('data-theme');
  if (set === 'light' || set === 'dark') return set;
  return matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light';
}

export function toggleTheme(): void {
  const next = effectiveTheme() === 'dark' ? 'light' : 'dark';
  document.documentElement.setAttribute('data-theme', next);
  save('vt-theme', next);
  store.set({});
}

export function setWizard(on: boolean): void {
  save('vt-wizard', on ? '1' : '');
  save('vt-wizard-step', '');  // a wizard begins at its first step
  store.set({ wizard: on });
}

/** The wizard's step kept across a reload, 0 to last. */
export function wizardStep(last: number): number {
  const n = Number(load('vt-wizard-step') ?? '0');
  return Number.isInteger(n) && n >= 0 ? Math.min(n, last) : 0;
}

export function keepWizardStep(n: number): void {
  save('vt-wizard-step', n > 0 ? String(n) : '');
}

export function go(route: Route): void {
  location.hash = '#/' + route;
  store.set({ route });
}

export function setNumber(number: string): void {
  const n = number.trim();
  save('vt-number', n);
  store.set({ number: n });
}

/** The variable that locks a configuration key, or null when the key is free. */
export function lockedBy(key: string): string | null {
  const locked = store.get().auth?.locked ?? {};
  return key in locked ? (locked[key] ?? '') : null;
}
