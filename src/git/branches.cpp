#include "git/git.h"
#include "git/lines.h"

#include "rt/async.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

namespace tolk::git {

namespace {

constexpr std::string_view STASH_MESSAGE = "tolk: switching to ";
// What the runner answers for a stash that failed without a word.
constexpr std::string_view STASH_FAILED = "git stash failed";

std::string_view first_line(std::string_view text)
{
    return text.substr(0, text.find('\n'));
}

// What switch reads as "@{-1}", whatever the branches are called.
constexpr std::string_view PREVIOUS_BRANCH = "-";

struct Upstream {
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
};

Task<Upstream> upstream_part(fs::path dir)
{
    Upstream out;
    out.branch = co_await current_branch(dir);
    if (!out.branch)
        co_return out;
    out.upstream = co_await git_line(dir, argv("rev-parse", "--abbrev-ref", "@{u}"));
    if (!out.upstream)
        co_return out;
    out.ahead = (co_await git_count(dir, argv("rev-list", "--count", "@{u}..HEAD"))).value_or(0);
    co_return out;
}

struct BasePart {
    std::optional<std::string> defaultBranch;
    std::optional<std::uint32_t> aheadOfBase;
};

Task<BasePart> base_part(fs::path dir)
{
    BasePart out;
    auto base = co_await default_base(dir);
    if (!base)
        co_return out;
    // The base is a name origin/HEAD chose: counted by its commit id, since
    // a branch named "--output=<file>" in the range would make git write that file.
    if (auto id = co_await resolve_commit(dir, *base))
        out.aheadOfBase = co_await git_count(dir, argv("rev-list", "--count", *id + "..HEAD"));
    std::string_view name = *base;
    if (name.starts_with("origin/"))
        name.remove_prefix(7);
    out.defaultBranch = std::string(name);
    co_return out;
}

} // namespace

std::vector<std::string> parse_branches(std::string_view output)
{
    std::vector<std::string> names;
    for_each_line(output, [&](std::string_view line) {
        auto name = trim(line);
        if (!name.empty())
            names.emplace_back(name);
    });
    return names;
}

Task<BranchList> list_branches(fs::path dir)
{
    BranchList list;
    // lstrip, not short: short names a branch that shares its name with a
    // tag "heads/<name>", which is no branch at all.
    auto refs = co_await git(dir, argv("for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads"));
    if (!refs)
        co_return list;
    list.current = co_await current_branch(dir);
    list.branches = parse_branches(*refs);
    list.defaultBase = co_await default_base(dir);
    list.dirty = co_await dirty_count(dir);
    co_return list;
}

Task<Result<BranchList>> checkout_branch(fs::path dir, std::string branch, Stash stash)
{
    auto list = co_await list_branches(dir);
    bool known = false;
    for (auto const& name : list.branches)
        known = known || name == branch;
    // Only a listed local branch reaches git, so the name can never be read
    // as a path ("README") or a revision ("HEAD~0").
    if (!known)
        co_return Fail("no such branch: " + branch);
    // switch takes "-" for the previous branch even after --end-of-options.
    if (branch == PREVIOUS_BRANCH)
        co_return Fail("a branch named \"-\" cannot be checked out here: git reads it as the previous branch");
    if (list.current == branch)
        co_return list;
    // Whether the stash took anything is read from refs/stash, not from
    // git's words (translated under the user's locale): a clean tree saves
    // nothing.
    std::optional<std::string> stash_before;
    bool put_aside = false;
    if (stash == Stash::PutAside) {
        stash_before = co_await git_line(dir, argv("rev-parse", "-q", "--verify", "refs/stash"));
        auto stashed = co_await run(dir,
            argv("stash", "push", "--include-untracked", "-m", std::string(STASH_MESSAGE) + branch));
        if (!stashed) {
            // git 2.39's stash says nothing when it cannot take the index
            // lock (another git process holds index.lock): a refresh asks
            // for the same lock and says why it cannot have it. Forced to
            // write: a refresh that changes nothing takes no lock, and says nothing.
            if (stashed.error().text() == STASH_FAILED) {
                auto probe = co_await exec(dir, argv("update-index", "--refresh", "--force-write-index"), Env());
                if (!probe && probe.error().text() != "git update-index failed")
                    co_return Fail(std::string(STASH_FAILED) + ": " + std::string(first_line(probe.error().text())));
            }
            co_return std::move(stashed).error();
        }
        auto stash_after = co_await git_line(dir, argv("rev-parse", "-q", "--verify", "refs/stash"));
        put_aside = stash_after && stash_after != stash_before;
    }
    // Listed names can still read as options: update-ref makes branches
    // named "-f" or "--orphan=x". switch keeps them names after
    // --end-of-options; checkout (git 2.39) counts that marker as a second
    // reference. switch takes no paths, so a branch named like a file is
    // still the branch.
    auto switched = co_await run(dir, argv("switch", "--end-of-options", branch));
    // The stash stays (the user may want the switch more than the edits),
    // but git's line alone leaves them wondering where their edits went.
    if (!switched && put_aside)
        co_return Fail(switched.error().text() + "\nYour changes were stashed as '" + std::string(STASH_MESSAGE) + branch
            + "'; git stash pop brings them back.");
    if (!switched)
        co_return std::move(switched).error();
    co_return co_await list_branches(dir);
}

Task<WorkStatus> work_status(fs::path dir)
{
    using namespace asio::experimental::awaitable_operators;
    // The three parts are independent; overlapped, the status costs about
    // as long as the slowest of them.
    // The count (git's status, the slowest part by far) runs on its own
    // and starts first: on the strand below its probes and its status took
    // their turns after every start of the other parts' children, some 50 ms
    // on 100,000 files in a process that had just started.
    auto counted = rt::spawn_join(dirty_count(dir));
    std::optional<std::tuple<Upstream, BasePart>> parts;
    // asio's `&&` spawns each operand on the awaiting coroutine's executor and
    // completes each on the thread that finished it; off a strand two operands
    // finishing at once on two threads use a cancellation slot the other freed
    // (ASan: heap-use-after-free in parallel_group_cancellation_handler). On a
    // strand of their own they take turns.
    auto all = [](fs::path const& dir, auto& parts) -> Task<void> {
        parts.emplace(co_await (upstream_part(dir) && base_part(dir)));
    };
    co_await asio::co_spawn(asio::make_strand(rt::io()), all(dir, parts), asio::use_awaitable);
    auto dirty = co_await counted.join();
    auto& [up, base] = *parts;
    co_return WorkStatus {
        .dirty = dirty,
        .branch = std::move(up.branch),
        .upstream = std::move(up.upstream),
        .ahead = up.ahead,
        .defaultBranch = std::move(base.defaultBranch),
        .aheadOfBase = base.aheadOfBase,
    };
}

} // namespace tolk::git
