// Start-up and memory benchmark: the page opened on an index of 10 sessions
// in Chromium, the time to first contentful paint and to the sidebar's and
// the composer's text, the script bytes fetched by then, and the page's
// JavaScript heap after start and after opening five sessions of 12 turns.
//   node bench/startup.mjs [--runs N] [--start-only] [--dist DIR]...   (builds dist/ first when missing)
// Several --dist builds run back to back, alternating, for a before/after.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { chromium } from "playwright-core";
import { build_if_missing, dist, fake_js, serve_dist } from "./serve-dist.mjs";

const opt = (name, fallback) => {
  const k = process.argv.indexOf(name);
  return k > 0 ? process.argv[k + 1] : fallback;
};
const RUNS = Number(opt("--runs", 5));
const START_ONLY = process.argv.includes("--start-only");
const dists = process.argv.flatMap((a, k) => (process.argv[k - 1] === "--dist" ? [resolve(a)] : []));
const DISTS = dists.length ? dists : [dist];
const SESSIONS = 10;
const OPENED = 5;
const TURNS = 12;

if (!dists.length) build_if_missing();

// Per turn a prompt, a read, a Bash call with its result, a markdown answer
// with a code block, and the completion (as bench/scroll.mjs).
const transcript = (id) => {
  const events = [];
  let seq = 0;
  const ev = (payload) => events.push({ id: `${id}-${seq}`, sessionId: id, harness: "claude_code", seq: seq++, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null, payload });
  for (let t = 0; t < TURNS; t++) {
    ev({ type: "user_message", text: `Question ${t}: look at src/mod${t}.ts and fix the failing case`, images: [], issues: [], baseline: null, queued: false, from: null, cwd: null });
    ev({ type: "tool_call_started", callId: `r${t}`, name: "Read", toolType: "file_read", input: { file_path: `/home/dev/project/src/mod${t}.ts` }, rawInput: null, title: null });
    ev({ type: "tool_call_completed", callId: `r${t}`, result: { text: "1\tconst x = 1;", isError: false, structured: null, exitCode: null, durationMs: 3, images: [] } });
    ev({ type: "tool_call_started", callId: `s${t}`, name: "Bash", toolType: "shell", input: { command: "npm test" }, rawInput: null, title: null });
    ev({ type: "tool_call_completed", callId: `s${t}`, result: { text: "ok", isError: false, structured: null, exitCode: 0, durationMs: 40, images: [] } });
    const answer = `Answer ${t} in ${id}. The **fix** is in \`mod${t}.ts\`:\n\n\`\`\`ts\nexport const f${t} = (a: number) => a + ${t};\n\`\`\`\n\n- first point\n- second point with [a link](https://example.com/${t})\n`;
    ev({ type: "assistant_text", block: null, text: answer });
    ev({ type: "turn_completed", status: "success", stopReason: null, finalText: answer, usage: null, durationMs: 100, head: null, authFailed: false });
  }
  return events;
};
const sessions = Array.from({ length: SESSIONS }, (_, k) => ({
  item: { sessionId: `s${k}`, title: `Task ${k}: fix the parser`, modified: new Date(Date.UTC(2025, 0, 1, 12, k)).toISOString() },
  events: transcript(`s${k}`),
}));

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--enable-precise-memory-info"],
});
const fake = readFileSync(fake_js, "utf8");

const heap = async (cdp) => {
  // twice: the first pass leaves what finalisers free for the second
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");
  const { nodes } = await cdp.send("Memory.getDOMCounters");
  return { heap: usedSize / 2 ** 20, nodes };
};

