import { describe, expect, it } from 'vitest';
import table from './sms_cases.json';
import { countSms } from './counter';
import { isAmbiguous } from './model';

const text = (pieces: (string | number)[][]) => pieces.map(([p, n]) => String(p).repeat(Number(n))).join('');

describe('countSms agrees with the gateway on the shared table', () => {
  for (const c of table.cases) {
    it(c.name, () => {
      expect(countSms(text(c.pieces))).toEqual({ encoding: c.encoding, units: c.units, parts: c.parts });
    });
  }
});

describe('isAmbiguous', () => {
  it.each([
    ['1712345678', true],
    ['171 234-56/78', true],
    ['(171) 2345678', true],
    ['01712345678', false],
    ['+491712345678', false],
    ['00491712345678', false],
    ['', false],
    ['abc', false],
  ])('%s → %s', (n, want) => expect(isAmbiguous(n)).toBe(want));
});
