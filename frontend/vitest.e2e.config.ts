import { defineConfig } from "vitest/config";

// Browser journeys against the built bundle; one Chromium per file, two
// files at a time: a journey partly waits on its page (on two cores the
// journeys took 401 s one file at a time, 337 s two at a time). The harness
// hands a journey its page once the page listens for keys, so a key is not
// lost to a page still booting on a busy machine.
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.e2e.ts"],
    environment: "node",
    fileParallelism: true,
    maxWorkers: 2,
    testTimeout: 20_000,
    hookTimeout: 30_000,
  },
});