const one_run = async (origin) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.addInitScript((scenario) => {
    window.__tolk_scenario = scenario;
  }, { sessions });
  await page.addInitScript({ content: fake });
  // the first frame's text, seen from inside the page: the frame after the
  // sidebar's first row and the composer's editor are in the DOM
  await page.addInitScript(() => {
    const seen = {};
    window.__seen = seen;
    const look = () => {
      const now = performance.now();
      if (seen.sidebar === undefined && document.querySelector(".sidebar .session-row")) seen.sidebar = now;
      if (seen.composer === undefined && document.querySelector(".composer [data-placeholder]")) seen.composer = now;
      if (seen.sidebar === undefined || seen.composer === undefined) requestAnimationFrame(look);
      else performance.mark("text");
    };
    requestAnimationFrame(look);
  });
  const cdp = await context.newCDPSession(page);
  // the main thread's busy time before the text shows: wall times on a
  // loaded machine mostly measure the other processes
  const trace = [];
  cdp.on("Tracing.dataCollected", ({ value }) => trace.push(...value));
  const traced = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", { categories: "toplevel,blink.user_timing", transferMode: "ReportEvents" });
  await page.goto(origin);
  await page.waitForFunction(() => window.__seen.sidebar !== undefined && window.__seen.composer !== undefined, null, { timeout: 30_000, polling: 50 });
  const times = await page.evaluate(async () => {
    // the paint may come a frame after the text is in the page
    const fcp = await new Promise((resolve) => {
      new PerformanceObserver((list) => {
        const e = list.getEntriesByName("first-contentful-paint")[0];
        if (e) resolve(e.startTime);
      }).observe({ type: "paint", buffered: true });
      setTimeout(() => resolve(NaN), 10_000);
    });
    const text = Math.max(window.__seen.sidebar, window.__seen.composer);
    const scripts = performance
      .getEntriesByType("resource")
      .filter((r) => r.name.endsWith(".js") && r.responseEnd <= text)
      .reduce((sum, r) => sum + r.decodedBodySize, 0);
    return { fcp, text, scripts };
  });
  await cdp.send("Tracing.end");
  await traced;
  const mark = trace.find((e) => e.name === "text" && (e.ph === "R" || e.ph === "I" || e.ph === "n"));
  let busy = 0;
  let outer_end = 0;
  for (const e of trace
    .filter((e) => (e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask") && e.ph === "X" && mark && e.pid === mark.pid && e.tid === mark.tid && e.ts < mark.ts)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur)) {
    // a task event may wrap another of the other name: only the outermost counts
    if (e.ts < outer_end) continue;
    outer_end = e.ts + e.dur;
    busy += (Math.min(outer_end, mark.ts) - e.ts) / 1000;
  }
  times.busy = busy;
  if (START_ONLY) {
    await context.close();
    return times;
  }
  // what loads after the first frame (the renderer, lazy views) settles first
  await page.waitForTimeout(1500);
  const after_start = await heap(cdp);
  for (let k = 0; k < OPENED; k++) {
    await page.locator(".sidebar .session-row", { hasText: `Task ${k}:` }).click();
    await page.waitForFunction((text) => document.querySelector(".conversation")?.textContent?.includes(text), `Answer ${TURNS - 1} in s${k}.`, { timeout: 30_000, polling: 50 });
  }
  // highlighting and idle parsing finish
  await page.waitForTimeout(1500);
  const after_five = await heap(cdp);
  await context.close();
  return { ...times, heap_start: after_start.heap, nodes_start: after_start.nodes, heap_five: after_five.heap, nodes_five: after_five.nodes };
};

const servers = await Promise.all(DISTS.map((d) => serve_dist(d)));
const results = DISTS.map(() => []);
// a throw-away run per build: the first page of a fresh browser pays for its own start
for (const s of servers) await one_run(`${s.origin}/`);
for (let r = 0; r < RUNS; r++) for (let k = 0; k < DISTS.length; k++) results[k].push(await one_run(`${servers[k].origin}/`));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
for (let k = 0; k < DISTS.length; k++) {
  const m = (key) => median(results[k].map((x) => x[key]));
  console.log(`${DISTS[k]} (median of ${RUNS}):`);
  console.log(`  first contentful paint ${m("fcp").toFixed(0)} ms; sidebar and composer text ${m("text").toFixed(0)} ms, the main thread busy ${m("busy").toFixed(0)} ms of it; scripts fetched by then ${(m("scripts") / 1024).toFixed(0)} KiB`);
  if (!START_ONLY) console.log(`  JS heap after start ${m("heap_start").toFixed(1)} MiB, ${m("nodes_start")} DOM nodes; after opening ${OPENED} sessions of ${TURNS} turns ${m("heap_five").toFixed(1)} MiB, ${m("nodes_five")} DOM nodes`);
}
await browser.close();
for (const s of servers) s.server.close();
