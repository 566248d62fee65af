// A signed-in user with a running sim session: what every page test starts from.
import { Methods } from "../../src/runtime/ids";
import { FakeRuntime } from "./fake-runtime";

const M = Methods;
export const t0 = Date.UTC(2026, 2, 12, 14, 5, 0);

export function entry(
  minutesAfter: number,
  msg: string,
  kind = "",
  level = "INFO",
  attrs: Record<string, string> = {},
) {
  return { level, msg, time: t0 + minutesAfter * 60_000, kind, attrs };
}

export const info = {
  version: "1.4.2.10",
  updateStatus: 0,
  targetVersion: "",
  older: false,
  line: "main",
  lines: ["main", "dev"],
  autoUpdate: "",
};

export const syncLogs = [
  entry(1, "Downloaded a file", "download", "INFO", {
    car: "Porsche 911 GT3 R",
    track: "Spa-Francorchamps",
    filePath: "C:\\Users\\a\\Documents\\iRacing\\setups\\porsche911rgt3\\Tilv\\Spa Race.STO",
  }),
  entry(2, "Downloaded a file", "download", "INFO", {
    car: "BMW M4 GT3",
    track: "Monza",
    filePath: "C:\\Users\\a\\Documents\\iRacing\\lapfiles\\monza\\bmw.olap",
  }),
  entry(3, "Could not download a file", "", "WARN", { car: "BMW M4 GT3" }),
  entry(0, "Setup Sync started"),
];

export const uploadLogs = [
  entry(1, "Recorded a stint", "recorded"),
  entry(2, "Uploaded 4 laps", "laps", "INFO", { car: "Porsche 911 GT3 R", track: "Spa-Francorchamps" }),
  entry(3, "Could not upload the stint", "", "ERROR"),
];

export const filterList = {
  "1": { carId: 1, downloadSetups: true, downloadLapfiles: false, downloadReplays: false },
  "2": { carId: 2, downloadSetups: false, downloadLapfiles: false, downloadReplays: false },
  "3": { carId: 3, downloadSetups: true, downloadLapfiles: true, downloadReplays: false },
  "9": { carId: 9, downloadSetups: false, downloadLapfiles: false, downloadReplays: false },
};

export const metadata = {
  cars: {
    "1": { id: 1, displayName: "Porsche 911 GT3 R", iracingPath: "porsche911rgt3" },
    "2": { id: 2, displayName: "BMW M4 GT3", iracingPath: "bmwm4gt3" },
    "3": { id: 3, displayName: "Audi R8 LMS", iracingPath: "audir8lmsevo2" },
  },
  tracks: {},
  sims: {},
};

function field(name: string, session: number | null, lap: number | null) {
  return { field: name, session, lap, same: session !== null && lap !== null && session === lap };
}

const matching = {
  matches: true,
  reasons: [],
  fields: [
    field("weatherType", 1, 1),
    field("simDate", 1773324300, 1773324300),
    field("skies", 2, 2),
    field("airTemp", 21.5, 21.5),
    field("relativeHumidity", 0.55, 0.55),
    field("windVel", 2.5, 2.5),
    field("windDir", Math.PI / 2, Math.PI / 2),
    field("fogLevel", 0, 0),
    field("rubber", 3, 3),
    field("dynamicTrack", 1, 1),
    field("trackCleanup", 2, 2),
  ],
};

const differing = {
  matches: false,
  reasons: ["differs"],
  fields: matching.fields.map((f) =>
    f.field === "airTemp" ? field("airTemp", 21.5, 18) : f.field === "windDir" ? field("windDir", Math.PI / 2, 1.6) : f,
  ),
};

export const lapOptions = {
  coach: {
    id: "lap-1",
    label: "Tilv coach lap · 2:17.842",
    source: "tilvDatapack",
    coachName: "Ana Coach",
    seriesName: "",
    datapackName: "GT3 Fixed",
    week: { label: "Week 4", raceWeek: 4, season: { year: 2026, quarter: 1, name: "2026 Season 1" } },
    lapTime: 137.842,
    drivenAt: 0,
    simDate: 1773324300,
    weather: matching,
  },
  own: {
    id: "own-7",
    label: "Your fastest · 2:19.004",
    source: "ownLap",
    coachName: "",
    seriesName: "",
    datapackName: "",
    week: null,
    lapTime: 139.004,
    drivenAt: 1767312000,
    simDate: 1773324300,
    weather: differing,
  },
};

export const widget = (
  instance: string,
  name: string,
  modes: [string, boolean][],
  extra: Record<string, unknown> = {},
) => ({
  instance,
  widget: instance,
  name,
  description: `${name} shows what matters while you drive.`,
  referenceLap: "",
  modes: modes.map(([mode, shown]) => ({ mode, shown })),
  settings: [],
  values: {},
  ...extra,
});

