// The rows under the last turn while it is live: the streamed block and the
// working line, then queued messages, background tasks, compaction and retries.
import { useState } from "react";
import type { AgentEvent } from "../core/events";
import { handleInterrupt, STREAMING, type api_retry_of, type LoadedSession, type QueuedEntry } from "../core/session";
import { ShortcutHint } from "../shell/ShortcutHint";
import { useStore } from "../core/store";
import { ImageStrip } from "./links";
import { Markdown } from "./LazyMarkdown";
import { PromptText } from "./PromptText";
import { compact_number, strip_inter_session_prefix } from "./tokens";
import { StreamingToolRow } from "./ToolRow";

const WORDS = ["Working", "Cooking", "Brewing", "Thinking"];
// a streaming thought longer than this is cut until clicked
const THOUGHT_PREVIEW = 280;

const StreamingThought = ({ text }: { text: string }) => {
  const [open, set_open] = useState(false);
  const long = text.length > THOUGHT_PREVIEW;
  const body = (
    <>
      <span className="glyph" data-state="composing" role="img" aria-label="Composing…" />
      Thinking <span className="thought-text">{long && !open ? `${text.slice(0, THOUGHT_PREVIEW)}…` : text}</span>
    </>
  );
  return long ? (
    <button type="button" className="thinking expandable" aria-expanded={open} onClick={() => set_open((o) => !o)}>
      {body}
    </button>
  ) : (
    <div className="thinking">{body}</div>
  );
};

export const LiveFooter = ({ session, busy, working, asks, held }: { session: LoadedSession; busy: boolean; working: { tokens: number } | null; asks: number; held: boolean }) => {
  const block = useStore(STREAMING)[session.sessionId] ?? null;
  const [word] = useState(() => WORDS[Math.floor(Math.random() * WORDS.length)]);
  const streaming = block !== null && (block.type === "tool_use" ? block.name !== null : block.text !== "");
  return (
    <div className="live-footer">
      {block?.type === "tool_use" && block.name && <StreamingToolRow name={block.name} partial={block.text} />}
      {block?.type === "thinking" && block.text && <StreamingThought text={block.text} />}
      {block?.type === "text" && block.text && <Markdown text={block.text} streaming />}
      {busy && working && asks === 0 && !held && (!streaming || session.harness === "fx") && (
        <div className="working" role="status">
          <span className="glyph" data-state="listening" role="img" aria-label="Listening…" />
          {word}
          {working.tokens > 0 ? ` ${compact_number(working.tokens)} tokens` : ""}
        </div>
      )}
    </div>
  );
};

type Retry = NonNullable<ReturnType<typeof api_retry_of>>;

const retry_text = (r: Retry) => {
  const extra = [r.status !== null ? String(r.status) : null, r.reason].filter(Boolean).join(" ");
  return `Retrying — attempt ${r.attempt} of ${r.maxRetries}${extra ? ` (${extra})` : ""}`;
};

const QueuedBubble = ({ images, text, cwd }: { images: Parameters<typeof ImageStrip>[0]["images"]; text: string; cwd: string | null }) => (
  <div className="queued" aria-label="Queued prompt">
    <ImageStrip images={images} form="sent" />
    <div className="bubble">
      <PromptText text={strip_inter_session_prefix(text).replace(/\\n/g, "\n")} cwd={cwd} />
    </div>
  </div>
);

export const LiveRows = ({
  waiting = [],
  queued,
  queueKeys = false,
  cwd,
  backgroundTasks,
  onOpenSubagents,
  compacting,
  retry,
}: {
  /** prompts the back end handed to the running turn, not answered yet */
  waiting?: readonly AgentEvent[];
  queued: readonly QueuedEntry[];
  /** the agent keeps its own queue: "Now" and "Esc to cancel" under it */
  queueKeys?: boolean;
  cwd: string | null;
  backgroundTasks: number;
  onOpenSubagents?: () => void;
  compacting: boolean;
  retry: Retry | null;
}) => (
  <>
    {waiting.map((e) =>
      e.payload.type === "user_message" ? <QueuedBubble key={e.id} images={e.payload.images} text={e.payload.text} cwd={e.payload.cwd ?? cwd} /> : null,
    )}
    {queued.map((q) => (
      <QueuedBubble key={q.message.id} images={q.attachments.filter((a) => a.preview).map((a) => ({ path: null, url: a.preview, mimeType: a.mimeType }))} text={q.message.text} cwd={cwd} />
    ))}
    {queueKeys && queued.length > 0 && (
      <div className="queue-keys">
        <button type="button" className="queue-now" onClick={handleInterrupt}>
          Now <ShortcutHint ids={["queue.send"]} />
        </button>
        <span aria-hidden>·</span>
        <span>Esc to cancel</span>
      </div>
    )}
    {backgroundTasks > 0 && (
      <button
        type="button"
        className="live-row"
        aria-label={`Show ${backgroundTasks} background task${backgroundTasks === 1 ? "" : "s"} in the subagent panel`}
        onClick={onOpenSubagents}
      >
        <span className="glyph" data-state="weaving" role="img" aria-label="Weaving…" />
        {backgroundTasks} Background Task{backgroundTasks === 1 ? "" : "s"}
      </button>
    )}
    {compacting && (
      <div className="live-row" role="status">
        <span className="glyph" data-state="shaping" role="img" aria-label="Shaping…" />
        Compacting context
      </div>
    )}
    {retry && (
      <div className="live-row" role="status">
        <span className="glyph" data-state="searching" role="img" aria-label="Searching…" />
        {retry_text(retry)}
      </div>
    )}
  </>
);
