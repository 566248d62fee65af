// @vitest-environment node
// The three pages in headless Chromium against the fake runtime: the exact
// texts of each view, the controls' effects, and a screenshot of every view.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Methods as M } from "../../src/runtime/ids";
import { entry, overlayState } from "../support/scenario";
import { closeAll, launch, recordConsole, screenshot, serve, waitMs, type Launched, type Served } from "./harness";

let served: Served;
let chrome: Launched;

beforeAll(async () => {
  served = await serve();
  chrome = await launch();
});
afterAll(() => closeAll(chrome, served));

interface Open {
  scenario?: { answers?: Record<string, unknown>; failures?: Record<string, string>; hang?: string[] };
  size?: { width: number; height: number };
  clock?: boolean;
  // The installed clock stands still from the start: no timer fires while
  // the test looks, however slow the machine is.
  paused?: boolean;
  // Run in the page before its own scripts.
  script?: string;
}

async function open(path: string, o: Open = {}): Promise<{ page: Page; log: string[]; close(): Promise<void> }> {
  const context = await chrome.browser.newContext({ viewport: o.size ?? { width: 1024, height: 768 } });
  const page = await context.newPage();
  const log = recordConsole(page);
  const start = Date.UTC(2026, 2, 12, 15, 0, 0);
  // A paused clock is installed an hour early: pausing can only move it
  // forward, and on a slow machine an install at `start` is already past it.
  if (o.paused) {
    await page.clock.install({ time: start - 3_600_000 });
    await page.clock.pauseAt(start);
  } else if (o.clock) {
    await page.clock.install({ time: start });
  }
  await page.addInitScript((s) => {
    (window as unknown as { kivoScenario: unknown }).kivoScenario = s;
  }, o.scenario ?? {});
  if (o.script) await page.addInitScript({ content: o.script });
  await page.goto(served.origin + path);
  return { page, log, close: () => context.close() };
}

const text = async (page: Page) => (await page.locator("body").textContent()) ?? "";

async function expectTexts(page: Page, texts: string[]) {
  await page.getByText(texts[0]!, { exact: false }).first().waitFor();
  const body = await text(page);
  for (const t of texts) expect(body, `missing ${JSON.stringify(t)}`).toContain(t);
}

function calls(page: Page, name: string): Promise<unknown[][]> {
  return page.evaluate((n) => window.kivoFake.callsOf(n), name);
}

