// Sidebar benchmark: the window opened on an index of 20,000 sessions (with
// child sessions, pins and several projects) and the session list scrolled
// top to bottom and back in Chromium; long tasks (over 50 ms) are read from
// the performance trace.
//   node bench/sidebar.mjs [--sessions N]     (builds dist/ first when missing)
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";
import { build_if_missing, fake_js, serve_dist } from "./serve-dist.mjs";
import { main_thread_tasks } from "./tasks.mjs";

const arg = process.argv.indexOf("--sessions");
const SESSIONS = arg > 0 ? Number(process.argv[arg + 1]) : 20_000;
const PROJECTS = 12;
const LONG_MS = 50;

build_if_missing();
const { server, origin } = await serve_dist();

// The index: every fifth session a hidden child of the one before it (a crew),
// one in fifty pinned, statuses mixed, ages spread over a year.
const projects = Array.from({ length: PROJECTS }, (_, k) => ({ path: `/home/dev/p${k}`, name: `p${k}`, space: null, lastSelected: "2025-01-01T00:00:00.000Z" }));
const now = Date.now();
const sessions = [];
for (let k = 0; k < SESSIONS; k++) {
  const child = k % 5 === 4;
  const project = projects[child ? (k - 1) % PROJECTS : k % PROJECTS].path;
  sessions.push({
    item: {
      sessionId: `s${k}`,
      title: `Task ${k}: ${["fix the parser", "write the docs", "speed up the build", "review the change"][k % 4]}`,
      cwd: project,
      projectPath: project,
      status: k % 7 === 0 ? "completed" : "idle",
      pinned: k % 50 === 0,
      hidden: child,
      parentSessionId: child ? `s${k - 1}` : null,
      created: new Date(now - k * 60_000).toISOString(),
      modified: new Date(now - k * 1_500_000).toISOString(),
    },
  });
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.addInitScript((scenario) => {
  window.__tolk_scenario = scenario;
}, { projects, sessions });
await page.addInitScript({ content: readFileSync(fake_js, "utf8") });

const trace = [];
const cdp = await page.context().newCDPSession(page);
cdp.on("Tracing.dataCollected", ({ value }) => trace.push(...value));
const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
await cdp.send("Tracing.start", { categories: "toplevel,blink.user_timing", transferMode: "ReportEvents" });

// the index answered in a task of its own, as the shell's reply arrives;
// first paint of the list: from that answer to the frame after the first
// rows are in the page, measured inside the page
await page.addInitScript(() => {
  const install = () => {
    const fake = window.__tolk_fake;
    if (!fake) return void setTimeout(install, 0);
    fake.on("list_session_index_items", ({ archived }) => {
      const items = [...fake.sessions.values()].map((s) => s.item).filter((i) => i.archived === archived);
      return new Promise((resolve) =>
        setTimeout(() => {
          window.__answered = performance.now();
          performance.mark("answered");
          resolve(items);
        }, 0),
      );
    });
  };
  install();
});
await page.goto(`${origin}/`);
const first_paint_ms = await page.evaluate(
  () =>
    new Promise((resolve) => {
      const check = () => {
        if (document.querySelector(".sidebar .session-row"))
          requestAnimationFrame(() => {
            window.__text_at = performance.now();
            resolve(performance.now() - window.__answered);
          });
        else requestAnimationFrame(check);
      };
      check();
    }),
);
await page.evaluate(() => performance.mark("listed"));
const text_ms = await page.evaluate(() => window.__text_at);
const open_ms = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? 0);
await page.evaluate(() => performance.mark("scroll"));
const box = await page.locator(".session-list").boundingBox();
await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
const t1 = Date.now();
let wheels = 0;
let most_in_page = 0;
for (const dir of [1, -1]) {
  for (;;) {
    await page.mouse.wheel(0, dir * 4000);
    wheels++;
    const at = await page.evaluate(
      () =>
        new Promise((r) =>
          requestAnimationFrame(() => {
            const el = document.querySelector(".session-list");
            r([el.scrollTop, el.scrollHeight - el.clientHeight, el.querySelectorAll(".session-row").length]);
          }),
        ),
    );
    most_in_page = Math.max(most_in_page, at[2]);
    if ((dir < 0 && at[0] <= 0) || (dir > 0 && at[0] >= at[1] - 1)) break;
  }
}
const scroll_ms = Date.now() - t1;
// a search over the whole index, typed one key at a time; a keystroke's
// time runs from its keydown to the task after the next frame (the list
// redrawn and painted), read inside the page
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
  performance.mark("search");
});
const QUERY = "task 99";
for (const ch of QUERY) {
  const before = await page.evaluate(() => window.__keys.length);
  await page.keyboard.type(ch);
  await page.waitForFunction((n) => window.__keys.length > n, before);
}
await page.waitForFunction(() => document.querySelectorAll(".sidebar .session-row").length > 0);
const keys = await page.evaluate(() => window.__keys);
await page.evaluate(() => performance.mark("end"));
await cdp.send("Tracing.end");
await done;

const { marks, tasks } = main_thread_tasks(trace, ["answered", "listed", "scroll", "search", "end"]);
const within = (from, to) => tasks.filter((e) => e.ts >= (from ?? 0) && e.ts < (to ?? Infinity));
const report = (label, from, to) => {
  const list = within(from, to).map((e) => e.dur / 1000);
  const long = list.filter((d) => d > LONG_MS).sort((a, b) => b - a);
  console.log(`${label}: ${long.length} long tasks over ${LONG_MS} ms${long.length ? ` (${long.map((d) => d.toFixed(0)).join(", ")} ms)` : ""}; longest task ${Math.max(0, ...list).toFixed(1)} ms`);
};
const rows = await page.evaluate(() => document.querySelector(".session-list")?.scrollHeight ?? 0);
console.log(`sessions ${SESSIONS} in ${PROJECTS} projects; list ${Math.round(rows)} px tall, at most ${most_in_page} rows in the page while scrolling`);
console.log(`first contentful paint ${open_ms.toFixed(0)} ms after the page started (the fake back end builds its index first); first paint of the list ${first_paint_ms.toFixed(0)} ms after the index arrived`);
console.log(`sidebar text ${text_ms.toFixed(0)} ms after the page started`);
console.log(`${wheels} wheel steps to the end and back in ${scroll_ms} ms`);
report("opening, until the index arrives (the fake back end's own set-up included)", 0, marks.answered);
report("from the index's arrival until the list is drawn", marks.answered, marks.listed);
report("after the list is drawn, before scrolling", marks.listed, marks.scroll);
report("scrolling", marks.scroll, marks.search);
report("searching", marks.search, marks.end);
const sorted = [...keys].sort((a, b) => a - b);
console.log(`search "${QUERY}" a key at a time: keystroke median ${sorted[sorted.length >> 1].toFixed(0)} ms, slowest ${sorted[sorted.length - 1].toFixed(0)} ms (${keys.map((k) => k.toFixed(0)).join(", ")})`);
await browser.close();
server.close();
