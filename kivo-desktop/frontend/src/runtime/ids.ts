// Bound methods are addressed by the 32-bit FNV-1a hash of their full name
// ("main.Service.SignIn"), computed over the name's UTF-8 bytes exactly as
// the program does when it registers them.
export function fnv1a32(text: string): number {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash >>> 0;
}

const main = "main.Service";
const setupSync = "kivo-desktop/pkg/services/setupsync.Bindings";
const upload = "kivo-desktop/pkg/services/telemetryupload.Bindings";
const simData = "kivo-desktop/pkg/simdata.Bindings";
const overlays = "kivo-desktop/pkg/overlays.Bindings";

function names<const T extends readonly string[]>(prefix: string, methods: T): { [K in T[number]]: string } {
  return Object.fromEntries(methods.map((m) => [m, `${prefix}.${m}`])) as { [K in T[number]]: string };
}

// Every method the pages call, by full name.
export const Methods = {
  main: names(main, [
    "SignIn",
    "CancelSignIn",
    "OpenSignInPage",
    "CopySignInLink",
    "SignInLink",
    "SignInEnded",
    "GetUserDetails",
    "Logout",
    "RefreshIdToken",
    "GetVersionInformation",
    "SetUpdateLine",
    "Update",
    "GetStartAtLogin",
    "SetStartAtLogin",
  ] as const),
  setupSync: names(setupSync, [
    "GetStatus",
    "Start",
    "Stop",
    "GetAutoSyncFiles",
    "SetAutoSyncFiles",
    "GetSetupPath",
    "GetLapfilePath",
    "GetReplayPath",
    "SetSetupPath",
    "SetLapfilePath",
    "SetReplayPath",
    "GetExampleSetupPath",
    "GetExampleLapfilePath",
    "GetExampleReplayPath",
    "GetFilterList",
    "SetFilterListRule",
    "SetFilterListRules",
    "GetLogs",
  ] as const),
  upload: names(upload, [
    "GetStatus",
    "GetLogs",
    "GetUploadTelemetry",
    "GetUploadSetups",
    "GetUploadLapfiles",
    "SetUploadTelemetry",
    "SetUploadSetups",
    "SetUploadLapfiles",
    "AddIracingTelemetryFile",
  ] as const),
  simData: names(simData, ["GetAllMetadata"] as const),
  overlays: names(overlays, [
    "GetOverlayState",
    "SetOverlaysEnabled",
    "SetOverlayEditMode",
    "SetOverlayShown",
    "SetOverlaySetting",
    "SetSharedOverlaySetting",
    "ResetOverlay",
    "SetComparisonLap",
    "RefreshComparisonLaps",
  ] as const),
};

export const Events = {
  signedOut: "signedOut",
  versionChanged: "versionChanged",
  setupSyncStatus: "setupSyncStatus",
  setupSyncLog: "setupSyncLog",
  setupSyncCars: "setupSyncCars",
  uploadStatus: "telemetryUploadStatus",
  uploadLog: "telemetryUploadLog",
  signInBrowserFailed: "signInBrowserFailed",
  // The page runtime's own: the program's connection ended (headless only).
  disconnected: "kivo:disconnected",
} as const;
