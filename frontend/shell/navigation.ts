// Selecting a session from outside the list (a notice, a desktop
// notification): a hidden child stands for its parent, and the project filter
// follows the session to its project.
import { invoke } from "../core/commands";
import { handleNewSession, handleSelectSessionIndexItem, SESSION } from "../core/session";
import type { SessionIndexItem } from "../core/events";
import { CHOICES, handleSelectProject } from "../core/choices-state";
import { PROJECT_FILTER, setProjectFilter, space_projects, SPACE } from "./spaces";
import { forget_crew_root } from "./crew";
import { setIssuesOpen, setSettingsOpen } from "./layout-state";

/** Selections from the sidebar, the keyboard, a notice or "New Task" first close the issues view and the settings page. */
export const close_overlays = () => {
  setIssuesOpen(false);
  setSettingsOpen(false);
};

let gen = 0;

export const select_from_outside = async (sessionId: string, options: { parent: boolean }): Promise<boolean> => {
  const mine = ++gen;
  close_overlays();
  let item: SessionIndexItem | null = SESSION.get().sessionIndexItems.find((i) => i.sessionId === sessionId) ?? null;
  if (!item) item = await invoke("session_index_item", { sessionId }).catch(() => null);
  if (mine !== gen) return false;
  let id = sessionId;
  if (options.parent && item?.hidden && item.parentSessionId) id = item.parentSessionId;
  forget_crew_root();
  const ok = await handleSelectSessionIndexItem(id);
  if (!ok || mine !== gen) return false;
  const filter = PROJECT_FILTER.get();
  const project = (SESSION.get().sessionIndexItems.find((i) => i.sessionId === id) ?? item)?.projectPath;
  if (filter !== null && project && project !== filter) {
    const visible = space_projects(CHOICES.get().projects, SPACE.get()).some((p) => p.path === project);
    setProjectFilter(visible ? project : null, { select: false });
    if (visible) handleSelectProject(project);
  }
  return true;
};

/** "New Task", its shortcut and a project's heading: a new task, with the issues view and settings closed. */
export const start_new_task = () => {
  ++gen;
  close_overlays();
  handleNewSession();
};

/** Any user selection made meanwhile wins over an outside one still resolving. */
export const outside_selection_superseded = () => void ++gen;
