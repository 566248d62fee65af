// Browser test harness: a loopback static server over the built pages and a
// headless Debian Chromium driven by playwright-core (never a downloaded one).
// Waits are generous (a loaded 2-core machine is slow) and everything a test
// starts has a close that the test's `after` or `finally` calls.
import { createServer, type Server } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";

// Bundled into build/tests/browser: three levels below the project.
const ROOT = resolve(import.meta.dirname ?? ".", "../../..");

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".json": "application/json",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
};

// Test-only widgets (never shipped) are found before the built tree.
const MOUNTS: [string, string][] = [
  ["/test-pages/", join(ROOT, "build", "test-pages")],
  ["/widgets/", join(ROOT, "build", "test-widgets")],
  ["/", join(ROOT, "dist")],
];

export interface Served {
  origin: string;
  close(): Promise<void>;
}

/** Serves dist/ (as the widget scheme does) and the test pages, on 127.0.0.1 only. */
export async function serve(): Promise<Served> {
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    if (path === "/favicon.ico") {
      res.writeHead(204);
      res.end();
      return;
    }
    for (const [prefix, dir] of MOUNTS) {
      if (!path.startsWith(prefix)) continue;
      const file = normalize(join(dir, path.slice(prefix.length)));
      if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) continue;
      res.writeHead(200, {
        "content-type": TYPES[extname(file)] ?? "application/octet-stream",
        "cache-control": "no-store",
      });
      res.end(readFileSync(file));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const addr = server.address();
  const port = typeof addr === "object" && addr ? addr.port : 0;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((ok) => {
        server.close(() => ok());
        server.closeAllConnections();
      }),
  };
}

/** The longest any single wait in a browser test may take. */
export const WAIT_MS = 30_000;

/** Limits for the before and after hooks that start and end the browser. */
export const HOOK_LIMIT = { timeout: 120_000 };

/** Closes each in turn, every one even when an earlier one fails; rethrows the first failure. */
export async function closeAll(...items: ({ close(): Promise<void> } | undefined)[]): Promise<void> {
  let first: unknown;
  for (const item of items) {
    try {
      await item?.close();
    } catch (err) {
      first ??= err;
    }
  }
  if (first !== undefined) throw first;
}

function executable(): string {
  for (const p of ["/usr/lib/chromium/chromium", "/usr/bin/chromium"]) if (existsSync(p)) return p;
  throw new Error("Debian's chromium is not installed (apt-get install chromium)");
}

export interface Launched {
  context: BrowserContext;
  close(): Promise<void>;
}

function launchIn(profile: string): Promise<BrowserContext> {
  return chromium.launchPersistentContext(profile, {
    executablePath: executable(),
    headless: true,
    viewport: { width: 900, height: 700 },
    deviceScaleFactor: 1,
    timeout: WAIT_MS,
    args: [
      // WebGL on SwiftShader, the page composited in software: the overlay host's set-up without a GPU.
      "--no-sandbox",
      "--use-gl=angle",
      "--use-angle=swiftshader",
      "--enable-unsafe-swiftshader",
      "--disable-gpu-compositing",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export async function launch(): Promise<Launched> {
  const profile = mkdtempSync(join(tmpdir(), "kivo-chromium-"));
  let context: BrowserContext;
  try {
    context = await launchIn(profile);
  } catch (err) {
    rmSync(profile, { recursive: true, force: true });
    throw err;
  }
  context.setDefaultTimeout(WAIT_MS);
  return {
    context,
    close: async () => {
      try {
        await context.close();
      } finally {
        rmSync(profile, { recursive: true, force: true });
      }
    },
  };
}

export interface ConsoleLine {
  type: string;
  text: string;
}

/** Collects the page's console lines and uncaught errors. */
export function recordConsole(page: Page): ConsoleLine[] {
  const lines: ConsoleLine[] = [];
  page.on("console", (m) => lines.push({ type: m.type(), text: m.text() }));
  page.on("pageerror", (e) => lines.push({ type: "pageerror", text: String(e) }));
  return lines;
}