describe("login page", () => {
  it("walks from start to waiting and back, ignoring the cancelled answer", async () => {
    const p = await open("/login", { scenario: { answers: { [M.main.SignInEnded]: true } } });
    try {
      await p.page.evaluate((n) => {
        const w = window as unknown as { finishSignIn: (v: unknown) => void };
        window.kivoFake.handle(n, () => new Promise((r) => (w.finishSignIn = r)));
      }, M.main.SignIn);
      await expectTexts(p.page, [
        "Sign in",
        "Sign in with your Tilv Academy account. The sign-in page opens in your browser.",
        "You've been signed out. Please sign in again.",
        "Sign in with your browser",
        "New to Tilv Academy?",
        "Join on the website",
        "Marvane",
        "v1.4.2.10",
      ]);
      expect(await p.page.getByRole("img", { name: "Tilv Academy", exact: true }).count()).toBe(1);
      await screenshot(p.page, "login-start");
      await p.page.getByRole("button", { name: "Sign in with your browser" }).click();
      await expectTexts(p.page, [
        "Finish signing in in your browser",
        "Then come back here. Marvane carries on by itself once you're signed in.",
        "Open the sign-in page again",
        "Copy the sign-in link",
        "Wrong browser? Copy the sign-in link and paste it into the one you want to use.",
        "Cancel",
      ]);
      expect(await text(p.page)).not.toContain("You've been signed out.");
      await p.page.getByRole("button", { name: "Copy the sign-in link" }).click();
      await p.page.getByRole("button", { name: "Link copied" }).waitFor();
      await screenshot(p.page, "login-waiting");
      await p.page.getByRole("button", { name: "Cancel" }).click();
      await p.page.getByRole("button", { name: "Sign in with your browser" }).waitFor();
      expect(await calls(p.page, M.main.CancelSignIn)).toHaveLength(1);
      expect(await p.page.locator(".notice").count()).toBe(0);
      // The cancelled attempt's late answer changes nothing.
      await p.page.evaluate(async () => {
        (window as unknown as { finishSignIn: (v: unknown) => void }).finishSignIn({
          signedIn: true,
          cancelled: false,
          error: "",
        });
        await new Promise((r) => setTimeout(r, 200));
      });
      expect(new URL(p.page.url()).pathname).toBe("/login");
      expect(await p.page.getByRole("button", { name: "Sign in with your browser" }).isVisible()).toBe(true);
    } finally {
      await p.close();
    }
  });

  it.each([
    [
      {
        answers: {
          [M.main.SignIn]: { signedIn: false, cancelled: false, error: "Sign-in timed out. Please try again." },
        },
      },
      "Sign-in timed out. Please try again.",
    ],
    [{ failures: { [M.main.SignIn]: "boom" } }, "Sign-in didn't finish. Please try again."],
  ])("shows the failed attempt's error (%#)", async (scenario, message) => {
    const p = await open("/login", { scenario });
    try {
      await p.page.getByRole("button", { name: "Sign in with your browser" }).click();
      await p.page.getByRole("alert").filter({ hasText: message }).waitFor();
    } finally {
      await p.close();
    }
  });

  it("tells when the sign-in page or link can't be had", async () => {
    const p = await open("/login", {
      scenario: {
        hang: [M.main.SignIn],
        failures: {
          [M.main.OpenSignInPage]: "not signing in",
          [M.main.SignInLink]: "not signing in",
        },
      },
    });
    try {
      await p.page.getByRole("button", { name: "Sign in with your browser" }).click();
      await p.page.getByRole("button", { name: "Open the sign-in page again" }).click();
      await p.page.getByRole("alert").filter({ hasText: "Couldn't open the sign-in page." }).waitFor();
      await p.page.getByRole("button", { name: "Copy the sign-in link" }).click();
      await p.page.getByRole("alert").filter({ hasText: "Couldn't copy the sign-in link." }).waitFor();
      expect(await p.page.getByRole("button", { name: "Link copied" }).count()).toBe(0);
    } finally {
      await p.close();
    }
  });

  it("shows the address to copy when no browser opens, and never a copy the clipboard refused", async () => {
    const url = "https://auth.example.test/authorize?state=s1&code_challenge=c";
    const p = await open("/login", { scenario: { hang: [M.main.SignIn], answers: { [M.main.SignInLink]: url } } });
    try {
      await p.page.getByRole("button", { name: "Sign in with your browser" }).click();
      await p.page.getByRole("button", { name: "Copy the sign-in link" }).waitFor();
      await p.page.evaluate(
        (u) => window.kivoFake.emit("signInBrowserFailed", { url: u, error: "xdg-open failed with status 3" }),
        url,
      );
      await expectTexts(p.page, [
        "Marvane couldn't open your browser (xdg-open failed with status 3). Open this address in a browser to sign in:",
      ]);
      expect(await p.page.getByRole("textbox", { name: "Sign-in address" }).inputValue()).toBe(url);
      await screenshot(p.page, "login-no-browser");
      await p.page.evaluate(() => (window.kivoFake.failClipboard = true));
      await p.page.getByRole("button", { name: "Copy the sign-in link" }).click();
      await p.page.getByRole("alert").filter({ hasText: "Couldn't copy the sign-in link." }).waitFor();
      expect(await p.page.getByRole("button", { name: "Link copied" }).count()).toBe(0);
      await p.page.evaluate(() => (window.kivoFake.failClipboard = false));
      await p.page.getByRole("button", { name: "Copy the sign-in link" }).click();
      await p.page.getByRole("button", { name: "Link copied" }).waitFor();
      expect(await p.page.evaluate(() => window.kivoFake.copied)).toEqual([url]);
      await p.page.getByRole("button", { name: "Cancel" }).click();
      await p.page.getByRole("button", { name: "Sign in with your browser" }).click();
      expect(await p.page.getByRole("textbox", { name: "Sign-in address" }).count()).toBe(0);
    } finally {
      await p.close();
    }
  });

  it("says so when the program has gone, or the page has no key", async () => {
    for (const [why, heading, path] of [
      ["closed", "Marvane has closed", "/home"],
      ["refused", "This page isn't connected to Marvane", "/login"],
    ]) {
      const p = await open(path!);
      try {
        await p.page.locator(".signin-state, .app").first().waitFor();
        await p.page.evaluate((w) => window.kivoFake.emit("kivo:disconnected", w), why);
        await p.page.getByRole("alertdialog", { name: heading }).waitFor();
        if (why === "closed") await screenshot(p.page, "app-program-gone");
      } finally {
        await p.close();
      }
    }
  });
});

describe("verification page", () => {
  it("asks again while the address isn't verified", async () => {
    const p = await open("/verify-email", {
      scenario: { answers: { [M.main.GetUserDetails]: { displayName: "Ada", photoUrl: "", emailVerified: false } } },
    });
    try {
      await expectTexts(p.page, [
        "Check your email",
        "We've sent a link to your email address. Open it to verify your email, then press Continue.",
        "Continue",
        "Can't find it? Check your spam or junk folder.",
        "Sign out",
      ]);
      await p.page.getByRole("button", { name: "Continue" }).click();
      await p.page
        .getByText("Your email isn't verified yet. Open the link in the email, then press Continue again.")
        .waitFor();
      expect(await calls(p.page, M.main.RefreshIdToken)).toHaveLength(1);
      await screenshot(p.page, "verify-email");
    } finally {
      await p.close();
    }
  });

  it("shows a toast when the check fails", async () => {
    const p = await open("/verify-email", {
      scenario: { failures: { [M.main.RefreshIdToken]: "offline", [M.main.Logout]: "offline" } },
    });
    try {
      await p.page.getByRole("button", { name: "Continue" }).click();
      await p.page.getByText("Couldn't check your email address. Please try again.").waitFor();
      await p.page.getByRole("button", { name: "Sign out" }).click();
      await p.page.getByText("Couldn't sign out.").waitFor();
    } finally {
      await p.close();
    }
  });
});

