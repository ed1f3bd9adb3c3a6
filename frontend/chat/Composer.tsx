import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { CornerDownLeft, Paperclip, Square, ArrowUp, X } from "lucide-react";
import { listen, open_dialog } from "../core/bridge";
import { invoke, type FileMatch } from "../core/commands";
import type { Harness, SessionIndexItem } from "../core/events";
import { handleCancelQueued, handleInterrupt, handleSendMsg, SESSION, setError, show_error, type Attachment } from "../core/session";
import { create_store, read_pref, useStore, write_pref } from "../core/store";
import { append_text, apply_pick, continue_list, EditorHistory, menu_trigger, rank_commands, remember_command, type SlashCommand, type Trigger } from "./composer-rules";
import { Editor, type EditorHandle } from "./Editor";
import { file_icon_url } from "./file-icons";
import { ensure_integrations, setTracker, useIssueSearch, INTEGRATIONS, connected_of } from "../issues/issue-store";
import { short_key } from "../issues/issue-rules";
import { PriorityIcon, StateIcon } from "../issues/IssueWidgets";
import { DICTATION, DictationButton, dictation_hooks, useDictationEscape } from "./Dictation";
import { Lru } from "../core/lru";

// Drafts and attachments per composer key survive the composer unmounting.
const DRAFTS = create_store<Readonly<Record<string, string>>>({});
const ATTACHMENTS = create_store<Readonly<Record<string, readonly Attachment[]>>>({});
const key_of = (id: string | null) => id ?? "";

export const set_draft = (id: string | null, text: string) => DRAFTS.set((d) => ({ ...d, [key_of(id)]: text }));
export const get_draft = (id: string | null) => DRAFTS.get()[key_of(id)] ?? "";
export const useDraft = (id: string | null) => useStore(DRAFTS)[key_of(id)] ?? "";
export const set_attachments = (id: string | null, list: readonly Attachment[]) => ATTACHMENTS.set((a) => ({ ...a, [key_of(id)]: list }));
/** Dictation and the element picker add to a draft this way. */
export const append_to_draft = (id: string | null, text: string) => set_draft(id, append_text(get_draft(id), text));
/** Appends an issue's tag and a space: with the caret after the space the tag shows as its chip. */
export const append_issue_tag = (id: string | null, tag: string) => set_draft(id, `${append_text(get_draft(id), tag)} `);

const merge_attachments = (id: string | null, list: readonly Attachment[]) => {
  const now = ATTACHMENTS.get()[key_of(id)] ?? [];
  set_attachments(id, [...now, ...list.filter((a) => !now.some((b) => b.path === a.path))]);
};

/** Attaches paths not yet attached to a composer key. */
export const attach_paths = async (id: string | null, paths: readonly string[]) => {
  const now = ATTACHMENTS.get()[key_of(id)] ?? [];
  const fresh = [...new Set(paths)].filter((p) => !now.some((a) => a.path === p));
  if (fresh.length === 0) return;
  try {
    merge_attachments(id, await invoke("read_attachments", { paths: fresh }));
  } catch (error) {
    show_error(error);
  }
};

export const attach_from_dialog = async (id: string | null) => {
  const chosen = await open_dialog({ title: "Attach files", multiple: true });
  if (chosen) await attach_paths(id, typeof chosen === "string" ? [chosen] : chosen);
  // after the file chooser, the keys go to the composer again
  focus_composer();
};

/** A failed send's text and attachments go back into a draft still empty. */
export const restore_draft = (id: string | null, text: string, attachments: readonly Attachment[]) => {
  if (get_draft(id) !== "") return;
  set_draft(id, text);
  merge_attachments(id, attachments);
};
/** A queued message taken back returns its attachments to the composer. */
export const restore_attachments = (id: string, attachments: readonly Attachment[]) => merge_attachments(id, attachments);

// A shared way for other views to put the focus into the composer.
let focus_field: ((caret?: number) => void) | null = null;
export const focus_composer = (caret?: number) => focus_field?.(caret);

dictation_hooks.append = append_to_draft;
dictation_hooks.focus = () => focus_composer(get_draft(SESSION.get().selectedSessionId).length);

const RECENT_KEY = "qel.recentCommands";

// Slash commands per (harness, directory), loaded once for the page's life.
const COMMANDS = create_store<Readonly<Record<string, readonly SlashCommand[] | undefined>>>({});
const asked = new Set<string>();
const load_commands = (harness: Harness, cwd: string | null) => {
  if (!cwd) return;
  const key = `${harness}\u0000${cwd}`;
  if (asked.has(key)) return;
  asked.add(key);
  invoke("list_slash_commands", { cwd, harness })
    .then((list) => COMMANDS.set((c) => ({ ...c, [key]: list })))
    .catch((error) => {
      console.error("[slash commands]", error);
      COMMANDS.set((c) => ({ ...c, [key]: [] }));
    });
};

