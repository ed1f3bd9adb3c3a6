// npm test: Vitest unit tables, then the browser journeys against a fresh
// build; the last line sums both suites for the coordinator's scripts, after
// a line naming each skipped test.
import { spawnSync } from "node:child_process";
import { readFileSync, rmSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));
const out = join(root, "tests/.build");
mkdirSync(out, { recursive: true });

const run = (args) => spawnSync("npx", args, { cwd: root, stdio: "inherit" }).status ?? 1;

const suite = (config, report) => {
  rmSync(report, { force: true });
  run(["vitest", "run", "--config", config, "--reporter=default", "--reporter=json", `--outputFile.json=${report}`]);
  try {
    const r = JSON.parse(readFileSync(report, "utf8"));
    // a suite that fails to load counts as one failure
    const broken = (r.testResults ?? []).filter((f) => f.status === "failed" && f.assertionResults.length === 0).length;
    const skipped = (r.testResults ?? []).flatMap((f) =>
      f.assertionResults
        .filter((a) => a.status === "skipped" || a.status === "pending" || a.status === "todo")
        .map((a) => `${f.name.slice(root.length)}: ${a.fullName}`),
    );
    return { passed: r.numPassedTests ?? 0, failed: (r.numFailedTests ?? 0) + broken, skipped };
  } catch {
    return { passed: 0, failed: 1, skipped: [] };
  }
};

const unit = suite("vitest.config.ts", join(out, "unit.json"));
let built = run(["vite", "build", "--logLevel", "warn"]) === 0;
built = built && run(["vite", "build", "--logLevel", "warn", "--config", "first-draw.vite.config.ts"]) === 0;
built = built && run(["vite", "build", "--logLevel", "warn", "--config", "tests/fake-backend/vite.config.ts"]) === 0;
const e2e = built ? suite("vitest.e2e.config.ts", join(out, "e2e.json")) : { passed: 0, failed: 1, skipped: [] };

const passed = unit.passed + e2e.passed;
const failed = unit.failed + e2e.failed;
const skipped = [...unit.skipped, ...e2e.skipped];
for (const name of skipped) console.log(`FRONTEND_SKIPPED ${name}`);
console.log(`FRONTEND_RESULT passed=${passed} failed=${failed} skipped=${skipped.length}`);
process.exit(failed > 0 ? 1 : 0);
