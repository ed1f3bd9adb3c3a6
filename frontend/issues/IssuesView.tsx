// The issues page in the centre: the tracker switch, filters and search, the
// issue list with its pickers, and the picked issue's details beside it.
import "./issues.css";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ChevronDown, ChevronRight, RefreshCw, Tag } from "lucide-react";
import { open_outside } from "../chat/links";
import { handleNewSession } from "../core/session";
import { useStore } from "../core/store";
import { append_issue_tag, focus_composer, get_draft, remember_issue_title } from "../chat/Composer";
import { pickIssue, setIssuesOpen, setSettingsOpen, LAYOUT } from "../shell/layout-state";
import { register_shortcut } from "../app/shortcuts";
import {
  created_label,
  empty_note,
  GROUPS,
  is_settled,
  issue_tag,
  short_key,
  tracker_message,
  type Issue,
  type IssueQuery,
  type Tracker,
} from "./issue-rules";
import { set_issue_list_refresh, setTracker, TRACKER, updateIssue, useIntegrations, useIssues } from "./issue-store";
import { hint_text, ShortcutHint } from "../shell/ShortcutHint";
import { IssueLabelChip, PriorityPicker, StateIcon, StatusPicker } from "./IssueWidgets";

const LINEAR_KEYS_URL = "https://linear.app/settings/account/security";
const LINEAR_MCP_URL = "https://linear.app/docs/mcp";
const GH_LOGIN_URL = "https://cli.github.com/manual/gh_auth_login";

/** "Work on it": a new task whose draft carries the issue's tag. */
export const workOnIssue = (issue: Pick<Issue, "identifier" | "title">) => {
  setIssuesOpen(false);
  setSettingsOpen(false);
  handleNewSession();
  append_issue_tag(null, issue_tag(issue));
  requestAnimationFrame(() => focus_composer(get_draft(null).length));
};

const Toggle = <T extends string>({ label, value, options, onChange }: { label: string; value: T; options: readonly [T, string][]; onChange: (v: T) => void }) => (
  <div className="segmented" role="radiogroup" aria-label={label}>
    {options.map(([v, text]) => (
      <button key={v} type="button" role="radio" aria-checked={v === value} className={v === value ? "on" : ""} onClick={() => onChange(v)}>
        {text}
      </button>
    ))}
  </div>
);

const MenuButton = ({ label, button, children }: { label: string; button: ReactNode; children: (close: () => void) => ReactNode }) => {
  const [open, set_open] = useState(false);
  return (
    <span className="menu-anchor">
      <button type="button" className="outline" aria-haspopup="menu" aria-expanded={open} onClick={() => set_open(!open)}>
        {button}
      </button>
      {open && (
        <div className="menu" role="menu" aria-label={label}>
          <div className="menu-title">{label}</div>
          {children(() => set_open(false))}
        </div>
      )}
    </span>
  );
};

const Item = ({ checked, onPick, children }: { checked: boolean; onPick: () => void; children: ReactNode }) => (
  <button type="button" role="menuitemcheckbox" aria-checked={checked} onClick={onPick}>
    {children}
  </button>
);

export const IssuesView = () => {
  const tracker = useStore(TRACKER);
  const { connected, connect, busy, error, loadError, recheckGithub } = useIntegrations();
  const picked = useStore(LAYOUT).pickedIssue;
  const is_connected = connected[tracker];
  const data = useIssues(is_connected, tracker);

  const switcher = <Toggle label="Tracker" value={tracker} options={[["linear", "Linear"], ["github", "GitHub"]]} onChange={(t: Tracker) => setTracker(t)} />;
  if (!is_connected)
    return (
      <div className="issues-view">
        <div className="issues-top">{switcher}</div>
        {tracker === "linear" ? <ConnectLinear busy={busy} error={error ?? loadError} connect={connect} githubConnected={connected.github} /> : <ConnectGithub busy={busy} recheck={recheckGithub} linearConnected={connected.linear} />}
      </div>
    );

  return (
    <div className="issues-view">
      <IssueList tracker={tracker} data={data} switcher={switcher} picked={picked} />
    </div>
  );
};

type Data = ReturnType<typeof useIssues>;

