// The composer's choices as state: agent, model lists and the chosen
// model, effort, permission mode, fast switch, worktree switch, projects
// and branches, the model shortlist, and what send_msg receives.
import { listen, open_dialog } from "./bridge";
import { invoke, NotServed } from "./commands";
import { first_frame_drawn } from "./frames";
import { take_early_answer } from "./early-answers";
import {
  AGENTS,
  default_model_of,
  effective_effort,
  effective_fast,
  effective_permission,
  is_locked,
  next_effort,
  next_model,
  restore_prefs,
  type ComposerPrefs,
  type Effort,
  type Model,
} from "./choices";
import type { ApprovalPolicy, Harness, SessionIndexItem } from "./events";
import { is_busy, SESSION, setError, show_error, type Choices } from "./session";
import { create_store, read_pref, write_pref } from "./store";
import type { AgentAvailability } from "./records/agents";
import type { BranchList, Project } from "./records/projects";

export type { AgentAvailability, BranchList, Project };

/** What the branch listing says of the selected project's folder. */
export type RepoKind = "repo" | "plain" | "pending" | "unknown";

export type ChoiceState = Readonly<{
  prefs: ComposerPrefs;
  harness: Harness;
  modelId: string;
  effortByModel: Readonly<Record<string, Effort>>;
  permissionMode: ApprovalPolicy;
  fastSwitch: boolean;
  useWorktree: boolean;
  models: Readonly<Record<string, readonly Model[]>>;
  loadingModels: boolean;
  shortlists: Readonly<Record<string, readonly string[]>>;
  projects: readonly Project[];
  projectPath: string | null;
  branches: BranchList | null;
  repo: RepoKind;
  branch: string | null;
  pendingBranch: string | null;
  availability: readonly AgentAvailability[];
  pendingProvider: string | null;
}>;

const PREFS_KEY = "qel.composerPrefs";
const STARS_KEY = "qel.starredModelsByHarness";
const OLD_STARS_KEY = "qel.starredModels";
const SEEDED_KEY = "qel.fxStarsSeeded";

const PI_MODELS_KEY = "qel.piModels";

const prefs0 = restore_prefs(read_pref(PREFS_KEY, {}));
// pi's last list, shown (with its labels) until pi answers again.
const pi_models0 = ((list: unknown) => (Array.isArray(list) ? (list as Model[]) : []))(read_pref(PI_MODELS_KEY, []));
const models0: Record<string, readonly Model[]> = pi_models0.length ? { pi: pi_models0 } : {};

const read_shortlists = (): Record<string, readonly string[]> => {
  const by = read_pref<Record<string, string[]>>(STARS_KEY, {});
  const old = read_pref<string[] | null>(OLD_STARS_KEY, null);
  const out: Record<string, readonly string[]> = { ...by };
  for (const h of ["pi", "fx"]) if (!out[h] && Array.isArray(old)) out[h] = old;
  return out;
};

export const CHOICES = create_store<ChoiceState>({
  prefs: prefs0,
  harness: prefs0.harness,
  modelId: prefs0.modelByHarness[prefs0.harness] ?? default_model_of(prefs0.harness, models0[prefs0.harness] ?? []),
  effortByModel: prefs0.effortByModel,
  permissionMode: prefs0.permissionMode,
  fastSwitch: prefs0.fast,
  useWorktree: prefs0.useWorktree,
  models: models0,
  loadingModels: false,
  shortlists: read_shortlists(),
  projects: [],
  projectPath: null,
  branches: null,
  repo: "pending",
  branch: null,
  pendingBranch: null,
  availability: [],
  pendingProvider: null,
});

const patch = (fields: Partial<ChoiceState>) => CHOICES.set((c) => ({ ...c, ...fields }));

/** A write merges the change over defaults and the stored record. */
const store_prefs = (change: Partial<ComposerPrefs>) => {
  const next = { ...restore_prefs(read_pref(PREFS_KEY, {})), ...change };
  write_pref(PREFS_KEY, next);
  patch({ prefs: next });
};

type Override = { model?: string; effort?: Effort | null; efforts?: Readonly<Record<string, Effort>>; fast?: boolean; permissionMode?: ApprovalPolicy };
const overrides = new Map<string, Override>();
const override = (fields: Override) => {
  const id = SESSION.get().selectedSessionId;
  if (!id) return false;
  overrides.set(id, { ...overrides.get(id), ...fields });
  return true;
};

