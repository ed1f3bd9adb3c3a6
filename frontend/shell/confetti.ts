// The burst of confetti from a "Settle" button: one overlay canvas over the
// whole window that ignores the pointer, made once when the page starts so
// the first burst does not wait for a canvas and its context.

export type Piece = { x: number; y: number; vx: number; vy: number; spin: number; spinRate: number; size: number; colour: string; life: number };

export const PIECES = 44;
export const COLOURS = ["#10b981", "#38bdf8", "#f59e0b", "#f472b6", "#a78bfa"] as const;
// straight up, give or take this much
const SPREAD_RAD = (81 * Math.PI) / 180;
// a piece this far below the window has left for good
const BELOW_PX = 40;

/** New pieces at (x, y); `random` is Math.random or a test's sequence. */
export const burst_pieces = (x: number, y: number, random: () => number = Math.random): Piece[] =>
  Array.from({ length: PIECES }, () => {
    const angle = -Math.PI / 2 + (random() * 2 - 1) * SPREAD_RAD;
    const speed = 4 + random() * 5;
    return {
      x,
      y,
      vx: Math.cos(angle) * speed,
      vy: Math.sin(angle) * speed,
      spin: random() * Math.PI,
      spinRate: (random() * 2 - 1) * 0.175,
      size: 4 + random() * 4,
      colour: COLOURS[Math.floor(random() * COLOURS.length)],
      life: 1,
    };
  });

/** One animation frame: the pieces still alive afterwards. */
export const step_pieces = (pieces: readonly Piece[], window_height: number): Piece[] =>
  pieces.flatMap((p) => {
    const vx = p.vx * 0.985;
    const vy = p.vy * 0.985 + 0.28;
    const next = { ...p, vx, vy, x: p.x + vx, y: p.y + vy, spin: p.spin + p.spinRate, life: p.life - 0.012 };
    return next.life <= 0 || next.y > window_height + BELOW_PX ? [] : [next];
  });

let canvas: HTMLCanvasElement | null = null;
let context: CanvasRenderingContext2D | null = null;
let pieces: Piece[] = [];
let running = false;

const fit = () => {
  if (!canvas) return;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(window.innerWidth * ratio);
  canvas.height = Math.round(window.innerHeight * ratio);
  context?.setTransform(ratio, 0, 0, ratio, 0, 0);
};

/** Makes the overlay and warms its context; called once at start. */
export const start_confetti = () => {
  if (canvas || typeof document === "undefined") return;
  canvas = document.createElement("canvas");
  canvas.className = "confetti";
  canvas.setAttribute("aria-hidden", "true");
  document.body.appendChild(canvas);
  context = canvas.getContext("2d");
  fit();
  // one empty draw so the first burst finds the context ready
  context?.clearRect(0, 0, 1, 1);
  window.addEventListener("resize", fit);
};

const draw = () => {
  if (!context) return;
  context.clearRect(0, 0, window.innerWidth, window.innerHeight);
  for (const p of pieces) {
    context.save();
    context.globalAlpha = Math.max(0, p.life);
    context.translate(p.x, p.y);
    context.rotate(p.spin);
    context.scale(1, Math.abs(Math.cos(p.spin)) * 0.8 + 0.2);
    context.fillStyle = p.colour;
    context.fillRect(-p.size / 2, (-p.size * 0.6) / 2, p.size, p.size * 0.6);
    context.restore();
  }
};

const frame = () => {
  pieces = step_pieces(pieces, window.innerHeight);
  draw();
  if (pieces.length > 0) requestAnimationFrame(frame);
  else running = false;
};

/** A burst from the centre of `from`, unless the system asks for less motion. */
export const confetti_from = (from: Element) => {
  if (window.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return;
  start_confetti();
  const box = from.getBoundingClientRect();
  pieces = [...pieces, ...burst_pieces(box.left + box.width / 2, box.top + box.height / 2)];
  if (!running) {
    running = true;
    requestAnimationFrame(frame);
  }
};
