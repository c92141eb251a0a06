// Self-test rows and how a result reads.
import type { SelfTest } from '../api';
import { has, t } from '../i18n/i18n';
import type { Tone } from '../lib/status';

export const rows = [
  { input: 'rest', label: 'iface.rest' },
  { input: 'get', label: 'iface.get' },
  { input: 'smtp', label: 'iface.smtp' },
  { input: 'mqtt', label: 'iface.mqtt' },
  { input: 'webhook', label: 'iface.webhook' },
] as const;

export function resultTone(r: SelfTest): Tone {
  if (r.ok) return 'good';
  return r.code === 'disabled' ? 'muted' : 'error';
}

export function resultText(r: SelfTest): string {
  return has('test.' + r.code) ? t('test.' + r.code) : r.code;
}
