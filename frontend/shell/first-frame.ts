// The window's first frame shows the sidebar's list alone: the centre (the
// conversation and the composer) and the panel are built in the frame after.
// Built with the list, their first render and what their effects set off
// took longer than the sidebar's own and held its text off the screen.
import { useEffect, useState } from "react";
import { first_frame_done } from "../core/frames";

let shown = false;

/** False until the frame after the window's first one has begun; true from then on. */
export const useAfterFirstFrame = (): boolean => {
  const [after, set_after] = useState(shown);
  useEffect(() => {
    if (after) return;
    let live = true;
    // the first frame is drawn before the timer's task runs
    requestAnimationFrame(() =>
      setTimeout(() => {
        shown = true;
        first_frame_done();
        if (live) set_after(true);
      }, 0),
    );
    return () => {
      live = false;
    };
  }, [after]);
  return after;
};
