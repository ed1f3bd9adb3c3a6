// One session's conversation in a pane (split groups, crew rows), the group's
// panes side by side, and the label over a drop target while a row is dragged.
import { useEffect, useMemo, useRef, useState } from "react";
import { X } from "lucide-react";
import { Conversation } from "../chat/Conversation";
import { handleSelectSessionIndexItem, is_busy, SESSION, type SessionState } from "../core/session";
import { useStore } from "../core/store";
import { CHOICES } from "../core/choices-state";
import { IS_MAC, register_shortcut } from "../app/shortcuts";
import { focus_composer, useDraft } from "../chat/Composer";
import { hint_text, ShortcutHint } from "./ShortcutHint";
import { closePane, NUMBERED_PANES, pane_order, type SplitGroup } from "./groups";
import { DRAG } from "./drag";
import { project_name } from "./sections";

const NO_TASKS: ReadonlySet<string> = new Set();

/** Everything one pane's conversation needs for a session id. */
export const pane_state = (s: SessionState, id: string) => {
  const session = s.sessions.find((x) => x.sessionId === id) ?? null;
  const tasks = s.tasksBySession[id];
  const busy = is_busy(s, id);
  return {
    session,
    busy,
    working: busy ? (s.working[id] ?? null) : null,
    queued: s.queued[id] ?? [],
    liveTaskIds: tasks ? new Set(tasks.map((t) => t.taskId)) : NO_TASKS,
    backgroundTasks: tasks?.length ?? 0,
  };
};

export const PaneConversation = ({ id, active, crowded = false }: { id: string; active: boolean; crowded?: boolean }) => {
  const state = useStore(SESSION);
  const p = useMemo(() => pane_state(state, id), [state, id]);
  if (!p.session) return <div className="pane-loading">Loading…</div>;
  return <Conversation session={p.session} busy={p.busy} working={p.working} queued={p.queued} liveTaskIds={p.liveTaskIds} backgroundTasks={p.backgroundTasks} crowded={crowded} rail={false} active={active} />;
};

/** The drop label over the target under the pointer while a row is dragged. */
export const DropOverlay = () => {
  const drag = useStore(DRAG);
  if (!drag) return null;
  const t = drag.target;
  return (
    <>
      <div className="drag-label" style={{ left: drag.x + 12, top: drag.y + 12 }}>
        {drag.title}
      </div>
      {t?.label && (
        <div
          className="drop-label"
          data-region={t.region}
          style={{
            left: t.rect.left + (t.region === "right" ? t.rect.width / 2 : 0),
            top: t.rect.top + (t.region === "bottom" ? t.rect.height / 2 : 0),
            width: t.region === "left" || t.region === "right" ? t.rect.width / 2 : t.rect.width,
            height: t.region === "top" || t.region === "bottom" ? t.rect.height / 2 : t.rect.height,
          }}
        >
          {t.label}
        </div>
      )}
    </>
  );
};

/** Whether the command modifier (Control on this desktop) is held now. */
export const useModifierHeld = () => {
  const [held, set_held] = useState(false);
  useEffect(() => {
    const name = IS_MAC ? "Meta" : "Control";
    const on = (e: KeyboardEvent) => set_held(IS_MAC ? e.metaKey : e.ctrlKey);
    const down = (e: KeyboardEvent) => (e.key === name ? set_held(true) : on(e));
    const up = (e: KeyboardEvent) => (e.key === name ? set_held(false) : on(e));
    // a release in another window never reaches the page
    const off = () => set_held(false);
    document.addEventListener("keydown", down);
    document.addEventListener("keyup", up);
    window.addEventListener("blur", off);
    return () => {
      document.removeEventListener("keydown", down);
      document.removeEventListener("keyup", up);
      window.removeEventListener("blur", off);
    };
  }, []);
  return held;
};

/**
 * `active`: the group's view shows, so its pane shortcuts act. `claimed`: the
 * close shortcut belongs to something else now (the browser showing its tabs).
 */
export const GroupPanes = ({ group, active = true, claimed }: { group: SplitGroup; active?: boolean; claimed?: () => boolean }) => {
  const state = useStore(SESSION);
  const projects = useStore(CHOICES).projects;
  const selected = state.selectedSessionId;
  // while the focused pane's composer holds text the others step back
  const composing = useDraft(selected).trim() !== "" && selected !== null && group.columns.some((c) => c.includes(selected));
  const modifier = useModifierHeld();
  const claimed_ref = useRef(claimed);
  claimed_ref.current = claimed;
  const order = pane_order(group);
  const ids = group.columns.flat();
  const key = ids.join("\u0000");
  useEffect(() => {
    if (!active) return;
    const off = order.slice(0, NUMBERED_PANES).map((id, k) =>
      register_shortcut(`pane.${k + 1}`, () => void handleSelectSessionIndexItem(id).then((ok) => ok && focus_composer())),
    );
    const close = register_shortcut("tab.close", () => {
      const s = SESSION.get().selectedSessionId;
      if (s && ids.includes(s) && !claimed_ref.current?.()) close_pane(s);
    });
    return () => {
      off.forEach((f) => f());
      close();
    };
    // the members, not the array identity, decide the bindings
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, active]);
  const close_pane = (id: string) => {
    const rest = ids.filter((x) => x !== id);
    closePane(id);
    if (SESSION.get().selectedSessionId === id && rest.length > 0) void handleSelectSessionIndexItem(rest[0]);
  };
  return (
    <div className="group-panes" aria-label={`Group ${group.id}`}>
      {group.columns.map((column, c) => (
        <div key={c} className="group-column">
          {column.map((id) => {
            const item = state.sessionIndexItems.find((i) => i.sessionId === id);
            const n = order.indexOf(id) + 1;
            const focused = id === selected;
            return (
              <section
                key={id}
                className={`pane${focused ? " focused" : ""}${composing && !focused ? " dim" : ""}`}
                aria-label={item?.title ?? id}
                data-drop-session={id}
                data-pane={n <= NUMBERED_PANES ? n : undefined}
                onPointerDownCapture={() => !focused && void handleSelectSessionIndexItem(id)}
                onFocusCapture={() => !focused && void handleSelectSessionIndexItem(id)}
              >
                <header className="pane-header">
                  <span className="pane-project">{item ? project_name(item.projectPath, projects) : ""}</span>
                  <span className="sep">/</span>
                  <span className={`pane-title${focused ? " bold" : ""}`}>{item?.title ?? ""}</span>
                  {item?.branch && <span className="pane-branch">{item.worktreeName && !item.worktreeRemoved ? `worktree-${item.worktreeName}` : item.branch}</span>}
                  {modifier && !focused && n <= NUMBERED_PANES ? (
                    <ShortcutHint ids={[`pane.${n}`]} />
                  ) : (
                    <button type="button" className="icon-button" aria-label="Close pane" title={`Close pane (${hint_text(["tab.close"])})`} onClick={() => close_pane(id)}>
                      <X size={12} aria-hidden />
                    </button>
                  )}
                </header>
                <PaneConversation id={id} active={focused} />
              </section>
            );
          })}
        </div>
      ))}
    </div>
  );
};
