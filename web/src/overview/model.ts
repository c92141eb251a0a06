// The overview's state card and the pills of the inputs, derived from configuration and status.
import type { ConfigView, Status } from '../api';
import type { Route } from '../app/model';
import { t, when } from '../i18n/i18n';
import type { Tone } from '../lib/status';

export type InputName = 'rest' | 'get' | 'smtp' | 'mqtt' | 'webhook';
export const inputNames: readonly InputName[] = ['rest', 'get', 'smtp', 'mqtt', 'webhook'];

export type PillState = 'running' | 'off' | 'failing' | 'connecting';

export interface InputPill {
  name: InputName;
  state: PillState;
  /** Dictionary key of the pill's label. */
  label: string;
  tone: Tone;
  /** Why it fails, in the interface's language; `cause` is the gateway's own words. */
  detail: string;
  cause: string;
}

// The gateway reports why an input fails in its own (English) words: the system's bind error or
// the MQTT library's and broker's reasons. Those an administrator meets are worded here in the
// interface's language; anything else is shown as the gateway wrote it.
const inputErrors: [RegExp, (m: RegExpExecArray) => string][] = [
  [/^\w+: port (\d+) is not available: .*address already in use$/i, (m) => t('err.port_in_use', { port: m[1] })],
  [/^(TCP\/TLS connect failure|connection failed)$/, () => t('in.err_unreachable')],
  [/^connection refused: (bad user name or password|not authorized)$/, () => t('in.err_not_authorized')],
  [/^connection refused: /, () => t('in.err_refused')],
  [/^broker address not usable/, () => t('in.err_bad_address')],
  [/^no broker configured$/, () => t('err.mqtt_need_broker')],
];

export function inputError(text: string): string {
  for (const [re, say] of inputErrors) {
    const m = re.exec(text);
    if (m) return say(m);
  }
  return text;
}

function pill(name: InputName, state: PillState, detail = ''): InputPill {
  const label =
    state === 'running' ? (name === 'mqtt' ? 'pill.connected' : 'pill.running')
    : state === 'off' ? 'pill.off'
    : state === 'connecting' ? 'pill.connecting'
    : 'pill.stopped';
  const tone: Tone = state === 'running' ? 'good' : state === 'off' ? 'muted' : state === 'connecting' ? 'info' : 'error';
  return { name, state, label, tone, detail: inputError(detail), cause: detail };
}

export function inputPill(name: InputName, config: ConfigView, status: Status): InputPill {
  const ifaces = status.interfaces ?? [];
  if (name === 'webhook') {
    if (!config.dsm_enabled) return pill(name, 'off');
    const rest = ifaces.find((i) => i.name === 'rest');
    if (rest?.addr && !rest.error) return pill(name, 'running');
    return pill(name, 'failing', rest?.error ?? '');
  }
  const i = ifaces.find((x) => x.name === name);
  if (!i || !i.enabled) return pill(name, 'off');
  if (i.running) return pill(name, 'running');
  if (name === 'mqtt' && !i.error) return pill(name, 'connecting');
  return pill(name, 'failing', i.error ?? '');
}

export function inputPills(config: ConfigView, status: Status): InputPill[] {
  return inputNames.map((n) => inputPill(n, config, status));
}

export type CardKind =
  | 'loading' | 'stale' | 'setup' | 'offline' | 'unauthorized' | 'cloud_error' | 'waiting' | 'input' | 'empty' | 'ok';

export interface StateCard {
  kind: CardKind;
  tone: Tone;
  /** Failing inputs for "input", waiting messages for "waiting", running inputs for "ok". */
  names: InputName[];
  n: number;
  action: Route | 'wizard' | null;
}

/** The first rule that applies decides the card. A `stale` status (the last fetch failed) is
 *  still shown below the card, but the card does not vouch for it. */
export function stateCard(config: ConfigView | null, status: Status | null, stale = false): StateCard {
  const card = (kind: CardKind, tone: Tone, action: StateCard['action'], n = 0, names: InputName[] = []) =>
    ({ kind, tone, action, n, names });
  if (!status || !config) return card('loading', 'muted', null);
  if (stale) return card('stale', 'warning', null);
  if (!status.configured || !config.api_key_set) return card('setup', 'warning', 'wizard');
  if (!status.cloud.connected) {
    // A service that answers but refuses is not an outage: the key or the service needs looking at.
    if (status.cloud.error === 'cloud_unauthorized') return card('unauthorized', 'error', 'settings');
    if (status.cloud.error === 'cloud_error') return card('cloud_error', 'error', 'settings');
    return card('offline', 'error', 'settings');
  }
  if (status.queue.queued_local > 0) return card('waiting', 'warning', 'history', status.queue.queued_local);
  const pills = inputPills(config, status);
  const failing = pills.filter((p) => p.state === 'failing').map((p) => p.name);
  if (failing.length > 0) return card('input', 'error', 'inputs', failing.length, failing);
  const a = status.account;
  if (a && a.included_left === 0 && !(Number(a.balance) > 0)) return card('empty', 'error', null);
  const running = pills.filter((p) => p.state === 'running').map((p) => p.name);
  return card('ok', 'good', null, running.length, running);
}

/** The card's title and text; `at` is when the status shown was fetched. */
export function cardTexts(c: StateCard, at: number): [string, string] {
  switch (c.kind) {
    case 'stale':
      return [t('ov.s_stale'), t('ov.s_stale_text', { time: when(new Date(at).toISOString()) })];
    case 'setup':
      return [t('ov.s_setup'), t('ov.s_setup_text')];
    case 'offline':
      return [t('ov.s_offline'), t('ov.s_offline_text')];
    case 'unauthorized':
      return [t('ov.s_unauthorized'), t('ov.s_unauthorized_text')];
    case 'cloud_error':
      return [t('ov.s_cloud_error'), t('ov.s_cloud_error_text')];
    case 'waiting':
      return [t('ov.s_waiting', { n: c.n }), t('ov.s_waiting_text')];
    case 'input': {
      const key = c.names.length > 1 ? 'ov.s_inputs' : 'ov.s_input';
      return [t(key, { name: c.names.map((n) => t(`iface.${n}`)).join(', ') }), t(key + '_text')];
    }
    case 'empty':
      return [t('ov.s_empty'), t('ov.s_empty_text')];
    default:
      return [t('ov.s_ok'), t('ov.s_ok_text', { n: c.n })];
  }
}
