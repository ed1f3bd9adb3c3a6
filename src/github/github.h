#pragma once
// GitHub through the `gh` program, acting with the user's own sign-in of
// gh: the runner, the repository name of a checkout, GraphQL requests and
// their answers, pull-request marks, the pull requests of a branch with
// their checks and conversation, and pull-request actions.
#include "base/fail.h"
#include "rt/process.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolk::github {

template<class T = void>
using Task = asio::awaitable<T>;

// ---- runner

// Other subsystems look for this prefix; keep it exact.
inline constexpr std::string_view GH_NOT_FOUND = "GitHub CLI (gh) not found.";

// gh's standard output, whole; or its trimmed stderr ("gh exited with an
// error" when empty), GH_NOT_FOUND, "<dir> no longer exists.",
// "could not run gh: <reason>" or, past its limit, "gh did not answer
// within 60 s" (gh and its process group are then killed).
inline constexpr std::chrono::seconds GH_LIMIT { 60 };

// How long one run may take, and whether the application's exit ends it
// (a run whose answer is only awaited, never one acting on GitHub). A run
// of a subcommand that only reads (view, list, checks, a GET or a GraphQL
// query) is ended at exit whatever `at_exit` says.
struct GhBound {
    std::chrono::seconds limit = GH_LIMIT;
    rt::proc::KillOnDrop at_exit = rt::proc::KillOnDrop::No;
};
Task<Result<std::string>> gh(std::string dir, std::vector<std::string> args, GhBound bound = {});

struct Slug {
    std::string owner;
    std::string name;
    bool operator==(Slug const&) const = default;
};

// Owner and name of the repository behind `dir`; kept per directory text
// for the life of the process once found.
Task<Result<Slug>> repo_slug(std::string dir);
Result<Slug> parse_slug(std::string_view output);
// Tests only: forgets every cached slug.
void forget_slugs_for_tests();

// The arguments of one GraphQL request: eight, or ten with a branch.
std::vector<std::string> graphql_args(Slug const& slug, std::string_view query, std::optional<std::string> const& branch);
// The answer text, unparsed.
Task<Result<std::string>> graphql(std::string dir, std::string query, std::optional<std::string> branch);

// ---- why pull-request information cannot be shown

struct PrUnavailable {
    enum class Kind { NoCli, NotAuthenticated, NoRemote, Other };
    Kind kind = Kind::Other;
    std::string detail; // Other only
    bool operator==(PrUnavailable const&) const = default;
};

PrUnavailable unavailable(std::string message);
// {"kind":"no_cli"} / {"kind":"other","detail":"..."}
std::string wire_json(PrUnavailable const& why);
// The command error the front end receives as the object itself.
Fail as_fail(PrUnavailable const& why);

// Looks for gh again (after an install or a sign-in); true when found.
Task<bool> recheck_gh();

// ---- checks

enum class CheckState { Success, Failure, Pending, Skipped, Cancelled, Neutral };
enum class PrChecksState { Running, Failing, Clear };

struct PrCheck {
    std::string name;
    CheckState state = CheckState::Neutral;
    std::optional<std::string> url;
    std::optional<std::string> workflow;
    std::optional<std::string> avatar;
    bool operator==(PrCheck const&) const = default;
};

CheckState conclusion_state(std::string_view text);

// ---- pull-request marks

enum class PrMarkState { Open, Merged };

struct PrMark {
    std::uint64_t number = 0;
    std::string headRefName;
    bool isDraft = false;
    PrMarkState state = PrMarkState::Open;
    PrChecksState checksState = PrChecksState::Clear;
    std::optional<std::string> mergeable;
    std::optional<std::string> mergeStateStatus;
    bool operator==(PrMark const&) const = default;
};

extern std::string_view const PR_MARKS_QUERY;
Result<std::vector<PrMark>> read_pr_marks(std::string_view answer);
Task<Result<std::vector<PrMark>>> pr_marks(std::string dir);

// ---- pull requests of a branch

enum class CommentKind { Comment, Approved, ChangesRequested, Reviewed };

struct PrComment {
    std::string author;
    std::optional<std::string> avatar;
    std::string body;
    std::string createdAt;
    std::string url;
    CommentKind kind = CommentKind::Comment;
    std::optional<std::string> path;
    bool resolved = false;
    std::vector<PrComment> replies;
    bool operator==(PrComment const&) const = default;
};

struct PullRequest {
    std::uint64_t number = 0;
    std::string title;
    std::string url;
    std::string state;
    bool isDraft = false;
    std::string author;
    std::string baseRefName;
    std::string headRefName;
    bool headRefExists = false;
    bool isCrossRepository = true;
    std::string mergeable;
    std::string mergeStateStatus;
    std::optional<std::string> reviewDecision;
    std::vector<PrCheck> checks;
    std::vector<PrComment> comments;
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
    std::uint32_t changedFiles = 0;
    std::string updatedAt;
};

extern std::string_view const BRANCH_PRS_QUERY;
// Open first, then by number, larger first.
Result<std::vector<PullRequest>> read_prs(std::string_view answer);
Task<Result<std::vector<PullRequest>>> prs_for_branch(std::string dir, std::string branch);

// ---- pull-request actions (fail with a plain text)

enum class MergeMethod { Merge, Squash, Rebase };

Task<Result<void>> mark_pr_ready(std::string dir, std::uint64_t number);
Task<Result<void>> reopen_pr(std::string dir, std::uint64_t number);
Task<Result<void>> merge_pr(std::string dir, std::uint64_t number, MergeMethod method);
Task<Result<void>> delete_branch(std::string dir, std::uint64_t number);
// The head branch of a "pr view --json headRefName,isCrossRepository" answer;
// refused when it is a fork's, or has a "." or ".." component.
Result<std::string> head_ref_to_delete(std::string_view answer);
// "repos/<owner>/<repo>/git/refs/heads/<branch>", each segment of the branch
// percent-encoded.
std::string branch_ref_path(Slug const& slug, std::string_view branch);

} // namespace tolk::github
