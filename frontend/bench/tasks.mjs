// The page's main-thread tasks out of a Chromium trace, for the long-task
// counts every page benchmark reports.

/**
 * The named marks' times, the thread that wrote them (the page's main
 * thread), and its tasks in order; a task event may wrap another of the
 * other name, so only the outermost counts.
 */
export const main_thread_tasks = (trace, mark_names) => {
  const mark_events = trace.filter((e) => mark_names.includes(e.name) && (e.ph === "R" || e.ph === "I" || e.ph === "n"));
  const marks = Object.fromEntries(mark_events.map((e) => [e.name, e.ts]));
  const main = mark_events[0];
  const tasks = [];
  for (const e of trace
    .filter((e) => (e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask") && e.ph === "X" && (!main || (e.pid === main.pid && e.tid === main.tid)))
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur)) {
    const outer = tasks[tasks.length - 1];
    if (!outer || e.ts >= outer.ts + outer.dur) tasks.push(e);
  }
  return { marks, main, tasks };
};
