// The only module that knows how the page talks to the shell.
//
// Transport (WebKitGTK shell):
//   window.webkit.messageHandlers.tolk.postMessage({ cmd, args })
//     -> Promise<string>, the string being {"ok":VALUE} or {"err":VALUE}.
//   The shell delivers back-end events by calling
//     window.__tolk_event(name, payload)
//   with the event's JSON payload (null for an event without one).
//
// Shell facilities go through the same handler under reserved names that
// begin with "shell:". Arguments and answers:
//   shell:open_dialog    {title, directory, multiple, defaultPath}  -> string | string[] | null
//   shell:open_url       {url}                                      -> null, or an error with the desktop's reason
//   shell:reveal         {paths: string[]}                          -> null
//   shell:window_state   {}                 -> {focused: boolean, fullscreen: boolean}
//   shell:set_badge      {count: number | null}                     -> null
//   shell:set_theme      {theme: "light" | "dark" | null}           -> null (null follows the system)
//   shell:set_zoom       {factor: number}                           -> null
// The shell also binds commands of its own: confirm_quit {} and
// dismiss_quit {}, the answers to a "quit_requested" event, and
// notify_session {sessionId, kind, title, body}, a desktop notification whose
// click comes back as "notification_activated" with the session id.
// Shell-originated events, delivered through window.__tolk_event like the
// back end's own:
//   "shell:focus"       payload boolean
//   "shell:resized"     payload {fullscreen: boolean}
//   "shell:drag_drop"   payload {kind: "enter"|"over"|"drop"|"leave", paths: string[]}
//   "shell:open_url_failed" payload {url, reason}: a link the page followed itself
//                       (a new window, a navigation) that the desktop did not open
// Local files load through the asset scheme: assetUrl(path) gives
//   tolk-asset://localhost/<percent-encoded absolute path>
//
// Without a shell (the page opened elsewhere, or tests) the bridge uses the
// back end installed on window.__tolk_backend, which answers with plain
// values or rejections and emits through window.__tolk_event.

export type EventMessage<T = unknown> = Readonly<{ payload: T }>;
export type Listener<T = unknown> = (message: EventMessage<T>) => void;
export type Unlisten = () => void;

export type InstalledBackend = Readonly<{
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
}>;

type ShellHandler = { postMessage: (message: { cmd: string; args: unknown }) => Promise<string> };

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tolk?: ShellHandler } };
    __tolk_event?: (name: string, payload: unknown) => void;
    __tolk_backend?: InstalledBackend;
  }
}

export const ASSET_SCHEME = "tolk-asset";

const listeners = new Map<string, Set<Listener>>();

const dispatch_event = (name: string, payload: unknown) => {
  const set = listeners.get(name);
  if (!set) return;
  const message: EventMessage = { payload: payload === undefined ? null : payload };
  for (const listener of [...set]) {
    try {
      listener(message);
    } catch (error) {
      console.error(`[event ${name}]`, error);
    }
  }
};

if (typeof window !== "undefined") window.__tolk_event = dispatch_event;

const shell_handler = (): ShellHandler | undefined =>
  typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.tolk;

export const has_shell = () => shell_handler() !== undefined;

const call_shell = async (handler: ShellHandler, cmd: string, args: unknown): Promise<unknown> => {
  const text = await handler.postMessage({ cmd, args });
  const answer = JSON.parse(text) as { ok?: unknown; err?: unknown };
  if ("err" in answer) throw answer.err;
  return answer.ok ?? null;
};

const raw_call = (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
  const handler = shell_handler();
  if (handler) return call_shell(handler, cmd, args);
  const backend = typeof window === "undefined" ? undefined : window.__tolk_backend;
  if (backend) return backend.invoke(cmd, args);
  return Promise.reject("no back end");
};

/** One untyped call of a back-end command; the page calls `invoke` of core/commands. */
export const call_backend = (command: string, args: Record<string, unknown>): Promise<unknown> => raw_call(command, args);

/** Registers for a named event; resolves with the function that removes it. */
export const listen = <T = unknown>(name: string, listener: Listener<T>): Promise<Unlisten> => {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  const entry = listener as Listener;
  set.add(entry);
  return Promise.resolve(() => {
    listeners.get(name)?.delete(entry);
  });
};

/** Error text of a rejected call: the back end's message as plain text. */
export const error_text = (error: unknown): string => {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
};

// Shell facilities: a missing shell or a rejection is ignored, so the page
// keeps working without them.
const shell_call = async <T>(cmd: `shell:${string}`, args: Record<string, unknown>): Promise<T | null> => {
  try {
    return (await raw_call(cmd, args)) as T;
  } catch {
    return null;
  }
};

export type DialogOptions = Readonly<{ title?: string; directory?: boolean; multiple?: boolean; defaultPath?: string }>;

export const open_dialog = (options: DialogOptions) =>
  shell_call<string | string[] | null>("shell:open_dialog", {
    title: options.title ?? null,
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    defaultPath: options.defaultPath ?? null,
  });
/** Opens an address outside; a refusal (no default browser, say) rejects with the desktop's reason. */
export const open_url_or_fail = (url: string) => raw_call("shell:open_url", { url });
export const reveal = (paths: string | readonly string[]) =>
  shell_call<null>("shell:reveal", { paths: typeof paths === "string" ? [paths] : paths });
export const window_state = () => shell_call<{ focused: boolean; fullscreen: boolean }>("shell:window_state", {});
export const set_badge = (count: number | null) => shell_call<null>("shell:set_badge", { count });
export const set_window_theme = (theme: "light" | "dark" | null) => shell_call<null>("shell:set_theme", { theme });
export const set_zoom = async (factor: number) => {
  await shell_call<null>("shell:set_zoom", { factor });
  window.dispatchEvent(new Event("resize"));
};

// The window's own commands, bound by the shell beside the back end's (the
// headless back end has none): answers to a quit request. Outside the shell
// they fail, which changes nothing.
const window_command = (cmd: "confirm_quit" | "dismiss_quit") => raw_call(cmd, {}).then(() => null, () => null);
export const confirm_quit = () => window_command("confirm_quit");
export const dismiss_quit = () => window_command("dismiss_quit");
export const notify_session = (args: { sessionId: string; kind: string; title: string; body: string }) =>
  raw_call("notify_session", args).then(() => null, () => null);

/** A URL the web view can load for an absolute local path. */
export const asset_url = (path: string): string =>
  `${ASSET_SCHEME}://localhost/${path.split("/").filter(Boolean).map(encodeURIComponent).join("/")}`;

/** GStreamer cannot read a custom scheme: media elements get a blob URL of the fetched bytes. */
export const media_blob_url = async (url: string): Promise<string> => {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`could not load ${url}: ${response.status}`);
  return URL.createObjectURL(await response.blob());
};
