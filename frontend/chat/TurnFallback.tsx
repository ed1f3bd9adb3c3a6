// A turn that fails to draw shows what was said in it as plain text, so one
// bad row costs its formatting, never the conversation.
import type { ReactNode } from "react";
import { RenderBoundary } from "../core/RenderBoundary";
import type { Turn } from "./turns";

/** The prompt and the agent's answers of a turn, in order, as plain text. */
export const turn_text = (turn: Turn): string => {
  const parts: string[] = [];
  if (turn.prompt?.payload.type === "user_message") parts.push(turn.prompt.payload.text);
  for (const item of turn.work) {
    if (item.kind === "event" && item.event.payload.type === "assistant_text") parts.push(item.event.payload.text);
  }
  if (turn.finalText && !parts.includes(turn.finalText)) parts.push(turn.finalText);
  return parts.filter((p) => p.trim() !== "").join("\n\n");
};

export const TurnBoundary = ({ turn, children }: { turn: Turn; children: ReactNode }) => (
  <RenderBoundary
    label={`turn ${turn.key}`}
    retryKey={turn}
    fallback={() => (
      <section className="turn turn-plain" data-turn={turn.key}>
        <p className="markdown-plain">{turn_text(turn)}</p>
      </section>
    )}
  >
    {children}
  </RenderBoundary>
);
