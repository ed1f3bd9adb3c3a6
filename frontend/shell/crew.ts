// The crew: the child sessions of the selected session, shown in a strip
// beside or under its conversation.
import type { SessionIndexItem } from "../core/events";
import { create_store } from "../core/store";
import { MAIN_RESERVE_PX, SIDEBAR_MIN_PX } from "./widths";

export { MAIN_RESERVE_PX, SIDEBAR_MIN_PX };
// measures of the window's regions the crew's placement depends on
export const CREW_COLUMN_PX = 320;
export const PANEL_MIN_PX = 320;
// up to this width an open panel pushes the crew under the conversation
export const WIDE_WINDOW_PX = 1512;

export type CrewState = Readonly<{ root: string | null; open: ReadonlySet<string>; collapsed: Readonly<Record<string, boolean>> }>;
export const CREW = create_store<CrewState>({ root: null, open: new Set(), collapsed: {} });

/** A session's crew: its children not settled, newest created first. */
export const crew_of = (items: readonly SessionIndexItem[], root: string): SessionIndexItem[] =>
  items.filter((i) => i.parentSessionId === root && !i.archived).sort((a, b) => (a.created < b.created ? 1 : a.created > b.created ? -1 : 0));

/** The remembered root while the selection stays in its crew; else the selected session when it has a crew. */
export const crew_root = (items: readonly SessionIndexItem[], selected: string | null, remembered: string | null): string | null => {
  if (selected === null) return null;
  if (remembered !== null && (remembered === selected || crew_of(items, remembered).some((i) => i.sessionId === selected))) return remembered;
  return crew_of(items, selected).length > 0 ? selected : null;
};

export const crew_beside = (window_width: number, sidebar_px: number, panel_open: boolean) => {
  const needed = MAIN_RESERVE_PX + CREW_COLUMN_PX + sidebar_px + (panel_open ? PANEL_MIN_PX : 0);
  return window_width >= needed && !(panel_open && window_width <= WIDE_WINDOW_PX);
};

export const set_crew_root = (root: string | null) =>
  CREW.set((c) => (c.root === root ? c : { ...c, root, open: new Set() }));

/** A selection made from the sidebar or from outside forgets the root. */
export const forget_crew_root = () => set_crew_root(null);

export const toggle_crew_row = (id: string) =>
  CREW.set((c) => {
    const open = new Set(c.open);
    if (open.has(id)) open.delete(id);
    else open.add(id);
    return { ...c, open };
  });

export const set_crew_collapsed = (root: string, collapsed: boolean) => CREW.set((c) => ({ ...c, collapsed: { ...c.collapsed, [root]: collapsed } }));