const IssueList = ({ tracker, data, switcher, picked }: { tracker: Tracker; data: Data; switcher: ReactNode; picked: string | null }) => {
  const { query, setQuery, filters } = data;
  const set = (fields: Partial<IssueQuery>) => setQuery({ ...query, ...fields });
  const search = useRef<HTMLInputElement>(null);
  const [focused, set_focused] = useState(false);
  useEffect(() => register_shortcut("issues.search", () => search.current?.select()), []);
  const refresh = useRef(data.refresh);
  refresh.current = data.refresh;
  useEffect(() => set_issue_list_refresh(() => refresh.current()), []);
  const repos = filters?.teams ?? [];
  const labels = filters?.labels ?? [];
  const github_no_repo = tracker === "github" && !query.teamId;
  const team_states = (i: Issue) => (i.team ? (filters?.teamStates[i.team] ?? []) : []);

  const row = (i: Issue) => (
    <IssueRow key={i.id} issue={i} tracker={tracker} scope={query.scope} states={team_states(i)} picked={i.identifier === picked} />
  );

  let body: ReactNode;
  if (github_no_repo) {
    body =
      filters === null ? (
        <div className="empty-note">Reading…</div>
      ) : repos.length === 0 ? (
        <div className="empty-note">Attach a project with a GitHub remote to see its issues.</div>
      ) : (
        <div className="empty-note">
          Choose a repository to see its issues.
          {repos.map((r) => (
            <button key={r.id} type="button" className="outline" onClick={() => set({ teamId: r.id, label: null })}>
              {r.name}
            </button>
          ))}
        </div>
      );
  } else if (!data.loaded) body = <div className="empty-note">Reading…</div>;
  else if (data.issues.length === 0 && !data.loading && !(tracker === "linear")) body = <div className="empty-note">{empty_note(tracker, query)}</div>;
  else if (tracker === "github") body = <div className="issue-rows">{data.issues.map(row)}</div>;
  else {
    const open_groups = GROUPS.filter((g) => !is_settled(g.kind)).map((g) => ({ ...g, rows: data.issues.filter((i) => i.state.kind === g.kind) }));
    body = (
      <>
        {data.issues.length === 0 && !data.loading && <div className="empty-note">{empty_note(tracker, query)}</div>}
        {open_groups
          .filter((g) => g.rows.length > 0)
          .map((g) => (
            <Group key={g.kind} title={g.label} kind={g.kind} count={g.rows.length} startOpen>
              {g.rows.map(row)}
            </Group>
          ))}
        {GROUPS.filter((g) => is_settled(g.kind)).map((g) => {
          const rows = data.settled.issues.filter((i) => i.state.kind === g.kind);
          return (
            <Group key={g.kind} title={g.label} kind={g.kind} count={data.settled.loaded ? rows.length : null} startOpen={false} onOpen={data.settled.request}>
              {!data.settled.loaded ? <div className="empty-note">Reading…</div> : rows.length === 0 ? <div className="empty-note">Nothing here.</div> : rows.map(row)}
            </Group>
          );
        })}
      </>
    );
  }

  const chosen_label = labels.find((l) => l.name === query.label) ?? null;
  return (
    <>
      <div className="issues-top">
        {switcher}
        <Toggle
          label="Scope"
          value={query.scope}
          options={tracker === "linear" ? [["assigned", "Assigned to me"], ["created", "Created"]] : [["assigned", "Assigned to me"], ["all", "All"]]}
          onChange={(scope) => set({ scope })}
        />
        {tracker === "github" && <Toggle label="Issue state" value={query.settled ? "closed" : "open"} options={[["open", "Open"], ["closed", "Closed"]]} onChange={(v) => set({ settled: v === "closed" })} />}
        <span className="spacer" />
        {tracker === "github" && repos.length > 0 && (
          <MenuButton label="Repository" button={query.teamId ? (query.teamId.split("/").pop() ?? query.teamId) : "Choose a repository"}>
            {(close) =>
              repos.map((r) => (
                <Item key={r.id} checked={r.id === query.teamId} onPick={() => (close(), set({ teamId: r.id, label: null }))}>
                  {r.name}
                </Item>
              ))
            }
          </MenuButton>
        )}
        {tracker === "github" && labels.length > 0 && (
          <MenuButton
            label="Label"
            button={
              chosen_label ? (
                <>
                  <IssueLabelChip label={chosen_label} dot /> {chosen_label.name}
                </>
              ) : (
                <>
                  <Tag size={14} aria-hidden /> Label
                </>
              )
            }
          >
            {(close) => (
              <>
                <Item checked={query.label === null} onPick={() => (close(), set({ label: null }))}>
                  All labels
                </Item>
                {labels.map((l) => (
                  <Item key={l.name} checked={l.name === query.label} onPick={() => (close(), set({ label: l.name }))}>
                    <IssueLabelChip label={l} dot /> {l.name}
                  </Item>
                ))}
              </>
            )}
          </MenuButton>
        )}
        {tracker === "linear" && filters && (filters.teams.length >= 2 || filters.projects.length >= 2) && (
          <MenuButton label="Filters" button="Filters">
            {(close) => (
              <>
                <div className="menu-heading">Team</div>
                <Item checked={query.teamId === null} onPick={() => (close(), set({ teamId: null }))}>
                  All teams
                </Item>
                {filters.teams.map((t) => (
                  <Item key={t.id} checked={t.id === query.teamId} onPick={() => (close(), set({ teamId: t.id }))}>
                    {t.name}
                  </Item>
                ))}
                <div className="menu-heading">Project</div>
                <Item checked={query.projectId === null} onPick={() => (close(), set({ projectId: null }))}>
                  All projects
                </Item>
                {filters.projects.map((p) => (
                  <Item key={p.id} checked={p.id === query.projectId} onPick={() => (close(), set({ projectId: p.id }))}>
                    {p.name}
                  </Item>
                ))}
              </>
            )}
          </MenuButton>
        )}
        <button type="button" className="icon-button" aria-label="Refresh" title={`Refresh (${hint_text(["panel.refresh"])})`} onClick={data.refresh}>
          <RefreshCw size={14} className={data.loading ? "spin" : ""} aria-hidden />
        </button>
      </div>
      <div className="issues-search">
        <input
          ref={search}
          id="issues-search"
          placeholder="Search issues"
          spellCheck={false}
          value={query.text ?? ""}
          onFocus={() => set_focused(true)}
          onBlur={() => set_focused(false)}
          onChange={(e) => set({ text: e.target.value === "" ? null : e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Escape" && query.text) {
              e.preventDefault();
              set({ text: null });
            }
          }}
        />
        {focused && query.text && <kbd>Esc</kbd>}
        {!focused && <ShortcutHint ids={["issues.search"]} />}
      </div>
      {data.unavailable && <div className="issue-error">{tracker_message(tracker, data.unavailable)}</div>}
      {body}
    </>
  );
};

