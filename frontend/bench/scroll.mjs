// Scroll benchmark: a transcript of 2,000 turns opened and scrolled in
// Chromium; long tasks (over 50 ms) are read from the performance trace.
//   node bench/scroll.mjs [--turns N]     (builds dist/ first when missing)
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";
import { build_if_missing, fake_js, serve_dist } from "./serve-dist.mjs";
import { main_thread_tasks } from "./tasks.mjs";

const arg = process.argv.indexOf("--turns");
const TURNS = arg > 0 ? Number(process.argv[arg + 1]) : 2000;
const LONG_MS = 50;
// --why: each long task's biggest slices (scripts, layout, style, GC)
const WHY = process.argv.includes("--why");

build_if_missing();
const { server, origin } = await serve_dist();

// The transcript: per turn a prompt, a read, a Bash call with its result, a
// markdown answer with a code block, and the completion.
const events = [];
let seq = 0;
const ev = (payload) => events.push({ id: `b-${seq}`, sessionId: "bench", harness: "claude_code", seq: seq++, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null, payload });
for (let t = 0; t < TURNS; t++) {
  ev({ type: "user_message", text: `Question ${t}: look at src/mod${t % 50}.ts and fix the failing case`, images: [], issues: [], baseline: null, queued: false, from: null, cwd: null });
  ev({ type: "tool_call_started", callId: `r${t}`, name: "Read", toolType: "file_read", input: { file_path: `/home/dev/project/src/mod${t % 50}.ts` }, rawInput: null, title: null });
  ev({ type: "tool_call_completed", callId: `r${t}`, result: { text: "1\tconst x = 1;", isError: false, structured: null, exitCode: null, durationMs: 3, images: [] } });
  ev({ type: "tool_call_started", callId: `s${t}`, name: "Bash", toolType: "shell", input: { command: "npm test" }, rawInput: null, title: null });
  ev({ type: "tool_call_completed", callId: `s${t}`, result: { text: "ok", isError: false, structured: null, exitCode: 0, durationMs: 40, images: [] } });
  const answer = `Answer ${t}. The **fix** is in \`mod${t % 50}.ts\`:\n\n\`\`\`ts\nexport const f${t} = (a: number) => a + ${t};\n\`\`\`\n\n- first point\n- second point with [a link](https://example.com/${t})\n`;
  ev({ type: "assistant_text", block: null, text: answer });
  ev({ type: "turn_completed", status: "success", stopReason: null, finalText: answer, usage: null, durationMs: 100, head: null, authFailed: false });
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.addInitScript((scenario) => {
  window.__tolk_scenario = scenario;
}, { sessions: [{ item: { sessionId: "bench", title: "Bench" }, events }] });
await page.addInitScript({ content: readFileSync(fake_js, "utf8") });
await page.goto(`${origin}/`);
// the whole transcript at once, as a long session holds it after paging;
// answered in a task of its own, as the shell's reply arrives
await page.evaluate(() => {
  const fake = window.__tolk_fake;
  fake.on("get_session_by_id", ({ sessionId }) => {
    const s = fake.sessions.get(sessionId);
    const answer = s ? { ...s.item, events: [...s.events], olderBefore: null } : null;
    return new Promise((resolve) => setTimeout(() => resolve(answer), 0));
  });
});

const trace = [];
const cdp = await page.context().newCDPSession(page);
cdp.on("Tracing.dataCollected", ({ value }) => trace.push(...value));
const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
await cdp.send("Tracing.start", { categories: WHY ? "toplevel,blink.user_timing,devtools.timeline,v8,v8.execute,disabled-by-default-devtools.timeline" : "toplevel,blink.user_timing", transferMode: "ReportEvents" });
const mark = (name) => page.evaluate((n) => performance.mark(n), name);

// Playwright's own page script (compiled on first use, text queries over
// the page) would count as the page's long tasks: the row is found before
// the mark, clicked with the plain mouse and the answer waited for with a
// plain DOM read
const row = await page.getByRole("button", { name: "Bench" }).boundingBox();
const t0 = Date.now();
await mark("open");
await page.mouse.click(row.x + row.width / 2, row.y + row.height / 2);
await page.waitForFunction(
  (text) => Array.from(document.querySelectorAll(".conversation [data-turn]"), (n) => n.textContent).some((t) => t.includes(text)),
  `Answer ${TURNS - 1}.`,
  { timeout: 60_000, polling: 50 },
);
const first_paint_ms = Date.now() - t0;
// every turn laid out (only those near the viewport are in the page)
await page.waitForFunction((n) => Number(document.querySelector(".conversation")?.getAttribute("data-turns")) >= n, TURNS, { timeout: 120_000, polling: 500 });
const all_drawn_ms = Date.now() - t0;
await mark("scroll");
const box = await page.locator(".conversation").boundingBox();
await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
const t1 = Date.now();
let wheels = 0;
let most_in_page = 0;
for (let dir of [-1, 1]) {
  for (;;) {
    await page.mouse.wheel(0, dir * 1200);
    wheels++;
    // one frame later, read the position with plain DOM calls (no locator
    // queries, which would show up as the page's own long tasks)
    const at = await page.evaluate(
      () =>
        new Promise((r) =>
          requestAnimationFrame(() => {
            const el = document.querySelector(".conversation");
            r([el.scrollTop, el.scrollHeight - el.clientHeight, el.querySelectorAll("[data-turn]").length]);
          }),
        ),
    );
    most_in_page = Math.max(most_in_page, at[2]);
    if ((dir < 0 && at[0] <= 0) || (dir > 0 && at[0] >= at[1] - 1)) break;
  }
}
const scroll_ms = Date.now() - t1;
await mark("end");
await cdp.send("Tracing.end");
await done;

const { marks, main, tasks } = main_thread_tasks(trace, ["open", "scroll", "end"]);
const long = (from, to) =>
  tasks
    .filter((e) => e.ts >= (from ?? 0) && e.ts < (to ?? Infinity) && e.dur / 1000 > LONG_MS)
    .map((e) => e.dur / 1000)
    .sort((a, b) => b - a);
const longest = (from, to) => Math.max(0, ...tasks.filter((e) => e.ts >= (from ?? 0) && e.ts < (to ?? Infinity)).map((e) => e.dur / 1000));
const report = (label, list, most) =>
  console.log(`${label}: ${list.length} long tasks over ${LONG_MS} ms${list.length ? `, total ${list.reduce((a, b) => a + b, 0).toFixed(0)} ms` : ""}; longest task ${most.toFixed(1)} ms`);

console.log(`trace: ${trace.length} events, ${tasks.length} main-thread tasks, marks ${Object.keys(marks).join(",")}`);
console.log(`turns ${TURNS} (${events.length} events), turns in the page at the end ${await page.locator("[data-turn]").count()}, at most ${most_in_page} while scrolling`);
console.log(`newest turn on screen ${first_paint_ms} ms; whole transcript laid out ${all_drawn_ms} ms; ${wheels} wheel steps top and back in ${scroll_ms} ms`);
report("opening and drawing", long(marks.open, marks.scroll), longest(marks.open, marks.scroll));
report("scrolling", long(marks.scroll, marks.end), longest(marks.scroll, marks.end));
if (WHY) {
  const on_main = trace.filter((e) => e.ph === "X" && main && e.pid === main.pid && e.tid === main.tid);
  for (const t of tasks.filter((e) => e.dur / 1000 > LONG_MS)) {
    const phase = t.ts < (marks.scroll ?? Infinity) ? "open" : "scroll";
    console.log(`-- ${phase} task ${(t.dur / 1000).toFixed(1)} ms`);
    const inside = on_main.filter((e) => e !== t && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur && e.dur > 2000).sort((a, b) => a.ts - b.ts);
    for (const e of inside.slice(0, 40)) {
      const d = e.args?.data ?? e.args?.beginData ?? {};
      const what = [d.functionName, d.url?.split("/").pop(), d.lineNumber, d.type, d.stackTrace?.[0]?.functionName].filter((x) => x !== undefined && x !== "").join(" ");
      console.log(`   +${((e.ts - t.ts) / 1000).toFixed(1)} ${(e.dur / 1000).toFixed(1)} ms ${e.name} ${what}`);
    }
  }
}
await browser.close();
server.close();
