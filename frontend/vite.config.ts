/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { noticesPlugin } from "./scripts/notices.mjs";

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss(), noticesPlugin()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "jsdom",
    setupFiles: ["src/testing/setup.ts"],
    restoreMocks: true,
    // Only a bound for a test that would hang: the first render of a file in jsdom can take seconds on a small
    // or busy machine, and no test measures time by it.
    testTimeout: 60_000,
  },
});
