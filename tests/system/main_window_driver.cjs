// Drives the desktop program's main window, served headless, from Chromium
// the way a user's page does, and reads the program's data server as an
// overlay page does, for the Python system tests. One JSON command a line on
// standard input, one JSON answer a line on standard output:
//   {"op": "open", "address": "<main window address>"}  -> {"ok": true, "value": "<path>"}
//   {"op": "signIn"}     the page's "Sign in with your browser", until the account shows
//   {"op": "call", "name": "<bound method>", "args": [...]}  -> the method's value
//   {"op": "frames", "hostPid": N, "token": "<data token>", "count": N, "channels": [...]}
//                        "hello" and a subscription to the data server as a stage
//                        page, at the port the program gave the overlay host on its
//                        command line, with the token -> {hello, frames: [{seq, time, values}]}
//                        With "lap": true, also the recorded lap at the last frame's
//                        time, as the "lap" request answers it -> {..., lap: {header}}
//                        With "reference": true, also the comparison lap the page was
//                        sent -> {..., reference: {lap: {...}, telemetry: "<base64>"}}
//   {"op": "rows", "view": "<view>"}  the app shows the view (as its sidebar does)
//                        -> the texts of each row of its activity list, once it has one
// An error is {"ok": false, "error": "<text>"}. The end of input closes the browser.
//   node main_window_driver.cjs <repository dir>
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const root = path.resolve(process.argv[2]);
const modules = path.join(root, 'kivo-desktop/overlays/web/node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));
const WebSocket = require(path.join(modules, 'ws'));

const LIMIT = 60000;
let browser;
let context;
let page;

function within(what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + ' took too long')), LIMIT);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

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
  await page.waitForFunction(() => window.kivo && typeof window.kivo.call === 'function', null, { timeout: LIMIT });
  return new URL(page.url()).pathname;
}

async function signIn() {
  const account = page.locator('.account-card').getByText('Test Driver');
  if (await account.isVisible()) return 'already';
  await page.getByRole('button', { name: 'Sign in with your browser' }).click({ timeout: LIMIT });
  await account.waitFor({ timeout: LIMIT });
  return new URL(page.url()).pathname;
}

// A bound method called the way the page's own script calls it.
function call(name, args) {
  return page.evaluate(([id, list]) => window.kivo.call(id, list), [hashOf(name), args || []]);
}

// The rows of a view's activity list as the page shows them: one list of
// cell texts a row.
async function rows(view) {
  await page.evaluate((name) => {
    window.history.pushState(null, '', '/' + name);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, view);
  const table = page.locator('.activity-table tbody');
  await table.locator('tr').first().waitFor({ timeout: LIMIT });
  return table.evaluate((body) => [...body.rows].map((row) => [...row.cells].map((cell) => cell.innerText)));
}

// Frames of the data server as an overlay page gets them: after "hello", one
// subscription, the first `count` "FRM1" frames decoded.
function frames(hostPid, token, count, channels, lap, reference) {
  const args = fs.readFileSync(`/proc/${hostPid}/cmdline`, 'latin1').split('\0');
  const value = (name) => (args.find((a) => a.startsWith(name + '=')) || '').slice(name.length + 1);
  const port = value('--data-port');
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${token}`, { origin: 'kivo-widget://stage' });
    const out = { hello: null, frames: [] };
    const end = (err) => {
      ws.terminate();
      if (err) reject(err); else resolve(out);
    };
    ws.on('open', () => ws.send(JSON.stringify({ id: 1, type: 'hello' })));
    ws.on('message', (data, isBinary) => {
      if (!isBinary) {
        if (lap && out.frames.length >= count) return;
        const message = JSON.parse(String(data));
        if (message.type === 'hello') {
          out.hello = message;
          ws.send(JSON.stringify({ id: 2, type: 'subscribe', channels, maxHz: 60 }));
        }
        return;
      }
      const bytes = Buffer.from(data);
      if (reference && bytes.toString('latin1', 0, 4) === 'REF1') {
        const end = 8 + bytes.readUInt32LE(4);
        out.reference = { lap: JSON.parse(bytes.toString('utf8', 8, end)), telemetry: bytes.subarray(end).toString('base64') };
        return;
      }
      if (lap && out.frames.length >= count && bytes.toString('latin1', 0, 4) === 'HIS1' && bytes.readUInt32LE(4) === 3) {
        out.lap = JSON.parse(bytes.toString('utf8', 12, 12 + bytes.readUInt32LE(8)));
        end();
        return;
      }
      if (bytes.toString('latin1', 0, 4) !== 'FRM1' || out.frames.length >= count) return;
      const values = channels.map((_, i) => bytes.readFloatLE(20 + 4 * i));
      out.frames.push({ seq: bytes.readUInt32LE(8), time: bytes.readDoubleLE(12), values });
      if (out.frames.length < count) return;
      if (!lap) end();
      else ws.send(JSON.stringify({ id: 3, type: 'lap', channels: ['lapTime'], at: out.frames[count - 1].time }));
    });
    ws.on('error', end);
    ws.on('close', () => end(new Error('the data server closed the connection')));
  });
}

async function run(command) {
  switch (command.op) {
    case 'open': return open(command.address);
    case 'signIn': return signIn();
    case 'call': return within(command.name, call(command.name, command.args));
    case 'rows': return within('the activity list', rows(command.view));
    case 'frames': return within('the frames', frames(command.hostPid, command.token, command.count, command.channels, command.lap,
      command.reference));
    default: throw new Error('unknown op ' + command.op);
  }
}

async function main() {
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    let answer;
    try {
      const value = await run(JSON.parse(line));
      answer = { ok: true, value: value === undefined ? null : value };
    } catch (err) {
      answer = { ok: false, error: String(err && err.message || err) };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
  }
}

main().finally(async () => {
  if (browser) await within('closing the browser', browser.close()).catch(() => {});
  process.exit(0);
});
