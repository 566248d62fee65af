import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

const root = fileURLToPath(new URL(".", import.meta.url));

// The fonts ship with their licences beside them in the built tree.
function fontLicences(): Plugin {
  return {
    name: "kivo-font-licences",
    apply: "build",
    generateBundle() {
      for (const family of ["kanit", "michroma"]) {
        this.emitFile({
          type: "asset",
          fileName: `assets/fonts/${family}-LICENSE.txt`,
          source: readFileSync(`${root}node_modules/@fontsource/${family}/LICENSE`),
        });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), fontLicences()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        login: `${root}login.html`,
        "verify-email": `${root}verify-email.html`,
        app: `${root}app.html`,
      },
      // React in a chunk of its own, shared by the three pages.
      output: { manualChunks: (id: string) => (id.includes("node_modules") ? "vendor" : undefined) },
    },
  },
  test: {
    include: ["test/unit/**/*.test.{ts,tsx}", "test/browser/**/*.test.ts"],
    environment: "jsdom",
    // Browser tests run Chromium: generous limits for a loaded 2-core machine.
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
