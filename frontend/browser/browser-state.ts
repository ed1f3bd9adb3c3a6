// The page-wide browser store: each session's tabs as the back end announces
// them, open errors, pending new tabs, recording and capture, the engine's
// status, viewports and saved device sizes.
import { useEffect, useRef } from "react";
import { listen } from "../core/bridge";
import { invoke } from "../core/commands";
import { create_emitter, create_store, read_pref, useStore, write_pref } from "../core/store";
import type { BrowserTab, ChromiumStatus, Device, PickedElement, Viewport } from "./browser-rules";
import { device_label } from "./browser-rules";

export const DEVICES_KEY = "qel.browserDevices";

type State = Readonly<{
  tabs: Readonly<Record<string, readonly BrowserTab[]>>;
  open_errors: Readonly<Record<string, string>>;
  pending_new_tab: ReadonlySet<string>;
  recording: ReadonlySet<string>;
  shooting: ReadonlySet<string>;
  last_shot: number;
  chromium: ChromiumStatus | null;
  viewports: Readonly<Record<string, Viewport>>;
  responsive: ReadonlySet<string>;
  devices: readonly Device[];
}>;

const read_devices = (): Device[] => {
  const raw = read_pref<unknown>(DEVICES_KEY, []);
  if (!Array.isArray(raw)) return [];
  return raw.filter(
    (d): d is Device =>
      typeof d === "object" && d !== null && typeof d.id === "string" && typeof d.label === "string" && typeof d.width === "number" && typeof d.height === "number",
  );
};

const STATE = create_store<State>({
  tabs: {},
  open_errors: {},
  pending_new_tab: new Set(),
  recording: new Set(),
  shooting: new Set(),
  last_shot: 0,
  chromium: null,
  viewports: {},
  responsive: new Set(),
  devices: read_devices(),
});

/** Fires on every capture event, for the placement controller. */
export const CAPTURE_CHANGED = create_emitter();

const with_member = (set: ReadonlySet<string>, key: string, on: boolean): ReadonlySet<string> => {
  if (set.has(key) === on) return set;
  const next = new Set(set);
  if (on) next.add(key);
  else next.delete(key);
  return next;
};
const without_key = <T>(record: Readonly<Record<string, T>>, key: string): Readonly<Record<string, T>> => {
  if (!(key in record)) return record;
  const next = { ...record };
  delete next[key];
  return next;
};

export const browser_state = () => STATE.get();

// Sessions whose tabs were asked for or announced: asked at most once each.
const requested = new Set<string>();
let installed = false;
/** Called with the session and the shot when a capture starts while the view is not on screen. */
let on_capture_started: (session_id: string, shot: number) => void = () => {};
export const set_capture_hook = (hook: (session_id: string, shot: number) => void) => {
  on_capture_started = hook;
};

export type { PickedElement };

/** The layout appends a picked element to the session's draft; null when the pick was cancelled. */
let on_pick: (session_id: string, element: PickedElement | null) => void = () => {};
export const set_pick_handler = (handler: (session_id: string, element: PickedElement | null) => void) => {
  on_pick = handler;
};

type TabsEvent = { sessionId: string; tabs: BrowserTab[] };
type PickEvent = { sessionId: string; element: PickedElement | null };
type KeyEvent = { key: string; code: string; shift: boolean; alt: boolean; ctrl: boolean };
type ShootingEvent = { sessionId: string; shooting: boolean; shot: number };
type RecordingEvent = { sessionId: string; recording: boolean };

const store_tabs = (session_id: string, tabs: readonly BrowserTab[]) =>
  STATE.set((s) => {
    const longer = tabs.length > (s.tabs[session_id]?.length ?? 0);
    return {
      ...s,
      tabs: { ...s.tabs, [session_id]: tabs },
      pending_new_tab: longer ? with_member(s.pending_new_tab, session_id, false) : s.pending_new_tab,
      open_errors: longer ? without_key(s.open_errors, session_id) : s.open_errors,
    };
  });

const install = () => {
  if (installed) return;
  installed = true;
  void listen<TabsEvent>("browser_tabs", ({ payload }) => {
    requested.add(payload.sessionId);
    store_tabs(payload.sessionId, payload.tabs);
  });
  void listen<ShootingEvent>("browser_shooting", ({ payload }) => {
    STATE.set((s) => ({ ...s, shooting: with_member(s.shooting, payload.sessionId, payload.shooting), last_shot: payload.shot }));
    if (payload.shooting) on_capture_started(payload.sessionId, payload.shot);
    CAPTURE_CHANGED.emit();
  });
  void listen<PickEvent>("browser_pick", ({ payload }) => on_pick(payload.sessionId, payload.element));
  // A key the native view took: the page's shortcuts see it as a Command chord.
  void listen<KeyEvent>("cef_key", ({ payload }) => {
    window.dispatchEvent(
      new KeyboardEvent("keydown", { key: payload.key, code: payload.code, shiftKey: payload.shift, altKey: payload.alt, ctrlKey: payload.ctrl, metaKey: true, bubbles: true }),
    );
  });
  void listen<RecordingEvent>("browser_recording", ({ payload }) => {
    STATE.set((s) => ({ ...s, recording: with_member(s.recording, payload.sessionId, payload.recording) }));
  });
  // The listener first, then the question: an event that arrives while the
  // answer travels is newer than the answer.
  let events_seen = 0;
  void listen<ChromiumStatus>("chromium_status", ({ payload }) => {
    events_seen += 1;
    STATE.set((s) => ({ ...s, chromium: payload }));
  });
  const seen_before = events_seen;
  invoke("chromium_status", {}).then(
    (status) => {
      if (events_seen === seen_before) STATE.set((s) => ({ ...s, chromium: status }));
    },
    () => {},
  );
};

