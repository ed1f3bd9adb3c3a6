// The settings page over the window: a tab list at the left, the chosen
// tab's rows at the right.
import "./settings.css";
import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import { DropdownMenu } from "radix-ui";
import { AppWindow, ArrowLeft, Check, ChevronDown, Info, Keyboard, Layers, LoaderCircle, Mic, Palette, Plug, RotateCcw, Users } from "lucide-react";
import { open_outside } from "../chat/links";
import { error_text, listen } from "../core/bridge";
import { invoke } from "../core/commands";
import { create_store, usePersistedState, useStore } from "../core/store";
import { get_bindings, hint_parts, set_bindings, set_shortcuts_suspended, SHORTCUTS, subscribe_bindings, type Group } from "../app/shortcuts";
import { useIntegrations } from "../issues/issue-store";
import { SETTINGS_NAMING, SETTINGS_TAB, type SettingsTab } from "./settings-state";
import { SpacesTab } from "./SpacesTab";
import { AccountsTab } from "./AccountsTab";
import { resolve_mode, THEMES, useTheme, type Mode } from "../core/theme";
import { startAnalytics } from "../shell/analytics";
import { checkForUpdate, check_failed_text, FAILED_TEXT, installUpdate, install_blocked, setUpdateChannel, UPDATES } from "../shell/updates";
import { capture_press, reset_row } from "./shortcut-editor";
import type { DownloadProgress, ModelUnavailable, TranscriptionStatus } from "./transcription-types";
import type { SettingsView } from "../core/records/commands";
import { APPS, app_in_use, fetch_apps, offered, store_app, stored_app } from "../files/open-in";
import { useChromiumStatus } from "../browser/browser-state";
import { download_percent, format_size, status_text, type ChromiumStatus } from "../browser/browser-rules";
import { CREDITS, FEEDBACK, model_page, SUPPORT } from "./links";

const TABS: readonly { id: SettingsTab; title: string; icon: typeof Palette }[] = [
  { id: "appearance", title: "Appearance", icon: Palette },
  { id: "spaces", title: "Spaces", icon: Layers },
  { id: "accounts", title: "Accounts", icon: Users },
  { id: "transcription", title: "Transcription", icon: Mic },
  { id: "integrations", title: "Integrations", icon: Plug },
  { id: "shortcuts", title: "Shortcuts", icon: Keyboard },
  { id: "about", title: "About", icon: Info },
];

export const SettingsPage = ({ onClose }: { onClose: () => void }) => {
  const tab = useStore(SETTINGS_TAB);
  const list = useRef<HTMLDivElement>(null);
  const close = () => {
    SETTINGS_TAB.set("appearance");
    SETTINGS_NAMING.set(false);
    onClose();
  };
  useEffect(() => {
    // a new-space field opened with the page keeps its focus
    if (!(SETTINGS_NAMING.get() && SETTINGS_TAB.get() === "spaces")) list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus();
    const on_key = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) close();
    };
    document.addEventListener("keydown", on_key);
    return () => document.removeEventListener("keydown", on_key);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const move = (delta: number | "home" | "end") => {
    const k = TABS.findIndex((t) => t.id === tab);
    const next = delta === "home" ? 0 : delta === "end" ? TABS.length - 1 : (k + delta + TABS.length) % TABS.length;
    SETTINGS_TAB.set(TABS[next].id);
    requestAnimationFrame(() => list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus());
  };
  const current = TABS.find((t) => t.id === tab)!;
  const [header, set_header] = useState<ReactNode>(null);
  return (
    <div className="settings-page">
      <nav className="settings-nav">
        <div className="settings-title-strip">
          <button type="button" className="outline" title="Back (Esc)" onClick={close}>
            <ArrowLeft size={14} aria-hidden /> Back
          </button>
        </div>
        <div
          ref={list}
          role="tablist"
          aria-label="Settings"
          aria-orientation="vertical"
          onKeyDown={(e) => {
            const step: Record<string, number | "home" | "end"> = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1, Home: "home", End: "end" };
            if (!(e.key in step)) return;
            e.preventDefault();
            move(step[e.key]);
          }}
        >
          {TABS.map((t) => (
            <button key={t.id} type="button" role="tab" aria-selected={t.id === tab} tabIndex={t.id === tab ? 0 : -1} onClick={() => SETTINGS_TAB.set(t.id)}>
              <t.icon size={14} aria-hidden /> {t.title}
            </button>
          ))}
        </div>
      </nav>
      <section className="settings-main" role="tabpanel" aria-label={current.title}>
        <header className="settings-header">Settings</header>
        <div className="settings-column">
          <div className="settings-tab-title">
            <h1>{current.title}</h1>
            {header}
          </div>
          {tab === "accounts" && <p className="muted">Manage each harness's sign-in. Switch one off to hide it from the model picker.</p>}
          {tab === "appearance" && <AppearanceTab />}
          {tab === "spaces" && <SpacesTab />}
          {tab === "accounts" && <AccountsTab setHeader={set_header} />}
          {tab === "transcription" && <TranscriptionTab />}
          {tab === "integrations" && <IntegrationsTab />}
          {tab === "shortcuts" && <ShortcutsTab />}
          {tab === "about" && <AboutTab />}
        </div>
      </section>
    </div>
  );
};

