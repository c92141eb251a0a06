import { describe, expect, it } from 'vitest';
import type { ConfigView, Status } from '../api';
import { setLang } from '../i18n/i18n';
import { cardTexts, inputError, inputPills, stateCard } from './model';

const config = { api_key_set: true, dsm_enabled: false } as ConfigView;
const iface = (name: string, p: object = {}) => ({ name, enabled: true, running: true, port: 3456, addr: '[::]:3456', ...p });

function status(p: Partial<Status> = {}): Status {
  return {
    version: '1', configured: true, cloud: { url: 'u', connected: true, error: null },
    account: { plan: 'p', mode: 'live', included_total: 10, included_left: 3, balance: '1.00', spend_limit: '', spent: '', daily_limit: 5, daily_left: 5 },
    queue: { mode: 'hours', hours: 24, queued_local: 0, open_cloud: 0 }, auth_mode: 'token',
    interfaces: [iface('rest'), iface('get'), iface('smtp', { enabled: false, running: false }), iface('mqtt', { enabled: false, running: false })],
    restart_required: false, ...p,
  };
}

describe('stateCard', () => {
  it('takes the first rule that applies', () => {
    expect(stateCard(config, null).kind).toBe('loading');
    expect(stateCard({ ...config, api_key_set: false }, status()).kind).toBe('setup');
    expect(stateCard(config, status({ configured: false })).kind).toBe('setup');
    const offline = status({ cloud: { url: '', connected: false, error: 'cloud_unreachable' } });
    expect(stateCard(config, { ...offline, queue: { ...offline.queue, queued_local: 3 } })).toMatchObject({ kind: 'offline', action: 'settings' });
    expect(stateCard(config, status({ queue: { mode: 'hours', hours: 1, queued_local: 2, open_cloud: 0 } }))).toMatchObject({ kind: 'waiting', n: 2 });
    const failing = status({ interfaces: [iface('rest', { running: false, error: 'bind failed' }), iface('get'), iface('smtp', { running: false, error: 'x' })] });
    expect(stateCard(config, failing)).toMatchObject({ kind: 'input', names: ['rest', 'get', 'smtp'].filter((n) => n !== 'get') });
    const broke = status();
    broke.account = { ...broke.account!, included_left: 0, balance: '0.00' };
    expect(stateCard(config, broke).kind).toBe('empty');
    expect(stateCard(config, status())).toMatchObject({ kind: 'ok', n: 2 });
  });
  it('does not vouch for a status that could not be fetched again', () => {
    expect(stateCard(config, status(), true)).toMatchObject({ kind: 'stale', action: null });
    const offline = status({ cloud: { url: '', connected: false, error: 'cloud_unreachable' } });
    expect(stateCard(config, offline, true).kind).toBe('stale');
    expect(stateCard(config, null, true).kind).toBe('loading');
  });
});

describe('the cloud card', () => {
  const down = (error: string | null) => status({ cloud: { url: 'u', connected: false, error } });
  it.each([
    ['cloud_unreachable', 'offline', 'No connection to vantrel', 'Keine Verbindung zu vantrel'],
    [null, 'offline', 'No connection to vantrel', 'Keine Verbindung zu vantrel'],
    ['something_else', 'offline', 'No connection to vantrel', 'Keine Verbindung zu vantrel'],
    ['cloud_unauthorized', 'unauthorized', 'vantrel rejects the API key', 'vantrel lehnt den API-Key ab'],
    ['cloud_error', 'cloud_error', 'vantrel answers with an error', 'vantrel antwortet mit einem Fehler'],
  ])('%s gives %s', (error, kind, en, de) => {
    const c = stateCard(config, down(error));
    expect(c).toMatchObject({ kind, tone: 'error', action: 'settings' });
    expect(cardTexts(c, 0)[0]).toBe(en);
    setLang('de');
    expect(cardTexts(c, 0)[0]).toBe(de);
    setLang('en');
  });
  it('speaks of waiting messages only when the service cannot be reached', () => {
    expect(cardTexts(stateCard(config, down('cloud_unreachable')), 0)[1]).toMatch(/wait locally/);
    expect(cardTexts(stateCard(config, down('cloud_unauthorized')), 0)[1]).toMatch(/valid key in the settings/);
  });
});

