// The notice column at the top left: each card with its label, subject and
// detail, its buttons, and a bar that runs down over the kind's duration and
// pauses while the pointer is over the card.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Check } from "lucide-react";
import { useStore } from "../core/store";
import { removeWorktree, SESSION } from "../core/session";
import { effective_chord, get_bindings, hint_parts, register_shortcut } from "../app/shortcuts";
import { DONE, DONE_MS, mark_done, NOTICE_MS, NOTICES, NOTICES_MOVED, remove_notice, type AppNotice } from "./notices";
import { select_from_outside } from "./navigation";
import { openPanelOn } from "./layout-state";
import { GROUPS, visible_groups } from "./groups";
import { SPACE } from "./spaces";

const MAIN_BUTTON: Readonly<Record<AppNotice["kind"], string>> = {
  completed: "View",
  asking: "Answer",
  worktree: "Skip",
  pr: "Review",
  "worktree-failed": "View",
  "issue-failed": "Dismiss",
  "sidebar-auto": "Got it",
  "cli-unreachable": "Got it",
  "list-rebuilt": "Got it",
};

// the panel a session's pull request opens in: its split group's while it is in one on screen
const panel_key_of = (id: string) => {
  const listed = new Set(SESSION.get().sessionIndexItems.map((i) => i.sessionId));
  const group = visible_groups(GROUPS.get(), SPACE.get(), (x) => listed.has(x)).find((g) => g.columns.flat().includes(id));
  return group ? `group:${group.id}` : id;
};

/** Taking a notice: it goes, and the ones about a session bring it forward. */
export const take_notice = (notice: AppNotice) => {
  remove_notice(notice);
  switch (notice.kind) {
    case "pr":
      void select_from_outside(notice.sessionId, { parent: false }).then((ok) => ok && openPanelOn(panel_key_of(notice.sessionId), notice.sessionId, "pr"));
      break;
    case "completed":
    case "asking":
    case "worktree-failed":
      void select_from_outside(notice.sessionId, { parent: true });
      break;
    default:
      break;
  }
};

const delete_worktree = (notice: AppNotice) => {
  void removeWorktree(notice.sessionId, "asked");
  mark_done(notice);
};

const Hint = ({ id }: { id: string }) => {
  const parts = effective_chord(get_bindings(), id) ? hint_parts(get_bindings(), [id])[0] : null;
  return parts ? <kbd className="notice-hint">{parts.join("+")}</kbd> : null;
};

const Card = ({ notice, next }: { notice: AppNotice; next: boolean }) => {
  const done = useStore(DONE).has(notice);
  const total = done ? DONE_MS : NOTICE_MS[notice.kind];
  const [left, set_left] = useState(total);
  const hovered = useRef(false);
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => set_left(total), [total]);
  useEffect(() => {
    let last = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      const step = now - last;
      last = now;
      // a card that came up under a resting pointer has had no enter event: ask the element too
      if ((hovered.current || card.current?.matches(":hover")) && !done) return;
      set_left((l) => l - step);
    }, 100);
    return () => clearInterval(timer);
  }, [done]);
  useEffect(() => {
    if (left <= 0) remove_notice(notice);
  }, [left, notice]);
  const main = MAIN_BUTTON[notice.kind];
  const tone = notice.kind === "completed" || notice.kind === "pr" ? "green" : notice.kind === "asking" ? "accent" : notice.kind === "sidebar-auto" ? "grey" : "red";
  return (
    <div
      ref={card}
      className="notice"
      role="status"
      data-kind={notice.kind}
      onPointerEnter={() => (hovered.current = true)}
      onPointerLeave={() => (hovered.current = false)}
    >
      <div className="notice-text">
        <div className="notice-line">
          <span className="notice-label">{notice.label}</span>
          {notice.subject && <span className="notice-subject">{notice.subject}</span>}
        </div>
        {notice.detail && <div className="notice-detail">{notice.detail}</div>}
      </div>
      <div className="notice-buttons">
        {done ? (
          <span className="notice-done">
            <Check size={12} aria-hidden /> Deleted
          </span>
        ) : (
          <>
            {notice.kind === "worktree" && (
              <button type="button" className="destructive" onClick={() => delete_worktree(notice)}>
                Delete {next && <Hint id="notice.delete" />}
              </button>
            )}
            <button type="button" onClick={() => take_notice(notice)}>
              {main} {next && <Hint id="notice.take" />}
            </button>
          </>
        )}
      </div>
      <div className={`notice-bar ${tone}`} style={{ width: `${Math.max(0, (left / total) * 100)}%` }} />
    </div>
  );
};

/**
 * `below`: the element of the work area the cards start on, else its top. In
 * the browser view that is the page, under its tabs and address bar: over
 * them a card hid the address being typed (the live page starts below the cards).
 */
export const NoticeStack = ({ below = null }: { below?: string | null }) => {
  const notices = useStore(NOTICES);
  const done = useStore(DONE);
  const next = notices.find((n) => !done.has(n)) ?? null;
  const stack = useRef<HTMLDivElement>(null);
  const [top, set_top] = useState(0);
  const shown = notices.length > 0;
  useLayoutEffect(() => {
    const area = stack.current?.parentElement;
    set_top(0);
    if (!below || !area) return;
    // a tab strip that comes or goes moves the page's top, and changes its height
    const measure = (target: Element) => set_top(Math.max(0, target.getBoundingClientRect().top - area.getBoundingClientRect().top));
    const resized = new ResizeObserver((entries) => entries.forEach((e) => measure(e.target)));
    const attach = () => {
      const target = area.querySelector(below);
      if (!target) return false;
      // at once, before the frame the browser's placement looks at the cards in
      measure(target);
      resized.observe(target);
      return true;
    };
    // the browser view's code may still be loading
    const added = new MutationObserver(() => attach() && added.disconnect());
    if (!attach()) added.observe(area, { childList: true, subtree: true });
    return () => {
      added.disconnect();
      resized.disconnect();
    };
  }, [below, shown]);
  // the browser's live view keeps below the cards: it looks again where they moved
  useLayoutEffect(() => void window.dispatchEvent(new Event(NOTICES_MOVED)), [top]);
  useEffect(() => {
    const off = [
      register_shortcut("notice.take", () => {
        const n = NOTICES.get().find((x) => !DONE.get().has(x));
        if (n) take_notice(n);
      }),
      register_shortcut("notice.delete", () => {
        const n = NOTICES.get().find((x) => !DONE.get().has(x));
        if (n?.kind === "worktree") delete_worktree(n);
      }),
    ];
    return () => off.forEach((f) => f());
  }, []);
  if (notices.length === 0) return null;
  return (
    <div className="notices" aria-label="Notices" ref={stack} style={top > 0 ? { top } : undefined}>
      {notices.map((n) => (
        <Card key={`${n.sessionId}\u0000${n.kind}`} notice={n} next={n === next} />
      ))}
    </div>
  );
};
