// The right panel: a session's tabs (pull request, changes, browser,
// documents, linked issues, plan, todos and subagents), the header with
// counts and refresh, and the tab's contents; in the issues view, the picked
// issue's details.
import { lazy, Suspense, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ChevronRight, RefreshCw } from "lucide-react";
import type { AgentEvent, BackgroundTask } from "../core/events";
import { handleStopTask, is_busy, SESSION, type LoadedSession } from "../core/session";
import { useStore } from "../core/store";
import { Markdown } from "../chat/LazyMarkdown";
import { TurnView } from "../chat/TurnView";
import { TodoList } from "../chat/ToolRow";
import { group_work, open_view, type SubagentRun, type Turn } from "../chat/turns";
// loaded when their tab first shows, not with the window's first frame
const ChangesPanel = lazy(() => import("../changes/ChangesPanel").then((m) => ({ default: m.ChangesPanel })));
const BrowserPane = lazy(() => import("../browser/BrowserPane").then((m) => ({ default: m.BrowserPane })));
import { DocsPanel, useDocsTab } from "../docs/DocsPanel";
import { PrPanel, usePrTab } from "../pr/PrPanel";
import { IssuePanel, useIssueTab } from "../issues/IssuePanel";
import { OpenInAppButton } from "../files/OpenInAppButton";
import { hint_text, ShortcutHint } from "./ShortcutHint";
import { LAYOUT, RUN_SHOWN, setPanelTab, setSessionView, type PanelTab } from "./layout-state";
import { last_plan, last_todos, live_runs, panel_tabs, run_text, run_tokens, short_tokens, shown_tab, TAB_LABELS, tab_count, type TabFacts } from "./panel";
import type { TabInfo } from "./slot-props";

const NO_EVENTS: readonly AgentEvent[] = [];
const NO_LIVE: ReadonlySet<string> = new Set();
const NO_TASKS: readonly BackgroundTask[] = [];

export type PanelTabs = Readonly<{ facts: TabFacts; tabs: readonly PanelTab[]; shown: PanelTab }>;

// fx draws its subagents inside the conversation: they make no runs of the panel.
// A run whose spawning call is still open is live only while its turn runs,
// as the conversation reads it: read as finished, no run would offer Stop.
const runs_of = (session: LoadedSession, busy: boolean, live: ReadonlySet<string>): SubagentRun[] =>
  session.harness === "fx" ? [] : [...open_view(session.events, { busy, liveTaskIds: live }).runs.values()];

/** The panel's tabs for a session; the layout reads it once and hands it to the panel and the header. */
export const usePanelTabs = (session: LoadedSession | null): PanelTabs => {
  const id = session?.sessionId ?? "";
  const pr = usePrTab(id);
  const docs = useDocsTab(id);
  const issue = useIssueTab(id);
  const chosen = useStore(LAYOUT).panelTab[id];
  const tasks = useStore(SESSION).tasksBySession[id];
  const events = session?.events ?? NO_EVENTS;
  const plan = useMemo(() => last_plan(events) !== null, [events]);
  const todos = useMemo(() => last_todos(events), [events]);
  // a cheap look on every event; the runs themselves are built only while the tab shows
  const has_runs = useMemo(() => session?.harness !== "fx" && events.some((e) => e.subagent !== null), [events, session?.harness]);
  const more = (todos?.length ?? 0) > 0 || has_runs || (tasks?.length ?? 0) > 0;
  const facts = useMemo(() => ({ pr, docs, issue, plan, more }), [pr, docs, issue, plan, more]);
  const tabs = useMemo(() => panel_tabs(facts), [facts]);
  return { facts, tabs, shown: shown_tab(chosen, tabs, pr) };
};

const KEPT_TABS: readonly PanelTab[] = ["changes", "docs", "browser"];

const info_of = (tab: PanelTab, f: TabFacts): TabInfo | null => (tab === "pr" ? f.pr : tab === "docs" ? f.docs : tab === "issue" ? f.issue : null);

