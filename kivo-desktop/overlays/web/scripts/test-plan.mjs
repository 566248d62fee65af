// Stands in for node:test while run-tests.mjs reads a test file's plan: each
// case and hook is recorded with its own limit and never run.
const DEFAULT_CASE_MS = 60_000;
const DEFAULT_HOOK_MS = 60_000;

export const plan = { cases: 0, ms: 0 };

function limitOf(options, fallback) {
  return typeof options === "object" && options !== null && Number.isFinite(options.timeout)
    ? options.timeout
    : fallback;
}

export function test(_name, options) {
  plan.cases += 1;
  plan.ms += limitOf(options, DEFAULT_CASE_MS);
}

function hook(_fn, options) {
  plan.ms += limitOf(options, DEFAULT_HOOK_MS);
}

export const before = hook;
export const after = hook;
