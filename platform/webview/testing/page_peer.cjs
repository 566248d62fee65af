// Drives a page of the headless backend in Chromium through the page runtime.
//   node page_peer.cjs <repository dir> <address printed by the backend>
// Prints one JSON line with what each step saw; the C++ test judges it.
'use strict';
const path = require('path');
const [root, address] = process.argv.slice(2);
const { chromium } = require(path.join(root, 'kivo-desktop/overlays/web/node_modules/playwright-core'));

const fnv = `(text) => {
  let h = 0x811c9dc5;
  for (const b of new TextEncoder().encode(text)) { h ^= b; h = Math.imul(h, 0x01000193) >>> 0; }
  return h;
}`;

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/lib/chromium/chromium', args: ['--no-sandbox'] });
  const out = {};
  try {
    const page = await browser.newPage();
    await page.goto(address);
    out.path = new URL(page.url()).pathname;
    out.title = await page.title();
    out.steps = await page.evaluate(async (fnvText) => {
      const fnv = eval(fnvText);
      const r = {};
      const settle = (p) => p.then((value) => ({ value }), (err) => ({ error: err.message }));
      r.frozen = Object.isFrozen(window.kivo) && Object.isFrozen(window.kivo.clipboard);
      try { window.kivo = null; } catch (e) { /* strict assignment may throw */ }
      r.kept = typeof window.kivo === 'object' && window.kivo !== null;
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
      r.clipboard = await settle(kivo.call(fnv('test.Service.Clipboard'), []));
      r.openFileUrl = await settle(kivo.openURL('file:///etc/passwd'));
      r.openWeb = await settle(kivo.openURL('https://example.invalid/page'));
      r.dialog = await settle(kivo.openFile({ title: 'Pick', filters: [{ name: 'Telemetry', patterns: ['*.ibt'] }] }));
      return r;
    }, fnv);
  } catch (err) {
    out.error = String(err && err.message);
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(out) + '\n');
})();
