#pragma once
// The application's own repository work, all through the `git` program
// (never a shell, never a git library): the runner, repository queries,
// session worktrees, working-tree snapshots, and the views the front end
// reads (changes, file versions, commit log, branches, work status).
#include "base/fail.h"
#include "rt/process.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tolk::git {

namespace fs = std::filesystem;

template<class T = void>
using Task = asio::awaitable<T>;

using Env = std::vector<std::pair<std::string, std::string>>;

// ---- runner

// The absolute path of `git`, looked up once in the process PATH. Relative
// PATH entries ("", ".", "bin") are skipped: git runs inside repositories, and
// such an entry would let a repository's own "git" file run instead.
Result<std::string> git_program();
// The first executable `name` in the absolute entries of a PATH value.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value);

// Paths come from repositories, whoever wrote them: ":x", ":(glob)*" or
// ":(exclude)x" read as pathspec magic would name other files, or none. A
// git call given such a path takes it literally (the global option, or this
// variable in its environment). Not for every call: git stash and others
// use magic of their own inside and misbehave under it.
inline constexpr char const* LITERAL_PATHSPECS = "GIT_LITERAL_PATHSPECS";
inline constexpr char const* LITERAL_PATHSPECS_OPTION = "--literal-pathspecs";

// Runs git in `cwd` with `env` on top of the process environment and stdin
// on the null device, as the user's own git would run (hooks, filters and
// all): for what the user asks for, a checkout, a worktree. Standard
// output, decoded lossily; on failure git's trimmed stderr, or
// "git <subcommand> failed".
Task<Result<std::string>> exec(fs::path cwd, std::vector<std::string> args, Env env);

// Every git run Tolk makes on its own goes through here. A repository's
// config and hooks name programs, and a copied or unpacked folder brings
// them along: a query runs none of them. It carries QUERY_OPTIONS, and
// every command has the filters only the repository defines taken out (the
// user's own, such as git-lfs, stay): any of them may hash a racy file
// again. A command that reads the working tree (status, add, diff), which
// recurses into submodules, has each checked-out submodule's taken out too. `input`, when given, is piped to stdin, else stdin is
// the null device. Fails only when git cannot start.
Task<Result<rt::proc::Output>> query_output(
    fs::path cwd, std::vector<std::string> args, Env env, std::optional<std::string> input = std::nullopt);
// query_output's standard output decoded lossily; a failure as exec's.
Task<Result<std::string>> query(fs::path cwd, std::vector<std::string> args, Env env);
// fsmonitor, hooks and the signature checks a config can ask `log` for.
inline constexpr char const* QUERY_OPTIONS[] = { "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
    "-c", "log.showSignature=false" };
// From `git config --show-scope -z --get-regexp '^filter\.'` output: the
// settings that give each filter the repository's config (local or
// worktree scope) defines the program the user's own config names, or none
// and not required. A name may hold "=", so these reach git as
// GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n>, which `-c` cannot carry.
Env repository_filter_overrides(std::string_view listing);

// Read-only queries (GIT_OPTIONAL_LOCKS=0); a failure gives none, silently.
Task<std::optional<std::string>> git(fs::path cwd, std::vector<std::string> args);
// Commands whose failure the caller reports; no extra environment; as exec.
Task<Result<void>> run(fs::path cwd, std::vector<std::string> args);
// git(), trimmed at both ends; empty gives none.
Task<std::optional<std::string>> git_line(fs::path cwd, std::vector<std::string> args);
// git(), trimmed, read as an unsigned 32-bit decimal.
Task<std::optional<std::uint32_t>> git_count(fs::path cwd, std::vector<std::string> args);
// Against the index file `index` (GIT_INDEX_FILE and nothing else); a failure
// writes "[snapshot err] git <args>: <message>" to stderr and gives none.
Task<std::optional<std::string>> git_with_index(fs::path cwd, std::string index, std::vector<std::string> args);

// A finished child's trimmed stderr, or `fallback()` when that is empty.
std::string stderr_or(rt::proc::Output const& output, std::function<std::string()> const& fallback);
// The canonical path, or `path` unchanged when it cannot be resolved.
fs::path resolved(fs::path const& path);

