import { lazy, memo, Suspense, useState } from "react";
import { ChevronRight } from "lucide-react";
import type { AgentEvent, FileEdit, ToolCallStarted, ToolResult } from "../core/events";
import {
  denial_of,
  diff_counts,
  edit_sides,
  group_verb,
  input_dump,
  is_todo_call,
  ranged_read,
  result_hidden,
  shorten_path,
  subagent_request,
  target_file,
  is_benign_failure,
  mcp_name,
  pluralize,
  streaming_call,
  todo_items,
  tool_noun,
  tool_target,
  tool_verb,
  type DiffCounts,
  type Todo,
} from "./tools";
import type { ToolGroup } from "./turns";
import { FileLink, ImageStrip } from "./links";
// a tool's diff or code shows only once its row is opened
const DiffView = lazy(() => import("../changes/DiffView").then((m) => ({ default: m.DiffView })));
const CodeView = lazy(() => import("../files/CodeView").then((m) => ({ default: m.CodeView })));

const RESULT_LIMIT = 4000;

const OpenMarker = ({ open }: { open: boolean }) => <ChevronRight size={12} className={`open-marker${open ? " open" : ""}`} aria-hidden />;

const Counts = ({ counts }: { counts: DiffCounts | null }) =>
  counts && (counts.added > 0 || counts.removed > 0) ? (
    <span className="counts">
      {counts.added > 0 && <span className="added">+{counts.added}</span>}
      {counts.removed > 0 && <span className="removed">-{counts.removed}</span>}
    </span>
  ) : null;

const edits_of = (edits: AgentEvent | undefined): readonly FileEdit[] =>
  edits?.payload.type === "file_edits" ? edits.payload.edits : [];

const UnifiedText = ({ diff }: { diff: string }) => (
  <pre className="diff">
    {diff.split("\n").map((line, k) => (
      <div key={k} className={line.startsWith("@@") ? "hunk" : line.startsWith("+++") || line.startsWith("---") ? "dim" : line.startsWith("+") ? "add" : line.startsWith("-") ? "del" : "ctx"}>
        {line || " "}
      </div>
    ))}
  </pre>
);

const EditToggle = ({ edit }: { edit: FileEdit }) => {
  const [open, set_open] = useState(false);
  return (
    <div className="edit-toggle">
      <button type="button" aria-expanded={open} title={edit.path} onClick={() => set_open((o) => !o)}>
        {shorten_path(edit.path)}
      </button>
      {open && <UnifiedText diff={edit.unifiedDiff ?? ""} />}
    </div>
  );
};

/** One edit shows its diff; several are toggles by path. */
export const EditsList = ({ edits }: { edits: readonly FileEdit[] }) => (
  <div className="edits">{edits.length === 1 ? <UnifiedText diff={edits[0].unifiedDiff ?? ""} /> : edits.map((e) => <EditToggle key={e.path} edit={e} />)}</div>
);

/** A to-do list with a status box per item; the item in progress shimmers while the session works. */
export const TodoList = ({ todos, busy, label }: { todos: readonly Todo[]; busy: boolean; label?: string }) => (
  <ul className="todos" aria-label={label}>
    {todos.map((t, k) => (
      <li key={t.id ?? k} data-status={t.status}>
        <span className="todo-box" aria-hidden>
          {t.status === "completed" ? "✓" : null}
        </span>
        <span className={`todo-text${busy && t.status === "in_progress" ? " shimmer" : ""}`}>{t.content}</span>
      </li>
    ))}
  </ul>
);

type RowProps = Readonly<{ event: AgentEvent; result: ToolResult | undefined; edits: AgentEvent | undefined; inGroup?: boolean }>;

