// Recipient hints on the send screen.

/** A bare digit string not starting with 0 could be national or international. */
export function isAmbiguous(number: string): boolean {
  const n = number.trim().replace(/[\s().\/-]/g, '');
  return /^[1-9]\d*$/.test(n);
}
