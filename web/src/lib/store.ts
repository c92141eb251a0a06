// A minimal observable state holder: models own one, views subscribe with `useStore`.
import { useEffect, useReducer } from 'preact/hooks';

export class Store<T extends object> {
  private listeners = new Set<() => void>();

  constructor(private state: T) {}

  get(): T {
    return this.state;
  }

  set(patch: Partial<T>): void {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

/** The store's state; re-renders on every change, including one that lands between the
 *  first render and the subscription (a fast answer can arrive before effects run). */
export function useStore<T extends object>(store: Store<T>): T {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const rendered = store.get();
  useEffect(() => {
    const unsubscribe = store.subscribe(() => rerender(0));
    if (store.get() !== rendered) rerender(0);
    return unsubscribe;
  }, [store]);
  return rendered;
}