const Row = ({ label, description, children, stacked = false }: { label: string; description?: ReactNode; children?: ReactNode; stacked?: boolean }) => (
  <div className={`settings-row${stacked ? " stacked" : ""}`}>
    <div className="settings-row-text">
      <div className="settings-row-label">{label}</div>
      {description && <div className="muted">{description}</div>}
    </div>
    {children && <div className="settings-row-control">{children}</div>}
  </div>
);

const Switch = ({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled?: boolean; onChange: (v: boolean) => void }) => (
  <button type="button" role="switch" aria-label={label} aria-checked={checked} disabled={disabled} data-state={checked ? "checked" : "unchecked"} className="switch" onClick={() => onChange(!checked)}>
    <span className="switch-thumb" />
  </button>
);

const Confirm = ({ ask, confirm, onConfirm, children }: { ask: string; confirm: string; onConfirm: () => void; children?: (asking: boolean) => ReactNode }) => {
  const [asking, set_asking] = useState(false);
  return (
    <>
      {children?.(asking)}
      {asking ? (
        <span className="confirm-row">
          <button type="button" className="outline" onClick={() => set_asking(false)}>
            Cancel
          </button>
          <button
            type="button"
            className="destructive"
            onClick={() => {
              set_asking(false);
              onConfirm();
            }}
          >
            {confirm}
          </button>
        </span>
      ) : (
        <button type="button" className="outline" onClick={() => set_asking(true)}>
          {ask}
        </button>
      )}
    </>
  );
};

// ---- appearance

const AppearanceTab = () => {
  const [hide_sidebar, set_hide_sidebar] = usePersistedState("qel.autoHideSidebarInBrowser", true);
  const [hide_panel, set_hide_panel] = usePersistedState("qel.autoHidePanelInBrowser", true);
  const [side, set_side] = usePersistedState<"left" | "right">("qel.panelSide", "right");
  const { theme, mode, setTheme, setMode } = useTheme();
  const system_dark = matchMedia("(prefers-color-scheme: dark)").matches;
  const bindings = useBindings();
  const dark_only = THEMES.find((t) => t.id === theme)?.darkOnly ?? false;
  const chord = (id: string) => hint_parts(bindings, [id])[0]?.join("+") ?? null;
  const zooms = ([["zoom.in", "In"], ["zoom.out", "Out"], ["zoom.reset", "Reset"]] as const).filter(([id]) => chord(id) !== null);
  return (
    <>
      <Row label="Theme" stacked description={chord("theme.next") ? `Cycle ${chord("theme.next")}` : undefined}>
        <div role="radiogroup" aria-label="Theme" className="theme-swatches">
          {THEMES.map((t) => (
            <button
              key={t.id}
              type="button"
              role="radio"
              aria-checked={t.id === theme}
              className="swatch theme-swatch"
              // the swatch takes that theme's colours in the mode it would show in
              data-theme={t.id}
              data-mode={resolve_mode(t.id, mode, system_dark)}
              onClick={() => setTheme(t.id)}
            >
              {t.label}
            </button>
          ))}
        </div>
      </Row>
      <Row label="Mode">
        {dark_only ? (
          <span className="muted">This theme is dark only.</span>
        ) : (
          <div role="radiogroup" aria-label="Mode" className="segmented">
            {(["system", "light", "dark"] as Mode[]).map((m) => (
              <button key={m} type="button" role="radio" aria-checked={m === mode} onClick={() => setMode(m)}>
                {m === "system" ? "System" : m === "light" ? "Light" : "Dark"}
              </button>
            ))}
          </div>
        )}
      </Row>
      {zooms.length > 0 && (
        <Row label="Zoom" description="Makes text and everything else larger or smaller.">
          {zooms.map(([id, label]) => (
            <span key={id} className="zoom-hint">
              {label} <kbd>{chord(id)}</kbd>
            </span>
          ))}
        </Row>
      )}
      <Row label="Auto-hide sidebar in Browser View">
        <Switch label="Auto-hide sidebar in Browser View" checked={hide_sidebar} onChange={set_hide_sidebar} />
      </Row>
      <Row label="Auto-hide side panel in Browser View">
        <Switch label="Auto-hide side panel in Browser View" checked={hide_panel} onChange={set_hide_panel} />
      </Row>
      <Row label="Panel side" description="Where the Changes and PR panel opens beside the chat.">
        <div role="radiogroup" aria-label="Panel side" className="segmented">
          {(["left", "right"] as const).map((v) => (
            <button key={v} type="button" role="radio" aria-checked={side === v} onClick={() => set_side(v)}>
              {v === "left" ? "Left" : "Right"}
            </button>
          ))}
        </div>
      </Row>
    </>
  );
};

