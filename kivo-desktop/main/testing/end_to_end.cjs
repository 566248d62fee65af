// The desktop program end to end, headless: a fresh HOME, the stand-in web
// services, a sign-in through the browser and the loopback callback, a sign
// out, the setup-sync and upload services answering the page, a second launch that hands over, SIGTERM, and no secret in the output.
//   node end_to_end.cjs <repository dir> <kivo-desktop> <fake-services>
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { pathToFileURL } = require('url');
const assert = require('assert/strict');

const [root, program, fakeServices] = process.argv.slice(2).map((p) => path.resolve(p));
const { chromium } = require(path.join(root, 'kivo-desktop/overlays/web/node_modules/playwright-core'));

const LIMIT = 30000;
const children = [];
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kivo-e2e-'));

function start(command, args, options) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.out = '';
  child.err = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.err += d; });
  child.ended = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (err) => { child.err += String(err); resolve({ code: null, signal: null, error: String(err) }); });
  });
  children.push(child);
  return child;
}

async function until(what, test, limit = LIMIT) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function within(what, promise, limit = LIMIT) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(what + ' took too long')), limit); });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Calls a bound method from the page the way its own script does.
function callFromPage(page, name, ...args) {
  return page.evaluate(([method, list]) => {
    let hash = 0x811c9dc5;
    for (const byte of new TextEncoder().encode(method)) hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
    return window.kivo.call(hash, list);
  }, [name, args]);
}

const SETUP_SYNC = 'kivo-desktop/pkg/services/setupsync.Bindings.';
const UPLOAD = 'kivo-desktop/pkg/services/telemetryupload.Bindings.';

// The services that start-up adds, reached through the signed-in page; an
// upload switch turned off comes back as the service's status event; the
// overlays find the host built with the program.
async function checkStartedServices(page) {
  const overlays = await callFromPage(page, 'kivo-desktop/pkg/overlays.Bindings.GetOverlayState');
  assert.equal(overlays.problem, '', JSON.stringify(overlays.problem));
  assert.deepEqual(await callFromPage(page, SETUP_SYNC + 'GetStatus'), { isDownloading: false });
  assert.equal(await callFromPage(page, SETUP_SYNC + 'GetSetupPath'), 'Tilv Academy/{{.TrackName}}');
  assert.equal(await callFromPage(page, SETUP_SYNC + 'GetAutoSyncFiles'), false);
  const status = await callFromPage(page, UPLOAD + 'GetStatus');
  assert.ok(['signedOut', 'retrying', 'uploading', 'upToDate'].includes(status.state), JSON.stringify(status));
  assert.equal(await callFromPage(page, UPLOAD + 'GetUploadTelemetry'), true);

  await page.evaluate(() => {
    window.uploadStates = [];
    window.kivo.on('telemetryUploadStatus', (s) => window.uploadStates.push(s.state));
  });
  assert.equal(await callFromPage(page, UPLOAD + 'SetUploadTelemetry', false), null);
  await page.waitForFunction(() => window.uploadStates.includes('off'), null, { timeout: LIMIT });
  assert.deepEqual(await callFromPage(page, UPLOAD + 'GetStatus'), { state: 'off', waiting: 0 });
  await assert.rejects(callFromPage(page, UPLOAD + 'SetUploadTelemetry'), 'a missing argument is an error');
}

