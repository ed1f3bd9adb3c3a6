// The browser pane's pure rules: what the address bar opens, how tabs and
// the engine's status read, how typed device sides are taken.
import { expect, test } from "vitest";
import { describe_element, format_size, normalize_address, read_side, status_text, tab_label, tab_tooltip, type BrowserTab } from "../../browser/browser-rules";

test.each([
  ["blank opens nothing", "   ", null],
  ["a URL with a scheme stays", " HTTPS://Example.com/a ", "HTTPS://Example.com/a"],
  ["any scheme with ://", "git+ssh://host/repo", "git+ssh://host/repo"],
  ["about: stays", "about:blank", "about:blank"],
  ["mailto: in any case stays", "MailTo:a@b.c", "MailTo:a@b.c"],
  ["localhost with a port gets http", "localhost:5173/app?x=1", "http://localhost:5173/app?x=1"],
  ["127.0.0.1 gets http", "127.0.0.1", "http://127.0.0.1"],
  ["[::1] with a port gets http", "[::1]:8080", "http://[::1]:8080"],
  ["0.0.0.0 gets http", "0.0.0.0:3000#top", "http://0.0.0.0:3000#top"],
  ["a host with a dot gets https", "example.com/path", "https://example.com/path"],
  ["a word is a search", "react hooks", "https://www.google.com/search?q=react%20hooks"],
  ["a host without a dot is a search", "intranet/page", "https://www.google.com/search?q=intranet%2Fpage"],
  ["a dotted text with blanks is a search", "what is node.js", "https://www.google.com/search?q=what%20is%20node.js"],
  ["localhost's look-alike is not local", "localhost.evil.com", "https://localhost.evil.com"],
])("address: %s", (_name, typed, opened) => {
  expect(normalize_address(typed)).toBe(opened);
});

const tab = (fields: Partial<BrowserTab>): BrowserTab => ({
  id: 1, url: "", title: "", favicon: "", loading: false, active: true, canGoBack: false, canGoForward: false, error: null, ...fields,
});

test("a tab reads as its error, its title, its host, or New tab", () => {
  expect(
    [
      tab({ error: "net::ERR_CONNECTION_REFUSED", title: "Old", url: "http://localhost:1/" }),
      tab({ title: "Docs", url: "https://example.com/docs" }),
      tab({ url: "https://example.com:8443/docs" }),
      tab({ url: "" }),
    ].map((t) => [tab_label(t), tab_tooltip(t)]),
  ).toEqual([
    ["Can't reach page", "net::ERR_CONNECTION_REFUSED — http://localhost:1/"],
    ["Docs", "https://example.com/docs"],
    ["example.com:8443", "https://example.com:8443/docs"],
    ["New tab", ""],
  ]);
});

test("the engine's status in words, sizes in decimal units", () => {
  expect([
    status_text({ state: "downloading", received: 1000, total: 3000 }),
    status_text({ state: "downloading", received: 5, total: 0 }),
    status_text({ state: "extracting" }),
    status_text({ state: "ready", version: "2.50.6", sizeBytes: 161_000_000, engine: "WebKitGTK" }),
    status_text({ state: "ready", version: "151.3.24", sizeBytes: 3003, engine: "Chromium" }),
    status_text({ state: "failed", message: "download failed with status 404 Not Found" }),
    status_text({ state: "absent" }),
  ]).toEqual([
    "Downloading Chromium for the browser… 33%",
    "Downloading Chromium for the browser… 0%",
    "Unpacking Chromium…",
    "WebKitGTK 2.50.6, 161 MB on disk.",
    "Chromium 151.3.24, 3 KB on disk.",
    "Chromium could not be downloaded: download failed with status 404 Not Found",
    "Chromium isn't downloaded, so the browser is off.",
  ]);
  expect([999, 1000, 1550, 999_999, 1_000_000, 136_754_636].map(format_size)).toEqual(["999 B", "1 KB", "1.6 KB", "1000 KB", "1 MB", "136.8 MB"]);
});

test.each([
  ["rounded", "812.6", 900, 813],
  ["below the least", "120", 900, 200],
  ["above the most", "9000", 900, 4000],
  ["empty keeps", " ", 900, 900],
  ["zero keeps", "0", 900, 900],
  ["unreadable keeps", "wide", 900, 900],
])("device side: %s", (_name, typed, current, taken) => {
  expect(read_side(typed, current)).toBe(taken);
});

test("a picked element becomes two lines, a long class list left out", () => {
  const element = {
    url: "http://localhost:5173/cart",
    selector: "main > button.buy",
    tag: "button",
    text: "Buy now",
    attrs: { id: "buy", class: "x".repeat(80), type: "submit" },
    styles: { color: "rgb(255, 255, 255)", background: "rgb(0, 0, 0)", font: "16px Inter" },
    rect: { x: 10, y: 20, width: 120, height: 32 },
  };
  expect(describe_element(element)).toBe(
    "Browser element: `main > button.buy` on http://localhost:5173/cart\n" +
      '<button id="buy" type="submit"> "Buy now" · 120×32 at (10, 20) · 16px Inter · rgb(255, 255, 255) on rgb(0, 0, 0)',
  );
  expect(describe_element({ ...element, text: "", attrs: { class: "short" } }).split("\n")[1]).toBe(
    '<button class="short"> · 120×32 at (10, 20) · 16px Inter · rgb(255, 255, 255) on rgb(0, 0, 0)',
  );
});
