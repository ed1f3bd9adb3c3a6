// The props every centre view and panel tab gets from the layout; anything
// else a slot needs it reads from the stores itself, so the layout's call
// sites stay the same while the slots grow.
export type SlotProps = Readonly<{
  sessionId: string;
  cwd: string;
  /** raised by one each time the session goes from busy to idle: views reload */
  revision: number;
  /** false while kept alive but hidden */
  active: boolean;
  /** where the slot is drawn: the right panel or the centre (the browser draws both) */
  placement?: "panel" | "centre";
  /** the issues view's picked issue, whose details the issue tab shows instead of the session's linked issues */
  issueId?: string;
}>;

/** What a panel tab tells the layout: whether it exists for the session, its count, its refresh. */
export type TabInfo = Readonly<{
  available: boolean;
  count: number;
  refresh: (() => void) | null;
  loading: boolean;
  /** set when the tab should show first and the closed panel's toggle offers it; the toggle's tooltip ("Open pull request") */
  offer?: string | null;
}>;
export const NO_TAB: TabInfo = { available: false, count: 0, refresh: null, loading: false };
