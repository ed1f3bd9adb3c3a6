// The Changes tab of the right panel: what the session's last turn changed,
// each file expandable into its diff.
import "./changes.css";
import { useMemo, useState } from "react";
import { is_busy, SESSION } from "../core/session";
import { useStore } from "../core/store";
import type { AgentEvent } from "../core/events";
import { worktree_to_make, WORKTREE_AT_FIRST_PROMPT } from "../core/records/session";
import type { SlotProps } from "../shell/slot-props";
import { setSessionView } from "../shell/layout-state";
import { hint_text, ShortcutHint } from "../shell/ShortcutHint";
import { Counts, Note } from "./DiffView";
import { panel_revision, turn_baseline, turn_changed } from "./diff-data";
import { useChangeSet } from "./hooks";
import { FileDiff, FileRow } from "./rows";

const NO_EVENTS: readonly AgentEvent[] = [];
const useEvents = (session_id: string) => {
  const s = useStore(SESSION);
  return s.sessions.find((x) => x.sessionId === session_id)?.events ?? NO_EVENTS;
};

/** Whether the session's last turn changed anything, for the panel's tab. */
export const useTurnChanged = (session_id: string) => turn_changed(turn_baseline(useEvents(session_id)));

export const ChangesPanel = ({ sessionId, cwd, revision, active }: SlotProps) => {
  const events = useEvents(sessionId);
  const state = useStore(SESSION);
  const busy = is_busy(state, sessionId);
  const to_make = worktree_to_make(state.sessions.find((x) => x.sessionId === sessionId));
  const turn = useMemo(() => turn_baseline(events), [events]);
  const rev = useMemo(() => panel_revision(events, revision), [events, revision]);
  const { changes, error } = useChangeSet(cwd, turn.baseline, turn.head, rev, active, busy);
  const [open, set_open] = useState<ReadonlySet<string>>(new Set());
  // the source's last turn came with the fork, but its snapshots cannot be read in a folder not made yet
  if (to_make && !changes && (error || !turn.baseline)) return <Note text={WORKTREE_AT_FIRST_PROMPT} />;
  if (!turn.baseline) return <Note text="No snapshot for this session. This panel needs a git repository." />;
  if (error && !changes) return <Note text={error} error />;
  if (!changes) return <Note text="Reading the working tree…" />;
  if (changes.files.length === 0)
    return (
      <div className="changes-panel empty">
        <Note text="No files changed this turn." />
        <button type="button" title={`Open Diff view (${hint_text(["view.changes"])})`} onClick={() => setSessionView(sessionId, "changes")}>
          Open Diff view <ShortcutHint ids={["view.changes"]} />
        </button>
      </div>
    );
  const n = changes.files.length;
  return (
    <div className="changes-panel">
      <div className="changes-head">
        <span>Last turn</span>
        <span className="dim">{n === 1 ? "1 file" : `${n} files`}</span>
        <Counts added={changes.added} removed={changes.removed} />
      </div>
      {changes.files.map((f) => (
        <div key={f.path} className="change-item">
          <FileRow
            file={f}
            onClick={
              f.binary
                ? undefined
                : () =>
                    set_open((s) => {
                      const next = new Set(s);
                      if (!next.delete(f.path)) next.add(f.path);
                      return next;
                    })
            }
          />
          {open.has(f.path) && <FileDiff cwd={cwd} base={changes.base} head={changes.head} file={f} diffStyle="unified" fill={false} overflow="wrap" />}
        </div>
      ))}
    </div>
  );
};
