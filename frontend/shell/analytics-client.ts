// The analytics client of this build. It keeps who it reports as and
// whether it captures; with no service host it reports nothing, like the
// back end's own sender.
import type { SurveyIdentity } from "../core/commands";

type State = { key: string; host: string; distinctId: string; person: Readonly<Record<string, unknown>>; capturing: boolean };
let state: State | null = null;

/** The first start initialises; later ones capture again under the newest identity and person properties. */
export const start = (identity: SurveyIdentity) => {
  state = state
    ? { ...state, capturing: true, distinctId: identity.distinctId, person: identity.personProperties }
    : { key: identity.key, host: identity.host, distinctId: identity.distinctId, person: identity.personProperties, capturing: true };
};

export const stop_capturing = () => {
  if (state) state = { ...state, capturing: false };
};

/** What the client would report with, or null before its first start. */
export const client_state = (): Readonly<State> | null => state;

/** Nothing is sent without a host; this build sends no page events at all. */
export const reports = () => state !== null && state.capturing && state.host !== "";