describe("app shell", () => {
  it.each([
    ["/home", "Home"],
    ["/logs", "Setup Sync"],
    ["/setup-sync", "Setup Sync"],
    ["/telemetry-upload", "Telemetry Upload"],
    ["/overlays", "Overlays"],
    ["/settings", "Settings"],
    ["/somewhere-else", "Home"],
  ])("%s opens the %s view", async (path, heading) => {
    const p = await open(path);
    try {
      await p.page.getByRole("heading", { level: 1, name: heading }).waitFor();
      expect(await p.page.locator('.nav-item[aria-current="page"]').innerText()).toBe(heading);
    } finally {
      await p.close();
    }
  });

  it("moves between views in the address and back again, with the status bar and initials", async () => {
    const p = await open("/home");
    try {
      await expectTexts(p.page, [
        "Marvane",
        "Home",
        "Setup Sync",
        "Telemetry Upload",
        "Overlays",
        "Settings",
        "Ada Lovelace Byron",
        "iRacing",
        "In session · Spa-Francorchamps",
        "Running",
        "Syncing · auto",
        "v1.4.2.10",
      ]);
      expect(await p.page.locator(".account-card .avatar").innerText()).toBe("AL");
      await p.page.getByRole("link", { name: "Settings" }).click();
      await p.page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
      expect(new URL(p.page.url()).pathname).toBe("/settings");
      await p.page.getByRole("button", { name: /^Overlays/ }).click();
      await p.page.getByRole("heading", { level: 1, name: "Overlays" }).waitFor();
      await p.page.goBack();
      await p.page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
      await p.page.evaluate(() => window.kivoFake.emit("signedOut"));
      await p.page.waitForURL(/\/login$/);
    } finally {
      await p.close();
    }
  });

  it.each(["home", "setup-sync", "telemetry-upload", "overlays", "settings"])(
    "the %s view fits the smallest window",
    async (view) => {
      const p = await open(`/${view}`, { size: { width: 900, height: 570 } });
      try {
        await p.page.locator("h1").waitFor();
        // Nothing spills sideways: the view scrolls only down.
        const overflow = await p.page.evaluate(() => {
          const v = document.querySelector(".view")!;
          return v.scrollWidth - v.clientWidth;
        });
        expect(overflow).toBeLessThanOrEqual(0);
        await screenshot(p.page, `small-${view}`);
      } finally {
        await p.close();
      }
    },
  );

  it("shows the initials in every avatar when the photo can't be loaded, even where that went unreported", async () => {
    // The browser reports the photo's failure to one of the two images only.
    const script = `{
      let swallowed = false;
      window.addEventListener("error", (e) => {
        if (!swallowed && e.target instanceof HTMLImageElement) {
          swallowed = true;
          e.stopImmediatePropagation();
        }
      }, true);
    }`;
    const details = { displayName: "Ada Lovelace Byron", photoUrl: "http://127.0.0.1:9/photo.png" };
    const p = await open("/settings", {
      script,
      scenario: { answers: { [M.main.GetUserDetails]: { ...details, emailVerified: true } } },
    });
    try {
      await p.page.getByText("Signed in with your Tilv Academy account").waitFor();
      await p.page.locator("img.avatar").first().waitFor({ state: "detached" });
      for (const at of [".account-card .avatar", ".account-row .avatar"])
        expect(await p.page.locator(at).innerText(), at).toBe("AL");
    } finally {
      await p.close();
    }
  });

  it("keyboard focus is visible", async () => {
    const p = await open("/home");
    try {
      await p.page.getByRole("heading", { level: 1, name: "Home" }).waitFor();
      await p.page.keyboard.press("Tab");
      const shadow = await p.page.evaluate(() => getComputedStyle(document.activeElement!).boxShadow);
      expect(shadow).not.toBe("none");
    } finally {
      await p.close();
    }
  });

  it("draws after 1 s when a first load never answers, and at once when all have", async () => {
    const slow = await open("/home", { paused: true, scenario: { hang: [M.main.GetUserDetails] } });
    try {
      await slow.page.waitForFunction(() => window.kivoFake.calls.length >= 7);
      await slow.page.clock.runFor(900);
      expect(await slow.page.locator("h1").count()).toBe(0);
      await slow.page.clock.runFor(200);
      await slow.page.getByRole("heading", { level: 1, name: "Home" }).waitFor();
    } finally {
      await slow.close();
    }
    const quick = await open("/home", { clock: true });
    try {
      await quick.page.getByRole("heading", { level: 1, name: "Home" }).waitFor();
    } finally {
      await quick.close();
    }
  });
});

