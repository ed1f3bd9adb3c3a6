// The sidebar's first lines, drawn by a small script of its own while the
// page's modules still load and parse: on two cores React's first frame
// comes 100-200 ms after this one. Only the window's usual opening is drawn
// here (the whole active list, the sidebar open, no space, no project
// filter, no split groups, no zoom), with the real sidebar's classes and line
// heights and without its icons, hints and marks; the real sidebar's first
// commit replaces it. In any other state nothing is drawn. It asks for the
// first screen's rows only (at 50,000 sessions passing and parsing the whole
// list held its frame back some 250 ms); the page asks for the rest after its
// own first frame. Those rows and the projects are the page's first answers
// (early-answers.ts). It also loads the page's modules, after its frame:
// loaded at once, their parse came first.
import type { SessionIndexItem } from "../core/events";
import type { Project } from "../core/records/projects";
import type { EarlyAnswers } from "../core/early-answers";
import { entries_in_view, FIRST_SCREEN_FROM, FIRST_SCREEN_ROWS, layout } from "./list-layout";
import { asking_set, plan_sections, relative_age, without_listed_children } from "./sections";
import { read_width, SIDEBAR_DEFAULT_PX, SIDEBAR_MIN_PX } from "./widths";

type ShellHandler = { postMessage: (message: { cmd: string; args: unknown }) => Promise<string> };
type Backend = { invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown> };

// as core/bridge.ts calls, which is not loaded yet
const call = (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
  const w = window as unknown as { webkit?: { messageHandlers?: { tolk?: ShellHandler } }; __tolk_backend?: Backend };
  const handler = w.webkit?.messageHandlers?.tolk;
  if (handler)
    return handler.postMessage({ cmd, args }).then((text) => {
      const answer = JSON.parse(text) as { ok?: unknown; err?: unknown };
      if ("err" in answer) throw answer.err;
      return answer.ok ?? null;
    });
  if (w.__tolk_backend) return w.__tolk_backend.invoke(cmd, args);
  return Promise.reject("no back end");
};

