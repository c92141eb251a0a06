// Text lookup and locale formatting. The current language is module state that the app
// model sets; views re-render through the app store when it changes.
import { de } from './de';
import { en, type Key } from './en';

export type Lang = 'de' | 'en';
export type { Key };

const dicts: Record<Lang, Record<string, string>> = { de, en };
let current: Lang = 'en';

export function setLang(lang: Lang): void {
  current = lang;
}

export function lang(): Lang {
  return current;
}

/** The text in the current language, then in English, then the key itself; {name} filled. */
export function t(key: string, vars?: Record<string, string | number>): string {
  const text = dicts[current][key] ?? dicts.en[key] ?? key;
  if (!vars) return text;
  return text.replace(/\{(\w+)\}/g, (m, name: string) =>
    name in vars ? String(vars[name]) : m,
  );
}

/** The stored choice when valid, else German for a German browser, else English. */
export function pickLang(stored: string | null, browser: readonly string[]): Lang {
  if (stored === 'de' || stored === 'en') return stored;
  const first = browser[0] ?? '';
  return first.toLowerCase().startsWith('de') ? 'de' : 'en';
}

function locale(): string {
  return current === 'de' ? 'de-DE' : 'en-GB';
}

/** An amount in euros in the language's locale; "–" when missing or not a number. Prices per
 *  SMS have fractions of a cent (0.075), which are shown rather than rounded to whole cents. */
export function money(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === '') return '–';
  const n = typeof value === 'number' ? value : Number(value);
  if (!Number.isFinite(n)) return '–';
  return new Intl.NumberFormat(locale(), {
    style: 'currency', currency: 'EUR', minimumFractionDigits: 2, maximumFractionDigits: 4,
  }).format(n);
}

/** A whole number in the language's locale; "–" when missing. */
export function count(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '–';
  return new Intl.NumberFormat(locale()).format(value);
}

/** Short date and medium time; the raw text when unreadable; "–" when missing. */
export function when(value: string | null | undefined): string {
  if (!value) return '–';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  return new Intl.DateTimeFormat(locale(), { dateStyle: 'short', timeStyle: 'medium' }).format(d);
}

/** True when the dictionaries hold the key. */
export function has(key: string): boolean {
  return key in dicts.en;
}