describe("home view", () => {
  it("shows the setup sync, reference lap and balance-of-performance cards", async () => {
    const p = await open("/home");
    try {
      await expectTexts(p.page, [
        "Open the web app",
        "Syncing",
        "Stop",
        "Auto sync is on. New setups, lapfiles and replays for the cars you follow download while Marvane is open.",
        "Downloaded since opening",
        "Cars followed",
        "Latest downloads",
        "Spa Race.STO".length ? "Porsche 911 GT3 R" : "",
        "All activity",
        "Reference lap",
        "2:17.842",
        "Tilv datapack · Week 4",
        "Coach",
        "Ana Coach",
        "View full details",
        "This week",
        "Balance of performance",
        "Optimal lap times and the coaches' notes for each car.",
        "See the sheets",
        "Tracelens",
        "Compare your laps with the coaches' laps, corner by corner, in the web app.",
        "Open the analyser",
      ]);
      const tiles = await p.page.locator(".tile-value").allInnerTexts();
      expect(tiles).toEqual(["2", "2"]);
      await screenshot(p.page, "home");
      await p.page.getByRole("button", { name: "See the sheets" }).click();
      const dialog = p.page.getByRole("dialog", { name: "This week's balance of performance" });
      await dialog.getByText("Sheet 1 of 3").waitFor();
      await dialog.getByRole("button", { name: "Previous" }).click();
      await dialog.getByText("Sheet 3 of 3").waitFor();
      await dialog.getByRole("button", { name: "Next" }).click();
      await dialog.getByText("Sheet 1 of 3").waitFor();
      await p.page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await p.page.getByRole("button", { name: "Stop", exact: true }).click();
      expect(await calls(p.page, M.setupSync.Stop)).toHaveLength(1);
    } finally {
      await p.close();
    }
  });

  it("tells when the browser, or Setup Sync, can't be started", async () => {
    const p = await open("/home", {
      scenario: {
        answers: { [M.setupSync.GetStatus]: { isDownloading: false } },
        failures: { [M.setupSync.Start]: "busy" },
      },
    });
    try {
      await p.page.evaluate(() => {
        window.kivoFake.failOpenURL = true;
      });
      await p.page.getByRole("button", { name: "Open the web app" }).click();
      await p.page.getByText("Couldn't open your browser.").waitFor();
      await p.page.getByRole("button", { name: "Start", exact: true }).click();
      await p.page.getByText("Couldn't start Setup Sync: busy.").waitFor();
    } finally {
      await p.close();
    }
  });

  it.each([
    [{ ...overlayState, session: null }, "Join a session to see the reference lap for its car and track."],
    [
      { ...overlayState, comparison: { ...overlayState.comparison, status: "unsupported", problem: "" } },
      "Reference laps aren't available for this sim.",
    ],
    [
      { ...overlayState, comparison: { ...overlayState.comparison, selected: "" } },
      "No reference lap chosen. The overlays won't compare your driving against a lap until you choose one.",
    ],
    [
      {
        ...overlayState,
        comparison: {
          ...overlayState.comparison,
          selected: "",
          datapacks: { status: "ready", problem: "", laps: [] },
          own: { status: "ready", problem: "", laps: [] },
        },
      },
      "There are no reference laps for this car and track yet.",
    ],
    [
      {
        ...overlayState,
        comparison: {
          ...overlayState.comparison,
          selected: "",
          datapacks: { status: "error", problem: "x", laps: [] },
          own: { status: "ready", problem: "", laps: [] },
        },
      },
      "Couldn't look for datapack laps.",
    ],
    [
      { ...overlayState, comparison: { ...overlayState.comparison, selected: "own-7" } },
      "Weather doesn't match this lap",
    ],
  ])("reference-lap card state %#", async (state, message) => {
    const p = await open("/home", { scenario: { answers: { [M.overlays.GetOverlayState]: state } } });
    try {
      await p.page.locator(".lap-card").getByText(message).waitFor();
    } finally {
      await p.close();
    }
  });
});

describe("settings view", () => {
  it("shows its texts and brings a switch back when its setter fails", async () => {
    const p = await open("/settings", {
      size: { width: 900, height: 570 },
      scenario: { failures: { [M.main.SetStartAtLogin]: "autostart entry is read-only" } },
    });
    try {
      await expectTexts(p.page, [
        "Account",
        "Signed in with your Tilv Academy account",
        "Manage on the website",
        "Sign out",
        "Version",
        "1.4.2.10",
        "Up to date",
        "Builds",
        "Release",
        "Dev",
        "The releases everyone gets",
        "Start at login",
        "Open Marvane when you sign in",
        "Auto sync",
        "Download new files while Marvane is open",
        "Choose cars and folders for Setup Sync",
        "Choose what Telemetry Upload sends",
        "Help",
        "Get help on Discord",
        "Ask the team and other members",
        "Tilv Academy website",
        "Datapacks, guides and your account",
        "Kivo web app",
        "The Tracelens and your account",
      ]);
      await screenshot(p.page, "settings-900x570");
      const sw = p.page.getByRole("switch", { name: "Start at login" });
      expect(await sw.getAttribute("aria-checked")).toBe("true");
      await sw.click();
      await p.page.getByText("Couldn't change start at login: autostart entry is read-only.").waitFor();
      expect(await sw.getAttribute("aria-checked")).toBe("true");
      expect(await calls(p.page, M.main.SetStartAtLogin)).toEqual([[false]]);
      await p.page.getByRole("button", { name: "Dismiss" }).click();
      await p.page
        .getByText("Couldn't change start at login: autostart entry is read-only.")
        .waitFor({ state: "detached" });
    } finally {
      await p.close();
    }
  });

  it.each([
    ["waiting", "Marvane will update itself once the sim is closed."],
    ["triedToday", "Marvane couldn't update itself today. It will try again tomorrow, or you can update now."],
    ["", "Update to the latest version."],
  ])("a required update with automatic state %j", async (auto, message) => {
    const info = {
      version: "1.0.0.1",
      updateStatus: 2,
      targetVersion: "1.4.0.0",
      older: false,
      line: "main",
      lines: ["main"],
      autoUpdate: auto,
    };
    const p = await open("/settings", {
      scenario: {
        answers: { [M.main.GetVersionInformation]: info },
        failures: { [M.main.Update]: "the updater is a Windows program, which can't run on this system" },
      },
    });
    try {
      await expectTexts(p.page, [
        "This version of Marvane is no longer supported",
        message,
        "Update now",
        "Update required",
      ]);
      expect(await text(p.page)).not.toContain("Builds");
      await p.page.getByRole("button", { name: "Update now" }).click();
      // The reason, not a retry that can never work.
      await p.page
        .getByText("Couldn't start the update: the updater is a Windows program, which can't run on this system.")
        .waitFor();
    } finally {
      await p.close();
    }
  });

  it("switches the release line and reports a refused one", async () => {
    const dev = {
      version: "1.4.2.10",
      updateStatus: 1,
      targetVersion: "1.4.2.9",
      older: true,
      line: "dev",
      lines: ["main", "dev"],
      autoUpdate: "",
    };
    const p = await open("/settings", { scenario: { answers: { [M.main.SetUpdateLine]: dev } } });
    try {
      await p.page.getByRole("radio", { name: "Dev" }).click();
      await expectTexts(p.page, [
        "Dev build 1.4.2.9",
        "Install",
        "Builds to test before they're released. Switch back at any time",
      ]);
      const reason = "the release line couldn't be saved: No space left on device";
      await p.page.evaluate(([n, r]) => window.kivoFake.fail(n!, r!), [M.main.SetUpdateLine, reason]);
      await p.page.getByRole("radio", { name: "Release" }).click();
      await p.page.getByText(`Couldn't switch to Release builds: ${reason}.`).waitFor();
    } finally {
      await p.close();
    }
  });
});

