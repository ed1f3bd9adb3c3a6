// Title search benchmark: the index of the window's start-up bench (one
// project, ten named sessions newest, then "Task N: ..." sessions) opened in
// Chromium and the search typed a key at a time with a typist's pause; each
// key's time runs from its keydown to the task after the next frame, and with
// --profile the processor's samples of each key (its pause included, where
// work the key put off runs) are summed by function.
// With --trace each key's main-thread tasks are listed instead, from the
// performance trace: what each did (events, scripts, style, layout, paint).
//   node bench/search.mjs [--sessions N] [--profile | --trace] [--dist DIR]
// An unminified build names the functions: npx vite build --minify false --outDir /tmp/dist-plain
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";
import { build_if_missing, fake_js, serve_dist } from "./serve-dist.mjs";

const option = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
};
const SESSIONS = Number(option("--sessions") ?? 50_000);
const PROFILE = process.argv.includes("--profile");
const TRACE = process.argv.includes("--trace");
const QUERY = "task 99";
const GAP_MS = 150;
const TOP = 14;

build_if_missing();
const { server, origin } = await serve_dist(option("--dist"));

const project = "/home/dev/marigold";
const projects = [{ path: project, name: "marigold", space: null, lastSelected: "2025-01-01T00:00:00.000Z" }];
const EXTRA = ["fix the parser", "write the docs", "speed up the build", "review the change"];
const now = Date.now();
const sessions = Array.from({ length: SESSIONS }, (_, k) => ({
  item: {
    sessionId: `s${k}`,
    title: k < 5 ? `short session ${k + 1}` : k === 5 ? "long session" : k < 10 ? `empty session ${k + 1}` : `Task ${k}: ${EXTRA[k % 4]}`,
    cwd: project,
    projectPath: project,
    status: "idle",
    created: new Date(now - k * 60_000).toISOString(),
    modified: new Date(now - (k < 10 ? k * 60_000 : 86_400_000 + k * 60_000)).toISOString(),
  },
}));

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.addInitScript((scenario) => {
  window.__tolk_scenario = scenario;
}, { projects, sessions });
await page.addInitScript({ content: readFileSync(fake_js, "utf8") });
await page.goto(`${origin}/`);
await page.waitForSelector(".sidebar .session-row");
// the whole list built and the page idle, as the window bench waits
await page.waitForTimeout(3000);
const cdp = await page.context().newCDPSession(page);
await cdp.send("Profiler.enable");
await cdp.send("Profiler.setSamplingInterval", { interval: 100 });

await page.getByRole("button", { name: "Search", exact: true }).click();
await page.evaluate(() => {
  window.__keys = [];
  document.addEventListener(
    "keydown",
    () => {
      const t0 = performance.now();
      requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - t0), 0));
    },
    true,
  );
});
await page.waitForTimeout(500);

const summary = (profile) => {
  const by_id = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  let total = 0;
  profile.samples.forEach((id, k) => {
    const n = by_id.get(id);
    const f = n.callFrame;
    if (f.functionName === "(idle)" || f.functionName === "(program)") return;
    const name = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
    const ms = (dt[k + 1] ?? 0) / 1000;
    self.set(name, (self.get(name) ?? 0) + ms);
    total += ms;
  });
  return { total, top: [...self].sort((a, b) => b[1] - a[1]).slice(0, TOP) };
};

// a task's steps worth listing: what ran inside it, 1 ms or more
const STEPS = new Set(["EventDispatch", "FunctionCall", "TimerFire", "FireAnimationFrame", "RunMicrotasks", "UpdateLayoutTree", "Layout", "Paint", "PrePaint", "Layerize", "MinorGC", "MajorGC", "V8.GC_SCAVENGER", "BlinkGC.AtomicPhase", "HitTest", "ScrollLayer"]);
const traced = async () => {
  const events = [];
  const on = ({ value }) => events.push(...value);
  cdp.on("Tracing.dataCollected", on);
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.end");
  await done;
  cdp.off("Tracing.dataCollected", on);
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const mine = events.filter((e) => main && e.pid === main.pid && e.tid === main.tid && e.ph === "X" && e.dur !== undefined);
  const tasks = mine.filter((e) => e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask").sort((a, b) => a.ts - b.ts);
  const first = mine.find((e) => e.name === "EventDispatch" && e.args?.data?.type === "keydown");
  const lines = [];
  for (const t of tasks) {
    if (!first || t.ts + t.dur < first.ts || t.dur < 1000) continue;
    const inside = mine.filter((e) => STEPS.has(e.name) && e.ts >= t.ts && e.ts < t.ts + t.dur && e.dur >= 1000);
    const what = inside.map((e) => `${e.name}${e.args?.data?.type ? `(${e.args.data.type})` : e.args?.data?.functionName ? `(${e.args.data.functionName})` : ""} ${(e.dur / 1000).toFixed(1)}`);
    lines.push(`  +${((t.ts - first.ts) / 1000).toFixed(0).padStart(4)} ms task ${(t.dur / 1000).toFixed(1)} ms: ${what.join(", ")}`);
  }
  return lines;
};

const profiles = [];
const traces = [];
for (const ch of QUERY) {
  const before = await page.evaluate(() => window.__keys.length);
  if (PROFILE) await cdp.send("Profiler.start");
  if (TRACE) await cdp.send("Tracing.start", { categories: "toplevel,devtools.timeline,v8,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
  await page.keyboard.type(ch);
  await page.waitForFunction((n) => window.__keys.length > n, before);
  await page.waitForTimeout(GAP_MS);
  if (PROFILE) profiles.push((await cdp.send("Profiler.stop")).profile);
  if (TRACE) traces.push(await traced());
}
const keys = await page.evaluate(() => window.__keys);
const shown = await page.evaluate(() => document.querySelectorAll(".sidebar .session-row").length);
const sorted = [...keys].sort((a, b) => a - b);
console.log(`sessions ${SESSIONS}; ${shown} rows in the page after "${QUERY}"`);
console.log(`search "${QUERY}" a key at a time: keystroke median ${sorted[sorted.length >> 1].toFixed(0)} ms, slowest ${sorted[sorted.length - 1].toFixed(0)} ms (${keys.map((k) => k.toFixed(0)).join(", ")})`);
traces.forEach((lines, k) => console.log(`\nkey "${QUERY.slice(0, k + 1)}":\n${lines.join("\n")}`));
profiles.forEach((p, k) => {
  const { total, top } = summary(p);
  console.log(`\nkey "${QUERY.slice(0, k + 1)}": ${total.toFixed(1)} ms of samples (its pause included)`);
  for (const [name, ms] of top) console.log(`  ${ms.toFixed(1).padStart(6)} ms  ${name}`);
});
await browser.close();
server.close();
