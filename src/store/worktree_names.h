#pragma once
// Free worktree names for new sessions and forks: requested and checked, or
// made of three words that no session, branch or path of the project uses;
// and the notes of new sessions in the making, which let the next start
// clear what a kill left of one (its item, its worktree, its branch).
#include "base/fail.h"
#include "base/fd.h"
#include "git/git.h"

#include <filesystem>

#include <array>
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::store {

constexpr std::size_t WORKTREE_NAME_ATTEMPTS = 16;

extern std::array<std::string_view, 32> const WORKTREE_ADJECTIVES;
extern std::array<std::string_view, 32> const WORKTREE_COLORS;
extern std::array<std::string_view, 32> const WORKTREE_NOUNS;

// A requested name is checked once what Tolk left half-made is cleared
// (clear_half_made_worktrees).
asio::awaitable<Result<std::string>> resolve_unclaimed_worktree_name(std::string project, std::optional<std::string> requested);

// A new session is noted in ~/.tolk/making-sessions/<id>.json before
// anything of it is made (its worktree, by Tolk or by the agent, and its
// item), and the note is flocked until the session is sure to stay. A kill
// in between (in git's `worktree add`, or before the first prompt is in the
// log) leaves the note unheld, and what was made for it is cleared: its
// item and empty log, its worktree's folder and git's record of it, and its
// branch, but a branch only while it is the one git made then (its reflog
// holds that creation alone), never one that was there before or made since.
class NewSessionNote {
public:
    NewSessionNote() = default;
    NewSessionNote(Fd fd, std::filesystem::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    NewSessionNote(NewSessionNote&&) noexcept = default;
    NewSessionNote& operator=(NewSessionNote&&) noexcept = default;
    // A start that returns has stayed or rolled back: the note goes. Only
    // a process that ends mid-start leaves it.
    ~NewSessionNote() { done(); }
    void done();

private:
    Fd m_fd;
    std::filesystem::path m_path;
};
// Who makes a session's worktree: Tolk, or the agent (claude's `-w`). What
// a kill left of the agent's is cleared only where it bears the agent's or
// a cut-short `worktree add`'s lock: one the user made there since has none.
enum class WorktreeMaker { Tolk, Agent };
// Before the session's worktree (`worktree_name` in `project`, made at
// `commit` by Tolk, or from HEAD, resolved to `commit`, by the agent) and
// its item.
asio::awaitable<Result<NewSessionNote>> note_new_session(std::string session_id, std::string project,
    std::optional<std::string> worktree_name, std::optional<std::string> commit, WorktreeMaker maker = WorktreeMaker::Tolk);
// A fork into a new worktree, at the first prompt that makes its worktree
// (Tolk, at `commit`, or the agent, from HEAD at `commit`), until its fork
// mark is cleared. A kill in between leaves the fork listed and pending;
// the next start clears what was made of the worktree while the fork still
// waits for it, so its next prompt makes it afresh.
asio::awaitable<Result<NewSessionNote>> note_fork_worktree(std::string session_id, std::string project,
    std::string worktree_name, std::string commit, WorktreeMaker maker);
// What Tolk's own git making a noted session's worktree carries in its
// environment, so a next start finds it when its Tolk was killed.
git::Env making_marks(std::string const& session_id);
// At start-up and before a requested worktree name is checked: clears what
// each unheld note stands for; how many were cleared. What its killed maker's
// agent still runs (claude making the worktree) is ended first, under the
// session's claim: a note of a session another process runs waits.
asio::awaitable<std::size_t> clear_half_made_sessions();

} // namespace tolk::store
