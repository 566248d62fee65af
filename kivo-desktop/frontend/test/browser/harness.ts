// Browser tests: a loopback server over the built pages with the fake page
// runtime, and Debian's headless Chromium through playwright-core (never a
// downloaded browser). Everything started here has a close the test calls.
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";

const root = resolve(import.meta.dirname, "../..");
const dist = join(root, "dist");
export const outputDir = join(root, "build", "web-test-output");

const types: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".txt": "text/plain",
};

const pages: Record<string, string> = { "/login": "login.html", "/verify-email": "verify-email.html" };

export interface Served {
  origin: string;
  close(): Promise<void>;
}

// Serves the pages as the program's router does: the sign-in pages by path,
// files under /assets, the fake runtime, and the app page for every other path.
export async function serve(runtimeScript = join(root, "build", "fake-runtime", "runtime.js")): Promise<Served> {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file: string;
    if (path === "/kivo/runtime.js") file = runtimeScript;
    else if (path.startsWith("/assets/")) file = normalize(join(dist, path));
    else file = join(dist, pages[path] ?? "app.html");
    if (!file.startsWith(dist) && file !== runtimeScript) file = "";
    if (!file || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "content-type": types[extname(file)] ?? "application/octet-stream",
      "cache-control": "no-store",
    });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const addr = server.address();
  const port = typeof addr === "object" && addr ? addr.port : 0;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((ok) => {
        server.close(() => ok());
        server.closeAllConnections();
      }),
  };
}

export const waitMs = 30_000;

function executable(): string {
  for (const p of ["/usr/lib/chromium/chromium", "/usr/bin/chromium"]) if (existsSync(p)) return p;
  throw new Error("Debian's chromium is not installed (apt-get install chromium)");
}

export interface Launched {
  browser: Browser;
  close(): Promise<void>;
}

// Playwright gives the browser a fresh profile of its own and removes it on close.
export async function launch(): Promise<Launched> {
  const browser = await chromium.launch({
    executablePath: executable(),
    headless: true,
    timeout: waitMs,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return { browser, close: () => browser.close() };
}

export async function closeAll(...items: ({ close(): Promise<void> } | undefined)[]): Promise<void> {
  let first: unknown;
  for (const item of items) {
    try {
      await item?.close();
    } catch (e) {
      first ??= e;
    }
  }
  if (first !== undefined) throw first;
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(outputDir, { recursive: true });
  await page.screenshot({ path: join(outputDir, `${name}.png`), fullPage: false });
}

// Console lines and uncaught errors of a page.
export function recordConsole(page: Page): string[] {
  const lines: string[] = [];
  page.on("console", (m) => lines.push(`${m.type()}: ${m.text()}`));
  page.on("pageerror", (e) => lines.push(`pageerror: ${String(e)}`));
  return lines;
}