// ---- transcription

const DOWNLOADS = create_store<Readonly<Record<string, { received: number; total: number }>>>({});
const STATUS = create_store<TranscriptionStatus | null>(null);
const read_status = () =>
  invoke("transcription_status", {})
    .then((s) => STATUS.set(s))
    .catch((error) => console.error("[transcription status]", error));
const drop_download = (id: string) =>
  DOWNLOADS.set((d) => {
    const next = { ...d };
    delete next[id];
    return next;
  });
// What went wrong with a model the last time (a download, a choice, a delete), shown on its card.
const FAILURES = create_store<Readonly<Record<string, string>>>({});
const set_failure = (id: string, text: string | null) =>
  FAILURES.set((f) => {
    const next = { ...f };
    if (text === null) delete next[id];
    else next[id] = text;
    return next;
  });

const UNAVAILABLE_LABEL: Readonly<Record<ModelUnavailable["kind"], string>> = {
  notSupported: "Not supported by this build",
  notDownloadable: "Not downloadable in this build",
};
const sentence = (text: string) => `${text.charAt(0).toUpperCase()}${text.slice(1)}${/[.!?]$/.test(text) ? "" : "."}`;

// under a megabyte the shared rule, whose "0 MB" would say nothing
const size_text = (bytes: number) => {
  const mb = bytes / 1e6;
  if (bytes < 1e6) return format_size(bytes);
  return mb < 1000 ? `${Math.round(mb)} MB` : `${(mb / 1000).toFixed(1)} GB`;
};

