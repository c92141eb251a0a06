// How a message's state reads in the interface: a label, a colour tone and a hint.
import { has, t } from '../i18n/i18n';

export type Tone = 'good' | 'info' | 'warning' | 'error' | 'muted';

export interface StatusView {
  label: string;
  tone: Tone;
  hint: string;
}

const tones: Record<string, Tone> = {
  delivered: 'good',
  sent: 'info',
  queued: 'info',
  scheduled: 'info',
  dispatched: 'info',
  queued_local: 'warning',
  failed: 'error',
  expired: 'error',
};

const hinted = new Set(['local_queue_expired', 'cloud_unreachable', 'cloud_rejected']);

export function statusLabel(status: string): string {
  return has('st.' + status) ? t('st.' + status) : status;
}

export function statusView(status: string, errorCode: string | null | undefined): StatusView {
  if (errorCode === 'send_unknown') {
    return { label: t('st.send_unknown'), tone: 'warning', hint: t('code.send_unknown') };
  }
  if (status === 'expired' && !errorCode) {
    return { label: t('st.expired_sent'), tone: 'info', hint: t('st.expired_sent_hint') };
  }
  return {
    label: statusLabel(status),
    tone: tones[status] ?? 'muted',
    hint: errorCode && hinted.has(errorCode) ? t('code.' + errorCode) : '',
  };
}

export function sourceLabel(source: string): string {
  return has('src.' + source) ? t('src.' + source) : source;
}
