// The notice above the composer about the agent itself: not installed (new
// task) or not logged in (the selected session's last turn failed to sign in).
import { useEffect, useState } from "react";
import { open_outside } from "../chat/links";
import { error_text } from "../core/bridge";
import { invoke } from "../core/commands";
import { CHOICES } from "../core/choices-state";
import { SESSION, selected_session } from "../core/session";
import { create_store, useStore } from "../core/store";
import { Check, Loader } from "lucide-react";
import { useCopy } from "../core/copy";
import { AGENT_UPDATES, updateAgent, updateAgentInTerminal } from "./agent-updates";

/** The update line of the chosen agent, with no session selected. */
export const AgentUpdateLine = () => {
  const choices = useStore(CHOICES);
  const state = useStore(SESSION);
  const u = useStore(AGENT_UPDATES);
  if (state.selectedSessionId !== null) return null;
  const harness = choices.harness;
  const label = choices.availability.find((a) => a.harness === harness)?.label ?? harness;
  if (u.done === harness)
    return (
      <div className="agent-update" role="status">
        <Check size={12} aria-hidden /> Updated
      </div>
    );
  const update = u.updates.find((x) => x.harness === harness);
  if (!update) return null;
  if (u.failed?.harness === harness) {
    const text = `${label} update failed: ${u.failed.message}`;
    return (
      <div className="agent-update" role="status" title={text}>
        <span>{text}</span>
        <button type="button" onClick={() => void updateAgentInTerminal(harness)}>
          Run in Terminal
        </button>
      </div>
    );
  }
  // pi and fx run one process for every session: it cannot be replaced under a running turn
  const shared = harness === "pi" || harness === "fx";
  const waiting = shared && state.sessionIndexItems.some((i) => i.harness === harness && (state.statusBySession[i.sessionId] ?? i.status) === "in_progress");
  const inert = u.running !== null || waiting;
  return (
    <div className="agent-update" role="status">
      <span>{label} update available</span>
      <button
        type="button"
        aria-disabled={inert || undefined}
        title={waiting ? `Waiting for the running ${label} turn to finish.` : undefined}
        onClick={() => !inert && void updateAgent(harness)}
      >
        {u.running === harness ? (
          <>
            <Loader size={12} className="spin" aria-hidden /> Updating…
          </>
        ) : (
          "Update"
        )}
      </button>
    </div>
  );
};

// the auth failure whose notice the user acted on
const HANDLED = create_store<string | null>(null);
// a failed "Log in" shows its error in the button's tooltip this long
const LOGIN_ERROR_MS = 4000;

const LoginButton = ({ harness, cwd, command, failed }: { harness: string; cwd: string; command: string; failed: string }) => {
  const [error, set_error] = useState<string | null>(null);
  useEffect(() => {
    if (!error) return;
    const t = setTimeout(() => set_error(null), LOGIN_ERROR_MS);
    return () => clearTimeout(t);
  }, [error]);
  // the page's tooltips hide on a click: the failure is drawn open under the button
  return (
    <span className="login-anchor">
      <button
        type="button"
        className={error ? "failed" : undefined}
        title={error ? undefined : `Runs ${command} in Terminal`}
        onClick={() =>
          void invoke("open_login_terminal", { harness, cwd })
            .then(() => HANDLED.set(failed))
            .catch((e: unknown) => set_error(error_text(e) || "Could not open Terminal."))
        }
      >
        Log in
      </button>
      {error && (
        <span className="login-error" role="tooltip">
          {error}
        </span>
      )}
    </span>
  );
};

const CopyButton = ({ text, onCopied }: { text: string; onCopied?: () => void }) => {
  const [copied, copy] = useCopy();
  return (
    <button type="button" onClick={() => void copy(text).then((ok) => ok && onCopied?.())}>
      {copied ? "Copied" : "Copy command"}
    </button>
  );
};

/** The turn whose sign-in failed and whose notice shows, or null. */
const failed_login = (events: readonly { id: string; payload: { type: string; authFailed?: boolean } }[], handled: string | null) => {
  for (let k = events.length - 1; k >= 0; k--) {
    const p = events[k].payload;
    if (p.type !== "turn_completed") continue;
    return p.authFailed && events[k].id !== handled ? events[k].id : null;
  }
  return null;
};

/** Whether an agent notice shows above the composer: sending waits while one does. */
export const useAgentNoticeShown = () => {
  const choices = useStore(CHOICES);
  const state = useStore(SESSION);
  const handled = useStore(HANDLED);
  if (state.selectedSessionId === null) {
    const row = choices.availability.find((a) => a.harness === choices.harness);
    return !!row && !row.available;
  }
  const session = selected_session(state);
  return !!session && failed_login(session.events, handled) !== null;
};

/** The composer's hold while the chosen agent is replaced: its text, or null. */
export const useHeld = (): string | null => {
  const choices = useStore(CHOICES);
  const state = useStore(SESSION);
  const u = useStore(AGENT_UPDATES);
  const harness = state.selectedSessionId === null ? choices.harness : (selected_session(state)?.harness ?? choices.harness);
  if (u.running !== harness) return null;
  // pi and fx serve every session from one process; the others only hold new tasks
  if (state.selectedSessionId !== null && harness !== "pi" && harness !== "fx") return null;
  const label = choices.availability.find((a) => a.harness === harness)?.label ?? harness;
  return `Updating ${label}. Send once it finishes.`;
};

export const AgentNotice = () => {
  const choices = useStore(CHOICES);
  const state = useStore(SESSION);
  const handled = useStore(HANDLED);
  const session = selected_session(state);
  if (state.selectedSessionId === null) {
    const row = choices.availability.find((a) => a.harness === choices.harness);
    if (!row || row.available) return null;
    return (
      <div className="agent-notice" role="note" aria-label="Agent notice">
        <span>{row.reason ?? `${row.label} isn't installed.`}</span>
        {(row.installCommand || row.docsUrl) && (
          <span className="agent-notice-buttons">
            {row.installCommand && <CopyButton text={row.installCommand} />}
            {row.docsUrl && (
              <button type="button" onClick={() => void open_outside(row.docsUrl!)}>
                Install guide
              </button>
            )}
          </span>
        )}
      </div>
    );
  }
  if (!session) return null;
  const failed = failed_login(session.events, handled);
  if (failed === null) return null;
  const row = choices.availability.find((a) => a.harness === session.harness);
  const label = row?.label ?? session.harness;
  return (
    <div className="agent-notice" role="note" aria-label="Agent notice">
      <span>
        {label} isn’t logged in
        {row?.loginHint && <span className="agent-notice-hint">{row.loginHint}</span>}
      </span>
      {row?.loginCommand && (
        <span className="agent-notice-buttons">
          <CopyButton text={row.loginCommand} onCopied={() => HANDLED.set(failed)} />
          <LoginButton harness={session.harness} cwd={session.cwd} command={row.loginCommand} failed={failed} />
        </span>
      )}
    </div>
  );
};
