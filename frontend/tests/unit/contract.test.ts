// The page's commands against the real back end: tolk-invoke of the C++
// build says which commands it serves and how it refuses the others, and the
// fake back end of the other tests has to agree with it. BUILD_DIR is the
// C++ build, relative to the repository's root as in scripts/test.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, test } from "vitest";
import { COMMAND_NAMES, NOT_SERVED, not_available_text } from "../../core/command-names";
import { create_fake_backend } from "../fake-backend/index";

const ROOT = fileURLToPath(new URL("../../..", import.meta.url));
const TOLK_INVOKE = join(resolve(ROOT, process.env.BUILD_DIR ?? "build"), "src/app/tolk-invoke");
// a guard against a hung child on a loaded machine, not a measure of speed
const CHILD_LIMIT_MS = 60_000;

const tolk_invoke = (args: readonly string[], input = "") => {
  if (!existsSync(TOLK_INVOKE)) throw new Error(`no ${TOLK_INVOKE}: build the C++ tree first, or set BUILD_DIR`);
  const home = mkdtempSync(join(tmpdir(), "tolk-contract-"));
  try {
    const run = spawnSync(TOLK_INVOKE, args, { input, encoding: "utf8", env: { ...process.env, HOME: home }, timeout: CHILD_LIMIT_MS });
    expect({ status: run.status, stderr: run.stderr }).toEqual({ status: 0, stderr: "" });
    return run.stdout;
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
};

test(
  "every command the page calls is served by the back end or on NOT_SERVED, and NOT_SERVED names none it serves",
  () => {
    const served = JSON.parse(tolk_invoke(["--list-commands"])) as string[];
    expect(served).toContain("send_msg");
    expect(COMMAND_NAMES.filter((name) => !served.includes(name) && !NOT_SERVED.includes(name))).toEqual([]);
    expect(NOT_SERVED.filter((name) => served.includes(name))).toEqual([]);
  },
  CHILD_LIMIT_MS,
);

test(
  "tolk-invoke refuses each command on NOT_SERVED in the words the page looks for",
  () => {
    const requests = NOT_SERVED.map((cmd, id) => JSON.stringify({ cmd, args: {}, id })).join("\n");
    const replies = tolk_invoke(["--no-startup"], `${requests}\n`)
      .split("\n")
      .filter((line) => line.startsWith('{"id":'))
      .map((line) => JSON.parse(line) as { id: number; err?: unknown });
    expect(replies.map((r) => [NOT_SERVED[r.id], r.err])).toEqual(NOT_SERVED.map((cmd) => [cmd, not_available_text(cmd)]));
  },
  CHILD_LIMIT_MS,
);

test("the fake back end refuses exactly NOT_SERVED as tolk-invoke does, and knows every other command the page calls", async () => {
  const fake = create_fake_backend();
  const refusal = (name: string, error: unknown) => (error === not_available_text(name) || error === `Command ${name} not found` ? error : null);
  const outcomes = await Promise.all(COMMAND_NAMES.map((name) => fake.invoke(name, {}).then(() => null, (error: unknown) => refusal(name, error))));
  expect(COMMAND_NAMES.map((name, k) => [name, outcomes[k]])).toEqual(COMMAND_NAMES.map((name) => [name, NOT_SERVED.includes(name) ? not_available_text(name) : null]));
  // a scenario can serve one early, as a back end a step ahead of the list would
  const ahead = create_fake_backend({ serves: ["set_fx_provider"] });
  await expect(ahead.invoke("set_fx_provider", { provider: "codex" })).resolves.not.toBe(not_available_text("set_fx_provider"));
});
