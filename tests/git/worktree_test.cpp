/*
 * Exercises the creation, inspection and removal of git worktrees under `.claude/worktrees` by
 * running real git on throwaway repositories. Apart from the parsing test, the tests build a
 * `Repo`, create a worktree through the `git::` calls, and then ask git itself and the file system
 * whether the result matches. The calls are awaited one at a time, so each sees the state left by
 * the one before. Creation, disposition, locks, removal and branch deletion are covered in turn,
 * then the pure parsers, then how the worktree folders are hidden from status and snapshots.
 */
#include "git/git.h"
#include "git/records.h"
#include "repo.h"

#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

// The main checkout is in the list too, so a repository with no added worktrees gives 1, which is
// the value the tests expect after a refusal or a removal.
std::size_t worktree_count(Repo const& repo)
{
    auto list = repo.git({ "worktree", "list", "--porcelain" });
    std::size_t n = 0;
    // Each record starts with a `worktree ` line, and 9 is the length of that key. The trailing
    // space matters: a line such as `branch refs/heads/worktree-a` has a hyphen there and is not
    // counted.
    for (std::size_t at = 0; (at = list.find("worktree ", at)) != std::string::npos; at += 9)
        ++n;
    return n;
}

// Asks with the full ref name, so a tag or remote branch of the same name cannot answer for it. A
// missing branch is an expected outcome, hence the exit code rather than a failed test.
bool branch_exists(Repo const& repo, std::string const& name)
{
    return run_git(repo.dir(), { "rev-parse", "--verify", "-q", "refs/heads/" + name }).code == 0;
}

// A process id that was just reaped, so no process has it.
std::uint32_t dead_pid()
{
    // The child leaves through `_exit`, so it runs none of the exit handlers and flushes none of
    // the buffers it copied from the test process. Waiting for it then removes its process table
    // entry; without that it would remain as a zombie.
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return static_cast<std::uint32_t>(pid);
}

} // namespace

// Feature `feature` maps to the folder `.claude/worktrees/feature` and to the branch
// `worktree-feature`, which starts at the commit of the requested base.
TEST(GitWorktrees, CreateOnItsOwnBranch)
{
    Repo repo;
    auto base = repo.git({ "rev-parse", "HEAD" });
    auto path = await(git::create_worktree(repo.dir(), "feature", "main"));
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, (repo.dir() / ".claude/worktrees/feature").string());
    EXPECT_EQ(repo.git({ "symbolic-ref", "--short", "HEAD" }, *path), "worktree-feature");
    EXPECT_EQ(repo.git({ "rev-parse", "HEAD" }, *path), base);
    // No upstream, even from a remote-tracking base.
    EXPECT_NE(run_git(*path, { "rev-parse", "--abbrev-ref", "@{upstream}" }).code, 0);
    EXPECT_EQ(git::worktree_path(repo.dir(), "feature"), fs::path(*path));
}

// The leftover branch is first moved on to the later commit, so that it differs from the requested
// base. Only a real reset brings its tip back to `first`; reusing the branch as it stands would
// leave it at `later`.
TEST(GitWorktrees, CreateResetsAnExistingBranchNotCheckedOut)
{
    Repo repo;
    auto first = repo.git({ "rev-parse", "HEAD" });
    repo.git({ "branch", "worktree-again" });
    repo.write("README", "later\n");
    repo.commit("later");
    repo.git({ "branch", "-f", "worktree-again", "HEAD" });
    auto path = await(git::create_worktree(repo.dir(), "again", first));
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(repo.git({ "rev-parse", "worktree-again" }), first);
}