describe("setup sync view", () => {
  it("lists activity newest first and caps it at 300", async () => {
    const many = Array.from({ length: 1301 }, (_, i) => entry(i, `Checked ${i}`));
    const p = await open("/setup-sync", { scenario: { answers: { [M.setupSync.GetLogs]: many } } });
    try {
      await expectTexts(p.page, [
        "Downloads Tilv setups, lapfiles and replays for the cars you choose into your iRacing folders.",
        "Newest 300 of 1,301",
        "Time",
        "Type",
        "File or message",
        "Car and track",
      ]);
      expect(await p.page.locator(".activity-table tbody tr").count()).toBe(300);
      expect(await p.page.locator(".activity-table tbody tr").first().innerText()).toContain("Checked 1300");
    } finally {
      await p.close();
    }
  });

  it("shows the three tabs, rows that expand, the car table and the folder editor", async () => {
    const p = await open("/setup-sync");
    try {
      await expectTexts(p.page, [
        "Syncing",
        "Auto sync",
        "Activity",
        "Folders",
        "Newest first",
        "Spa Race.STO",
        "Setup",
        "Lapfile",
        "Problem",
        "Info",
        "Porsche 911 GT3 R · Spa-Francorchamps",
      ]);
      await p.page.getByRole("button", { name: "Spa Race.STO" }).click();
      await expectTexts(p.page, [
        "Saved to",
        "C:\\Users\\a\\Documents\\iRacing\\setups\\porsche911rgt3\\Tilv\\Spa Race.STO",
      ]);
      await screenshot(p.page, "setup-sync-activity");
      await p.page.getByLabel("Show").selectOption("problems");
      expect(await p.page.locator(".activity-table tbody tr").count()).toBe(1);

      await p.page.getByRole("tab", { name: /^Cars/ }).click();
      await p.page.getByRole("tab", { name: "Cars 2 of 4" }).waitFor();
      await expectTexts(p.page, [
        "2 of 4 cars followed",
        "Car",
        "Setups",
        "Lapfiles",
        "Replays",
        "2/4",
        "Audi R8 LMS",
        "Car 9",
      ]);
      const all = p.page.getByRole("checkbox", { name: "Setups for every car" });
      expect(await all.evaluate((el: HTMLInputElement) => el.indeterminate)).toBe(true);
      await all.click();
      const head = p.page.locator("thead th").nth(1);
      await head.getByText("4/4").waitFor();
      await all.click();
      await head.getByText("0/4").waitFor();
      await p.page.getByPlaceholder("Find a car").fill("zz");
      await p.page.getByText("No cars match “zz”.").waitFor();
      await p.page.getByPlaceholder("Find a car").fill("bmw");
      await screenshot(p.page, "setup-sync-cars");

      await p.page.getByRole("tab", { name: "Folders" }).click();
      await expectTexts(p.page, [
        "Insert into the selected folder",
        "Track Name",
        "Car Name",
        "Track Path",
        "Car Path",
        "Season",
        "Inside each car's setups folder",
        "iRacing/setups/‹car›/",
        "Inside each track's lapfiles folder",
        "iRacing/lapfiles/‹track›/",
        "Inside the replay folder",
        "iRacing/replay/",
        "Files already downloaded move to the new folder when you save.",
      ]);
      await p.page.getByText("Example:").first().waitFor();
      const setups = p.page.getByRole("textbox", { name: "Setups" });
      expect(await setups.locator(".tag-chip").allInnerTexts()).toEqual(["Season"]);
      await setups.click();
      await p.page.keyboard.press("End");
      await p.page.keyboard.press("Enter");
      await p.page.keyboard.press("Backspace");
      expect(await setups.locator(".tag-chip").count()).toBe(0);
      await p.page.keyboard.type("x{{.CarName}}");
      expect(await setups.locator(".tag-chip").allInnerTexts()).toEqual(["Car Name"]);
      expect(await setups.textContent()).toBe("Tilv/xCar Name");
      await p.page.keyboard.press("ControlOrMeta+a");
      await p.page.keyboard.type("/Tilv/x{{.CarName}}");
      await p.page.getByText("Saves as Tilv/x‹Car Name›, the part after iRacing/setups/‹car›/").waitFor();
      await screenshot(p.page, "setup-sync-folders");
      await p.page.locator(".folder").first().getByRole("button", { name: "Save" }).click();
      await p.page.getByText("Saved the setups folder.").waitFor();
      expect(await calls(p.page, M.setupSync.SetSetupPath)).toEqual([["/Tilv/x{{.CarName}}"]]);
      // Pasted line breaks become spaces.
      const replays = p.page.getByRole("textbox", { name: "Replays" });
      await replays.click();
      await p.page.keyboard.press("End");
      await replays.evaluate((el) => {
        const data = new DataTransfer();
        data.setData("text/plain", "a\r\nb\nc");
        el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      });
      expect(await replays.textContent()).toBe("Tilv/Track Namea b c");
    } finally {
      await p.close();
    }
  });

  it("offers to try loading the cars again", async () => {
    const p = await open("/setup-sync", { scenario: { failures: { [M.simData.GetAllMetadata]: "offline" } } });
    try {
      await p.page.getByRole("tab", { name: "Cars" }).click();
      await p.page.getByText("Couldn't load the cars.").waitFor();
      await p.page.evaluate((n) => window.kivoFake.answer(n, { cars: {} }), M.simData.GetAllMetadata);
      await p.page.getByRole("button", { name: "Try again" }).click();
      await p.page.getByText("2 of 4 cars followed").waitFor();
    } finally {
      await p.close();
    }
  });
});