const TranscriptionTab = () => {
  const status = useStore(STATUS);
  const downloads = useStore(DOWNLOADS);
  const failures = useStore(FAILURES);
  useEffect(() => {
    void read_status();
    let off: (() => void) | null = null;
    let live = true;
    void listen<DownloadProgress>("transcription_download_progress", ({ payload: p }) => {
      if (p.error || p.cancelled || p.received >= p.total) {
        drop_download(p.modelId);
        if (p.error) set_failure(p.modelId, `Download failed: ${p.error}`);
        else if (!p.cancelled) void read_status();
        return;
      }
      DOWNLOADS.set((d) => ({ ...d, [p.modelId]: { received: p.received, total: p.total } }));
    }).then((u) => (live ? (off = u) : u()));
    return () => {
      live = false;
      off?.();
    };
  }, []);
  if (!status) return <p className="muted">Reading transcription settings…</p>;
  const after = (p: Promise<unknown>) => void p.catch((e) => console.error("[transcription]", e)).finally(read_status);
  const after_model = (id: string, what: string, p: Promise<unknown>) => {
    set_failure(id, null);
    void p.catch((e) => set_failure(id, `${what}: ${error_text(e)}`)).finally(read_status);
  };
  const download = (id: string) => {
    set_failure(id, null);
    DOWNLOADS.set((d) => ({ ...d, [id]: { received: 0, total: 0 } }));
    void invoke("download_transcription_model", { modelId: id })
      .catch((error) => {
        // the progress event may have said it already
        if (!FAILURES.get()[id]) set_failure(id, `Download failed: ${error_text(error)}`);
        drop_download(id);
      })
      .finally(read_status);
  };
  const devices = status.devices;
  const device = devices.some((d) => d.name === status.selectedDevice) ? status.selectedDevice! : null;
  return (
    <>
      <Row label="Model" description="Transcription runs on this computer. Audio never leaves it." stacked>
        <div role="radiogroup" aria-label="Transcription model" className="model-cards">
          {status.models.map((m) => {
            const installed = status.installed.includes(m.id);
            const selected = status.selectedModel === m.id;
            const progress = downloads[m.id];
            const pct = progress ? Math.round(progress.total > 0 ? (100 * progress.received) / progress.total : 0) : 0;
            const why = m.unavailable ?? null;
            // a model put in place by hand runs even when this build cannot download it
            const runnable = why?.kind !== "notSupported";
            const choose = () => installed && runnable && !selected && after_model(m.id, "Could not choose it", invoke("select_transcription_model", { modelId: m.id }));
            return (
              <div
                key={m.id}
                role="radio"
                aria-checked={selected}
                aria-disabled={!runnable || undefined}
                aria-label={m.name}
                tabIndex={0}
                className={`model-card${selected ? " selected" : ""}`}
                onClick={choose}
                onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && e.target === e.currentTarget && (e.preventDefault(), choose())}
              >
                <div className="model-head">
                  <span className="model-name">{m.name}</span>
                  {m.id === status.recommended && (!why || installed) && <span className="badge">Recommended</span>}
                  {selected && <Check size={14} aria-hidden />}
                  <span className="spacer" />
                  <span onClick={(e) => e.stopPropagation()}>
                    {progress ? (
                      <>
                        <span>{pct}%</span>
                        <button type="button" className="outline" aria-label={`Cancel downloading ${m.name}`} onClick={() => (drop_download(m.id), void invoke("cancel_transcription_download", { modelId: m.id }).catch((e) => console.error("could not cancel download", e)))}>
                          Cancel
                        </button>
                      </>
                    ) : installed ? (
                      <ConfirmDelete name={m.name} onConfirm={() => after_model(m.id, "Could not delete it", invoke("delete_transcription_model", { modelId: m.id }))} />
                    ) : why ? (
                      <span className="muted">{UNAVAILABLE_LABEL[why.kind]}</span>
                    ) : (
                      <button type="button" className="outline" aria-label={`Download ${m.name}`} onClick={() => download(m.id)}>
                        Download
                      </button>
                    )}
                  </span>
                </div>
                <div className="muted">{m.description}</div>
                {failures[m.id] && (
                  <div className="model-error" role="alert">
                    {failures[m.id]}
                  </div>
                )}
                {why && (!installed || !runnable) && <div className="muted model-unavailable">{sentence(why.reason)}</div>}
                <div className="muted">
                  {/^\d+ languages$/.test(m.languages) ? (
                    <a
                      href={model_page(m.repo)}
                      onClick={(e) => {
                        e.preventDefault();
                        e.stopPropagation();
                        void open_outside(model_page(m.repo));
                      }}
                    >
                      {m.languages}
                    </a>
                  ) : (
                    m.languages
                  )}{" "}
                  · {size_text(m.sizeBytes)}
                </div>
                <div className="model-meters">
                  {(
                    [
                      ["Speed", m.speed],
                      ["Accuracy", m.accuracy],
                    ] as const
                  ).map(([label, n]) => (
                    <span key={label} className="model-meter" title={`${label} ${n} of 100`}>
                      {label}
                      <span className="meter-track" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={n}>
                        <span style={{ width: `${Math.max(0, Math.min(100, n))}%` }} />
                      </span>
                    </span>
                  ))}
                </div>
                {progress && <progress max={100} value={pct} />}
              </div>
            );
          })}
        </div>
      </Row>
      <h2>Input</h2>
      <Row label="Microphone">
        {devices.length === 0 ? (
          <span className="muted">{status.devicesError ? sentence(status.devicesError) : "No microphone was found."}</span>
        ) : (
          <select aria-label="Microphone" value={device ?? ""} onChange={(e) => after(invoke("select_transcription_device", { device: e.target.value || null }))}>
            <option value="">System default</option>
            {devices.map((d) => (
              <option key={d.name} value={d.name}>
                {d.name}
              </option>
            ))}
          </select>
        )}
      </Row>
      <Row label="Mute while recording" description="Keeps whatever is playing out of the transcript. Unmuted automatically when recording stops.">
        <Switch label="Mute while recording" checked={status.muteWhileRecording} onChange={(mute) => after(invoke("set_transcription_mute", { mute }))} />
      </Row>
    </>
  );
};