const Group = ({ title, kind, count, startOpen, onOpen, children }: { title: string; kind: Issue["state"]["kind"]; count: number | null; startOpen: boolean; onOpen?: () => void; children: ReactNode }) => {
  const [open, set_open] = useState(startOpen);
  return (
    <div className="issue-group">
      <button
        type="button"
        className="issue-group-header"
        aria-expanded={open}
        onClick={() => {
          if (!open) onOpen?.();
          set_open(!open);
        }}
      >
        {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
        <StateIcon state={{ kind, color: "" }} label={title} />
        <span>{title}</span>
        {count !== null && <span className="muted">{count}</span>}
      </button>
      {open && children}
    </div>
  );
};

// the layout's "Work on it" writes the tag with the title remembered here
const pick = (issue: Issue) => {
  remember_issue_title(issue.identifier, issue.title);
  pickIssue(issue.identifier);
};

const IssueRow = ({ issue, tracker, scope, states, picked }: { issue: Issue; tracker: Tracker; scope: IssueQuery["scope"]; states: readonly Issue["state"][]; picked: boolean }) => {
  const prs = issue.pullRequests;
  return (
    <div
      className={`issue-row${picked ? " picked" : ""}`}
      role="button"
      tabIndex={0}
      aria-label={`${short_key(issue.identifier)} ${issue.title}`}
      onClick={(e) => (e.metaKey || e.ctrlKey ? void open_outside(issue.url) : pick(issue))}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
        e.preventDefault();
        pick(issue);
      }}
    >
      {tracker === "linear" && <PriorityPicker priority={issue.priority} onPick={(priority) => void updateIssue(issue, { priority })} />}
      <span className="issue-key">{short_key(issue.identifier)}</span>
      {tracker === "linear" && <StatusPicker state={issue.state} states={states} onPick={(state) => void updateIssue(issue, { state })} />}
      <span className="issue-title">{issue.title}</span>
      <button
        type="button"
        className="outline hover-only"
        onClick={(e) => {
          e.stopPropagation();
          workOnIssue(issue);
        }}
      >
        Work on it
      </button>
      {tracker === "github" && issue.author && (
        <span className="issue-author">
          {issue.author.avatar && <img className="avatar" src={issue.author.avatar} alt="" />}
          {issue.author.name}
        </span>
      )}
      <span className="issue-labels wide-only">
        {issue.labels.slice(0, 3).map((l) => (
          <IssueLabelChip key={l.name} label={l} />
        ))}
        {issue.project && <span className="muted">{issue.project}</span>}
      </span>
      {prs.length > 0 && <span className="muted">{prs.length === 1 ? `#${prs[0]}` : `${prs.length} PRs`}</span>}
      {scope !== "assigned" && issue.assignee?.avatar && <img className="avatar" src={issue.assignee.avatar} alt={issue.assignee.name} />}
      <span className="muted issue-date">{created_label(issue.createdAt)}</span>
    </div>
  );
};

