import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The build is embedded into the executable and served from the app's own
// scheme, so every asset URL stays relative and nothing is inlined as script.
export default defineConfig({
  base: "./",
  plugins: [svelte()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    sourcemap: false,
  },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/structure/**/*.test.ts"],
    environment: "happy-dom",
  },
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
});
