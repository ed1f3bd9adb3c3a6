import { describe, expect, test } from "vitest";
import { create_emitter } from "../../core/store";

describe("emitter store", () => {
  test("a removed listener is not called again, and removing twice is harmless", () => {
    const emitter = create_emitter<number>();
    const seen: number[] = [];
    const off = emitter.subscribe((v) => seen.push(v));
    emitter.emit(1);
    off();
    off();
    emitter.emit(2);
    expect(seen).toEqual([1]);
  });
});
