// Which tab the settings page shows; others open it on a tab through here.
import { create_store } from "../core/store";
import { setSettingsOpen } from "../shell/layout-state";

export type SettingsTab = "appearance" | "spaces" | "accounts" | "transcription" | "integrations" | "shortcuts" | "about";
export const SETTINGS_TAB = create_store<SettingsTab>("appearance");

export const openSettingsOn = (tab: SettingsTab) => {
  SETTINGS_TAB.set(tab);
  setSettingsOpen(true);
};
