// The fixed tables behind the agent, model, effort, permission and fast
// choices, and the rules that turn a choice into what send_msg receives.
import type { ApprovalPolicy, Harness } from "./events";

export type Effort = "off" | "minimal" | "low" | "medium" | "high" | "xhigh" | "max" | "ultra";

export type Model = Readonly<{
  id: string;
  label: string;
  efforts: readonly Effort[];
  defaultEffort: Effort | null;
  provider?: string | null;
  acceptsImages?: boolean;
  secondary?: boolean;
  supportsFast?: boolean;
  /** the model the agent program runs when named none (pi's own configured default) */
  agentDefault?: boolean;
}>;

export const AGENTS: ReadonlyArray<readonly [Harness, string]> = [
  ["claude_code", "Claude Code"],
  ["codex", "Codex"],
  ["pi", "pi"],
  ["fx", "fx"],
  ["grok", "Grok Build"],
];

export const DEFAULT_MODEL: Readonly<Record<string, string>> = {
  claude_code: "opus",
  codex: "gpt-6-sol",
  grok: "grok-4.7",
  pi: "",
  fx: "",
};

/** An agent's default model: its built-in one, else the one its own listing marks as the program's default. */
export const default_model_of = (harness: string, list: readonly Model[]): string =>
  DEFAULT_MODEL[harness] || list.find((m) => m.agentDefault)?.id || "";

export type Control = "model" | "effort" | "permissionMode" | "fast";
const LIVE_CONTROLS: Readonly<Record<string, readonly Control[]>> = {
  claude_code: ["model", "permissionMode", "fast"],
  grok: ["model", "effort", "fast"],
  pi: ["model", "effort"],
  fx: ["model", "effort", "permissionMode"],
  codex: [],
};

/** A control not listed for the agent is locked while its session runs. */
export const is_locked = (harness: Harness, control: Control, busy: boolean) =>
  busy && !(LIVE_CONTROLS[harness] ?? []).includes(control);

/** Agents whose sessions the back end can fork (Codex and fx cannot yet). */
export const can_fork = (harness: Harness) => harness === "claude_code" || harness === "pi" || harness === "grok";

export type FastKind = "in-place" | "on-spawn" | "at-creation" | "none";
export const fast_kind = (harness: Harness): FastKind =>
  harness === "claude_code" || harness === "grok" ? "in-place" : harness === "codex" ? "on-spawn" : harness === "fx" ? "at-creation" : "none";

export const PERMISSION_MODES: ReadonlyArray<readonly [ApprovalPolicy, string]> = [
  ["bypassPermissions", "Bypass permissions"],
  ["manual", "Ask every time"],
  ["plan", "Plan"],
  ["auto", "Auto"],
];

/**
 * The modes an approval card's "switch_mode" option moves the agent to, by
 * the labels the harness gives them; the option record carries no mode.
 * Claude Code's acceptEdits is the session mode auto.
 */
export const SWITCH_MODE_LABELS: Readonly<Record<string, ApprovalPolicy>> = {
  "Accept all edits this session": "auto",
  "Switch to plan mode": "plan",
  "Stop asking this session": "bypassPermissions",
};

const ALLOWED_MODES: Readonly<Record<string, readonly ApprovalPolicy[]>> = {
  claude_code: ["bypassPermissions", "manual", "plan", "auto"],
  codex: ["bypassPermissions", "manual", "auto"],
  fx: ["manual", "auto"],
  grok: ["manual", "auto", "bypassPermissions"],
  pi: [],
};

export const allowed_modes = (harness: Harness): readonly ApprovalPolicy[] =>
  PERMISSION_MODES.map(([m]) => m).filter((m) => (ALLOWED_MODES[harness] ?? []).includes(m));

export const effective_permission = (harness: Harness, chosen: ApprovalPolicy): ApprovalPolicy => {
  if ((ALLOWED_MODES[harness] ?? []).includes(chosen)) return chosen;
  if (harness === "fx") return chosen === "plan" ? "manual" : "auto";
  if (harness === "grok") return chosen === "plan" ? "manual" : "bypassPermissions";
  return "bypassPermissions";
};

export const EFFORT_LABELS: Readonly<Record<Effort, string>> = {
  off: "Off",
  minimal: "Minimal",
  low: "Low",
  medium: "Medium",
  high: "High",
  xhigh: "Extra High",
  ultra: "Ultra",
  max: "Max",
};

export const effective_effort = (
  model_id: string,
  models: readonly Model[],
  effort_by_model: Readonly<Record<string, Effort | undefined>>,
): Effort | null => {
  const model = models.find((m) => m.id === model_id);
  if (!model) return effort_by_model[model_id] ?? null;
  if (model.efforts.length === 0) return null;
  for (const candidate of [effort_by_model[model_id], model.defaultEffort, "high" as const]) {
    if (candidate && model.efforts.includes(candidate)) return candidate;
  }
  return model.efforts[model.efforts.length - 1];
};

export const effective_fast = (harness: Harness, model_id: string, models: readonly Model[], switch_on: boolean): boolean => {
  const kind = fast_kind(harness);
  if (!switch_on || kind === "none") return false;
  const model = models.find((m) => m.id === model_id);
  if (model) return model.supportsFast === true;
  return kind === "at-creation";
};

export const fast_offered = (harness: Harness, model_id: string, models: readonly Model[], new_session: boolean): boolean => {
  const kind = fast_kind(harness);
  if (kind === "none") return false;
  if (!new_session && kind === "at-creation") return false;
  const model = models.find((m) => m.id === model_id);
  return model ? model.supportsFast === true : kind === "at-creation";
};

/** "model.next": the next shortlisted model after the chosen one, wrapping. */
export const next_model = (shortlist: readonly string[], chosen: string): string | null => {
  if (shortlist.length < 2) return null;
  const at = shortlist.indexOf(chosen);
  return shortlist[(at + 1) % shortlist.length];
};

/** "effort.next": the model's efforts except "low", after the effective one. */
export const next_effort = (model: Model | undefined, effective: Effort | null): Effort | null => {
  if (!model) return null;
  const ladder: readonly Effort[] = model.efforts.filter((e) => e !== "low");
  if (ladder.length === 0) return null;
  const from = effective ?? model.defaultEffort;
  const at = from ? ladder.indexOf(from) : -1;
  return ladder[(at + 1) % ladder.length];
};

export type ComposerPrefs = Readonly<{
  harness: Harness;
  modelByHarness: Readonly<Record<string, string>>;
  effortByModel: Readonly<Record<string, Effort>>;
  permissionMode: ApprovalPolicy;
  useWorktree: boolean;
  fast: boolean;
}>;

export const DEFAULT_PREFS: ComposerPrefs = {
  harness: "claude_code",
  modelByHarness: {},
  effortByModel: {},
  permissionMode: "auto",
  useWorktree: false,
  fast: false,
};

const is_record = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

/** Missing fields take the defaults; unknown keys survive. */
export const restore_prefs = (raw: unknown): ComposerPrefs => {
  const prefs = is_record(raw) ? raw : {};
  return { ...DEFAULT_PREFS, ...prefs } as ComposerPrefs;
};
