import type { BrowserTab, ChromiumStatus } from "../core/records/browser";
export type { BrowserTab, ChromiumStatus, LocalServer } from "../core/records/browser";
// Pure rules of the browser pane: what the address bar opens, how tabs and
// the engine's status read, the device sizes.




export type Device = Readonly<{ id: string; label: string; width: number; height: number }>;
/** The emulated page size in window points; "responsive" for one typed in. */
export type Viewport = Readonly<{ preset: string; width: number; height: number }>;

export const DEVICE_PRESETS: readonly Device[] = [
  { id: "iphone-se", label: "iPhone SE", width: 375, height: 667 },
  { id: "iphone-15", label: "iPhone 15", width: 393, height: 852 },
  { id: "pixel-8", label: "Pixel 8", width: 412, height: 915 },
  { id: "ipad-mini", label: "iPad Mini", width: 768, height: 1024 },
  { id: "ipad-air", label: "iPad Air", width: 820, height: 1180 },
  { id: "laptop", label: "Laptop", width: 1280, height: 800 },
  { id: "desktop", label: "Desktop", width: 1440, height: 900 },
  { id: "macbook-pro-14", label: "MacBook Pro 14", width: 1512, height: 982 },
  { id: "macbook-pro-16", label: "MacBook Pro 16", width: 1728, height: 1117 },
  { id: "1080p", label: "1080p", width: 1920, height: 1080 },
  { id: "4k", label: "4K", width: 3840, height: 2160 },
];

// Beyond these a page is either unusable or larger than any screen it would
// be checked on.
export const DEVICE_MIN = 200;
export const DEVICE_MAX = 4000;

const SEARCH_PAGE = "https://www.google.com/search";
const SCHEME_URL = /^[a-z][a-z0-9+.-]*:\/\//i;
const BARE_SCHEMES = /^(about|data|mailto|blob|chrome):/i;
const LOCAL_HOST = /^(localhost|127\.0\.0\.1|\[::1\]|0\.0\.0\.0)(:\d+)?$/i;

/** What the address bar opens for the typed text; null for nothing. */
export const normalize_address = (typed: string): string | null => {
  const text = typed.trim();
  if (text === "") return null;
  if (SCHEME_URL.test(text) || BARE_SCHEMES.test(text)) return text;
  const host = text.split(/[/?#]/, 1)[0];
  if (LOCAL_HOST.test(host)) return `http://${text}`;
  if (/\s/.test(text) || !host.includes(".")) return `${SEARCH_PAGE}?q=${encodeURIComponent(text)}`;
  return `https://${text}`;
};

const host_of = (url: string): string => {
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
};

export const tab_label = (tab: BrowserTab): string => {
  if (tab.error) return "Can't reach page";
  return tab.title || host_of(tab.url) || "New tab";
};

export const tab_tooltip = (tab: BrowserTab): string => (tab.error ? `${tab.error} — ${tab.url}` : tab.url);

const trim_zero = (n: string) => n.replace(/\.0$/, "");

/** 999 B, 1.5 KB, 12 MB: decimal units, a trailing ".0" dropped. */
export const format_size = (bytes: number): string => {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1_000_000) return `${trim_zero((bytes / 1000).toFixed(1))} KB`;
  return `${trim_zero((bytes / 1_000_000).toFixed(1))} MB`;
};

export const download_percent = (received: number, total: number): number => (total === 0 ? 0 : Math.floor((received / total) * 100));

export const status_text = (status: ChromiumStatus): string => {
  switch (status.state) {
    case "downloading":
      return `Downloading Chromium for the browser… ${download_percent(status.received, status.total)}%`;
    case "extracting":
      return "Unpacking Chromium…";
    case "ready":
      // the engine that renders the pages: WebKitGTK here unless the pinned Chromium was downloaded
      return `${status.engine} ${status.version}, ${format_size(status.sizeBytes)} on disk.`;
    case "failed":
      return `Chromium could not be downloaded: ${status.message}`;
    case "absent":
      return "Chromium isn't downloaded, so the browser is off.";
  }
};

export const status_busy = (status: ChromiumStatus) => status.state === "downloading" || status.state === "extracting";

/** A typed side: rounded and clamped; an empty, zero or unreadable entry keeps `current`. */
export const read_side = (typed: string, current: number): number => {
  const n = Math.round(Number(typed.trim()));
  if (typed.trim() === "" || !Number.isFinite(n) || n === 0) return current;
  return Math.min(DEVICE_MAX, Math.max(DEVICE_MIN, n));
};

export const device_label = (label: string, width: number, height: number) => (label.trim() === "" ? `${width} × ${height}` : label.trim());

// A long class list says nothing a selector does not; it only crowds the draft.
const CLASS_LIST_MAX = 80;

/** An element the user picked in the page, as the back end describes it. */
export type PickedElement = Readonly<{
  url: string;
  title: string;
  selector: string;
  tag: string;
  text: string;
  attrs: Readonly<Record<string, string>>;
  styles: Readonly<{ color: string; background: string; font: string }>;
  rect: Readonly<{ x: number; y: number; width: number; height: number }>;
}>;

/** Two lines for the composer: where the element is, then what it is. */
export const describe_element = (e: Omit<PickedElement, "title">): string => {
  const attrs = Object.entries(e.attrs)
    .filter(([name, value]) => !(name === "class" && value.length >= CLASS_LIST_MAX))
    .map(([name, value]) => ` ${name}="${value}"`)
    .join("");
  const text = e.text !== "" ? ` "${e.text}"` : "";
  const r = e.rect;
  return (
    `Browser element: \`${e.selector}\` on ${e.url}\n` +
    `<${e.tag}${attrs}>${text} · ${r.width}×${r.height} at (${r.x}, ${r.y}) · ${e.styles.font} · ${e.styles.color} on ${e.styles.background}`
  );
};