describe("telemetry upload view", () => {
  it("shows the status, the activity and the settings tab", async () => {
    const p = await open("/telemetry-upload", { scenario: { hang: [M.upload.AddIracingTelemetryFile] } });
    try {
      await expectTexts(p.page, [
        "Telemetry Upload",
        "Up to date",
        "Upload",
        "Uploads the laps you drive to your Kivo account, where you can see them in the Tracelens. 2 stints waiting to upload.",
        "What happened",
        "Recorded",
        "Laps",
        "Problem",
      ]);
      await screenshot(p.page, "telemetry-upload-activity");
      await p.page.evaluate(() => window.kivoFake.emit("telemetryUploadStatus", { state: "retrying", waiting: 1 }));
      await p.page.getByText("Waiting to retry").waitFor();
      await p.page.getByText("1 stint waiting to upload.").waitFor();
      await p.page.getByRole("tab", { name: "Settings" }).click();
      await expectTexts(p.page, [
        "Upload setups",
        "The car's setup goes with each lap",
        "Upload lapfiles",
        "iRacing's best-lap files (.blap and .olap) go with each stint",
        "Add a telemetry file",
        "Adds the laps from an iRacing telemetry file (.ibt) you choose. They're uploaded while uploads are on.",
        "Choose a file",
      ]);
      await p.page.getByRole("button", { name: "Choose a file" }).click();
      await p.page.getByRole("button", { name: "Adding…" }).waitFor();
      await screenshot(p.page, "telemetry-upload-settings");
    } finally {
      await p.close();
    }
  });

  it("turning uploads off fails back to on, and an added file offers another", async () => {
    const p = await open("/telemetry-upload", { scenario: { failures: { [M.upload.SetUploadTelemetry]: "locked" } } });
    try {
      const sw = p.page.getByRole("switch", { name: "Upload" });
      await sw.click();
      await p.page.getByText("Couldn't turn uploads off: locked.").waitFor();
      expect(await sw.getAttribute("aria-checked")).toBe("true");
      await p.page.evaluate(() => window.kivoFake.emit("telemetryUploadStatus", { state: "off", waiting: 0 }));
      await p.page.getByRole("tab", { name: "Settings" }).click();
      await p.page.getByRole("button", { name: "Choose a file" }).click();
      await p.page.getByRole("button", { name: "Add another" }).waitFor();
      await p.page.getByText("Added", { exact: true }).waitFor();
      // The next file fails: its reason shows, and "Added" of the last one goes.
      const reason = "not an iRacing telemetry file (header version 0)";
      await p.page.evaluate(([n, r]) => window.kivoFake.fail(n!, r!), [M.upload.AddIracingTelemetryFile, reason]);
      await p.page.getByRole("button", { name: "Add another" }).click();
      await p.page.getByText(`Couldn't add the telemetry file: ${reason}.`).waitFor();
      await p.page.getByText(`Not added: ${reason}`).waitFor();
      expect(await p.page.getByText("Added", { exact: true }).count()).toBe(0);
    } finally {
      await p.close();
    }
  });

  it("says why uploads wait", async () => {
    const p = await open("/telemetry-upload");
    try {
      const until = new Date(2026, 2, 12, 15, 40, 0).getTime();
      for (const [status, text] of [
        [
          { state: "retrying", waiting: 2, reason: "couldn't reach the member service" },
          "Couldn't upload: couldn't reach the member service. Trying again every few minutes.",
        ],
        [
          { state: "retrying", waiting: 2, reason: "the member service asked for uploads to wait", until },
          "Kivo asked for uploads to wait until 15:40:00.",
        ],
        [{ state: "signedOut", waiting: 2 }, "You're signed out: uploads start again once you sign in."],
      ] as const) {
        await p.page.evaluate((st) => window.kivoFake.emit("telemetryUploadStatus", st), status);
        await p.page.getByRole("status").filter({ hasText: text }).waitFor();
      }
      await screenshot(p.page, "upload-signed-out");
      await p.page.evaluate(() => window.kivoFake.emit("telemetryUploadStatus", { state: "upToDate", waiting: 0 }));
      await p.page.getByText("Up to date").first().waitFor();
      expect(await p.page.locator(".notice").count()).toBe(0);
    } finally {
      await p.close();
    }
  });
});

