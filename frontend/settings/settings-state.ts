// Which tab the settings page shows; others open it on a tab through here.
import { create_store } from "../core/store";
import { setSettingsOpen } from "../shell/layout-state";

export type SettingsTab = "appearance" | "spaces" | "accounts" | "transcription" | "integrations" | "shortcuts" | "about";
export const SETTINGS_TAB = create_store<SettingsTab>("appearance");

/** Whether the Spaces tab opens with the new-space field. */
export const SETTINGS_NAMING = create_store(false);

export const openSettingsOn = (tab: SettingsTab, naming = false) => {
  SETTINGS_TAB.set(tab);
  SETTINGS_NAMING.set(naming);
  setSettingsOpen(true);
};
