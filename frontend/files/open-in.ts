// Other applications a path opens in: one shared list from the back end and
// three remembered choices (general, files, terminal).
import { reveal } from "../core/bridge";
import { invoke, type ExternalApp } from "../core/commands";
import { create_store, read_pref, write_pref } from "../core/store";

export const APPS = create_store<readonly ExternalApp[]>([]);
let pending: Promise<readonly ExternalApp[]> | null = null;

/** The installed applications; callers asking while a request is out share it. */
export const fetch_apps = (): Promise<readonly ExternalApp[]> => {
  pending ??= invoke("list_open_apps", {})
    .then(
      (list) => {
        APPS.set(list);
        return list;
      },
      (e: unknown) => {
        console.error("failed to list the apps that can open a path", e);
        return APPS.get();
      },
    )
    .finally(() => {
      pending = null;
    });
  return pending;
};

export type Opener = "general" | "files" | "terminal";
export const OPENER_KEY: Readonly<Record<Opener, string>> = { general: "qel.openWith", files: "qel.openFileWith", terminal: "qel.runInTerminal" };

export const offered = (opener: Opener, apps: readonly ExternalApp[]): readonly ExternalApp[] =>
  opener === "general" ? apps : opener === "files" ? apps.filter((a) => a.kind === "editor" || a.kind === "files") : apps.filter((a) => a.kind === "terminal");

/**
 * The application an opener uses: the stored one if offered, else its
 * default: for files the file manager, else a graphical editor; for
 * everything a graphical editor, else the file manager. An editor that runs
 * in a terminal is the default only when nothing else is offered.
 */
export const app_in_use = (opener: Opener, apps: readonly ExternalApp[], stored: string | null): ExternalApp | null => {
  const list = offered(opener, apps);
  const chosen = list.find((a) => a.path === stored);
  if (chosen) return chosen;
  const editor = list.find((a) => a.kind === "editor" && !a.inTerminal);
  const files = list.find((a) => a.kind === "files");
  if (opener === "files") return files ?? editor ?? list[0] ?? null;
  if (opener === "general") return editor ?? files ?? list[0] ?? null;
  return list[0] ?? null;
};

export const stored_app = (opener: Opener) => {
  const v = read_pref<unknown>(OPENER_KEY[opener], null);
  return typeof v === "string" ? v : null;
};
export const store_app = (opener: Opener, path: string) => write_pref(OPENER_KEY[opener], path);

// Editors that open a file at a line from a link, by their desktop entry.
const EDITOR_LINKS: Readonly<Record<string, (path: string, line: number) => string>> = {
  "code.desktop": (p, l) => `vscode://file${p}:${l}`,
  "code-insiders.desktop": (p, l) => `vscode-insiders://file${p}:${l}`,
  "cursor.desktop": (p, l) => `cursor://file${p}:${l}`,
  "windsurf.desktop": (p, l) => `windsurf://file${p}:${l}`,
  "dev.zed.Zed.desktop": (p, l) => `zed://file${p}:${l}`,
  "dev.zed.Zed-Preview.desktop": (p, l) => `zed-preview://file${p}:${l}`,
};

const encode_path = (path: string) => path.split("/").map(encodeURIComponent).join("/");

/** What `open_in_app` gets as the path: an editor link when a line is given and the editor takes one. */
export const open_target = (app: ExternalApp, path: string, line: number | null): string => {
  const link = EDITOR_LINKS[app.path.split("/").pop() ?? ""];
  return line !== null && link ? link(encode_path(path), line) : path;
};

/** Opens with one application: the file manager reveals; the others get the path (or link). */
export const open_with = async (opener: Opener, app: ExternalApp, path: string, line: number | null) => {
  if (opener === "files" && app.kind === "files") {
    await reveal(path);
    return;
  }
  await invoke("open_in_app", { appPath: app.path, path: opener === "files" ? open_target(app, path, line) : path });
};

/** A filename opened with Command or Control held: the chosen editor, else the file manager. */
export const open_file_external = async (path: string, line: number | null) => {
  const stored = stored_app("files");
  const app = app_in_use("files", await fetch_apps(), stored);
  if (app) {
    try {
      await open_with("files", app, path, line);
      return;
    } catch (e) {
      console.error(`failed to open ${path} in ${app.name}`, e);
    }
  }
  await reveal(path);
};
