// Where the sidebar's windowed list places its headings and rows: shared by
// the list and the drawing before the page's own code has loaded, so both put
// each line at the same height.
import type { Project } from "../core/records/projects";
import { project_name, type Row, type Section } from "./sections";

// fixed heights keep the windowed list's arithmetic exact
export const ROW_PX = 30;
export const HEADING_PX = 28;
const GAP_PX = 16;
const NEAR_GAP_PX = 12;
export const OVERSCAN_PX = 400;
// From this many listed sessions the first render builds only the sections'
// first rows (a screen and its overscan at any window height) and the whole
// list follows after that frame: at 50,000 the whole build alone held the
// first screen back by most of a second.
export const FIRST_SCREEN_FROM = 2_000;
export const FIRST_SCREEN_ROWS = 150;

export type Entry =
  | { kind: "heading"; key: string; text: string; projectPath: string | null; top: number; height: number }
  | { kind: "row"; key: string; row: Row; top: number; height: number };

export const layout = (sections: readonly Section[], filter: string | null, projects: readonly Project[]): { entries: Entry[]; height: number } => {
  const entries: Entry[] = [];
  let y = 0;
  let last_project: string | null = null;
  sections.forEach((s, k) => {
    const same_project = s.kind === "project" && s.projectPath === last_project;
    if (k > 0) y += same_project ? NEAR_GAP_PX : GAP_PX;
    let text: string | null = null;
    if (s.kind === "pinned") text = "Pinned";
    else if (s.kind === "group") text = `Group ${s.key.slice("group:".length)}`;
    else if (!same_project && filter === null && s.projectPath) text = project_name(s.projectPath, projects);
    if (text !== null) {
      entries.push({ kind: "heading", key: `h:${s.key}`, text, projectPath: s.kind === "project" ? s.projectPath : null, top: y, height: HEADING_PX });
      y += HEADING_PX;
    }
    for (const row of s.rows) {
      entries.push({ kind: "row", key: `${s.key}:${row.item.sessionId}`, row, top: y, height: ROW_PX });
      y += ROW_PX;
    }
    last_project = s.kind === "project" ? s.projectPath : null;
  });
  return { entries, height: y };
};

/** The entries a viewport from `top`, `height` tall, shows with the overscan around it. */
export const entries_in_view = (entries: readonly Entry[], top: number, height: number): Entry[] => {
  const from = top - OVERSCAN_PX;
  const to = top + height + OVERSCAN_PX;
  // binary search for the first entry in view
  let lo = 0;
  let hi = entries.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (entries[mid].top + entries[mid].height < from) lo = mid + 1;
    else hi = mid;
  }
  const shown: Entry[] = [];
  for (let k = lo; k < entries.length && entries[k].top < to; k++) shown.push(entries[k]);
  return shown;
};