export const ToolRow = memo(({ event, result, edits, inGroup = false }: RowProps) => {
  const call = event.payload as ToolCallStarted;
  const [open, set_open] = useState(false);
  const running = result === undefined;
  const denied = denial_of(result);
  const failure = result?.isError === true && !is_benign_failure(result.text);
  const mcp = call.toolType === "mcp" ? mcp_name(call.name, call.title) : null;
  const plain_target = mcp ? mcp.method : call.name === "Skill" ? tool_target(call) : (call.title ?? tool_target(call));
  // a target shaped like server__method reads as one (not a path or command, where "__" is common)
  const shaped = !mcp && call.toolType === "other" && plain_target && !plain_target.includes("/") ? mcp_name(plain_target, null) : null;
  const target = shaped ? shaped.method : plain_target;
  const verb = denied ? "Denied" : mcp ? "MCP" : tool_verb(call.name, running ? "present" : "past");
  // nothing was written for a refused edit, so it has no counts
  const counts = denied ? null : diff_counts(call, edits_of(edits));
  const todos = is_todo_call(call.name) ? todo_items(call.input) : [];
  const command = call.toolType === "shell" && call.input && typeof call.input === "object" ? (call.input as { command?: unknown }).command : null;
  const sides = call.toolType === "file_edit" && !denied ? edit_sides(call.input) : null;
  const has_sides = sides !== null && (sides.before !== "" || sides.after !== "");
  const ranged = ranged_read(call, result);
  const request = subagent_request(call);
  const skill_args = call.name === "Skill" && call.input && typeof call.input === "object" ? (call.input as { args?: unknown }).args : undefined;
  const dump = denied ? null : input_dump(call, ranged !== null);
  // a refused edit wrote nothing: its path is no file to open
  const file = denied ? null : target_file(call);
  const body_text = result && result.text.trim() ? result.text.trim() : "";
  const show_result = Boolean(body_text) && !denied && !result_hidden(call, result?.isError === true, has_sides);
  const has_body = Boolean(show_result || has_sides || ranged || skill_args !== undefined || dump || typeof command === "string" || edits_of(edits).length || (request?.task && open));
  return (
    <div className={`tool-row${failure ? " failed" : ""}${denied ? " denied" : ""}`} data-call={call.callId}>
      <button type="button" className="tool-head" disabled={!has_body && !request?.task} onClick={() => set_open((o) => !o)} aria-expanded={open}>
        {running && call.toolType === "subagent_spawn" && <span className="glyph" data-state="listening" aria-hidden />}
        {!(inGroup && target && !denied) && <span className={`verb${running ? " shimmer" : ""}`}>{verb}</span>}
        {denied && !mcp && <span className="dim">{call.name}</span>}
        {request?.model && <span className="dim">{request.model}</span>}
        {request?.effort && <span className="dim">{request.effort}</span>}
        {(mcp ?? shaped) && <span className="dim" title={(mcp ?? shaped)!.tooltip}>{(mcp ?? shaped)!.server}</span>}
        {target &&
          (file ? (
            <span className="target" onClick={(e) => e.stopPropagation()}>
              <FileLink path={file} cwd={null} title={file}>
                {file.split("/").pop()}
              </FileLink>
            </span>
          ) : (
            <span className="target">{target}</span>
          ))}
        {request?.task && <span className={`task${open ? " open" : ""}`}>{request.task}</span>}
        <Counts counts={counts} />
        {(has_body || request?.task) && <OpenMarker open={open} />}
        {result?.exitCode !== null && result?.exitCode !== undefined && result.exitCode !== 0 && <span className="exit">exit {result.exitCode}</span>}
      </button>
      {denied && <div className="tool-reason">{denied}</div>}
      {result && result.images.length > 0 && <ImageStrip images={result.images} form="returned" />}
      {todos.length > 0 && <TodoList todos={todos} busy={false} />}
      {open && (
        <div className="tool-body">
          {has_sides && sides && (
            <Suspense fallback={null}>
              <DiffView sides={{ path: sides.path ?? "", oldText: sides.before, newText: sides.after }} />
            </Suspense>
          )}
          {edits_of(edits).length > 0 && <EditsList edits={edits_of(edits)} />}
          {ranged && (
            <Suspense fallback={null}>
              <CodeView range={{ path: file ?? "", text: ranged.text, startLine: ranged.startLine }} />
            </Suspense>
          )}
          {skill_args !== undefined && <pre className="skill-args">{typeof skill_args === "string" ? skill_args : JSON.stringify(skill_args, null, 2)}</pre>}
          {typeof command === "string" && <pre className="command">{command}</pre>}
          {dump && <pre className="input-dump">{dump}</pre>}
          {show_result && (
            <pre className="result">
              {result?.isError ? "Error: " : ""}
              {body_text.length > RESULT_LIMIT ? `${body_text.slice(0, RESULT_LIMIT)}…` : body_text}
            </pre>
          )}
        </div>
      )}
    </div>
  );
});

type GroupProps = Readonly<{
  group: ToolGroup;
  results: ReadonlyMap<string, ToolResult>;
  edits: ReadonlyMap<string, AgentEvent>;
}>;

export const GroupRow = memo(({ group, results, edits }: GroupProps) => {
  const [open, set_open] = useState(false);
  const running = group.calls.some((c) => !results.has((c.payload as ToolCallStarted).callId));
  const verb = group_verb(group.name, running ? "present" : "past");
  const noun = tool_noun(group.name);
  const count = group.target ? null : `${group.targets} ${noun ? pluralize(noun, group.targets) : pluralize("call", group.targets)}`;
  const calls = group.calls.length > group.targets ? `${group.calls.length} calls` : null;
  let added = 0;
  let removed = 0;
  for (const c of group.calls) {
    const counts = diff_counts(c.payload as ToolCallStarted, edits_of(edits.get((c.payload as ToolCallStarted).callId)));
    added += counts?.added ?? 0;
    removed += counts?.removed ?? 0;
  }
  return (
    <div className="tool-group">
      <button type="button" className="tool-head" onClick={() => set_open((o) => !o)} aria-expanded={open}>
        <span className={`verb${running ? " shimmer" : ""}`}>{verb}</span>
        {group.target && <span className="target">{group.target}</span>}
        {count && <span className="target">{count}</span>}
        {calls && <span className="dim">{calls}</span>}
        <Counts counts={{ added, removed }} />
        <OpenMarker open={open} />
      </button>
      {open && (
        <div className="group-calls">
          {group.calls.map((c) => (
            <ToolRow key={c.id} event={c} result={results.get((c.payload as ToolCallStarted).callId)} edits={edits.get((c.payload as ToolCallStarted).callId)} inGroup />
          ))}
        </div>
      )}
    </div>
  );
});

export const StreamingToolRow = ({ name, partial }: { name: string; partial: string }) => {
  const s = streaming_call(name, partial);
  return (
    <div className="tool-row streaming">
      <span className="verb shimmer">{s.verb}</span>
      {s.target && <span className="target">{s.target}</span>}
      {s.added > 0 && (
        <span className="counts">
          <span className="added">+{s.added}</span>
        </span>
      )}
    </div>
  );
};
