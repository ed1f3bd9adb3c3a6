// The composer's toolbar: attach, model (with agent and effort), project,
// worktree and branch, permission mode.
import { useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Dialog, DropdownMenu, Popover, Switch, Tooltip } from "radix-ui";
import { Bot, Check, ChevronDown, Folder, GitBranch, RefreshCw, Shield, Sparkles, Zap } from "lucide-react";
import { AGENTS, allowed_modes, effective_permission, EFFORT_LABELS, fast_offered, is_locked, PERMISSION_MODES, type Effort } from "../core/choices";
import {
  CHOICES,
  chosen_model,
  effort_of,
  fast_of,
  FX_PROVIDERS,
  fx_provider_of,
  handleAttachProject,
  handleModelChange,
  handleSelectBranch,
  handleSelectProject,
  models_of,
  offered_agents,
  refreshModels,
  runCheckout,
  setFast,
  setFxProvider,
  setHarness,
  setPendingBranch,
  setPermissionMode,
  set_shortlist,
  setUseWorktree,
  shortlist_of,
  worktree_offered,
} from "../core/choices-state";
import { useRefused } from "../core/commands";
import type { AgentEvent } from "../core/events";
import { alias_label, runs_label } from "../core/model-labels";
import { SESSION } from "../core/session";
import { useStore } from "../core/store";
import { compact_number } from "./tokens";
import { get_bindings, hint_parts } from "../app/shortcuts";
import { AttachButton, focus_composer } from "./Composer";

/**
 * A toolbar menu gives the focus back to the composer's field when it
 * closes (not to its own button, where the next typed keys went nowhere),
 * unless the user went elsewhere with the pointer or `held` says that what
 * the menu opened has the keys now.
 */
const useFocusBack = (held?: () => boolean) => {
  const outside = useRef(false);
  return {
    // The pointer only: focus that leaves for a dialog the menu opened is
    // not the user going elsewhere, and would hold the focus of the next
    // close too.
    onPointerDownOutside: () => {
      outside.current = true;
    },
    onCloseAutoFocus: (e: Event) => {
      e.preventDefault();
      if (!outside.current && !held?.()) focus_composer();
      outside.current = false;
    },
  };
};

/** After the folder chooser, the keys go to the composer again. */
const attach_project = () => void handleAttachProject().finally(() => focus_composer());

const keys_of = (id: string) =>
  hint_parts(get_bindings(), [id])
    .map((parts) => parts.join("+"))
    .join(" ");

