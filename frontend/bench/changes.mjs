// Diff and file benchmark: a 5,000-line diff in the Diff view and a
// 20,000-line file in the Files view, each opened and scrolled top to bottom
// and back in Chromium; long tasks (over 50 ms) are read from the trace.
//   node bench/changes.mjs [--diff-lines N] [--file-lines N] [--plain] [--why]   (builds dist/ first when missing)
// --plain names the files .txt, so nothing is highlighted: the cost of the rows alone.
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";
import { build_if_missing, fake_js, serve_dist } from "./serve-dist.mjs";
import { main_thread_tasks } from "./tasks.mjs";

const arg = (name, fallback) => {
  const k = process.argv.indexOf(name);
  return k > 0 ? Number(process.argv[k + 1]) : fallback;
};
const DIFF_LINES = arg("--diff-lines", 5000);
const FILE_LINES = arg("--file-lines", 20000);
const LONG_MS = 50;
// --why: each long task's biggest slices (scripts, layout, style, GC)
const WHY = process.argv.includes("--why");
const PLAIN = process.argv.includes("--plain");
const EXT = PLAIN ? "txt" : "ts";

build_if_missing();
const { server, origin } = await serve_dist();

// TypeScript-like lines, so the highlighter has real work; every seventh
// line of the new side differs, scattered changes being the diff's worst case.
const code = (k, tag = "") => `export const value${k} = compute(${k}, "item ${k}${tag}") + offset; // note ${k % 97}`;
const old_text = Array.from({ length: DIFF_LINES }, (_, k) => code(k)).join("\n") + "\n";
const new_text = Array.from({ length: DIFF_LINES }, (_, k) => (k % 7 === 3 ? code(k, " changed") : code(k))).join("\n") + "\n";
const big_file = Array.from({ length: FILE_LINES }, (_, k) => code(k)).join("\n") + "\n";
const cwd = "/home/dev/project";
const ev = (seq, payload) => ({ id: `b-${seq}`, sessionId: "bench", harness: "claude_code", seq, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null, payload });
const events = [
  ev(0, { type: "user_message", text: "show me", images: [], issues: [], baseline: null, queued: false, from: null, cwd: null }),
  ev(1, { type: "assistant_text", block: null, text: `The file is src/big.${EXT}:10000 now.` }),
  ev(2, { type: "turn_completed", status: "success", stopReason: null, finalText: null, usage: null, durationMs: 1, head: null, authFailed: false }),
];

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.addInitScript((scenario) => {
  window.__tolk_scenario = scenario;
}, {
  sessions: [{ item: { sessionId: "bench", title: "Bench", cwd }, events }],
  files: { [`${cwd}/src/big.${EXT}`]: big_file },
  answers: {
    head_tree: "tree0",
    changes_since: { base: "tree0", head: "snap0", files: [{ path: `src/diffed.${EXT}`, status: "modified", added: Math.ceil(DIFF_LINES / 7), removed: Math.ceil(DIFF_LINES / 7), binary: false }], added: 0, removed: 0 },
    file_change: { oldText: old_text, newText: new_text },
  },
});
await page.addInitScript({ content: readFileSync(fake_js, "utf8") });
// The window's bridge answers in a task of its own, as JSON text the page
// parses; the fake answers inside the asking task, which folded a 1 MB
// answer's handling into the click that asked for it.
await page.addInitScript(() => {
  const fake = window.__tolk_backend;
  const later = (f) => new Promise((resolve) => setTimeout(() => resolve(f()), 0));
  window.__tolk_backend = {
    invoke: (cmd, args) =>
      fake
        .invoke(cmd, args)
        .then((value) => later(() => JSON.stringify(value ?? null)))
        .then((text) => later(() => JSON.parse(text))),
  };
});
await page.goto(`${origin}/`);
await page.getByRole("button", { name: "Bench" }).click();
await page.locator(".conversation").waitFor();

const trace = [];
const cdp = await page.context().newCDPSession(page);
cdp.on("Tracing.dataCollected", ({ value }) => trace.push(...value));
const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
await cdp.send("Tracing.start", { categories: WHY ? "toplevel,blink.user_timing,devtools.timeline,v8,v8.execute,disabled-by-default-devtools.timeline" : "toplevel,blink.user_timing", transferMode: "ReportEvents" });
const mark = (name) => page.evaluate((n) => performance.mark(n), name);

