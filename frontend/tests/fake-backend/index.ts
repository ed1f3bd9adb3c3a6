// An in-memory back end for tests: projects, sessions and their event logs,
// every call recorded, per-test overrides and failures, and emit() for
// back-end events. The page reaches it through window.__tolk_backend.
import type { AgentEvent, AgentEventPayload, Harness, SessionIndexItem, SessionStatus } from "../../core/events";
import type { CommandName } from "../../core/commands";
import { NOT_SERVED, not_available_text } from "../../core/command-names";
import type { BrowserTab } from "../../core/records/browser";

export type Call = Readonly<{ cmd: string; args: Record<string, unknown> }>;
export type Handler = (args: Record<string, unknown>, fake: FakeBackend) => unknown;
export type Project = { path: string; name: string; space: string | null; lastSelected: string };
export type FakeSession = { item: SessionIndexItem; events: AgentEvent[] };

export type Scenario = Readonly<{
  projects?: readonly Project[];
  sessions?: readonly { item: Partial<SessionIndexItem> & { sessionId: string }; events?: readonly AgentEvent[] }[];
  /** fixed answers of commands, in place before the page asks */
  answers?: Readonly<Record<string, unknown>>;
  /** commands whose calls wait unanswered from the page's first call on, until release(cmd) */
  holds?: readonly string[];
  /** commands that reject with this error from the page's first call on */
  fails?: Readonly<Record<string, unknown>>;
  /** files on disk by absolute path: text, or an image's data URL when the path ends in an image extension */
  files?: Readonly<Record<string, string>>;
  /** commands on NOT_SERVED this back end serves already; the others it refuses, as tolk-invoke does */
  serves?: readonly CommandName[];
  /** the issue trackers connected when the page loads, and the issues they hold */
  trackers?: Readonly<{ linear?: boolean; github?: boolean }>;
  issues?: readonly Record<string, unknown>[];
  /** tolk-invoke's answers, which has no window: no browser host */
  headless?: boolean;
  /** gh on PATH (the default); without it the pull-request commands answer no_cli */
  gh?: boolean;
  /** a build that names its update host (the default); without one a check fails */
  feed?: boolean;
}>;

// Kinds the back end emits but never appends to a log.
const TRANSIENT = new Set(["delta", "usage_update", "permission_requested", "questions_asked", "permission_decided", "model_request_started"]);

const now = () => new Date().toISOString();

const model = (id: string, label: string, efforts: string[], defaultEffort: string | null, secondary: boolean, supportsFast: boolean) => ({
  id, label, efforts, defaultEffort, arg: id, provider: "", acceptsImages: true, secondary, supportsFast,
});
const FIVE = ["low", "medium", "high", "xhigh", "max"];
const FX_MODELS: Record<string, string[]> = { gateway: ["gpt-5.6-sol", "claude-opus-5", "other"], codex: ["gpt-6-astra", "gpt-5.6-sol", "gpt-5.4"], grok: ["grok-4.6"] };
const MODELS: Record<string, unknown[]> = {
  claude_code: [
    model("fable", "Fable 5.1", FIVE, "high", false, false),
    model("opus", "Opus 5.5", FIVE, "high", false, true),
    model("sonnet", "Sonnet 5", FIVE, "high", true, false),
    model("haiku", "Haiku 4.5", [], null, true, false),
  ],
  codex: [model("gpt-6-sol", "6 Sol", [...FIVE, "ultra"], "medium", false, true), model("gpt6_astra", "6 Astra", [...FIVE, "ultra"], "medium", false, true)],
  grok: [model("grok-4.7", "Grok 4.7", ["low", "high"], "high", false, true)],
};

