import { describe, expect, it } from 'vitest';
import type { ConfigView } from '../api';
import { pageCount } from '../history/model';
import { setLang } from '../i18n/i18n';
import { queueLabel, settingsChanges, settingsFromConfig, urlDropsKey, validHours } from './model';

const c = {
  cloud_url: 'https://api.vantrel.example', api_key_set: true, api_key_hint: 'wxyz', auth_mode: 'token',
  allow_cidrs: null, allow_hosts: ['nas.lan'], queue_mode: 'hours', queue_hours: 24,
} as ConfigView;
const free = () => false;

describe('settingsChanges', () => {
  it('sends nothing when nothing changed', () => {
    expect(settingsChanges(c, settingsFromConfig(c), free)).toEqual({ ok: true, changes: {} });
  });
  it('sends a typed key, an empty key to remove it, and a cleaned URL', () => {
    const f = settingsFromConfig(c);
    expect(settingsChanges(c, { ...f, api_key: ' k-123 ' }, free)).toEqual({ ok: true, changes: { api_key: 'k-123' } });
    expect(settingsChanges(c, { ...f, remove_key: true }, free)).toEqual({ ok: true, changes: { api_key: '' } });
    expect(settingsChanges(c, { ...f, cloud_url: ' https://other.example// ' }, free))
      .toEqual({ ok: true, changes: { cloud_url: 'https://other.example' } });
  });
  it('refuses an empty allow list and bad hours without a request', () => {
    const f = settingsFromConfig(c);
    expect(settingsChanges(c, { ...f, auth_mode: 'ip_allowlist', cidrs: ' ,\n' }, free)).toMatchObject({ ok: false, code: 'ip_list_empty' });
    expect(settingsChanges(c, { ...f, queue_hours: '0' }, free)).toMatchObject({ ok: false, code: 'invalid_config' });
    // The browser's own check speaks the interface's language.
    setLang('de');
    expect(settingsChanges(c, { ...f, queue_hours: '1.5' }, free))
      .toEqual({ ok: false, code: 'invalid_config', message: 'Stunden müssen eine ganze Zahl ab 1 sein' });
    setLang('en');
    expect(settingsChanges(c, { ...f, queue_mode: 'off', queue_hours: '0' }, free)).toEqual({ ok: true, changes: { queue_mode: 'off' } });
  });
  it('leaves locked keys out', () => {
    const f = { ...settingsFromConfig(c), auth_mode: 'lan_open', hosts: 'a.lan\nb.lan', queue_hours: '48' };
    expect(settingsChanges(c, f, (k) => k === 'auth_mode')).toEqual({ ok: true, changes: { allow_hosts: ['a.lan', 'b.lan'], queue_hours: 48 } });
  });
  it('warns when a new URL would drop the stored key', () => {
    const f = settingsFromConfig(c);
    expect(urlDropsKey(c, { ...f, cloud_url: 'https://other.example' })).toBe(true);
    expect(urlDropsKey(c, { ...f, cloud_url: 'https://other.example', api_key: 'new' })).toBe(false);
    expect(urlDropsKey(c, { ...f, cloud_url: 'https://api.vantrel.example/' })).toBe(false);
  });
});

describe('queue option label', () => {
  it.each([['24', 24], [' 48 ', 48], ['1', 1], ['0', null], ['1.5', null], ['1,5', null], ['-3', null], ['', null], ['abc', null], ['2147483647', 2147483647], ['2147483648', null]])(
    'hours %j read as %j', (text, want) => expect(validHours(text)).toBe(want));
  it('writes the hours in the interface\'s language', () => {
    setLang('de');
    expect(queueLabel('hours', 1500)).toBe('Bis zu 1.500 Stunden speichern');
    setLang('en');
    expect(queueLabel('hours', 1500)).toBe('Store up to 1,500 hours');
    expect(queueLabel('unlimited', 1500)).toBe('Store without limit');
  });
});

describe('pageCount', () => {
  it.each([[0, 1], [50, 1], [51, 2], [120, 3]])('%i messages → %i pages', (total, pages) => expect(pageCount(total, 50)).toBe(pages));
});