const pref = (key: string): unknown => {
  try {
    const text = localStorage.getItem(key);
    return text === null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
};

/** Whether the stored layout is the one drawn here; anything unexpected is not. */
export const usual_opening = (read: (key: string) => unknown): boolean => {
  const groups = read("qel.splitGroups");
  const zoom = read("qel.zoom");
  const collapsed = read("qel.sidebarCollapsed");
  return (
    (collapsed === undefined || collapsed === false) &&
    (read("qel.space") ?? null) === null &&
    (read("qel.projectFilter") ?? null) === null &&
    !(Array.isArray(groups) && groups.length > 0) &&
    (zoom === undefined || zoom === 1)
  );
};

const el = (tag: string, className: string | null, text?: string): HTMLElement => {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
};

const button = (className: string | null, text?: string) => {
  const b = el("button", className, text);
  b.setAttribute("type", "button");
  return b;
};

// an icon's place, so the text beside it stands where the icon's leaves it
const icon_place = (size: number) => {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("aria-hidden", "true");
  return svg;
};

/** The sidebar as the page's first frame shows it, for these items and projects. */
export const draw_first_list = (root: HTMLElement, items: readonly SessionIndexItem[], projects: readonly Project[], sidebar_px: number, now = Date.now()) => {
  const app_root = el("div", "app-root");
  const app = el("div", "app");
  app_root.append(app);
  const nav = el("nav", "sidebar");
  nav.setAttribute("aria-label", "Sessions");
  nav.style.width = `${sidebar_px}px`;
  const title = el("div", "sidebar-title");
  title.append(button("space-switcher with-dots", "All Spaces"), el("span", "header-fill"));
  for (let k = 0; k < 2; k++) {
    const b = button("icon-button");
    b.append(icon_place(14));
    title.append(b);
  }
  const search = button("search-button");
  search.append(icon_place(12), " Search");
  const filter_line = el("div", "filter-line");
  filter_line.append(button("project-filter with-dots", "All Projects"), button("settled-toggle", "Show settled"));
  const list = el("div", "session-list");
  list.setAttribute("role", "list");
  nav.append(title, button("new-task", "New Task"), button("issues-button", "Issues"), search, filter_line, list);
  const resizer = el("div", "resizer on-right");
  const main = el("main", "main");
  const header = el("header", "header");
  header.append(el("span", "header-title", "New session"), el("span", "header-fill"));
  main.append(header);
  app.append(nav, resizer, main);
  root.replaceChildren(app_root);

  const listed = without_listed_children(items);
  if (listed.length === 0) {
    list.append(el("div", "empty-list", "No tasks yet."));
    return;
  }
  const make = plan_sections({ items: listed, base: listed, projects, groups: [], asking: asking_set(items, new Set()), status: (i) => i.status, settled: false });
  const sections = make(listed.length < FIRST_SCREEN_FROM ? Infinity : FIRST_SCREEN_ROWS);
  const { entries, height } = layout(sections, null, projects);
  const rows = el("div", null);
  rows.style.height = `${height}px`;
  rows.style.position = "relative";
  for (const e of entries_in_view(entries, 0, list.clientHeight)) {
    if (e.kind === "heading") {
      const h = el("div", "section-heading");
      h.style.top = `${e.top}px`;
      h.style.height = `${e.height}px`;
      h.append(e.projectPath ? button(null, e.text) : el("span", null, e.text));
      rows.append(h);
      continue;
    }
    const { item, depth, state } = e.row;
    const entry = el("div", "entry");
    entry.setAttribute("role", "listitem");
    entry.style.top = `${e.top}px`;
    entry.style.height = `${e.height}px`;
    const row = el("div", "session-row");
    row.dataset.status = item.status;
    row.dataset.state = state;
    row.dataset.session = item.sessionId;
    row.style.paddingLeft = `${8 + depth * 12}px`;
    if (state === "asking") row.append(el("span", "marker asking"));
    if (state === "completed") row.append(el("span", "marker unread"));
    const row_main = button("row-main");
    const age = el("span", "row-age");
    if (item.status === "in_progress") age.append(el("span", "working-dot"));
    else age.textContent = relative_age(item.modified, now);
    row_main.append(el("span", "row-title", item.title), age);
    row.append(row_main);
    entry.append(row);
    rows.append(entry);
  }
  list.append(rows);
  // the keyboard's hint under a list of more than one row, its keys' place
  // kept but not shown (they may be the user's own)
  if (sections.reduce((n, x) => n + x.rows.length, 0) > 1) {
    const hints = el("div", "sidebar-hints");
    const hint = el("span", null, "Jump to task ");
    const keys = el("span", "shortcut-hint");
    keys.style.visibility = "hidden";
    const chord = el("span", "chord");
    chord.append(el("kbd", null, "↓"));
    keys.append(chord);
    hint.append(keys);
    hints.append(hint);
    nav.append(hints);
  }
};

// the page's own modules, as the build named them on this script's tag
const me = typeof document === "undefined" ? null : document.currentScript;
let loading = false;
const load_page = () => {
  if (loading) return;
  loading = true;
  for (const href of (me?.dataset.preload ?? "").split(" ").filter(Boolean)) {
    const link = document.createElement("link");
    link.rel = "modulepreload";
    link.crossOrigin = "anonymous";
    link.href = href;
    document.head.append(link);
  }
  const entry = me?.dataset.entry;
  if (!entry) return;
  const script = document.createElement("script");
  script.type = "module";
  script.crossOrigin = "anonymous";
  script.src = entry;
  document.head.append(script);
};

// a back end slower than this gets the page's modules loading before the drawing
const ANSWER_WAIT_MS = 200;
const TEXT_FONT = '1em "Geist Variable"';
const FACE_WAIT_MS = 100;

const start = () => {
  const root = document.getElementById("root");
  if (!usual_opening(pref) || !root || root.childElementCount > 0) return load_page();
  const screen = call("first_session_index_items", { rows: FIRST_SCREEN_ROWS }).then((answer) => {
    const s = answer as { items?: unknown; total?: unknown } | null;
    if (!s || !Array.isArray(s.items) || typeof s.total !== "number") throw new Error("not a first screen");
    return s as { items: SessionIndexItem[]; total: number };
  });
  const early: EarlyAnswers = { heard: false, answers: { first_session_index_items: screen, list_projects: call("list_projects", {}) } };
  window.__tolk_early = early;
  // a back-end event before the page's own bridge listens: the answers may be
  // older than it (the window's own, "shell:" ones, tell nothing of them)
  if (!window.__tolk_event)
    window.__tolk_event = (name: string) => {
      if (!name.startsWith("shell:")) early.heard = true;
    };
  // as the app works it out
  const sidebar_px = Math.max(SIDEBAR_MIN_PX, read_width(pref("qel.sidebarWidth"), SIDEBAR_DEFAULT_PX, SIDEBAR_MIN_PX));
  const waited = setTimeout(load_page, ANSWER_WAIT_MS);
  // the modules once the drawing's frame is done (the frame after it has
  // begun): loaded as it began, their parse took the cores its painting
  // needed, and on two busy cores its text came some 150 ms later
  const then_load = () => {
    clearTimeout(waited);
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(load_page, 0)));
  };
  // drawn in the text face (preloaded by the page): drawn before it loads,
  // the lines showed in the fallback face for a frame and changed under React
  const face = Promise.race([document.fonts.load(TEXT_FONT).catch(() => {}), new Promise((wait) => setTimeout(wait, FACE_WAIT_MS))]);
  void Promise.all([screen, early.answers.list_projects, face]).then(
    ([{ items }, projects]) => {
      if (!Array.isArray(projects)) return load_page();
      // A slow answer has the modules on their way: still drawn until their
      // first frame, never over it.
      if (loading && root.childElementCount > 0) return;
      try {
        draw_first_list(root, items, projects as Project[], sidebar_px);
      } catch {
        // a list this script cannot draw is the page's to draw
        root.replaceChildren();
      }
      then_load();
    },
    load_page,
  );
};

if (typeof document !== "undefined") {
  try {
    start();
  } catch {
    load_page();
  }
}
