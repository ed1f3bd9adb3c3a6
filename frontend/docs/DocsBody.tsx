// The Docs tab's reader and editor: Markdown files read rendered or edited
// as text, saved against the text they were read as. Loaded on demand.
import "../changes/changes.css";
import { useEffect, useMemo, useRef, useState } from "react";
import { Dialog } from "radix-ui";
import { Loader2, X } from "lucide-react";
import { listen } from "../core/bridge";
import { Markdown } from "../chat/Markdown";
import { file_icon_url } from "../chat/file-icons";
import { register_shortcut } from "../app/shortcuts";
import { hint_text } from "../shell/ShortcutHint";
import type { SlotProps } from "../shell/slot-props";
import { LAYOUT, view_of } from "../shell/layout-state";
import { useStore } from "../core/store";
import { useWatchedPaths } from "../core/watched-paths";
import {
  activateDoc,
  closeDoc,
  discardDoc,
  doc_sections,
  docs_of,
  is_dirty,
  reloadDoc,
  saveActiveDoc,
  saveDoc,
  setDocMode,
  setDraft,
  useDocs,
  type Doc,
} from "./docs-store";

const name_of = (path: string) => path.split("/").pop() ?? path;
// sections drawn per timer tick, so a long document paints its top at once
const SECTIONS_PER_TICK = 2;

const Rendered = ({ text, cwd }: { text: string; cwd: string }) => {
  const sections = useMemo(() => doc_sections(text), [text]);
  const [shown, set_shown] = useState(SECTIONS_PER_TICK);
  useEffect(() => {
    set_shown(SECTIONS_PER_TICK);
  }, [text]);
  useEffect(() => {
    if (shown >= sections.length) return;
    const t = setTimeout(() => set_shown((n) => n + SECTIONS_PER_TICK), 0);
    return () => clearTimeout(t);
  }, [shown, sections.length]);
  return (
    <div className="doc-rendered">
      {sections.slice(0, shown).map((s, k) => (
        <section key={k}>
          <Markdown text={s} cwd={cwd} />
        </section>
      ))}
    </div>
  );
};

/** Watches the session's open documents; calls are chained, and the list empties when the panel goes. */
export const useWatchDocs = (session_id: string) => {
  const { docs } = useDocs(session_id);
  const paths = useMemo(() => docs.map((d) => d.path), [docs]);
  useWatchedPaths("docs", paths);
  useEffect(() => {
    let off: (() => void) | null = null;
    let live = true;
    void listen<string>("doc_changed", (m) => reloadDoc(session_id, m.payload)).then((u) => (live ? (off = u) : u()));
    return () => {
      live = false;
      off?.();
    };
  }, [session_id]);
};

const Tab = ({ doc, active, hint, onPick, onClose }: { doc: Doc; active: boolean; hint: string | null; onPick: () => void; onClose: () => void }) => {
  const dirty = is_dirty(doc);
  const stale = doc.body.kind === "ready" && doc.body.stale;
  const saving = doc.body.kind === "ready" && doc.body.saving;
  return (
    <div role="tab" tabIndex={0} aria-selected={active} className={`doc-tab${active ? " active" : ""}`} title={hint ? `${doc.path} (${hint})` : doc.path} onClick={onPick} onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && onPick()}>
      <img src={file_icon_url(doc.path)} alt="" className="file-icon" />
      <span>{name_of(doc.path)}</span>
      {dirty && <span className={`dirty-dot${stale ? " stale" : ""}`} role="img" aria-label={stale ? "Unsaved, and changed on disk" : "Unsaved"} />}
      <button
        type="button"
        className="tab-close"
        aria-label={`Close ${name_of(doc.path)}`}
        disabled={saving}
        onClick={(e) => {
          e.stopPropagation();
          onClose();
        }}
      >
        <X size={12} aria-hidden />
      </button>
    </div>
  );
};

