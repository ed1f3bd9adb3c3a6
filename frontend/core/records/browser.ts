// The browser's records as the back end sends them.
export type BrowserTab = Readonly<{
  id: number;
  url: string;
  title: string;
  /** an image URL, or empty */
  favicon: string;
  loading: boolean;
  active: boolean;
  canGoBack: boolean;
  canGoForward: boolean;
  /** a load error text; null while the tab loads without one */
  error: string | null;
}>;
export type ChromiumStatus =
  | Readonly<{ state: "absent" }>
  | Readonly<{ state: "downloading"; received: number; total: number }>
  | Readonly<{ state: "extracting" }>
  | Readonly<{ state: "ready"; version: string; sizeBytes: number; engine: "WebKitGTK" | "Chromium" | (string & {}) }>
  | Readonly<{ state: "failed"; message: string }>;
export type LocalServer = Readonly<{ port: number; process: string; mine: boolean }>;
