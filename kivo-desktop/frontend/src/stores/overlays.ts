// The overlay state: polled every 2 s while any view watches it, and read
// again after every overlay action.
import { overlayCalls } from "../api";
import { readOverlayState, type OverlayState } from "../overlaystate";
import { Store } from "./store";
import { showFailure } from "./toasts";

export const overlayState = new Store<OverlayState | null>(null);
export const pollInterval = 2000;

let watchers = 0;
let timer: ReturnType<typeof setInterval> | undefined;
let reading: Promise<void> | undefined;

async function read(): Promise<void> {
  try {
    overlayState.set(readOverlayState(await overlayCalls.get()));
  } catch (e) {
    console.error("Couldn't load the overlay state:", e instanceof Error ? e.message : e);
  }
}

// One read at a time: a poll that falls due during a read joins it.
export function refreshOverlayState(): Promise<void> {
  reading ??= read().finally(() => {
    reading = undefined;
  });
  return reading;
}

// Starts the poll for one more watcher; the returned function stops watching.
export function watchOverlayState(): () => void {
  watchers++;
  if (watchers === 1) {
    void refreshOverlayState();
    timer = setInterval(() => void refreshOverlayState(), pollInterval);
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    watchers--;
    if (watchers === 0) {
      clearInterval(timer);
      timer = undefined;
    }
  };
}

// Runs one overlay action: a failure shows `failure` with its reason; either
// way the state is read again afterwards.
export async function overlayAction(action: () => Promise<void>, failure: string): Promise<boolean> {
  let ok = true;
  try {
    await action();
  } catch (e) {
    ok = false;
    showFailure(failure, e);
  }
  // A read already running may have started before the action: read anew.
  await read();
  return ok;
}
