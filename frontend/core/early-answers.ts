// The sidebar's first drawing (shell/first-draw.ts, a script of its own that
// runs while the page's modules still load) asks for the first screen's rows
// and the projects. The page takes those answers instead of asking again
// (the rest of a long list it asks for after its first frame), unless the
// back end sent an event before the page's bridge listened: the answers may
// then be older than what the event told, and the page asks afresh.
export type EarlyAnswers = { heard: boolean; answers: Record<string, Promise<unknown> | undefined> };

declare global {
  interface Window {
    __tolk_early?: EarlyAnswers;
  }
}

/** The early answer to a command, taken once; null when there is none to trust. */
export const take_early_answer = (name: string): Promise<unknown> | null => {
  const early = typeof window === "undefined" ? undefined : window.__tolk_early;
  const answer = early?.answers[name];
  if (!early || !answer) return null;
  early.answers[name] = undefined;
  return early.heard ? null : answer;
};