// Unicode White_Space removed at both ends of UTF-8 text.
std::string_view trim(std::string_view text);
// Unsigned 64-bit decimal after trimming: one optional "+", then digits only.
std::optional<std::uint64_t> parse_size(std::string_view text);
// As parse_size, within 32 bits.
std::optional<std::uint32_t> parse_count(std::string_view text);

// ---- repository queries (never fail: none, 0 or false instead)

// git's id of the tree without entries (SHA-1 repositories).
inline constexpr std::string_view EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Remote URLs on this host name GitHub repositories; compared exactly.
inline constexpr std::string_view GITHUB_HOST = "github.com";

Task<std::uint32_t> dirty_count(fs::path dir);
// Non-blank lines of `git status --porcelain` output.
std::uint32_t count_changes(std::string_view porcelain);
// None when HEAD is detached.
Task<std::optional<std::string>> current_branch(fs::path dir);
// origin/HEAD's target, else origin/main, else origin/master.
Task<std::optional<std::string>> default_base(fs::path dir);
Task<std::optional<std::string>> base_ref_tree(fs::path dir);
Task<std::optional<std::string>> resolve_commit(fs::path dir, std::string revision);
Task<bool> object_exists(fs::path dir, std::string id);
// HEAD's tree; EMPTY_TREE in a repository without commits; none outside one.
Task<std::optional<std::string>> head_tree(fs::path dir);
Task<std::optional<std::string>> github_slug(fs::path dir);
std::optional<std::string> remote_host(std::string_view url);
std::optional<std::string> remote_path(std::string_view url);

// ---- where a repository is required

// Fails with "<dir> is not a git repository" outside one, else git's text.
Task<Result<void>> check_repository(fs::path dir);
// current_branch where a repository is required: fails as check_repository.
Task<Result<std::optional<std::string>>> head_branch(fs::path dir);

// ---- session worktrees: <repo>/.claude/worktrees/<name> on worktree-<name>

struct WorktreeDisposition {
    bool exists = false;
    std::uint32_t changedFiles = 0;
    std::uint32_t unpushedCommits = 0;
    // The lock reason, while the process it names is alive.
    std::optional<std::string> lockedBy;
    // The folder is there but git cannot read it as a worktree (its `.git`
    // is gone, say, after a removal that was cut short): what is in it is
    // not known, and the counts above say nothing.
    bool damaged = false;
    // The titles of the other sessions working in it (the session layer
    // fills this in; git knows no sessions).
    std::vector<std::string> sharedWith;
    bool operator==(WorktreeDisposition const&) const = default;
};

fs::path worktree_root(fs::path const& repo);
fs::path worktree_path(fs::path const& repo, std::string_view name);
std::string worktree_branch(std::string_view name);
// One plain path component that also makes "worktree-<name>" a valid branch
// and never reads as an option.
bool is_valid_worktree_name(std::string_view name);

// The worktree path as text. `marks` go into the environment of git's add
// (and its children), so what a killed caller left running can be found.
Task<Result<std::string>> create_worktree(fs::path repo, std::string name, std::string base, Env marks = {});
// Puts "/<prefix>.claude/worktrees/" into the repository's info/exclude
// unless it is there, so the project's own status, changes and snapshots
// leave the worktree folders out (each would show as an added gitlink).
// Tracked files and .gitignore stay untouched. A failure goes to stderr:
// the worktrees work without it.
Task<void> exclude_worktree_root(fs::path repo);
Task<WorktreeDisposition> worktree_disposition(fs::path worktree, fs::path repo);
// Whether removal may go ahead: the path is one of ours (directly inside the
// repository's worktree root) and no live process holds its lock. The
// session manager asks before it tears a session down.
Task<Result<void>> check_removable(fs::path repo, fs::path worktree);
// Waits, at most `limit`, for the live process holding the worktree's lock
// to end; true when none holds it by then.
Task<bool> lock_released(fs::path repo, fs::path worktree, std::chrono::milliseconds limit);
// After check_removable: removes the worktree, prunes, deletes `branch` when
// given. True when the branch was deleted, false when it was gone already
// or another worktree has it out; a branch left for any other reason (a
// ref lock a live git may hold) fails, naming git's line. A folder that git no longer
// reads as a worktree (a removal cut short) is removed here, or the
// failure names it and how much of it is left.
Task<Result<bool>> remove_worktree(fs::path repo, fs::path worktree, std::optional<std::string> branch);