type Props = Readonly<{ session: LoadedSession; revision: number; tabs: PanelTabs; width: number }>;

export const RightPanel = ({ session, revision, tabs, width }: Props) => {
  const id = session.sessionId;
  const { facts, shown } = tabs;
  // the changes list has no loader of its own to call: a refresh hands it a new revision
  const [bump, set_bump] = useState(0);
  const info = info_of(shown, facts);
  const refresh = shown === "changes" ? () => set_bump((b) => b + 1) : (info?.refresh ?? null);
  const slot = { sessionId: id, cwd: session.cwd, revision: revision + (shown === "changes" ? bump : 0), active: true, placement: "panel" as const };
  // these keep their state (expanded rows, watched documents, the page) while another tab shows
  const [kept, set_kept] = useState<ReadonlySet<PanelTab>>(() => new Set(KEPT_TABS.includes(shown) ? [shown] : []));
  useEffect(() => {
    if (KEPT_TABS.includes(shown) && !kept.has(shown)) set_kept(new Set([...kept, shown]));
  }, [shown, kept]);
  const surface = (tab: PanelTab, body: ReactNode) =>
    (tab === shown || kept.has(tab)) && (
      <div className={`panel-surface${tab === shown ? "" : " hidden"}`} data-tab={tab} aria-hidden={tab !== shown || undefined}>
        {body}
      </div>
    );
  return (
    <aside className="right-panel" aria-label="Panel" style={{ width }}>
      <div className="panel-header" data-drag-region>
        <div className="panel-tabs" role="tablist" aria-label="Panel tabs" title={`Previous or next tab (${hint_text(["panel.tab.prev", "panel.tab.next"])})`}>
          {tabs.tabs.map((t) => {
            const n = tab_count(t, facts);
            return (
              <button key={t} type="button" role="tab" aria-selected={t === shown} className={t === shown ? "selected" : undefined} onClick={() => setPanelTab(id, t)}>
                {TAB_LABELS[t]}
                {n !== null && <span className="tab-count">{n}</span>}
              </button>
            );
          })}
          <ShortcutHint ids={["panel.tab.prev", "panel.tab.next"]} />
        </div>
        <OpenInAppButton path={session.cwd} />
        {refresh && (
          <button type="button" className="icon-button" aria-label="Refresh" title={`Refresh (${hint_text(["panel.refresh"])})`} onClick={refresh}>
            <RefreshCw size={14} aria-hidden className={info?.loading ? "spin" : undefined} />
          </button>
        )}
      </div>
      <div className="panel-body" role="tabpanel" aria-label={TAB_LABELS[shown]}>
        <Suspense fallback={null}>
          {surface("changes", <ChangesPanel {...slot} active={shown === "changes"} />)}
          {surface("browser", <BrowserPane {...slot} active={shown === "browser"} onExpand={() => setSessionView(id, "browser")} />)}
        </Suspense>
        {shown === "pr" && <PrPanel {...slot} />}
        {surface("docs", <DocsPanel {...slot} active={shown === "docs"} />)}
        {shown === "issue" && <IssuePanel {...slot} />}
        {shown === "plan" && <PlanTab events={session.events} cwd={session.cwd} />}
        {shown === "more" && <MoreTab session={session} />}
      </div>
    </aside>
  );
};

const PlanTab = ({ events, cwd }: { events: readonly AgentEvent[]; cwd: string }) => {
  const plan = useMemo(() => last_plan(events), [events]);
  return <div className="plan-tab">{plan === null ? <p className="panel-empty">No plan yet.</p> : <Markdown text={plan} cwd={cwd} />}</div>;
};

