// @vitest-environment jsdom
// The browser pane against the fake back end: what it asks for, where it
// places the native view, and how it hides it for captures and menus.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test } from "vitest";
import { create_fake_backend, type FakeBackend } from "../fake-backend/index";
import type { CommandName } from "../../core/commands";
import { BrowserPane } from "../../browser/BrowserPane";

declare global {
  // eslint-disable-next-line no-var
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const BROWSER: CommandName[] = [
  "browser_tabs", "browser_open", "browser_activate", "browser_close", "browser_move", "browser_nav",
  "browser_devtools", "browser_layout", "browser_snapshot", "browser_shutter_ready",
];

// jsdom lays nothing out: the content area stands where a real layout would put it.
const AREA = { left: 100, top: 50, width: 600, height: 400 };
class NoResizeObserver {
  observe() {}
  disconnect() {}
}

let root: Root;
let host: HTMLDivElement;
let fake: FakeBackend;

const settle = async (ms = 30) => {
  await act(async () => {
    await new Promise((r) => setTimeout(r, ms));
  });
};

// The store and the controller are page-wide, as in the window: each test
// has a session of its own.
let session = 0;
let sid = "";
// Polls instead of sleeping a fixed time: a loaded machine may be slow, never wrong.
const until = async (done: () => boolean, tries = 250) => {
  for (let i = 0; i < tries && !done(); i++) await settle(20);
};
// A wait that gives up well before the test's own time is out.
const SHORT = 75;

const mount = async (serves: CommandName[] = BROWSER, answers: Record<string, unknown> = {}) => {
  fake = create_fake_backend({ serves, answers });
  window.__tolk_backend = { invoke: fake.invoke };
  for (const [cmd, value] of Object.entries(answers)) fake.answer(cmd, value);
  sid = `s${++session}`;
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<BrowserPane sessionId={sid} cwd="/p" revision={0} active mode="full" />));
  await settle();
};

const type_address = async (text: string) => {
  const input = host.querySelector<HTMLInputElement>("input[aria-label='Address']")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => input.form!.requestSubmit());
  await settle();
};

const layouts = () => fake.calls_of("browser_layout").map((a) => [a.x, a.y, a.width, a.height, a.visible]);
const order = () => fake.calls.map((c) => c.cmd).filter((c) => ["browser_layout", "browser_snapshot", "browser_shutter_ready"].includes(c));

beforeEach(() => {
  globalThis.ResizeObserver = NoResizeObserver as unknown as typeof ResizeObserver;
  HTMLImageElement.prototype.decode = () => Promise.resolve();
  Element.prototype.getBoundingClientRect = function (this: Element) {
    const r = this.classList.contains("browser-content") ? AREA : { left: 0, top: 0, width: 0, height: 0 };
    return { ...r, x: r.left, y: r.top, right: r.left + r.width, bottom: r.top + r.height, toJSON: () => r } as DOMRect;
  };
  localStorage.clear();
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  for (const stack of document.querySelectorAll(".notices")) stack.remove();
  document.body.style.pointerEvents = "";
  await settle(); // the body's observer runs before the page goes
});

test("an address opens in a new first tab, and the view is placed over the content area at the window's zoom", async () => {
  localStorage.setItem("qel.zoom", "1.25");
  await mount();
  expect(host.textContent).toContain("Search or enter a URL above, or open a link from the chat.");
  await type_address("localhost:5173");
  expect(fake.calls_of("browser_open")).toEqual([{ sessionId: sid, url: "http://localhost:5173", newTab: true }]);
  expect(host.querySelector("[role='tab']")?.textContent).toBe("localhost:5173");
  expect(layouts()).toEqual([[125, 62.5, 750, 500, true]]);

  // A second address goes to the tab that is open.
  await type_address("example.com");
  expect(fake.calls_of("browser_open")[1]).toEqual({ sessionId: sid, url: "https://example.com", newTab: false });
});