// The lock of `branch` a killed git left (one cut short in `worktree add`
// keeps the name from being made again): removed while no git runs in the
// repository. True when it was.
Task<bool> clear_dead_branch_lock(fs::path repo, std::string branch);

// The record `.git/worktrees/NAME` of a `worktree add` killed before it
// wrote gitdir (only its "initializing" lock, or less): `worktree prune`
// skips a locked record, and the next add of the name would take "NAME1".
// Removed while no git runs in the repository. True when it was.
Task<bool> clear_unwritten_worktree_record(fs::path repo, std::string name);

bool is_managed_worktree(fs::path const& repo, fs::path const& worktree);
bool is_stale_worktree_error(std::string_view text);
std::optional<std::string> parse_lock_reason(std::string_view porcelain, fs::path const& worktree);
std::optional<std::uint32_t> lock_owner_pid(std::string_view reason);
// Signal 0 reaches it, or is refused only for want of permission.
bool process_alive(std::uint32_t pid);
std::vector<std::string> parse_worktree_branch_names(std::string_view for_each_ref_output);

// ---- working-tree snapshots

// The tree of everything in the working tree (tracked and untracked, not
// ignored), written through a temporary index; the real index is only read.
Task<std::optional<std::string>> snapshot_tree(fs::path dir);
Task<std::optional<std::string>> write_snapshot(fs::path dir, fs::path temp_index);
Task<std::optional<fs::path>> real_index_path(fs::path dir);
// A snapshot's tree, and the output of a git command run on the snapshot's
// index beside the write of its tree (none where either failed).
struct Snapshot {
    std::optional<std::string> tree;
    std::optional<std::string> query;
    std::optional<fs::path> top; // the work tree's top directory, as git names it
};
Task<Snapshot> snapshot_with(fs::path dir, std::vector<std::string> index_query);
// Where the last snapshot's index of each repository is also kept, so that
// a process that has just started (the companion CLI's, the application's
// after a restart) starts from it rather than hashing again every file
// changed since the user last staged. `folder` is asked for when a
// snapshot first needs it; none: kept in memory only.
void keep_snapshot_indexes_in(std::function<std::optional<fs::path>()> folder);

// ---- views: ids the front end sends

// 1 to 64 hexadecimal digits, either case. Refused ids never reach git, so
// none can be read as an option ("--output=...") or a revision expression.
bool is_object_id(std::string_view id);

// ---- changes since a baseline

enum class ChangeStatus { Added, Modified, Deleted, Renamed };

struct ChangedFile {
    std::string path; // from the repository's top directory; the new path of a rename
    std::optional<std::string> oldPath;
    ChangeStatus status = ChangeStatus::Modified;
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
    bool binary = false;
    bool operator==(ChangedFile const&) const = default;
};

struct ChangeSet {
    std::string base;
    std::string head;
    std::vector<ChangedFile> files;
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
};

struct NameStatusRow {
    std::string status;
    std::string path;
    std::optional<std::string> old_path;
    bool operator==(NameStatusRow const&) const = default;
};

struct Counts {
    std::uint32_t added = 0;
    std::uint32_t removed = 0;
    bool binary = false;
};

// `head` none compares the working tree, captured as a snapshot tree.
Task<Result<ChangeSet>> changes_since(fs::path dir, std::string baseline, std::optional<std::string> head);
Task<Result<std::vector<ChangedFile>>> diff_trees(fs::path dir, std::string base, std::string head);
std::vector<NameStatusRow> parse_name_status(std::string_view output);
std::unordered_map<std::string, Counts> parse_numstat(std::string_view output);
// `git diff -z --raw --numstat` output: the raw records, then the counts.
struct RawNumstat {
    std::vector<NameStatusRow> rows;
    std::unordered_map<std::string, Counts> counts;
};
RawNumstat parse_raw_numstat(std::string_view output);
std::vector<ChangedFile> merge_changes(std::vector<NameStatusRow> rows, std::unordered_map<std::string, Counts> const& counts);
// merge_changes of parse_raw_numstat, without a map of the paths where the
// counts come in the raw records' order (as one diff prints them).
std::vector<ChangedFile> changes_of_raw_numstat(std::string_view output);
// Most recently modified first (files read under the repository's top
// directory), then by path; unreadable times count as the epoch.
Task<void> sort_by_recency(fs::path dir, std::vector<ChangedFile>& files);

