#include "git/git.h"
#include "git/lines.h"

#include "rt/async.h"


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

// Each by its own query: what a status that failed, or named its branch in
// a way that can read two ways, leaves to find out.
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

} // namespace

StatusHeaders read_status_headers(std::string_view v2)
{
    StatusHeaders out;
    std::optional<std::string> head;
    bool ab = false;
    bool unsure = false;
    for_each_line(v2, [&](std::string_view line) {
        if (line.empty())
            return;
        if (!line.starts_with("# ")) {
            ++out.dirty;
            return;
        }
        auto header = line.substr(2);
        auto space = header.find(' ');
        auto key = header.substr(0, space);
        auto value = space == std::string_view::npos ? std::string_view() : header.substr(space + 1);
        if (key == "branch.head")
            head = std::string(value);
        else if (key == "branch.upstream")
            out.upstream = std::string(value);
        else if (key == "branch.ab") {
            // "+A -B"; "+? -?" when git was told not to count.
            ab = true;
            std::uint32_t ahead = 0;
            bool digits = value.size() > 1 && value[0] == '+';
            std::size_t i = 1;
            for (; digits && i < value.size() && value[i] != ' '; ++i) {
                digits = value[i] >= '0' && value[i] <= '9' && ahead <= (UINT32_MAX - 9) / 10;
                ahead = ahead * 10 + std::uint32_t(value[i] - '0');
            }
            unsure = unsure || !digits || i == 1;
            out.ahead = digits ? ahead : 0;
        }
    });
    // What git prints for no branch ("(detached)", and "(null)" for a HEAD
    // naming a ref outside refs/heads) can also be a branch's name, as can
    // "refs/x": such a name is asked again.
    // An upstream without counts is one whose ref is gone or a branch with
    // no commit yet: "@{u}" may still name it.
    out.settled = head && !unsure && !head->starts_with('(') && !head->starts_with("refs/") && (ab || !out.upstream);
    if (!out.settled) {
        out.upstream.reset();
        out.ahead = 0;
        return out;
    }
    out.branch = std::move(*head);
    return out;
}

namespace {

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
    // The status (the slowest part by far) names the branch, its upstream
    // and how far ahead it is too: three fewer processes beside it. It
    // starts first and runs on its own: its probes and its start would
    // otherwise take their turns after the base's children, some 50 ms on
    // 100,000 files in a process that had just started.
    auto counted = rt::spawn_join(git(dir, argv("status", "--porcelain=v2", "--branch", "--ahead-behind")));
    auto base = co_await base_part(dir);
    auto status = co_await counted.join();
    StatusHeaders headers = status ? read_status_headers(*status) : StatusHeaders {};
    Upstream up { .branch = std::move(headers.branch), .upstream = std::move(headers.upstream), .ahead = headers.ahead };
    if (!headers.settled)
        up = co_await upstream_part(dir);
    co_return WorkStatus {
        .dirty = headers.dirty,
        .branch = std::move(up.branch),
        .upstream = std::move(up.upstream),
        .ahead = up.ahead,
        .defaultBranch = std::move(base.defaultBranch),
        .aheadOfBase = base.aheadOfBase,
    };
}

} // namespace tolk::git
