// Resolves node:test to test-plan.mjs, for run-tests.mjs's planning pass.
const stub = new URL("./test-plan.mjs", import.meta.url).href;

export async function resolve(specifier, context, next) {
  if (specifier === "node:test") return { url: stub, shortCircuit: true };
  return next(specifier, context);
}
