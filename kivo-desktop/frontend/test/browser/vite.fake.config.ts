// Bundles the fake page runtime into one classic script that the test
// server serves as /kivo/runtime.js.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = fileURLToPath(new URL(".", import.meta.url));

export default defineConfig({
  logLevel: "warn",
  build: {
    outDir: `${here}../../build/fake-runtime`,
    emptyOutDir: true,
    lib: { entry: `${here}fake-entry.ts`, formats: ["iife"], name: "kivoFake", fileName: () => "runtime.js" },
  },
});