const ConfirmDelete = ({ name, onConfirm }: { name: string; onConfirm: () => void }) => {
  const [asking, set_asking] = useState(false);
  return asking ? (
    <>
      <button
        type="button"
        className="destructive"
        onClick={() => {
          set_asking(false);
          onConfirm();
        }}
      >
        Confirm
      </button>
      <button type="button" className="icon-button" aria-label={`Keep ${name}`} onClick={() => set_asking(false)}>
        ×
      </button>
    </>
  ) : (
    <button type="button" className="outline" aria-label={`Delete ${name}`} onClick={() => set_asking(true)}>
      Delete
    </button>
  );
};

// ---- integrations

const FILES_TEXT = "Where a filename in the chat opens. Markdown opens in the panel instead, and the file manager selects a file rather than opening it.";
const NO_EDITOR_TEXT = "No editor Tolk knows about is installed, so filenames open in the file manager.";

const OpenFilesWith = () => {
  const apps = useStore(APPS);
  const [known, set_known] = useState(false);
  const [stored, set_stored] = useState(() => stored_app("files"));
  useEffect(() => {
    let live = true;
    void fetch_apps().then(() => live && set_known(true));
    return () => {
      live = false;
    };
  }, []);
  const list = offered("files", apps);
  const chosen = app_in_use("files", apps, stored);
  const disabled = known && !list.some((a) => a.kind === "editor");
  const icon = (a: { icon?: string | null }) => (a.icon ? <img src={a.icon} alt="" className="app-icon" /> : <AppWindow size={14} aria-hidden />);
  return (
    <Row label="Open files with" description={disabled ? NO_EDITOR_TEXT : FILES_TEXT}>
      <DropdownMenu.Root modal={false} onOpenChange={(o) => o && void fetch_apps()}>
        <DropdownMenu.Trigger asChild disabled={disabled}>
          <button type="button" className="outline open-files-with" aria-label="Open files with" disabled={disabled}>
            {chosen ? (
              <>
                {icon(chosen)}
                <span>{chosen.name}</span>
              </>
            ) : (
              <span>None</span>
            )}
            <ChevronDown size={12} aria-hidden />
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="menu" align="end" sideOffset={4}>
            {list.map((a, k) => (
              <Fragment key={a.path}>
                {k > 0 && list[k - 1].kind !== a.kind && <DropdownMenu.Separator className="menu-separator dotted" />}
                <DropdownMenu.CheckboxItem
                  className="menu-item"
                  checked={a.path === chosen?.path}
                  onSelect={() => {
                    store_app("files", a.path);
                    set_stored(a.path);
                  }}
                >
                  {icon(a)}
                  <span>{a.name}</span>
                  {a.path === chosen?.path && <Check size={12} className="check" aria-hidden />}
                </DropdownMenu.CheckboxItem>
              </Fragment>
            ))}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </Row>
  );
};

const browser_control = (status: ChromiumStatus, asking: boolean, set_asking: (v: boolean) => void, download: () => void, remove: () => void): ReactNode => {
  switch (status.state) {
    case "downloading":
      return <span>{download_percent(status.received, status.total)}%</span>;
    case "extracting":
      return <LoaderCircle size={14} className="spin" aria-label="Unpacking" />;
    case "ready":
      // the system's WebKitGTK is no download of Tolk's: there is nothing to remove
      if (status.engine !== "Chromium") return null;
      return asking ? (
        <span className="confirm-row">
          <button type="button" className="outline" onClick={() => set_asking(false)}>
            Cancel
          </button>
          <button
            type="button"
            className="destructive"
            onClick={() => {
              set_asking(false);
              remove();
            }}
          >
            Remove
          </button>
        </span>
      ) : (
        <button type="button" className="outline" onClick={() => set_asking(true)}>
          Remove
        </button>
      );
    case "absent":
    case "failed":
      return (
        <button type="button" className="outline" onClick={download}>
          {status.state === "failed" ? "Retry" : "Download"}
        </button>
      );
  }
};