export const models_of = (c: ChoiceState) => c.models[c.harness] ?? [];
export const chosen_model = (c: ChoiceState) => models_of(c).find((m) => m.id === c.modelId);
export const effort_of = (c: ChoiceState) => effective_effort(c.modelId, models_of(c), c.effortByModel);
export const fast_of = (c: ChoiceState) => effective_fast(c.harness, c.modelId, models_of(c), c.fastSwitch);
/**
 * A worktree needs a git repository: no switch for a plain folder (its
 * listing has no branch and no current one), nor while the listing runs.
 * A back end that serves no listing leaves it unknown, and the send decides.
 */
export const worktree_offered = (c: ChoiceState) => c.projectPath !== null && (c.repo === "repo" || c.repo === "unknown");
export const busy_now = () => is_busy(SESSION.get(), SESSION.get().selectedSessionId);

/** The agents offered: the table order minus the disabled ones (never all of them). */
export const offered_agents = (): Harness[] => {
  const disabled = read_pref<string[]>("qel.disabledAgents", []);
  const all = AGENTS.map(([h]) => h);
  const left = all.filter((h) => !disabled.includes(h));
  return left.length ? left : all;
};

// Model lists: an answer for an agent that is no longer current is dropped.
let model_request = 0;
export const load_models = () => {
  const harness = CHOICES.get().harness;
  const ticket = ++model_request;
  patch({ loadingModels: true });
  invoke("list_models", { harness })
    .then((list) => {
      if (ticket !== model_request || CHOICES.get().harness !== harness) return;
      const models = Array.isArray(list) ? list : [];
      const c = CHOICES.get();
      let modelId = c.modelId;
      if (harness !== "fx" && models.length > 0 && !models.some((m) => m.id === modelId)) {
        const fallback = default_model_of(harness, models);
        modelId = !fallback ? "" : models.some((m) => m.id === fallback) ? fallback : models[0].id;
      }
      if (harness === "pi" && models.length > 0) write_pref(PI_MODELS_KEY, models);
      if (harness === "fx" && models.length > 0) {
        const provider = models[0].provider ?? "";
        write_pref(FX_MODELS_KEY, { ...read_pref<Record<string, Model[]>>(FX_MODELS_KEY, {}), [provider]: models });
        if (!models.some((m) => m.id === modelId)) {
          const stored = read_pref<Record<string, Model[]>>(FX_MODELS_KEY, {});
          const kept = Object.values(stored).some((list) => list.some((m) => m.id === c.modelId));
          const pick = read_pref<Record<string, string>>(FX_PICK_KEY, {})[provider];
          modelId = kept ? c.modelId : pick && models.some((m) => m.id === pick) ? pick : "";
        }
      }
      patch({ models: { ...c.models, [harness]: models }, modelId, loadingModels: false });
      seed_shortlist(harness, models);
    })
    .catch(() => {
      if (ticket === model_request) patch({ loadingModels: false });
    });
};

export const refreshModels = async () => {
  await invoke("refresh_models", {}).catch(() => {});
  load_models();
};

// The first non-empty list of an agent seeds its shortlist once.
const seed_shortlist = (harness: Harness, models: readonly Model[]) => {
  if (models.length === 0) return;
  const provider = models[0].provider ?? "";
  const key = harness === "fx" ? provider : `harness:${harness}`;
  const seeded = read_pref<string[]>(SEEDED_KEY, []);
  if (seeded.includes(key)) return;
  write_pref(SEEDED_KEY, [...seeded, key]);
  const list = CHOICES.get().shortlists[harness] ?? [];
  if (models.some((m) => list.includes(m.id))) return;
  if (harness === "pi") {
    // pi's own default runs every session that names none: it is offered from the start
    set_shortlist(harness, [...list, ...models.filter((m) => m.agentDefault).map((m) => m.id)]);
    return;
  }
  if (harness === "fx") {
    const seeds = FX_SEEDS[provider] ?? [];
    const matched = models.filter((m) => seeds.some((name) => m.id === name || m.id.endsWith(`/${name}`))).map((m) => m.id);
    set_shortlist(harness, [...list, ...matched]);
    return;
  }
  set_shortlist(harness, models.filter((m) => !m.secondary).map((m) => m.id));
};