TEST(GitWorktrees, CreateRefusesBadBasesBeforeGitRuns)
{
    Repo repo;
    auto tree = repo.git({ "rev-parse", "HEAD^{tree}" });
    // Three ways to be a bad base: an object that exists but is a tree and not a commit, a name
    // that resolves to nothing, and text that git would take for an option.
    for (std::string base : { tree, std::string("nowhere"), std::string("--orphan") }) {
        SCOPED_TRACE(base);
        auto made = await(git::create_worktree(repo.dir(), "x", base));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().text(), base + " is not a branch, tag or commit in this repository");
    }
    // Only the main checkout is listed and not even the parent folder was made, so the refusal
    // came before anything was written.
    EXPECT_EQ(worktree_count(repo), 1u);
    EXPECT_FALSE(fs::exists(repo.dir() / ".claude"));

    // Here the base is good but the branch is checked out in another worktree, so it cannot be
    // reset. The error has to name the branch, since that is what the user must free.
    repo.git({ "worktree", "add", "-q", "-b", "worktree-taken", (repo.root() / "elsewhere").string() });
    auto clash = await(git::create_worktree(repo.dir(), "taken", "main"));
    ASSERT_FALSE(clash);
    EXPECT_NE(clash.error().text().find("worktree-taken"), std::string::npos) << clash.error().text();
}

// A name is one path component and a part of a branch name; anything else
// would escape the worktree root or make git refuse (or misread) the branch.
TEST(GitWorktrees, NamesAreOnePathComponentAndARefPart)
{
    Repo repo;
    struct Case { char const* name; bool valid; };
    // `@` passes because the branch becomes `worktree-@`, and `a.b` because a single inner dot is
    // legal in a ref. Two dots, a final dot and a `.lock` ending are not, though all of them would
    // be fine as folder names.
    Case const cases[] = {
        { "fix-login", true }, { "a.b", true }, { "@", true }, { "under_score", true },
        // claude reads `-w -dash` as options of its own.
        { "-dash", false }, { "--dangerously-skip-permissions", false }, { "-", false },
        { "", false }, { ".", false }, { "..", false }, { "a/b", false }, { "../up", false },
        { "a..b", false }, { "sp ace", false }, { "tab\t", false }, { "til~de", false }, { "ca^ret", false },
        { "co:lon", false }, { "q?", false }, { "st*r", false }, { "br[ack", false }, { "back\\slash", false },
        { "x@{1}", false }, { "end.", false }, { "name.lock", false }, { "del\x7f", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(git::is_valid_worktree_name(c.name), c.valid);
        if (c.valid) { // git agrees with every name we accept
            EXPECT_EQ(run_git(repo.dir(), { "check-ref-format", "--branch", git::worktree_branch(c.name) }).code, 0);
        }
    }
    // Creation itself must apply the name check, not leave it to its callers. The empty name would
    // otherwise point at the worktree root.
    for (std::string name : { "../escape", "a/b", "" }) {
        SCOPED_TRACE(name);
        auto made = await(git::create_worktree(repo.dir(), name, "main"));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().text(),
            "\"" + name + "\" cannot be a worktree name: it must be one path component and a valid branch name");
    }
    EXPECT_EQ(worktree_count(repo), 1u);
    EXPECT_FALSE(fs::exists(repo.dir() / ".claude"));
    EXPECT_FALSE(fs::exists(repo.root() / "escape"));
}

TEST(GitWorktrees, DispositionCountsChangesAndUnpublishedCommits)
{
    Repo repo;
    auto path = fs::path(*await(git::create_worktree(repo.dir(), "work", "main")));
    // A fresh worktree exists, has no changed files and no unpublished commits, and carries no
    // lock.
    EXPECT_EQ(await(git::worktree_disposition(path, repo.dir())), (git::WorktreeDisposition { true, 0, 0, {} }));

    write_text(path / "new.txt", "n\n");
    write_text(path / "README", "edited\n");
    EXPECT_EQ(await(git::worktree_disposition(path, repo.dir())).changedFiles, 2u);

    // Nothing is written between these two commits, so the expected 2 counts commits and not
    // files.
    repo.commit("one", path);
    repo.commit("two", path);
    EXPECT_EQ(await(git::worktree_disposition(path, repo.dir())).unpushedCommits, 2u);
    // Published once a remote-tracking branch holds the commits.
    repo.git({ "update-ref", "refs/remotes/origin/worktree-work", "worktree-work" });
    EXPECT_EQ(await(git::worktree_disposition(path, repo.dir())).unpushedCommits, 0u);
    // The tracking ref stays at the second commit, so just the third one lies beyond it.
    repo.commit("three", path);
    EXPECT_EQ(await(git::worktree_disposition(path, repo.dir())).unpushedCommits, 1u);

    // With HEAD detached the count is 0, although the third commit is still on `worktree-work` and
    // ahead of its tracking ref.
    repo.git({ "checkout", "-q", "--detach" }, path);
    EXPECT_EQ(await(git::worktree_disposition(path, repo.dir())).unpushedCommits, 0u);

    // A folder that does not exist gives the default value and not an error.
    EXPECT_EQ(await(git::worktree_disposition(repo.dir() / ".claude/worktrees/none", repo.dir())),
        git::WorktreeDisposition {});
    // An absent lock owner is encoded as `null`; the key is not dropped.
    EXPECT_EQ(json::encode(git::WorktreeDisposition { true, 3, 1, {} }),
        R"({"exists":true,"changedFiles":3,"unpushedCommits":1,"lockedBy":null})");
}

