// A small face per session, drawn from its id alone: the same id gives the
// same 100 × 100 vector drawing everywhere, with nothing stored.

export type Palette = Readonly<{ bg: string; head: string; eye: string }>;
export type AvatarOptions = Readonly<{
  size?: number;
  title?: string;
  background?: string | null;
  hue?: number;
  tone?: number;
  palette?: Partial<Palette>;
  normalize?: boolean;
  contrast?: boolean;
  traits?: Readonly<Record<string, number | readonly unknown[]>>;
}>;

type Ellipse = { cx: number; cy: number; rx: number; ry: number; n: number; rot: number };
type Body = Ellipse & { radii: number[]; sides?: number; round?: number };
export type Layout = Readonly<{
  shape: string;
  body: Body;
  face: { cx: number; cy: number; rx: number; ry: number };
  petals: readonly { cx: number; cy: number; r: number }[];
  extras: readonly string[];
  eyes: readonly [Ellipse, Ellipse];
}>;

const utf8 = (text: string) => new TextEncoder().encode(text);
const mul = (a: number, b: number) => Math.imul(a, b) >>> 0;
const rotl = (h: number, r: number) => ((h << r) | (h >>> (32 - r))) >>> 0;

const H = (h0: number, bytes: Uint8Array | readonly number[]) => {
  let h = h0 >>> 0;
  for (const x of bytes) h = rotl(mul((h ^ x) >>> 0, 0xcc9e2d51), 13);
  return h;
};
const fmix = (h0: number) => {
  let h = h0 >>> 0;
  h ^= h >>> 16;
  h = mul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = mul(h, 0xc2b2ae35);
  h ^= h >>> 16;
  return h >>> 0;
};

export const seed_of = (name: string, normalize = true) => {
  const text = normalize ? name.normalize("NFC").trim().toLowerCase() : name;
  return H((0x6a09e667 ^ text.length) >>> 0, utf8(text));
};

type Traits = Readonly<{ v: (key: string) => number; num: (k: string, a: number, b: number) => number; int: (k: string, a: number, b: number) => number; jitter: (k: string, a: number) => number }>;

const traits_of = (seed: number, fixed: AvatarOptions["traits"] = {}): Traits => {
  const base = H(seed, [255]);
  const raw = (key: string) => fmix(H(base, utf8(key))) / 2 ** 32;
  const v = (key: string) => {
    let given: unknown = fixed[key];
    if (Array.isArray(given)) given = given.length ? given[Math.floor(raw(key) * given.length)] : undefined;
    if (typeof given !== "number") return raw(key);
    return given <= 0 ? 0 : Math.min(given, 0.999999);
  };
  return {
    v,
    num: (k, a, b) => a + v(k) * (b - a),
    int: (k, a, b) => a + Math.floor(v(k) * (b - a + 1)),
    jitter: (k, a) => (2 * v(k) - 1) * a,
  };
};

const SHAPES: ReadonlyArray<readonly [number, string, number]> = [
  [0.22, "round", 1],
  [0.48, "organic", 0.98],
  [0.6, "boxy", 0.86],
  [0.7, "capsule", 1.02],
  [0.79, "nub", 0.88],
  [0.86, "cloud", 0.78],
  [0.915, "droplet", 0.78],
  [0.95, "hexagon", 1.05],
  [0.98, "sun", 0.7],
  [1, "triangle", 1.15],
];

