// The settings form: connection, input security and outages. Only changed keys are sent.
import type { ConfigView } from '../api';
import { count, t } from '../i18n/i18n';
import { listText, parseList, sameList } from '../lib/lists';

export interface SecurityForm {
  auth_mode: string;
  cidrs: string;
  hosts: string;
}

export interface SettingsForm extends SecurityForm {
  api_key: string;
  remove_key: boolean;
  cloud_url: string;
  queue_mode: string;
  queue_hours: string;
}

export function securityFromConfig(c: ConfigView): SecurityForm {
  return { auth_mode: c.auth_mode, cidrs: listText(c.allow_cidrs), hosts: listText(c.allow_hosts) };
}

export function settingsFromConfig(c: ConfigView): SettingsForm {
  return {
    ...securityFromConfig(c),
    api_key: '',
    remove_key: false,
    cloud_url: c.cloud_url,
    queue_mode: c.queue_mode,
    queue_hours: String(c.queue_hours),
  };
}

export function cleanURL(url: string): string {
  return url.trim().replace(/\/+$/, '');
}

/** True when saving would drop the stored key: a new server and no new key typed. */
export function urlDropsKey(c: ConfigView, f: SettingsForm): boolean {
  return c.api_key_set && cleanURL(f.cloud_url) !== c.cloud_url && f.api_key.trim() === '';
}

/** The most hours the gateway can store (a 32-bit number); more is no sensible setting. */
const maxHours = 2_147_483_647;

/** The typed hours when they are a whole number of at least 1, else null. */
export function validHours(text: string): number | null {
  const h = text.trim();
  return /^\d+$/.test(h) && Number(h) >= 1 && Number(h) <= maxHours ? Number(h) : null;
}

/** How a queue mode reads, the hours written in the interface's language. */
export function queueLabel(mode: string, hours: number): string {
  if (mode === 'off') return t('queue.off');
  if (mode === 'unlimited') return t('queue.unlimited');
  return t('queue.hours', { n: count(hours) });
}

export type Result = { ok: true; changes: Record<string, unknown> } | { ok: false; code: string; message?: string };

/** Security changes, skipping what the environment locks. */
export function securityChanges(
  c: ConfigView,
  f: SecurityForm,
  locked: (key: string) => boolean,
  withHosts: boolean,
): Result {
  const changes: Record<string, unknown> = {};
  const cidrs = parseList(f.cidrs);
  if (f.auth_mode === 'ip_allowlist' && cidrs.length === 0) return { ok: false, code: 'ip_list_empty' };
  if (f.auth_mode !== c.auth_mode && !locked('auth_mode')) changes.auth_mode = f.auth_mode;
  if (!sameList(cidrs, c.allow_cidrs) && !locked('allow_cidrs')) changes.allow_cidrs = cidrs;
  if (withHosts) {
    const hosts = parseList(f.hosts);
    if (!sameList(hosts, c.allow_hosts) && !locked('allow_hosts')) changes.allow_hosts = hosts;
  }
  return { ok: true, changes };
}

export function settingsChanges(c: ConfigView, f: SettingsForm, locked: (key: string) => boolean): Result {
  const sec = securityChanges(c, f, locked, true);
  if (!sec.ok) return sec;
  const changes = sec.changes;
  if (!locked('api_key')) {
    const key = f.api_key.trim();
    if (key) changes.api_key = key;
    else if (f.remove_key && c.api_key_set) changes.api_key = '';
  }
  const url = cleanURL(f.cloud_url);
  if (url !== c.cloud_url && !locked('cloud_url')) changes.cloud_url = url;
  if (!locked('queue_mode') && f.queue_mode !== c.queue_mode) changes.queue_mode = f.queue_mode;
  if (f.queue_mode === 'hours' && !locked('queue_hours')) {
    const h = validHours(f.queue_hours);
    if (h === null) return { ok: false, code: 'invalid_config', message: t('set.hours_invalid') };
    if (h !== c.queue_hours) changes.queue_hours = h;
  }
  return { ok: true, changes };
}
