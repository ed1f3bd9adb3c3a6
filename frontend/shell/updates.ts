// Self-update from the page: checks per channel (at start, on a channel
// change, every 6 hours and from the menu), the download's progress and the
// install. Hidden while the back end does not serve the update commands.
import { error_text, listen } from "../core/bridge";
import { invoke, NotServed } from "../core/commands";
import { SESSION } from "../core/session";
import { create_store, write_pref } from "../core/store";
import { read_preference } from "./preferences";

export type UpdateStatus =
  | Readonly<{ state: "downloading"; version: string; percent: number | null }>
  | Readonly<{ state: "ready"; version: string; notes: string | null }>;
/** What a failed install says, in the sidebar's widget and in the settings alike. */
export const FAILED_TEXT = { install_failed: "Couldn't install the update.", relaunch_failed: "Update installed. Quit and open Tolk again." } as const;

export type Manual = "idle" | "checking" | "up_to_date" | "failed" | "install_failed" | "relaunch_failed";
export type Channel = "stable" | "beta";

export const CHECK_EVERY_MS = 6 * 3600_000;
// "Up to date" and "Couldn't check" stay this long
export const SETTLE_MS = 4000;

/** Why the last check the user asked for failed, and where it was asked ("menu": the application menu's item). */
/** packaged: no failure, but how this Tolk is updated instead (said where it was asked). */
export type CheckFailure = Readonly<{ reason: string; from: "menu" | "page"; packaged?: true }>;
/** packaged: how a Tolk a package installed is updated, in the back end's words; no check is offered there. */
export type UpdateState = Readonly<{ status: UpdateStatus | null; manual: Manual; checking: boolean; channel: Channel; served: boolean; failure: CheckFailure | null; packaged: string | null }>;
/** A failed check in words: the texts' own, then the reason. */
export const check_failed_text = (reason: string) => `Couldn't check for updates: ${reason.replace(/\.$/, "")}.`;
/** The back end's words on a packaged install, as a sentence. */
export const packaged_text = (said: string) => `${said.charAt(0).toUpperCase()}${said.slice(1).replace(/\.$/, "")}.`;
// A check's refusal that names the package the running program came from.
const packaged_answer = (error: unknown): string | null => {
  if (!error || typeof error !== "object") return null;
  const { package: name, message } = error as { package?: unknown; message?: unknown };
  return typeof name === "string" && typeof message === "string" ? message : null;
};

const stored_channel = (): Channel => read_preference<Channel>("qel.updateChannel");

export const UPDATES = create_store<UpdateState>({ status: null, manual: "idle", checking: false, channel: stored_channel(), served: true, failure: null, packaged: null });
const patch = (fields: Partial<UpdateState>) => UPDATES.set((u) => ({ ...u, ...fields }));

let settle_timer: ReturnType<typeof setTimeout> | null = null;
const set_manual = (manual: Manual) => {
  if (settle_timer) clearTimeout(settle_timer);
  settle_timer = null;
  patch({ manual });
  if (manual === "up_to_date" || manual === "failed")
    settle_timer = setTimeout(() => UPDATES.get().manual === manual && patch({ manual: "idle" }), SETTLE_MS);
};

// A user's check asked while another runs (the one at start, on a slow
// machine) takes that check's outcome, instead of being dropped unseen.
let joined: CheckFailure["from"] | null = null;

/** One check; a user's check shows its progress and outcome. */
export const checkForUpdate = async (by: "user" | "auto", from: CheckFailure["from"] = "page"): Promise<void> => {
  const u = UPDATES.get();
  if (u.status?.state === "ready" || !u.served) return;
  if (by === "user") {
    patch({ failure: null });
    set_manual("checking");
  }
  if (u.checking) {
    if (by === "user") joined = from;
    return;
  }
  const channel = u.channel;
  patch({ checking: true });
  joined = null;
  const asked = () => (by === "user" ? from : joined);
  try {
    await invoke("check_update", { channel });
    if (asked() !== null) set_manual(UPDATES.get().status ? "idle" : "up_to_date");
  } catch (error) {
    if (error instanceof NotServed) {
      patch({ served: false, manual: "idle" });
      return;
    }
    const packaged = packaged_answer(error);
    if (packaged !== null) {
      const text = packaged_text(packaged);
      const where = asked();
      patch({ packaged: text, failure: where === "menu" ? { reason: text, from: where, packaged: true } : null });
      if (where !== null) set_manual("idle");
      return;
    }
    console.error("[update check]", error);
    const where = asked();
    if (where !== null) {
      patch({ failure: { reason: error_text(error), from: where } });
      set_manual("failed");
    }
  } finally {
    joined = null;
    patch({ checking: false });
  }
  const now = UPDATES.get();
  if (now.status?.state !== "ready" && now.channel !== channel) void checkForUpdate("auto");
};

export const setUpdateChannel = (channel: Channel) => {
  if (UPDATES.get().channel === channel) return;
  write_pref("qel.updateChannel", channel);
  patch({ channel });
  void checkForUpdate("auto");
};

/** The menu's failure was shown and closed. */
export const dismiss_check_failure = () => patch({ failure: null });

/** Installing would stop running turns: it waits until none runs. */
export const install_blocked = () => Object.values(SESSION.get().statusBySession).includes("in_progress") || SESSION.get().sessionIndexItems.some((i) => (SESSION.get().statusBySession[i.sessionId] ?? i.status) === "in_progress");

export const installUpdate = async () => {
  if (install_blocked()) return;
  set_manual("idle");
  try {
    await invoke("install_update", {});
  } catch (error) {
    console.error("[update install]", error);
    const stage = error && typeof error === "object" ? (error as { stage?: unknown }).stage : undefined;
    set_manual(stage === "relaunch" ? "relaunch_failed" : "install_failed");
  }
};

let started = false;
export const start_updates = () => {
  if (started) return;
  started = true;
  void listen<UpdateStatus>("update_status", (m) => patch({ status: m.payload }));
  void listen("check_update_requested", () => void checkForUpdate("user", "menu"));
  void checkForUpdate("auto");
  setInterval(() => void checkForUpdate("auto"), CHECK_EVERY_MS);
};
