import { useEffect, useRef, useState } from "react";
import { create_store, useStore } from "../core/store";
import { handleCancelQueued, handleInterrupt, handleSendMsg, setError, set_attachment_restorer, set_draft_restorer, type Attachment } from "../core/session";

// Drafts and attachments per composer key survive the composer unmounting.
const DRAFTS = create_store<Readonly<Record<string, string>>>({});
const ATTACHMENTS = create_store<Readonly<Record<string, readonly Attachment[]>>>({});
const key_of = (id: string | null) => id ?? "";

export const set_draft = (id: string | null, text: string) => DRAFTS.set((d) => ({ ...d, [key_of(id)]: text }));
export const set_attachments = (id: string | null, list: readonly Attachment[]) => ATTACHMENTS.set((a) => ({ ...a, [key_of(id)]: list }));

const merge_attachments = (id: string | null, list: readonly Attachment[]) => {
  const now = ATTACHMENTS.get()[key_of(id)] ?? [];
  set_attachments(id, [...now, ...list.filter((a) => !now.some((b) => b.path === a.path))]);
};

set_draft_restorer((id, text, attachments) => {
  if ((DRAFTS.get()[key_of(id)] ?? "") !== "") return;
  set_draft(id, text);
  merge_attachments(id, attachments);
});
set_attachment_restorer((id, attachments) => merge_attachments(id, attachments));

type Props = Readonly<{ sessionId: string | null; busy: boolean; queuedCount: number; error: string | null }>;

export const Composer = ({ sessionId, busy, queuedCount, error }: Props) => {
  const drafts = useStore(DRAFTS);
  const attachments = useStore(ATTACHMENTS)[key_of(sessionId)] ?? [];
  const text = drafts[key_of(sessionId)] ?? "";
  const field = useRef<HTMLTextAreaElement>(null);
  const [composing, set_composing] = useState(false);

  useEffect(() => {
    const el = field.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, [sessionId]);

  const can_send = text.trim() !== "" || attachments.length > 0;
  const send = () => {
    if (!can_send) return;
    const prompt = text.trim();
    const files = attachments;
    set_draft(sessionId, "");
    set_attachments(sessionId, []);
    void handleSendMsg(prompt, files);
  };

  const on_key = async (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (composing || e.nativeEvent.isComposing) return;
    if (e.key === "Enter" && !e.shiftKey && !e.metaKey && !e.ctrlKey && !e.altKey) {
      e.preventDefault();
      send();
    } else if (e.key === "Escape" && queuedCount > 0) {
      e.preventDefault();
      const message = await handleCancelQueued();
      if (message) {
        const now = DRAFTS.get()[key_of(sessionId)] ?? "";
        set_draft(sessionId, now ? `${now}\n${message.text}` : message.text);
      }
    }
  };

  const placeholder = sessionId ? "Send follow-up" : "Describe a task. @files. /skills.";
  return (
    <div className={`composer${sessionId ? "" : " new-task"}`}>
      {error && (
        <div className="error-line" role="alert">
          <span>{error}</span>
          <button type="button" aria-label="Dismiss error" onClick={() => setError(null)}>
            ×
          </button>
        </div>
      )}
      {attachments.length > 0 && (
        <div className="attachments">
          {attachments.map((a) => (
            <span key={a.path} className="chip">
              {a.name}
              <button type="button" aria-label={`Remove ${a.name}`} onClick={() => set_attachments(sessionId, attachments.filter((b) => b.path !== a.path))}>
                ×
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="field-row">
        <textarea
          ref={field}
          aria-label={placeholder}
          placeholder={placeholder}
          value={text}
          rows={sessionId ? 2 : 4}
          onChange={(e) => set_draft(sessionId, e.target.value)}
          onKeyDown={on_key}
          onCompositionStart={() => set_composing(true)}
          onCompositionEnd={() => set_composing(false)}
        />
        {sessionId &&
          (busy && !can_send ? (
            <button type="button" className="send stop" title="Stop" onClick={handleInterrupt}>
              Stop
            </button>
          ) : (
            <button type="button" className="send" title={busy ? "Send — queued onto this turn" : "Send"} disabled={!can_send} onClick={send}>
              Send
            </button>
          ))}
      </div>
    </div>
  );
};
