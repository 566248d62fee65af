// @vitest-environment node
// The pages against the real program started headless with the stand-in web
// services, in a fresh home folder. The "browser" the program opens for
// sign-in is a stand-in that reads the page it is given and follows its
// refresh with fetch, so the stand-in auth service redirects to the program's
// loopback callback.
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fnv1a32, Methods as M } from "../../src/runtime/ids";
import { closeAll, launch, screenshot, waitMs, type Launched } from "./harness";

const repo = resolve(import.meta.dirname, "../../../..");
const build = join(repo, "build", "asan");
const programPath = join(build, "kivo-desktop", "kivo-desktop");
const servicesPath = join(build, "tools", "fake-services", "fake-services");

interface Child {
  child: ChildProcess;
  stdout: string[];
  stderr: string[];
  close(): Promise<void>;
}

// Starts a program; close ends it with SIGTERM, then SIGKILL after 10 s.
function start(path: string, args: string[], env: NodeJS.ProcessEnv): Child {
  const child = spawn(path, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const stdout: string[] = [];
  const stderr: string[] = [];
  child.stderr!.setEncoding("utf8").on("data", (d: string) => stderr.push(d));
  child.stdout!.setEncoding("utf8").on("data", (d: string) => stdout.push(d));
  const exited = new Promise<void>((ok) => child.once("exit", () => ok()));
  return {
    child,
    stdout,
    stderr,
    close: async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Throws when the program has ended, with what it wrote on stderr.
function alive(c: Child): void {
  if (c.child.exitCode !== null || c.child.signalCode !== null)
    throw new Error(`${c.child.spawnfile} ended early: ${c.stderr.join("").slice(-2000)}`);
}

async function waitFor<T>(what: string, probe: () => T | undefined): Promise<T> {
  const end = Date.now() + waitMs;
  for (;;) {
    const v = probe();
    if (v !== undefined) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The run's own stand-in services on free ports; the file they write once they
// listen names them, and their CA, to the program.
async function startServices(env: NodeJS.ProcessEnv, dir: string, args: string[]): Promise<Child> {
  const c = start(
    servicesPath,
    ["--ports", "0,0,0,0,0", "--ca-out", join(dir, "ca.pem"), "--services-file", join(dir, "services.json"), ...args],
    env,
  );
  await waitFor("the stand-in services", () => {
    if (c.child.exitCode !== null || c.child.signalCode !== null)
      throw new Error(`the stand-in services did not start: ${c.stderr.join("").slice(-2000)}`);
    return (c.stdout.join("").match(/ on https?:/g) ?? []).length >= 5 ? true : undefined;
  });
  return c;
}

let home: string;
let services: Child | undefined;
let program: Child | undefined;
let chrome: Launched | undefined;
let address: string;

beforeAll(async () => {
  for (const p of [programPath, servicesPath])
    if (!existsSync(p)) throw new Error(`${p} is missing: build the asan preset first`);
  home = mkdtempSync(join(tmpdir(), "kivo-frontend-e2e-"));
  const caPath = join(home, "ca.pem");
  const bin = join(home, "bin");
  for (const d of ["bin", "config", "cache", "data", "runtime"]) mkdirSync(join(home, d), { mode: 0o700 });
  // A file where the autostart folder would be: changing start at login fails.
  writeFileSync(join(home, "config", "autostart"), "");
  const follow =
    'const page = require("fs").readFileSync(process.argv[1], "utf8");' +
    'const to = /<meta http-equiv="refresh" content="0; url=([^"]*)"/.exec(page)[1].replaceAll("&amp;", "&");' +
    "fetch(to, { signal: AbortSignal.timeout(30000) }).then((r) => r.text());";
  writeFileSync(
    join(bin, "xdg-open"),
    `#!/bin/sh\nNODE_EXTRA_CA_CERTS="${caPath}" exec "${process.execPath}" -e '${follow}' "$1"\n`,
  );
  chmodSync(join(bin, "xdg-open"), 0o755);
  const env: NodeJS.ProcessEnv = {
    PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_RUNTIME_DIR: join(home, "runtime"),
    KIVO_WEBVIEW: "headless",
    // No simulator of another run is this program's.
    KIVO_SIM_NAMESPACE: `kivo-frontend-${process.pid}`,
    ASAN_OPTIONS: "detect_leaks=0",
  };
  // The stand-ins publish no release; this run asks for one, which makes a
  // development build outdated.
  const fixtures = join(home, "fixtures");
  cpSync(join(repo, "tools", "fake-services", "fixtures"), fixtures, { recursive: true });
  const versions = join(fixtures, "updates", "projects", "kivo-desktop-app");
  mkdirSync(versions, { recursive: true });
  const zero = { major: 0, minor: 0, revision: 0, build: 0 };
  writeFileSync(join(versions, "latest-versions"), JSON.stringify({ latestVersion: zero, minimumVersion: zero }));
  services = await startServices(env, home, ["--fixtures", fixtures]);
  env.KIVO_SERVICES_FILE = join(home, "services.json");
  program = start(programPath, [], env);
  address = await waitFor(
    "the main window's address",
    () => (alive(program!), /main window: (\S+)/.exec(program!.stderr.join(""))?.[1]),
  );
  chrome = await launch();
});

afterAll(async () => {
  await closeAll(chrome, program, services);
  if (home) rmSync(home, { recursive: true, force: true });
});

// Counts the page's calls of one bound method, as the transport carries them.
function countCalls(page: Page, name: string): { count: () => number } {
  const id = fnv1a32(name);
  let n = 0;
  page.on("request", (r) => {
    if (!r.url().endsWith("/kivo/call")) return;
    try {
      if ((JSON.parse(r.postData() ?? "{}") as { id?: number }).id === id) n++;
    } catch {
      // not a call
    }
  });
  return { count: () => n };
}

describe("the real program, headless", () => {
  it("signs in, shows every view, and signs out", async () => {
    const context = await chrome!.browser.newContext({ viewport: { width: 1024, height: 768 } });
    try {
      const page = await context.newPage();
      const lines: string[] = [];
      page.on("console", (m) => lines.push(m.text()));
      const polls = countCalls(page, M.overlays.GetOverlayState);
      await page.goto(address);
      await page.getByRole("button", { name: "Sign in with your browser" }).waitFor();
      await screenshot(page, "program-login");
      await page.getByRole("button", { name: "Sign in with your browser" }).click();
      await page.waitForURL(/\/home$/);
      await page.getByRole("heading", { level: 1, name: "Home" }).waitFor();
      const body = async () => (await page.locator("body").textContent()) ?? "";
      for (const t of [
        "Test Driver",
        "Setup Sync",
        "Reference lap",
        "Balance of performance",
        "Tracelens",
        "No session",
      ])
        expect(await body(), t).toContain(t);
      await page
        .locator(".lap-card")
        .getByText("Join a session to see the reference lap for its car and track.")
        .waitFor();
      expect(await page.locator(".account-card .avatar").textContent()).toBe("TD");
      await screenshot(page, "program-home");

      await page.getByRole("link", { name: "Settings" }).click();
      await page.getByText("Signed in with your Tilv Academy account").waitFor();
      expect(await body()).toContain("Version");
      expect(await body()).not.toContain("Builds");
      const sw = page.getByRole("switch", { name: "Start at login" });
      const was = await sw.getAttribute("aria-checked");
      await sw.click();
      await page.getByText("Couldn't change start at login: ").waitFor();
      expect(await sw.getAttribute("aria-checked")).toBe(was);
      // A development build always reads as behind once the check has answered.
      expect(await body()).toContain("This version of Marvane is no longer supported");
      expect(await body()).toContain("Update required");
      await screenshot(page, "program-settings");
      // A development build never tries to update itself, so it tells of no try; the stand-in
      // updates service has no updater, which the toast tells with what the user can do.
      expect(await body()).toContain("Update to the latest version.");
      await page.getByRole("button", { name: "Update now" }).click();
      await page
        .getByText(
          "Couldn't start the update: the update isn't available right now (the updates service answered 404). " +
            "Please try again later.",
        )
        .waitFor();
      expect(await body()).not.toContain("couldn't update itself today");

      await page.getByRole("link", { name: "Setup Sync" }).click();
      await page.getByRole("tab", { name: /^Cars/ }).click();
      await page
        .getByText(/Couldn't load the cars\.|cars followed|no cars to choose from/)
        .first()
        .waitFor();
      await screenshot(page, "program-setup-sync");

      await page.getByRole("link", { name: "Telemetry Upload" }).click();
      await page.getByRole("tab", { name: "Settings" }).click();
      await page.getByText("Add a telemetry file").waitFor();
      await screenshot(page, "program-telemetry-upload");

      await page.getByRole("link", { name: "Overlays" }).click();
      await page.getByRole("heading", { level: 1, name: "Overlays" }).waitFor();
      await page.getByText("No sim session").waitFor();
      const before = polls.count();
      await waitFor("two more overlay-state polls", () => (polls.count() >= before + 2 ? true : undefined));
      await screenshot(page, "program-overlays");

      await page.getByRole("link", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Sign out" }).click();
      await page.waitForURL(/\/login$/);
      await page.getByRole("button", { name: "Sign in with your browser" }).waitFor();
      expect(lines.join("\n")).not.toMatch(/token/i);
    } finally {
      await context.close();
    }
  });
});