const warmed = new Set<string>();

/** Fuzzy file search: at once until a first answer, then 60 ms after the last change. */
const useFileSearch = (cwd: string | null, query: string | null) => {
  const [results, set_results] = useState<readonly FileMatch[]>([]);
  const answered = useRef(false);
  useEffect(() => {
    if (cwd && !warmed.has(cwd)) {
      warmed.add(cwd);
      invoke("warm_file_index", { cwd }).catch((error) => console.error("[file index]", error));
    }
  }, [cwd]);
  useEffect(() => {
    if (!cwd || !query) {
      answered.current = false;
      // an empty list kept as it is: a new one drew the composer again on every mount
      set_results((was) => (was.length === 0 ? was : []));
      return;
    }
    let live = true;
    const run = () =>
      invoke("search_files", { cwd, query, limit: 25 })
        .then((list) => {
          if (!live) return;
          answered.current = true;
          set_results(list);
        })
        .catch((error) => console.error("[file search]", error));
    if (!answered.current) {
      void run();
      return () => {
        live = false;
      };
    }
    const timer = setTimeout(run, 60);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [cwd, query]);
  return results;
};

type Row = Readonly<{ key: string; label: ReactNode; detail?: ReactNode; icon?: string; pick: () => void }>;
type Menu = Readonly<{ title: string; header?: ReactNode; groups: readonly { heading: string | null; rows: readonly Row[] }[]; loading: boolean; note: string | null }>;

// Issue titles remembered from picks, for joining "#KEY title" into one chip.
// each holds up to its own limit of drafts; the sessions typed in longest ago lose their undo
const HISTORY_SESSIONS = 16;
const ISSUE_TITLES = new Map<string, string>();
export const remember_issue_title = (key: string, title: string) => void ISSUE_TITLES.set(key, title);
export const issue_title = (key: string) => ISSUE_TITLES.get(key);

const insert_at = (text: string, [a, b]: readonly [number, number], s: string) => ({ text: text.slice(0, a) + s + text.slice(b), caret: a + s.length });

type Props = Readonly<{
  sessionId: string | null;
  busy: boolean;
  queuedCount: number;
  error: string | null;
  harness: Harness;
  cwd: string | null;
  sessions: readonly SessionIndexItem[];
  modelTakesImages: boolean;
  archived?: boolean;
  hasWorktree?: boolean;
  onUnarchive?: () => void;
  onRemoveWorktree?: () => void;
  toolbar?: ReactNode;
  /** the agent's own notice (not installed, not logged in), above the field */
  notice?: ReactNode;
  /** an agent notice shows: nothing is sent */
  noticeShown?: boolean;
  /** why sending waits (an agent being updated), or null */
  held?: string | null;
  /** which session a follow-up goes to while the centre shows several */
  target?: string | null;
}>;

export const Composer = (props: Props) => {
  const { sessionId, busy, queuedCount, error, harness, cwd, sessions, modelTakesImages } = props;
  const key = key_of(sessionId);
  const text = useStore(DRAFTS)[key] ?? "";
  const attachments = useStore(ATTACHMENTS)[key] ?? [];
  const editor = useRef<EditorHandle>(null);
  const [caret, set_caret] = useState(text.length);
  const [place, set_place] = useState<{ at: number } | null>(null);
  const [dismissed, set_dismissed] = useState(false);
  const [active, set_active] = useState(0);
  const [dragging, set_dragging] = useState(false);
  const histories = useRef(new Lru<EditorHistory>(HISTORY_SESSIONS));
  const history = () => {
    let h = histories.current.get(key);
    if (!h) {
      h = new EditorHistory(get_draft(sessionId));
      histories.current.set(key, h);
    }
    return h;
  };
  const is_new = sessionId === null;

  useEffect(() => {
    focus_field = (at) => editor.current?.focus(at);
    return () => {
      focus_field = null;
    };
  }, []);

  // a new session for the composer: the focus goes in, caret at the end
  useEffect(() => {
    editor.current?.focus(get_draft(sessionId).length);
    set_caret(get_draft(sessionId).length);
  }, [sessionId]);

  useEffect(() => load_commands(harness, cwd), [harness, cwd]);
  const commands_by_key = useStore(COMMANDS);
  const commands = cwd ? commands_by_key[`${harness}\u0000${cwd}`] : undefined;

  const trigger = useMemo(() => menu_trigger(text, caret), [text, caret]);
  const trigger_id = trigger ? `${trigger.kind}:${trigger.query}` : null;
  // the active row returns to the first whenever the query changes; a
  // dismissal lasts until no trigger is active
  useEffect(() => {
    set_active(0);
    if (trigger_id === null) set_dismissed(false);
  }, [trigger_id]);

  const files = useFileSearch(cwd, trigger?.kind === "files" ? trigger.query : null);
  useEffect(ensure_integrations, []);
  const issues = useIssueSearch(cwd, trigger?.kind === "issues" ? trigger.query : null);
  const trackers = connected_of(useStore(INTEGRATIONS));
  useDictationEscape();
  const dictating = useStore(DICTATION).state !== "idle";

  const write = (next: { text: string; caret: number }) => {
    set_draft(sessionId, next.text);
    history().record(next.text, next.caret);
    set_caret(next.caret);
    set_place({ at: next.caret });
  };

  const pick = (t: Trigger, replacement: string) => write(apply_pick(get_draft(sessionId), t, replacement));

  const menu: Menu | null = useMemo(() => {
    if (!trigger) return null;
    switch (trigger.kind) {
      case "slash": {
        const recent = read_pref<string[]>(RECENT_KEY, []);
        const groups = rank_commands(commands ?? [], trigger.query, recent).map((g) => ({
          heading: g.heading,
          rows: g.commands.map((c) => ({
            key: c.name,
            label: (
              <>
                /{c.name}
                {c.argumentHint && <span className="hint"> {c.argumentHint}</span>}
              </>
            ),
            detail: c.description,
            pick: () => pick(trigger, `/${c.name}`),
          })),
        }));
        const note = commands && commands.length === 0 && cwd ? "This agent publishes no slash commands" : null;
        return { title: "Slash commands", groups, loading: commands === undefined && cwd !== null, note };
      }
      case "files":
        return {
          title: "Files",
          groups: [
            {
              heading: null,
              rows: files.map((f) => ({ key: f.path, icon: file_icon_url(f.path), label: f.name, detail: f.dir, pick: () => pick(trigger, `@${f.path}`) })),
            },
          ],
          loading: false,
          note: null,
        };
      case "tasks": {
        const others = sessions.filter((s) => s.sessionId !== sessionId && !s.archived);
        const q = trigger.query.toLowerCase();
        const shown = others.filter((s) => s.title.toLowerCase().includes(q));
        const shared = (title: string) => shown.filter((s) => s.title === title).length > 1;
        return {
          title: "Tasks",
          groups: [
            {
              heading: null,
              rows: shown.map((s) => ({
                key: s.sessionId,
                label: s.title,
                detail: shared(s.title) ? (s.worktreeName ?? s.branch ?? undefined) : undefined,
                pick: () => pick(trigger, `&${s.title} (${s.sessionId})`),
              })),
            },
          ],
          loading: false,
          note: others.length === 0 ? "No other tasks in this project" : null,
        };
      }
      case "issues": {
        if (!issues) return null;
        return {
          title: "Issues",
          header: issues.both && (
            <div className="segmented" role="radiogroup" aria-label="Tracker">
              {(["linear", "github"] as const).map((t) => (
                <button
                  key={t}
                  type="button"
                  role="radio"
                  aria-checked={issues.tracker === t}
                  onMouseDown={(e) => {
                    e.preventDefault();
                    setTracker(t);
                  }}
                >
                  {t === "linear" ? "Linear" : "GitHub"}
                </button>
              ))}
            </div>
          ),
          groups: [
            {
              heading: null,
              rows: issues.rows.map((i) => ({
                key: i.id,
                label: (
                  <>
                    <StateIcon state={i.state} label={i.state.name} /> <span className="issue-key">{short_key(i.identifier)}</span> {i.title}
                  </>
                ),
                detail: <PriorityIcon priority={i.priority} />,
                pick: () => {
                  remember_issue_title(i.identifier, i.title);
                  pick(trigger, `#${i.identifier} ${i.title}`);
                },
              })),
            },
          ],
          loading: issues.loading,
          note: issues.note,
        };
      }
    }
  }, [trigger, commands, files, sessions, sessionId, cwd, issues]);

  const rows = menu ? menu.groups.flatMap((g) => g.rows) : [];
  const menu_open = menu !== null && !dismissed && (rows.length > 0 || menu.loading || menu.note !== null);

  const has_text = text.trim() !== "" || attachments.length > 0;
  const held = props.held ?? null;
  const can_send = has_text && !props.noticeShown && held === null;
  const send = () => {
    if (!can_send) return;
    const prompt = text.trim();
    const command = /^\/([^/\s]\S*)/.exec(prompt);
    if (command) write_pref(RECENT_KEY, remember_command(read_pref<string[]>(RECENT_KEY, []), command[1]));
    const files_now = attachments;
    // emptied first: a failed send puts the text back only into an empty draft
    set_draft(sessionId, "");
    set_attachments(sessionId, []);
    history().record("", 0);
    set_caret(0);
    set_place({ at: 0 });
    void handleSendMsg(prompt, files_now);
  };

  const on_key = (e: KeyboardEvent<HTMLDivElement>) => {
    const plain = !e.metaKey && !e.ctrlKey && !e.altKey;
    if (menu_open) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        if (rows.length) set_active((a) => (a + (e.key === "ArrowDown" ? 1 : rows.length - 1)) % rows.length);
        return;
      }
      if ((e.key === "Enter" && plain && !e.shiftKey) || e.key === "Tab") {
        e.preventDefault();
        rows[active]?.pick();
        return;
      }
      // a running recording takes Escape first
      if (e.key === "Escape" && plain && !e.nativeEvent.defaultPrevented) {
        e.preventDefault();
        set_dismissed(true);
        return;
      }
    }
    if (e.key === "Enter" && plain) {
      e.preventDefault();
      if (!e.shiftKey) return send();
      const [a, b] = editor.current?.selection() ?? [caret, caret];
      const now = get_draft(sessionId);
      write((a === b ? continue_list(now, a) : null) ?? insert_at(now, [a, b], "\n"));
    }
  };

  // Escape anywhere, when nothing else took it, takes a queued prompt back.
  useEffect(() => {
    const on_escape = async (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.metaKey || e.ctrlKey || e.altKey || e.shiftKey || queuedCount === 0) return;
      e.preventDefault();
      const message = await handleCancelQueued();
      if (!message) return;
      const now = get_draft(sessionId);
      const next = now ? `${now}\n${message.text}` : message.text;
      write({ text: next, caret: next.length });
      editor.current?.focus(next.length);
    };
    document.addEventListener("keydown", on_escape);
    return () => document.removeEventListener("keydown", on_escape);
  });

  // Pastes run one after another: files first, the plain text only when none came.
  const pastes = useRef<Promise<void>>(Promise.resolve());
  const on_paste = (plain: string, selection: readonly [number, number]) => {
    const id = sessionId;
    pastes.current = pastes.current.then(async () => {
      const paths = await invoke("paste_attachments", {}).catch(() => [] as string[]);
      if (paths.length > 0) return attach_paths(id, paths);
      if (plain && key_of(id) === key) write(insert_at(get_draft(id), selection, plain));
    });
  };

  // Files dragged over the window (from the shell): an overlay, then attach.
  const archived = props.archived === true;
  useEffect(() => {
    if (archived) return;
    let off: (() => void) | null = null;
    let live = true;
    void listen<{ kind: string; paths: string[] }>("shell:drag_drop", ({ payload }) => {
      if (payload.kind === "enter" || payload.kind === "over") set_dragging(true);
      else set_dragging(false);
      if (payload.kind === "drop" && payload.paths.length) void attach_paths(sessionId, payload.paths);
    }).then((u) => (live ? (off = u) : u()));
    return () => {
      live = false;
      off?.();
    };
  }, [sessionId, archived]);

  const undo = (redo: boolean) => {
    const h = history();
    const state = redo ? h.redo() : h.undo();
    if (!state) return;
    set_draft(sessionId, state.text);
    set_caret(state.caret);
    set_place({ at: state.caret });
  };

  if (archived) {
    return (
      <div className="composer archived-bar">
        <span>Unsettle this task to send a follow-up.</span>
        {props.hasWorktree && (
          <button type="button" className="outline" onClick={props.onRemoveWorktree}>
            Delete worktree
          </button>
        )}
        <button type="button" className="primary" onClick={props.onUnarchive}>
          Unsettle
        </button>
      </div>
    );
  }

  const others = sessions.some((s) => s.sessionId !== sessionId && !s.archived);
  const placeholder = is_new
    ? ["Describe a task.", "@files.", "/skills.", ...(others ? ["&tasks."] : []), ...(trackers.linear || trackers.github ? ["#issues."] : [])].join(" ")
    : (props.target ?? "Send follow-up");
  const text_only = !modelTakesImages && attachments.some((a) => a.preview);

  const menu_view = menu_open && menu && (
    <div className={`composer-menu${is_new ? " below" : " above"}`} role="listbox" aria-label={menu.title}>
      {menu.header}
      {menu.loading && rows.length === 0 && <div className="menu-note">Loading…</div>}
      {!menu.loading && rows.length === 0 && menu.note && <div className="menu-note">{menu.note}</div>}
      {(() => {
        let n = -1;
        return menu.groups.map((g, gk) => (
          <div key={gk} className="menu-group">
            {g.heading && <div className="menu-heading">{g.heading}</div>}
            {g.rows.map((row) => {
              n++;
              const index = n;
              return (
                <div
                  key={row.key}
                  role="option"
                  aria-selected={index === active}
                  className={`menu-row${index === active ? " active" : ""}`}
                  ref={(el) => {
                    if (el && index === active) el.scrollIntoView({ block: "nearest" });
                  }}
                  onMouseMove={() => index !== active && set_active(index)}
                  onMouseDown={(e) => {
                    e.preventDefault();
                    row.pick();
                  }}
                >
                  {row.icon && <img className="file-icon" src={row.icon} alt="" />}
                  <span className="menu-label">{row.label}</span>
                  {row.detail && <span className="menu-detail">{row.detail}</span>}
                </div>
              );
            })}
          </div>
        ));
      })()}
      <div className="menu-hint">
        <kbd>↑</kbd>
        <kbd>↓</kbd> navigate <CornerDownLeft size={12} aria-hidden /> select
      </div>
    </div>
  );

  const field = (
    <Editor
      ref={editor}
      value={text}
      caret={place}
      placeholder={placeholder}
      maxLines={is_new ? 20 : 10}
      issueTitle={issue_title}
      onChange={(t, c) => {
        set_draft(sessionId, t);
        history().record(t, c);
        set_caret(c);
      }}
      onCaret={set_caret}
      onKeyDown={on_key}
      onPaste={on_paste}
      onDropText={(t, c) => write(insert_at(get_draft(sessionId), [c, c], t))}
      onUndo={undo}
    />
  );

  return (
    <div className={`composer${is_new ? " new-task" : ""}`}>
      {dragging && <div className="drop-overlay">Drop to attach</div>}
      {is_new && <div className="product-mark" aria-hidden />}
      {props.notice}
      {error && (
        <div className="error-line" role="alert">
          <span>{error}</span>
          <button type="button" aria-label="Dismiss error" onClick={() => setError(null)}>
            <X size={14} aria-hidden />
          </button>
        </div>
      )}
      {is_new && props.toolbar}
      {!is_new && menu_view}
      <div className={is_new ? "field-bare" : "field-frame"}>
        {attachments.length > 0 && (
          <div className="attachments">
            {attachments.map((a) => (
              <span key={a.path} className={`attachment${a.preview ? " image" : ""}`} title={a.path}>
                {a.preview ? <img src={a.preview} alt={a.name} /> : <img className="file-icon" src={file_icon_url(a.path)} alt="" />}
                {!a.preview && <span className="name">{a.name}</span>}
                <button type="button" aria-label={`Remove ${a.name}`} onClick={() => set_attachments(sessionId, attachments.filter((b) => b.path !== a.path))}>
                  <X size={12} aria-hidden />
                </button>
              </span>
            ))}
          </div>
        )}
        {text_only && <div className="note">This model takes text only — the image will be sent, and the provider may refuse it.</div>}
        <div className="field-row">
          {field}
          <DictationButton />
          {!is_new &&
            !dictating &&
            (busy && !has_text ? (
              <button type="button" className="send stop" title="Stop" aria-label="Stop" onClick={handleInterrupt}>
                <Square size={14} aria-hidden />
              </button>
            ) : (
              <button type="button" className="send" title={held ?? (busy ? "Send — queued onto this turn" : "Send")} aria-label="Send" disabled={!can_send} onClick={send}>
                <ArrowUp size={16} aria-hidden />
              </button>
            ))}
        </div>
      </div>
      {is_new && menu_view}
      {is_new && !menu_open && (
        <div className="send-hint">
          {held ?? (
            <>
              Press <CornerDownLeft size={12} aria-label="Return" /> to send
            </>
          )}
        </div>
      )}
      {!is_new && props.toolbar}
    </div>
  );
};

export const AttachButton = ({ sessionId }: { sessionId: string | null }) => (
  <button type="button" className="icon-button" title="Attach files" aria-label="Attach files" onClick={() => void attach_from_dialog(sessionId)}>
    <Paperclip size={14} aria-hidden />
  </button>
);