export const layout_of = (name: string, options: AvatarOptions = {}): Layout => {
  const t = traits_of(seed_of(name, options.normalize ?? true), options.traits);
  const { num, int, jitter } = t;
  const [, shape, core] = SHAPES.find(([bound]) => t.v("shape") < bound) ?? SHAPES[SHAPES.length - 1];
  const u = num("body.r", 31, 38) * core;
  const pts = int("body.pts", 6, 8);
  const body: Body = {
    cx: 50 + jitter("body.x", 1.5),
    cy: 50 + jitter("body.y", 1.5),
    rx: u,
    ry: u * num("body.ratio", 0.92, 1.08),
    n: num("body.n", 1.9, 2.5),
    rot: 0,
    radii: Array.from({ length: pts }, (_, k) => 1 + jitter(`body.r${k}`, 0.16)),
  };
  let face = { cx: body.cx, cy: body.cy, rx: body.rx, ry: body.ry };
  const petals: { cx: number; cy: number; r: number }[] = [];
  const extras: string[] = [];
  const smallest = () => Math.min(...body.radii);
  switch (shape) {
    case "organic":
    case "cloud": {
      const s = 0.95 * smallest();
      face = { cx: body.cx, cy: body.cy, rx: body.rx * s, ry: body.ry * s };
      if (shape === "cloud") {
        const count = int("cloud.n", 4, 6);
        for (let i = 0; i < count; i++) {
          const a = Math.PI + (Math.PI * (i + 0.5)) / count;
          petals.push({ cx: body.cx + 0.8 * body.rx * Math.cos(a), cy: body.cy + 0.5 * body.rx * Math.sin(a), r: body.rx * num(`cloud.r${i}`, 0.44, 0.62) });
        }
      }
      break;
    }
    case "boxy":
      body.n = num("body.n", 3.4, 6);
      body.rot = num("body.rot", -20, 20);
      face = { cx: body.cx, cy: body.cy, rx: body.rx, ry: body.ry };
      break;
    case "capsule": {
      body.ry *= num("capsule.squat", 0.55, 0.68);
      face = { cx: body.cx, cy: body.cy, rx: body.rx * 0.94, ry: body.ry * 0.94 };
      const d = body.rx - body.ry;
      petals.push({ cx: body.cx - d, cy: body.cy, r: body.ry }, { cx: body.cx + d, cy: body.cy, r: body.ry });
      break;
    }
    case "nub": {
      const count = int("nub.n", 1, 2);
      for (let i = 0; i < count; i++) {
        const a = num(`nub.a${i}`, 0, 2 * Math.PI);
        petals.push({ cx: body.cx + 0.88 * body.rx * Math.cos(a), cy: body.cy + 0.88 * body.rx * Math.sin(a), r: body.rx * num(`nub.r${i}`, 0.24, 0.4) });
      }
      break;
    }
    case "droplet":
      body.cy += 0.22 * body.ry;
      body.n = 2;
      face = { cx: body.cx, cy: body.cy + 0.05 * body.ry, rx: body.rx * 0.88, ry: body.ry * 0.88 };
      extras.push(droplet_tip(body, num("droplet.tip", 1.4, 1.65)));
      break;
    case "hexagon":
      body.sides = 6;
      body.rot = num("body.rot", -12, 12);
      body.round = num("poly.round", 0.24, 0.5);
      face = { cx: body.cx, cy: body.cy, rx: body.rx * 0.84, ry: body.ry * 0.84 };
      break;
    case "sun": {
      const count = int("sun.n", 6, 9);
      const dist = body.rx * num("sun.dist", 1, 1.08);
      const r = body.rx * num("sun.r", 0.2, 0.26);
      const first = num("sun.rot", 0, 2 * Math.PI);
      for (let i = 0; i < count; i++) {
        const a = first + (2 * Math.PI * i) / count;
        petals.push({ cx: body.cx + dist * Math.cos(a), cy: body.cy + dist * Math.sin(a), r });
      }
      break;
    }
    case "triangle":
      body.sides = 3;
      body.rot = num("body.rot", -5, 5);
      body.round = num("poly.round", 0.24, 0.5);
      face = { cx: body.cx, cy: body.cy + 0.1 * body.ry, rx: body.rx * 0.54, ry: body.ry * 0.36 };
      break;
    default:
      break;
  }

  const r = body.rx;
  const i = num("eye.rx", 0.075, 0.105) * r;
  const s = num("eye.ratio", 1.9, 3.2);
  const o = num("eye.scale", 0.78, 1.24);
  const st = num("eye.stretch", 0.85, 1.18);
  const g = num("eye.gap", 0.1, 0.24) * r;
  const d = i * Math.max(1, o);
  const h = i * s * Math.max(1, o * st);
  const p = d + 0.03 * r + g;
  const gx = jitter("gaze.x", 0.09) * face.rx;
  const gy = num("gaze.y", -0.2, 0.08) * face.ry;
  const dy = jitter("eye.dy", 0.04) * face.ry;
  const w = Math.hypot(d, h);
  const T = Math.hypot((Math.abs(gx) + p + w) / face.rx, (Math.abs(gy) + Math.abs(dy) + w) / face.ry);
  const S = T > 0.9 ? 0.9 / T : 1;
  const N = Math.min(12, (Math.asin(Math.min(1, Math.max(0, g / h))) * 180) / Math.PI);
  const M = num("eye.lean", -1, 1) * N;
  const M2 = Math.min(12, Math.max(-12, M + jitter("eye.lean2", 3.5)));
  const X = face.cx + gx * S;
  const Y = face.cy + gy * S;
  const en = num("eye.n", 3.5, 6);
  const eyes: [Ellipse, Ellipse] = [
    { cx: X - p * S, cy: Y, rx: i * S, ry: i * S * s, n: en, rot: M },
    { cx: X + p * S, cy: Y + dy * S, rx: i * S * o, ry: i * S * s * o * st, n: en, rot: M2 },
  ];
  return { shape, body, face, petals, extras, eyes };
};

