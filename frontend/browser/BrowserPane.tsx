// The session's browser chrome: tab strip, navigation bar, device bar, and a
// content area the back end's native view is laid over (the page itself is
// never drawn here). In the right panel ("panel") or filling the centre ("full").
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { ArrowLeft, ArrowRight, Camera, Code, ExternalLink, Globe, Maximize2, Minimize2, Monitor, Plus, RotateCw, Square, X } from "lucide-react";
import { open_outside } from "../chat/links";
import { invoke, useRefused } from "../core/commands";
import { read_pref, useStore } from "../core/store";
import { LAYOUT, view_of } from "../shell/layout-state";
import type { SlotProps } from "../shell/slot-props";
import { read_zoom, ZOOM_KEY } from "../shell/zoom";
import {
  DEVICE_PRESETS,
  download_percent,
  normalize_address,
  read_side,
  status_busy,
  status_text,
  tab_label,
  tab_tooltip,
  type BrowserTab,
  type LocalServer,
  type Viewport,
} from "./browser-rules";
import {
  activateTab,
  closeTab,
  deleteDevice,
  moveTab,
  navigate,
  openDevtools,
  openUrl,
  saveDevice,
  setPendingNewTab,
  setResponsive,
  setViewport,
  useBrowserState,
  useTabs,
} from "./browser-state";
import { covered, install_placement, PRIORITY_FULL, PRIORITY_PANEL, register, useFrozenScreenshot } from "./placement";
import "./browser.css";

export type BrowserPaneProps = SlotProps &
  Readonly<{
    mode?: "panel" | "full";
    /** panel mode: switch the session to the full view */
    onExpand?: () => void;
    /** full mode: back to the chat, with the panel open on the Browser tab */
    onCollapse?: () => void;
  }>;

// A local server list this fresh is good enough while the empty state shows.
const LOCAL_SERVERS_EVERY_MS = 5000;

export const BrowserPane = (props: BrowserPaneProps) => {
  const refused = useRefused();
  // Until the back end serves the browser, the pane is not offered at all.
  if (refused.has("browser_tabs") || refused.has("browser_open")) return null;
  return <Pane {...props} />;
};

const Pane = ({ sessionId, active, mode = "panel", onExpand, onCollapse }: BrowserPaneProps) => {
  const tabs = useTabs(sessionId);
  const state = useBrowserState();
  const layout = useStore(LAYOUT);
  const full_open = mode === "panel" && view_of(layout, sessionId) === "browser";
  const recording = state.recording.has(sessionId);
  const pending = state.pending_new_tab.has(sessionId);
  const active_tab = tabs.find((t) => t.active) ?? null;
  const viewport = state.viewports[sessionId] ?? null;
  const responsive = state.responsive.has(sessionId) || viewport?.preset === "responsive";
  const frozen = useFrozenScreenshot(sessionId);
  const open_error = state.open_errors[sessionId] ?? "";

  const content_ref = useRef<HTMLDivElement>(null);
  const frame_ref = useRef<HTMLDivElement>(null);
  const instance = useRef({});
  const [area, set_area] = useState({ width: 0, height: 0 });
  useEffect(install_placement, []);

  const showing = active && active_tab !== null && !full_open;
  useLayoutEffect(() => {
    const me = instance.current;
    if (!showing) {
      register(me, null);
      return;
    }
    let placed = "";
    const place = () => {
      const el = frame_ref.current ?? content_ref.current;
      if (!el) return;
      const r = el.getBoundingClientRect();
      const content = content_ref.current?.getBoundingClientRect();
      if (content) set_area({ width: content.width, height: content.height });
      const rect = { x: r.left, y: r.top, width: r.width, height: r.height };
      const hidden = covered(el, rect);
      // Asked each frame while the window changes: only a change is sent on.
      const key = hidden ? "covered" : JSON.stringify(rect);
      if (key === placed) return;
      placed = key;
      register(me, hidden ? null : { priority: mode === "full" ? PRIORITY_FULL : PRIORITY_PANEL, sessionId, rect });
    };
    place();
    // Another view drawn over the pane changes no size here: any change of
    // the page is looked at once per frame.
    let frame = 0;
    const later = () => {
      if (frame === 0) frame = requestAnimationFrame(() => ((frame = 0), place()));
    };
    const drawn = new MutationObserver(later);
    drawn.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["class", "style", "hidden"] });
    // Anything beside an ancestor can push the content area around without
    // resizing it: watch every sibling up to the body, too.
    const observer = new ResizeObserver(place);
    const watched: Element[] = [frame_ref.current, content_ref.current].filter((el): el is HTMLDivElement => el !== null);
    for (let el: HTMLElement | null = content_ref.current; el && el !== document.body; el = el.parentElement)
      for (const sibling of el.parentElement?.children ?? []) watched.push(sibling);
    for (const el of watched) observer.observe(el);
    window.addEventListener("resize", place);
    return () => {
      observer.disconnect();
      drawn.disconnect();
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", place);
      register(me, null);
    };
  }, [showing, sessionId, mode, viewport?.width, viewport?.height, responsive]);

  if (full_open)
    return (
      <div className="browser-pane browser-moved" data-testid="browser-pane">
        <p>Open in the full view.</p>
        <button type="button" onClick={onCollapse ?? (() => LAYOUT.set((s) => ({ ...s, views: { ...s.views, [sessionId]: "chat" } })))}>
          Bring it back here
        </button>
      </div>
    );

  const zoom = read_zoom(read_pref<unknown>(ZOOM_KEY, 1));
  return (
    <div className="browser-pane" data-testid="browser-pane">
      {(tabs.length > 0 || pending) && <TabStrip sessionId={sessionId} tabs={tabs} pending={pending} recording={recording} />}
      <NavBar
        sessionId={sessionId}
        tab={pending ? null : active_tab}
        pending={pending}
        mode={mode}
        onExpand={onExpand}
        onCollapse={onCollapse}
        sizeActive={viewport !== null || responsive}
        viewport={viewport}
        devicesSaved={state.devices}
      />
      {open_error !== "" && <div className="browser-open-error" role="alert">{open_error}</div>}
      {(responsive || viewport) && active_tab && (
        <DeviceBar sessionId={sessionId} viewport={viewport} responsive={responsive} area={{ width: area.width * zoom, height: area.height * zoom }} />
      )}
      <div className={viewport ? "browser-content browser-framed" : "browser-content"} ref={content_ref}>
        {active_tab === null ? (
          <EmptyState sessionId={sessionId} active={active} />
        ) : viewport ? (
          <div
            className="browser-frame"
            ref={frame_ref}
            style={{ width: Math.min(viewport.width / zoom, area.width || Infinity), height: Math.min(viewport.height / zoom, area.height || Infinity) }}
          >
            {frozen && <img className="browser-frozen" src={frozen} alt="" />}
          </div>
        ) : (
          frozen && <img className="browser-frozen" src={frozen} alt="" />
        )}
        {recording && active_tab && <RecordingOverlay />}
      </div>
    </div>
  );
};

