// Typed bound methods of the program: each answer is checked before use.
import { Methods } from "./runtime/ids";
import { call } from "./runtime/runtime";
import { arr, bool, num, obj, opt, record, str, type Obj } from "./runtime/shape";

export interface Info {
  version: string;
  updateStatus: number;
  targetVersion: string;
  older: boolean;
  line: string;
  lines: string[];
  autoUpdate: string;
}

export const defaultInfo: Info = {
  version: "",
  updateStatus: 0,
  targetVersion: "",
  older: false,
  line: "main",
  lines: ["main"],
  autoUpdate: "",
};

export function readInfo(v: unknown): Info {
  const o = obj(v, "version information");
  return {
    version: str(o.version, "version"),
    updateStatus: num(o.updateStatus, "updateStatus"),
    targetVersion: opt(o.targetVersion, "", str, "targetVersion"),
    older: opt(o.older, false, bool, "older"),
    line: str(o.line, "line"),
    lines: arr(o.lines, "lines", str),
    autoUpdate: opt(o.autoUpdate, "", str, "autoUpdate"),
  };
}

export interface SignInResult {
  signedIn: boolean;
  cancelled: boolean;
  error: string;
}

export interface UserDetails {
  displayName: string;
  photoUrl: string;
  emailVerified: boolean;
  // False when the sign-in could not be saved: it ends with this run.
  signInKept: boolean;
}

// Only a web address is loaded as a picture; anything else shows the initials.
function webAddress(url: string): string {
  try {
    const u = new URL(url);
    return u.protocol === "https:" || u.protocol === "http:" ? url : "";
  } catch {
    return "";
  }
}

export const defaultUser: UserDetails = { displayName: "", photoUrl: "", emailVerified: false, signInKept: true };

export interface Entry {
  level: string;
  msg: string;
  time: number;
  kind: string;
  attrs: Record<string, string>;
}

export function readEntry(v: unknown, what = "log entry"): Entry {
  const o = obj(v, what);
  return {
    level: str(o.level, "level"),
    msg: str(o.msg, "msg"),
    time: num(o.time, "time"),
    kind: opt(o.kind, "", str, "kind"),
    attrs: opt(o.attrs, {}, (x, w) => record(x, w, str), "attrs"),
  };
}

function readEntries(v: unknown): Entry[] {
  return opt(v, [], (x, w) => arr(x, w, readEntry), "logs");
}

export interface UploadStatus {
  state: string;
  waiting: number;
  // While retrying: why, and until when (ms since the epoch) the service asked to wait.
  reason: string;
  until: number;
}

export function readUploadStatus(v: unknown): UploadStatus {
  const o = obj(v, "upload status");
  return {
    state: str(o.state, "state"),
    waiting: opt(o.waiting, 0, num, "waiting"),
    reason: opt(o.reason, "", str, "reason"),
    until: opt(o.until, 0, num, "until"),
  };
}

export function readSyncStatus(v: unknown): boolean {
  return bool(obj(v, "setup sync status").isDownloading, "isDownloading");
}

export interface FilterRule {
  carId: number;
  downloadSetups: boolean;
  downloadLapfiles: boolean;
  downloadReplays: boolean;
}

function readRule(v: unknown, what: string): FilterRule {
  const o = obj(v, what);
  return {
    carId: num(o.carId, "carId"),
    downloadSetups: opt(o.downloadSetups, false, bool, "downloadSetups"),
    downloadLapfiles: opt(o.downloadLapfiles, false, bool, "downloadLapfiles"),
    downloadReplays: opt(o.downloadReplays, false, bool, "downloadReplays"),
  };
}

export interface FolderExample {
  template: string;
  path: string;
}

export type Folder = "Setup" | "Lapfile" | "Replay";

const m = Methods;

async function none(name: string, ...args: unknown[]): Promise<void> {
  await call(name, ...args);
}

async function flag(name: string): Promise<boolean> {
  return bool(await call(name), name);
}