// plain mouse and plain DOM reads inside the marks: Playwright's own page
// scripts would count as the page's long tasks
const click = async (selector) => {
  const box = await page.locator(selector).first().boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
};
const wait_for = (selector, timeout = 120_000) => page.waitForFunction((s) => document.querySelector(s) !== null, selector, { timeout, polling: 50 });
const scroll_through = async (selector) => {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  let wheels = 0;
  for (const dir of [1, -1]) {
    for (;;) {
      await page.mouse.wheel(0, dir * 4000);
      wheels++;
      const at = await page.evaluate(
        (s) =>
          new Promise((r) =>
            requestAnimationFrame(() => {
              const el = document.querySelector(s);
              r([el.scrollTop, el.scrollHeight - el.clientHeight]);
            }),
          ),
        selector,
      );
      if ((dir < 0 && at[0] <= 0) || (dir > 0 && at[0] >= at[1] - 1)) break;
    }
  }
  return wheels;
};

const diff_button = await page.getByRole("button", { name: "Diff", exact: true }).boundingBox();
const t0 = Date.now();
await mark("diff");
await page.mouse.click(diff_button.x + diff_button.width / 2, diff_button.y + diff_button.height / 2);
await wait_for(".diff-pane .diff-row.split");
const diff_rows_ms = Date.now() - t0;
// highlighted once the grammar has run over both sides
if (!PLAIN) await page.waitForFunction(() => document.querySelector(".diff-pane .diff-row .code span[class]") !== null, null, { timeout: 120_000, polling: 50 });
const diff_highlight_ms = Date.now() - t0;
await mark("diff-scroll");
const diff_wheels = await scroll_through(".diff-pane .vrows");
await mark("file");
const t1 = Date.now();
await page.getByRole("button", { name: "Chat", exact: true }).click();
await click(`.file-link[data-path="${cwd}/src/big.${EXT}"]`);
await wait_for('.files-view .code-line.target[data-line="10000"]');
const file_open_ms = Date.now() - t1;
await mark("file-scroll");
const file_wheels = await scroll_through(".files-view .code-viewer");
await mark("end");
await cdp.send("Tracing.end");
await done;

const { marks, main, tasks } = main_thread_tasks(trace, ["diff", "diff-scroll", "file", "file-scroll", "end"]);
const within = (from, to) => tasks.filter((e) => e.ts >= (from ?? 0) && e.ts < (to ?? Infinity));
const report = (label, from, to) => {
  const list = within(from, to);
  const long = list.filter((e) => e.dur / 1000 > LONG_MS).map((e) => e.dur / 1000);
  const most = Math.max(0, ...list.map((e) => e.dur / 1000));
  // the thread's own time, for runs on a loaded machine: wall time there counts the waits for a core
  const cpu = list.map((e) => (e.tdur ?? e.dur) / 1000);
  const cpu_long = cpu.filter((ms) => ms > LONG_MS).length;
  console.log(`${label}: ${long.length} long tasks over ${LONG_MS} ms; longest task ${most.toFixed(1)} ms (thread time: ${cpu_long} over ${LONG_MS} ms, longest ${Math.max(0, ...cpu).toFixed(1)} ms)`);
};
console.log(`diff of ${DIFF_LINES} lines: rows on screen ${diff_rows_ms} ms, highlighted ${diff_highlight_ms} ms, ${diff_wheels} wheel steps down and back`);
console.log(`file of ${FILE_LINES} lines: open at its line ${file_open_ms} ms, ${file_wheels} wheel steps down and back`);
report("opening the diff", marks.diff, marks["diff-scroll"]);
report("scrolling the diff", marks["diff-scroll"], marks.file);
report("opening the file", marks.file, marks["file-scroll"]);
report("scrolling the file", marks["file-scroll"], marks.end);
if (WHY) {
  const on_main = trace.filter((e) => e.ph === "X" && main && e.pid === main.pid && e.tid === main.tid);
  for (const t of tasks.filter((e) => e.dur / 1000 > LONG_MS).slice(0, 12)) {
    const phase = ["end", "file-scroll", "file", "diff-scroll", "diff"].find((m) => t.ts >= marks[m]) ?? "before";
    console.log(`-- task ${(t.dur / 1000).toFixed(1)} ms, thread ${((t.tdur ?? 0) / 1000).toFixed(1)} ms (${phase})`);
    const inside = on_main.filter((e) => e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur && e.dur > 5000).sort((a, b) => a.ts - b.ts);
    for (const e of inside.slice(0, 12)) {
      const d = e.args?.data ?? e.args?.beginData ?? {};
      const what = [d.functionName, d.url?.split("/").pop(), d.lineNumber, d.type].filter((x) => x !== undefined && x !== "").join(" ");
      console.log(`   +${((e.ts - t.ts) / 1000).toFixed(1)} ${(e.dur / 1000).toFixed(1)} ms (thread ${((e.tdur ?? 0) / 1000).toFixed(1)}) ${e.name} ${what}`);
    }
  }
}
await browser.close();
server.close();
