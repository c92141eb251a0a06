// SMS length in the browser, counted the way the gateway counts: GSM 03.38 septets (extension
// characters cost two) or, when any character is outside that alphabet, UTF-16 units.
// Parts are cut like the gateway cuts them, so a character never straddles two parts.

// The default alphabet in table order; the escape position (0x1B) is left out.
const DEFAULT =
  '@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !"#¤%&\'()*+,-./0123456789:;<=>?' +
  '¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà';
const EXTENSION = '\f^{}\\[~]|€';

const costs = new Map<number, number>();
for (const ch of DEFAULT) costs.set(ch.codePointAt(0)!, 1);
for (const ch of EXTENSION) costs.set(ch.codePointAt(0)!, 2);

export interface Count {
  encoding: 'gsm7' | 'ucs2';
  /** Septets for gsm7, UTF-16 units for ucs2. */
  units: number;
  parts: number;
}

export function countSms(text: string): Count {
  const cps = Array.from(text, (ch) => ch.codePointAt(0)!);
  const gsm = cps.every((cp) => costs.has(cp));
  const cost = gsm ? (cp: number) => costs.get(cp)! : (cp: number) => (cp > 0xffff ? 2 : 1);
  let units = 0;
  for (const cp of cps) units += cost(cp);
  const single = gsm ? 160 : 70;
  const split = gsm ? 153 : 67;
  let parts = 0;
  if (units > 0 && units <= single) parts = 1;
  else if (units > single) {
    parts = 1;
    let running = 0;
    for (const cp of cps) {
      const c = cost(cp);
      if (running + c > split) {
        parts++;
        running = 0;
      }
      running += c;
    }
  }
  return { encoding: gsm ? 'gsm7' : 'ucs2', units, parts };
}