async function main() {
  const home = path.join(scratch, 'home');
  const runtime = path.join(scratch, 'run');
  const bin = path.join(scratch, 'bin');
  const opened = path.join(scratch, 'opened');
  fs.mkdirSync(home);
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.mkdirSync(bin);
  // The "browser" the program opens: it notes what it was given for the test.
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, KIVO_WEBVIEW: 'headless',
    PATH: bin + ':' + process.env.PATH };
  // No display either: through it the toolkit would find the user's session bus.
  for (const name of ['XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_DOCUMENTS_DIR', 'DBUS_SESSION_BUS_ADDRESS',
    'DISPLAY', 'WAYLAND_DISPLAY']) {
    delete env[name];
  }

  // The run's own stand-in services on free ports, named to the program by
  // the file they write once they listen.
  const servicesFile = path.join(scratch, 'services.json');
  const services = start(fakeServices, ['--ports', '0,0,0,0,0', '--ca-out', path.join(scratch, 'ca.pem'),
    '--services-file', servicesFile], { env });
  await until('the stand-in services', () => {
    if (services.exitCode !== null) throw new Error('the stand-in services ended: ' + services.err);
    return services.out.includes('fake-services: updates on');
  });
  env.KIVO_SERVICES_FILE = servicesFile;

  const first = start(program, [], { env, cwd: scratch });
  const address = await until('the window address', () => {
    const m = /^main window: (http:\/\/127\.0\.0\.1:\d+\/\S+)$/m.exec(first.err);
    return m && m[1];
  });
  const windowToken = new URLSearchParams(new URL(address).hash.slice(1)).get('token');
  assert.ok(windowToken && windowToken.length >= 32, 'the address carries the token');

  const browser = await chromium.launch({ executablePath: '/usr/lib/chromium/chromium', args: ['--no-sandbox'] });
  let signInUrl;
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    await page.goto(address);
    assert.equal(new URL(page.url()).pathname, '/home');
    const signInButton = page.getByRole('button', { name: 'Sign in with your browser' });
    await signInButton.waitFor({ timeout: LIMIT });

    await signInButton.click();
    const given = await until('the sign-in page to be opened', () =>
      fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim().split('\n').pop());
    // A page in the private runtime folder that forwards to the address: a
    // command line is readable by every user.
    assert.equal(path.dirname(given), runtime);
    assert.doesNotMatch(given, /state=|code_challenge/);
    const refresh = /<meta http-equiv="refresh" content="0; url=([^"]*)"/.exec(fs.readFileSync(given, 'utf8'));
    assert.ok(refresh, 'the page forwards');
    signInUrl = refresh[1].replaceAll('&amp;', '&');
    const auth = await context.newPage();
    await auth.goto(pathToFileURL(given).href);
    await page.waitForURL((url) => url.pathname === '/home', { timeout: LIMIT });
    await page.locator('.account-card').getByText('Test Driver').waitFor({ timeout: LIMIT });
    // No session bus, so no keyring: the window says the sign-in ends with this run.
    await page.locator('.account-card').getByText("This sign-in won't be kept").waitFor({ timeout: LIMIT });
    await checkStartedServices(page);

    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL((url) => url.pathname === '/login', { timeout: LIMIT });
    await signInButton.waitFor({ timeout: LIMIT });
  } finally {
    await browser.close();
  }

  // The second launch hands over before any start-up step: it logs nothing,
  // so it cleared no recordings and restored no sign-in of its own.
  const logPath = path.join(home, 'Documents', 'Kivo Desktop App', 'kivo.log');
  const startUps = () => fs.readFileSync(logPath, 'utf8').split('"msg":"Using production file system"').length - 1;
  const startUpsBefore = startUps();
  const second = start(program, [], { env, cwd: scratch });
  const handedOver = await within('the second launch', second.ended);
  assert.deepEqual(handedOver, { code: 0, signal: null }, 'the second launch hands over and exits 0\n' + second.err);
  assert.equal(second.out, '', 'the second launch logs nothing');
  assert.equal(startUps(), startUpsBefore, 'the second launch wrote no start-up to kivo.log');

  const asked = Date.now();
  first.kill('SIGTERM');
  const ended = await within('the end after SIGTERM', first.ended);
  const took = Date.now() - asked;
  assert.deepEqual(ended, { code: 0, signal: null }, first.err);
  assert.ok(took <= 5000, `SIGTERM ended the program in ${took} ms`);
  assert.match(first.out, /^Shutdown requested$/m);
  assert.match(first.out, /^Closing$/m);

  const log = fs.readFileSync(logPath, 'utf8');
  for (const line of log.trim().split('\n')) JSON.parse(line);
  assert.match(log, /"msg":"Signed in through the browser"/);
  assert.doesNotMatch(log, /Service missing from this build/);
  assert.doesNotMatch(log, /"msg":"Overlays unavailable"/);
  assert.match(log, /"msg":"Starting services"/);
  const query = new URL(signInUrl).searchParams;
  const secrets = [windowToken, query.get('state'), query.get('code_challenge')].filter(Boolean);
  for (const [name, text] of [['kivo.log', log], ['standard output', first.out + second.out]]) {
    for (const secret of secrets) assert.ok(!text.includes(secret), `a secret in ${name}`);
    assert.doesNotMatch(text, /eyJ[\w-]+\.eyJ[\w-]+/, `a JWT in ${name}`);
    assert.doesNotMatch(text, /refresh_?token"?\s*[:=]\s*"[^"]/i, `a refresh token in ${name}`);
  }
}

main().then(
  () => { console.log('end to end: passed'); },
  (err) => {
    console.error('end to end: FAILED:', err && err.stack || err);
    for (const child of children) console.error('--- ' + child.spawnargs.join(' ') + '\n' + child.out + child.err);
    process.exitCode = 1;
  },
).finally(async () => {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  await Promise.all(children.map((c) => within('a child to end', c.ended).catch(() => {})));
  fs.rmSync(scratch, { recursive: true, force: true });
});
