// The agents' availability and accounts as the back end reports them.
import type { Harness } from "../events";

export type AccountState = "logged_in" | "logged_out" | "unknown";
export type Account = Readonly<{ provider?: string | null; label: string; state: AccountState; detail?: string | null; authType?: string | null; canSignOut: boolean; canChangeMethod: boolean }>;
export type AgentAccounts = Readonly<{
  harness: Harness;
  label: string;
  installed: boolean;
  accounts: readonly Account[];
  providers: readonly { id: string; label: string }[];
  providerFreeform: boolean;
  error?: string | null;
}>;
export type AuthOption = Readonly<{ id: string; label: string; needsKey: boolean; command?: string | null; hint?: string | null }>;
export type AgentAvailability = Readonly<{
  harness: Harness;
  available: boolean;
  label: string;
  reason: string | null;
  installCommand?: string | null;
  docsUrl?: string | null;
  loginCommand?: string | null;
  loginHint?: string | null;
}>;
