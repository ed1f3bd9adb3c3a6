// Space management against the in-memory back end: renaming and removing
// retag the projects and carry the order, split groups and current space.
import { beforeAll, expect, test } from "vitest";
import { create_fake_backend, type FakeBackend } from "../fake-backend/index";
import type { Project } from "../../core/choices-state";

type Spaces = typeof import("../../shell/spaces");
let sp: Spaces;
let groups: typeof import("../../shell/groups");
let choices: typeof import("../../core/choices-state");
let fake: FakeBackend;

beforeAll(async () => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = globalThis as unknown as Record<string, unknown>;
  fake = create_fake_backend({
    projects: [
      { path: "/a", name: "a", space: "work", lastSelected: "" },
      { path: "/b", name: "b", space: "home", lastSelected: "" },
      { path: "/c", name: "c", space: null, lastSelected: "" },
    ],
  });
  g.window.__tolk_backend = { invoke: fake.invoke };
  sp = await import("../../shell/spaces");
  groups = await import("../../shell/groups");
  choices = await import("../../core/choices-state");
  const projects = (await fake.invoke("list_projects", {})) as Project[];
  choices.CHOICES.set((c) => ({ ...c, projects: [...projects] }));
});

const names = () => sp.space_list(sp.SPACES.get(), choices.CHOICES.get().projects);

test("creating reports a new space once; moving shifts it, never out of the list", () => {
  sp.createSpace("work");
  sp.createSpace("play");
  sp.createSpace("play");
  expect(fake.calls_of("track_feature")).toEqual([{ feature: "space_created" }]);
  expect(sp.SPACES.get()).toEqual(["work", "play"]);
  sp.moveSpace("play", -1);
  sp.moveSpace("play", -1);
  expect(sp.SPACES.get()).toEqual(["play", "work"]);
});

test("renaming retags the projects and follows in the order, the groups and the current space; removing ends in All Spaces", async () => {
  sp.SPACES.set(["work", "home"]);
  groups.GROUPS.set([{ id: 1, columns: [["x"], ["y"]], space: "work" }]);
  sp.setSpace("work");
  // a rename onto a name already in the order leaves it once
  expect(await sp.renameSpace("work", "home")).toBe(true);
  expect(fake.calls_of("retag_space")).toEqual([{ from: "work", to: "home" }]);
  expect(sp.SPACES.get()).toEqual(["home"]);
  expect(groups.GROUPS.get()[0].space).toBe("home");
  expect(sp.SPACE.get()).toBe("home");
  expect(choices.CHOICES.get().projects.map((p) => p.space)).toEqual(["home", "home", null]);

  expect(await sp.removeSpace("home")).toBe(true);
  expect(names()).toEqual([]);
  expect(groups.GROUPS.get()[0].space).toBeNull();
  expect(sp.SPACE.get()).toBeNull();
});

test("a failed rename changes nothing", async () => {
  sp.SPACES.set(["solo"]);
  fake.fail("retag_space", "no such space");
  expect(await sp.renameSpace("solo", "duo")).toBe(false);
  expect(sp.SPACES.get()).toEqual(["solo"]);
});
