// A value the views observe.
import { useSyncExternalStore } from "react";

export class Store<T> {
  private listeners = new Set<() => void>();
  constructor(private value: T) {}

  get = (): T => this.value;

  set(value: T): void {
    if (Object.is(value, this.value)) return;
    this.value = value;
    for (const l of [...this.listeners]) l();
  }

  update(change: (old: T) => T): void {
    this.set(change(this.value));
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get);
}

// Failed background loads go to the console and leave the store as it was.
export async function load<T>(what: string, store: Store<T>, read: () => Promise<T>): Promise<void> {
  try {
    store.set(await read());
  } catch (e) {
    console.error(`Couldn't load ${what}:`, e instanceof Error ? e.message : e);
  }
}
