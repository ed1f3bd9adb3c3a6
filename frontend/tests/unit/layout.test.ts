// The sidebar's sections, split-group drops and pruning, the crew's root and
// placement, zoom steps and spaces: tables of cases over the pure rules.
import { describe, expect, test } from "vitest";
import type { SessionIndexItem, SessionStatus } from "../../core/events";
import { make_item } from "../fake-backend/index";
import { asking_set, build_sections, deleted_worktree_text, month_day_text, plan_sections, relative_age, sections_by_trees } from "../../shell/sections";
import { apply_drop, drop_label, pane_order, prune_groups, region_of, visible_groups, type SplitGroup } from "../../shell/groups";
import { crew_beside, crew_of, crew_root } from "../../shell/crew";
import { next_zoom, read_zoom } from "../../shell/zoom";
import { create_title_search, current_space, space_list, visible_items } from "../../shell/spaces";

const item = (sessionId: string, fields: Partial<SessionIndexItem> = {}) => make_item({ sessionId, title: sessionId, ...fields });
const P = [
  { path: "/a", name: "alpha", space: "work", lastSelected: "" },
  { path: "/b", name: "beta", space: null, lastSelected: "" },
];

const sections_of = (items: SessionIndexItem[], options: { asking?: string[]; groups?: { id: number; sessions: string[] }[]; settled?: boolean } = {}) =>
  build_sections({
    items,
    projects: P,
    groups: options.groups ?? [],
    asking: new Set(options.asking ?? []),
    status: (i) => i.status as SessionStatus,
    settled: options.settled ?? false,
  }).map((s) => `${s.kind}${s.projectPath ? ` ${s.projectPath}` : ""} ${s.state}: ${s.rows.map((r) => `${"  ".repeat(r.depth)}${r.item.sessionId}`).join(",")}`);