export const DocsBody = ({ sessionId, cwd, active: shown_in_panel }: SlotProps) => {
  // its shortcuts and disk checks belong to it only while the centre shows the chat
  // the layout is read on every render: a hook behind the && would run only while shown
  const layout = useStore(LAYOUT);
  const active = shown_in_panel && view_of(layout, sessionId) === "chat";
  const { docs, activePath } = useDocs(sessionId);
  useWatchDocs(sessionId);
  const [closing, set_closing] = useState<string | null>(null);
  const doc = docs.find((d) => d.path === activePath);
  // a document shown anew is checked against the disk
  const shown = active ? `${sessionId}\u0000${activePath ?? ""}` : null;
  const last_shown = useRef<string | null>(null);
  useEffect(() => {
    if (shown && shown !== last_shown.current && activePath) reloadDoc(sessionId, activePath);
    last_shown.current = shown;
  }, [shown, sessionId, activePath]);
  useEffect(() => {
    if (!active) return;
    return register_shortcut("doc.save", () => saveActiveDoc(sessionId));
  }, [active, sessionId]);
  // in "edit" mode the arrows belong to the text
  const tab_keys = active && doc?.mode === "view" && docs.length >= 2;
  useEffect(() => {
    if (!tab_keys) return;
    const step = (d: number) => {
      const s = docs_of(sessionId);
      const at = s.docs.findIndex((x) => x.path === s.activePath);
      const next = at >= 0 ? s.docs[at + d] : undefined;
      if (next) activateDoc(sessionId, next.path);
    };
    const off = [register_shortcut("subtab.prev", () => step(-1), { skipInTextField: true }), register_shortcut("subtab.next", () => step(1), { skipInTextField: true })];
    return () => off.forEach((f) => f());
  }, [tab_keys, sessionId]);
  const tab_hint = tab_keys ? hint_text(["subtab.prev", "subtab.next"]) : null;
  const close = (d: Doc) => {
    if (d.body.kind === "ready" && d.body.saving) return;
    if (is_dirty(d)) set_closing(d.path);
    else closeDoc(sessionId, d.path);
  };
  const body = doc?.body;
  return (
    <div className="docs-panel">
      <div className="doc-tabs" role="tablist">
        {docs.map((d) => (
          <Tab key={d.path} doc={d} active={d.path === activePath} hint={tab_hint} onPick={() => activateDoc(sessionId, d.path)} onClose={() => close(d)} />
        ))}
        <span className="spacer" />
        {doc && is_dirty(doc) && body?.kind === "ready" && (
          <button type="button" className="doc-save" disabled={body.saving} onClick={() => void saveDoc(sessionId, doc.path)}>
            {body.saving && <Loader2 size={12} className="spin" aria-hidden />}
            Save
          </button>
        )}
        {doc && (
          <span className="toggle" role="group">
            <button type="button" aria-pressed={doc.mode === "view"} onClick={() => setDocMode(sessionId, doc.path, "view")}>
              Read
            </button>
            <button type="button" aria-pressed={doc.mode === "edit"} onClick={() => setDocMode(sessionId, doc.path, "edit")}>
              Edit
            </button>
          </span>
        )}
      </div>
      {doc && body?.kind === "ready" && body.stale && (
        <div className="doc-banner">
          <span>This file changed on disk since you opened it.</span>
          <button type="button" onClick={() => discardDoc(sessionId, doc.path)}>
            Discard my edits
          </button>
          <button type="button" onClick={() => void saveDoc(sessionId, doc.path, true)}>
            Overwrite
          </button>
        </div>
      )}
      {doc && body?.kind === "ready" && !body.stale && body.saveError && <div className="doc-banner error">{body.saveError}</div>}
      <div className="doc-body">
        {body?.kind === "loading" && <div className="changes-note">Reading the file…</div>}
        {body?.kind === "error" && <div className="changes-note error">{body.message}</div>}
        {doc && body?.kind === "ready" &&
          (doc.mode === "view" ? (
            <Rendered text={body.draft} cwd={cwd} />
          ) : (
            <textarea className="doc-editor" spellCheck={false} aria-label={`Edit ${name_of(doc.path)}`} value={body.draft} onChange={(e) => setDraft(sessionId, doc.path, e.target.value)} />
          ))}
      </div>
      <Dialog.Root open={closing !== null} onOpenChange={(o) => !o && set_closing(null)}>
        <Dialog.Portal>
          <Dialog.Overlay className="dialog-overlay" />
          <Dialog.Content className="dialog">
            <Dialog.Title>Close without saving?</Dialog.Title>
            <Dialog.Description>{closing ? `${name_of(closing)} has unsaved edits. Closing it here discards them. The file on disk is untouched.` : ""}</Dialog.Description>
            <div className="buttons">
              <Dialog.Close asChild>
                <button type="button">Keep editing</button>
              </Dialog.Close>
              <button
                type="button"
                className="destructive"
                onClick={() => {
                  if (closing) closeDoc(sessionId, closing);
                  set_closing(null);
                }}
              >
                Discard edits
              </button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </div>
  );
};
