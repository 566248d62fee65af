// Reads the real iRacing fixtures with the independent npm reader
// (ibt-telemetry) and with our readers (through the ibt-dump program), and
// fails on any difference in variable names, types, counts, offsets, units,
// descriptions, record count, any value of any variable, or session fields.
import 'regenerator-runtime/runtime.js';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const ibt = require('ibt-telemetry');
const { TelemetryHeader, SIZE_IN_BYTES: HEADER_BYTES } = require('ibt-telemetry/lib/headers/telemetry-header');
const { VarHeader } = require('ibt-telemetry/lib/headers/var-header');

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');

function findDump() {
  const i = process.argv.indexOf('--dump');
  if (i >= 0) return process.argv[i + 1];
  if (process.env.KIVO_IBT_DUMP) return process.env.KIVO_IBT_DUMP;
  const builds = join(repo, 'build');
  const found = existsSync(builds)
    ? readdirSync(builds)
        .map((b) => join(builds, b, 'tools/ibt-crosscheck/ibt-dump'))
        .filter((p) => existsSync(p))
        .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs)
    : [];
  if (found.length === 0) {
    throw new Error('ibt-dump not found: build the project first (cmake --build --preset asan) or pass --dump PATH');
  }
  return found[0];
}

const fixtures = process.env.KIVO_FIXTURES_DIR ?? resolve(repo, 'testdata');
const dump = findDump();
const problems = [];
let compared = 0;
const problem = (msg) => {
  if (problems.length < 50) problems.push(msg);
  else if (problems.length === 50) problems.push('(more differences left out)');
};