export const make_item = (fields: Partial<SessionIndexItem> & { sessionId: string }): SessionIndexItem => ({
  harness: "claude_code",
  cwd: "/home/dev/project",
  projectPath: "/home/dev/project",
  branch: "main",
  worktreeName: null,
  worktreeRemoved: false,
  title: "Session",
  model: "opus",
  effort: null,
  permissionMode: "auto",
  fast: false,
  status: "idle",
  forkFrom: null,
  threadId: null,
  issues: [],
  parentSessionId: null,
  created: "2025-01-01T00:00:00.000Z",
  modified: "2025-01-01T00:00:00.000Z",
  archived: false,
  pinned: false,
  hidden: false,
  ...fields,
});

const is_turn_start = (event: AgentEvent) =>
  event.payload.type === "user_message" && !event.payload.queued && event.subagent === null;

/** Index of the first event of the wanted-th turn start before `end`, or 0. */
const turn_cut = (events: readonly AgentEvent[], end: number, turns: number) => {
  let count = 0;
  for (let i = end - 1; i >= 0; i--) {
    if (is_turn_start(events[i]) && ++count === Math.max(1, turns)) return i;
  }
  return 0;
};

export type FakeBackend = ReturnType<typeof create_fake_backend>;

export const create_fake_backend = (scenario: Scenario = {}, emit_event?: (name: string, payload: unknown) => void) => {
  const calls: Call[] = [];
  const overrides = new Map<string, Handler>();
  const failures = new Map<string, { error: unknown; times: number }>();
  // commands whose answers wait until the test lets them go
  const holds = new Map<string, { gate: Promise<void>; release: () => void }>();
  const projects: Project[] = [...(scenario.projects ?? [{ path: "/home/dev/project", name: "project", space: null, lastSelected: "2025-01-01T00:00:00.000Z" }])];
  const sessions = new Map<string, FakeSession>();
  const queues = new Map<string, { id: string; sessionId: string; text: string; attachmentPaths: string[] }[]>();
  let next_id = 1;
  let fx_provider = "gateway";
  // issue trackers: the connections and the issues the fake tracker holds
  let integrations: { linear: Record<string, string> | null; github: Record<string, string> | null } = { linear: null, github: null };
  const issues: Record<string, unknown>[] = structuredClone([...(scenario.issues ?? [])]);
  if (scenario.trackers?.linear) integrations.linear = { tracker: "linear", userId: "u1", orgName: "Acme", userName: "Dev" };
  if (scenario.trackers?.github) integrations.github = { tracker: "github", userId: "u2", orgName: "", userName: "dev" };
  const settled_kind = (i: Record<string, unknown>) => ["completed", "canceled"].includes((i.state as { kind: string }).kind);
  const issue_detail = (i: Record<string, unknown>) => ({ description: null, comments: [], states: [], ...i });
  const files = new Map<string, string>(Object.entries(scenario.files ?? {}));
  const watched = new Map<string, string[]>();
  const missing = (_path: string) => "No file at this path.";

  for (const [cmd, value] of Object.entries(scenario.answers ?? {})) overrides.set(cmd, () => structuredClone(value));
  for (const cmd of scenario.holds ?? []) {
    let release = () => {};
    const gate = new Promise<void>((r) => (release = r));
    holds.set(cmd, { gate, release });
  }
  for (const [cmd, error] of Object.entries(scenario.fails ?? {})) failures.set(cmd, { error, times: Infinity });
  for (const s of scenario.sessions ?? []) sessions.set(s.item.sessionId, { item: make_item(s.item), events: [...(s.events ?? [])] });

  const emit = (name: string, payload: unknown) => {
    const target = emit_event ?? (typeof window !== "undefined" ? window.__tolk_event : undefined);
    target?.(name, payload);
  };

  const next_seq = (session_id: string) => {
    const events = sessions.get(session_id)?.events ?? [];
    return events.reduce((max, e) => Math.max(max, e.seq + 1), 0);
  };

  const seq_counters = new Map<string, number>();

  /** Mints an event as the back end would, logs it unless transient, and emits it. */
  const agent_event = (
    session_id: string,
    payload: AgentEventPayload,
    extra: Partial<Pick<AgentEvent, "turnId" | "subagent" | "harness">> = {},
  ): AgentEvent => {
    const seq = Math.max(seq_counters.get(session_id) ?? 0, next_seq(session_id));
    seq_counters.set(session_id, seq + 1);
    const event: AgentEvent = {
      id: `ev-${session_id}-${seq}-${next_id++}`,
      sessionId: session_id,
      harness: extra.harness ?? sessions.get(session_id)?.item.harness ?? "claude_code",
      seq,
      ts: now(),
      turnId: extra.turnId ?? null,
      subagent: extra.subagent ?? null,
      payload,
    };
    if (!TRANSIENT.has(payload.type)) sessions.get(session_id)?.events.push(event);
    emit("agent_event", event);
    return event;
  };

  const set_status = (session_id: string, status: SessionStatus) => {
    const session = sessions.get(session_id);
    const modified = now();
    if (session) session.item = { ...session.item, status, modified };
    emit("session_status", { sessionId: session_id, status, modified });
  };

  const snapshot = (session: FakeSession, turns: number | null) => {
    if (turns === null) return { ...session.item, events: [...session.events], olderBefore: null };
    const cut = turn_cut(session.events, session.events.length, turns);
    return { ...session.item, events: session.events.slice(cut), olderBefore: cut === 0 ? null : cut };
  };

  // Each session's browser tabs, answered and announced as the back end does:
  // every change arrives as a "browser_tabs" event with the whole list.
  type FakeTab = BrowserTab;
  const browser_tabs = new Map<string, FakeTab[]>();
  let next_tab = 1;
  const tabs_of = (session_id: string) => browser_tabs.get(session_id) ?? [];
  const tabs_changed = (session_id: string, tabs: FakeTab[]) => {
    browser_tabs.set(session_id, tabs);
    emit("browser_tabs", { sessionId: session_id, tabs: structuredClone(tabs) });
  };
  const with_active = (tabs: FakeTab[], id: number) => tabs.map((t) => ({ ...t, active: t.id === id }));

  const defaults: Record<string, Handler> = {
    list_session_index_items: ({ archived }) =>
      [...sessions.values()].map((s) => s.item).filter((item) => item.archived === archived),
    // the whole list unless it is a flat one of idle, unpinned rows: then each project's newest `rows`
    first_session_index_items: ({ rows }) => {
      const live = [...sessions.values()].map((s) => s.item).filter((item) => !item.archived);
      const flat = live.every((i) => i.parentSessionId === null && !i.pinned && i.status === "idle");
      if (!flat || live.length <= (rows as number)) return { items: live, total: live.length };
      const kept = new Set<SessionIndexItem>();
      for (const path of new Set(live.map((i) => i.projectPath)))
        live
          .filter((i) => i.projectPath === path)
          .sort((a, b) => (a.modified < b.modified ? 1 : a.modified > b.modified ? -1 : 0))
          .slice(0, rows as number)
          .forEach((i) => kept.add(i));
      return { items: live.filter((i) => kept.has(i)), total: live.length };
    },
    session_index_item: ({ sessionId }) => sessions.get(sessionId as string)?.item ?? null,
    get_session_by_id: ({ sessionId, turns }) => {
      const session = sessions.get(sessionId as string);
      return session ? snapshot(session, (turns as number | null) ?? null) : null;
    },
    get_session_page: ({ sessionId, before, turns }) => {
      const events = sessions.get(sessionId as string)?.events ?? [];
      const end = Math.min(before as number, events.length);
      const cut = turn_cut(events, end, turns as number);
      return { events: events.slice(cut, end), olderBefore: cut === 0 ? null : cut };
    },
    send_msg: (args) => {
      const id = args.sessionId as string;
      let created = false;
      if (!sessions.has(id)) {
        if (!args.isNewSession) throw `no session ${id}`;
        created = true;
        const prompt = (args.prompt as string).trim().replace(/\n/g, " ");
        sessions.set(id, {
          item: make_item({
            sessionId: id,
            harness: args.harness as Harness,
            cwd: args.cwd as string,
            projectPath: args.cwd as string,
            branch: (args.branch as string | null) ?? null,
            title: prompt.length > 60 ? `${prompt.slice(0, 60).trimEnd()}…` : prompt,
            model: args.model as string,
            effort: (args.effort as string | null) ?? null,
            permissionMode: args.permissionMode as SessionIndexItem["permissionMode"],
            fast: args.fast as boolean,
            status: "in_progress",
            created: now(),
            modified: now(),
          }),
          events: [],
        });
      }
      const session = sessions.get(id)!;
      const prompt_event = (queued: boolean) =>
        ({
          type: "user_message",
          text: args.prompt as string,
          images: (args.attachmentPaths as string[]).map((path) => ({ path, url: null, mimeType: "image/png" })),
          issues: [],
          baseline: null,
          queued,
          from: null,
          cwd: null,
        }) as const;
      if (!created && session.item.status === "in_progress") {
        const harness = session.item.harness;
        // as the back end: Pi and Grok take the prompt into the running turn at once
        if (harness === "pi" || harness === "grok") {
          agent_event(id, prompt_event(false));
          return { snapshot: null, queued: null, issues: session.item.issues };
        }
        // Claude Code and Codex get the queue flushed at once while a tool call is open
        const done = new Set(session.events.flatMap((e) => (e.payload.type === "tool_call_completed" ? [e.payload.callId] : [])));
        const open = session.events.some((e) => e.payload.type === "tool_call_started" && !done.has(e.payload.callId));
        if ((harness === "claude_code" || harness === "codex") && open) {
          agent_event(id, prompt_event(true));
          return { snapshot: null, queued: null, issues: session.item.issues };
        }
        const queued = { id: `q${next_id++}`, sessionId: id, text: args.prompt as string, attachmentPaths: args.attachmentPaths as string[] };
        queues.set(id, [...(queues.get(id) ?? []), queued]);
        return { snapshot: null, queued, issues: session.item.issues };
      }
      // as the back end: issue tags written in the prompt travel with its
      // user_message; only the CLI's named issues are linked to the session
      const tagged = issues.filter((i) => (args.prompt as string).includes(`#${i.identifier}`));
      const refs = tagged.map((i) => ({ tracker: i.tracker, id: i.id, identifier: i.identifier, title: i.title, url: i.url }));
      session.item = { ...session.item, status: "in_progress" };
      const user = {
        type: "user_message",
        text: args.prompt as string,
        images: (args.attachmentPaths as string[]).map((path) => ({ path, url: null, mimeType: "image/png" })),
        issues: refs,
        baseline: null,
        queued: false,
        from: null,
        cwd: null,
      } as const;
      // The back end emits the user_message before it answers.
      agent_event(id, user);
      return { snapshot: created ? snapshot(session, 8) : null, queued: null, issues: session.item.issues };
    },
    cancel_queued: ({ sessionId }) => {
      const queue = queues.get(sessionId as string) ?? [];
      const last = queue.pop() ?? null;
      return last;
    },
    mark_session_read: ({ sessionId, read }) => {
      const session = sessions.get(sessionId as string);
      if (!session) return null;
      const status: SessionStatus = read ? "idle" : "completed";
      session.item = { ...session.item, status };
      return status;
    },
    respond_permission: () => null,
    answer_questions: () => null,
    interrupt_session: () => null,
    stop_task: () => null,
    set_session_flags: ({ sessionId, archived, pinned, hidden }) => {
      const session = sessions.get(sessionId as string);
      if (!session) return null;
      session.item = {
        ...session.item,
        archived: (archived as boolean | null) ?? session.item.archived,
        pinned: (pinned as boolean | null) ?? session.item.pinned,
        hidden: (hidden as boolean | null) ?? session.item.hidden,
      };
      return session.item;
    },
    delete_session: ({ sessionId }) => sessions.delete(sessionId as string),
    detach_session: ({ sessionId }) => {
      const session = sessions.get(sessionId as string);
      if (!session) throw "no such session";
      session.item = { ...session.item, parentSessionId: null, hidden: false };
      return session.item;
    },
    worktree_disposition: ({ sessionId }) => ({ exists: !!sessions.get(sessionId as string)?.item.worktreeName, changedFiles: 0, unpushedCommits: 0, lockedBy: null }),
    list_projects: () => projects,
    set_last_selected_project: () => null,
    list_branches: () => ({ branches: ["main", "dev"], current: "main", defaultBase: "main", dirty: 0 }),
    checkout_branch: ({ branch }) => ({ branches: ["main", "dev"], current: branch, defaultBase: "main", dirty: 0 }),
    add_project: ({ path }) => {
      projects.push({ path: path as string, name: (path as string).split("/").pop() ?? "", space: null, lastSelected: now() });
      return projects;
    },
    remove_project: ({ path }) => {
      projects.splice(0, projects.length, ...projects.filter((p) => p.path !== path));
      return projects;
    },
    list_models: ({ harness }) =>
      harness === "fx"
        ? FX_MODELS[fx_provider].map((id) => ({ ...model(`${fx_provider}/${id}`, id, ["low", "high"], "high", false, false), provider: fx_provider }))
        : (MODELS[harness as string] ?? []),
    set_fx_provider: ({ provider }) => {
      fx_provider = provider as string;
      return null;
    },
    refresh_models: () => null,
    list_slash_commands: () => [],
    search_files: () => [],
    warm_file_index: () => null,
    read_attachments: ({ paths }) =>
      (paths as string[]).map((path) => ({
        path,
        name: path.split("/").pop() ?? path,
        // only images have a type
        mimeType: null,
        size: 10,
        isImage: false,
        preview: null,
      })),
    // no files on the test's clipboard
    paste_attachments: () => [],
    track_active_day: () => null,
    track_feature: () => null,
    pr_marks: () => {
      if (scenario.gh === false) throw { kind: "no_cli" };
      return [];
    },
    update_agent: () => null,
    update_agent_in_terminal: () => null,
    open_login_terminal: () => null,
    // the checkout's branch: the one its sessions recorded when they agree, else main
    work_status: ({ cwd }) => {
      const recorded = new Set([...sessions.values()].filter((s) => s.item.cwd === cwd).map((s) => s.item.branch));
      const branch = recorded.size === 1 ? [...recorded][0] : "main";
      return { dirty: 0, branch, upstream: null, ahead: 0, defaultBranch: "main", aheadOfBase: 0 };
    },
    analytics_identity: () => null,
    check_agent_updates: () => [],
    agent_availability: () => [],
    get_settings: () => ({ analyticsEnabled: true, analyticsLocked: false, analyticsAvailable: true }),
    "shell:open_url": () => null,
    "shell:set_badge": () => null,
    remove_session_worktree: ({ sessionId }) => {
      const session = sessions.get(sessionId as string);
      if (!session) throw "no such session";
      session.item = { ...session.item, cwd: session.item.projectPath, worktreeName: null, worktreeRemoved: true, status: "idle" };
      return session.item;
    },
    fork_session: ({ sessionId, forkId }) => {
      const from = sessions.get(sessionId as string);
      if (!from) throw "no such session";
      const item = { ...from.item, sessionId: forkId as string, forkFrom: sessionId as string, title: `${from.item.title} (fork)`, status: "idle" as const };
      sessions.set(item.sessionId, { item, events: from.events.map((e) => ({ ...e, id: `${forkId}-${e.seq}`, sessionId: forkId as string })) });
      return snapshot(sessions.get(item.sessionId)!, 8);
    },
    "shell:reveal": () => null,
    // bound by the window shell beside the back end's commands
    confirm_quit: () => null,
    dismiss_quit: () => null,
    notify_session: () => null,
    // served once self-update lands: a check finds nothing unless a test says otherwise
    check_update: () => {
      if (scenario.feed === false) throw "this build has no update feed";
      return null;
    },
    install_update: () => null,
    // the agents' login shells find tolk unless a test answers otherwise
    cli_unreachable: () => null,
    // the session list was not made again unless a test says so
    take_list_rebuilt: () => [],
    prs_for_branch: () => {
      if (scenario.gh === false) throw { kind: "no_cli" };
      return [];
    },
    merge_pr: () => null,
    mark_pr_ready: () => null,
    reopen_pr: () => null,
    delete_branch: () => null,
    recheck_gh: () => false,
    get_integrations: () => integrations,
    connect_linear: ({ key }) => {
      if (!(key as string).startsWith("lin_api_")) throw "Linear rejected that key. Check it was copied whole and has not been revoked.";
      integrations = { ...integrations, linear: { tracker: "linear", userId: "u1", orgName: "Acme", userName: "Dev" } };
      return integrations;
    },
    disconnect_linear: () => {
      integrations = { ...integrations, linear: null };
      return integrations;
    },
    github_repo: () => null,
    list_issues: ({ query }) => {
      const q = query as { tracker: string; text: string | null; settled: boolean; label: string | null; teamId: string | null };
      // the back end refuses a GitHub query without its repository before it asks gh
      if (q.tracker === "github" && !q.teamId) throw { kind: "other", detail: "Pick a repository" };
      if (!(integrations as Record<string, unknown>)[q.tracker]) throw { kind: "not_connected" };
      const text = q.text?.toLowerCase() ?? null;
      return issues.filter(
        (i) =>
          i.tracker === q.tracker &&
          settled_kind(i) === q.settled &&
          (text === null || `${i.identifier} ${i.title}`.toLowerCase().includes(text)) &&
          (q.label === null || (i.labels as { name: string }[]).some((l) => l.name === q.label)) &&
          (q.tracker !== "github" || (i.identifier as string).startsWith(`${q.teamId}#`)),
      );
    },
    list_issue_filters: ({ tracker }) => {
      if (!(integrations as Record<string, unknown>)[tracker as string]) throw { kind: "not_connected" };
      return { teams: [], projects: [], labels: [], teamStates: {} };
    },
    get_issue: ({ identifier }) => {
      if (!integrations.linear && !integrations.github) throw { kind: "not_connected" };
      const i = issues.find((x) => x.identifier === identifier);
      if (!i) throw { kind: "other", detail: `no issue ${identifier}` };
      return issue_detail(i);
    },
    update_issue: ({ identifier, stateId, priority }) => {
      const i = issues.find((x) => x.identifier === identifier);
      if (!i) throw { kind: "other", detail: `no issue ${identifier}` };
      if (priority) i.priority = priority;
      if (stateId) i.state = { ...(i.state as object), id: stateId };
      return issue_detail(i);
    },
    fetch_issue_asset: () => {
      throw { kind: "other", detail: "no such asset" };
    },
    unlink_issue: ({ sessionId, key }) => {
      const session = sessions.get(sessionId as string);
      if (!session) throw "no such session";
      session.item = { ...session.item, issues: session.item.issues.filter((r) => r.id !== key) };
      return session.item.issues;
    },
    start_transcription: () => null,
    transcription_level: () => 0.5,
    stop_transcription: () => ({ kind: "text", value: "dictated words" }),
    retry_transcription: () => ({ kind: "text", value: "dictated words" }),
    cancel_transcription: () => null,
    transcription_status: () => ({
      models: [],
      installed: [],
      selectedModel: null,
      recommended: "",
      devices: [],
      devicesError: "could not enumerate input devices: could not reach the sound server: Connection refused",
      selectedDevice: null,
      muteWhileRecording: true,
      ready: false,
    }),
    download_transcription_model: () => null,
    cancel_transcription_download: () => null,
    delete_transcription_model: () => null,
    select_transcription_model: () => null,
    select_transcription_device: () => null,
    set_transcription_mute: () => null,
    agent_accounts: () => [],
    agent_auth_options: () => [],
    add_agent_account: () => null,
    sign_out_agent: () => null,
    run_agent_login: ({ harness }) => `/usr/local/bin/${harness} login`,
    set_analytics_enabled: ({ enabled }) => ({ analyticsEnabled: enabled, analyticsLocked: false, analyticsAvailable: true }),
    browser_tabs: ({ sessionId }) => structuredClone(tabs_of(sessionId as string)),
    browser_open: ({ sessionId, url, newTab }) => {
      const id = sessionId as string;
      const tabs = tabs_of(id);
      const active = tabs.find((t) => t.active);
      if (newTab || !active) {
        const tab = { id: next_tab++, url: url as string, title: "", favicon: "", loading: false, active: true, canGoBack: false, canGoForward: false, error: null };
        tabs_changed(id, [...with_active(tabs, tab.id), tab]);
      } else {
        tabs_changed(id, tabs.map((t) => (t.id === active.id ? { ...t, url: url as string, title: "", canGoBack: true } : t)));
      }
      return null;
    },
    browser_activate: ({ sessionId, id }) => {
      const tabs = tabs_of(sessionId as string);
      if (tabs.some((t) => t.id === id)) tabs_changed(sessionId as string, with_active(tabs, id as number));
      return null;
    },
    browser_close: ({ sessionId, id }) => {
      const tabs = tabs_of(sessionId as string);
      const left = tabs.filter((t) => t.id !== id);
      if (left.length === tabs.length) return null;
      const active = left.find((t) => t.active) ?? left[left.length - 1];
      tabs_changed(sessionId as string, active ? with_active(left, active.id) : []);
      return null;
    },
    browser_move: ({ sessionId, id, to }) => {
      const tabs = [...tabs_of(sessionId as string)];
      const from = tabs.findIndex((t) => t.id === id);
      if (from >= 0) {
        const [tab] = tabs.splice(from, 1);
        tabs.splice(Math.min(to as number, tabs.length), 0, tab);
        tabs_changed(sessionId as string, tabs);
      }
      return structuredClone(tabs);
    },
    browser_nav: () => null,
    browser_devtools: () => null,
    browser_layout: () => null,
    browser_snapshot: ({ sessionId }) => {
      if (tabs_of(sessionId as string).length === 0) throw "no tab is open in this session's browser; `tolk browser open <url>` first";
      return "data:image/jpeg;base64,";
    },
    browser_shutter_ready: () => null,
    chromium_status: () => ({ state: "ready", version: "2.50.6", sizeBytes: 161_000_000, engine: "WebKitGTK" }),
    chromium_download: () => null,
    chromium_remove: () => null,
    list_local_servers: () => [],
    set_project_space: ({ path, space }) => {
      for (const p of projects) if (p.path === path) p.space = (space as string | null) ?? null;
      return projects;
    },
    move_project: ({ path, delta }) => {
      const at = projects.findIndex((p) => p.path === path);
      const to = at + (delta as number);
      if (at !== -1 && to >= 0 && to < projects.length) projects.splice(to, 0, ...projects.splice(at, 1));
      return projects;
    },
    retag_space: ({ from, to }) => {
      for (const p of projects) if (p.space === from) p.space = (to as string | null) ?? null;
      return projects;
    },
    // a folder that is not a repository, until a test answers otherwise
    head_tree: () => null,
    changes_since: ({ baseline, head }) => ({ base: baseline, head: head ?? "live", files: [], added: 0, removed: 0 }),
    file_change: () => ({ oldText: null, newText: null, unreadable: null }),
    log_commits: () => [],
    log_branch_commits: () => [],
    list_dir: ({ cwd, dir }) => {
      const root = `${cwd as string}/${dir ? `${dir as string}/` : ""}`;
      const entries = new Map<string, boolean>();
      for (const path of files.keys()) {
        if (!path.startsWith(root)) continue;
        const [name, ...rest] = path.slice(root.length).split("/");
        entries.set(name, (entries.get(name) ?? false) || rest.length > 0);
      }
      return [...entries]
        .map(([name, isDir]) => ({ name, path: dir ? `${dir as string}/${name}` : name, isDir, ignored: false }))
        .sort((a, b) => Number(b.isDir) - Number(a.isDir) || a.name.toLowerCase().localeCompare(b.name.toLowerCase()));
    },
    read_file: ({ path }) => {
      const text = files.get(path as string);
      if (text === undefined) throw missing(path as string);
      if (/\.(png|jpe?g|gif|webp)$/i.test(path as string)) return { kind: "image", dataUrl: text };
      if (/\.(mp4|webm|mov)$/i.test(path as string)) return { kind: "video", path };
      return { kind: "text", text };
    },
    read_doc: ({ path }) => {
      const text = files.get(path as string);
      if (text === undefined) throw missing(path as string);
      return text;
    },
    save_doc: ({ path, text, expect }) => {
      if (expect !== null && files.get(path as string) !== expect) return "stale";
      files.set(path as string, text as string);
      return "saved";
    },
    watch_docs: ({ scope, paths }) => {
      watched.set(scope as string, [...(paths as string[])]);
      return null;
    },
    list_open_apps: () => [],
    open_in_app: () => null,
  };

  const refused = new Set<string>(NOT_SERVED.filter((cmd) => !scenario.serves?.includes(cmd)));
  // Without a window there is no browser host: these fail, the tab list is empty.
  if (scenario.headless)
    for (const cmd of ["browser_open", "browser_activate", "browser_close", "browser_nav", "browser_devtools", "browser_layout", "browser_pick"])
      overrides.set(cmd, () => {
        throw "Chromium is not available in this build";
      });

  const invoke = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    calls.push({ cmd, args: structuredClone(args) });
    if (refused.has(cmd)) throw not_available_text(cmd);
    const held = holds.get(cmd);
    if (held) await held.gate;
    const failure = failures.get(cmd);
    if (failure && failure.times > 0) {
      failure.times -= 1;
      throw failure.error;
    }
    const handler = overrides.get(cmd) ?? defaults[cmd];
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args, fake);
  };

  const fake = {
    calls,
    files,
    watched,
    sessions,
    projects,
    queues,
    invoke,
    emit,
    agent_event,
    set_status,
    /** Replaces a command's handler for this test. */
    on: (cmd: string, handler: Handler) => void overrides.set(cmd, handler),
    /** Answers a command with a fixed value for this test. */
    answer: (cmd: string, value: unknown) => void overrides.set(cmd, () => structuredClone(value)),
    /** The next `times` calls of the command reject with `error`. */
    fail: (cmd: string, error: unknown, times = 1) => void failures.set(cmd, { error, times }),
    /** Calls of the command wait, unanswered, until release(cmd). */
    hold: (cmd: string) => {
      let release = () => {};
      const gate = new Promise<void>((r) => (release = r));
      holds.set(cmd, { gate, release });
    },
    release: (cmd: string) => {
      holds.get(cmd)?.release();
      holds.delete(cmd);
    },
    calls_of: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    /** The issues the fake tracker holds (replaced whole). */
    set_issues: (list: Record<string, unknown>[]) => void issues.splice(0, issues.length, ...list),
    /** Connects trackers as get_integrations reports them. */
    connect: (which: { linear?: boolean; github?: boolean }) => {
      integrations = {
        linear: which.linear ? { tracker: "linear", userId: "u1", orgName: "Acme", userName: "Dev" } : integrations.linear,
        github: which.github ? { tracker: "github", userId: "u2", orgName: "", userName: "dev" } : integrations.github,
      };
    },
  };
  return fake;
};

/** Reads a JSON Lines transcript of AgentEvents. */
export const parse_jsonl = (text: string): AgentEvent[] =>
  text
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => JSON.parse(line) as AgentEvent);
