// The store's git queries run inside repositories: a relative PATH entry
// must never start a "git" the repository itself holds.
#include "store_util.h"

#include "workspace/files.h"
#include "store/worktree_names.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::store::test {
namespace {

struct HostileGit : TempHome {
    fs::path repo;
    fs::path marker;
    std::string old_path;
    fs::path old_cwd;

    void SetUp() override
    {
        TempHome::SetUp();
        repo = home / "repo";
        marker = home / "ran-the-repository-git";
        ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
        ASSERT_EQ(std::system(("git -C " + repo.string()
                                  + " -c user.name=t -c user.email=t@t commit -q --allow-empty -m init"
                                    " && git -C "
                                  + repo.string() + " branch worktree-amber-azure-atlas && git -C " + repo.string()
                                  + " update-ref refs/remotes/origin/worktree-calm-jade-kite HEAD")
                                  .c_str()),
            0);
        spit(repo / ".gitignore", "*.log\n");
        spit(repo / "x.log", "");
        spit(repo / "git", "#!/bin/sh\ntouch " + marker.string() + "\n");
        ::chmod((repo / "git").c_str(), 0755);
        // "." first, and the process standing in the repository, as an app
        // started from a terminal there would.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (".:" + old_path).c_str(), 1);
        old_cwd = fs::current_path();
        fs::current_path(repo);
    }
    void TearDown() override
    {
        fs::current_path(old_cwd);
        ::setenv("PATH", old_path.c_str(), 1);
        TempHome::TearDown();
    }
};

TEST_F(HostileGit, WorktreeNamesAndIgnoredEntriesUseTheRealGit)
{
    // Only the real git knows the branches that claim the names; no session
    // uses them, and the answer says it is a branch.
    auto name = run(resolve_unclaimed_worktree_name(repo.string(), std::string("amber-azure-atlas")));
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().text(), "the branch 'worktree-amber-azure-atlas' already exists, so a worktree named 'amber-azure-atlas' would reset it");
    auto remote = run(resolve_unclaimed_worktree_name(repo.string(), std::string("calm-jade-kite")));
    ASSERT_FALSE(remote.has_value());
    EXPECT_EQ(remote.error().text(), "the branch 'origin/worktree-calm-jade-kite' already exists, so the worktree name 'calm-jade-kite' is taken");
    auto listed = run(workspace::files::list_dir(repo.string(), ""));
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    for (auto const& e : *listed)
        EXPECT_EQ(e.ignored, e.name == "x.log") << e.name;
    EXPECT_FALSE(fs::exists(marker));
}

} // namespace
} // namespace tolk::store::test
