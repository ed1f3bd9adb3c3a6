import { afterEach, beforeEach, expect, test, vi } from "vitest";

// Each test gets a fresh module: the players and fetched sounds are module state.
let made: { src: string; volume: number; plays: number }[] = [];
let fetched: string[] = [];

beforeEach(() => {
  vi.resetModules();
  made = [];
  fetched = [];
  vi.stubGlobal("fetch", async (url: string) => {
    fetched.push(url);
    return new Response(new Blob(["RIFF"], { type: "audio/wav" }));
  });
  vi.stubGlobal(
    "Audio",
    class {
      volume = 1;
      currentTime = 5;
      record: { src: string; volume: number; plays: number };
      constructor(src: string) {
        this.record = { src, volume: 1, plays: 0 };
        made.push(this.record);
      }
      play() {
        this.record.volume = this.volume;
        this.record.plays += 1;
        return Promise.resolve();
      }
    },
  );
});
afterEach(() => vi.unstubAllGlobals());

const settled = () => new Promise((r) => setTimeout(r, 0));

test("the sounds' bytes are fetched at start, and a sound's one player is made at its first play", async () => {
  const { preload_sounds, play_sound } = await import("../../core/sounds");
  preload_sounds();
  await settled();
  expect(fetched.sort()).toEqual(["/celebration.wav", "/notification.wav"]);
  expect(made).toEqual([]);

  play_sound("notification");
  play_sound("notification");
  await settled();
  play_sound("dictation-start");
  await settled();
  expect(fetched).toHaveLength(3);
  expect(made.map((m) => [m.src.startsWith("blob:"), m.volume, m.plays])).toEqual([
    [true, 1, 2],
    [true, 0.35, 1],
  ]);
});

test("a sound whose fetch failed is fetched again on its next play", async () => {
  let fail = true;
  vi.stubGlobal("fetch", async (url: string) => {
    fetched.push(url);
    return fail ? new Response("", { status: 404 }) : new Response(new Blob(["RIFF"]));
  });
  const { preload_sounds, play_sound } = await import("../../core/sounds");
  preload_sounds();
  await settled();
  fail = false;
  play_sound("notification");
  await settled();
  expect(fetched.filter((u) => u === "/notification.wav")).toHaveLength(2);
  expect(made.map((m) => m.plays)).toEqual([1]);
});
