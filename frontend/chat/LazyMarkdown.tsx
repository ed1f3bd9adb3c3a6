// The markdown renderer on demand. Its parser and plugins (some 180 KiB)
// were a fifth of the scripts run before the window's first frame, which
// shows no answer at all (the sidebar and the composer); answers drawn
// before it arrives show their text as written and are rendered once it has.
import { memo, useEffect, useSyncExternalStore } from "react";
import { RenderBoundary } from "../core/RenderBoundary";

type Renderer = typeof import("./Markdown");
type Props = { text: string; streaming?: boolean; cwd?: string | null };

let renderer: Renderer | null = null;
let loading: Promise<Renderer> | null = null;
const waiting = new Set<() => void>();

/** Loads the renderer once; a failed load is tried again by the next caller. */
export const load_markdown = (): Promise<Renderer> =>
  (loading ??= import("./Markdown").then(
    (m) => {
      renderer = m;
      for (const fn of waiting) fn();
      return m;
    },
    (error: unknown) => {
      loading = null;
      throw error;
    },
  ));

const subscribe = (fn: () => void) => {
  waiting.add(fn);
  return () => void waiting.delete(fn);
};
const current = () => renderer;

/** Parses ahead of need; before the renderer is here there is nothing to prepare. */
export const prepare_markdown = (text: string, cwd: string | null) => renderer?.prepare_markdown(text, cwd);

export const Markdown = memo((props: Props) => {
  const r = useSyncExternalStore(subscribe, current, current);
  useEffect(() => {
    if (!r) load_markdown().catch((error: unknown) => console.error("failed to load the markdown renderer", error));
  }, [r]);
  const plain = () => (
    <div className="markdown">
      <p className="markdown-plain">{props.text}</p>
    </div>
  );
  if (!r) return plain();
  return (
    <RenderBoundary label="markdown" fallback={plain} retryKey={props.text}>
      <r.Markdown {...props} />
    </RenderBoundary>
  );
});
