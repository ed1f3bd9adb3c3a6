import { defineConfig } from "vitest/config";

// Browser journeys against the built bundle; one Chromium per file, files
// one after the other so two cores are enough.
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.e2e.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 20_000,
    hookTimeout: 30_000,
  },
});
