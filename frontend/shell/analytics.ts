// The analytics client: started with the back end's identity, stopped when
// the settings switch turns analytics off. The page sends no events through
// it; its usage reports go through the back end.
import { error_text } from "../core/bridge";
import { invoke, type SurveyIdentity } from "../core/commands";

type Client = typeof import("./analytics-client");
let client: Client | null = null;
let generation = 0;

/**
 * Asks for the identity at once; the client (a library of its own, parsed
 * and initialised when it arrives) waits for `client_after` when given: at
 * start-up that is the frame after the sidebar's text.
 */
export const startAnalytics = async (client_after?: Promise<unknown>) => {
  const mine = ++generation;
  let identity: SurveyIdentity | null;
  try {
    identity = await invoke("analytics_identity", {});
  } catch (error) {
    console.error("[surveys]", error_text(error));
    return;
  }
  if (mine !== generation) return;
  if (identity === null) {
    client?.stop_capturing();
    return;
  }
  if (client_after) await client_after;
  if (mine !== generation) return;
  try {
    client ??= await import("./analytics-client");
  } catch (error) {
    console.error("[surveys]", error_text(error));
    return;
  }
  if (mine !== generation) return;
  try {
    await client.start(identity);
  } catch (error) {
    console.error("[surveys]", error_text(error));
  }
};