const EMPTY: readonly BrowserTab[] = [];

const request_tabs = (session_id: string) => {
  install();
  if (requested.has(session_id)) return;
  requested.add(session_id);
  invoke("browser_tabs", { sessionId: session_id }).then(
    (tabs) => {
      // an event may have brought newer tabs meanwhile
      if (!(session_id in STATE.get().tabs)) store_tabs(session_id, tabs);
    },
    () => requested.delete(session_id),
  );
};

/** The session's tabs; the first use asks the back end once. */
export const useTabs = (session_id: string): readonly BrowserTab[] => {
  const state = useStore(STATE);
  useEffect(() => request_tabs(session_id), [session_id]);
  return state.tabs[session_id] ?? EMPTY;
};

/**
 * Calls `on_first` when the session's tab list, known to be empty, gets tabs.
 * A list first learnt with tabs in it (a session selected again) does not count.
 */
export const useFirstTabs = (session_id: string | null, on_first: (session_id: string) => void) => {
  const handler = useRef(on_first);
  handler.current = on_first;
  useEffect(() => {
    if (session_id === null) return;
    request_tabs(session_id);
    let before = STATE.get().tabs[session_id];
    return STATE.subscribe(() => {
      const now = STATE.get().tabs[session_id];
      if (now === before) return;
      const first = before !== undefined && before.length === 0 && now !== undefined && now.length > 0;
      before = now;
      if (first) handler.current(session_id);
    });
  }, [session_id]);
};

export const useBrowserState = () => {
  useEffect(install, []);
  return useStore(STATE);
};

export const useChromiumStatus = () => useBrowserState().chromium;
export const useRecording = (session_id: string) => useBrowserState().recording.has(session_id);

export const openUrl = async (session_id: string, url: string, new_tab: boolean) => {
  STATE.set((s) => ({ ...s, open_errors: without_key(s.open_errors, session_id) }));
  try {
    await invoke("browser_open", { sessionId: session_id, url, newTab: new_tab });
  } catch (error) {
    const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
    STATE.set((s) => ({ ...s, open_errors: { ...s.open_errors, [session_id]: text } }));
    throw error;
  }
};

export const clearOpenError = (session_id: string) => STATE.set((s) => ({ ...s, open_errors: without_key(s.open_errors, session_id) }));

// Tab operations: a failure is left to the next "browser_tabs" event to correct.
const quietly = (p: Promise<unknown>) => void p.catch(() => {});
export const activateTab = (session_id: string, id: number) => quietly(invoke("browser_activate", { sessionId: session_id, id }));
export const closeTab = (session_id: string, id: number) => quietly(invoke("browser_close", { sessionId: session_id, id }));
export const navigate = (session_id: string, action: "back" | "forward" | "stop" | "reload" | "hard_reload") =>
  quietly(invoke("browser_nav", { sessionId: session_id, action }));
export const openDevtools = (session_id: string) => quietly(invoke("browser_devtools", { sessionId: session_id }));

export const moveTab = (session_id: string, id: number, to: number) =>
  quietly(
    invoke("browser_move", { sessionId: session_id, id, to }).then((order) => {
      const index = new Map(order.map((t, k) => [t.id, k]));
      const held = STATE.get().tabs[session_id] ?? [];
      const rank = (t: BrowserTab) => index.get(t.id) ?? Number.MAX_SAFE_INTEGER;
      store_tabs(session_id, [...held].sort((a, b) => rank(a) - rank(b)));
    }),
  );

export const setPendingNewTab = (session_id: string, on: boolean) =>
  STATE.set((s) => ({
    ...s,
    pending_new_tab: with_member(s.pending_new_tab, session_id, on),
    open_errors: on ? s.open_errors : without_key(s.open_errors, session_id),
  }));

export const setViewport = (session_id: string, viewport: Viewport | null) =>
  STATE.set((s) => ({
    ...s,
    viewports: viewport ? { ...s.viewports, [session_id]: viewport } : without_key(s.viewports, session_id),
    responsive: with_member(s.responsive, session_id, false),
  }));

export const setResponsive = (session_id: string) => STATE.set((s) => ({ ...s, responsive: with_member(s.responsive, session_id, true) }));

const store_devices = (devices: readonly Device[]) => {
  write_pref(DEVICES_KEY, devices);
  STATE.set((s) => ({ ...s, devices }));
};

export const saveDevice = (label: string, width: number, height: number): Device => {
  const device = { id: `custom-${crypto.randomUUID()}`, label: device_label(label, width, height), width, height };
  store_devices([...STATE.get().devices, device]);
  return device;
};

export const deleteDevice = (id: string) => {
  store_devices(STATE.get().devices.filter((d) => d.id !== id));
  STATE.set((s) => ({
    ...s,
    viewports: Object.fromEntries(Object.entries(s.viewports).filter(([, v]) => v.preset !== id)),
  }));
};
