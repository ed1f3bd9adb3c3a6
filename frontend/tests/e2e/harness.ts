// Serves dist/ on 127.0.0.1 and drives Debian's Chromium through
// playwright-core, with the fake back end injected before the page's script.
import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";
import { onTestFinished } from "vitest";
import type { Scenario } from "../fake-backend/index";
import { start_backend, type RealBackend, type RealOptions } from "./real-backend";

const ROOT = fileURLToPath(new URL("../..", import.meta.url));
const DIST = join(ROOT, "dist");
const FAKE = join(ROOT, "tests/.build/fake-backend.js");

const TYPES: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".wav": "audio/wav",
  ".png": "image/png",
  ".json": "application/json",
};

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

const serve = (): Promise<{ server: Server; origin: string }> =>
  new Promise((resolve) => {
    const server = createServer(async (request, response) => {
      const url = new URL(request.url ?? "/", "http://127.0.0.1");
      let decoded = url.pathname;
      try {
        decoded = decodeURIComponent(url.pathname);
      } catch {
        // a malformed escape names no file of dist/: the entry answers it
      }
      const path = normalize(decoded).replace(/^(\.\.[/\\])+/, "");
      // index.html is the entry and the fallback, as in the shell's scheme
      const file = extname(path) ? join(DIST, path) : join(DIST, "index.html");
      try {
        const body = await readFile(file.startsWith(DIST) ? file : join(DIST, "index.html"));
        response.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
        response.end(body);
      } catch {
        response.writeHead(404);
        response.end();
      }
    });
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      resolve({ server, origin: `http://127.0.0.1:${port}` });
    });
  });

/** Calls a method of the page's fake back end (calls_of, answer, emit, agent_event, ...). */
export const fake = <T>(page: Page, fn: string, ...args: unknown[]) =>
  page.evaluate(([f, a]) => (window.__tolk_fake as unknown as Record<string, (...x: unknown[]) => unknown>)[f as string](...(a as unknown[])), [fn, args]) as Promise<T>;

/** The composer's text as the user sees it. */
export const draft = (page: Page) => page.getByRole("textbox").evaluate((el) => el.textContent ?? "");

// The app's shortcuts are document key listeners its first render's effects
// add; a key pressed before them is lost (a page still booting, most often
// on a loaded machine). Every load of a journey's page is awaited until the
// first one is there: the effects of one render run together, so by then
// all of them are.
const mark_key_listeners = () => {
  const add = document.addEventListener.bind(document);
  document.addEventListener = ((type: string, ...rest: [EventListenerOrEventListenerObject, (boolean | AddEventListenerOptions)?]) => {
    if (type === "keydown") (window as unknown as { __tolk_keys?: boolean }).__tolk_keys = true;
    add(type, ...rest);
  }) as typeof document.addEventListener;
};
const until_keys_heard = (page: Page) =>
  page.waitForFunction(() => (window as unknown as { __tolk_keys?: boolean }).__tolk_keys === true, undefined, { polling: 20, timeout: 30_000 });

type OpenOptions = Readonly<{ viewport?: { width: number; height: number }; storage?: Record<string, string> }>;

export type Harness = Readonly<{
  browser: Browser;
  origin: string;
  open: (scenario?: Scenario, options?: OpenOptions) => Promise<Page>;
  /** the page against a real tolk-invoke of its own; `before` runs once the back end is up, before the page loads */
  open_real: (options?: RealOptions & OpenOptions & { before?: (backend: RealBackend) => Promise<void> | void }) => Promise<{ page: Page; backend: RealBackend }>;
  close: () => Promise<void>;
}>;

export const start = async (): Promise<Harness> => {
  const { server, origin } = await serve();
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS });
  const fake_source = await readFile(FAKE, "utf8");
  const errors: string[] = [];
  const backends: RealBackend[] = [];
  const real_pages: Page[] = [];
  const new_page = async (options: OpenOptions) => {
    const context = await browser.newContext({ viewport: options.viewport ?? { width: 1280, height: 800 } });
    const page = await context.newPage();
    page.on("pageerror", (error) => errors.push(String(error)));
    await page.addInitScript(mark_key_listeners);
    // a journey's own reload waits too
    const reload = page.reload.bind(page);
    page.reload = async (...args) => {
      const response = await reload(...args);
      await until_keys_heard(page);
      return response;
    };
    if (options.storage)
      await page.addInitScript((entries) => {
        // only on the first load, so a reload keeps what the page stored
        if (sessionStorage.getItem("seeded")) return;
        sessionStorage.setItem("seeded", "1");
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      }, options.storage);
    return page;
  };
  return {
    browser,
    origin,
    open: async (scenario = {}, options = {}) => {
      const page = await new_page(options);
      // a journey's pages go with it: left open, each kept its app running
      // beside the next journeys' until the file ended
      onTestFinished(() => page.context().close().catch(() => {}));
      await page.addInitScript((s) => {
        (window as unknown as { __tolk_scenario: unknown }).__tolk_scenario = s;
      }, scenario);
      await page.addInitScript({ content: fake_source });
      await page.goto(`${origin}/`);
      await until_keys_heard(page);
      return page;
    },
    open_real: async (options = {}) => {
      // journeys of a file run one after the other: the last one's back end,
      // its agents and its page are done with, and would only load the machine
      await Promise.all(real_pages.splice(0).map((p) => p.context().close().catch(() => {})));
      await Promise.all(backends.splice(0).map((b) => b.stop()));
      const backend = await start_backend(options);
      backends.push(backend);
      await options.before?.(backend);
      const page = await new_page(options);
      real_pages.push(page);
      await backend.attach(page);
      await page.goto(`${origin}/`);
      await until_keys_heard(page);
      return { page, backend };
    },
    close: async () => {
      await browser.close();
      await Promise.all(backends.map((b) => b.stop()));
      await new Promise((resolve) => server.close(resolve));
      if (errors.length) throw new Error(`page errors:\n${errors.join("\n")}`);
    },
  };
};
