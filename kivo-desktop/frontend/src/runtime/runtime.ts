// The page runtime the program's window gives every page as `window.kivo`,
// and the one place the pages reach it. Tests install a fake in its place.
import { fnv1a32 } from "./ids";

export interface FileFilter {
  name: string;
  patterns: string[];
}

export interface Runtime {
  call(id: number, args: unknown[]): Promise<unknown>;
  on(event: string, callback: (...args: unknown[]) => void): () => void;
  openURL(url: string): Promise<void>;
  openFile(options: { title?: string; filters?: FileFilter[] }): Promise<string>;
  clipboard: { setText(text: string): Promise<void> };
}

declare global {
  interface Window {
    kivo?: Runtime;
  }
}

let installed: Runtime | undefined;

export function installRuntime(runtime: Runtime | undefined): void {
  installed = runtime;
}

function runtime(): Runtime {
  const r = installed ?? (typeof window !== "undefined" ? window.kivo : undefined);
  if (!r) throw new Error("the page runtime isn't loaded");
  return r;
}

// Calls a bound method by its full name; the promise rejects with the
// method's error text.
export async function call(name: string, ...args: unknown[]): Promise<unknown> {
  return runtime().call(fnv1a32(name), args);
}

export function on(event: string, callback: (...args: unknown[]) => void): () => void {
  return runtime().on(event, callback);
}

export function openURL(url: string): Promise<void> {
  return runtime().openURL(url);
}

// Onto the user's clipboard: the desktop's, or the browser's when the window
// is served to one. Rejects when the clipboard refused.
export function copyText(text: string): Promise<void> {
  return runtime().clipboard.setText(text);
}
