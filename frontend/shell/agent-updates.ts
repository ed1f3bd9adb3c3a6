// Updates of the agent programs: checked 30 s after start and every 6 hours,
// run on request, with the outcome shown in the new-task composer.
import { error_text } from "../core/bridge";
import { invoke, type AgentUpdate } from "../core/commands";
import type { Harness } from "../core/events";
import { refreshModels } from "../core/choices-state";
import { create_store } from "../core/store";

export const FIRST_CHECK_MS = 30_000;
export const CHECK_EVERY_MS = 6 * 3600_000;
// "Updated" stays this long
export const DONE_MS = 4000;

export type AgentUpdates = Readonly<{
  updates: readonly AgentUpdate[];
  running: Harness | null;
  done: Harness | null;
  failed: { harness: Harness; message: string } | null;
}>;
export const AGENT_UPDATES = create_store<AgentUpdates>({ updates: [], running: null, done: null, failed: null });
const patch = (fields: Partial<AgentUpdates>) => AGENT_UPDATES.set((u) => ({ ...u, ...fields }));
// an answer asked before a newer check or update started is stale
let generation = 0;

export const checkAgentUpdates = async () => {
  const mine = ++generation;
  try {
    const checks = await invoke("check_agent_updates", {});
    if (mine !== generation || AGENT_UPDATES.get().running !== null) return;
    // a row whose versions could not be learned tells nothing new: what was known stays
    const named = new Set(checks.flatMap((c) => (c.error === undefined ? [c.harness] : [])));
    const fresh = checks.flatMap((c) => (c.update ? [c.update] : []));
    patch({ updates: [...AGENT_UPDATES.get().updates.filter((u) => !named.has(u.harness)), ...fresh] });
  } catch {
    // a failed check changes nothing
  }
};

export const updateAgent = async (harness: Harness) => {
  generation++;
  patch({ running: harness, failed: null });
  try {
    const still = await invoke("update_agent", { harness });
    generation++;
    const others = AGENT_UPDATES.get().updates.filter((u) => u.harness !== harness);
    if (still) patch({ updates: [...others, still], failed: { harness, message: "the version did not change" } });
    else {
      patch({ updates: others, done: harness });
      setTimeout(() => AGENT_UPDATES.get().done === harness && patch({ done: null }), DONE_MS);
      void refreshModels();
    }
  } catch (error) {
    generation++;
    patch({ failed: { harness, message: error_text(error) } });
  }
  patch({ running: null });
  void checkAgentUpdates();
};

export const updateAgentInTerminal = (harness: Harness) =>
  invoke("update_agent_in_terminal", { harness }).catch((error: unknown) => patch({ failed: { harness, message: error_text(error) } }));

let started = false;
export const start_agent_updates = () => {
  if (started) return;
  started = true;
  setTimeout(() => {
    void checkAgentUpdates();
    setInterval(() => void checkAgentUpdates(), CHECK_EVERY_MS);
  }, FIRST_CHECK_MS);
};
