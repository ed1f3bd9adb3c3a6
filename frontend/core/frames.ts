// When the window's first frame is on screen: what that frame does not show
// (the project's branches, pull-request marks) is asked for after it, so
// their answers do not render the page again before it is drawn.
let drawn!: () => void;
/** Settles once the window's first frame has been drawn. */
export const first_frame_drawn = new Promise<void>((done) => (drawn = done));
export const first_frame_done = () => drawn();
