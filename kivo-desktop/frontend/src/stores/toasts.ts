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

// Shows `failure` ("Couldn't change auto sync.") with the reason the program
// gave, when it gave one ("Couldn't change auto sync: <reason>."), so that
// the user learns what to do about it.
export function showFailure(failure: string, e: unknown): void {
  const reason = e instanceof Error ? e.message : "";
  showError(reason ? `${failure.replace(/\.$/, "")}: ${reason}.` : failure);
}
