// What the user reads for a failure: the dictionary's text for its code, else the server's
// message, else "internal error".
import { ApiError } from './api';
import { has, t } from './i18n/i18n';

export function errorText(e: unknown): string {
  if (!(e instanceof ApiError)) return t('err.internal');
  if (e.code === 'too_many_attempts' && e.retryAfter !== null && e.retryAfter > 0) {
    if (e.retryAfter < 60) return t('err.retry_seconds', { n: e.retryAfter });
    const minutes = Math.ceil(e.retryAfter / 60);
    return minutes <= 1 ? t('err.retry_minute') : t('err.retry_minutes', { n: minutes });
  }
  if (e.code === 'invalid_config') return t('err.invalid_config', { message: configMessage(e.message) });
  const key = 'err.' + e.code;
  if (has(key)) {
    const port = e.details.port;
    return t(key, { port: typeof port === 'number' || typeof port === 'string' ? port : '', message: e.message });
  }
  return e.message || t('err.internal');
}

// The gateway words its configuration checks in English; those a form can trip are worded here
// in the interface's language. A text not known here is shown as the gateway wrote it.
const configChecks: [RegExp, string][] = [
  [/^cloud_url must be an https URL/, 'err.cfg_cloud_url'],
  [/^invalid allow_cidrs entry (".*")$/, 'err.cfg_allow_cidrs'],
  [/^invalid allow_hosts entry (".*") \(host name without port\)$/, 'err.cfg_allow_hosts'],
  [/^ports must be between 1024 and 65535$/, 'err.cfg_ports'],
  [/^rest_port and smtp_port must differ$/, 'err.cfg_ports_differ'],
  [/^queue_hours must be at least 1$/, 'err.cfg_queue_hours'],
  [/^dsm_enabled needs dsm_receiver$/, 'err.cfg_dsm_receiver'],
  [/^mqtt\.broker must not hold a user or password/, 'err.cfg_mqtt_userinfo'],
  [/^mqtt\.topic_prefix must not contain/, 'err.cfg_mqtt_prefix'],
];

function configMessage(message: string): string {
  for (const [re, key] of configChecks) {
    const m = re.exec(message);
    if (m) return t(key, { value: m[1] ?? '' });
  }
  return message;
}

/** A check made in the browser before anything is sent; shown like a server refusal. */
export function formError(code: string, message = ''): ApiError {
  return new ApiError(0, code, message);
}
