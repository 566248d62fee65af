// Activity lists kept in time order, newest last.
import type { Entry } from "../api";
import { Store } from "./store";

// The services keep at most this many entries each; the page keeps no more.
const cap = 5000;

export function sortedByTime(entries: Entry[]): Entry[] {
  return [...entries].sort((a, b) => a.time - b.time);
}

export function insertByTime(list: Entry[], entry: Entry): Entry[] {
  let at = list.length;
  while (at > 0 && list[at - 1]!.time > entry.time) at--;
  const out = [...list.slice(0, at), entry, ...list.slice(at)];
  return out.length > cap ? out.slice(out.length - cap) : out;
}

export class LogStore extends Store<Entry[]> {
  constructor() {
    super([]);
  }
  replace(entries: Entry[]): void {
    this.set(sortedByTime(entries).slice(-cap));
  }
  add(entry: Entry): void {
    this.update((list) => insertByTime(list, entry));
  }
}
