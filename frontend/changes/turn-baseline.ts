// The turn's baseline and head snapshots, read from the event list. Kept
// apart from the diff helpers so the header's panel toggle can ask whether
// the last turn changed anything without loading the diff library.
import type { AgentEvent } from "../core/events";

export type TurnBaseline = Readonly<{ baseline: string | null; head: string | null }>;

/** The newest turn's baseline and, when it completed with a snapshot, its head. */
export const turn_baseline = (events: readonly AgentEvent[]): TurnBaseline => {
  let head: string | null = null;
  for (let k = events.length - 1; k >= 0; k--) {
    const p = events[k].payload;
    if (p.type === "turn_completed" && head === null && p.head) head = p.head;
    if (p.type === "user_message" && p.baseline) return { baseline: p.baseline, head };
  }
  return { baseline: null, head: null };
};

/** Whether the last turn changed anything: both snapshots taken and different, whatever made the change. */
export const turn_changed = (t: TurnBaseline) => t.baseline !== null && t.head !== null && t.baseline !== t.head;