// ---- file versions

// Larger versions are never transferred: the size-only run finds them.
inline constexpr std::uint64_t MAX_VERSION_BYTES = 1024 * 1024;

enum class Unreadable { Binary, TooLarge };

struct FileVersions {
    std::optional<std::string> oldText;
    std::optional<std::string> newText;
    std::optional<Unreadable> unreadable;
    bool operator==(FileVersions const&) const = default;
};

struct SideMissing {
    bool operator==(SideMissing const&) const = default;
};
struct SideBinary {
    bool operator==(SideBinary const&) const = default;
};
struct SideTooLarge {
    bool operator==(SideTooLarge const&) const = default;
};
using Side = std::variant<std::string, SideMissing, SideBinary, SideTooLarge>;

Task<Result<FileVersions>> file_change(fs::path dir, std::string base, std::string head, std::string path,
    std::optional<std::string> old_path);
// `cat-file <mode> -z` with the names on stdin; raw stdout, none on failure.
Task<std::optional<std::string>> batch(fs::path dir, std::string mode, std::vector<std::string> names);
std::vector<std::optional<std::uint64_t>> parse_batch_check(std::string_view output, std::size_t n);
std::vector<Side> parse_batch(std::string_view output, std::size_t n);
// The blob id of the entry named exactly `path` in `ls-tree -z` output.
std::optional<std::string> blob_in_listing(std::string_view listing, std::string_view path);

// ---- commit log

// A page holds at most this many commits: one git run and one parse bound a call.
inline constexpr std::uint32_t MAX_LOG_PAGE = 200;

struct Commit {
    std::string sha;
    std::optional<std::string> parent;
    std::string subject;
    std::string body;
    std::string author;
    std::string authorEmail;
    std::string authoredAt;
    bool operator==(Commit const&) const = default;
};

Task<std::vector<Commit>> log_commits(fs::path dir, std::uint32_t limit, std::uint32_t skip);
// The commits on the current branch since its fork point (else the default base).
Task<std::vector<Commit>> log_branch_commits(fs::path dir, std::uint32_t limit, std::uint32_t skip);
Task<std::optional<std::string>> fork_point(fs::path dir);
std::optional<std::string> parse_fork_point(std::string_view reflog);
std::vector<Commit> parse_log(std::string_view output);

// ---- branches, checkout and work status

struct BranchList {
    std::optional<std::string> current; // none: detached HEAD or unknown
    std::vector<std::string> branches;  // local branches, git's order
    std::optional<std::string> defaultBase;
    std::uint32_t dirty = 0;
    bool operator==(BranchList const&) const = default;
};

// What `git status --porcelain=v2 --branch --ahead-behind` says. Not
// settled: the branch and its upstream are to be asked on their own (no
// branch line, a counted "+?", or a name that can read two ways).
struct StatusHeaders {
    std::uint32_t dirty = 0;
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
    bool settled = false;
};
StatusHeaders read_status_headers(std::string_view v2);

struct WorkStatus {
    std::uint32_t dirty = 0;
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
    std::optional<std::string> defaultBranch; // the default base less one "origin/"
    std::optional<std::uint32_t> aheadOfBase;
    bool operator==(WorkStatus const&) const = default;
};

enum class Stash { Keep, PutAside };

// Never fails: outside a repository, an empty list with no current branch.
Task<BranchList> list_branches(fs::path dir);
// Lines trimmed, empty ones dropped.
std::vector<std::string> parse_branches(std::string_view output);
// Only a local branch of the list; the list afresh after the switch. A stash
// made before a failed checkout stays in the stash list.
Task<Result<BranchList>> checkout_branch(fs::path dir, std::string branch, Stash stash);
Task<WorkStatus> work_status(fs::path dir);

} // namespace tolk::git
