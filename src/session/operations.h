#pragma once
// Session operations beside the prompt road: titles, forks, deletion,
// worktree removal, slash-command listing.
#include "base/fail.h"
#include "events/harness.h"
#include "harness/claude_code/commands.h"
#include "rt/async.h"
#include "store/session_item.h"
#include "store/session_log.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::session {

using harness::claude_code::commands::SlashCommand;

// analytics::feature_used. Analytics installs itself here; unset, nothing
// is sent. Never blocks or fails the caller.
using FeatureReporter = std::function<void(std::string_view feature)>;
void set_feature_reporter(FeatureReporter reporter);
void feature_used(std::string_view feature);

// ---- forking

// Copies the source's log, attachments and (Pi) Pi session file under
// `fork_id` and appends the fork's index item. Starts no agent.
// The fork's SessionSnapshot as JSON text, its events those of the copy.
rt::Task<Result<json::Encoded>> fork(std::string source_id, std::string fork_id, bool worktree);

// ---- deleting

// Hidden children first, then the agent and its descendants, the worktree,
// attachments, Pi's session file, the index item and the log. True when an
// index item was removed.
rt::Task<Result<bool>> delete_session(std::string session_id);

// ---- worktree removal

// Removes the item's worktree and its branch (nothing without a
// worktreeName); true when the worktree's directory existed.
rt::Task<Result<bool>> remove_session_worktree(store::SessionIndexItem item);
// The same for a session being deleted, whose agent is already stopped:
// the sessions working in the worktree too (a fork made without one of its
// own) are stopped and moved to the repository.
rt::Task<Result<bool>> remove_deleted_session_worktree(store::SessionIndexItem item);

struct RemovedTree {
    store::SessionIndexItem item; // repointed at the repository
    bool existed = false;
};
// Stops the agent, removes the session's worktree and branch, repoints the
// item at the repository; hidden children in worktrees go first.
rt::Task<Result<RemovedTree>> remove_tree(std::string session_id);

// ---- slash commands

rt::Task<Result<std::vector<SlashCommand>>> list_slash_commands(std::string cwd, Harness harness);

// What running Grok sessions last announced per working directory; the
// Grok reader fills it, nothing else starts Grok for it.
extern ProbeCache<std::vector<SlashCommand>> GROK_COMMANDS;

} // namespace tolk::session

namespace tolk::session::title {

// Copies its inputs and starts the title task detached; returns at once,
// cannot fail. `dir` is the session's project directory.
void spawn_title_generation(std::string session_id, Harness harness, std::string prompt, std::filesystem::path dir);

// The pieces of the task, for tests.

// Bounded by this: a title run that never answers is killed.
constexpr std::chrono::seconds TITLE_LIMIT { 45 };
// Only the start of a long prompt is sent.
constexpr std::size_t PROMPT_CHARS = 500;
// The title's maximum, in characters, and its word limit.
constexpr std::size_t TITLE_CHARS = 60;
constexpr std::size_t TITLE_WORDS = 8;

struct TitleCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::filesystem::path cwd;
};

std::string build_prompt(std::string_view trimmed_prompt);
std::optional<std::string> clean_title(std::string_view output);
std::string said(std::string_view bytes);
rt::Task<Result<TitleCommand>> title_command(Harness harness, std::string prompt, std::filesystem::path dir);
rt::Task<Result<std::string>> generate_title(Harness harness, std::string prompt, std::filesystem::path dir);
// The whole task: generate, store, emit "session_title"; failures printed.
rt::Task<void> run_title_task(std::string session_id, Harness harness, std::string prompt, std::filesystem::path dir);
// A title the agent reports the user gave (Claude Code's /rename): cut as
// titles are, stored, "session_title" emitted; failures printed.
rt::Task<void> take_agent_title(std::string session_id, std::string title);

} // namespace tolk::session::title
