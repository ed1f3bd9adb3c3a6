import { memo, useEffect, useRef, useState } from "react";
import type { Checkpoint } from "./turns";

// a mouse wheel's line unit, in pixels
const LINE_PX = 16;
const PREVIEW_LINES = 4;
// every mark takes the same height, so the rail draws only those in its view
const PITCH_PX = 8;
const MARKS_BEYOND = 8;

const preview_of = (text: string) => text.split("\n").slice(0, PREVIEW_LINES).join("\n");

const Mark = memo(
  ({ index, active, onJump, onHover }: { index: number; active: boolean; onJump: (index: number) => void; onHover: (index: number | null, node: HTMLElement | null) => void }) => (
    <button
      type="button"
      className={`mark${active ? " active" : ""}`}
      style={{ top: index * PITCH_PX }}
      aria-label={`Jump to message ${index + 1}`}
      aria-current={active ? "true" : undefined}
      onClick={() => onJump(index)}
      onPointerEnter={(e) => onHover(index, e.currentTarget)}
      onPointerLeave={() => onHover(null, null)}
      onFocus={(e) => onHover(index, e.currentTarget)}
      onBlur={() => onHover(null, null)}
    />
  ),
);

type Props = Readonly<{
  checkpoints: readonly Checkpoint[];
  /** hands the rail's setter of the active mark to the view */
  onActive: (set: (index: number) => void) => void;
  crowded: boolean;
  onJump: (key: string) => void;
  /** wheel movement the rail cannot take, in pixels */
  onWheelThrough: (dy: number) => void;
}>;

/** One mark per prompt at the transcript's left edge; one shared tooltip, so thousands of marks stay cheap. */
export const CheckpointRail = ({ checkpoints, onActive, crowded, onJump, onWheelThrough }: Props) => {
  const [active, set_active] = useState(-1);
  useEffect(() => {
    onActive(set_active);
  }, [onActive]);
  const rail = useRef<HTMLDivElement>(null);
  const [tip, set_tip] = useState<{ index: number; top: number } | null>(null);
  const keys = useRef(checkpoints);
  keys.current = checkpoints;
  const jump = useRef(onJump);
  jump.current = onJump;
  const [on_jump] = useState(() => (index: number) => {
    const c = keys.current[index];
    if (c) jump.current(c.key);
  });
  const [on_hover] = useState(() => (index: number | null, node: HTMLElement | null) => {
    const box = rail.current?.parentElement?.getBoundingClientRect();
    if (index === null || !node || !box) return set_tip(null);
    const r = node.getBoundingClientRect();
    set_tip({ index, top: r.top + r.height / 2 - box.top });
  });

  const [span, set_span] = useState({ top: 0, height: 600 });
  const measure = () => {
    const el = rail.current;
    if (el) set_span((s) => (s.top === el.scrollTop && s.height === el.clientHeight ? s : { top: el.scrollTop, height: el.clientHeight }));
  };
  useEffect(measure, [checkpoints.length]);

  // the active mark stays in view without scrolling anything but the rail
  useEffect(() => {
    const el = rail.current;
    if (!el || active < 0) return;
    const top = active * PITCH_PX;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + PITCH_PX > el.scrollTop + el.clientHeight) el.scrollTop = top + PITCH_PX - el.clientHeight;
  }, [active]);

  const first = Math.max(0, Math.floor(span.top / PITCH_PX) - MARKS_BEYOND);
  const last = Math.min(checkpoints.length, Math.ceil((span.top + span.height) / PITCH_PX) + MARKS_BEYOND);

  return (
    <>
      <div
        className={`rail${crowded ? " crowded" : ""}`}
        ref={rail}
        role="navigation"
        aria-label="Messages"
        style={{ height: checkpoints.length * PITCH_PX }}
        onScroll={measure}
        onWheel={(e) => {
          const el = rail.current;
          if (!el) return;
          const dy = e.deltaMode === 1 ? e.deltaY * LINE_PX : e.deltaY;
          const room = dy < 0 ? el.scrollTop > 0 : el.scrollTop + el.clientHeight < el.scrollHeight - 1;
          if (!room) onWheelThrough(dy);
        }}
      >
        <div className="marks" style={{ height: checkpoints.length * PITCH_PX }}>
          {checkpoints.slice(first, last).map((c, k) => (
            <Mark key={c.key} index={first + k} active={first + k === active} onJump={on_jump} onHover={on_hover} />
          ))}
        </div>
      </div>
      {tip && checkpoints[tip.index] && (
        <div className="rail-tip" role="tooltip" style={{ top: tip.top }}>
          {preview_of(checkpoints[tip.index].preview)}
        </div>
      )}
    </>
  );
};