/** A control's tooltip; `menuOpen` is the control's own menu, which the tooltip never covers. */
const Tip = ({ text, children, menuOpen = false }: { text: string; children: ReactNode; menuOpen?: boolean }) => {
  const [shown, set_shown] = useState(false);
  return (
    <Tooltip.Root open={shown && !menuOpen} onOpenChange={set_shown}>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" sideOffset={4}>
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
};

const agent_label = (h: string) => AGENTS.find(([k]) => k === h)?.[1] ?? h;
const AgentMark = ({ harness }: { harness: string }) => (
  <span className="agent-mark" data-harness={harness} aria-hidden>
    {harness === "claude_code" ? <Sparkles size={13} /> : <Bot size={13} />}
  </span>
);

const ModelsDialog = ({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) => {
  const c = useStore(CHOICES);
  const [query, set_query] = useState("");
  const models = models_of(c);
  const q = query.trim().toLowerCase();
  const shown = models.filter((m) => !q || m.label.toLowerCase().includes(q) || (m.provider ?? "").toLowerCase().includes(q) || m.id.toLowerCase().includes(q));
  const list = c.shortlists[c.harness] ?? [];
  const providers = [...new Set(shown.map((m) => m.provider ?? ""))];
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog">
          <Dialog.Title>Models</Dialog.Title>
          <Dialog.Description>Turn on the ones you work with. Only those show in the picker.</Dialog.Description>
          <div className="dialog-search">
            <input aria-label="Search models" placeholder="Search models" value={query} onChange={(e) => set_query(e.target.value)} />
            <button type="button" className="outline" onClick={() => void refreshModels()}>
              <RefreshCw size={13} className={c.loadingModels ? "spin" : undefined} aria-hidden /> Refresh
            </button>
          </div>
          {shown.length === 0 && (
            <div className="note">{c.loadingModels ? "Reading the model list…" : models.length === 0 ? "No models reported. Log in and refresh." : `Nothing matches “${query}”.`}</div>
          )}
          {providers.map((p) => (
            <div key={p} className="model-group">
              {providers.length > 1 && <div className="menu-heading">{p || "Built in"}</div>}
              {shown
                .filter((m) => (m.provider ?? "") === p)
                .map((m) => (
                  <label key={m.id} className="model-switch">
                    <span>{m.label}</span>
                    <Switch.Root
                      className="switch"
                      aria-label={m.label}
                      checked={list.includes(m.id)}
                      onCheckedChange={(on) => set_shortlist(c.harness, on ? [...list, m.id] : list.filter((x) => x !== m.id))}
                    >
                      <Switch.Thumb className="switch-thumb" />
                    </Switch.Root>
                  </label>
                ))}
            </div>
          ))}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
};

// a provider switch settling sooner shows its list at once; a slower one empties the picker meanwhile
export const SLOW_SWITCH_MS = 200;

/** The latest fast-mode notice of a session, or null. */
export const fast_note_of = (events: readonly AgentEvent[]): string | null => {
  for (let k = events.length - 1; k >= 0; k--) {
    const p = events[k].payload;
    if (p.type === "fast_mode_notice") return p.text;
  }
  return null;
};

const notes = new WeakMap<readonly AgentEvent[], string | null>();
const fast_note_for = (sessionId: string | null) => {
  const events = sessionId === null ? undefined : SESSION.get().sessions.find((x) => x.sessionId === sessionId)?.events;
  if (!events) return null;
  let note = notes.get(events);
  if (note === undefined) notes.set(events, (note = fast_note_of(events)));
  return note;
};

export const useSlowSwitch = (pending: string | null) => {
  const [slow, set_slow] = useState(false);
  useEffect(() => {
    set_slow(false);
    if (pending === null) return;
    const t = setTimeout(() => set_slow(true), SLOW_SWITCH_MS);
    return () => clearTimeout(t);
  }, [pending]);
  return slow && pending !== null;
};

const runs_labels = new WeakMap<readonly AgentEvent[], Map<string, string | null>>();
const runs_label_for = (sessionId: string | null, alias: string | null, harness: string) => {
  if (alias === null || harness !== "claude_code") return null;
  const events = sessionId === null ? undefined : SESSION.get().sessions.find((x) => x.sessionId === sessionId)?.events;
  if (!events) return null;
  let labels = runs_labels.get(events);
  if (!labels) runs_labels.set(events, (labels = new Map()));
  let label = labels.get(alias);
  if (label === undefined) labels.set(alias, (label = runs_label(events, alias)));
  return label;
};

const ModelPicker = ({ sessionId, isNew, busy }: { sessionId: string | null; isNew: boolean; busy: boolean }) => {
  const c = useStore(CHOICES);
  // what Claude Code says the alias runs, when a turn of this session told
  const runs = useSyncExternalStore(SESSION.subscribe, () => runs_label_for(sessionId, c.modelId, c.harness));
  // read through a selector: the toolbar need not draw again for every streamed event
  const fast_note = useSyncExternalStore(SESSION.subscribe, () => fast_note_for(sessionId));
  const slow_switch = useSlowSwitch(c.harness === "fx" ? c.pendingProvider : null);
  const refused = useRefused();
  const [open, set_open] = useState(false);
  const [dialog, set_dialog] = useState(false);
  const back = useFocusBack();
  const models = models_of(c);
  const model = chosen_model(c);
  const effort = effort_of(c);
  const fast = fast_of(c);
  const locked = is_locked(c.harness, "model", busy);
  const effort_locked = is_locked(c.harness, "effort", busy);
  const fast_locked = is_locked(c.harness, "fast", busy);
  const offered = fast_offered(c.harness, c.modelId, models, isNew);
  const ids = shortlist_of(c);
  const rows = slow_switch ? [] : ids.map((id) => models.find((m) => m.id === id) ?? { id, label: id, efforts: [] as Effort[], defaultEffort: null, provider: "" });
  const providers = [...new Set(rows.map((m) => m.provider ?? ""))];
  const shown_label = (m: { id: string; label: string }) => (c.harness === "claude_code" ? alias_label(m.id, m.label) : m.label);
  const label = !c.modelId ? "Select Model" : (runs ?? (model ? shown_label(model) : c.modelId));
  const installed = (h: string) => c.availability.find((a) => a.harness === h)?.available !== false || c.availability.length === 0;
  return (
    <>
      {/* not modal: an open menu must not swallow the click that closes it */}
      <DropdownMenu.Root open={open} onOpenChange={(o) => set_open(o && !locked)} modal={false}>
        <Tip text={locked ? "Model can't be changed mid-turn" : `Switch model ${keys_of("model.next")}`} menuOpen={open}>
          <DropdownMenu.Trigger asChild>
            <button type="button" className="picker" aria-label="Model" data-locked={locked ? "" : undefined}>
              <AgentMark harness={c.harness} />
              <span>{label}</span>
              {effort && <span className="dim">{EFFORT_LABELS[effort]}</span>}
              {fast && <span className="dim">Fast</span>}
              <ChevronDown size={12} aria-hidden />
            </button>
          </DropdownMenu.Trigger>
        </Tip>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="menu" align="start" sideOffset={4} {...back}>
            {isNew && (
              <>
                <DropdownMenu.Label className="menu-heading">Agent</DropdownMenu.Label>
                <DropdownMenu.RadioGroup value={c.harness} onValueChange={setHarness}>
                  {offered_agents().map((h) => (
                    <DropdownMenu.RadioItem key={h} value={h} className="menu-item">
                      <AgentMark harness={h} />
                      {installed(h) ? agent_label(h) : `${agent_label(h)} (not installed)`}
                      {!installed(h) && <span className="red-dot" aria-hidden />}
                      <DropdownMenu.ItemIndicator className="check">
                        <Check size={12} />
                      </DropdownMenu.ItemIndicator>
                    </DropdownMenu.RadioItem>
                  ))}
                </DropdownMenu.RadioGroup>
                {c.harness !== "fx" && <div className="menu-keys">{keys_of("harness.next")}</div>}
                <DropdownMenu.Separator className="menu-separator" />
              </>
            )}
            {c.harness === "fx" && !refused.has("set_fx_provider") && (
              <>
                <DropdownMenu.Label className="menu-heading">Provider</DropdownMenu.Label>
                <DropdownMenu.RadioGroup value={c.pendingProvider ?? fx_provider_of(c) ?? ""} onValueChange={setFxProvider}>
                  {FX_PROVIDERS.map(([id, label]) => (
                    <DropdownMenu.RadioItem
                      key={id}
                      value={id}
                      className="menu-item"
                      disabled={busy}
                      title={busy ? "Provider can't be changed mid-stream" : undefined}
                      onSelect={(e) => e.preventDefault()}
                    >
                      {label}
                      <DropdownMenu.ItemIndicator className="check">
                        <Check size={12} />
                      </DropdownMenu.ItemIndicator>
                    </DropdownMenu.RadioItem>
                  ))}
                </DropdownMenu.RadioGroup>
                <DropdownMenu.Separator className="menu-separator" />
              </>
            )}
            {rows.length === 0 && (
              <div className="menu-note">{c.loadingModels || slow_switch ? "Loading models…" : models.length === 0 ? "No models available" : "No models shortlisted yet"}</div>
            )}
            {providers.map((p) => (
              <DropdownMenu.Group key={p}>
                {providers.length > 1 && <DropdownMenu.Label className="menu-heading">{p}</DropdownMenu.Label>}
                {rows
                  .filter((m) => (m.provider ?? "") === p)
                  .map((m) => {
                    const shown_effort = m.id === c.modelId ? effort : m.defaultEffort;
                    const row = (
                      <>
                        <span>{shown_label(m)}</span>
                        {shown_effort && <span className="dim">{EFFORT_LABELS[shown_effort]}</span>}
                        {m.id === c.modelId && <Check size={12} className="check" aria-label="chosen" />}
                      </>
                    );
                    if (m.efforts.length === 0)
                      return (
                        <DropdownMenu.Item key={m.id} className="menu-item" onSelect={() => handleModelChange(m.id, null)}>
                          {row}
                        </DropdownMenu.Item>
                      );
                    return (
                      <DropdownMenu.Sub key={m.id}>
                        <DropdownMenu.SubTrigger className="menu-item" onClick={() => handleModelChange(m.id, null)}>
                          {row}
                        </DropdownMenu.SubTrigger>
                        <DropdownMenu.Portal>
                          <DropdownMenu.SubContent className="menu" sideOffset={4}>
                            <div className="menu-keys">{effort_locked ? "Can't change mid-turn" : keys_of("effort.next")}</div>
                            {m.efforts.map((e) => (
                              <DropdownMenu.Item key={e} className="menu-item" disabled={effort_locked} onSelect={() => handleModelChange(m.id, e)}>
                                {EFFORT_LABELS[e]}
                                {m.id === c.modelId && e === effort && <Check size={12} className="check" aria-label="chosen" />}
                              </DropdownMenu.Item>
                            ))}
                          </DropdownMenu.SubContent>
                        </DropdownMenu.Portal>
                      </DropdownMenu.Sub>
                    );
                  })}
              </DropdownMenu.Group>
            ))}
            {offered && (
              <>
                <DropdownMenu.Separator className="menu-separator" />
                <DropdownMenu.CheckboxItem className="menu-item" checked={c.fastSwitch} disabled={fast_locked} onCheckedChange={setFast} onSelect={(e) => e.preventDefault()}>
                  <Zap size={13} aria-hidden /> Fast mode <span className="menu-keys">{keys_of("composer.fast")}</span>
                  <DropdownMenu.ItemIndicator className="check">
                    <Check size={12} />
                  </DropdownMenu.ItemIndicator>
                </DropdownMenu.CheckboxItem>
                {fast && fast_note && <div className="menu-note fast-note">{fast_note}</div>}
              </>
            )}
            <DropdownMenu.Separator className="menu-separator" />
            <DropdownMenu.Item className="menu-item" onSelect={() => set_dialog(true)}>
              Shortlist models
            </DropdownMenu.Item>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
      <ModelsDialog
        open={dialog}
        onOpenChange={(o) => {
          set_dialog(o);
          if (!o) set_open(true);
        }}
      />
    </>
  );
};

const ProjectPicker = () => {
  const c = useStore(CHOICES);
  const [open, set_open] = useState(false);
  const back = useFocusBack();
  if (c.projects.length === 0)
    return (
      <button type="button" className="picker" onClick={attach_project}>
        <Folder size={13} aria-hidden /> Attach project
      </button>
    );
  const selected = c.projects.find((p) => p.path === c.projectPath);
  const name = selected ? (selected.path.split("/").filter(Boolean).pop() ?? selected.name) : "Attach project";
  const trigger = (
    <DropdownMenu.Trigger asChild>
      <button type="button" className="picker" aria-label="Project">
        <Folder size={13} aria-hidden /> {name} <ChevronDown size={12} aria-hidden />
      </button>
    </DropdownMenu.Trigger>
  );
  return (
    <DropdownMenu.Root onOpenChange={set_open}>
      {c.projects.length > 1 ? <Tip text={`Next project ${keys_of("project.next")}`} menuOpen={open}>{trigger}</Tip> : trigger}
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="menu" align="start" sideOffset={4} {...back}>
          <DropdownMenu.RadioGroup value={c.projectPath ?? ""} onValueChange={handleSelectProject}>
            {c.projects.map((p) => (
              <DropdownMenu.RadioItem key={p.path} value={p.path} className="menu-item" title={p.path}>
                {p.name}
                <DropdownMenu.ItemIndicator className="check">
                  <Check size={12} />
                </DropdownMenu.ItemIndicator>
              </DropdownMenu.RadioItem>
            ))}
          </DropdownMenu.RadioGroup>
          <DropdownMenu.Separator className="menu-separator" />
          <DropdownMenu.Item className="menu-item" onSelect={attach_project}>
            Attach project…
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
};

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

const BranchPicker = () => {
  const c = useStore(CHOICES);
  const refused = useRefused();
  // a pick with changes to carry opens the Stash/Bring popover, which takes the keys
  const back = useFocusBack(() => CHOICES.get().pendingBranch !== null);
  const popover_back = useFocusBack();
  const b = c.branches;
  if (!b || b.branches.length === 0 || refused.has("list_branches") || refused.has("checkout_branch")) return null;
  const shown = c.branch ?? b.current ?? "detached";
  return (
    <Popover.Root open={c.pendingBranch !== null} onOpenChange={(o) => !o && setPendingBranch(null)}>
      <DropdownMenu.Root>
        <Popover.Anchor asChild>
          <DropdownMenu.Trigger asChild>
            <button type="button" className="picker" aria-label="Branch" disabled={c.pendingBranch !== null}>
              <GitBranch size={13} aria-hidden /> {shown} <ChevronDown size={12} aria-hidden />
            </button>
          </DropdownMenu.Trigger>
        </Popover.Anchor>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="menu" align="start" sideOffset={4} {...back}>
            {b.dirty > 0 && <div className="menu-note">{plural(b.dirty, "uncommitted change", "uncommitted changes")}</div>}
            <DropdownMenu.RadioGroup value={shown} onValueChange={(name) => void handleSelectBranch(name)}>
              {b.branches.map((name) => (
                <DropdownMenu.RadioItem key={name} value={name} className="menu-item">
                  {name}
                  <DropdownMenu.ItemIndicator className="check">
                    <Check size={12} />
                  </DropdownMenu.ItemIndicator>
                </DropdownMenu.RadioItem>
              ))}
            </DropdownMenu.RadioGroup>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
      <Popover.Portal>
        <Popover.Content className="popover" side="top" sideOffset={6} {...popover_back}>
          {c.pendingBranch && (
            <>
              <div>{plural(b.dirty, "uncommitted file", "uncommitted files")}</div>
              <div>Switching to {c.pendingBranch}.</div>
              <div className="dim">
                <b>Bring</b> — they move to {c.pendingBranch} with you
              </div>
              <div className="dim">
                <b>Stash</b> — they stay here, saved for later
              </div>
              <div className="buttons">
                <button type="button" className="outline" onClick={() => void runCheckout(c.pendingBranch!, true)}>
                  Stash changes
                </button>
                <button type="button" className="primary" onClick={() => void runCheckout(c.pendingBranch!, false)}>
                  Bring changes
                </button>
                <button type="button" onClick={() => setPendingBranch(null)}>
                  Cancel
                </button>
              </div>
            </>
          )}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
};

const PermissionPicker = ({ busy }: { busy: boolean }) => {
  const c = useStore(CHOICES);
  const [open, set_open] = useState(false);
  const back = useFocusBack();
  const modes = allowed_modes(c.harness);
  if (modes.length < 2) return null;
  const locked = is_locked(c.harness, "permissionMode", busy);
  const mode = effective_permission(c.harness, c.permissionMode);
  const label = PERMISSION_MODES.find(([m]) => m === mode)?.[1] ?? "Permissions";
  return (
    <DropdownMenu.Root onOpenChange={set_open}>
      <Tip text={locked ? "Permission can't be changed mid-turn" : "Switch permission"} menuOpen={open}>
        <DropdownMenu.Trigger asChild disabled={locked}>
          <button type="button" className={`picker${mode === "bypassPermissions" ? " destructive" : ""}`} aria-label="Permission mode">
            <Shield size={13} aria-hidden /> {label} <ChevronDown size={12} aria-hidden />
          </button>
        </DropdownMenu.Trigger>
      </Tip>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="menu" align="start" sideOffset={4} {...back}>
          <DropdownMenu.RadioGroup value={mode} onValueChange={(m) => setPermissionMode(m as typeof mode)}>
            {PERMISSION_MODES.filter(([m]) => modes.includes(m)).map(([m, l]) => (
              <DropdownMenu.RadioItem key={m} value={m} className={`menu-item${m === "bypassPermissions" ? " destructive" : ""}`}>
                {l}
                <DropdownMenu.ItemIndicator className="check">
                  <Check size={12} />
                </DropdownMenu.ItemIndicator>
              </DropdownMenu.RadioItem>
            ))}
          </DropdownMenu.RadioGroup>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
};

const ContextMeter = ({ used, max }: { used: number; max: number }) => {
  const share = max > 0 ? Math.min(1, used / max) : 0;
  const p = Math.round(share * 100);
  const r = 6;
  const length = 2 * Math.PI * r;
  return (
    <Tip text={`${compact_number(used)} / ${compact_number(max)} · ${p}% used`}>
      <span className={`context-meter${p >= 80 ? " full" : ""}`} role="img" aria-label={`Context ${p}% full`}>
        <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden>
          <circle cx="8" cy="8" r={r} fill="none" stroke="var(--border)" strokeWidth="2" />
          <circle cx="8" cy="8" r={r} fill="none" stroke="currentColor" strokeWidth="2" strokeDasharray={`${share * length} ${length}`} transform="rotate(-90 8 8)" />
        </svg>
      </span>
    </Tip>
  );
};

export const Toolbar = ({ sessionId, busy, context = null }: { sessionId: string | null; busy: boolean; context?: { used: number; max: number } | null }) => {
  const c = useStore(CHOICES);
  const is_new = sessionId === null;
  return (
    <Tooltip.Provider delayDuration={400}>
      <div className="toolbar" data-harness={c.harness}>
        <Tip text="Attach files">
          <span>
            <AttachButton sessionId={sessionId} />
          </span>
        </Tip>
        <ModelPicker sessionId={sessionId} isNew={is_new} busy={busy} />
        {is_new && <ProjectPicker />}
        {is_new && worktree_offered(c) && (
          <Tip text={`Run in a worktree ${keys_of("worktree.toggle")}`}>
            <label className="worktree">
              <Switch.Root className="switch" aria-label="Worktree" checked={c.useWorktree} onCheckedChange={setUseWorktree}>
                <Switch.Thumb className="switch-thumb" />
              </Switch.Root>
              Worktree
            </label>
          </Tip>
        )}
        {is_new && worktree_offered(c) && c.useWorktree && c.branches?.defaultBase && <span className="dim">from {c.branches.defaultBase}</span>}
        {is_new && c.projectPath && !(c.useWorktree && worktree_offered(c)) && <BranchPicker />}
        <PermissionPicker busy={busy} />
        {context && <ContextMeter used={context.used} max={context.max} />}
      </div>
    </Tooltip.Provider>
  );
};