export const FX_PROVIDERS: ReadonlyArray<readonly [string, string]> = [
  ["gateway", "Vercel AI Gateway"],
  ["codex", "Codex subscription"],
  ["grok", "Grok subscription"],
];
const FX_SEEDS: Readonly<Record<string, readonly string[]>> = {
  gateway: ["gpt-5.6-sol", "grok-4.6", "claude-opus-5"],
  codex: ["gpt-6-astra", "gpt-5.6-sol"],
  grok: ["grok-4.6"],
};
const FX_MODELS_KEY = "qel.fxModels";
const FX_PICK_KEY = "qel.fxModelPick";

/** The provider of the fx list shown now: that of its first model. */
export const fx_provider_of = (c: ChoiceState) => models_of(c)[0]?.provider ?? null;

/** Shows a provider's stored list at once and chooses within it. */
export const seedFxModels = (provider: string) => {
  const stored = read_pref<Record<string, Model[]>>(FX_MODELS_KEY, {})[provider];
  const pick = read_pref<Record<string, string>>(FX_PICK_KEY, {})[provider];
  const c = CHOICES.get();
  if (stored && stored.length) {
    const modelId = stored.some((m) => m.id === c.modelId) ? c.modelId : pick && stored.some((m) => m.id === pick) ? pick : "";
    patch({ models: { ...c.models, fx: stored }, modelId });
  } else patch({ modelId: pick ?? "" });
};

// Provider switches run one after another; only the latest pick reloads.
let provider_chain: Promise<void> = Promise.resolve();
let latest_provider: string | null = null;
export const setFxProvider = (provider: string) => {
  latest_provider = provider;
  patch({ pendingProvider: provider });
  seedFxModels(provider);
  provider_chain = provider_chain.then(async () => {
    try {
      await invoke("set_fx_provider", { provider });
      if (latest_provider === provider) load_models();
    } catch (error) {
      // not served: the back end stays on its provider, whose list is shown again
      if (error instanceof NotServed) load_models();
      else console.error("[fx provider]", error);
    } finally {
      if (latest_provider === provider) {
        latest_provider = null;
        patch({ pendingProvider: null });
      }
    }
  });
};

export const set_shortlist = (harness: Harness, ids: readonly string[]) => {
  const shortlists = { ...CHOICES.get().shortlists, [harness]: ids };
  write_pref(STARS_KEY, shortlists);
  patch({ shortlists });
};

/** The models the picker lists: the shortlisted ones plus the chosen one. */
export const shortlist_of = (c: ChoiceState): string[] => {
  const ids = [...(c.shortlists[c.harness] ?? [])];
  if (c.modelId && !ids.includes(c.modelId)) ids.push(c.modelId);
  const order = models_of(c).map((m) => m.id);
  return ids.sort((a, b) => (order.indexOf(a) === -1 ? 1e9 : order.indexOf(a)) - (order.indexOf(b) === -1 ? 1e9 : order.indexOf(b)));
};

export const setHarness = (harness: Harness) => {
  const c = CHOICES.get();
  if (harness === c.harness) return;
  // the error line belongs to what the user did with the agent left behind
  setError(null);
  patch({ harness, modelId: c.prefs.modelByHarness[harness] ?? default_model_of(harness, c.models[harness] ?? []) });
  store_prefs({ harness });
  load_models();
};

/**
 * The new-session screen never runs a switched-off agent: when the current
 * one is not offered, the first offered one takes its place. True when it did.
 */
export const keep_harness_offered = (): boolean => {
  if (SESSION.get().selectedSessionId) return false;
  const offered = offered_agents();
  if (offered.includes(CHOICES.get().harness)) return false;
  setHarness(offered[0]);
  return true;
};

export const handleModelChange = (modelId: string, effort: Effort | null) => {
  const c = CHOICES.get();
  let chosen = effort;
  if (!chosen && is_locked(c.harness, "effort", busy_now())) chosen = effort_of(c);
  const effortByModel = chosen ? { ...c.effortByModel, [modelId]: chosen } : c.effortByModel;
  patch({ modelId, effortByModel });
  const provider = c.harness === "fx" ? fx_provider_of(c) : null;
  if (provider !== null && modelId) write_pref(FX_PICK_KEY, { ...read_pref<Record<string, string>>(FX_PICK_KEY, {}), [provider]: modelId });
  if (!override({ model: modelId, effort: chosen, efforts: effortByModel })) {
    store_prefs({
      modelByHarness: { ...c.prefs.modelByHarness, [c.harness]: modelId },
      ...(effort ? { effortByModel: { ...c.prefs.effortByModel, [modelId]: effort } } : {}),
    });
  }
};

