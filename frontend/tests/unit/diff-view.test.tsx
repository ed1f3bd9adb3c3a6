// @vitest-environment jsdom
// The diff display's own pieces in a page: its extra style text stays on its own rows.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test } from "vitest";
import { DiffView, scoped_css } from "../../changes/DiffView";

declare global {
  // eslint-disable-next-line no-var
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

test.each([
  ["every :scope becomes the diff's own box", ":scope .diff-row { color: red } :scope.fill { height: 1px }", "s1", '[data-diff-scope="s1"] .diff-row { color: red } [data-diff-scope="s1"].fill { height: 1px }'],
  ["quotes in the scope cannot end the selector", ":scope .x {}", 'a"b', '[data-diff-scope="a\\"b"] .x {}'],
  ["text without :scope is kept as it is", ".diff-row { color: red }", "s1", ".diff-row { color: red }"],
])("%s", (_name, css, scope, out) => expect(scoped_css(css, scope)).toBe(out));

test("two diffs, one with extra style text: only its rows match the rule", () => {
  const sides = { path: "notes.txt", oldText: "a\nb\n", newText: "a\nc\n" };
  act(() =>
    root.render(
      <>
        <DiffView sides={sides} extraCss=":scope .diff-row.add { outline: 1px solid red }" />
        <DiffView sides={sides} />
      </>,
    ),
  );
  const styles = host.querySelectorAll("style");
  expect(styles.length).toBe(1);
  const selector = styles[0].textContent!.replace(/\s*\{.*$/, "");
  const matched = [...host.querySelectorAll(selector)].map((r) => r.textContent);
  expect(matched).toEqual(["2+c"]);
  expect(host.querySelectorAll(".diff-row.add").length).toBe(2);
  // the rows themselves are the same either way
  const views = host.querySelectorAll(".diff-view");
  expect(views[0].textContent).toBe(views[1].textContent);
});
