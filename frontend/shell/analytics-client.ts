// The analytics client: the published web library, loaded on first use and
// started with the back end's identity. It captures nothing by itself (no
// clicks, page views, page leaves or recordings) and this page sends no
// events through it; its usage reports go through the back end.
import type { SurveyIdentity } from "../core/commands";

type State = { key: string; host: string; distinctId: string; person: Readonly<Record<string, unknown>>; capturing: boolean };
let state: State | null = null;

// The build without external loading: the library never fetches and runs
// scripts from the service (surveys' and toolbar's code, remote site apps).
type Library = typeof import("posthog-js/dist/module.slim.no-external").default;
let library: Library | null = null;

const init = (ph: Library, identity: SurveyIdentity) =>
  ph.init(identity.key, {
    api_host: identity.host,
    bootstrap: { distinctID: identity.distinctId },
    person_profiles: "always",
    autocapture: false,
    capture_pageview: false,
    capture_pageleave: false,
    disable_session_recording: true,
    disable_surveys: true,
    // no flags or surveys are used: nothing to ask the service for
    advanced_disable_flags: true,
    // the page is the application's own web view, never a crawler's; the
    // filter's guess from the engine's name is for web sites
    opt_out_useragent_filter: true,
    loaded: (client) => client.setPersonProperties({ ...identity.personProperties }),
  });

/** The first start initialises; later ones capture again under the newest identity and person properties. */
export const start = async (identity: SurveyIdentity) => {
  library ??= (await import("posthog-js/dist/module.slim.no-external")).default;
  if (state === null) {
    init(library, identity);
    state = { key: identity.key, host: identity.host, distinctId: identity.distinctId, person: identity.personProperties, capturing: true };
    return;
  }
  const renamed = state.distinctId !== identity.distinctId;
  state = { ...state, distinctId: identity.distinctId, person: identity.personProperties, capturing: true };
  library.opt_in_capturing({ captureEventName: false });
  if (renamed) library.identify(identity.distinctId);
  library.setPersonProperties({ ...identity.personProperties });
};

export const stop_capturing = () => {
  if (!state) return;
  state = { ...state, capturing: false };
  library?.opt_out_capturing();
};

/** What the client was started with, or null before its first start. */
export const client_state = (): Readonly<State> | null => state;

/** Whether the library captures now (false before its first start). */
export const reports = () => state !== null && state.capturing && library !== null && !library.has_opted_out_capturing();
