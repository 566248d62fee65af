// The toast stack: info and success go after 5 s, errors stay until dismissed.
import { Store } from "./store";

export type Tone = "info" | "success" | "error";

export interface Toast {
  id: number;
  tone: Tone;
  text: string;
}

export const toasts = new Store<Toast[]>([]);
let next = 1;

export const toastLife = 5000;

export function dismiss(id: number): void {
  toasts.update((list) => list.filter((t) => t.id !== id));
}

export function toast(tone: Tone, text: string): void {
  const id = next++;
  toasts.update((list) => [...list, { id, tone, text }]);
  if (tone !== "error") setTimeout(() => dismiss(id), toastLife);
}

export const showError = (text: string) => toast("error", text);