const ConnectLinear = ({ busy, error, connect, githubConnected }: { busy: boolean; error: string | null; connect: (key: string) => Promise<boolean>; githubConnected: boolean }) => {
  const [key, set_key] = useState("");
  return (
    <div className="connect-screen">
      <h2>Connect Linear</h2>
      <p>Paste a personal API key with read and write access. A read-only key works too — you just cannot change a status or priority.</p>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void connect(key.trim()).then((ok) => ok && set_key(""));
        }}
      >
        <input type="password" autoComplete="off" spellCheck={false} placeholder="lin_api_…" aria-label="Linear API key" value={key} onChange={(e) => set_key(e.target.value)} />
        <button type="submit" className="primary" disabled={busy || key.trim() === ""}>
          {busy ? "Connecting…" : "Connect"}
        </button>
      </form>
      {error && <div className="issue-error">{error}</div>}
      <a href={LINEAR_KEYS_URL} onClick={(e) => (e.preventDefault(), void open_outside(LINEAR_KEYS_URL))}>
        Create a key in Linear
      </a>
      {!githubConnected && (
        <p className="muted">
          Or sign in to GitHub with{" "}
          <a href={GH_LOGIN_URL} onClick={(e) => (e.preventDefault(), void open_outside(GH_LOGIN_URL))}>
            <code>gh auth login</code>
          </a>{" "}
          — Tolk reads GitHub issues through the <code>gh</code> CLI, so there is no key to paste.
        </p>
      )}
      <p className="muted">
        Tolk reads your issues with this key, and writes only the status or priority you pick. To let the agent read and manage issues in chat, add{" "}
        <a href={LINEAR_MCP_URL} onClick={(e) => (e.preventDefault(), void open_outside(LINEAR_MCP_URL))}>
          Linear's MCP server
        </a>{" "}
        to your CLI.
      </p>
    </div>
  );
};

const ConnectGithub = ({ busy, recheck, linearConnected }: { busy: boolean; recheck: () => Promise<boolean>; linearConnected: boolean }) => (
  <div className="connect-screen">
    <h2>Sign in to GitHub</h2>
    <p>
      Tolk reads GitHub issues through the <code>gh</code> CLI and holds no credential of its own, so there is nothing to paste here.
    </p>
    <p>
      Run{" "}
      <a href={GH_LOGIN_URL} onClick={(e) => (e.preventDefault(), void open_outside(GH_LOGIN_URL))}>
        <code>gh auth login</code>
      </a>{" "}
      in a terminal, then check again.
    </p>
    <p>
      No <code>gh</code> yet? <code>sudo apt install gh</code>
    </p>
    <button type="button" className="outline" disabled={busy} onClick={() => void recheck()}>
      {busy ? "Checking…" : "Check again"}
    </button>
    {!linearConnected && <p className="muted">Or connect Linear with a personal API key — the switch above.</p>}
  </div>
);