export const setPermissionMode = (permissionMode: ApprovalPolicy) => {
  patch({ permissionMode });
  if (!override({ permissionMode })) store_prefs({ permissionMode });
};
/** The agent changed its own mode from an approval card: the picker shows the mode it runs with now. */
export const follow_agent_mode = (sessionId: string, mode: ApprovalPolicy) => {
  overrides.set(sessionId, { ...overrides.get(sessionId), permissionMode: mode });
  if (SESSION.get().selectedSessionId === sessionId) patch({ permissionMode: mode });
};
export const setFast = (fast: boolean) => {
  patch({ fastSwitch: fast });
  if (!override({ fast })) store_prefs({ fast });
};
export const setUseWorktree = (useWorktree: boolean) => {
  patch({ useWorktree });
  store_prefs({ useWorktree });
};

// Projects and branches.
// Subtracting the time strings gave NaN, and the sort kept the stored order.
const selected_at = (p: Project) => Date.parse(p.lastSelected) || 0;
const latest_project = (list: readonly Project[]) => [...list].sort((a, b) => selected_at(b) - selected_at(a))[0]?.path ?? null;

const repo_kind = (b: BranchList | null): RepoKind => (b && (b.branches.length > 0 || b.current !== null) ? "repo" : "plain");

const load_branches = async (path: string | null) => {
  if (!path) return patch({ branches: null, branch: null, repo: "pending" });
  patch({ repo: "pending" });
  try {
    const branches = await invoke("list_branches", { cwd: path });
    if (CHOICES.get().projectPath === path) patch({ branches, branch: branches?.current ?? null, repo: repo_kind(branches) });
  } catch (error) {
    if (CHOICES.get().projectPath !== path) return;
    patch({ branches: null, branch: null, repo: error instanceof NotServed ? "unknown" : "plain" });
    show_error(error);
  }
};

export const handleSelectProject = (path: string | null) => {
  if (path !== CHOICES.get().projectPath) setError(null);
  patch({ projectPath: path });
  if (path) invoke("set_last_selected_project", { path }).catch(() => {});
  void load_branches(path);
};

export const handleAttachProject = async () => {
  const chosen = await open_dialog({ title: "Choose a project folder", directory: true, multiple: false });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) return;
  try {
    const projects = await invoke("add_project", { path });
    patch({ projects });
    handleSelectProject(path);
  } catch (error) {
    show_error(error);
  }
};

export const handleRemoveProject = async (path: string) => {
  try {
    const projects = await invoke("remove_project", { path });
    patch({ projects });
    if (CHOICES.get().projectPath === path) handleSelectProject(latest_project(projects));
  } catch (error) {
    show_error(error);
  }
};

export const handleSelectBranch = async (name: string) => {
  const { projectPath, branches } = CHOICES.get();
  if (!projectPath || name === branches?.current) return;
  try {
    const fresh = await invoke("list_branches", { cwd: projectPath });
    patch({ branches: fresh, repo: repo_kind(fresh) });
    if (fresh.dirty > 0) patch({ pendingBranch: name });
    else await runCheckout(name, false);
  } catch (error) {
    show_error(error);
  }
};

export const runCheckout = async (name: string, stash: boolean) => {
  const { projectPath } = CHOICES.get();
  try {
    if (!projectPath) return;
    const branches = await invoke("checkout_branch", { cwd: projectPath, branch: name, stash });
    patch({ branches, branch: branches.current });
  } catch (error) {
    show_error(error);
  } finally {
    patch({ pendingBranch: null });
  }
};
export const setPendingBranch = (name: string | null) => patch({ pendingBranch: name });

