// Drives the desktop program's main window, served headless, from Chromium
// the way a user's page does, for the Python system tests. One JSON command a
// line on standard input, one JSON answer a line on standard output:
//   {"op": "open", "address": "<main window address>"}  -> {"ok": true, "value": "<path>"}
//   {"op": "signIn"}     the page's "Sign in with your browser", until the account shows
//   {"op": "call", "name": "<bound method>", "args": [...]}  -> the method's value
// An error is {"ok": false, "error": "<text>"}. The end of input closes the browser.
//   node main_window_driver.cjs <repository dir>
'use strict';
const path = require('path');
const readline = require('readline');

const root = path.resolve(process.argv[2]);
const { chromium } = require(path.join(root, 'kivo-desktop/overlays/web/node_modules/playwright-core'));

const LIMIT = 60000;
let browser;
let context;
let page;

function hashOf(name) {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(name)) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
  return hash;
}

async function open(address) {
  if (!browser) browser = await chromium.launch({ executablePath: '/usr/lib/chromium/chromium', args: ['--no-sandbox'] });
  if (context) await context.close();
  context = await browser.newContext();
  page = await context.newPage();
  await page.goto(address, { timeout: LIMIT });
  return new URL(page.url()).pathname;
}

async function signIn() {
  const account = page.locator('.account-card').getByText('Test Driver');
  if (await account.isVisible()) return 'already';
  await page.getByRole('button', { name: 'Sign in with your browser' }).click({ timeout: LIMIT });
  await account.waitFor({ timeout: LIMIT });
  return new URL(page.url()).pathname;
}

function call(name, args) {
  return page.evaluate(([id, list]) => window.kivo.call(id, list), [hashOf(name), args || []]);
}

async function run(command) {
  switch (command.op) {
    case 'open': return open(command.address);
    case 'signIn': return signIn();
    case 'call': return call(command.name, command.args);
    default: throw new Error('unknown op ' + command.op);
  }
}

async function main() {
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    let answer;
    try {
      answer = { ok: true, value: await run(JSON.parse(line)) };
    } catch (err) {
      answer = { ok: false, error: String(err && err.message || err) };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
  }
}

main().finally(async () => {
  if (browser) await browser.close();
});