const TabStrip = ({ sessionId, tabs, pending, recording }: { sessionId: string; tabs: readonly BrowserTab[]; pending: boolean; recording: boolean }) => {
  const dragged = useRef<number | null>(null);
  return (
    <div className={recording ? "browser-tabs browser-locked" : "browser-tabs"} role="tablist">
      {tabs.map((tab, index) => (
        <div
          key={tab.id}
          role="tab"
          aria-selected={tab.active && !pending}
          className={tab.active && !pending ? "browser-tab active" : "browser-tab"}
          title={tab_tooltip(tab)}
          draggable={!recording}
          onDragStart={() => (dragged.current = tab.id)}
          onDragOver={(e) => e.preventDefault()}
          onDrop={() => {
            if (dragged.current !== null && dragged.current !== tab.id) moveTab(sessionId, dragged.current, index);
            dragged.current = null;
          }}
          onClick={() => {
            if (recording) return;
            if (pending) setPendingNewTab(sessionId, false);
            if (!tab.active) activateTab(sessionId, tab.id);
          }}
        >
          <Favicon tab={tab} />
          <span className="browser-tab-label">{tab_label(tab)}</span>
          {!recording && (
            <button
              type="button"
              className="browser-tab-close"
              aria-label="Close tab"
              title="Close tab"
              onClick={(e) => {
                e.stopPropagation();
                closeTab(sessionId, tab.id);
              }}
            >
              <X size={12} />
            </button>
          )}
        </div>
      ))}
      {pending && (
        <div role="tab" aria-selected className="browser-tab active">
          <Globe size={14} />
          <span className="browser-tab-label">New tab</span>
          <button type="button" className="browser-tab-close" aria-label="Close tab" title="Close tab" onClick={() => setPendingNewTab(sessionId, false)}>
            <X size={12} />
          </button>
        </div>
      )}
      <button
        type="button"
        className="browser-icon"
        aria-label="New tab"
        title="New tab"
        disabled={pending || recording}
        onClick={() => setPendingNewTab(sessionId, true)}
      >
        <Plus size={14} />
      </button>
    </div>
  );
};

const Favicon = ({ tab }: { tab: BrowserTab }) => {
  const [broken, set_broken] = useState(false);
  if (tab.favicon === "" || broken || tab.error) return <Globe size={14} />;
  return <img className="browser-favicon" src={tab.favicon} alt="" onError={() => set_broken(true)} />;
};

