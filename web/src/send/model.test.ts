import { describe, expect, it } from 'vitest';
import type { Estimate } from '../api';
import { shownPrice } from './model';

describe('shownPrice', () => {
  const estimate = (p: Partial<Estimate>): Estimate => ({ encoding: 'gsm7', segments: 1, price: '0.075', allowed: true, ...p });
  it('shows the price of a text the gateway takes, none for one it refuses', () => {
    expect(shownPrice(estimate({}))).toBe('0.075');
    expect(shownPrice(estimate({ segments: 11, price: '0.825', allowed: false, code: 'body_too_long' }))).toBe('');
  });
});
