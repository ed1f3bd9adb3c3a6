// The settings page's Accounts tab: each agent's sign-ins, the switch that
// offers it in the agent picker, and the sign-in form.
import { useEffect, useId, useState } from "react";
import { Copy, LoaderCircle, RefreshCw } from "lucide-react";
import { open_outside } from "../chat/links";
import { error_text } from "../core/bridge";
import { invoke } from "../core/commands";
import { useCopy } from "../core/copy";
import { SESSION } from "../core/session";
import { CHOICES, keep_harness_offered, type AgentAvailability } from "../core/choices-state";
import { AGENTS } from "../core/choices";
import { create_store, read_pref, useStore, write_pref } from "../core/store";
import type { Account, AgentAccounts, AuthOption } from "../core/records/agents";
export type { AccountState, Account, AgentAccounts, AuthOption } from "../core/records/agents";

// the last answer per directory, kept across openings of the page
const ACCOUNTS = create_store<Readonly<Record<string, readonly AgentAccounts[]>>>({});
const DISABLED_KEY = "qel.disabledAgents";
const DISABLED = create_store<readonly string[]>(read_pref<string[]>(DISABLED_KEY, []));

const METHOD_OF_AUTH: Readonly<Record<string, string>> = {
  "Claude subscription": "claudeai",
  "Anthropic Console": "console",
  "ChatGPT subscription": "chatgpt",
  "OpenAI API key": "api_key",
  OAuth: "oauth",
  "API key": "api_key",
};

type Form = Readonly<{ agent: AgentAccounts; provider: string | null; current: string | null; reauthorize: boolean }>;

const state_line = (a: Account) =>
  a.state === "logged_in" ? [a.authType, a.detail].filter(Boolean).join(" · ") || "Signed in" : a.detail || (a.state === "logged_out" ? "Not signed in" : "Couldn't tell");

export const useAccountsCwd = () => {
  const s = useStore(SESSION);
  const choices = useStore(CHOICES);
  return s.sessionIndexItems.find((i) => i.sessionId === s.selectedSessionId)?.cwd ?? choices.projectPath ?? "";
};

let request = 0;

