// An in-memory page runtime: bound methods answered by handlers set per
// method name, events emitted by the test, every call recorded.
import { fnv1a32, Methods } from "../../src/runtime/ids";
import type { Runtime } from "../../src/runtime/runtime";

export type Handler = (...args: unknown[]) => unknown;

const known = new Map<number, string>();
for (const group of Object.values(Methods)) for (const name of Object.values(group)) known.set(fnv1a32(name), name);

export class FakeRuntime implements Runtime {
  readonly calls: { name: string; args: unknown[] }[] = [];
  readonly opened: string[] = [];
  readonly copied: string[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(...a: unknown[]) => void>>();
  failOpenURL = false;
  failClipboard = false;

  handle(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  answer(name: string, value: unknown): this {
    return this.handle(name, () => structuredClone(value));
  }

  fail(name: string, message: string): this {
    return this.handle(name, () => {
      throw new Error(message);
    });
  }

  callsOf(name: string): unknown[][] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  emit(event: string, ...args: unknown[]): void {
    for (const l of [...(this.listeners.get(event) ?? [])]) l(...structuredClone(args));
  }

  async call(id: number, args: unknown[]): Promise<unknown> {
    const name = known.get(id);
    if (!name) throw new Error(`no bound method with id ${id}`);
    this.calls.push({ name, args });
    const h = this.handlers.get(name);
    return h ? await h(...args) : null;
  }

  on(event: string, callback: (...args: unknown[]) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(callback);
    return () => set.delete(callback);
  }

  async openURL(url: string): Promise<void> {
    if (this.failOpenURL) throw new Error("no browser");
    this.opened.push(url);
  }

  async openFile(): Promise<string> {
    throw new Error("cancelled by user");
  }

  clipboard = {
    setText: async (text: string) => {
      if (this.failClipboard) throw new Error("clipboard refused");
      this.copied.push(text);
    },
  };
}