const f = (x: number) => {
  const v = Math.round(x * 100) / 100;
  return Object.is(v, -0) || v === 0 ? "0" : String(v);
};

const rotate = (x: number, y: number, cx: number, cy: number, deg: number) => {
  const a = (deg * Math.PI) / 180;
  const dx = x - cx;
  const dy = y - cy;
  return [cx + dx * Math.cos(a) - dy * Math.sin(a), cy + dx * Math.sin(a) + dy * Math.cos(a)] as const;
};

export const superellipse = ({ cx, cy, rx, ry, n, rot }: Ellipse) => {
  const k = Math.min(1, (8 * 2 ** (-1 / n) - 4) / 3);
  const P = (x: number, y: number) => {
    const [a, b] = rotate(cx + x, cy + y, cx, cy, rot);
    return `${f(a)} ${f(b)}`;
  };
  return (
    `M${P(rx, 0)}` +
    `C${P(rx, k * ry)} ${P(k * rx, ry)} ${P(0, ry)}` +
    `C${P(-k * rx, ry)} ${P(-rx, k * ry)} ${P(-rx, 0)}` +
    `C${P(-rx, -k * ry)} ${P(-k * rx, -ry)} ${P(0, -ry)}` +
    `C${P(k * rx, -ry)} ${P(rx, -k * ry)} ${P(rx, 0)}Z`
  );
};

const spline = (body: Body) => {
  const m = body.radii.length;
  const pts = body.radii.map((q, k) => {
    const a = (body.rot * Math.PI) / 180 + (2 * Math.PI * k) / m;
    return [body.cx + body.rx * q * Math.cos(a), body.cy + body.ry * q * Math.sin(a)] as const;
  });
  const at = (k: number) => pts[(k + m) % m];
  let d = `M${f(pts[0][0])} ${f(pts[0][1])}`;
  for (let k = 0; k < m; k++) {
    const [p0, p1, p2, p3] = [at(k - 1), at(k), at(k + 1), at(k + 2)];
    const c1 = [p1[0] + (p2[0] - p0[0]) / 6, p1[1] + (p2[1] - p0[1]) / 6];
    const c2 = [p2[0] - (p3[0] - p1[0]) / 6, p2[1] - (p3[1] - p1[1]) / 6];
    d += `C${f(c1[0])} ${f(c1[1])} ${f(c2[0])} ${f(c2[1])} ${f(p2[0])} ${f(p2[1])}`;
  }
  return `${d}Z`;
};

