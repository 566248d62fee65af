import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Methods as M } from "../../src/runtime/ids";
import { FakeRuntime } from "../support/fake-runtime";
import { entry, overlayState, signedIn } from "../support/scenario";

// The stores are module state: each test gets fresh ones.
async function fresh() {
  vi.resetModules();
  const rt = signedIn();
  (await import("../../src/runtime/runtime")).installRuntime(rt);
  const app = await import("../../src/stores/app");
  const toasts = await import("../../src/stores/toasts");
  return { rt, app, toasts };
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("settings", () => {
  const cases = [
    ["autoSync", M.setupSync.SetAutoSyncFiles, false, "Couldn't change auto sync: refused."],
    ["startAtLogin", M.main.SetStartAtLogin, false, "Couldn't change start at login: refused."],
    ["uploadTelemetry", M.upload.SetUploadTelemetry, false, "Couldn't turn uploads off: refused."],
    ["uploadLapfiles", M.upload.SetUploadLapfiles, false, "Couldn't change whether lapfiles are uploaded: refused."],
    ["uploadSetups", M.upload.SetUploadSetups, true, "Couldn't change whether setups are uploaded: refused."],
  ] as const;

  it.each(cases)(
    "%s shows the new value at once and brings the old one back on failure",
    async (key, setter, value, text) => {
      const { rt, app, toasts } = await fresh();
      await app.startAppStores();
      const old = app.settings.get()[key];
      let release!: () => void;
      rt.handle(setter, () => new Promise<void>((_, reject) => (release = () => reject(new Error("refused")))));
      const change = app.changeSetting(key, value);
      expect(app.settings.get()[key]).toBe(value);
      await vi.waitFor(() => expect(rt.callsOf(setter)).toEqual([[value]]));
      release();
      await change;
      expect(app.settings.get()[key]).toBe(old);
      expect(toasts.toasts.get().map((t) => [t.tone, t.text])).toEqual([["error", text]]);
    },
  );

  it("turning uploads on names the direction", async () => {
    const { rt, app, toasts } = await fresh();
    rt.answer(M.upload.GetUploadTelemetry, false).fail(M.upload.SetUploadTelemetry, "no");
    await app.startAppStores();
    await app.changeSetting("uploadTelemetry", true);
    expect(toasts.toasts.get()[0]!.text).toBe("Couldn't turn uploads on: no.");
  });

  // The program says why a change wasn't kept, and what to do about it.
  it("a change the program couldn't save says why", async () => {
    const { rt, app, toasts } = await fresh();
    const why = "the settings couldn't be saved: write /home/u/.cache/kivo/settings.tmp.json: No space left on device";
    rt.fail(M.setupSync.SetAutoSyncFiles, why);
    await app.startAppStores();
    await app.changeSetting("autoSync", true);
    expect(toasts.toasts.get().map((t) => [t.tone, t.text])).toEqual([["error", `Couldn't change auto sync: ${why}.`]]);
  });

  it("a setter that succeeds keeps the value", async () => {
    const { rt, app, toasts } = await fresh();
    await app.startAppStores();
    await app.changeSetting("autoSync", false);
    expect(app.settings.get().autoSync).toBe(false);
    expect(rt.callsOf(M.setupSync.SetAutoSyncFiles)).toEqual([[false]]);
    expect(toasts.toasts.get()).toEqual([]);
  });
});

describe("first loads and events", () => {
  it("fills the stores and keeps logs in time order", async () => {
    const { rt, app } = await fresh();
    await app.startAppStores();
    expect(app.user.get().displayName).toBe("Ada Lovelace Byron");
    expect(app.version.get().version).toBe("1.4.2.10");
    expect(app.syncing.get()).toBe(true);
    expect(app.syncLog.get().map((e) => e.msg)[0]).toBe("Setup Sync started");
    rt.emit("setupSyncLog", entry(1.5, "in between"));
    rt.emit("setupSyncLog", entry(9, "newest"));
    const msgs = app.syncLog.get().map((e) => e.msg);
    expect(msgs.indexOf("in between")).toBe(2);
    expect(msgs[msgs.length - 1]).toBe("newest");
    rt.emit("telemetryUploadStatus", { state: "retrying", waiting: 3 });
    expect(app.uploadStatus.get()).toEqual({ state: "retrying", waiting: 3, reason: "", until: 0 });
    rt.emit("setupSyncStatus", { isDownloading: false });
    expect(app.syncing.get()).toBe(false);
    rt.emit("versionChanged", {
      version: "2",
      updateStatus: 1,
      targetVersion: "3",
      older: false,
      line: "main",
      lines: ["main"],
      autoUpdate: "",
    });
    expect(app.version.get().version).toBe("2");
  });

  it("answers of the wrong shape leave the defaults and reach the console", async () => {
    const { rt, app } = await fresh();
    rt.answer(M.main.GetUserDetails, "Ada")
      .answer(M.main.GetVersionInformation, { version: 7 })
      .answer(M.upload.GetUploadSetups, "yes")
      .answer(M.setupSync.GetLogs, [{ level: "INFO" }])
      .fail(M.upload.GetStatus, "down");
    await app.startAppStores();
    expect(app.user.get().displayName).toBe("");
    expect(app.version.get()).toMatchObject({ version: "", line: "main", lines: ["main"] });
    expect(app.settings.get()).toMatchObject({ uploadSetups: false, autoSync: true, startAtLogin: true });
    expect(app.syncLog.get()).toEqual([]);
    expect(app.uploadStatus.get().state).toBe("off");
    expect(console.error).toHaveBeenCalled();
    rt.emit("telemetryUploadStatus", { state: 5 });
    expect(app.uploadStatus.get().state).toBe("off");
  });

  it("never writes the user's details or answers' texts with a token to the console", async () => {
    const { rt, app } = await fresh();
    rt.fail(M.main.GetUserDetails, "not signed in");
    await app.startAppStores();
    const printed = vi.mocked(console.error).mock.calls.flat().join(" ");
    expect(printed).not.toMatch(/token|Bearer/i);
  });
});

describe("overlay state", () => {
  it("is polled every 2 s while watched and stops when nobody watches", async () => {
    vi.useFakeTimers();
    const { rt } = await fresh();
    const o = await import("../../src/stores/overlays");
    const stop = o.watchOverlayState();
    await vi.advanceTimersByTimeAsync(0);
    expect(o.overlayState.get()?.status).toBe("running");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(rt.callsOf(M.overlays.GetOverlayState)).toHaveLength(6);
    stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(rt.callsOf(M.overlays.GetOverlayState)).toHaveLength(6);
  });

  it("is read again after every action, failed ones too", async () => {
    const { rt, toasts } = await fresh();
    const o = await import("../../src/stores/overlays");
    const api = await import("../../src/api");
    rt.fail(M.overlays.SetOverlaysEnabled, "host gone");
    const ok = await o.overlayAction(() => api.overlayCalls.setEnabled(false), "Couldn't turn the overlays off.");
    expect(ok).toBe(false);
    expect(rt.calls.map((c) => c.name)).toEqual([M.overlays.SetOverlaysEnabled, M.overlays.GetOverlayState]);
    expect(toasts.toasts.get()[0]!.text).toBe("Couldn't turn the overlays off: host gone.");
  });

  it("keeps the last good state when an answer has the wrong shape", async () => {
    const { rt } = await fresh();
    const o = await import("../../src/stores/overlays");
    await o.refreshOverlayState();
    rt.answer(M.overlays.GetOverlayState, { ...overlayState, widgets: "many" });
    await o.refreshOverlayState();
    expect(o.overlayState.get()?.widgets).toHaveLength(3);
  });
});

describe("car list", () => {
  it("joins rules with names, sorted, and switches a kind for every car", async () => {
    const { rt, toasts } = await fresh();
    const cars = await import("../../src/stores/cars");
    await cars.loadCars();
    expect(cars.carList.get().cars.map((c) => c.name)).toEqual([
      "Audi R8 LMS",
      "BMW M4 GT3",
      "Car 9",
      "Porsche 911 GT3 R",
    ]);
    await cars.toggleKindForAll("downloadSetups");
    expect(cars.carList.get().cars.every((c) => c.downloadSetups)).toBe(true);
    const sent = rt.callsOf(M.setupSync.SetFilterListRules)[0]![0] as { downloadSetups: boolean }[];
    expect(sent).toHaveLength(4);
    await cars.toggleKindForAll("downloadSetups");
    expect(cars.carList.get().cars.some((c) => c.downloadSetups)).toBe(false);
    rt.fail(M.setupSync.SetFilterListRules, "disk full");
    await cars.toggleKindForAll("downloadLapfiles");
    expect(
      cars.carList
        .get()
        .cars.filter((c) => c.downloadLapfiles)
        .map((c) => c.carId),
    ).toEqual([3]);
    expect(toasts.toasts.get().at(-1)!.text).toBe("Couldn't change lapfiles for every car: disk full.");
  });

  it("a failed row change restores the row and names the car", async () => {
    const { rt, toasts } = await fresh();
    const cars = await import("../../src/stores/cars");
    await cars.loadCars();
    rt.fail(M.setupSync.SetFilterListRule, "no");
    await cars.setCarKind(2, "downloadReplays", true);
    expect(rt.callsOf(M.setupSync.SetFilterListRule)[0]).toEqual([
      { carId: 2, downloadSetups: false, downloadLapfiles: false, downloadReplays: true },
    ]);
    expect(cars.carList.get().cars.find((c) => c.carId === 2)!.downloadReplays).toBe(false);
    expect(toasts.toasts.get().at(-1)!.text).toBe("Couldn't change BMW M4 GT3: no.");
  });

  it("rebuilds quietly on a car change, keeping what the rows show", async () => {
    const { rt } = await fresh();
    const cars = await import("../../src/stores/cars");
    cars.useCarsOnce();
    await vi.waitFor(() => expect(cars.carList.get().status).toBe("loaded"));
    cars.carList.update((l) => ({
      ...l,
      cars: l.cars.map((c) => (c.carId === 2 ? { ...c, downloadReplays: true } : c)),
    }));
    rt.answer(M.simData.GetAllMetadata, { cars: { "2": { id: 2, displayName: "BMW M4 GT3 EVO" } } });
    rt.emit("setupSyncCars");
    await vi.waitFor(() => expect(cars.carList.get().cars.some((c) => c.name === "BMW M4 GT3 EVO")).toBe(true));
    expect(cars.carList.get().status).toBe("loaded");
    expect(cars.carList.get().cars.find((c) => c.carId === 2)!.downloadReplays).toBe(true);
  });
});

describe("toasts", () => {
  it("info and success go after 5 s, errors stay", async () => {
    vi.useFakeTimers();
    const { toasts } = await fresh();
    toasts.toast("info", "a");
    toasts.toast("success", "b");
    toasts.toast("error", "c");
    vi.advanceTimersByTime(4999);
    expect(toasts.toasts.get()).toHaveLength(3);
    vi.advanceTimersByTime(1);
    expect(toasts.toasts.get().map((t) => t.text)).toEqual(["c"]);
    vi.advanceTimersByTime(60_000);
    expect(toasts.toasts.get()).toHaveLength(1);
  });
});

describe("fake runtime", () => {
  it("rejects unknown ids like the program does", async () => {
    await expect(new FakeRuntime().call(1, [])).rejects.toThrow(/no bound method/);
  });
});

describe("user details", () => {
  it.each([
    ["https://img.example/a.png", "https://img.example/a.png"],
    ["javascript:alert(1)", ""],
    ["file:///etc/passwd", ""],
    ["not a url", ""],
  ])("a photo at %j is kept as %j", async (photo, kept) => {
    const { rt, app } = await fresh();
    rt.answer(M.main.GetUserDetails, { displayName: "A", photoUrl: photo, emailVerified: true });
    await app.startAppStores();
    expect(app.user.get().photoUrl).toBe(kept);
  });
});