test("a capture swaps in a still picture, hides the view, then acknowledges the shot", async () => {
  await mount(BROWSER, { browser_snapshot: "data:image/jpeg;base64,AAAA" });
  await type_address("example.com");
  fake.calls.length = 0;
  await act(async () => fake.emit("browser_shooting", { sessionId: sid, shooting: true, shot: 3 }));
  await until(() => fake.calls_of("browser_shutter_ready").length > 0);
  expect(order()).toEqual(["browser_snapshot", "browser_layout", "browser_shutter_ready"]);
  expect(layouts()).toEqual([[0, 0, 0, 0, false]]);
  expect(fake.calls_of("browser_shutter_ready")).toEqual([{ shot: 3 }]);
  expect(host.querySelector<HTMLImageElement>("img.browser-frozen")?.src).toBe("data:image/jpeg;base64,AAAA");

  await act(async () => fake.emit("browser_shooting", { sessionId: sid, shooting: false, shot: 3 }));
  await settle();
  expect(layouts().at(-1)).toEqual([100, 50, 600, 400, true]);
  expect(host.querySelector("img.browser-frozen")).toBeNull();
});

test("a capture of a session whose view is not on screen is acknowledged at once", async () => {
  await mount();
  await type_address("example.com");
  fake.calls.length = 0;
  await act(async () => fake.emit("browser_shooting", { sessionId: "other", shooting: true, shot: 9 }));
  await settle();
  expect(order()[0]).toBe("browser_shutter_ready");
  expect(fake.calls_of("browser_shutter_ready")).toEqual([{ shot: 9 }]);
  expect(layouts().every(([, , , , visible]) => visible)).toBe(true); // placement recomputed, still shown
});

test("a menu beside the view leaves it; one over it, or a modal without a layer, hides it", async () => {
  await mount(BROWSER, { browser_snapshot: "data:image/jpeg;base64,AAAA" });
  await type_address("example.com");
  const menu = document.createElement("div");
  menu.setAttribute("role", "menu");
  menu.getBoundingClientRect = () => ({ left: 0, top: 0, right: 90, bottom: 40, width: 90, height: 40 }) as DOMRect;
  document.body.appendChild(menu);
  fake.calls.length = 0;
  await act(async () => void (document.body.style.pointerEvents = "none"));
  await until(() => layouts().length >= 2); // placed again once the check found the menu clear of it
  expect(fake.calls_of("browser_snapshot")).toEqual([]);
  expect(layouts().length).toBeGreaterThan(0);
  expect(layouts().every((l) => JSON.stringify(l) === JSON.stringify([100, 50, 600, 400, true]))).toBe(true);

  menu.getBoundingClientRect = () => ({ left: 80, top: 30, right: 300, bottom: 200, width: 220, height: 170 }) as DOMRect;
  await act(async () => void (document.body.style.pointerEvents = ""));
  await settle();
  fake.calls.length = 0;
  await act(async () => void (document.body.style.pointerEvents = "none"));
  await until(() => fake.calls_of("browser_shutter_ready").length > 0);
  // shown while the check is pending, then the still picture, the hiding and the acknowledgement
  expect(order().slice(-3)).toEqual(["browser_snapshot", "browser_layout", "browser_shutter_ready"]);
  expect(layouts().at(-1)).toEqual([0, 0, 0, 0, false]);
  menu.remove();

  await act(async () => void (document.body.style.pointerEvents = ""));
  await settle();
  fake.calls.length = 0;
  await act(async () => void (document.body.style.pointerEvents = "none"));
  await until(() => fake.calls_of("browser_shutter_ready").length > 0);
  expect(layouts().at(-1)).toEqual([0, 0, 0, 0, false]);
});

// A notice card floating over the content's top left, drawn at `rect`.
const raise_notice = (rect: { left: number; top: number; width: number; height: number }) => {
  const stack = document.createElement("div");
  stack.className = "notices";
  const card = document.createElement("div");
  card.className = "notice";
  card.getBoundingClientRect = () => ({ ...rect, right: rect.left + rect.width, bottom: rect.top + rect.height }) as DOMRect;
  stack.appendChild(card);
  document.body.appendChild(stack);
  return stack;
};

