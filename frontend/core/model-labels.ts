// What a Claude Code alias runs: "opus" follows Claude Code's newest model
// (claude-opus-5-6 where the catalog's label says 5.5), and the model
// Claude Code reports at each turn's start names it. The label shown is
// made from that id.
import type { AgentEvent } from "./events";

const CLAUDE_ID = /^claude-([a-z]+)-(\d+)(?:-(\d{1,2}))?(?:-\d{8})?$/;

/** "claude-opus-5-6" → "Opus 5.6", "claude-haiku-4-5-20251001" → "Haiku 4.5"; null for another shape. */
export const claude_label = (id: string): string | null => {
  const m = CLAUDE_ID.exec(id);
  if (!m) return null;
  const name = m[1][0].toUpperCase() + m[1].slice(1);
  return `${name} ${m[2]}${m[3] !== undefined ? `.${m[3]}` : ""}`;
};

// alias → the label of what it ran last, across sessions, for the picker's rows
const learned = new Map<string, string>();

/** The label of the model `alias` ran on in the latest turn of `events`, when Claude Code said. */
export const runs_label = (events: readonly AgentEvent[], alias: string): string | null => {
  for (let k = events.length - 1; k >= 0; k--) {
    const p = events[k].payload;
    if (p.type !== "turn_started" || events[k].harness !== "claude_code") continue;
    const id = p.model ?? "";
    // only an alias of the model's own family: a session switched to another model says nothing of it
    const label = id.startsWith(`claude-${alias}-`) ? claude_label(id) : null;
    if (label) learned.set(alias, label);
    return label;
  }
  return null;
};

/** The label of what `alias` ran last in any session seen, else `fallback`. */
export const alias_label = (alias: string, fallback: string): string => learned.get(alias) ?? fallback;