export const overlayState = {
  enabled: true,
  editMode: false,
  status: "running",
  problem: "",
  session: {
    sim: "iracing",
    carName: "Porsche 911 GT3 R",
    trackName: "Spa-Francorchamps",
    weather: {},
    simDate: 1773324300,
  },
  widgets: [
    widget(
      "live-delta",
      "Live delta",
      [
        ["live", true],
        ["replay", false],
      ],
      {
        referenceLap: "needed",
        settings: [
          {
            id: "backgroundOpacity",
            type: "range",
            label: "Background opacity",
            min: 0,
            max: 1,
            step: 0.05,
            format: "percent",
            options: null,
            default: 0.85,
          },
          {
            id: "speedUnits",
            type: "choice",
            label: "Speed units",
            min: 0,
            max: 0,
            step: 0,
            format: "",
            options: [
              { value: "kmh", label: "km/h" },
              { value: "mph", label: "mph" },
            ],
            default: "kmh",
          },
          {
            id: "showTraces",
            type: "toggle",
            label: "Show the pedal trace",
            min: 0,
            max: 0,
            step: 0,
            format: "",
            options: null,
            default: true,
            part: { width: 318 },
          },
          {
            id: "showBars",
            type: "toggle",
            label: "Show the pedal bars",
            min: 0,
            max: 0,
            step: 0,
            format: "",
            options: null,
            default: true,
            part: { width: 44 },
          },
          {
            id: "separateTraces",
            type: "toggle",
            label: "Separate throttle and brake traces",
            min: 0,
            max: 0,
            step: 0,
            format: "",
            options: null,
            default: false,
            needs: "showTraces",
          },
        ],
        values: {
          backgroundOpacity: 0.85,
          speedUnits: "kmh",
          showTraces: false,
          showBars: true,
          separateTraces: false,
        },
      },
    ),
    widget("lap-debrief", "Lap debrief", [["replay", true]]),
    widget(
      "track-map",
      "Track map",
      [
        ["live", false],
        ["replay", false],
      ],
      { referenceLap: "better" },
    ),
  ],
  shared: {
    settings: [
      { id: "scale", type: "range", label: "Scale", min: 0.5, max: 2, step: 0, format: "", options: null, default: 1 },
    ],
    values: { scale: 1 },
  },
  comparison: {
    status: "ready",
    problem: "",
    datapacks: { status: "ready", problem: "", laps: [lapOptions.coach] },
    own: { status: "ready", problem: "", laps: [lapOptions.own] },
    selected: "lap-1",
    loading: false,
    shown: true,
    loadProblem: "",
  },
};

// The runtime answering every method the app page loads.
export function signedIn(rt = new FakeRuntime()): FakeRuntime {
  return rt
    .answer(M.main.GetUserDetails, { displayName: "Ada Lovelace Byron", photoUrl: "", emailVerified: true })
    .answer(M.main.GetVersionInformation, info)
    .answer(M.main.GetStartAtLogin, true)
    .answer(M.main.SignInEnded, false)
    .answer(M.main.SignInLink, "https://auth.example.test/authorize?state=s0")
    .answer(M.setupSync.GetAutoSyncFiles, true)
    .answer(M.setupSync.GetStatus, { isDownloading: true })
    .answer(M.setupSync.GetLogs, syncLogs)
    .answer(M.setupSync.GetFilterList, filterList)
    .answer(M.setupSync.GetSetupPath, "Tilv/{{.SeasonName}}")
    .answer(M.setupSync.GetLapfilePath, "")
    .answer(M.setupSync.GetReplayPath, "Tilv/{{.TrackName}}")
    .handle(M.setupSync.GetExampleSetupPath, (t) => ({
      template: String(t).replace(/^\/+|\/+$/g, ""),
      path: "C:\\Users\\a\\Documents\\iRacing\\setups\\porsche911rgt3\\Tilv\\2026 Season 1",
    }))
    .handle(M.setupSync.GetExampleLapfilePath, (t) => ({
      template: String(t),
      path: "C:\\Users\\a\\Documents\\iRacing\\lapfiles\\spa",
    }))
    .handle(M.setupSync.GetExampleReplayPath, (t) => ({
      template: String(t),
      path: "C:\\Users\\a\\Documents\\iRacing\\replay\\Tilv\\Spa",
    }))
    .handle(M.setupSync.SetSetupPath, (t) => String(t).replace(/^\/+|\/+$/g, ""))
    .answer(M.upload.GetStatus, { state: "upToDate", waiting: 2 })
    .answer(M.upload.GetLogs, uploadLogs)
    .answer(M.upload.GetUploadTelemetry, true)
    .answer(M.upload.GetUploadSetups, false)
    .answer(M.upload.GetUploadLapfiles, true)
    .answer(M.upload.AddIracingTelemetryFile, true)
    .answer(M.simData.GetAllMetadata, metadata)
    .answer(M.overlays.GetOverlayState, overlayState);
}