describe('the failing inputs card', () => {
  const failing = (...names: string[]) =>
    status({ interfaces: ['rest', 'get', 'smtp'].map((n) => iface(n, names.includes(n) ? { running: false, error: 'x' } : {})) });
  it.each([
    ['en', ['smtp'], 'Input failing: E-mail (SMTP)', 'Messages through this input do not reach the bridge.'],
    ['en', ['rest', 'get'], 'Inputs failing: REST API, GET link', 'Messages through these inputs do not reach the bridge.'],
    ['de', ['smtp'], 'Eingang gestört: E-Mail (SMTP)', 'Nachrichten über diesen Eingang erreichen die Bridge nicht.'],
    ['de', ['rest', 'get'], 'Eingänge gestört: REST-API, GET-Link', 'Nachrichten über diese Eingänge erreichen die Bridge nicht.'],
  ] as const)('%s: %j', (lang, names, title, text) => {
    setLang(lang);
    expect(cardTexts(stateCard(config, failing(...names)), 0)).toEqual([title, text]);
    setLang('en');
  });
});

describe('inputPills', () => {
  it('reads the webhook from the REST port and MQTT from its connection', () => {
    const st = status({
      interfaces: [iface('rest'), iface('get', { enabled: false, running: false }), iface('smtp', { running: false, error: 'smtp: port 2525 is not available' }), iface('mqtt', { running: false })],
    });
    const pills = inputPills({ ...config, dsm_enabled: true }, st);
    expect(pills.map((p) => [p.name, p.state, p.label])).toEqual([
      ['rest', 'running', 'pill.running'],
      ['get', 'off', 'pill.off'],
      ['smtp', 'failing', 'pill.stopped'],
      ['mqtt', 'connecting', 'pill.connecting'],
      ['webhook', 'running', 'pill.running'],
    ]);
    expect(pills[2]!.detail).toBe('smtp: port 2525 is not available');
    const down = status({ interfaces: [iface('rest', { addr: undefined, running: false, error: 'rest: port 3456 is not available' })] });
    expect(inputPills({ ...config, dsm_enabled: true }, down)[4]).toMatchObject({ state: 'failing', detail: 'rest: port 3456 is not available' });
    expect(inputPills(config, status({ interfaces: [iface('mqtt')] }))[3]!.label).toBe('pill.connected');
  });
});

describe('why an input fails', () => {
  it.each([
    ['de', 'rest: port 45891 is not available: listen tcp :45891: bind: Address already in use', 'Port 45891 ist belegt.'],
    ['de', 'TCP/TLS connect failure', 'Der Broker ist nicht erreichbar.'],
    ['de', 'connection refused: not authorized', 'Der Broker lehnt Benutzername oder Passwort ab.'],
    ['de', 'connection refused: server unavailable', 'Der Broker lehnt die Verbindung ab.'],
    ['en', 'broker address not usable (use tcp://, mqtt://, ssl:// or mqtts://)', 'The broker address is not usable (use tcp://, mqtt://, ssl:// or mqtts://).'],
    ['en', 'no broker configured', 'MQTT needs a broker.'],
    // Other causes (a port the system refuses for another reason) keep the gateway's words.
    ['de', 'smtp: port 2525 is not available: listen tcp :2525: bind: Permission denied', 'smtp: port 2525 is not available: listen tcp :2525: bind: Permission denied'],
  ] as const)('%s: %s', (lang, cause, want) => {
    setLang(lang);
    expect(inputError(cause)).toBe(want);
    setLang('en');
  });
  it('keeps the cause for the pill\'s tooltip', () => {
    setLang('de');
    const down = status({ interfaces: [iface('mqtt', { running: false, error: 'TCP/TLS connect failure' })] });
    expect(inputPills(config, down)[3]).toMatchObject({ state: 'failing', detail: 'Der Broker ist nicht erreichbar.', cause: 'TCP/TLS connect failure' });
    setLang('en');
  });
});