describe("sections", () => {
  const cases: { name: string; items: SessionIndexItem[]; asking?: string[]; groups?: { id: number; sessions: string[] }[]; settled?: boolean; want: string[] }[] = [
    {
      name: "two sessions of a project, one asking: one section in state asking",
      items: [item("x", { projectPath: "/a" }), item("y", { projectPath: "/a" })],
      asking: ["y"],
      want: ["project /a asking: x,y"],
    },
    {
      name: "three trees asking, completed, idle: the lone completed row joins the lone asking row",
      items: [
        item("ask", { projectPath: "/a", modified: "3" }),
        item("done", { projectPath: "/a", modified: "2", status: "completed" }),
        item("calm", { projectPath: "/a", modified: "1" }),
      ],
      asking: ["ask"],
      want: ["project /a asking: ask,done", "project /a idle: calm"],
    },
    {
      name: "projects in list order whatever the rows' age; an unknown project last",
      items: [item("z", { projectPath: "/zz", modified: "9" }), item("b1", { projectPath: "/b", modified: "8" }), item("a1", { projectPath: "/a", modified: "1" })],
      want: ["project /a idle: a1", "project /b idle: b1", "project /zz idle: z"],
    },
    {
      name: "a child of a pinned parent is pinned with it; children nest newest first",
      items: [
        item("root", { projectPath: "/a", pinned: true, modified: "1" }),
        item("old", { projectPath: "/a", parentSessionId: "root", modified: "2" }),
        item("new", { projectPath: "/a", parentSessionId: "root", modified: "3" }),
        item("other", { projectPath: "/a", modified: "4" }),
      ],
      want: ["pinned idle: root,  new,  old", "project /a idle: other"],
    },
    {
      name: "group sections first; their members leave the project sections",
      items: [item("g1", { projectPath: "/a" }), item("g2", { projectPath: "/b" }), item("rest", { projectPath: "/a" })],
      groups: [{ id: 4, sessions: ["g2", "g1"] }],
      want: ["group idle: g2,g1", "project /a idle: rest"],
    },
    {
      name: "the settled list has no groups, no pins and no states",
      items: [item("s1", { projectPath: "/a", pinned: true, status: "completed" }), item("s2", { projectPath: "/a" })],
      groups: [{ id: 1, sessions: ["s1", "s2"] }],
      asking: ["s2"],
      settled: true,
      want: ["project /a idle: s1,s2"],
    },
    {
      name: "a parent cycle still lists both sessions",
      items: [item("c1", { projectPath: "/a", parentSessionId: "c2" }), item("c2", { projectPath: "/a", parentSessionId: "c1" })],
      want: ["project /a idle: c1,  c2"],
    },
  ];
  for (const c of cases)
    test(c.name, () => {
      expect(sections_of(c.items, c)).toEqual(c.want);
    });

  test("a pinned child's own pin is its own; a row pinned through its parent has no pin button", () => {
    const s = build_sections({
      items: [item("p", { pinned: true }), item("c", { parentSessionId: "p" })],
      projects: P,
      groups: [],
      asking: new Set(),
      status: () => "idle",
      settled: false,
    });
    expect(s[0].rows.map((r) => [r.item.sessionId, r.pinnedByAncestor])).toEqual([["p", false], ["c", true]]);
  });

  test("a long list's first screen: with a limit every section holds the first rows of the whole build", () => {
    // crews, pins, asking and unread rows, projects known and unknown, equal
    // times and a cycle of parents, drawn from a fixed seed
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const n = 400;
    const items = Array.from({ length: n }, (_, k) =>
      item(`s${k}`, {
        projectPath: ["/a", "/b", "/x", "/y"][Math.floor(next() * 4)],
        parentSessionId: k === 0 ? `s${n - 1}` : k === n - 1 ? "s0" : next() < 0.3 ? `s${Math.floor(next() * k)}` : null,
        pinned: next() < 0.05,
        status: next() < 0.15 ? "completed" : "idle",
        modified: String(Math.floor(next() * 50)).padStart(2, "0"),
      }),
    );
    const input = { items, projects: P, groups: [{ id: 1, sessions: ["s3", "s4"] }], asking: new Set(["s5", "s6", "s40"]), status: (i: SessionIndexItem) => i.status as SessionStatus, settled: false };
    const show = (s: ReturnType<typeof build_sections>, limit = Infinity) =>
      s.map((x) => ({ key: x.key, state: x.state, rows: x.rows.slice(0, limit).map((r) => [r.item.sessionId, r.depth, r.more.join(), r.hasChildren, r.pinnedByAncestor, r.state]) }));
    const whole = build_sections(input);
    expect(whole.some((x) => x.rows.length > 30)).toBe(true);
    for (const limit of [1, 2, 3, 7, 30]) expect(show(build_sections(input, limit)), `limit ${limit}`).toEqual(show(whole, limit));
  });

  test("a search's sections from the whole list's order are the tree walk's of the search alone, at every limit", () => {
    // parents before and after their children and missing, pins reached
    // through parents, asking and unread rows, groups, the settled list,
    // equal times and repeated ids, drawn from a fixed seed
    let seed = 11;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let round = 0; round < 400; round++) {
      const n = 1 + Math.floor(next() * 40);
      const items = Array.from({ length: n }, (_, k) =>
        item(next() < 0.01 ? "twice" : `s${k}`, {
          projectPath: ["/a", "/b", "/x", "/y"][Math.floor(next() * (next() < 0.5 ? 2 : 4))],
          parentSessionId: next() < 0.4 ? `s${Math.floor(next() * (round % 8 === 0 ? n : k + 1))}` : next() < 0.05 ? "gone" : null,
          pinned: next() < 0.1,
          status: next() < 0.2 ? "completed" : "idle",
          modified: String(Math.floor(next() * 10)),
        }),
      );
      const searched = next() < 0.5 ? items.filter(() => next() < 0.6) : items;
      const live = new Map(items.filter(() => next() < 0.1).map((i) => [i.sessionId, next() < 0.5 ? "completed" : "idle"] as const));
      const input = {
        items: searched,
        projects: P,
        groups: next() < 0.3 ? [{ id: 1, sessions: items.filter(() => next() < 0.15).map((i) => i.sessionId) }] : [],
        asking: new Set(items.filter(() => next() < 0.1).map((i) => i.sessionId)),
        status: (i: SessionIndexItem) => (live.get(i.sessionId) ?? i.status) as SessionStatus,
        settled: next() < 0.2,
      };
      const plan = plan_sections({ ...input, base: items });
      for (const limit of [2, Infinity]) expect(plan(limit), `round ${round}, limit ${limit}`).toEqual(sections_by_trees(input, limit));
    }
  });

  test("searches of one list in turn follow its states as they change, in any order of items", () => {
    // the list's states are kept between searches: a new asking set, status
    // or settled flag must be read afresh, the same ones need not be
    let seed = 5;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const n = 60;
    const items = Array.from({ length: n }, (_, k) =>
      item(`s${k}`, {
        projectPath: ["/a", "/b", "/x"][Math.floor(next() * 3)],
        parentSessionId: next() < 0.3 ? `s${Math.floor(next() * n)}` : null,
        pinned: next() < 0.1,
        // times all different: items out of the list's order sort the same
        modified: String((k * 37) % n).padStart(2, "0"),
      }),
    );
    let asking: ReadonlySet<string> = new Set();
    let status = (i: SessionIndexItem) => i.status as SessionStatus;
    let settled = false;
    for (let step = 0; step < 200; step++) {
      if (next() < 0.3) asking = new Set(items.filter(() => next() < 0.15).map((i) => i.sessionId));
      if (next() < 0.3) {
        const done = new Set(items.filter(() => next() < 0.3).map((i) => i.sessionId));
        status = (i) => (done.has(i.sessionId) ? "completed" : "idle");
      }
      if (next() < 0.1) settled = !settled;
      const searched = items.filter(() => next() < 0.7);
      if (next() < 0.2) searched.reverse();
      const input = { items: searched, projects: P, groups: [], asking, status, settled };
      expect(plan_sections({ ...input, base: items })(), `step ${step}`).toEqual(sections_by_trees(input));
    }
  });

  test("an asking hidden child makes its hidden parents' parent ask too", () => {
    const items = [item("top"), item("mid", { hidden: true, parentSessionId: "top" }), item("leaf", { hidden: true, parentSessionId: "mid" })];
    expect([...asking_set(items, new Set(["leaf"]))].sort()).toEqual(["leaf", "mid", "top"]);
  });

  test("relative ages", () => {
    const now = Date.parse("2025-03-10T12:00:00.000Z");
    const at = (s: number) => new Date(now - s * 1000).toISOString();
    expect([at(59), at(60), at(3599), at(3600), at(86_399), at(86_400), at(6 * 86_400), "garbage"].map((t) => relative_age(t, now))).toEqual([
      "now", "1m", "59m", "1h", "23h", "1d", "6d", "",
    ]);
  });
});

