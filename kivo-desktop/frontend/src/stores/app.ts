// The stores every view of the app page shares, their first loads and the
// events that keep them current.
import {
  defaultInfo,
  defaultUser,
  main,
  readEntry,
  readInfo,
  readSyncStatus,
  readUploadStatus,
  setupSync,
  upload,
  type Entry,
  type Info,
  type UploadStatus,
  type UserDetails,
} from "../api";
import { Events } from "../runtime/ids";
import { on } from "../runtime/runtime";
import { LogStore } from "./logs";
import { load, Store } from "./store";
import { showFailure } from "./toasts";

export const version = new Store<Info>(defaultInfo);
export const user = new Store<UserDetails>(defaultUser);
export const syncing = new Store<boolean>(false);
export const syncLog = new LogStore();
export const uploadStatus = new Store<UploadStatus>({ state: "off", waiting: 0, reason: "", until: 0 });
export const uploadLog = new LogStore();

export interface Settings {
  autoSync: boolean;
  startAtLogin: boolean;
  uploadTelemetry: boolean;
  uploadSetups: boolean;
  uploadLapfiles: boolean;
}

export const settings = new Store<Settings>({
  autoSync: false,
  startAtLogin: false,
  uploadTelemetry: false,
  uploadSetups: false,
  uploadLapfiles: false,
});

const setters: Record<keyof Settings, (on: boolean) => Promise<void>> = {
  autoSync: setupSync.setAutoSyncFiles,
  startAtLogin: main.setStartAtLogin,
  uploadTelemetry: upload.setUploadTelemetry,
  uploadSetups: upload.setUploadSetups,
  uploadLapfiles: upload.setUploadLapfiles,
};

function failureText(key: keyof Settings, value: boolean): string {
  switch (key) {
    case "autoSync":
      return "Couldn't change auto sync.";
    case "startAtLogin":
      return "Couldn't change start at login.";
    case "uploadTelemetry":
      return value ? "Couldn't turn uploads on." : "Couldn't turn uploads off.";
    case "uploadSetups":
      return "Couldn't change whether setups are uploaded.";
    case "uploadLapfiles":
      return "Couldn't change whether lapfiles are uploaded.";
  }
}

// Shows the new value at once; a failed setter brings the old one back.
export async function changeSetting(key: keyof Settings, value: boolean): Promise<void> {
  const old = settings.get()[key];
  settings.update((s) => ({ ...s, [key]: value }));
  try {
    await setters[key](value);
  } catch (e) {
    settings.update((s) => (s[key] === value ? { ...s, [key]: old } : s));
    showFailure(failureText(key, value), e);
  }
}

const getters: Record<keyof Settings, () => Promise<boolean>> = {
  autoSync: setupSync.getAutoSyncFiles,
  startAtLogin: main.getStartAtLogin,
  uploadTelemetry: upload.getUploadTelemetry,
  uploadSetups: upload.getUploadSetups,
  uploadLapfiles: upload.getUploadLapfiles,
};

// Each setting on its own: one that can't be read keeps its default.
function loadSettings(): Promise<unknown> {
  return Promise.allSettled(
    (Object.keys(getters) as (keyof Settings)[]).map(async (key) => {
      try {
        const value = await getters[key]();
        settings.update((s) => ({ ...s, [key]: value }));
      } catch (e) {
        console.error(`Couldn't load the setting ${key}:`, e instanceof Error ? e.message : e);
      }
    }),
  );
}

// Applies an event payload through `read`; a payload of the wrong shape is
// logged and dropped.
function listen<T>(event: string, read: (v: unknown) => T, apply: (v: T) => void): () => void {
  return on(event, (payload) => {
    try {
      apply(read(payload));
    } catch (e) {
      console.error(`Ignored a "${event}" event:`, e instanceof Error ? e.message : e);
    }
  });
}

export function listenVersion(): () => void {
  return listen(Events.versionChanged, readInfo, (i) => version.set(i));
}

export function listenSignedOut(): () => void {
  return on(Events.signedOut, () => window.location.assign("/login"));
}

// Loads every store once and subscribes to their events; resolves when the
// first loads have all finished (failed ones included).
export function startAppStores(): Promise<unknown> {
  listenSignedOut();
  listenVersion();
  listen(Events.setupSyncStatus, readSyncStatus, (d) => syncing.set(d));
  listen(Events.setupSyncLog, readEntry, (e) => syncLog.add(e));
  listen(Events.uploadStatus, readUploadStatus, (s) => uploadStatus.set(s));
  listen(Events.uploadLog, readEntry, (e) => uploadLog.add(e));
  const loadLog = (what: string, store: LogStore, read: () => Promise<Entry[]>) =>
    read().then(
      (entries) => store.replace(entries),
      (e: unknown) => console.error(`Couldn't load ${what}:`, e instanceof Error ? e.message : e),
    );
  return Promise.allSettled([
    load("the user", user, main.getUserDetails),
    loadSettings(),
    load("the setup sync status", syncing, setupSync.getStatus),
    loadLog("the setup sync log", syncLog, setupSync.getLogs),
    load("the upload status", uploadStatus, upload.getStatus),
    loadLog("the upload log", uploadLog, upload.getLogs),
    load("the version", version, main.getVersionInformation),
  ]);
}