export const main = {
  signIn: async (): Promise<SignInResult> => {
    const o = obj(await call(m.main.SignIn), "sign-in result");
    return {
      signedIn: opt(o.signedIn, false, bool, "signedIn"),
      cancelled: opt(o.cancelled, false, bool, "cancelled"),
      error: opt(o.error, "", str, "error"),
    };
  },
  cancelSignIn: () => none(m.main.CancelSignIn),
  openSignInPage: () => none(m.main.OpenSignInPage),
  signInLink: async () => str(await call(m.main.SignInLink), "sign-in link"),
  signInEnded: () => flag(m.main.SignInEnded),
  getUserDetails: async (): Promise<UserDetails> => {
    const o = obj(await call(m.main.GetUserDetails), "user details");
    return {
      displayName: opt(o.displayName, "", str, "displayName"),
      photoUrl: webAddress(opt(o.photoUrl, "", str, "photoUrl")),
      emailVerified: opt(o.emailVerified, false, bool, "emailVerified"),
      signInKept: opt(o.signInKept, true, bool, "signInKept"),
    };
  },
  logout: () => none(m.main.Logout),
  refreshIdToken: () => none(m.main.RefreshIdToken),
  getVersionInformation: async () => readInfo(await call(m.main.GetVersionInformation)),
  setUpdateLine: async (line: string) => readInfo(await call(m.main.SetUpdateLine, line)),
  update: () => none(m.main.Update),
  getStartAtLogin: () => flag(m.main.GetStartAtLogin),
  setStartAtLogin: (on: boolean) => none(m.main.SetStartAtLogin, on),
};

export const setupSync = {
  getStatus: async () => readSyncStatus(await call(m.setupSync.GetStatus)),
  start: () => none(m.setupSync.Start),
  stop: () => none(m.setupSync.Stop),
  getAutoSyncFiles: () => flag(m.setupSync.GetAutoSyncFiles),
  setAutoSyncFiles: (on: boolean) => none(m.setupSync.SetAutoSyncFiles, on),
  getPath: async (folder: Folder) => str(await call(m.setupSync[`Get${folder}Path`]), "template"),
  setPath: async (folder: Folder, template: string) =>
    str(await call(m.setupSync[`Set${folder}Path`], template), "saved template"),
  examplePath: async (folder: Folder, template: string): Promise<FolderExample> => {
    const o = obj(await call(m.setupSync[`GetExample${folder}Path`], template), "folder example");
    return { template: str(o.template, "template"), path: str(o.path, "path") };
  },
  getFilterList: async (): Promise<Record<string, FilterRule>> =>
    opt(await call(m.setupSync.GetFilterList), {}, (x, w) => record(x, w, readRule), "filter list"),
  setFilterListRule: (rule: FilterRule) => none(m.setupSync.SetFilterListRule, rule),
  setFilterListRules: (rules: FilterRule[]) => none(m.setupSync.SetFilterListRules, rules),
  getLogs: async () => readEntries(await call(m.setupSync.GetLogs)),
};

export const upload = {
  getStatus: async () => readUploadStatus(await call(m.upload.GetStatus)),
  getLogs: async () => readEntries(await call(m.upload.GetLogs)),
  getUploadTelemetry: () => flag(m.upload.GetUploadTelemetry),
  getUploadSetups: () => flag(m.upload.GetUploadSetups),
  getUploadLapfiles: () => flag(m.upload.GetUploadLapfiles),
  setUploadTelemetry: (on: boolean) => none(m.upload.SetUploadTelemetry, on),
  setUploadSetups: (on: boolean) => none(m.upload.SetUploadSetups, on),
  setUploadLapfiles: (on: boolean) => none(m.upload.SetUploadLapfiles, on),
  addIracingTelemetryFile: () => flag(m.upload.AddIracingTelemetryFile),
};

// Car id → display name, from the sim-data listing.
export async function getCarNames(): Promise<Record<string, string>> {
  const o = obj(await call(m.simData.GetAllMetadata), "metadata");
  const cars = opt(o.cars, {}, (x, w) => record(x, w, (c, cw) => obj(c, cw)), "cars");
  const names: Record<string, string> = {};
  for (const [id, car] of Object.entries(cars)) names[id] = opt((car as Obj).displayName, "", str, "displayName");
  return names;
}

export const overlayCalls = {
  get: () => call(m.overlays.GetOverlayState),
  setEnabled: (on: boolean) => none(m.overlays.SetOverlaysEnabled, on),
  setEditMode: (on: boolean) => none(m.overlays.SetOverlayEditMode, on),
  setShown: (instance: string, mode: string, shown: boolean) => none(m.overlays.SetOverlayShown, instance, mode, shown),
  setSetting: (instance: string, id: string, value: unknown) => none(m.overlays.SetOverlaySetting, instance, id, value),
  setShared: (id: string, value: unknown) => none(m.overlays.SetSharedOverlaySetting, id, value),
  reset: (instance: string) => none(m.overlays.ResetOverlay, instance),
  setComparisonLap: (id: string) => none(m.overlays.SetComparisonLap, id),
  refreshComparisonLaps: () => none(m.overlays.RefreshComparisonLaps),
};
