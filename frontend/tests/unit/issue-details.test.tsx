// @vitest-environment jsdom
// The issue-details hook, which the App itself calls through the panel's
// tabs: how often it draws its owner.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { beforeAll, expect, test } from "vitest";
import { create_fake_backend } from "../fake-backend/index";

declare global {
  // eslint-disable-next-line no-var
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const issue = (n: number) => ({
  tracker: "linear", id: `id-${n}`, identifier: `TLK-${n}`, title: `Issue ${n}`, url: "",
  state: { id: "unstarted", name: "unstarted", kind: "unstarted", color: "" }, priority: "none",
  assignee: null, author: null, labels: [], team: "TLK", project: null, createdAt: "", updatedAt: "", pullRequests: [],
});

let store: typeof import("../../issues/issue-store");
beforeAll(async () => {
  const fake = create_fake_backend({ trackers: { linear: true }, issues: [issue(1)] });
  window.__tolk_backend = { invoke: fake.invoke };
  store = await import("../../issues/issue-store");
}, 60_000);

const cases: { name: string; issues: { identifier: string; id: string }[]; enabled: boolean; renders: number; shown: string[] }[] = [
  // each mount's new empty object drew the whole window a second time before its first frame
  { name: "no issues: one render", issues: [], enabled: true, renders: 1, shown: [] },
  { name: "not enabled: one render", issues: [{ identifier: "TLK-1", id: "id-1" }], enabled: false, renders: 1, shown: [] },
  { name: "fetched details: drawn loading, then with them", issues: [{ identifier: "TLK-1", id: "id-1" }], enabled: true, renders: 3, shown: ["TLK-1"] },
];
for (const c of cases)
  test(`issue details: ${c.name}`, async () => {
    store.clearIssueCaches();
    let renders = 0;
    let shown: string[] = [];
    const Owner = () => {
      renders++;
      shown = Object.keys(store.useIssueDetails(c.issues, c.enabled).details);
      return null;
    };
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<Owner />));
    for (let i = 0; i < 100 && shown.length < c.shown.length; i++) await act(async () => new Promise((r) => setTimeout(r, 20)));
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect({ renders, shown }).toEqual({ renders: c.renders, shown: c.shown });
    act(() => root.unmount());
  });
