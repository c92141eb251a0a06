import { describe, expect, it } from 'vitest';
import { de } from './de';
import { en } from './en';
import { money, pickLang, setLang, t, when } from './i18n';

const prefixes = ['app', 'nav', 'common', 'login', 'setup', 'wiz', 'sec', 'ov', 'queue', 'send', 'hist',
  'src', 'st', 'code', 'iface', 'pill', 'in', 'ex', 'set', 'test', 'err'];
const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('dictionaries', () => {
  it('carry the same keys, each under a known prefix', () => {
    expect(Object.keys(de).sort()).toEqual(Object.keys(en).sort());
    for (const k of Object.keys(en)) expect(prefixes).toContain(k.split('.')[0]);
  });
  it('have no empty text and the same placeholders in both languages', () => {
    for (const [k, v] of Object.entries(en)) {
      const g = de[k as keyof typeof en];
      expect(v.trim(), k).not.toBe('');
      expect(g.trim(), k).not.toBe('');
      expect(placeholders(g), k).toEqual(placeholders(v));
    }
  });
});

describe('lookup', () => {
  it('falls back to the key and fills placeholders', () => {
    setLang('de');
    expect(t('err.port_in_use', { port: 2525 })).toBe('Port 2525 ist belegt.');
    expect(t('no.such_key')).toBe('no.such_key');
    setLang('en');
    expect(t('wiz.step', { n: 2, total: 5 })).toBe('Step 2 of 5');
  });
  it.each([
    [null, ['de-AT', 'en'], 'de'],
    [null, ['fr-FR', 'de'], 'en'],
    ['en', ['de-DE'], 'en'],
    ['xx', ['DE'], 'de'],
    [null, [], 'en'],
  ])('stored %s with browser %j picks %s', (stored, browser, want) => {
    expect(pickLang(stored, browser)).toBe(want);
  });
});

describe('formatting', () => {
  it('writes euros in the language and a dash for what is missing', () => {
    setLang('de');
    expect(money('12.4')).toBe('12,40\u00a0€');
    expect(money('0.075')).toBe('0,075\u00a0€');
    expect(money('abc')).toBe('–');
    expect(money(null)).toBe('–');
    setLang('en');
    expect(money('12.4')).toBe('€12.40');
    expect(money(0.825)).toBe('€0.825');
  });
  it('writes times in the locale, the raw text when unreadable', () => {
    setLang('en');
    expect(when('2024-05-01T12:00:00.000Z')).toMatch(/^01\/05\/2024, \d\d:00:00$/);
    expect(when('soon')).toBe('soon');
    expect(when(null)).toBe('–');
  });
});
