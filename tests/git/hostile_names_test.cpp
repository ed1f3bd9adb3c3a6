// Names a repository's refs can carry, and texts that are no ref at all,
// against every git call that takes a branch, base or ref name. Anything
// with write access to a repository picks these: update-ref takes names
// that `git branch` refuses. None may reach git as an option.
#include "git/git.h"
#include "repo.h"

#include <algorithm>
#include <map>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

// Every file under `root` (the repository and its siblings) with its
// bytes, git's own folder left out, plus the porcelain status.
struct State {
    std::map<std::string, std::string> files;
    std::string status;
    bool operator==(State const&) const = default;
};

State state_of(Repo const& repo)
{
    State state;
    for (auto it = fs::recursive_directory_iterator(repo.root()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            state.files[fs::relative(it->path(), repo.root()).string()] = read_bytes(it->path());
    }
    state.status = run_git(repo.dir(), { "status", "--porcelain", "-z", "--untracked-files=all" }).out;
    return state;
}

std::string shown(State const& state)
{
    std::string out = "status: " + state.status + "\n";
    for (auto const& [path, bytes] : state.files)
        out += path + ": " + bytes;
    return out;
}

enum class Kind { Ref, NoRef };

struct Case {
    char const* name;
    std::string text;
    Kind kind;
};

} // namespace

TEST(GitHostileNames, NeverReadAsOptions)
{
    // A ref name cannot hold "..": an absolute path reaches outside.
    auto const elsewhere = make_temp_dir("tolk-git-elsewhere");
    auto const outside = (elsewhere / "written").string();
    Case const cases[] = {
        { "force", "-f", Kind::Ref },
        { "orphan", "--orphan=x", Kind::Ref },
        { "output, relative", "--output=written-here", Kind::Ref },
        { "output, absolute", "--output=" + outside, Kind::Ref },
        { "previous branch", "-", Kind::Ref },
        { "config", "-c core.pager=touch pwned", Kind::NoRef },
        { "newline", "-n\n--output=written-here", Kind::NoRef },
    };
    // A lambda, so a failed ASSERT ends one case and the next still runs.
    auto check = [&](Case const& c) {
        Repo repo;
        auto first = repo.git({ "rev-parse", "HEAD" });
        auto first_tree = repo.git({ "rev-parse", "HEAD^{tree}" });
        if (c.kind == Kind::Ref) {
            repo.git({ "update-ref", "refs/heads/" + c.text, "HEAD" });
            repo.git({ "symbolic-ref", "refs/remotes/origin/HEAD", "refs/heads/" + c.text });
        }
        repo.write("second.txt", "2\n");
        repo.commit("second");
        // Work the user has not committed: an edit, a staged file, an untracked one.
        repo.write("README", "mine\n");
        repo.write("staged.txt", "s\n");
        repo.git({ "add", "staged.txt" });
        repo.write("scratch.txt", "u\n");
        auto before = state_of(repo);

        if (c.kind == Kind::Ref) {
            auto list = await(git::list_branches(repo.dir()));
            EXPECT_NE(std::find(list.branches.begin(), list.branches.end(), c.text), list.branches.end());
            EXPECT_EQ(list.defaultBase, c.text);
            // The base counted and logged by its commit.
            auto status = await(git::work_status(repo.dir()));
            EXPECT_EQ(status.defaultBranch, c.text);
            EXPECT_EQ(status.aheadOfBase, 1u);
            auto log = await(git::log_branch_commits(repo.dir(), 20, 0));
            EXPECT_EQ(log.size(), 1u);
            EXPECT_EQ(log.empty() ? "" : log[0].subject, "second");
            EXPECT_EQ(await(git::base_ref_tree(repo.dir())), first_tree);
            EXPECT_EQ(await(git::resolve_commit(repo.dir(), c.text)), first);

            auto made = await(git::create_worktree(repo.dir(), "w", c.text));
            ASSERT_TRUE(made) << made.error().text();
            EXPECT_EQ(repo.git({ "rev-parse", "HEAD" }, *made), first);
            // A worktree on the hostile branch itself (both are at the first
            // commit): its name goes into rev-list's exclusion.
            repo.git({ "symbolic-ref", "HEAD", "refs/heads/" + c.text }, *made);
            EXPECT_EQ(await(git::worktree_disposition(*made, repo.dir())).unpushedCommits, 0u);
            auto removed = await(git::remove_worktree(repo.dir(), *made, git::worktree_branch("w")));
            ASSERT_TRUE(removed) << removed.error().text();
            EXPECT_TRUE(*removed);

            // Checkout of the branch at HEAD carries the uncommitted work over unchanged.
            repo.git({ "update-ref", "refs/heads/" + c.text, "HEAD" });
            auto switched = await(git::checkout_branch(repo.dir(), c.text, git::Stash::Keep));
            if (c.text == "-") {
                ASSERT_FALSE(switched);
                EXPECT_EQ(switched.error().text(),
                    "a branch named \"-\" cannot be checked out here: git reads it as the previous branch");
                EXPECT_EQ(repo.git({ "symbolic-ref", "--short", "HEAD" }), "main");
            } else {
                ASSERT_TRUE(switched) << switched.error().text();
                EXPECT_EQ(switched->current, c.text);
                EXPECT_EQ(repo.git({ "symbolic-ref", "HEAD" }), "refs/heads/" + c.text);
            }
        } else {
            auto switched = await(git::checkout_branch(repo.dir(), c.text, git::Stash::PutAside));
            ASSERT_FALSE(switched);
            EXPECT_EQ(switched.error().text(), "no such branch: " + c.text);
            EXPECT_EQ(await(git::resolve_commit(repo.dir(), c.text)), std::nullopt);
            auto made = await(git::create_worktree(repo.dir(), "w", c.text));
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().text(), c.text + " is not a branch, tag or commit in this repository");
            EXPECT_EQ(repo.git({ "stash", "list" }), "");
        }
        auto after = state_of(repo);
        EXPECT_EQ(after, before) << "before:\n" << shown(before) << "\nafter:\n" << shown(after);
        EXPECT_EQ(repo.git({ "rev-parse", "HEAD^" }), first);
        EXPECT_FALSE(fs::exists(outside));
        fs::remove(outside);
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
    fs::remove_all(elsewhere);
}