type NavProps = {
  sessionId: string;
  tab: BrowserTab | null;
  pending: boolean;
  mode: "panel" | "full";
  onExpand?: () => void;
  onCollapse?: () => void;
  sizeActive: boolean;
  viewport: Viewport | null;
  devicesSaved: readonly { id: string; label: string; width: number; height: number }[];
};

const NavBar = ({ sessionId, tab, pending, mode, onExpand, onCollapse, sizeActive, viewport, devicesSaved }: NavProps) => {
  const [typed, set_typed] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (pending) {
      set_typed("");
      field.current?.focus();
    }
  }, [pending]);
  const none = tab === null;
  const submit = () => {
    const url = normalize_address(typed ?? "");
    set_typed(null);
    field.current?.blur();
    if (url === null) return;
    openUrl(sessionId, url, none).catch(() => {});
  };
  const reload = (e: MouseEvent) => {
    if (!tab) return;
    if (tab.loading) navigate(sessionId, "stop");
    else navigate(sessionId, e.shiftKey ? "hard_reload" : "reload");
  };
  const choose_size = (value: string) => {
    if (value === "default") setViewport(sessionId, null);
    else if (value === "responsive") setResponsive(sessionId);
    else {
      const d = [...DEVICE_PRESETS, ...devicesSaved].find((x) => x.id === value);
      if (d) setViewport(sessionId, { preset: d.id, width: d.width, height: d.height });
    }
  };
  return (
    <div className="browser-nav">
      <button type="button" className="browser-icon" aria-label="Back" title="Back" disabled={none || !tab.canGoBack} onClick={() => navigate(sessionId, "back")}>
        <ArrowLeft size={14} />
      </button>
      <button type="button" className="browser-icon" aria-label="Forward" title="Forward" disabled={none || !tab.canGoForward} onClick={() => navigate(sessionId, "forward")}>
        <ArrowRight size={14} />
      </button>
      <button
        type="button"
        className="browser-icon"
        aria-label={tab?.loading ? "Stop" : "Reload"}
        title={tab?.loading ? "Stop" : "Reload · ⇧ for hard reload"}
        disabled={none}
        onClick={reload}
      >
        {tab?.loading ? <Square size={14} /> : <RotateCw size={14} />}
      </button>
      <form
        className="browser-address"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <input
          ref={field}
          aria-label="Address"
          placeholder="Search or enter a URL"
          spellCheck={false}
          autoCapitalize="off"
          autoCorrect="off"
          value={typed ?? tab?.url ?? ""}
          onChange={(e) => set_typed(e.target.value)}
          onFocus={(e) => e.target.select()}
          onBlur={() => set_typed(null)}
        />
      </form>
      <label className={sizeActive ? "browser-size active" : "browser-size"} title="Device size">
        <Monitor size={14} />
        <select
          aria-label="Device size"
          disabled={none}
          value={viewport ? viewport.preset : sizeActive ? "responsive" : "default"}
          onChange={(e) => choose_size(e.target.value)}
        >
          <option value="default">Default</option>
          <option value="responsive">Responsive</option>
          {DEVICE_PRESETS.map((d) => (
            <option key={d.id} value={d.id}>
              {d.label}
            </option>
          ))}
          {devicesSaved.length > 0 && (
            <option disabled value="saved">
              Saved
            </option>
          )}
          {devicesSaved.map((d) => (
            <option key={d.id} value={d.id}>
              {d.label}
            </option>
          ))}
        </select>
      </label>
      <button type="button" className="browser-icon" aria-label="Developer tools" title="Developer tools (Ctrl+Alt+I)" disabled={none} onClick={() => openDevtools(sessionId)}>
        <Code size={14} />
      </button>
      <button type="button" className="browser-icon" aria-label="Open in system browser" title="Open in system browser" disabled={none} onClick={() => tab && void open_outside(tab.url)}>
        <ExternalLink size={14} />
      </button>
      {mode === "panel" ? (
        <button type="button" className="browser-icon" aria-label="Open full view" title="Open full view" onClick={onExpand}>
          <Maximize2 size={14} />
        </button>
      ) : (
        <button type="button" className="browser-icon" aria-label="Back to the panel" title="Back to the panel" onClick={onCollapse}>
          <Minimize2 size={14} />
        </button>
      )}
    </div>
  );
};

