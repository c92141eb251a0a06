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
  const key = 'err.' + e.code;
  if (has(key)) {
    const port = e.details.port;
    return t(key, { port: typeof port === 'number' || typeof port === 'string' ? port : '', message: e.message });
  }
  return e.message || t('err.internal');
}

/** A check made in the browser before anything is sent; shown like a server refusal. */
export function formError(code: string, message = ''): ApiError {
  return new ApiError(0, code, message);
}
