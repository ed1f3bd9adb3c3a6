// "Delete worktree" from the composer of a settled session: asks first, with
// what would be lost; a worktree already gone is tidied without asking.
import { Dialog } from "radix-ui";
import { invoke } from "../core/commands";
import type { SessionIndexItem } from "../core/events";
import { removeWorktree, worktree_offered } from "../core/session";
import { create_store, useStore } from "../core/store";
import { unsaved_text, workers_text } from "./sections";

// `workers`: another task still works in it, so it is not offered
type Asked = Readonly<{ item: SessionIndexItem; unsaved: string; workers: string }>;
const ASKED = create_store<Asked | null>(null);

export const ask_delete_worktree = async (item: SessionIndexItem) => {
  const d = await invoke("worktree_disposition", { sessionId: item.sessionId }).catch(() => null);
  if (!d) return;
  if (!d.exists) return void removeWorktree(item.sessionId, "asked");
  const workers = d.sharedWith?.length ? workers_text(d.sharedWith) : "";
  if (!workers) worktree_offered(item.sessionId, d);
  ASKED.set({ item, unsaved: unsaved_text(d.changedFiles, d.unpushedCommits, d.damaged), workers });
};

export const WorktreeDialog = () => {
  const asked = useStore(ASKED);
  const name = asked?.item.worktreeName ?? "";
  return (
    <Dialog.Root open={asked !== null} onOpenChange={(o) => !o && ASKED.set(null)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" aria-describedby="worktree-text">
          <Dialog.Title>Delete this worktree?</Dialog.Title>
          <Dialog.Description id="worktree-text">
            {asked?.workers ? (
              `${asked.workers} in ${name} too, so it is kept.`
            ) : asked?.unsaved ? (
              <>
                <span className="destructive-text">{asked.unsaved}</span> will be deleted with {name} and its branch. The task and everything it said stay.
              </>
            ) : (
              `Deletes ${name} and its branch. Nothing unsaved is in it. The task and everything it said stay.`
            )}
          </Dialog.Description>
          <div className="buttons">
            <button type="button" onClick={() => ASKED.set(null)}>
              Keep it
            </button>
            {!asked?.workers && (
              <button
                type="button"
                className="destructive"
                onClick={() => {
                  if (asked) void removeWorktree(asked.item.sessionId, "asked");
                  ASKED.set(null);
                }}
              >
                {asked?.unsaved ? "Delete anyway" : "Delete worktree"}
              </button>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
};
