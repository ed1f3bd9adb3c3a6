// Line diffs off the page's thread: a few thousand changed lines take the
// diff seconds, and the page must keep scrolling meanwhile.
import { diff_runs } from "./diff-data";

self.onmessage = (e: MessageEvent<{ id: number; old_text: string; new_text: string }>) => {
  const { id, old_text, new_text } = e.data;
  const runs = diff_runs(old_text, new_text);
  (self as unknown as Worker).postMessage({ id, runs }, [runs.buffer]);
};
