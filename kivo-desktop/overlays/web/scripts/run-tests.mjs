// Runs every test file under the folder given (default build/tests), two at
// a time, each in its own `node --test` with a limit set from what it runs:
// the sum of its cases' and hooks' own limits (60 s where one sets none),
// plus a minute for starting. A file of many slow browser cases thus gets
// the time they may take on a loaded machine, and a hung one still ends.
import { spawn } from "node:child_process";
import { readdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const folder = resolve(process.argv[2] ?? "build/tests");
const CONCURRENCY = 2;
const START_MS = 60_000;

function node(args) {
  return new Promise((done) => {
    const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    child.on("close", (code, signal) =>
      done({ ok: code === 0, output: signal ? `${output}\nended by ${signal}\n` : output }),
    );
  });
}

/** The file's limit in ms, read by importing it with node:test stubbed. */
async function limitOf(file) {
  const probe =
    `import { register } from "node:module";` +
    `register(${JSON.stringify(pathToFileURL(join(here, "test-plan-loader.mjs")).href)});` +
    `const { plan } = await import(${JSON.stringify(pathToFileURL(join(here, "test-plan.mjs")).href)});` +
    `await import(${JSON.stringify(pathToFileURL(file).href)});` +
    `console.log(JSON.stringify(plan));`;
  const { ok, output } = await node(["--input-type=module", "-e", probe]);
  if (!ok) throw new Error(`cannot read the cases of ${file}:\n${output}`);
  const plan = JSON.parse(output.trim().split("\n").pop());
  return plan.ms + START_MS;
}

async function runFile(file) {
  const limit = await limitOf(file);
  const { ok, output } = await node(["--test", `--test-timeout=${limit}`, file]);
  process.stdout.write(`# ${file} (limit ${limit / 1000} s)\n${output}`);
  return ok;
}

const files = readdirSync(folder, { recursive: true })
  .filter((f) => f.endsWith(".test.mjs"))
  .sort()
  .map((f) => join(folder, f));
let next = 0;
const failed = [];
async function worker() {
  while (next < files.length) {
    const file = files[next++];
    const ok = await runFile(file).catch((err) => (process.stdout.write(`${err.message}\n`), false));
    if (!ok) failed.push(file);
  }
}
await Promise.all(Array.from({ length: CONCURRENCY }, worker));
if (failed.length) {
  console.log(`failed: ${failed.join(", ")}`);
  process.exit(1);
}
console.log(`${files.length} test files passed`);