const BrowserEngine = () => {
  const status = useChromiumStatus();
  const [asking, set_asking] = useState(false);
  const [failure, set_failure] = useState<string | null>(null);
  if (!status) return null;
  const download = () => {
    set_failure(null);
    void invoke("chromium_download", {}).catch((e) => console.error("[chromium download]", e));
  };
  const remove = () => {
    set_failure(null);
    void invoke("chromium_remove", {}).catch((e) => set_failure(error_text(e)));
  };
  // nothing downloads the engine at start here, so the removal's question promises no new download
  const description = failure ? <span className="error">{failure}</span> : status_text(status);
  return (
    <Row label="Browser" description={description}>
      {browser_control(status, asking, set_asking, download, remove)}
    </Row>
  );
};

const IntegrationsTab = () => {
  const { integrations, disconnect, error, loadError } = useIntegrations();
  const linear = integrations?.linear;
  return (
    <>
      <OpenFilesWith />
      <BrowserEngine />
      {linear && (
        <Confirm ask="Disconnect" confirm="Disconnect" onConfirm={() => void disconnect()}>
          {(asking) => (
            <Row
              label="Issue tracker"
              description={
                <>
                  {asking ? "Tolk will forget the key. Sessions keep the issues they are tagged with." : `${linear.orgName}, as ${linear.userName}`}
                  {error && <div className="error">{error}</div>}
                </>
              }
            />
          )}
        </Confirm>
      )}
      {!linear && loadError && (
        <p className="error">{loadError}</p>
      )}
      {!linear && !loadError && <p className="muted">Connect an issue tracker on the Issues page.</p>}
    </>
  );
};

// ---- shortcuts

const GROUPS: readonly Group[] = ["General", "Sessions", "Panels and views", "Composer", "Notifications"];

const useBindings = () => {
  const [bindings, set] = useState(get_bindings);
  useEffect(() => subscribe_bindings(() => set(get_bindings())), []);
  return bindings;
};

const ShortcutsTab = () => {
  const bindings = useBindings();
  return (
    <>
      {Object.keys(bindings).length > 0 && (
        <button type="button" className="outline" onClick={() => set_bindings({})}>
          Reset all to defaults
        </button>
      )}
      {GROUPS.map((g) => (
        <div key={g} className="shortcut-group">
          <h2>{g}</h2>
          {SHORTCUTS.filter((s) => s.group === g).map((s) => (
            <ShortcutRow key={s.id} id={s.id} label={s.label} />
          ))}
        </div>
      ))}
    </>
  );
};

const ShortcutRow = ({ id, label }: { id: string; label: string }) => {
  const bindings = useBindings();
  const [capturing, set_capturing] = useState(false);
  const [message, set_message] = useState<string | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const hint = hint_parts(bindings, [id]);
  const unbound = hint.length === 0;
  const stop = () => {
    set_capturing(false);
    set_shortcuts_suspended(false);
  };
  return (
    <div className="settings-row shortcut-row">
      <div className="settings-row-label">{label}</div>
      <div className="settings-row-control">
        {id in bindings && (
          <button
            type="button"
            className="icon-button"
            aria-label="Reset to default"
            title="Reset to default"
            onClick={() => {
              const r = reset_row(get_bindings(), id);
              if (r.bindings) set_bindings(r.bindings);
              set_message(r.message);
            }}
          >
            <RotateCcw size={12} aria-hidden />
          </button>
        )}
        <button
          ref={button}
          type="button"
          className={`chord-button${capturing ? " capturing" : ""}`}
          aria-label={capturing ? `Press keys for ${label}` : `Change shortcut for ${label}`}
          onClick={() => {
            button.current?.focus();
            set_message(null);
            set_capturing(true);
            set_shortcuts_suspended(true);
          }}
          onBlur={stop}
          onKeyDown={(e) => {
            if (!capturing) return;
            // while capturing every press belongs to the editor
            e.preventDefault();
            e.stopPropagation();
            e.nativeEvent.stopImmediatePropagation();
            const r = capture_press(get_bindings(), id, e);
            if (r.bindings) set_bindings(r.bindings);
            set_message(r.message);
            if (r.done) stop();
          }}
        >
          {capturing ? (unbound ? "Press keys…" : "Press keys, ⌫ to remove") : unbound ? "Not set" : hint.map((p) => p.map((k) => <kbd key={k}>{k}</kbd>))}
        </button>
      </div>
      {message && (
        <div className="error shortcut-message" role="alert">
          {message}
        </div>
      )}
    </div>
  );
};

