// Recipient hints and the estimate on the send screen, and the draft kept while the user logs
// in again.
import type { Estimate } from '../api';

export interface Draft {
  to: string;
  text: string;
}

let kept: Draft | null = null;

/** Holds the typed recipient and text until the send screen opens again. */
export function keepDraft(d: Draft): void {
  kept = d;
}

/** The kept draft, once; null when there is none. */
export function takeDraft(): Draft | null {
  const d = kept;
  kept = null;
  return d;
}

/** A bare digit string not starting with 0 could be national or international. */
export function isAmbiguous(number: string): boolean {
  const n = number.trim().replace(/[\s().\/-]/g, '');
  return /^[1-9]\d*$/.test(n);
}

/** The price worth showing for an estimate; none for a text the gateway would refuse. */
export function shownPrice(e: Estimate): string {
  return e.allowed === false ? '' : e.price;
}
