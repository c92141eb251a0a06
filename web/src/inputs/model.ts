// The inputs form: its fields from the configuration, the checks made before saving, the
// changes to send, and the addresses offered for the examples.
import type { ConfigView, Environment } from '../api';
import { listText, parseList, sameList } from '../lib/lists';

export interface InputsForm {
  rest_enabled: boolean;
  rest_port: string;
  get_enabled: boolean;
  smtp_enabled: boolean;
  smtp_port: string;
  smtp_body_mode: string;
  smtp_allow_from: string;
  mqtt_enabled: boolean;
  mqtt_broker: string;
  mqtt_prefix: string;
  mqtt_user: string;
  mqtt_pass: string;
  dsm_enabled: boolean;
  dsm_receiver: string;
}

export function formFromConfig(c: ConfigView): InputsForm {
  return {
    rest_enabled: c.rest_enabled,
    rest_port: String(c.rest_port),
    get_enabled: c.get_enabled,
    smtp_enabled: c.smtp_enabled,
    smtp_port: String(c.smtp_port),
    smtp_body_mode: c.smtp_body_mode,
    smtp_allow_from: listText(c.smtp_allow_from),
    mqtt_enabled: c.mqtt.enabled,
    mqtt_broker: c.mqtt.broker,
    mqtt_prefix: c.mqtt.topic_prefix,
    mqtt_user: c.mqtt.user,
    mqtt_pass: '',
    dsm_enabled: c.dsm_enabled,
    dsm_receiver: c.dsm_receiver,
  };
}

function port(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1024 && n <= 65535 ? n : null;
}

/** The code of the first check that fails, or null when the form may be saved. */
export function checkInputs(f: InputsForm): string | null {
  const rest = port(f.rest_port);
  const smtp = port(f.smtp_port);
  if (rest === null || smtp === null) return 'invalid_port';
  if (rest === smtp) return 'ports_equal';
  if (f.mqtt_enabled && !f.mqtt_broker.trim()) return 'mqtt_need_broker';
  if (f.dsm_enabled && !f.dsm_receiver.trim()) return 'receiver_missing';
  return null;
}

/** Only what differs from the configuration; the MQTT settings travel as one object. */
export function inputChanges(c: ConfigView, f: InputsForm): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  const put = (key: string, now: unknown, was: unknown) => {
    if (now !== was) out[key] = now;
  };
  put('rest_enabled', f.rest_enabled, c.rest_enabled);
  put('rest_port', Number(f.rest_port.trim()), c.rest_port);
  put('get_enabled', f.get_enabled, c.get_enabled);
  put('smtp_enabled', f.smtp_enabled, c.smtp_enabled);
  put('smtp_port', Number(f.smtp_port.trim()), c.smtp_port);
  put('smtp_body_mode', f.smtp_body_mode, c.smtp_body_mode);
  const from = parseList(f.smtp_allow_from);
  if (!sameList(from, c.smtp_allow_from)) out.smtp_allow_from = from;
  put('dsm_enabled', f.dsm_enabled, c.dsm_enabled);
  put('dsm_receiver', f.dsm_receiver.trim(), c.dsm_receiver);

  const mqtt = {
    enabled: f.mqtt_enabled,
    broker: f.mqtt_broker.trim(),
    user: f.mqtt_user.trim(),
    topic_prefix: f.mqtt_prefix.trim() || 'vantrel',
  };
  const changed =
    mqtt.enabled !== c.mqtt.enabled ||
    mqtt.broker !== c.mqtt.broker ||
    mqtt.user !== c.mqtt.user ||
    mqtt.topic_prefix !== (c.mqtt.topic_prefix || 'vantrel') ||
    f.mqtt_pass !== '';
  if (changed) out.mqtt = f.mqtt_pass !== '' ? { ...mqtt, pass: f.mqtt_pass } : mqtt;
  return out;
}

const loopbackNames = new Set(['localhost', '127.0.0.1', '::1', '[::1]']);

export interface HostChoice {
  value: string;
  label: string;
}

/** The browser's own address (unless loopback), every IPv4 address, the host name, and
 *  finally the browser's host or "localhost"; duplicates dropped. */
export function hostChoices(browserHost: string, env: Environment | null): HostChoice[] {
  const out: HostChoice[] = [];
  const add = (value: string, label = value) => {
    if (value && !out.some((c) => c.value === value)) out.push({ value, label });
  };
  const bare = browserHost.replace(/^\[|\]$/g, '');
  if (!loopbackNames.has(browserHost.toLowerCase())) add(bare);
  for (const a of env?.addresses ?? []) {
    if (!a.v6) add(a.ip, `${a.ip} (${a.iface})`);
  }
  if (env?.hostname) add(env.hostname);
  add(bare || 'localhost');
  return out;
}

/** The stored choice while it is still offered, else the first entry. */
export function chooseHost(stored: string | null, choices: HostChoice[]): string {
  if (stored && choices.some((c) => c.value === stored)) return stored;
  return choices[0]?.value ?? 'localhost';
}

// The stored MQTT password is never sent to another broker: saving a new broker in place of
// another without typing the password again drops it.
export function mqttPassDropped(c: ConfigView, f: InputsForm): boolean {
  return f.mqtt_pass === '' && mqttBrokerLeavesPass(c, f);
}

/** A stored password stays with its broker: the form names another one. */
export function mqttBrokerLeavesPass(c: ConfigView, f: InputsForm): boolean {
  const stored = c.mqtt.broker.trim();
  return c.mqtt.pass_set && stored !== '' && f.mqtt_broker.trim() !== stored;
}

/** The variable that fixes the broker: its own, or the one that sets the password for it. */
export function brokerLock(c: ConfigView, lockedBy: (key: string) => string | null): string | null {
  return lockedBy('mqtt.broker') ?? (c.mqtt.broker.trim() !== '' ? lockedBy('mqtt.pass') : null);
}
