// The crew strip: the root session's children, each row foldable open to its
// own conversation; Command or Control with a click opens the child in full.
import { ChevronDown, ChevronRight, GitMerge, GitPullRequest, Loader } from "lucide-react";
import { ContextMenu } from "radix-ui";
import { avatar_groups } from "../core/avatar";
import { memo, useMemo } from "react";
import type { AgentEvent, PermissionRequested, QuestionsAsked, SessionIndexItem } from "../core/events";
import { PermissionCard, QuestionsCard } from "../chat/AskCards";
import { handleSelectSessionIndexItem, is_busy, SESSION, setSessionFlags } from "../core/session";
import { useStore } from "../core/store";
import { CREW, forget_crew_root, set_crew_collapsed, toggle_crew_row } from "./crew";
import { PaneConversation } from "./Panes";
import { mark_of, mark_title, PR_MARKS } from "./pr-marks";
import { ShortcutHint } from "./ShortcutHint";
import { IS_MAC } from "../app/shortcuts";

const CrewRow = ({ item, root }: { item: SessionIndexItem; root: string }) => {
  const state = useStore(SESSION);
  const crew = useStore(CREW);
  const id = item.sessionId;
  const open = crew.open.has(id);
  const asking = (state.asking[id]?.length ?? 0) > 0;
  const busy = is_busy(state, id) && !asking;
  const unread = (state.statusBySession[id] ?? item.status) === "completed";
  const focused = state.selectedSessionId === id;
  const mark = mark_of(useStore(PR_MARKS), item);
  // a closed row shows what its session asks; null while its events are not here
  const request_ids = state.asking[id];
  const loaded = state.sessions.find((x) => x.sessionId === id);
  const asks = useMemo(() => {
    if (!request_ids || request_ids.length === 0 || !loaded) return null;
    const wanted = new Set(request_ids);
    const found = loaded.events.filter((e) => (e.payload.type === "permission_requested" || e.payload.type === "questions_asked") && wanted.has(e.payload.requestId));
    return found.length > 0 ? found : null;
  }, [request_ids, loaded]);
  const click = (e: React.MouseEvent) => {
    if (e.metaKey || e.ctrlKey) {
      if (open) toggle_crew_row(id);
      forget_crew_root();
      void handleSelectSessionIndexItem(id);
      return;
    }
    toggle_crew_row(id);
    if (!open) void handleSelectSessionIndexItem(id);
    else if (focused) void handleSelectSessionIndexItem(root);
  };
  const header = (
      <button type="button" className="crew-header" aria-expanded={open} title={`${IS_MAC ? "⌘" : "Ctrl"} click to open in full view`} onClick={click}>
        {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
        <CrewFace id={id} />
        <span className={`crew-title${focused ? " bold" : ""}${asking ? " asking" : unread ? " unread" : ""}`}>{item.title}</span>
        {asking && <span className="sr-only">Waiting for you</span>}
        {!asking && unread && <span className="sr-only">Unread</span>}
        {mark?.checksState === "RUNNING" ? (
          <Loader size={12} className="spin slow" aria-label="Checks running" />
        ) : busy ? (
          <span className="working-dot" title="Working" />
        ) : (
          mark && (
            <span className="pr-mark" role="img" aria-label={mark_title(mark)} title={mark_title(mark)}>
              {mark.state === "MERGED" ? <GitMerge size={12} aria-hidden /> : <GitPullRequest size={12} aria-hidden />}
            </span>
          )
        )}
      </button>
  );
  return (
    <div className={`crew-row${open ? " open" : ""}`} data-session={id}>
      {item.hidden ? (
        <ContextMenu.Root>
          <ContextMenu.Trigger asChild>{header}</ContextMenu.Trigger>
          <ContextMenu.Portal>
            <ContextMenu.Content className="menu">
              <ContextMenu.Item className="menu-item" onSelect={() => void setSessionFlags(id, { hidden: false })}>
                Show in sidebar
              </ContextMenu.Item>
            </ContextMenu.Content>
          </ContextMenu.Portal>
        </ContextMenu.Root>
      ) : (
        header
      )}
      {open && (
        <div className="crew-body">
          <PaneConversation id={id} active={focused} />
        </div>
      )}
      {!open && asking && (
        <div className="crew-ask">
          {asks ? (
            asks.map((e) =>
              e.payload.type === "permission_requested" ? (
                <PermissionCard key={e.id} event={e as AgentEvent & { payload: PermissionRequested }} cwd={item.cwd} />
              ) : (
                <QuestionsCard key={e.id} event={e as AgentEvent & { payload: QuestionsAsked }} active={false} />
              ),
            )
          ) : (
            <p className="crew-loading">
              Loading the request…{" "}
              <button type="button" onClick={() => {
                toggle_crew_row(id);
                void handleSelectSessionIndexItem(id);
              }}>
                Open
              </button>
            </p>
          )}
        </div>
      )}
    </div>
  );
};


// The face drawn inline, inside the strip's own vector element. Its groups
// are made of numbers and colours computed from the id, never its text.
const CrewFace = memo(({ id }: { id: string }) => {
  const { head, eyes } = avatar_groups(id);
  return <svg className="face" viewBox="0 0 100 100" aria-hidden="true" dangerouslySetInnerHTML={{ __html: head + eyes }} />;
});

export const CrewStrip = ({ root, rows, beside }: { root: string; rows: readonly SessionIndexItem[]; beside: boolean }) => {
  return (
    <aside className={`crew-strip${beside ? " beside" : " stacked"}`} aria-label="Crew">
      <div className="crew-rows">
        {rows.map((r) => (
          <CrewRow key={r.sessionId} item={r} root={root} />
        ))}
      </div>
      <button type="button" className="crew-toggle" onClick={() => set_crew_collapsed(root, true)}>
        Toggle crew <ShortcutHint ids={["crew.toggle"]} />
      </button>
    </aside>
  );
};