TEST(GitWorktrees, OnlyALiveLockOwnerBlocksRemoval)
{
    Repo repo;
    auto path = fs::path(*await(git::create_worktree(repo.dir(), "held", "main")));
    // Replaces the current lock. Git refuses to lock a worktree twice, so it is unlocked first,
    // and that result is ignored because on the first call there is no lock to remove.
    auto lock = [&](std::optional<std::string> reason) {
        run_git(repo.dir(), { "worktree", "unlock", path.string() });
        if (reason)
            repo.git({ "worktree", "lock", "--reason", *reason, path.string() });
        else
            repo.git({ "worktree", "lock", path.string() });
    };

    // The test's own process id is sure to be running for as long as the test needs it.
    std::string live = "claude agent (pid " + std::to_string(::getpid()) + ")";
    lock(live);
    EXPECT_EQ(await(git::worktree_disposition(path, repo.dir())).lockedBy, live);
    auto refused = await(git::remove_worktree(repo.dir(), path, "worktree-held"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "that worktree is in use by another session (" + live + ")");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(branch_exists(repo, "worktree-held"));

    // Process 1 is always there, but an ordinary user may not signal it. Being denied permission
    // must therefore still count as alive.
    lock("pid 1 of another user (pid 1)");
    EXPECT_FALSE(await(git::check_removable(repo.dir(), path)));

    // None of these names a running owner: no pid at all, pid 0, a value that turns into -1 as a
    // `pid_t`, a process already reaped, and a lock without a reason. The last one stays in place
    // for the removal below.
    for (std::optional<std::string> harmless : { std::optional<std::string>("no owner named"),
             std::optional<std::string>("(pid 0)"), std::optional<std::string>("(pid 4294967295)"),
             std::optional<std::string>("gone (pid " + std::to_string(dead_pid()) + ")"),
             std::optional<std::string>() }) {
        SCOPED_TRACE(harmless.value_or("<no reason>"));
        lock(harmless);
        EXPECT_EQ(await(git::worktree_disposition(path, repo.dir())).lockedBy, std::nullopt);
        EXPECT_TRUE(await(git::check_removable(repo.dir(), path)));
    }

    // Still locked (without a reason): removal unlocks it first.
    auto removed = await(git::remove_worktree(repo.dir(), path, "worktree-held"));
    ASSERT_TRUE(removed) << removed.error().text();
    // The value says whether the branch was deleted as well; success of the call alone covers just
    // the worktree.
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(branch_exists(repo, "worktree-held"));
    EXPECT_EQ(worktree_count(repo), 1u);
}

TEST(GitWorktrees, RemovalRefusesPathsThatAreNotOurs)
{
    Repo repo;
    auto root = repo.dir() / ".claude" / "worktrees";
    auto made = await(git::create_worktree(repo.dir(), "a", "main"));
    ASSERT_TRUE(made);
    // Only a direct child of the worktree root qualifies. The list has the root itself, a path too
    // deep, the project, a folder outside it and a relative path. The forms with `..` and a final
    // `.` do lead to the real worktree, yet are refused for their spelling.
    for (fs::path path : { root, root / "a" / "b", root / ".." / "worktrees" / "a", repo.dir(), repo.root() / "a",
             fs::path("a"), root / "a" / "." }) {
        SCOPED_TRACE(path.string());
        auto refused = await(git::remove_worktree(repo.dir(), path, "worktree-a"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), path.string() + " is not a worktree Tolk created, so it will not be removed");
    }
    EXPECT_TRUE(fs::is_directory(root / "a"));
    EXPECT_TRUE(branch_exists(repo, "worktree-a"));

    // Doubled slashes and a `.` in the middle are tolerated, but the case of the letters has to
    // match.
    EXPECT_TRUE(git::is_managed_worktree(repo.dir(), repo.dir() / ".claude//./worktrees" / "a"));
    EXPECT_FALSE(git::is_managed_worktree(repo.dir(), repo.dir() / ".Claude/worktrees" / "a"));
}

// Deleting the folder by hand leaves git's own record of the worktree. While that record exists
// git regards the branch as checked out and will not delete it, so pruning has to come before the
// branch deletion.
TEST(GitWorktrees, RemovalOfAVanishedDirectoryPrunesAndDeletesTheBranch)
{
    Repo repo;
    auto path = fs::path(*await(git::create_worktree(repo.dir(), "gone", "main")));
    fs::remove_all(path);
    auto removed = await(git::remove_worktree(repo.dir(), path, "worktree-gone"));
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_TRUE(*removed);
    EXPECT_EQ(worktree_count(repo), 1u);
    EXPECT_FALSE(branch_exists(repo, "worktree-gone"));
}

// A removal killed in its `git branch -D` leaves a ref lock, and every
// later deletion of the branch failed on it while the removal answered ok.
// A lock no live git holds is cleared; one a running git may hold stays,
// and the removal says the branch is left.
TEST(GitWorktrees, BranchLockLeftByADeadGit)
{
    // Deleting a branch takes the lock of the ref itself and that of `packed-refs`, so a leftover
    // of either kind blocks it.
    for (std::string lock : { "refs/heads/worktree-locked.lock", "packed-refs.lock" }) {
        SCOPED_TRACE(lock);
        Repo repo;
        auto path = fs::path(*await(git::create_worktree(repo.dir(), "locked", "main")));
        auto lock_file = repo.dir() / ".git" / lock;
        // An empty file is enough, because git treats the mere existence of a lock file as the
        // lock.
        std::ofstream(lock_file) << "";

        // A git that keeps running in the repository: the lock may be its own.
        int feed[2];
        // The pipe controls how long the helper git lives: `cat-file --batch` waits for input and
        // ends when the write end is closed. The child closes its own copy of that end, or it
        // would never see the end of input.
        ASSERT_EQ(::pipe(feed), 0);
        pid_t live = ::fork();
        if (live == 0) {
            ::dup2(feed[0], 0);
            ::close(feed[1]);
            if (::chdir(repo.dir().c_str()) == 0)
                ::execlp("git", "git", "cat-file", "--batch", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(feed[0]);
        // Until `exec` has happened the child still carries the name of the test program, so a
        // removal started too early would find no running git.
        auto is_git = [&] {
            std::string comm;
            std::getline(std::ifstream("/proc/" + std::to_string(live) + "/comm"), comm);
            return comm == "git";
        };
        // Waits at most 1000 times 10 ms, about ten seconds. If `chdir` or `exec` failed, the
        // child has exited with 127 and the assertion below stops the test.
        for (int i = 0; i < 1000 && !is_git(); ++i)
            ::usleep(10'000);
        ASSERT_TRUE(is_git());
        auto held = await(git::remove_worktree(repo.dir(), path, "worktree-locked"));
        ::close(feed[1]);
        ::waitpid(live, nullptr, 0);
        // The helper is ended and reaped before this first check, since a failing `ASSERT` returns
        // from the test and would leave it behind.
        ASSERT_FALSE(held);
        // The removal is half done: the folder is gone while branch and lock remain. This is
        // reported as an error, unlike a branch kept because it is in use elsewhere, which gives a
        // plain `false`.
        EXPECT_TRUE(held.error().text().starts_with("the worktree is removed, but its branch 'worktree-locked' is not: "))
            << held.error().text();
        EXPECT_NE(held.error().text().find(lock_file.filename().string()), std::string::npos) << held.error().text();
        EXPECT_TRUE(fs::exists(lock_file));
        EXPECT_TRUE(branch_exists(repo, "worktree-locked"));
        EXPECT_FALSE(fs::exists(path));

        // Its git gone, a second removal clears the lock and finishes.
        auto removed = await(git::remove_worktree(repo.dir(), path, "worktree-locked"));
        ASSERT_TRUE(removed) << removed.error().text();
        EXPECT_TRUE(*removed);
        EXPECT_FALSE(fs::exists(lock_file));
        EXPECT_FALSE(branch_exists(repo, "worktree-locked"));
    }
}

TEST(GitWorktrees, BranchCheckedOutElsewhereIsKept)
{
    Repo repo;
    auto path = fs::path(*await(git::create_worktree(repo.dir(), "kept", "main")));
    // Git allows a branch in one worktree at a time, so this one lets go of it before `other`
    // checks it out.
    repo.git({ "checkout", "-q", "--detach" }, path);
    repo.git({ "worktree", "add", "-q", (repo.root() / "other").string(), "worktree-kept" });
    auto removed = await(git::remove_worktree(repo.dir(), path, "worktree-kept"));
    ASSERT_TRUE(removed) << removed.error().text();
    // The worktree is removed and the call succeeds; `false` tells the caller that the branch was
    // kept.
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(branch_exists(repo, "worktree-kept"));
    EXPECT_FALSE(fs::exists(path));
}

TEST(GitWorktrees, ParsingLocksAndBranchNames)
{
    auto dir = make_temp_dir("tolk-git-parse");
    fs::create_directories(dir / "wt");
    fs::create_directory_symlink(dir / "wt", dir / "link");
    auto wt = (dir / "wt").string();
    // The first record's lock belongs to another worktree and must not leak into the second.
    // Carriage returns and padding around the reason are trimmed, and the query goes through a
    // symlink while git lists the real path.
    auto porcelain = "worktree " + dir.string() + "\nHEAD 1\nlocked not this one\n\nworktree " + wt
        + "\r\nHEAD 2\nlocked   in use (pid 4711)  \r\n";
    EXPECT_EQ(git::parse_lock_reason(porcelain, dir / "link"), "in use (pid 4711)");
    // An empty string means locked without a reason, and `nullopt` means not locked, so callers
    // must not treat the two alike.
    EXPECT_EQ(git::parse_lock_reason("worktree " + wt + "\nlocked\n", dir / "wt"), "");
    EXPECT_EQ(git::parse_lock_reason("worktree " + wt + "\nHEAD 2\n", dir / "wt"), std::nullopt);
    EXPECT_EQ(git::parse_lock_reason("worktree " + dir.string() + "\nlocked x\n", dir / "wt"), std::nullopt);
    fs::remove_all(dir);

    EXPECT_EQ(git::lock_owner_pid("in use (pid 4711)"), 4711u);
    // Digits are read up to the first other character, so `12ab` gives 12. A number too large for
    // 32 bits gives no pid instead of a truncated one that might belong to some other process.
    EXPECT_EQ(git::lock_owner_pid("(pid 12ab)"), 12u);
    EXPECT_EQ(git::lock_owner_pid("pid 12"), std::nullopt);
    EXPECT_EQ(git::lock_owner_pid("(pid x)"), std::nullopt);
    EXPECT_EQ(git::lock_owner_pid("(pid 99999999999)"), std::nullopt);
    // Signalling pid 0 addresses the caller's own process group and would succeed, so 0 has to be
    // ruled out beforehand.
    EXPECT_FALSE(git::process_alive(0));
    EXPECT_FALSE(git::process_alive(4294967295u)); // would be kill(-1, 0)
    // Ended, not yet reaped: a killed Tolk's claude until init reaps it.
    pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    EXPECT_TRUE(git::process_alive(static_cast<std::uint32_t>(::getpid())));
    // Waits up to about a second for the child to become a zombie. In `stat` the state letter
    // follows the command name in parentheses, hence the search for `) Z`.
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(ended) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        if (text.find(") Z") != std::string::npos)
            break;
        ::usleep(2000);
    }
    // A zombie still accepts signal 0, so that probe alone would call it alive. The child is
    // reaped only after this check, as reaping would remove the case under test.
    EXPECT_FALSE(git::process_alive(static_cast<std::uint32_t>(ended)));
    ::waitpid(ended, nullptr, 0);

    // Matching ignores case and finds the phrase anywhere in git's message.
    EXPECT_TRUE(git::is_stale_worktree_error("fatal: '/x' Is Not A Working Tree"));
    EXPECT_TRUE(git::is_stale_worktree_error("validation failed, cannot remove working tree"));
    EXPECT_FALSE(git::is_stale_worktree_error("fatal: contains modified files"));

    auto refs = "refs/heads/worktree-a\n  refs/remotes/origin/worktree-b \nrefs/remotes/origin/team/worktree-c\n"
                "refs/heads/worktree-\nrefs/remotes/lonely\nrefs/tags/worktree-t\nrefs/heads/main\n"
                "refs/remotes/up/worktree-a\r\n";
    // `a` appears twice, from the local branch and from remote `up`: order is kept and duplicates
    // are not merged. `team/worktree-c` is dropped because the prefix must directly follow the
    // remote's name, and `worktree-` because nothing is left after it.
    EXPECT_EQ(git::parse_worktree_branch_names(refs), (std::vector<std::string> { "a", "b", "a" }));
}

// Each worktree folder would show in the project's own checkout as an added
// gitlink: in status ("?? .claude/"), in snapshots and so in the changes.
TEST(GitWorktrees, WorktreeFoldersStayOutOfTheProjectsOwnCheckout)
{
    Repo repo;
    repo.write(".claude/settings.json", "{}\n");
    repo.write("sub dir[1]/file.txt", "f\n");
    repo.commit("project files");
    repo.git({ "worktree", "add", "-q", "-b", "linked", (repo.root() / "linked").string() });
    struct Case { std::string name; fs::path project; std::string pattern; };
    // Patterns are anchored at the top of the checkout, so a project in a subdirectory has its
    // path in front. There the space and `[` are escaped, since git would otherwise read `[1]` as
    // a character class.
    Case const cases[] = {
        { "top", repo.dir(), "/.claude/worktrees/" },
        { "subdirectory", repo.dir() / "sub dir[1]", "/sub\\ dir\\[1]/.claude/worktrees/" },
        // Its .git is a file: the common directory's info/exclude counts.
        { "linked", repo.root() / "linked", "/.claude/worktrees/" },
    };
    auto exclude = repo.dir() / ".git" / "info" / "exclude";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto name : { c.name + "-one", c.name + "-two" }) {
            auto made = await(git::create_worktree(c.project, name, "HEAD"));
            ASSERT_TRUE(made) << made.error().text();
            EXPECT_TRUE(fs::is_directory(c.project / ".claude/worktrees" / name));
        }
        EXPECT_EQ(repo.git({ "status", "--porcelain", "--untracked-files=all" }, c.project), "");
        auto head_tree = repo.git({ "rev-parse", "HEAD^{tree}" }, c.project);
        // The snapshot must equal the committed tree exactly; a single gitlink for a worktree
        // would change its hash.
        EXPECT_EQ(await(git::snapshot_tree(c.project)), head_tree);
        auto changes = await(git::changes_since(c.project, head_tree, std::nullopt));
        ASSERT_TRUE(changes) << changes.error().text();
        EXPECT_TRUE(changes->files.empty());
        // One line, however many worktrees.
        auto text = read_bytes(exclude);
        std::istringstream in(text);
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);)
            lines += line == c.pattern;
        // Two worktrees were made per project, and `top` and `linked` share both the file and the
        // pattern, so this also shows that an existing line is found and not appended again.
        EXPECT_EQ(lines, 1u) << text;
    }
    // Only the worktree root: the project's other .claude files still count.
    repo.write(".claude/settings.json", "{\"changed\":true}\n");
    repo.write(".claude/notes.md", "n\n");
    EXPECT_EQ(repo.git({ "status", "--porcelain", "--untracked-files=all" }), " M .claude/settings.json\n?? .claude/notes.md");
    // The exclusion lives in the repository's private `info/exclude`, so the project gains no file
    // that someone could commit.
    EXPECT_FALSE(fs::exists(repo.dir() / ".gitignore"));
}
