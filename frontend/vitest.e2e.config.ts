import { defineConfig } from "vitest/config";

// Browser journeys against the built bundle; one Chromium per file, two
// files at a time: a journey mostly waits on its page (one after the other
// the files took 515 s on two cores and used 229 CPU-s), so two keep two
// cores busy without crowding them (351 s).
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.e2e.ts"],
    environment: "node",
    fileParallelism: true,
    maxWorkers: 2,
    // A bound for a journey that is stuck, not a pace: on two busy cores a
    // journey that boots two pages took over 20 s.
    testTimeout: 60_000,
    hookTimeout: 30_000,
  },
});
