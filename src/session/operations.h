#pragma once
// Session operations beside the prompt road: titles, forks, deletion,
// worktree removal, slash-command listing.
#include "base/fail.h"
#include "events/harness.h"
#include "git/git.h"
#include "harness/claude_code/commands.h"
#include "rt/async.h"
#include "store/session_item.h"
#include "store/session_log.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
// index item was removed. With `shown`, what the user was told goes with the
// worktree: a worktree holding more by then stops the deletion.
rt::Task<Result<bool>> delete_session(std::string session_id,
    std::optional<git::WorktreeDisposition> shown = std::nullopt);

// ---- worktree removal

// Removes the item's worktree and its branch (nothing without a
// worktreeName); true when the worktree's directory existed.
rt::Task<Result<bool>> remove_session_worktree(store::SessionIndexItem item);
// The same for a session being deleted, whose agent is already stopped.
// A worktree another listed, unsettled session works in (a fork made
// without one of its own) stays and becomes that session's: `hand_over`
// is that edit, made in the write that removes the deleted session.
// Settled ones are stopped and moved to the repository.
struct DeletedWorktree {
    bool existed = false; // a removed worktree's directory existed
    std::function<void(std::vector<store::SessionIndexItem>&)> hand_over;
    std::shared_ptr<std::optional<store::SessionIndexItem>> heir = std::make_shared<std::optional<store::SessionIndexItem>>();
};
rt::Task<Result<DeletedWorktree>> remove_deleted_session_worktree(store::SessionIndexItem item);
// The window hears of a hand-over once it is written.
void tell_handed_over(DeletedWorktree const& settled);
// Fails when the item's worktree would be removed and holds more than
// `shown`, what the user was told would go.
rt::Task<Result<void>> check_deleted_worktree(store::SessionIndexItem item, git::WorktreeDisposition shown);

// The titles of the unsettled sessions that work in the item's worktree
// without one of their own: while there is one, it is neither offered for
// removal nor removed.
rt::Task<Result<std::vector<std::string>>> worktree_workers(store::SessionIndexItem item);
// "\"A\" works", "\"A\" and \"B\" work", "\"A\" and 2 other sessions work".
std::string workers_text(std::vector<std::string> const& titles);

struct RemovedTree {
    store::SessionIndexItem item; // repointed at the repository
    bool existed = false;
};
// Stops the agent, removes the session's worktree and branch, repoints the
// item at the repository; hidden children in worktrees go first. Refused
// while another session works in it; with `shown` (what the user was told
// would go), also when the worktree holds more once the agents are stopped.
rt::Task<Result<RemovedTree>> remove_tree(std::string session_id,
    std::optional<git::WorktreeDisposition> shown = std::nullopt);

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