const DeviceBar = ({ sessionId, viewport, responsive, area }: { sessionId: string; viewport: Viewport | null; responsive: boolean; area: { width: number; height: number } }) => {
  const state = useBrowserState();
  const width = viewport?.width ?? Math.round(area.width);
  const height = viewport?.height ?? Math.round(area.height);
  const [w, set_w] = useState(String(width));
  const [h, set_h] = useState(String(height));
  const [name, set_name] = useState("");
  const [asking, set_asking] = useState(false);
  useEffect(() => {
    set_w(String(width));
    set_h(String(height));
  }, [width, height]);
  const apply = () => {
    const nw = read_side(w, width);
    const nh = read_side(h, height);
    set_w(String(nw));
    set_h(String(nh));
    if (nw !== width || nh !== height || !viewport) setViewport(sessionId, { preset: "responsive", width: nw, height: nh });
    if (!viewport || viewport.preset === "responsive") setResponsive(sessionId);
  };
  const on_enter = (f: () => void) => (e: KeyboardEvent) => {
    if (e.key === "Enter") f();
  };
  const save = () => {
    const device = saveDevice(name, read_side(w, width), read_side(h, height));
    setViewport(sessionId, { preset: device.id, width: device.width, height: device.height });
    set_name("");
  };
  if (responsive)
    return (
      <div className="browser-device">
        <input aria-label="Width" value={w} onChange={(e) => set_w(e.target.value)} onBlur={apply} onKeyDown={on_enter(apply)} />
        <span>×</span>
        <input aria-label="Height" value={h} onChange={(e) => set_h(e.target.value)} onBlur={apply} onKeyDown={on_enter(apply)} />
        <input aria-label="Name (optional)" placeholder="Name (optional)" value={name} onChange={(e) => set_name(e.target.value)} onKeyDown={on_enter(save)} />
        <button type="button" onClick={save}>
          Save
        </button>
        <button type="button" onClick={() => setViewport(sessionId, null)}>
          Close
        </button>
      </div>
    );
  if (!viewport) return null;
  const saved = state.devices.find((d) => d.id === viewport.preset);
  const label = saved?.label ?? DEVICE_PRESETS.find((d) => d.id === viewport.preset)?.label ?? "";
  return (
    <div className="browser-device">
      <span>
        {label} {viewport.width} × {viewport.height}
      </span>
      <button type="button" onClick={() => setViewport(sessionId, { ...viewport, width: viewport.height, height: viewport.width })}>
        Rotate
      </button>
      {saved &&
        (asking ? (
          <>
            <span>Delete “{saved.label}”?</span>
            <button type="button" onClick={() => deleteDevice(saved.id)}>
              Delete
            </button>
            <button type="button" onClick={() => set_asking(false)}>
              Cancel
            </button>
          </>
        ) : (
          <button type="button" onClick={() => set_asking(true)}>
            Delete this size
          </button>
        ))}
      <button type="button" onClick={() => setViewport(sessionId, null)}>
        Close
      </button>
    </div>
  );
};

const EmptyState = ({ sessionId, active }: { sessionId: string; active: boolean }) => {
  const status = useBrowserState().chromium;
  const [servers, set_servers] = useState<readonly LocalServer[]>([]);
  const ready = status === null || status.state === "ready";
  useEffect(() => {
    if (!active || !ready) return;
    let cancelled = false;
    const ask = () => {
      if (!document.hasFocus()) return;
      invoke("list_local_servers", { sessionId }).then(
        (list) => !cancelled && set_servers(list),
        () => {},
      );
    };
    ask();
    const timer = setInterval(ask, LOCAL_SERVERS_EVERY_MS);
    return () => {
      cancelled = true;
      clearInterval(timer);
    };
  }, [sessionId, active, ready]);
  if (status !== null && status.state !== "ready")
    return (
      <div className="browser-empty">
        <p>{status_text(status)}</p>
        {status.state === "downloading" && (
          <div className="browser-progress" role="progressbar">
            <div style={{ width: `${download_percent(status.received, status.total)}%` }} />
          </div>
        )}
        {!status_busy(status) && (
          <button type="button" onClick={() => void invoke("chromium_download", {}).catch(() => {})}>
            {status.state === "failed" ? "Retry" : "Download Chromium"}
          </button>
        )}
      </div>
    );
  return (
    <div className="browser-empty">
      {servers.length > 0 && (
        <section>
          <h3>Running locally</h3>
          <ul>
            {servers.map((s) => (
              <li key={s.port}>
                <button type="button" onClick={() => openUrl(sessionId, `http://localhost:${s.port}`, true).catch(() => {})}>
                  localhost:{s.port} <span>{s.process}</span> {s.mine && <em>this session</em>}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      <p>Search or enter a URL above, or open a link from the chat.</p>
    </div>
  );
};

const RecordingOverlay = () => {
  const [started] = useState(() => Date.now());
  const [now, set_now] = useState(started);
  useEffect(() => {
    const timer = setInterval(() => set_now(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const seconds = Math.floor((now - started) / 1000);
  return (
    <div className="browser-recording" role="status">
      <Camera size={16} className="browser-blink" />
      <span>Recording in progress</span>
      <span>
        {Math.floor(seconds / 60)}:{String(seconds % 60).padStart(2, "0")}
      </span>
      <p>Live view is paused until recording stops.</p>
    </div>
  );
};
