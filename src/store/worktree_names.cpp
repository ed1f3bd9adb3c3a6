#include "store/worktree_names.h"

#include "base/ids.h"
#include "git/git.h"
#include "store/index.h"

#include <algorithm>
#include <sys/stat.h>

namespace tolk::store {

std::array<std::string_view, 32> const WORKTREE_ADJECTIVES = { "amber", "brisk", "calm", "dusky", "eager", "fleet", "gentle",
    "hazy", "ivory", "jolly", "keen", "lucid", "mellow", "noble", "opal", "quiet", "rapid", "sunny", "tidy", "vivid", "witty",
    "young", "zesty", "bold", "crisp", "deft", "fair", "glad", "humble", "kind", "lively", "merry" };
std::array<std::string_view, 32> const WORKTREE_COLORS = { "azure", "bronze", "crimson", "denim", "emerald", "fuchsia", "gold",
    "hazel", "indigo", "jade", "khaki", "lilac", "maroon", "navy", "olive", "plum", "rose", "sage", "teal", "umber", "violet",
    "wheat", "coral", "cobalt", "ochre", "pearl", "ruby", "slate", "topaz", "cream", "mint", "peach" };
std::array<std::string_view, 32> const WORKTREE_NOUNS = { "atlas", "beacon", "cedar", "delta", "ember", "fjord", "grove",
    "harbor", "isle", "jetty", "kite", "lantern", "meadow", "nimbus", "orchard", "pebble", "quarry", "ridge", "summit", "tundra",
    "valley", "willow", "yarrow", "zephyr", "bay", "canyon", "dune", "falcon", "glacier", "heron", "inlet", "lagoon" };

namespace {

std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto j = text.find('\n', i);
        if (j == std::string_view::npos)
            j = text.size();
        auto line = text.substr(i, j - i);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty())
            out.emplace_back(line);
        i = j + 1;
    }
    return out;
}

std::string hex_byte_free_name()
{
    // Bytes 13..15 of a fresh UUID v7 pick the words (low 5 bits each).
    auto text = uuid_v7();
    std::string hex;
    for (char c : text)
        if (c != '-')
            hex.push_back(c);
    auto byte_at = [&](std::size_t i) { return std::stoul(hex.substr(i * 2, 2), nullptr, 16); };
    return std::string(WORKTREE_ADJECTIVES[byte_at(13) % 32]) + "-" + std::string(WORKTREE_COLORS[byte_at(14) % 32]) + "-"
        + std::string(WORKTREE_NOUNS[byte_at(15) % 32]);
}

enum class Taken { Free, Claimed, Branch, RemoteBranch, Path };

// Who holds a name: a session of the project, a local branch "worktree-<name>",
// or a remote's "<remote>/worktree-<name>" (kept whole, for the message).
struct Holders {
    std::vector<std::string> sessions;
    std::vector<std::string> branches;
    std::vector<std::pair<std::string, std::string>> remote_branches; // name, "<remote>/worktree-<name>"
};

Taken taken(std::string const& project, std::string const& name, Holders const& holders)
{
    auto const& sessions = holders.sessions;
    if (std::find(sessions.begin(), sessions.end(), name) != sessions.end())
        return Taken::Claimed;
    auto const& branches = holders.branches;
    if (std::find(branches.begin(), branches.end(), "worktree-" + name) != branches.end())
        return Taken::Branch;
    for (auto const& [held, _] : holders.remote_branches)
        if (held == name)
            return Taken::RemoteBranch;
    struct stat st {};
    if (::lstat(worktree_path(project, name).c_str(), &st) == 0)
        return Taken::Path;
    return Taken::Free;
}

Result<std::string> check_requested(std::string const& project, std::string const& name, Holders const& holders)
{
    switch (taken(project, name, holders)) {
    case Taken::Free:
        return name;
    case Taken::Claimed:
        return Fail("a session is already using the worktree name '" + name + "'");
    case Taken::Branch:
        return Fail("the branch 'worktree-" + name + "' already exists, so a worktree named '" + name + "' would reset it");
    case Taken::RemoteBranch: {
        auto const& remotes = holders.remote_branches;
        auto held = std::find_if(remotes.begin(), remotes.end(), [&](auto const& r) { return r.first == name; });
        return Fail("the branch '" + held->second + "' already exists, so the worktree name '" + name + "' is taken");
    }
    case Taken::Path:
        return Fail("a worktree named '" + name + "' already exists at " + worktree_path(project, name));
    }
    return name;
}

} // namespace

asio::awaitable<Result<std::string>> resolve_unclaimed_worktree_name(std::string project, std::optional<std::string> requested)
{
    auto entries = co_await read_index();
    if (!entries)
        co_return std::move(entries).error();
    Holders holders;
    holders.sessions = claimed_worktree_names(*entries, project);
    // Named vectors, not braced lists: g++ 12 cannot keep a braced list of
    // literals alive across a co_await ("array used as initializer").
    std::vector<std::string> remotes_args { "for-each-ref", "--format=%(refname:lstrip=2)", "refs/remotes/" };
    std::vector<std::string> heads_args { "for-each-ref", "--format=%(refname:lstrip=2)", "refs/heads/" };
    if (auto remotes = co_await git::git(project, remotes_args))
        for (auto& line : lines_of(*remotes)) {
            // "<remote>/worktree-<name>"; the remote's name has no slash here
            auto names = git::parse_worktree_branch_names("refs/remotes/" + line);
            if (!names.empty())
                holders.remote_branches.emplace_back(std::move(names.front()), std::move(line));
        }
    if (auto heads = co_await git::git(project, heads_args))
        holders.branches = lines_of(*heads);
    if (requested) {
        co_return check_requested(project, *requested, holders);
    }
    for (std::size_t i = 0; i < WORKTREE_NAME_ATTEMPTS; ++i) {
        auto name = hex_byte_free_name();
        if (taken(project, name, holders) == Taken::Free)
            co_return name;
    }
    co_return Fail("could not find an unused worktree name after 16 attempts");
}

} // namespace tolk::store