const MoreTab = ({ session }: { session: LoadedSession }) => {
  const state = useStore(SESSION);
  const id = session.sessionId;
  const busy = is_busy(state, id);
  const tasks = state.tasksBySession[id] ?? NO_TASKS;
  const task_ids = useMemo(() => (tasks.length ? new Set(tasks.map((t) => t.taskId)) : NO_LIVE), [tasks]);
  const runs = useMemo(() => runs_of(session, busy, task_ids), [session, busy, task_ids]);
  const todos = useMemo(() => last_todos(session.events) ?? [], [session.events]);
  const live = live_runs(runs, busy, tasks);
  return (
    <div className="more-tab">
      {todos.length > 0 && <TodoList todos={todos} busy={busy} label="Todos" />}
      <h3 className="panel-heading">Background Tasks</h3>
      {runs.length === 0 ? (
        <p className="panel-empty">No subagents in this session.</p>
      ) : (
        <>
          {live.length > 1 && (
            <div className="runs-bar">
              <span>{live.length} running</span>
              <button type="button" onClick={() => live.forEach((r) => handleStopTask(r.taskId!))}>
                Stop all
              </button>
            </div>
          )}
          {runs.map((r) => (
            <RunRow key={r.id} sessionId={id} run={r} events={session.events} cwd={session.cwd} live={live.includes(r)} />
          ))}
        </>
      )}
    </div>
  );
};

const RunRow = ({ sessionId, run, events, cwd, live }: { sessionId: string; run: SubagentRun; events: readonly AgentEvent[]; cwd: string; live: boolean }) => {
  const [open, set_open] = useState(false);
  // the conversation asked for this run: it opens and comes into view
  const asked = useStore(RUN_SHOWN)[sessionId];
  const row = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (asked?.runId !== run.id) return;
    set_open(true);
    row.current?.scrollIntoView?.({ block: "nearest" });
  }, [asked, run.id]);
  const tokens = useMemo(() => run_tokens(events, run.id), [events, run.id]);
  const task = useMemo(() => events.find((e) => e.subagent?.id === run.id && e.payload.type === "subagent_started"), [events, run.id]);
  const prompt = task && task.payload.type === "subagent_started" ? task.payload.prompt : null;
  const openable = run.events.length > 0 || prompt !== null || run.spawn !== null;
  return (
    <div className="run-row" data-run={run.id} ref={row}>
      <div className="run-line">
        {openable ? (
          <button type="button" className="run-chevron" aria-expanded={open} aria-label={open ? "Hide" : "Show"} onClick={() => set_open((o) => !o)}>
            <ChevronRight size={12} aria-hidden className={open ? "open" : undefined} />
          </button>
        ) : (
          <span className="run-chevron" />
        )}
        <span className={`run-text${!run.done ? " shimmer" : ""}`}>{run_text(run)}</span>
        {tokens !== null && <span className="run-tokens">{short_tokens(tokens)}</span>}
        {live && (
          <button type="button" className="icon-button" aria-label="Stop this subagent" title="Stop this subagent" onClick={() => handleStopTask(run.taskId!)}>
            ■
          </button>
        )}
      </div>
      {open && <RunBody run={run} prompt={prompt} cwd={cwd} />}
    </div>
  );
};

const RunBody = ({ run, prompt, cwd }: { run: SubagentRun; prompt: string | null; cwd: string }) => {
  const { turn, view } = useMemo(() => {
    const v = open_view(run.events, { busy: false, liveTaskIds: NO_LIVE });
    const items = run.events.map((event) => ({ kind: "event" as const, key: event.id, event }));
    const work = group_work(items, v.results, v.runs);
    const t: Turn = { key: `run-${run.id}`, prompt: null, work, completed: null, finalText: null, finalIsLastRow: false, failed: false, toolCalls: 0, messages: 0, rows: work.length };
    return { turn: t, view: v };
  }, [run]);
  return (
    <div className="run-body">
      {prompt !== null ? <div className="run-prompt">{prompt}</div> : run.spawn && <TurnView turn={{ ...turn, key: `spawn-${run.id}`, work: [{ kind: "event", key: run.spawn.id, event: run.spawn }] }} view={view} cwd={cwd} />}
      <TurnView turn={turn} view={view} cwd={cwd} />
    </div>
  );
};