const polygon = (body: Body) => {
  const m = body.sides!;
  const v = Array.from({ length: m }, (_, k) => {
    const a = ((body.rot - 90 + (360 * k) / m) * Math.PI) / 180;
    return [body.cx + body.rx * Math.cos(a), body.cy + body.ry * Math.sin(a)] as const;
  });
  const fr = Math.min(0.5, body.round! / 2);
  const lerp = (a: readonly number[], b: readonly number[], t: number) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t];
  const start = lerp(v[0], v[m - 1], fr);
  let d = `M${f(start[0])} ${f(start[1])}`;
  for (let k = 0; k < m; k++) {
    const here = v[k];
    const next = v[(k + 1) % m];
    const to = lerp(here, next, fr);
    d += `Q${f(here[0])} ${f(here[1])} ${f(to[0])} ${f(to[1])}`;
    if (fr < 0.5) {
      const back = lerp(next, here, fr);
      d += `L${f(back[0])} ${f(back[1])}`;
    }
  }
  return `${d}Z`;
};

const droplet_tip = (body: Body, tip: number) => {
  const s = Math.max(1.05, tip);
  const o = body.rx * Math.sqrt(1 - 1 / (s * s));
  const base = body.cy - body.ry / s;
  const apex = body.cy - s * body.ry;
  const d = 0.14 * o;
  const shoulder = base + 0.86 * (apex - base);
  return `M${f(body.cx - o)} ${f(base)}L${f(body.cx - d)} ${f(shoulder)}Q${f(body.cx)} ${f(apex)} ${f(body.cx + d)} ${f(shoulder)}L${f(body.cx + o)} ${f(base)}Z`;
};

const outline = (l: Layout) => {
  if (l.shape === "organic" || l.shape === "cloud") return spline(l.body);
  if (l.shape === "hexagon" || l.shape === "triangle") return polygon(l.body);
  if (l.shape === "capsule") {
    const { cx, cy, rx, ry } = l.body;
    const x0 = cx - (rx - ry);
    const x1 = cx + (rx - ry);
    return `M${f(x0)} ${f(cy - ry)}L${f(x1)} ${f(cy - ry)}L${f(x1)} ${f(cy + ry)}L${f(x0)} ${f(cy + ry)}Z`;
  }
  return superellipse(l.body);
};