// Cycling.
// Each step says whether it changed anything: a shortcut that did nothing hands its key back.
export const cycle_model = (): boolean => {
  const c = CHOICES.get();
  if (is_locked(c.harness, "model", busy_now())) return false;
  const next = next_model(shortlist_of(c), c.modelId);
  if (!next) return false;
  handleModelChange(next, null);
  return true;
};
export const cycle_effort = (): boolean => {
  const c = CHOICES.get();
  if (is_locked(c.harness, "effort", busy_now())) return false;
  const model = chosen_model(c);
  const next = next_effort(model, effort_of(c));
  if (!next) return false;
  handleModelChange(c.modelId, next);
  return true;
};
export const cycle_harness = (): boolean => {
  if (SESSION.get().selectedSessionId) return false;
  const list = offered_agents();
  if (list.length === 0) return false;
  setHarness(list[(list.indexOf(CHOICES.get().harness) + 1) % list.length]);
  return true;
};
export const cycle_project = (): boolean => {
  const c = CHOICES.get();
  if (SESSION.get().selectedSessionId || c.projects.length < 2) return false;
  const here = c.projects.find((p) => p.path === c.projectPath)?.space ?? null;
  const same = c.projects.filter((p) => p.space === here);
  if (same.length < 2) return false;
  const at = same.findIndex((p) => p.path === c.projectPath);
  handleSelectProject(same[(at + 1) % same.length].path);
  return true;
};

// What the session operations take from the choices (see wire_app).
export const choices_for_send = (): Choices => {
  const c = CHOICES.get();
  return {
    harness: c.harness,
    model: c.modelId,
    effort: effort_of(c),
    permissionMode: c.permissionMode,
    sentPermissionMode: effective_permission(c.harness, c.permissionMode),
    fast: fast_of(c),
    projectPath: c.projectPath,
    branch: c.branch,
    useWorktree: c.useWorktree && worktree_offered(c),
  };
};

export const adopt_session_choices = (item: SessionIndexItem) => {
  const o = overrides.get(item.sessionId) ?? {};
  const c = CHOICES.get();
  const model = (o.model ?? item.model) || default_model_of(item.harness, c.models[item.harness] ?? []);
  const efforts = { ...(o.efforts ?? c.prefs.effortByModel) };
  const effort = o.effort !== undefined ? o.effort : (item.effort as Effort | null);
  if (effort) efforts[model] = effort;
  const changed_harness = item.harness !== c.harness;
  patch({
    harness: item.harness,
    modelId: model,
    effortByModel: efforts,
    permissionMode: o.permissionMode ?? item.permissionMode,
    fastSwitch: o.fast ?? item.fast,
  });
  if (changed_harness || !c.models[item.harness]) load_models();
};

export const reset_choices = () => {
  const p = CHOICES.get().prefs;
  const offered = offered_agents();
  const harness = offered.includes(p.harness) ? p.harness : offered[0];
  const c = CHOICES.get();
  const list = c.models[harness] ?? [];
  let modelId = p.modelByHarness[harness] ?? default_model_of(harness, list);
  if (list.length && !list.some((m) => m.id === modelId)) {
    const fallback = default_model_of(harness, list);
    modelId = harness === "fx" || !fallback ? "" : list.some((m) => m.id === fallback) ? fallback : list[0].id;
  }
  patch({
    harness,
    modelId,
    permissionMode: p.permissionMode,
    fastSwitch: p.fast,
    useWorktree: p.useWorktree,
    effortByModel: p.effortByModel,
    branch: c.branches?.current ?? null,
  });
  if (harness !== c.harness) load_models();
};

let started = false;
/** Projects, the first model list and the availability of the agents, once per page. */
let projects_answered!: () => void;
/** Settles once the first list of projects is in the state, or its request failed. */
export const first_projects = new Promise<void>((resolve) => (projects_answered = resolve));

export const start_choices = () => {
  if (started) return;
  started = true;
  ((take_early_answer("list_projects") as Promise<Project[]> | null) ?? invoke("list_projects", {}))
    .then((projects) => {
      patch({ projects });
      const path = latest_project(projects);
      patch({ projectPath: path });
      void first_frame_drawn.then(() => {
        if (CHOICES.get().projectPath === path) void load_branches(path);
      });
    })
    .catch(show_error)
    .finally(projects_answered);
  // a stored agent since switched off is not the one to offer (setHarness loads its list)
  if (!keep_harness_offered()) load_models();
  invoke("agent_availability", {})
    .then((availability) => patch({ availability: Array.isArray(availability) ? availability : [] }))
    .catch(() => {});
  void listen("models_changed", () => load_models());
  // an agent that switched its own mode (into plan mode, say): the picker shows the one it runs
  void listen<{ sessionId: string; permissionMode: ApprovalPolicy }>("session_permission_mode", (m) => follow_agent_mode(m.payload.sessionId, m.payload.permissionMode));
};