describe("overlays view", () => {
  it("polls every 2 s, and reads again after an action", async () => {
    const p = await open("/overlays", { clock: true });
    try {
      await p.page.getByRole("heading", { level: 1, name: "Overlays" }).waitFor();
      // The read on opening may land after the heading on a loaded machine: counted before the clock runs.
      await expect.poll(async () => (await calls(p.page, M.overlays.GetOverlayState)).length).toBeGreaterThan(0);
      await p.page.clock.runFor(1000);
      const first = (await calls(p.page, M.overlays.GetOverlayState)).length;
      await p.page.clock.runFor(10_000);
      expect((await calls(p.page, M.overlays.GetOverlayState)).length - first).toBe(5);
      await p.page.getByRole("button", { name: "Place overlays" }).click();
      // The read after the action is awaited itself: nothing on the page marks it.
      const readsAfterAction = async () => {
        const names = await p.page.evaluate(() => window.kivoFake.calls.map((c) => c.name));
        const at = names.lastIndexOf(M.overlays.SetOverlayEditMode);
        return at > 0 && names.slice(at + 1).includes(M.overlays.GetOverlayState);
      };
      await expect.poll(readsAfterAction, { timeout: waitMs }).toBe(true);
    } finally {
      await p.close();
    }
  });

  it("shows the session card, the widget list and the rules of the setting rows", async () => {
    const p = await open("/overlays");
    try {
      await expectTexts(p.page, [
        "Overlays on",
        "Place overlays",
        "Running",
        "In session",
        "Spa-Francorchamps · Porsche 911 GT3 R",
        "Reference lap",
        "Tilv coach lap · 2:17.842",
        "Change",
        "General",
        "All overlays",
        "Widgets",
        "2 of 3 on",
        "Live delta",
        "Needs a reference lap",
        "Show live",
        "While you drive",
        "Show in replays",
        "While the sim plays a replay of your session",
        "Background opacity",
        "85%",
        "Speed units",
        "km/h",
        "At least one part has to stay on",
        "Needs “Show the pedal trace” on",
        "Reset position, size and settings",
        "Place overlays shows them with or without a sim running. They show over the sim in borderless or windowed mode, not exclusive fullscreen.",
      ]);
      expect(await p.page.getByRole("switch", { name: "Separate throttle and brake traces" }).isDisabled()).toBe(true);
      expect(await p.page.getByRole("switch", { name: "Show the pedal bars" }).isDisabled()).toBe(true);
      await screenshot(p.page, "overlays");
      await p.page.getByRole("button", { name: /^Lap debrief/ }).click();
      await p.page.getByText("This widget works on recorded laps only").waitFor();
      await p.page.getByRole("button", { name: /^Track map/ }).click();
      await p.page.getByText("Best with a reference lap").waitFor();
      await p.page.getByRole("switch", { name: "Show live" }).click();
      await p.page.getByRole("button", { name: /^General/ }).click();
      await p.page.getByText("Settings for every overlay").waitFor();
      expect(await calls(p.page, M.overlays.SetOverlayShown)).toEqual([["track-map", "live", true]]);
    } finally {
      await p.close();
    }
  });

  it.each([
    [{ enabled: false, status: "off" }, "Off"],
    [{ status: "unavailable", problem: "the overlay host program wasn't found" }, "Unavailable"],
  ])("placing is disabled while the overlays can't show (%#)", async (change, chip) => {
    const p = await open("/overlays", {
      scenario: { answers: { [M.overlays.GetOverlayState]: { ...overlayState, ...change } } },
    });
    try {
      await p.page.locator(".session-card .chip").filter({ hasText: chip }).waitFor();
      expect(await p.page.getByRole("button", { name: "Place overlays" }).isDisabled()).toBe(true);
      if ("problem" in change) await expectTexts(p.page, ["The overlays can't run", change.problem]);
    } finally {
      await p.close();
    }
  });

  it("leaving the view while placing turns placing off", async () => {
    const p = await open("/overlays", {
      scenario: { answers: { [M.overlays.GetOverlayState]: { ...overlayState, editMode: true } } },
    });
    try {
      await expectTexts(p.page, [
        "Done placing",
        "Drag the overlays to move them and drag their edges to resize them. Press Done placing when you've finished.",
      ]);
      await p.page.getByRole("link", { name: "Home" }).click();
      await p.page.getByRole("heading", { level: 1, name: "Home" }).waitFor();
      await expect.poll(() => calls(p.page, M.overlays.SetOverlayEditMode)).toEqual([[false]]);
    } finally {
      await p.close();
    }
  });

  it("a failing action shows its toast", async () => {
    const p = await open("/overlays", {
      scenario: { failures: { [M.overlays.SetOverlaysEnabled]: "no", [M.overlays.ResetOverlay]: "no" } },
    });
    try {
      await p.page.getByRole("switch", { name: "Overlays on" }).click();
      await p.page.getByText("Couldn't turn the overlays off: no.").waitFor();
      await p.page.getByRole("button", { name: "Reset position, size and settings" }).click();
      await p.page.getByText("Couldn't reset Live delta: no.").waitFor();
    } finally {
      await p.close();
    }
  });

  it("an answer of the wrong shape leaves the view drawn", async () => {
    const p = await open("/overlays", { scenario: { answers: { [M.overlays.GetOverlayState]: { enabled: "yes" } } } });
    try {
      await p.page.getByText("Loading the overlays…").waitFor();
      expect(await p.page.locator(".sidebar").isVisible()).toBe(true);
      expect(p.log.join("\n")).toContain("unexpected answer");
    } finally {
      await p.close();
    }
  });
});

