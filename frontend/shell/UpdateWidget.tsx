// The update line at the bottom of the sidebar: a check in progress and its
// outcome, the download's progress, and "Restart to update" once ready.
import { Check, Loader } from "lucide-react";
import { SESSION } from "../core/session";
import { useStore } from "../core/store";
import { FAILED_TEXT, install_blocked, installUpdate, UPDATES } from "./updates";


export const UpdateWidget = () => {
  const u = useStore(UPDATES);
  useStore(SESSION);
  if (!u.served) return null;
  const s = u.status;
  if (s?.state === "ready") {
    const blocked = install_blocked();
    return (
      <div className="update-widget">
        {(u.manual === "install_failed" || u.manual === "relaunch_failed") && <div className="update-failed">{FAILED_TEXT[u.manual]}</div>}
        <button
          type="button"
          className="update-restart"
          aria-disabled={blocked || undefined}
          title={blocked ? "Waiting for the running turn to finish." : undefined}
          onClick={() => !blocked && void installUpdate()}
        >
          Restart to update <span className="dim">v{s.version}</span>
        </button>
      </div>
    );
  }
  if (s?.state === "downloading")
    return (
      <div className="update-widget" role="status">
        Downloading v{s.version}
        {s.percent !== null && ` ${Math.round(s.percent)}%`}
      </div>
    );
  if (u.manual === "checking")
    return (
      <div className="update-widget" role="status">
        <Loader size={12} className="spin" aria-hidden /> Checking for updates…
      </div>
    );
  if (u.manual === "up_to_date")
    return (
      <div className="update-widget" role="status">
        <Check size={12} aria-hidden /> Up to date
      </div>
    );
  if (u.manual === "failed")
    return (
      <div className="update-widget" role="status">
        Couldn't check for updates
      </div>
    );
  return null;
};
