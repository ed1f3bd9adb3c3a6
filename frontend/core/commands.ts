// The back-end commands the page calls: the one typed entry point over the
// table of names, arguments and answers in records/commands.ts.
import { call_backend, error_text } from "./bridge";
import { NOT_SERVED, not_available_text } from "./command-names";
import { create_store, useStore } from "./store";
import type { CommandAnswer, CommandArgs, CommandName } from "./records/commands";

export type { SurveyIdentity, AgentUpdate, WorkStatus, FileMatch, ChangedFile, ChangeSet, FileVersions, Commit, DirEntry, WorktreeDisposition, FileBody, ExternalApp, CommandName, CommandArgs, CommandAnswer } from "./records/commands";

export { COMMAND_NAMES, NOT_SERVED, not_available_text } from "./command-names";

/** The rejection of a command on NOT_SERVED that the back end refused as such. */
export class NotServed extends Error {
  constructor(readonly command: CommandName) {
    super(not_available_text(command));
  }
}

/** Commands on NOT_SERVED the back end has refused since the page loaded. */
const REFUSED = create_store<ReadonlySet<CommandName>>(new Set());

export const useRefused = () => useStore(REFUSED);

/** One call of a back-end command. */
export const invoke = <K extends CommandName>(name: K, args: CommandArgs[K]): Promise<CommandAnswer[K]> =>
  (call_backend(name, args as Record<string, unknown>) as Promise<CommandAnswer[K]>).catch((error: unknown) => {
    if (NOT_SERVED.includes(name) && error_text(error) === not_available_text(name)) {
      if (!REFUSED.get().has(name)) REFUSED.set((s) => new Set([...s, name]));
      throw new NotServed(name);
    }
    throw error;
  });