describe("reference-lap dialog", () => {
  it("lists both groups, shows a lap's weather and chooses laps", async () => {
    const p = await open("/overlays");
    try {
      await p.page.locator(".session-card").getByRole("button", { name: "Change" }).click();
      const d = p.page.getByRole("dialog", { name: "Reference lap" });
      await d.getByText("Spa-Francorchamps · Porsche 911 GT3 R").waitFor();
      const body = (await d.textContent()) ?? "";
      for (const t of [
        "Tilv datapacks",
        "Your laps",
        "None",
        "Compare against nothing",
        "Ana Coach",
        "Fastest lap of the session",
        "2 January 2026",
        "Matches this session",
        "The overlays use this lap",
        "In-sim time",
        "12 Mar 2026, 14:05",
        "Week",
        "Week 4 · 2026 Season 1",
      ])
        expect(body, t).toContain(t);
      await d.getByRole("button", { name: /^Your fastest/ }).click();
      await d.getByText("Different air temperature and wind direction.").waitFor();
      const weather = (await d.locator(".weather-table").textContent()) ?? "";
      for (const t of [
        "This session",
        "The lap",
        "Weather",
        "Static",
        "Skies",
        "Partly cloudy",
        "Air temperature",
        "21.5 °C",
        "18.0 °C",
        "Humidity",
        "55 %",
        "Wind speed",
        "9.0 km/h",
        "Wind direction",
        "E",
        "92°",
        "Fog",
        "0 %",
        "Starting rubber",
        "Low usage",
        "Dynamic track",
        "Off",
        "Track cleanup",
        "On",
      ])
        expect(weather, t).toContain(t);
      expect(await d.locator(".weather-table tr.differs").count()).toBe(2);
      await screenshot(p.page, "reference-lap-dialog");
      await d.getByRole("button", { name: "Use this lap" }).click();
      await d.getByRole("button", { name: /^None/ }).click();
      await d.getByRole("button", { name: "Compare against nothing", exact: true }).click();
      expect(await calls(p.page, M.overlays.SetComparisonLap)).toEqual([["own-7"], [""]]);
    } finally {
      await p.close();
    }
  });

  it("keeps the keyboard focus through the poll and gives it back on Escape", async () => {
    const p = await open("/overlays", { clock: true });
    try {
      const change = p.page.locator(".session-card").getByRole("button", { name: "Change" });
      await change.focus();
      await p.page.keyboard.press("Enter");
      const d = p.page.getByRole("dialog", { name: "Reference lap" });
      await d.waitFor();
      await d.getByRole("button", { name: /^Your fastest/ }).focus();
      const polls = (await calls(p.page, M.overlays.GetOverlayState)).length;
      await p.page.clock.runFor(4000);
      await expect.poll(async () => (await calls(p.page, M.overlays.GetOverlayState)).length).toBeGreaterThan(polls);
      // Let the answer be drawn.
      await p.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      await p.page.clock.runFor(100);
      expect(await p.page.evaluate(() => document.activeElement?.classList.contains("lap-entry"))).toBe(true);
      expect(await p.page.evaluate(() => document.activeElement?.textContent ?? "")).toMatch(/^Your fastest/);
      await p.page.keyboard.press("Escape");
      await d.waitFor({ state: "detached" });
      expect(await p.page.evaluate(() => document.activeElement?.textContent)).toBe("Change");
    } finally {
      await p.close();
    }
  });

  it("shows each group's own state", async () => {
    const comparison = {
      ...overlayState.comparison,
      selected: "",
      datapacks: { status: "noAccess", problem: "", laps: [] },
      own: { status: "searching", problem: "", laps: [lapFor()] },
    };
    function lapFor() {
      return { ...overlayState.comparison.own.laps[0]! };
    }
    const p = await open("/overlays", {
      scenario: { answers: { [M.overlays.GetOverlayState]: { ...overlayState, comparison } } },
    });
    try {
      await p.page.locator(".session-card").getByRole("button", { name: "Change" }).click();
      const d = p.page.getByRole("dialog", { name: "Reference lap" });
      await d.getByText("Your account doesn't have access to this car's datapack laps.").waitFor();
      await d.getByText("Looking for your laps…").waitFor();
      await d.getByText("The overlays won't compare your driving against a lap.").waitFor();
      await d.getByText("No reference lap").waitFor();
    } finally {
      await p.close();
    }
  });

  it("says which laps a refusal is about", async () => {
    const comparison = { ...overlayState.comparison, selected: "", own: { status: "noAccess", problem: "", laps: [] } };
    const p = await open("/overlays", {
      scenario: { answers: { [M.overlays.GetOverlayState]: { ...overlayState, comparison } } },
    });
    try {
      await p.page.locator(".session-card").getByRole("button", { name: "Change" }).click();
      const d = p.page.getByRole("dialog", { name: "Reference lap" });
      await d.getByText("Your account doesn't have access to your own laps of this car.").waitFor();
    } finally {
      await p.close();
    }
  });
});
