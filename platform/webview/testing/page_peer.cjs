// Drives a page of the headless backend in Chromium through the page runtime.
//   node page_peer.cjs <repository dir> <address printed by the backend> [calls|gone]
// "calls" (the default) prints one JSON line with what each step saw, of the
// program's page and of a page on another loopback port; "gone" prints
// "ready" once the page runs, then one JSON line when its program has gone.
// The C++ test judges them.
'use strict';
const http = require('http');
const path = require('path');
const [root, address, mode = 'calls'] = process.argv.slice(2);
const { chromium } = require(path.join(root, 'kivo-desktop/overlays/web/node_modules/playwright-core'));

const fnv = `(text) => {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) { h ^= b; h = Math.imul(h, 0x01000193) >>> 0; }
  return h;
}`;

async function ownPage(context) {
  const page = await context.newPage();
  await page.goto(address);
  const out = { path: new URL(page.url()).pathname, hash: new URL(page.url()).hash, title: await page.title() };
  out.steps = await page.evaluate(async (fnvText) => {
    const fnv = eval(fnvText);
    const r = {};
    const settle = (p) => p.then((value) => ({ value }), (err) => ({ error: err.message }));
    r.frozen = Object.isFrozen(window.kivo) && Object.isFrozen(window.kivo.clipboard);
    try { window.kivo = null; } catch (e) { /* strict assignment may throw */ }
    r.kept = typeof window.kivo === 'object' && window.kivo !== null;
    r.cookie = document.cookie;
    r.echo = await settle(kivo.call(fnv('test.Service.Echo'), ['hi', 2]));
    r.fail = await settle(kivo.call(fnv('test.Service.Fail'), []));
    r.unknown = await settle(kivo.call(12345, []));
    r.wrongType = await settle(kivo.call(fnv('test.Service.Echo'), [1, 'x']));
    r.wrongCount = await settle(kivo.call(fnv('test.Service.Echo'), []));
    const got = [];
    const off = kivo.on('tick', (...args) => got.push(args));
    const first = new Promise((resolve) => kivo.on('tick', resolve));
    await kivo.call(fnv('test.Service.Emit'), [1]);
    await Promise.race([first, new Promise((resolve) => setTimeout(resolve, 30000))]);
    off();
    await kivo.call(fnv('test.Service.Emit'), [2]);
    await new Promise((resolve) => setTimeout(resolve, 500));
    r.events = got;
    r.copy = await settle(kivo.clipboard.setText('copied text'));
    r.clipboard = await settle(navigator.clipboard.readText());
    r.serverClipboard = await settle(kivo.call(fnv('test.Service.Clipboard'), []));
    r.openFileUrl = await settle(kivo.openURL('file:///etc/passwd'));
    r.openWeb = await settle(kivo.openURL('https://example.invalid/page'));
    r.dialog = await settle(kivo.openFile({ title: 'Pick', filters: [{ name: 'Telemetry', patterns: ['*.ibt'] }] }));
    r.mark = await settle(kivo.call(fnv('test.Service.Mark'), []));
    return r;
  }, fnv);
  // A full navigation on the same tab keeps the token out of the address.
  await page.goto(new URL('/other', page.url()).href);
  out.afterNavigation = await page.evaluate(async (fnvText) => {
    const fnv = eval(fnvText);
    return kivo.call(fnv('test.Service.Echo'), ['again', 3]).then((value) => ({ value }), (err) => ({ error: err.message }));
  }, fnv);
  return out;
}

// A page of another origin (another loopback port) in the same browser,
// after the program's page has run there.
async function foreignPage(context) {
  const target = new URL(address).origin;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    return await page.evaluate(async ([target, fnvText]) => {
      const fnv = eval(fnvText);
      const body = JSON.stringify({ id: fnv('test.Service.Mark'), args: [] });
      const attempt = (p) => p.then((res) => ({ status: res.status, type: res.type }), (err) => ({ error: err.name }));
      const r = {};
      r.simple = await attempt(fetch(target + '/kivo/call', { method: 'POST', mode: 'no-cors', credentials: 'include', body }));
      r.withHeader = await attempt(fetch(target + '/kivo/call', {
        method: 'POST', credentials: 'include', headers: { 'X-Kivo-Token': 'guess', 'Content-Type': 'application/json' }, body,
      }));
      r.events = await attempt(fetch(target + '/kivo/events', { mode: 'no-cors', credentials: 'include' }));
      return r;
    }, [target, fnv]);
  } finally {
    server.close();
  }
}

// "ready", then why the program's page says it is disconnected, and what a
// page opened without the token says.
async function gone(context) {
  const stranger = await (await context.browser().newContext()).newPage();
  await stranger.goto(address.split('#')[0]);
  const refused = await stranger.evaluate(() => new Promise((resolve) => kivo.on('kivo:disconnected', resolve)));
  const page = await context.newPage();
  await page.goto(address);
  // Listening before "ready": the test ends the program as soon as it reads it.
  await page.evaluate(() => {
    window.heardGone = new Promise((resolve) => kivo.on('kivo:disconnected', resolve));
  });
  process.stdout.write('ready\n');
  return { refused, closed: await page.evaluate(() => window.heardGone) };
}

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/lib/chromium/chromium', args: ['--no-sandbox'] });
  let out = {};
  try {
    const context = await browser.newContext();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(address).origin });
    if (mode === 'gone') out = await gone(context);
    else out = { ...(await ownPage(context)), foreign: await foreignPage(context) };
  } catch (err) {
    out.error = String(err && err.message);
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(out) + '\n');
})();