describe("month and day of an old row", () => {
  const MONTH_DAY: Intl.DateTimeFormatOptions = { month: "short", day: "numeric" };
  const with_zone = (zone: string, fn: () => void) => {
    const was = process.env.TZ;
    process.env.TZ = zone;
    try {
      fn();
    } finally {
      if (was === undefined) delete process.env.TZ;
      else process.env.TZ = was;
    }
  };

  // the hand-made en-US text against Intl's, first and last minute of every local day of a leap year
  for (const zone of ["UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Kiritimati"])
    test(`en-US by hand is Intl's text in ${zone}`, () =>
      with_zone(zone, () => {
        const intl = new Intl.DateTimeFormat("en-US", MONTH_DAY);
        const wrong: string[] = [];
        for (let day = 0; day < 366; day++)
          for (const [h, m] of [[0, 0], [23, 59]]) {
            const t = new Date(2024, 0, 1 + day, h, m).getTime();
            if (month_day_text(t, "en-US") !== intl.format(t)) wrong.push(`${new Date(t).toISOString()}: ${month_day_text(t, "en-US")} vs ${intl.format(t)}`);
          }
        expect(wrong).toEqual([]);
      }));

  // 01:00 and 20:00 UTC of one day are the 5th and the 6th in New York; the remembered texts went by the UTC day
  test("other languages: two local dates inside one UTC day keep their own text", () =>
    with_zone("America/New_York", () => {
      const times = [Date.parse("2024-01-06T01:00:00Z"), Date.parse("2024-01-06T20:00:00Z")];
      const intl = new Intl.DateTimeFormat(undefined, MONTH_DAY);
      expect(times.map((t) => month_day_text(t, "de-DE"))).toEqual(times.map((t) => intl.format(t)));
      expect(new Set(times.map((t) => intl.format(t))).size).toBe(2);
    }));
});