test("a notice over the view's top leaves the page live below it, at once and until it goes; one beside it changes nothing", async () => {
  await mount(BROWSER, { browser_snapshot: "data:image/jpeg;base64,AAAA" });
  await type_address("example.com");
  const frozen = () => host.querySelector<HTMLImageElement>("img.browser-frozen")?.src ?? null;
  // [where the card is, the live view's placement while it shows (none: unchanged)]: the frame is 100,50 600x400
  const cases: [string, { left: number; top: number; width: number; height: number }, (number | boolean)[] | null][] = [
    ["above the frame, over the bars", { left: 100, top: 0, width: 448, height: 48 }, null],
    ["left of the frame", { left: 0, top: 60, width: 98, height: 60 }, null],
    ["its lower edge over the frame's top", { left: 12, top: 8, width: 448, height: 50 }, [100, 64, 600, 386, true]],
    ["a tall card over most of the frame", { left: 12, top: 8, width: 448, height: 380 }, [100, 394, 600, 56, true]],
  ];
  for (const [where, rect, placed] of cases) {
    fake.calls.length = 0;
    const notice = raise_notice(rect);
    if (placed) await until(() => layouts().length > 0, SHORT);
    else await settle(60);
    expect({ where, snapshots: fake.calls_of("browser_snapshot").length, layouts: layouts(), frozen: frozen() }).toEqual({
      where, snapshots: 0, layouts: placed ? [placed] : [], frozen: null,
    });
    // The notice goes: the view fills its frame again.
    fake.calls.length = 0;
    await act(async () => notice.remove());
    if (placed) await until(() => layouts().length > 0, SHORT);
    await settle();
    expect({ where, layouts: layouts(), frozen: frozen() }).toEqual({ where, layouts: placed ? [[100, 50, 600, 400, true]] : [], frozen: null });
  }
});

test("a view first shown while a notice lies over its top is live below the card at once, then fills its frame when the card goes", async () => {
  await mount(BROWSER, { browser_snapshot: "data:image/jpeg;base64,BBBB" });
  const notice = raise_notice({ left: 12, top: 8, width: 448, height: 80 });
  await settle();
  await type_address("example.com");
  await until(() => layouts().length > 0, SHORT);
  expect(layouts()).toEqual([[100, 94, 600, 356, true]]);
  expect(fake.calls_of("browser_snapshot")).toEqual([]);
  expect(host.querySelector("img.browser-frozen")).toBeNull();
  await act(async () => notice.remove());
  await until(() => layouts().length > 1, SHORT);
  expect(layouts().at(-1)).toEqual([100, 50, 600, 400, true]);
});

test("a card over the whole frame hides the view behind its still picture, which stands in even when it comes late", async () => {
  await mount(BROWSER, { browser_snapshot: "data:image/jpeg;base64,CCCC" });
  await type_address("example.com");
  fake.hold("browser_snapshot");
  fake.calls.length = 0;
  const notice = raise_notice({ left: 12, top: 8, width: 448, height: 480 });
  // Past the snapshot's limit the view hides with nothing in its place...
  await until(() => layouts().some(([, , , , visible]) => !visible), SHORT);
  await settle(500);
  expect(host.querySelector("img.browser-frozen")).toBeNull();
  // ...and the picture, once it comes, fills the frame while the card stays.
  fake.release("browser_snapshot");
  await until(() => host.querySelector("img.browser-frozen") !== null, SHORT);
  expect(host.querySelector<HTMLImageElement>("img.browser-frozen")?.src).toBe("data:image/jpeg;base64,CCCC");
  await act(async () => notice.remove());
  await until(() => host.querySelector("img.browser-frozen") === null, SHORT);
  expect(layouts().at(-1)).toEqual([100, 50, 600, 400, true]);
});

test("an engine that is not ready offers the download, and an open error shows under the bar", async () => {
  await mount();
  await act(async () => fake.emit("chromium_status", { state: "failed", message: "download failed with status 404 Not Found" }));
  expect(host.textContent).toContain("Chromium could not be downloaded: download failed with status 404 Not Found");
  const retry = [...host.querySelectorAll("button")].find((b) => b.textContent === "Retry")!;
  await act(async () => retry.click());
  expect(fake.calls_of("chromium_download")).toHaveLength(1);

  await act(async () => fake.emit("chromium_status", { state: "ready", version: "2.50.6", sizeBytes: 1 }));
  fake.fail("browser_open", "Chromium could not start");
  await type_address("example.com");
  expect(host.querySelector("[role='alert']")?.textContent).toBe("Chromium could not start");
});

test("while the session is recorded the tabs are locked and the live view is paused", async () => {
  await mount();
  await type_address("example.com");
  await act(async () => fake.emit("browser_recording", { sessionId: sid, recording: true }));
  expect(host.textContent).toContain("Recording in progress");
  expect(host.textContent).toContain("Live view is paused until recording stops.");
  expect(host.querySelector<HTMLButtonElement>("button[aria-label='New tab']")?.disabled).toBe(true);
  expect(host.querySelector("button[aria-label='Close tab']")).toBeNull();
});
