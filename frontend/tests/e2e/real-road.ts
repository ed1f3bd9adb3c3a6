// What the journeys against the real back end share: the fake agents' script
// lines as the real programs print them, the page's common steps, and a
// scratch project added before the page loads.
import { randomUUID } from "node:crypto";
import type { Page } from "playwright-core";
import { expect } from "vitest";
import { make_repo, REAL_WAIT, type RealBackend } from "./real-backend";

export type Repo = ReturnType<typeof make_repo>;

// Claude Code's stream-json lines; the fake fills in ${SESSION_ID}.
export const init = (tools: string[] = ["Bash"]) => ({ type: "system", subtype: "init", cwd: "/w", session_id: "${SESSION_ID}", tools, mcp_servers: [], model: "opus", permissionMode: "default", claude_code_version: "2.1.0", agents: [], fast_mode_state: "off" });
export const INIT = init();
export const tokens = (input_tokens: number, output_tokens: number) => ({ input_tokens, output_tokens, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 });
export const result = (words: string, is_error = false) => ({ type: "result", subtype: "success", is_error, duration_ms: 5, result: words, session_id: "${SESSION_ID}", total_cost_usd: 0, usage: tokens(1, 1), modelUsage: {} });
export const RESULT = result("Done.");
export const message = (id: string, content: unknown[]) => ({ type: "assistant", session_id: "${SESSION_ID}", message: { id, model: "opus", role: "assistant", content } });
export const text = (id: string, words: string) => message(id, [{ type: "text", text: words }]);
export const tool_result = (id: string, content: string, is_error = false) => ({ type: "user", session_id: "${SESSION_ID}", message: { role: "user", content: [{ type: "tool_result", tool_use_id: id, content, is_error }] } });
export const stream = (event: unknown) => ({ type: "stream_event", session_id: "${SESSION_ID}", event });
export const can_use_tool = (request_id: string, tool_name: string, input: unknown, tool_use_id: string) => ({ type: "control_request", request_id, request: { subtype: "can_use_tool", tool_name, input, tool_use_id } });
/** A whole turn that answers `words`. */
export const says = (words: string) => [INIT, text("m1", words), result(words)];

/** The fake Claude Code of a journey: its turns in order. */
export const claude = (turns: unknown[][]) => ({ env: { FAKE_CLAUDE_SCRIPT: "${HOME}/claude.json" }, files: { "claude.json": { turns } } });
/** Every turn of every fake Claude Code of the back end; `titles` names the task whose prompt holds the words. */
export const each_turn = (lines: unknown[], titles: Record<string, string> = {}, env: Record<string, string> = {}) => ({
  env: { FAKE_CLAUDE_SCRIPT: "${HOME}/claude.json", FAKE_TITLES: JSON.stringify(titles), ...env },
  files: { "claude.json": { default: lines } },
});

// Codex's and the ACP agents' (fx, Grok) lines.
export const codex_delta = (words: string) => ({ method: "item/agentMessage/delta", params: { threadId: "${THREAD_ID}", itemId: "msg-1", delta: words } });
export const acp_chunk = (words: string) => ({ update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: words } } });

export const send = async (page: Page, words: string) => {
  await page.getByRole("textbox").fill(words);
  await page.keyboard.press("Enter");
};

/** Picks the agent of a new task in the model menu. */
export const pick_harness = async (page: Page, label: string) => {
  await page.getByRole("button", { name: "Model" }).click();
  await page.getByRole("menuitemradio", { name: label, exact: true }).click();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.locator(".toolbar").getAttribute("data-harness"), REAL_WAIT).not.toBe("claude_code");
};

export const open_session = async (page: Page, title: string) => {
  await page.getByRole("button", { name: title, exact: true }).click();
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe(title);
};

export const panel = (page: Page) => page.getByRole("complementary", { name: "Panel" });
export const sidebar_row = (page: Page, title: string) => page.locator(".sidebar .session-row").filter({ has: page.getByRole("button", { name: title, exact: true }) });

/** The send_msg calls the page made, in order. */
export const sends = (backend: RealBackend) => backend.calls.filter((c) => c.cmd === "send_msg").map((c) => c.args as Record<string, unknown>);
export const opened_urls = (backend: RealBackend) => backend.calls.filter((c) => c.cmd === "shell:open_url").map((c) => c.args);

/** A new task sent from outside the page; resolves with its id once the back end has it, not once its turn ends. */
export const send_new = (backend: RealBackend, cwd: string, prompt: string, harness: string, more: Record<string, unknown> = {}) => {
  const sessionId = randomUUID();
  return backend
    .invoke("send_msg", {
      sessionId, prompt, attachmentPaths: [], harness, model: harness === "claude_code" ? "opus" : "gpt-6-sol", effort: null, permissionMode: "manual",
      fast: false, cwd, branch: null, useWorktree: false, worktreeName: null, isNewSession: true, ...more,
    })
    .then(() => sessionId);
};

/** The back end's one project, a scratch repository named "project". */
export const with_project = async (backend: RealBackend) => {
  const { dir } = make_repo(backend.home, "project");
  await backend.invoke("add_project", { path: dir });
};

/** One project, a repository of `files`, in `made` once the back end is up; `more` runs after it is added. */
export const project = (files?: Record<string, string>, more?: (backend: RealBackend, repo: Repo) => Promise<void> | void) => {
  const made: { dir: string; repo: Repo | null } = { dir: "", repo: null };
  const before = async (backend: RealBackend) => {
    made.repo = make_repo(backend.home, "project", files);
    made.dir = made.repo.dir;
    await backend.invoke("add_project", { path: made.dir });
    await more?.(backend, made.repo);
  };
  return { made, before };
};
