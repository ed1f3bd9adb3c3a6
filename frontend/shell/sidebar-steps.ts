// The keyboard's steps through the sidebar's rows. They act while the sidebar
// is collapsed too: the rows it would draw are kept here by whoever computes them.
import { register_shortcut } from "../app/shortcuts";
import { CHOICES } from "../core/choices-state";
import { SESSION } from "../core/session";
import type { Section } from "./sections";
import { PROJECT_FILTER, setProjectFilter, space_projects, SPACE } from "./spaces";

/** The sections as drawn now (or as they would be drawn, while collapsed). */
export const DRAWN: { current: readonly Section[] } = { current: [] };

/** The row a session step lands on: "next" wraps to the first, "previous" stops at the first. */
export const step_row = (ids: readonly string[], selected: string | null, direction: 1 | -1): string | null => {
  if (ids.length === 0) return null;
  const at = selected === null ? -1 : ids.indexOf(selected);
  if (at === -1) return ids[0];
  if (direction === -1) return at === 0 ? null : ids[at - 1];
  return ids[(at + 1) % ids.length];
};

/** Each group, the pinned block and each project (its sections joined) is one block; a step lands on a block's first row. */
export const step_block = (sections: readonly Section[], selected: string | null, direction: 1 | -1): string | null => {
  const heads: string[] = [];
  const block_of = new Map<string, number>();
  let last: string | null = null;
  for (const s of sections) {
    if (s.rows.length === 0) continue;
    const key = s.kind === "project" ? `p:${s.projectPath}` : s.key;
    if (key !== last) heads.push(s.rows[0].item.sessionId);
    last = key;
    for (const r of s.rows) block_of.set(r.item.sessionId, heads.length - 1);
  }
  if (heads.length === 0) return null;
  const at = selected === null ? undefined : block_of.get(selected);
  if (at === undefined) return heads[0];
  return heads[(at + direction + heads.length) % heads.length];
};

/** Registers the sidebar's steps and its search; returns their removal. */
export const register_sidebar_steps = (select: (id: string) => void, open_search: () => void) => {
  const ids = () => DRAWN.current.flatMap((s) => s.rows.map((r) => r.item.sessionId));
  const go = (id: string | null) => {
    if (id === null || id === SESSION.get().selectedSessionId) return;
    select(id);
  };
  const step_filter = (direction: 1 | -1) => {
    const projects = space_projects(CHOICES.get().projects, SPACE.get());
    if (projects.length === 0) return false;
    const entries = [null, ...projects.map((p) => p.path)];
    const at = entries.indexOf(PROJECT_FILTER.get());
    setProjectFilter(entries[(at + direction + entries.length) % entries.length]);
  };
  const off = [
    register_shortcut("session.next", () => go(step_row(ids(), SESSION.get().selectedSessionId, 1))),
    register_shortcut("session.prev", () => go(step_row(ids(), SESSION.get().selectedSessionId, -1))),
    register_shortcut("group.next", () => go(step_block(DRAWN.current, SESSION.get().selectedSessionId, 1))),
    register_shortcut("group.prev", () => go(step_block(DRAWN.current, SESSION.get().selectedSessionId, -1))),
    register_shortcut("filter.next", () => step_filter(1)),
    register_shortcut("filter.prev", () => step_filter(-1)),
    register_shortcut("search", open_search),
  ];
  return () => off.forEach((f) => f());
};
