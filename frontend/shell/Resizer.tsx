// The separator on a region's inner edge: drag, arrow keys, Home and double
// click change the region's width; the width is stored when a change ends.
import { useRef } from "react";
import { clamp, KEY_STEP_PX, snap } from "./widths";

type Props = Readonly<{
  label: string;
  width: number;
  def: number;
  bounds: { min: number; max: number };
  /** the region grows when the edge moves this way */
  grows: "right" | "left";
  /** live while dragging (store false), and once more when the change ends (store true) */
  onWidth: (width: number, store: boolean) => void;
}>;

export const Resizer = ({ label, width, def, bounds, grows, onWidth }: Props) => {
  const drag = useRef<{ x: number; width: number; last: number } | null>(null);
  const sign = grows === "right" ? 1 : -1;
  const fit = (w: number) => clamp(snap(Math.round(w), def), bounds);
  return (
    <div
      className={`resizer ${grows === "right" ? "on-right" : "on-left"}`}
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuenow={width}
      aria-valuemin={bounds.min}
      aria-valuemax={bounds.max}
      tabIndex={0}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.currentTarget.setPointerCapture(e.pointerId);
        drag.current = { x: e.clientX, width, last: width };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        d.last = fit(d.width + sign * (e.clientX - d.x));
        onWidth(d.last, false);
      }}
      onPointerUp={(e) => {
        const d = drag.current;
        if (!d) return;
        drag.current = null;
        e.currentTarget.releasePointerCapture(e.pointerId);
        onWidth(d.last, true);
      }}
      onDoubleClick={() => onWidth(clamp(def, bounds), true)}
      onKeyDown={(e) => {
        let next: number | null = null;
        if (e.key === "Home") next = clamp(def, bounds);
        else if (e.key === "ArrowLeft") next = clamp(width - sign * KEY_STEP_PX, bounds);
        else if (e.key === "ArrowRight") next = clamp(width + sign * KEY_STEP_PX, bounds);
        if (next === null) return;
        e.preventDefault();
        onWidth(next, true);
      }}
    />
  );
};