function ours(kind, file) {
  const out = execFileSync(dump, [kind, file], { maxBuffer: 1 << 30, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  return JSON.parse(out);
}

const READERS = {
  0: (b, o) => b.readUInt8(o),
  1: (b, o) => (b.readUInt8(o) !== 0 ? 1 : 0),
  2: (b, o) => b.readInt32LE(o),
  3: (b, o) => b.readUInt32LE(o),
  4: (b, o) => b.readFloatLE(o),
  5: (b, o) => b.readDoubleLE(o),
};
const SIZES = { 0: 1, 1: 1, 2: 4, 3: 4, 4: 4, 5: 8 };

function same(a, b) {
  compared++;
  if (a === null || b === null || Number.isNaN(a) || Number.isNaN(b)) {
    const nanish = (v) => v === null || (typeof v === 'number' && !Number.isFinite(v));
    return nanish(a) && nanish(b);
  }
  return Number(a) === Number(b);
}

function compareVars(where, theirs, mine) {
  const names = new Set(theirs.map((h) => h.name));
  if (names.size !== Object.keys(mine).length) {
    problem(`${where}: ${names.size} variables in the npm reader, ${Object.keys(mine).length} in ours`);
  }
  for (const h of theirs) {
    const m = mine[h.name];
    if (!m) {
      problem(`${where}: variable ${h.name} missing in ours`);
      continue;
    }
    for (const [key, value] of [['type', h.type], ['offset', h.offset], ['count', h.count],
      ['countAsTime', h.countAsTime !== 0], ['unit', h.unit], ['desc', h.description]]) {
      if (m[key] !== value) problem(`${where}: ${h.name}.${key} is ${JSON.stringify(value)}, ours ${JSON.stringify(m[key])}`);
    }
  }
}

// Element 0 through the npm reader's sample; every element decoded here.
function compareValues(where, sample, buffer, headers, mine) {
  const json = sample.toJSON();
  for (const h of headers) {
    const values = mine[h.name];
    if (!values) continue;
    if (!same(json[h.name]?.value, values[0])) {
      problem(`${where}: ${h.name} is ${json[h.name]?.value} in the npm reader, ours ${values[0]}`);
    }
    if (values.length !== h.count) problem(`${where}: ${h.name} has ${values.length} elements, expected ${h.count}`);
    for (let k = 0; k < h.count; k++) {
      const theirs = READERS[h.type](buffer, h.offset + k * SIZES[h.type]);
      if (!same(theirs, values[k])) problem(`${where}: ${h.name}[${k}] is ${theirs}, ours ${values[k]}`);
    }
  }
}

function compareLeaves(where, theirs, mine) {
  compared++;
  if (mine !== null && typeof mine === 'object') {
    for (const key of Object.keys(mine)) compareLeaves(`${where}.${key}`, theirs?.[key], mine[key]);
    return;
  }
  if (theirs instanceof Date) theirs = theirs.toISOString().slice(0, 10);
  if (String(theirs) !== String(mine)) problem(`${where}: ${JSON.stringify(theirs)} in the npm reader, ours ${JSON.stringify(mine)}`);
}

async function checkDiskFile(file) {
  const mine = ours('ibt', file);
  const t = await ibt.Telemetry.fromFile(file);
  compareVars(file, t.varHeaders, mine.vars);
  const raw = readFileSync(file);
  let k = 0;
  for (const sample of t.samples()) {
    const at = t.headers.bufOffset + k * t.headers.bufLen;
    if (k < mine.recordCount) {
      compareValues(`${file} record ${k}`, sample, raw.subarray(at, at + t.headers.bufLen), t.varHeaders, mine.records[k]);
    }
    k++;
  }
  if (k !== mine.recordCount) problem(`${file}: ${k} records in the npm reader, ${mine.recordCount} in ours`);

  const s = t.sessionInfo;
  const w = s.WeekendInfo;
  for (const key of ['TrackName', 'TrackID', 'TrackDisplayName', 'TrackLength', 'SubSessionID']) {
    compareLeaves(`session WeekendInfo.${key}`, w[key], mine.session[key]);
  }
  compareLeaves('session DriverCarIdx', s.DriverInfo.DriverCarIdx, mine.session.DriverCarIdx);
  compareLeaves('session DriverSetupName', s.DriverInfo.DriverSetupName, mine.session.DriverSetupName);
  mine.session.Drivers.forEach((d, i) => compareLeaves(`session Drivers[${i}]`, s.DriverInfo.Drivers[i], d));
  mine.session.Sessions.forEach((d, i) => compareLeaves(`session Sessions[${i}]`, s.SessionInfo.Sessions[i], d));
  compareLeaves('session CarSetup', s.CarSetup, mine.session.CarSetup);
  if (mine.session.Drivers.length !== s.DriverInfo.Drivers.length) problem('session: driver count differs');
  return `${file}: ${t.varHeaders.length} variables, ${k} records`;
}

function checkMemoryCopy(file) {
  const mine = ours('memory', file);
  const raw = readFileSync(file);
  const header = TelemetryHeader.fromBuffer(raw.subarray(0, HEADER_BYTES));
  const headers = [];
  for (let i = 0; i < header.numVars; i++) {
    const at = header.varHeaderOffset + 144 * i;
    headers.push(VarHeader.fromBuffer(raw.subarray(at, at + 144)));
  }
  compareVars(file, headers, mine.vars);
  let found = false;
  for (let i = 0; i < header.numBuf; i++) {
    const tick = raw.readInt32LE(48 + 16 * i);
    const offset = raw.readInt32LE(52 + 16 * i);
    if (tick !== mine.frozenTick) continue;
    found = true;
    const buffer = raw.subarray(offset, offset + header.bufLen);
    compareValues(`${file} buffer ${i}`, new ibt.Sample(buffer, headers), buffer, headers, mine.values);
  }
  if (!found) problem(`${file}: no buffer holds the frozen tick ${mine.frozenTick}`);
  return `${file}: ${headers.length} variables, frozen tick ${mine.frozenTick}`;
}

function checkRefused(file) {
  try {
    ours('ibt', file);
    problem(`${file}: our reader accepted a file that is not telemetry`);
  } catch (err) {
    const text = String(err.stderr ?? err);
    if (!text.includes('not an iRacing telemetry file')) problem(`${file}: refused without a clear reason: ${text}`);
  }
  return `${file}: refused`;
}

const lines = [
  await checkDiskFile(join(fixtures, 'iracing/redbullring-w13-offline.ibt')),
  checkMemoryCopy(join(fixtures, 'iracing/monza-w13-memory.bin')),
  checkRefused(join(fixtures, 'iracing/not-telemetry.ibt')),
];
for (const line of lines) console.log(`crosscheck: ${line}`);
if (problems.length > 0) {
  for (const p of problems) console.error(`crosscheck: ${p}`);
  process.exit(1);
}
console.log(`crosscheck: all ${compared} compared values agree`);
