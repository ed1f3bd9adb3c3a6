// Where a file link in the conversation opens: Markdown in the Docs tab,
// anything else in the Files view, any file in the chosen editor with
// Command or Control.
import { SESSION } from "../core/session";
import { openDoc, is_markdown } from "../docs/docs-store";
import { LAYOUT, openPanelOn, setSessionView } from "../shell/layout-state";
import { openFile } from "./open-files";
import { open_file_external } from "./open-in";

export const route_file = (path: string, line: string | null, external: boolean) => {
  const digits = line === null ? null : /^\d+/.exec(line);
  const n = digits ? Number(digits[0]) : null;
  if (external) {
    void open_file_external(path, n);
    return;
  }
  const id = SESSION.get().selectedSessionId;
  if (!id) return;
  if (is_markdown(path)) {
    openDoc(id, path);
    openPanelOn(id, id, "docs");
    return;
  }
  openFile(id, path, n);
  if (!LAYOUT.get().issuesOpen) setSessionView(id, "files");
};