// Colour: OKLCH to sRGB, WCAG contrast, and raising a colour to a ratio.
type Lch = Readonly<{ l: number; c: number; h: number }>;
const linear = ({ l, c, h }: Lch): [number, number, number] => {
  const a = c * Math.cos((h * Math.PI) / 180);
  const b = c * Math.sin((h * Math.PI) / 180);
  const l_ = (l + 0.3963377774 * a + 0.2158037573 * b) ** 3;
  const m_ = (l - 0.1055613458 * a - 0.0638541728 * b) ** 3;
  const s_ = (l - 0.0894841775 * a - 1.291485548 * b) ** 3;
  return [
    4.0767416621 * l_ - 3.3077115913 * m_ + 0.2309699292 * s_,
    -1.2684380046 * l_ + 2.6097574011 * m_ - 0.3413193965 * s_,
    -0.0041960863 * l_ - 0.7034186147 * m_ + 1.707614701 * s_,
  ];
};
const inside = (rgb: readonly number[]) => rgb.every((x) => x >= -0.0001 && x <= 1.0001);
const to_linear = (color: Lch): [number, number, number] => {
  let rgb = linear(color);
  if (!inside(rgb)) {
    let lo = 0;
    let hi = color.c;
    for (let k = 0; k < 12; k++) {
      const mid = (lo + hi) / 2;
      if (inside(linear({ ...color, c: mid }))) lo = mid;
      else hi = mid;
    }
    rgb = linear({ ...color, c: lo });
  }
  return rgb.map((x) => Math.min(1, Math.max(0, x))) as [number, number, number];
};
const luminance = (color: Lch) => {
  const [r, g, b] = to_linear(color);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
export const contrast = (a: Lch, b: Lch) => {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
};
export const hex = (color: Lch) =>
  `#${to_linear(color)
    .map((x) => Math.round(255 * (x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055)))
    .map((n) => n.toString(16).padStart(2, "0"))
    .join("")}`;

const raise = (a: Lch, b: Lch, ratio: number): Lch => {
  if (contrast(a, b) >= ratio) return a;
  const first = a.l >= b.l ? 1 : -1;
  for (const dir of [first, -first]) {
    for (let k = 1; k <= 60; k++) {
      const l = a.l + dir * 0.02 * k;
      if (l < 0 || l > 1) break;
      const c = { ...a, l };
      if (contrast(c, b) >= ratio) return c;
      if (l === 0 || l === 1) break;
    }
  }
  const black = { l: 0, c: 0, h: 0 };
  const white = { l: 1, c: 0, h: 0 };
  return contrast(white, b) > contrast(black, b) ? white : black;
};

const TONES: ReadonlyArray<readonly [number, number, number]> = [
  [0.2, 0.86, 0.085],
  [0.36, 0.9, 0.028],
  [0.62, 0.73, 0.135],
  [0.8, 0.62, 0.165],
  [0.93, 0.87, 0.16],
  [1, 0.34, 0.035],
];

export const palette_of = (name: string, options: AvatarOptions = {}): Palette & { eyeContrast: number } => {
  const t = traits_of(seed_of(name, options.normalize ?? true), options.traits);
  const hue = options.hue ?? t.num("hue", 0, 360);
  const tone = options.tone ?? t.v("tone");
  const [, l, c] = TONES.find(([bound]) => tone < bound) ?? TONES[TONES.length - 1];
  let head = raise({ l, c, h: hue }, { l: 0.145, c: 0, h: 0 }, 1.5);
  const bg = { l: 0.965, c: 0.01, h: hue };
  let eye = head.l >= 0.5 ? { l: 0.17, c: 0.02, h: hue } : { l: 0.97, c: 0.012, h: hue };
  if (options.contrast ?? true) {
    head = raise(head, bg, 1.25);
    eye = raise(eye, head, 4.5);
  }
  return { bg: options.palette?.bg ?? hex(bg), head: options.palette?.head ?? hex(head), eye: options.palette?.eye ?? hex(eye), eyeContrast: contrast(eye, head) };
};

const escape = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/** The groups of a face, for drawing inside the page's own vector element. */
export const avatar_groups = (name: string, options: AvatarOptions = {}) => {
  const l = layout_of(name, options);
  const p = palette_of(name, options);
  const petals = l.petals.map((c) => `<circle cx="${f(c.cx)}" cy="${f(c.cy)}" r="${f(c.r)}"/>`).join("");
  const extras = l.extras.map((d) => `<path d="${d}"/>`).join("");
  const head = `<g fill="${p.head}">${petals}${extras}<path d="${outline(l)}"/></g>`;
  const eyes = `<g fill="${p.eye}">${l.eyes.map((e) => `<path d="${superellipse(e)}"/>`).join("")}</g>`;
  return { head, eyes, palette: p };
};

export const avatar_svg = (name: string, options: AvatarOptions = {}) => {
  const { head, eyes, palette } = avatar_groups(name, options);
  const size = options.size !== undefined ? ` width="${options.size}" height="${options.size}"` : "";
  const title = options.title ? `<title>${escape(options.title)}</title>` : "";
  const bg = options.background
    ? options.background === "square"
      ? `<rect width="100" height="100" fill="${palette.bg}"/>`
      : `<path fill="${palette.bg}" d="${superellipse({ cx: 50, cy: 50, rx: 50, ry: 50, n: options.background === "circle" ? 2 : 6, rot: 0 })}"/>`
    : "";
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100"${size}>${title}${bg}${head}${eyes}</svg>`;
};

/** The drawing as a data address for an <img>. */
export const avatar_data_url = (name: string, options: AvatarOptions = {}) =>
  `data:image/svg+xml,${avatar_svg(name, options)
    .replace(/"/g, "'")
    .replace(/\s+/g, " ")
    .replace(/[%#<>{}|\\^[\]`]/g, (ch) => `%${ch.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`)}`;
