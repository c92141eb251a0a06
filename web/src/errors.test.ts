import { describe, expect, it } from 'vitest';
import { ApiError, toError } from './api';
import { errorText } from './errors';
import { setLang } from './i18n/i18n';
import { statusView } from './lib/status';

describe('errorText', () => {
  it('uses the dictionary for known codes, with port and message', () => {
    setLang('en');
    expect(errorText(toError(409, { error: { code: 'port_in_use', message: 'smtp: port 2525 is not available', interface: 'smtp', port: 2525 } })))
      .toBe('Port 2525 is in use.');
    expect(errorText(toError(422, { error: { code: 'invalid_config', message: 'ports must be between 1024 and 65535' } })))
      .toBe('Invalid setting: ports must be between 1024 and 65535.');
    setLang('de');
    expect(errorText(new ApiError(0, 'network', 'Failed to fetch'))).toBe('Keine Verbindung zur Bridge.');
  });
  it("falls back to the server's message, then to the internal error", () => {
    setLang('en');
    expect(errorText(toError(400, { error: { code: 'invalid_status', message: 'invalid status filter' } }))).toBe('invalid status filter');
    expect(errorText(toError(502, null))).toBe('Internal error.');
    expect(toError(502, '<html>').code).toBe('internal');
    expect(errorText(new Error('boom'))).toBe('Internal error.');
  });
});

describe('the gateway\'s configuration checks', () => {
  const refusal = (message: string) => toError(422, { error: { code: 'invalid_config', message } });
  it.each([
    ['de', 'invalid allow_cidrs entry "not-an-ip"', 'Ungültige Einstellung: "not-an-ip" ist keine Adresse und kein Netz (etwa 192.168.1.0/24).'],
    ['de', 'invalid allow_hosts entry "bad host!" (host name without port)', 'Ungültige Einstellung: "bad host!" ist kein Host-Name (ohne Port angeben).'],
    ['de', 'cloud_url must be an https URL (http only for loopback)', 'Ungültige Einstellung: Die Server-URL muss mit https:// beginnen (http:// nur für diesen Rechner).'],
    ['de', 'rest_port and smtp_port must differ', 'Ungültige Einstellung: REST- und SMTP-Port müssen sich unterscheiden.'],
    ['de', 'mqtt.topic_prefix must not contain +, # or NUL', 'Ungültige Einstellung: Das Topic-Präfix darf kein +, # oder NUL enthalten.'],
    ['en', 'invalid allow_cidrs entry "10.0.0.0/33"', 'Invalid setting: "10.0.0.0/33" is not an address or network (such as 192.168.1.0/24).'],
    ['en', 'mqtt.broker must not hold a user or password (use mqtt.user and mqtt.pass)', 'Invalid setting: the broker address must not hold a user or password (use the user and password fields).'],
    // A check the interface does not know keeps the gateway's words.
    ['de', 'unknown smtp_body_mode "x"', 'Ungültige Einstellung: unknown smtp_body_mode "x"'],
  ] as const)('%s: %s', (lang, message, want) => {
    setLang(lang);
    expect(errorText(refusal(message))).toBe(want);
    setLang('en');
  });
});

describe('too many attempts', () => {
  const locked = (wait: number | null) => new ApiError(429, 'too_many_attempts', 'too many attempts', {}, wait);
  it.each([
    ['en', 889, 'Too many attempts. Try again in 15 minutes.'],
    ['en', 121, 'Too many attempts. Try again in 3 minutes.'],
    ['en', 61, 'Too many attempts. Try again in 2 minutes.'],
    ['en', 60, 'Too many attempts. Try again in a minute.'],
    ['en', 59, 'Too many attempts. Try again in 59 s.'],
    ['en', 1, 'Too many attempts. Try again in 1 s.'],
    ['en', 0, 'Too many attempts. Please try again later.'],
    ['en', null, 'Too many attempts. Please try again later.'],
    ['de', 889, 'Zu viele Versuche. In 15 Minuten erneut versuchen.'],
    ['de', 60, 'Zu viele Versuche. In einer Minute erneut versuchen.'],
    ['de', 30, 'Zu viele Versuche. In 30 s erneut versuchen.'],
  ] as const)('%s, %s s: %s', (lang, wait, want) => {
    setLang(lang);
    expect(errorText(locked(wait))).toBe(want);
  });
});

describe('statusView', () => {
  it.each([
    ['delivered', null, 'Delivered', 'good', ''],
    ['queued_local', 'send_unknown', 'Possibly delivered', 'warning', 'The attempt may have arrived. Do not resend blindly.'],
    ['expired', null, 'Sent (no report)', 'info', 'No delivery report within 72 hours; counts as sent.'],
    ['expired', 'local_queue_expired', 'Expired', 'error', 'Offline for too long; the SMS was not sent.'],
    ['failed', 'cloud_rejected', 'Failed', 'error', 'vantrel rejected the SMS.'],
    ['failed', 'invalid_receiver', 'Failed', 'error', ''],
    ['canceled', null, 'Canceled', 'muted', ''],
    ['dispatched', null, 'Dispatched', 'info', ''],
    ['something_new', null, 'something_new', 'muted', ''],
  ])('%s with %s', (status, code, label, tone, hint) => {
    setLang('en');
    expect(statusView(status, code)).toEqual({ label, tone, hint });
  });
});
