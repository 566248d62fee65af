// The user's side of the main window for the Le Mans Ultimate and overlay host
// runs, in headless Chromium against the program's headless window backend,
// plus an overlay page's side of the data server. Commands on standard input,
// one a line, "<verb> <id> <arguments>", each answered with "done <id> <json>"
// or "failed <id> <reason>":
//   open ID                     the main window's address ("main window: …"), given
//                               in MAIN_WINDOW_URL so that its token stays out of the lines
//   signin ID                   presses "Sign in with your browser", waits for the account
//   call ID METHOD JSON-ARGS    a bound method; its result
//   frames ID HOST-PID N JSON-CHANNELS
//                               "hello" and a subscription to the data server as a
//                               stage page, at the port and token the program gave
//                               the overlay host on its command line;
//                               {hello, frames: [{seq, time, values}]}
//   quit                        (also the end of input)
//   node lmu_driver.cjs <repository dir>
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const root = path.resolve(process.argv[2]);
const modules = path.join(root, 'kivo-desktop/overlays/web/node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));
const WebSocket = require(path.join(modules, 'ws'));

const LIMIT = 30000;
let browser = null;
let page = null;

function say(line) {
  process.stdout.write(line + '\n');
}

function within(what, promise, limit = LIMIT) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + ' took too long')), limit);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A bound method called the way the page's own script calls it.
function callFromPage(name, args) {
  return page.evaluate(([method, list]) => {
    let hash = 0x811c9dc5;
    for (const byte of new TextEncoder().encode(method)) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
    return window.kivo.call(hash, list);
  }, [name, args]);
}

async function open() {
  const url = process.env.MAIN_WINDOW_URL;
  if (!browser) browser = await chromium.launch({ executablePath: '/usr/lib/chromium/chromium', args: ['--no-sandbox'] });
  const context = await browser.newContext();
  page = await context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.kivo && typeof window.kivo.call === 'function', null, { timeout: LIMIT });
}

async function signIn() {
  await page.getByRole('button', { name: 'Sign in with your browser' }).click({ timeout: LIMIT });
  await page.locator('.account-card').waitFor({ timeout: LIMIT });
}

// Frames of the data server as an overlay page gets them: after "hello", one
// subscription, the first `count` "FRM1" frames decoded.
function frames(hostPid, count, channels) {
  const args = fs.readFileSync(`/proc/${hostPid}/cmdline`, 'latin1').split('\0');
  const value = (name) => (args.find((a) => a.startsWith(name + '=')) || '').slice(name.length + 1);
  const port = value('--data-port');
  const token = value('--data-token');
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
        const message = JSON.parse(String(data));
        if (message.type === 'hello') {
          out.hello = message;
          ws.send(JSON.stringify({ id: 2, type: 'subscribe', channels, maxHz: 60 }));
        }
        return;
      }
      const bytes = Buffer.from(data);
      if (bytes.toString('latin1', 0, 4) !== 'FRM1') return;
      const values = channels.map((_, i) => bytes.readFloatLE(20 + 4 * i));
      out.frames.push({ seq: bytes.readUInt32LE(8), time: bytes.readDoubleLE(12), values });
      if (out.frames.length >= count) end();
    });
    ws.on('error', end);
    ws.on('close', () => end(new Error('the data server closed the connection')));
  });
}

async function run(verb, args) {
  if (verb === 'open') return open();
  if (verb === 'signin') return signIn();
  if (verb === 'call') {
    const [name, ...json] = args;
    return within(name, callFromPage(name, JSON.parse(json.join(' ') || '[]')));
  }
  if (verb === 'frames') {
    const [hostPid, count, ...json] = args;
    return within('the frames', frames(hostPid, Number(count), JSON.parse(json.join(' '))));
  }
  throw new Error('unknown command ' + verb);
}

async function main() {
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (line === 'quit') break;
    const [verb, id, ...args] = line.split(' ');
    try {
      const result = await run(verb, args);
      say(`done ${id} ${JSON.stringify(result === undefined ? null : result)}`);
    } catch (err) {
      say(`failed ${id} ${String(err && err.message || err).split('\n')[0]}`);
    }
  }
}

main().finally(async () => {
  if (browser) await within('closing the browser', browser.close()).catch(() => {});
  process.exit(0);
});