// ---- about

const BetaSwitch = ({ channel }: { channel: "stable" | "beta" }) => {
  const [asking, set_asking] = useState(false);
  return asking ? (
    <span className="confirm-row">
      <button type="button" className="outline" onClick={() => set_asking(false)}>
        Cancel
      </button>
      <button
        type="button"
        className="primary"
        onClick={() => {
          set_asking(false);
          setUpdateChannel(channel === "stable" ? "beta" : "stable");
        }}
      >
        Confirm
      </button>
    </span>
  ) : (
    <button type="button" className="outline" onClick={() => set_asking(true)}>
      {channel === "stable" ? "Turn on" : "Turn off"}
    </button>
  );
};

const SETTINGS_READ = create_store<SettingsView | null>(null);

const ANALYTICS_TEXT = "Counts launches, which features get used, and where errors happen, under a random id. Your prompts, code and conversations are never collected.";
// the switch cannot send anything where the build names no service, whatever the stored choice
const UNAVAILABLE_TEXT = "Unavailable in this build: it names no analytics service, so nothing is sent.";

const AboutTab = () => {
  const settings = useStore(SETTINGS_READ);
  useEffect(() => {
    if (settings) return;
    invoke("get_settings", {})
      .then((s) => SETTINGS_READ.set(s))
      .catch((error) => console.error("[settings read]", error));
  }, [settings]);
  const locked = settings?.analyticsLocked ?? false;
  const unavailable = settings !== null && !settings.analyticsAvailable;
  const updates = useStore(UPDATES);
  const status = updates.status;
  const update_label =
    status?.state === "ready"
      ? `Restart to update (v${status.version})`
      : status?.state === "downloading"
        ? `Downloading${status.percent === null ? "…" : ` ${Math.round(status.percent)}%`}`
        : updates.manual === "checking"
          ? "Checking…"
          : updates.manual === "up_to_date"
            ? "Up to date"
            : updates.manual === "failed"
              ? "Couldn't check"
              : "Check for updates";
  const blocked = status?.state === "ready" && install_blocked();
  const failure =
    updates.manual === "install_failed" || updates.manual === "relaunch_failed"
      ? FAILED_TEXT[updates.manual]
      : updates.packaged !== null
        ? updates.packaged
        : updates.failure?.from === "page"
          ? <span className="error">{check_failed_text(updates.failure.reason)}</span>
          : undefined;
  return (
    <>
      {updates.served && (
        <>
          <Row label="Updates" description={failure}>
            <button
              type="button"
              className="outline"
              disabled={updates.manual === "checking" || status?.state === "downloading" || updates.packaged !== null}
              title={blocked ? "Waiting for the running turn to finish." : undefined}
              onClick={() => (status?.state === "ready" ? !blocked && void installUpdate() : void checkForUpdate("user"))}
            >
              {update_label}
            </button>
          </Row>
          <Row label="Beta updates" description="Get new versions early, before they're fully tested.">
            <BetaSwitch channel={updates.channel} />
          </Row>
        </>
      )}
      <Row
        label="Share basic analytics"
        description={locked ? "Turned off for this run by TOLK_NO_ANALYTICS." : unavailable ? UNAVAILABLE_TEXT : ANALYTICS_TEXT}
      >
        <Switch
          label="Share basic analytics"
          checked={(settings?.analyticsEnabled ?? false) && !unavailable}
          disabled={!settings || locked || unavailable}
          onChange={(enabled) =>
            void invoke("set_analytics_enabled", { enabled })
              .then((s) => {
                SETTINGS_READ.set(s);
                void startAnalytics();
              })
              .catch((error) => console.error("[settings write]", error))
          }
        />
      </Row>
      <LinkSection title="Support" text={SUPPORT.text} links={SUPPORT.links} />
      <LinkSection title="Feedback" text={FEEDBACK.text} links={FEEDBACK.links} />
      <p className="muted credits">{CREDITS}</p>
    </>
  );
};

const LinkSection = ({ title, text, links }: { title: string; text: string; links: readonly { label: string; url: string }[] }) => (
  <>
    <h2>{title}</h2>
    <Row label={text}>
      {links.map((l) => (
        <button key={l.url} type="button" className="outline" onClick={() => void open_outside(l.url)}>
          {l.label}
        </button>
      ))}
    </Row>
  </>
);
