// Local storage that never throws: storage may be missing, full or forbidden.
export type StoreKey = 'vt-lang' | 'vt-theme' | 'vt-host' | 'vt-number' | 'vt-wizard' | 'vt-wizard-step';

export function load(key: StoreKey): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes the value; an empty value removes the key. */
export function save(key: StoreKey, value: string): void {
  try {
    if (value === '') globalThis.localStorage?.removeItem(key);
    else globalThis.localStorage?.setItem(key, value);
  } catch {
    // Nothing to do: the choice simply lasts for this page only.
  }
}