describe("visible items and spaces", () => {
  const items = [
    item("in-a", { projectPath: "/a", title: "Fix login" }),
    item("in-b", { projectPath: "/b", title: "prefix work" }),
    item("hidden-listed", { projectPath: "/a", hidden: true, parentSessionId: "in-a" }),
    item("hidden-orphan", { projectPath: "/a", hidden: true, parentSessionId: "settled-parent" }),
    item("nowhere", { projectPath: "/gone" }),
  ];
  const cases: { name: string; space: string | null; filter: string | null; search: string; want: string[] }[] = [
    { name: "all spaces: every session, a hidden child of a listed parent left out", space: null, filter: null, search: "", want: ["in-a", "in-b", "hidden-orphan", "nowhere"] },
    { name: "a space: only its projects' sessions", space: "work", filter: null, search: "", want: ["in-a", "hidden-orphan"] },
    { name: "a project filter", space: null, filter: "/b", search: "", want: ["in-b"] },
    { name: "search without case, anywhere in the title", space: null, filter: null, search: "  FIX ", want: ["in-a", "in-b"] },
    { name: "a search of only spaces keeps all", space: null, filter: null, search: "   ", want: ["in-a", "in-b", "hidden-orphan", "nowhere"] },
  ];
  for (const c of cases)
    test(c.name, () => {
      expect(visible_items(items, P, c.space, c.filter, c.search).map((i) => i.sessionId)).toEqual(c.want);
    });

  test("the typed search matches a fresh filter at every key, also backing up and after the list changed; an unchanged result is the same list", () => {
    const titles = ["Task 1: fix", "Task 12: docs", "Task 2: FIX it", "task 19", "Other"];
    const list = titles.map((t, k) => item(`s${k}`, { title: t }));
    const search = create_title_search();
    const plain = (l: SessionIndexItem[], q: string) => visible_items(l, P, null, null, q).map((i) => i.title);
    const typed = ["t", "ta", "task", "task ", "task 1", "task 19", "task 1", "task 12", "", "fix", "FIX i", "x"];
    let before = search(list, "");
    for (const q of typed) {
      const got = search(list, q);
      expect(got.map((i) => i.title), q).toEqual(plain(list, q));
      if (got.length === before.length && got.every((i, k) => i === before[k])) expect(got, q).toBe(before);
      before = got;
    }
    expect(search(list, "task")).toBe(search(list, "TASK "));
    // a new list (a session added) is searched whole, not through the old result
    const more = [...list, item("s9", { title: "TASK 99" })];
    expect(search(more, "task 9").map((i) => i.title)).toEqual(["TASK 99"]);
    expect(search(more, "task").map((i) => i.title)).toEqual(plain(more, "task"));
  });

  test("the space list is the user's order, then other named spaces by locale; an unknown current space is All Spaces", () => {
    const projects = [...P, { path: "/c", name: "c", space: "home", lastSelected: "" }, { path: "/d", name: "d", space: "art", lastSelected: "" }];
    expect(space_list(["work", "zzz", "work"], projects)).toEqual(["work", "zzz", "art", "home"]);
    expect(current_space("home", [], projects)).toBe("home");
    expect(current_space("deleted", [], projects)).toBeNull();
  });
});

describe("split groups", () => {
  const g = (id: number, columns: string[][], space: string | null = null): SplitGroup => ({ id, columns, space });
  test("regions of a drop", () => {
    const cases: [number, number, string][] = [
      [0.5, 0.5, "center"], [0.25, 0.25, "center"], [0.1, 0.5, "left"], [0.9, 0.5, "right"], [0.5, 0.1, "top"], [0.5, 0.9, "bottom"],
      // the nearer axis decides; a tie goes to top or bottom
      [0.1, 0.2, "left"], [0.2, 0.1, "top"], [0.1, 0.1, "top"],
    ];
    expect(cases.map(([x, y]) => region_of(x, y))).toEqual(cases.map((c) => c[2]));
  });

  const drops: { name: string; groups: SplitGroup[]; dragged: string; target: string; region: Parameters<typeof apply_drop>[3]; label: string | null; want: SplitGroup[] }[] = [
    { name: "onto the centre of a lone session: nothing", groups: [], dragged: "a", target: "b", region: "center", label: null, want: [] },
    { name: "onto a lone session's left edge: a new two-column group", groups: [g(3, [["x"], ["y"]], "other")], dragged: "a", target: "b", region: "left", label: "Open on the left", want: [g(3, [["x"], ["y"]], "other"), g(4, [["a"], ["b"]])] },
    { name: "below a member: same column", groups: [g(1, [["a"], ["b"]])], dragged: "c", target: "b", region: "bottom", label: "Open below", want: [g(1, [["a"], ["b", "c"]])] },
    { name: "replace a member", groups: [g(1, [["a"], ["b"]])], dragged: "c", target: "a", region: "center", label: "Replace", want: [g(1, [["c"], ["b"]])] },
    {
      name: "a member of group 1 onto group 2: group 1 is left with one and goes",
      groups: [g(1, [["a"], ["b"]]), g(2, [["c"], ["d"]])],
      dragged: "a",
      target: "d",
      region: "right",
      label: "Open on the right",
      want: [g(2, [["c"], ["d"], ["a"]])],
    },
    { name: "onto itself: nothing", groups: [g(1, [["a"], ["b"]])], dragged: "a", target: "a", region: "left", label: null, want: [g(1, [["a"], ["b"]])] },
  ];
  for (const c of drops)
    test(`drop: ${c.name}`, () => {
      expect(drop_label(c.groups, c.dragged, c.target, c.region, null)).toBe(c.label);
      expect(apply_drop(c.groups, c.dragged, c.target, c.region, null)).toEqual(c.want);
    });

  test("pruning: a group whose members are all gone disappears; a group of three losing one stays with two", () => {
    const groups = [g(1, [["a"], ["b"]]), g(2, [["c", "d"], ["e"]])];
    expect(prune_groups(groups, new Set(["c", "e", "z"]))).toEqual([g(2, [["c"], ["e"]])]);
  });

  test("visible groups are the current space's, reduced to listed sessions; panes numbered across columns row by row", () => {
    const groups = [g(1, [["a", "b"], ["c"]], "work"), g(2, [["d"], ["e"]])];
    expect(visible_groups(groups, "work", (id) => id !== "b")).toEqual([g(1, [["a"], ["c"]], "work")]);
    expect(visible_groups(groups, "work", (id) => id === "a")).toEqual([]);
    expect(pane_order(g(1, [["a", "b", "c"], ["d"], ["e", "f"]]))).toEqual(["a", "d", "e", "b", "f", "c"]);
  });
});