export const AccountsTab = ({ setHeader }: { setHeader: (node: React.ReactNode) => void }) => {
  const cwd = useAccountsCwd();
  const cached = useStore(ACCOUNTS)[cwd];
  const disabled = useStore(DISABLED);
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const [form, set_form] = useState<Form | null>(null);
  const availability = useStore(CHOICES).availability;
  // each agent is asked on its own and its block drawn as its answer comes:
  // pi lists its models before it checks a provider, which can take long
  const load = () => {
    const mine = ++request;
    set_busy(true);
    set_error(null);
    const got = new Map<string, AgentAccounts>();
    const answers = AGENTS.map(([harness]) =>
      invoke("agent_accounts", { cwd, harness }).then((list) => {
        if (mine !== request) return;
        const own = list.find((a) => a.harness === harness);
        if (!own) return;
        got.set(harness, own);
        // the fixed order, whatever order the answers come in; the last answer stands until replaced
        const before = ACCOUNTS.get()[cwd] ?? [];
        const shown = AGENTS.map(([h]) => got.get(h) ?? before.find((a) => a.harness === h)).filter((a): a is AgentAccounts => a !== undefined);
        ACCOUNTS.set((a) => ({ ...a, [cwd]: shown }));
      }),
    );
    void Promise.allSettled(answers).then((settled) => {
      if (mine !== request) return;
      const failed = settled.find((r) => r.status === "rejected");
      if (failed) set_error(error_text(failed.reason));
      set_busy(false);
    });
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(load, [cwd]);
  useEffect(() => {
    setHeader(
      form ? (
        <button type="button" className="outline" onClick={() => set_form(null)}>
          Back
        </button>
      ) : (
        <button type="button" className="icon-button" aria-label="Refresh" title="Refresh" onClick={load}>
          {busy ? <LoaderCircle size={14} className="spin" aria-hidden /> : <RefreshCw size={14} aria-hidden />}
        </button>
      ),
    );
    return () => setHeader(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [form, busy, cwd]);

  if (form) return <SignInForm form={form} cwd={cwd} onDone={() => (set_form(null), load())} onError={set_error} error={error} />;
  const agents = cached ?? null;
  const enabled = (h: string) => !disabled.includes(h);
  const enabled_count = agents ? agents.filter((a) => enabled(a.harness)).length : 0;
  const toggle = (h: string, on: boolean) => {
    const next = on ? disabled.filter((x) => x !== h) : [...disabled, h];
    write_pref(DISABLED_KEY, next);
    DISABLED.set(next);
    keep_harness_offered();
  };
  return (
    <div className="accounts">
      {error && <div className="error">{error}</div>}
      {!agents && <p className="muted">Loading accounts…</p>}
      {agents?.map((agent) => {
        const on = enabled(agent.harness);
        const last = on && enabled_count <= 1;
        return (
          <div key={agent.harness} className="account-block">
            <div className="settings-row">
              <div className="settings-row-label">{agent.label}</div>
              <button
                type="button"
                role="switch"
                aria-checked={on}
                aria-label={`Show ${agent.label} in the agent picker`}
                title={last ? "At least one harness has to stay on" : on ? "Turn off to hide from the agent picker" : "Turn on to show in the agent picker"}
                disabled={last}
                data-state={on ? "checked" : "unchecked"} className="switch"
                onClick={() => toggle(agent.harness, !on)}
              >
                <span className="switch-thumb" />
              </button>
            </div>
            {on && !agent.installed && <NotInstalled agent={agent} row={availability.find((a) => a.harness === agent.harness) ?? null} />}
            {on && agent.installed && agent.accounts.length === 0 && (
              <div className="account-row">
                <span className="dot grey" /> {agent.error || "No account signed in."}
              </div>
            )}
            {on && agent.installed && agent.accounts.length > 0 && agent.error && <div className="error">{agent.error}</div>}
            {on &&
              agent.installed &&
              agent.accounts.map((a, k) => (
                <AccountRow
                  key={k}
                  account={a}
                  onSignIn={(reauthorize) => set_form({ agent, provider: a.provider ?? null, current: (a.authType && METHOD_OF_AUTH[a.authType]) || null, reauthorize })}
                  onSignOut={() =>
                    void invoke("sign_out_agent", { harness: agent.harness, provider: a.provider ?? null })
                      .catch((e) => set_error(error_text(e)))
                      .finally(load)
                  }
                />
              ))}
            {on && agent.installed && agent.harness === "pi" && (
              <button type="button" className="outline" onClick={() => set_form({ agent, provider: null, current: null, reauthorize: false })}>
                Add an account
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
};

const AccountRow = ({ account, onSignIn, onSignOut }: { account: Account; onSignIn: (reauthorize: boolean) => void; onSignOut: () => void }) => {
  const [menu, set_menu] = useState(false);
  const [asking, set_asking] = useState(false);
  const signed_in = account.state === "logged_in";
  return (
    <div className="account-row">
      <span className={`dot ${signed_in ? "green" : account.state === "logged_out" ? "grey" : "accent"}`} />
      <span className="account-text">
        <span>{account.label}</span>
        <span className="muted">{state_line(account)}</span>
      </span>
      {signed_in ? (
        asking ? (
          <span className="confirm-row">
            Sign out?
            <button type="button" className="outline" onClick={() => set_asking(false)}>
              Cancel
            </button>
            <button type="button" className="destructive" onClick={() => (set_asking(false), onSignOut())}>
              Sign out
            </button>
          </span>
        ) : (
          <span className="menu-anchor">
            <button type="button" className="outline" aria-label={`${account.label} options`} aria-expanded={menu} onClick={() => set_menu(!menu)}>
              …
            </button>
            {menu && (
              <div className="menu" role="menu">
                <button type="button" role="menuitem" onClick={() => (set_menu(false), onSignIn(true))}>
                  {account.canChangeMethod ? "Change sign-in method" : "Reauthorize"}
                </button>
                {account.canSignOut && (
                  <button type="button" role="menuitem" onClick={() => (set_menu(false), set_asking(true))}>
                    Sign out
                  </button>
                )}
              </div>
            )}
          </span>
        )
      ) : (
        <button type="button" className="outline" onClick={() => onSignIn(false)}>
          Sign in
        </button>
      )}
    </div>
  );
};

const CUSTOM = "\u0000custom";

const SignInForm = ({ form, cwd, onDone, onError, error }: { form: Form; cwd: string; onDone: () => void; onError: (e: string | null) => void; error: string | null }) => {
  const { agent } = form;
  const has_providers = agent.providers.length > 0 || agent.providerFreeform;
  const [provider, set_provider] = useState<string | null>(form.provider);
  const [custom, set_custom] = useState("");
  const [options, set_options] = useState<readonly AuthOption[]>([]);
  const [method, set_method] = useState<string | null>(null);
  const [key, set_key] = useState("");
  const [running, set_running] = useState(false);
  const [run_error, set_run_error] = useState<string | null>(null);
  const [started, set_started] = useState<string | null>(null);
  const method_heading = useId();
  const chosen_provider = provider === CUSTOM ? custom.trim() || null : provider;
  useEffect(() => {
    let live = true;
    invoke("agent_auth_options", { harness: agent.harness, provider: chosen_provider })
      .then((list) => live && set_options(list))
      .catch(() => live && set_options([]));
    return () => {
      live = false;
    };
  }, [agent.harness, chosen_provider]);
  const offered = (id: string | null) => id !== null && options.some((o) => o.id === id);
  const effective = offered(method) ? method : offered(form.current) ? form.current : options.length === 1 ? options[0].id : null;
  const option = options.find((o) => o.id === effective) ?? null;
  const reauth = form.reauthorize && (effective === form.current || form.current === null);
  return (
    <div className="sign-in-form">
      <h2>
        {reauth ? "Reauthorize" : "Sign in to"} {agent.label}
      </h2>
      {has_providers && (
        <label>
          Provider
          <select value={provider ?? ""} onChange={(e) => set_provider(e.target.value || null)}>
            <option value="">Pick a provider</option>
            {agent.providers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.label}
              </option>
            ))}
            {agent.providerFreeform && <option value={CUSTOM}>Custom…</option>}
          </select>
        </label>
      )}
      {provider === CUSTOM && (
        <label>
          Name
          <input aria-label="Provider name" placeholder="as pi spells it — openrouter, moonshotai" value={custom} onChange={(e) => set_custom(e.target.value)} />
        </label>
      )}
      {options.length > 1 && (
        <div>
          {/* the section's heading names the group: read as "Sign-in method" */}
          <h3 id={method_heading} aria-label="Sign-in method">
            Method
          </h3>
          <div role="radiogroup" aria-labelledby={method_heading}>
            {options.map((o) => (
              <label key={o.id}>
                <input type="radio" checked={o.id === effective} onChange={() => set_method(o.id)} />
                {o.label}
                {o.id === form.current ? " · in use" : ""}
                {o.hint && <span className="muted"> {o.hint}</span>}
              </label>
            ))}
          </div>
        </div>
      )}
      {option?.needsKey && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void invoke("add_agent_account", { harness: agent.harness, provider: chosen_provider, auth: option.id, key })
              .then(() => (onError(null), onDone()))
              .catch((err) => onError(error_text(err)));
          }}
        >
          <label>
            Key
            <input type="password" aria-label="API key" placeholder={`Stored by ${agent.label}, not by Tolk`} value={key} onChange={(e) => set_key(e.target.value)} />
          </label>
          <button type="submit" className="primary" disabled={!option || (has_providers && !chosen_provider) || key.trim() === ""}>
            {reauth ? "Reauthorize" : "Save"}
          </button>
        </form>
      )}
      {option && !option.needsKey && option.command && (
        <div>
          Run
          <div className="code-box">
            <code>{option.command}</code>
            <button type="button" className="icon-button" aria-label={`Copy ${option.command}`} onClick={() => void navigator.clipboard?.writeText(option.command!).catch(() => {})}>
              <Copy size={14} aria-hidden />
            </button>
          </div>
          <button
            type="button"
            className="outline"
            disabled={running}
            onClick={() => {
              set_running(true);
              set_run_error(null);
              set_started(null);
              void invoke("run_agent_login", { harness: agent.harness, provider: chosen_provider, auth: option.id, cwd })
                .then((what) => set_started(what))
                .catch((e) => set_run_error(error_text(e)))
                .finally(() => set_running(false));
            }}
          >
            Run in Terminal
          </button>
          {started && <div className="muted">{`Started ${started} in a terminal.`}</div>}
          {run_error && <div className="error">{run_error}</div>}
        </div>
      )}
      {error && <div className="error">{error}</div>}
    </div>
  );
};

const NotInstalled = ({ agent, row }: { agent: AgentAccounts; row: AgentAvailability | null }) => {
  const [copied, copy] = useCopy();
  const install = row?.installCommand;
  const docs = row?.docsUrl;
  return (
    <div className="account-row">
      <span className="dot grey" />
      {/* the availability row's reason speaks of a session starting: this page has none */}
      <span className="account-text">{`${agent.label} isn't installed.`}</span>
      {install && (
        <button type="button" className="outline" onClick={() => void copy(install)}>
          {copied ? "Copied" : "Copy install"}
        </button>
      )}
      {docs && (
        <button type="button" className="outline" onClick={() => void open_outside(docs)}>
          Guide
        </button>
      )}
    </div>
  );
};
