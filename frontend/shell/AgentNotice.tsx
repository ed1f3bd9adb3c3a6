// The notice above the composer about the agent itself: not installed (new
// task) or not logged in (the selected session's last turn failed to sign in).
import { useState } from "react";
import { open_url } from "../core/bridge";
import { CHOICES } from "../core/choices-state";
import { SESSION, selected_session } from "../core/session";
import { create_store, useStore } from "../core/store";

// the auth failure whose notice the user acted on
const HANDLED = create_store<string | null>(null);

const CopyButton = ({ text, onCopied }: { text: string; onCopied?: () => void }) => {
  const [copied, set_copied] = useState(false);
  return (
    <button
      type="button"
      onClick={() =>
        void navigator.clipboard
          ?.writeText(text)
          .then(() => {
            set_copied(true);
            onCopied?.();
          })
          .catch(() => {})
      }
    >
      {copied ? "Copied" : "Copy command"}
    </button>
  );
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
        {row.installCommand && row.docsUrl && (
          <span className="agent-notice-buttons">
            <CopyButton text={row.installCommand} />
            <button type="button" onClick={() => void open_url(row.docsUrl!)}>
              Install guide
            </button>
          </span>
        )}
      </div>
    );
  }
  if (!session) return null;
  let failed: string | null = null;
  for (let k = session.events.length - 1; k >= 0; k--) {
    const e = session.events[k];
    if (e.payload.type !== "turn_completed") continue;
    if (e.payload.authFailed) failed = e.id;
    break;
  }
  if (failed === null || failed === handled) return null;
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
        </span>
      )}
    </div>
  );
};