describe("crew", () => {
  const items = [
    item("root"),
    item("old-kid", { parentSessionId: "root", created: "2025-01-01" }),
    item("new-kid", { parentSessionId: "root", created: "2025-01-02" }),
    item("settled-kid", { parentSessionId: "root", archived: true }),
    item("alone"),
  ];
  test("the crew is the root's unsettled children, newest first; the root is remembered while the selection stays in its crew", () => {
    expect(crew_of(items, "root").map((i) => i.sessionId)).toEqual(["new-kid", "old-kid"]);
    expect(crew_root(items, "root", null)).toBe("root");
    expect(crew_root(items, "new-kid", "root")).toBe("root");
    expect(crew_root(items, "new-kid", null)).toBeNull();
    expect(crew_root(items, "alone", "root")).toBeNull();
    expect(crew_root(items, null, "root")).toBeNull();
  });
  test("beside or stacked", () => {
    // 1400 wide, sidebar 240: beside with the panel closed, stacked with it open (1400 is at most 1512)
    expect(crew_beside(1400, 240, false)).toBe(true);
    expect(crew_beside(1400, 240, true)).toBe(false);
    expect(crew_beside(1600, 240, true)).toBe(true);
    expect(crew_beside(919, 240, false)).toBe(false);
    expect(crew_beside(920, 240, false)).toBe(true);
  });
});

test("zoom steps: next above and below with a tolerance, nothing at the ends; a stored value out of range reads as 1", () => {
  expect([next_zoom(1, 1), next_zoom(1, -1), next_zoom(1.1500000001, 1), next_zoom(3, 1), next_zoom(0.5, -1), next_zoom(0.8, 1)]).toEqual([1.15, 0.85, 1.25, null, null, 0.85]);
  expect([read_zoom(2.5), read_zoom(4), read_zoom(0.4), read_zoom("2"), read_zoom(null)]).toEqual([2.5, 1, 1, 1, 1]);
});

test("the row's Delete says what goes with the session's worktree, and that it stays while another task works in it", () => {
  const d = { exists: true, changedFiles: 0, unpushedCommits: 0 };
  const cases: [Parameters<typeof deleted_worktree_text>[1], string | null][] = [
    [{ ...d, exists: false }, null],
    [d, "Its worktree wt1 and its branch go with it. Nothing unsaved is in it."],
    [{ ...d, changedFiles: 2, unpushedCommits: 1 }, "Its worktree wt1 and its branch go with it, with 2 uncommitted files and 1 commit on no other branch."],
    [{ ...d, damaged: true }, "Its worktree wt1 and its branch go with it, with whatever is left of a half-removed worktree."],
    [{ ...d, changedFiles: 3, sharedWith: ["Fix (fork)"] }, 'Its worktree wt1 stays: "Fix (fork)" works in it.'],
    [{ ...d, sharedWith: ["A", "B"] }, 'Its worktree wt1 stays: "A" and "B" work in it.'],
    [{ ...d, sharedWith: ["A", "B", "C"] }, 'Its worktree wt1 stays: "A" and 2 other sessions work in it.'],
  ];
  expect(cases.map(([disposition]) => deleted_worktree_text("wt1", disposition))).toEqual(cases.map(([, text]) => text));
});
