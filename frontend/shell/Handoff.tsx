// The working directory's status for the header and the hand-off strip: one
// click sends the agent a ready-made prompt to commit, open a pull request or
// start the development server.
import { useEffect, useState } from "react";
import { GitCommitHorizontal, GitPullRequest, Play } from "lucide-react";
import { invoke, type WorkStatus } from "../core/commands";
import { handleSendMsg } from "../core/session";

export type Handoff = Readonly<{ id: "commit" | "pr" | "runServer"; label: string; prompt: string }>;

const COMMIT: Handoff = { id: "commit", label: "Commit", prompt: "commit your changes" };
const PR: Handoff = { id: "pr", label: "Create PR", prompt: "create a PR" };
const RUN: Handoff = { id: "runServer", label: "Run server", prompt: "start the dev server in the background" };

/** The hand-offs a session is offered; without a work status only the server. */
export const handoffs_of = (selected: boolean, status: WorkStatus | null, open_pr: boolean): Handoff[] => {
  const out: Handoff[] = [];
  if (status && status.dirty > 0) out.push(COMMIT);
  // a pull request needs somewhere to push: a branch with an upstream, or a remote whose default branch is known
  const pushable = status !== null && (status.upstream !== null || status.defaultBranch !== null);
  if (
    pushable &&
    status?.branch &&
    status.branch !== status.defaultBranch &&
    (status.dirty > 0 || status.aheadOfBase === null || status.aheadOfBase > 0) &&
    !open_pr
  )
    out.push(PR);
  if (selected) out.push(RUN);
  return out;
};

/** work_status of a directory, fetched when it changes and when the session stops being busy. */
export const useWorkStatus = (cwd: string | null, busy: boolean) => {
  const [status, set_status] = useState<{ cwd: string; status: WorkStatus } | null>(null);
  useEffect(() => {
    if (busy) return;
    set_status(null);
    if (!cwd) return;
    let live = true;
    invoke("work_status", { cwd })
      .then((s) => live && set_status({ cwd, status: s }))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [cwd, busy]);
  // the render that brings a new directory still holds the old one's answer
  return status !== null && status.cwd === cwd ? status.status : null;
};

const ICONS = { commit: GitCommitHorizontal, pr: GitPullRequest, runServer: Play } as const;

export const HandoffStrip = ({ actions, disabled }: { actions: readonly Handoff[]; disabled: boolean }) => {
  if (actions.length === 0) return null;
  return (
    <div className="handoff-strip" role="toolbar" aria-label="Hand off">
      {actions.map((a) => {
        const Icon = ICONS[a.id];
        return (
          <button
            key={a.id}
            type="button"
            disabled={disabled}
            onClick={() => {
              invoke("track_feature", { feature: `handoff_${a.id}` }).catch(() => {});
              void handleSendMsg(a.prompt, []);
            }}
          >
            <Icon size={12} aria-hidden /> {a.label}
          </button>
        );
      })}
    </div>
  );
};
