#include "git/git.h"
#include "repo.h"

#include <cstdlib>
#include <functional>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

// What git itself writes for the working tree from a fresh temporary index
// (optionally seeded with a copy of the real one).
std::string reference_tree(Repo const& repo, fs::path const& in, bool seed_from_real)
{
    auto index = repo.root() / "reference-index";
    fs::remove(index);
    if (seed_from_real) {
        auto real = fs::path(repo.git({ "rev-parse", "--git-path", "index" }, in));
        fs::copy_file(real.is_relative() ? in / real : real, index);
    }
    std::vector<std::pair<std::string, std::string>> env = { { "GIT_INDEX_FILE", index.string() } };
    EXPECT_EQ(run_git(in, { "add", "-A" }, env).code, 0);
    auto tree = run_git(in, { "write-tree" }, env).out;
    fs::remove(index);
    return tree.substr(0, tree.find('\n'));
}

struct UserState {
    std::string cached_diff;
    std::string index_bytes;
    bool operator==(UserState const&) const = default;
};

UserState user_state(Repo const& repo)
{
    return { repo.git({ "diff", "--cached" }), read_bytes(repo.dir() / ".git" / "index") };
}

// Snapshots go to $TMPDIR: point it at a private folder to see what is left.
class PrivateTmp {
public:
    PrivateTmp() : m_dir(make_temp_dir("tolk-git-tmp"))
    {
        if (auto old = ::getenv("TMPDIR"))
            m_old = old;
        ::setenv("TMPDIR", m_dir.c_str(), 1);
    }
    ~PrivateTmp()
    {
        if (m_old)
            ::setenv("TMPDIR", m_old->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(m_dir);
    }
    // Temporary index files left behind.
    std::size_t entries() const
    {
        std::size_t n = 0;
        for (auto const& entry : fs::directory_iterator(m_dir))
            n += entry.path().filename().string().starts_with("tolk-index-");
        return n;
    }

private:
    fs::path m_dir;
    std::optional<std::string> m_old;
};

} // namespace

TEST(GitSnapshots, TreeMatchesGitAndLeavesTheIndexAlone)
{
    PrivateTmp tmp;
    Repo repo;
    repo.write(".gitignore", "*.log\n");
    repo.write("src/a.c", "int a;\n");
    repo.commit("base");
    repo.write("src/a.c", "int a = 1;\n");    // staged ...
    repo.git({ "add", "src/a.c" });
    repo.write("src/a.c", "int a = 2;\n");    // ... then changed again
    repo.write("new/untracked.txt", "u\n");
    repo.write("debug.log", "ignored\n");
    auto before = user_state(repo);

    auto tree = await(git::snapshot_tree(repo.dir() / "src"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree, reference_tree(repo, repo.dir(), false));
    EXPECT_EQ(user_state(repo), before);
    EXPECT_EQ(repo.git({ "show", *tree + ":src/a.c" }), "int a = 2;");
    EXPECT_EQ(repo.git({ "show", *tree + ":new/untracked.txt" }), "u");
    EXPECT_NE(run_git(repo.dir(), { "cat-file", "-e", *tree + ":debug.log" }).code, 0);
    EXPECT_EQ(repo.git({ "show", ":src/a.c" }), "int a = 1;"); // the user's staged version
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(GitSnapshots, TrackedIgnoredFilesStayAndACleanTreeIsHeads)
{
    PrivateTmp tmp;
    Repo repo;
    repo.write("keep.log", "tracked\n");
    repo.commit("tracked log");
    repo.write(".gitignore", "*.log\n");
    repo.commit("ignore logs");
    EXPECT_EQ(await(git::snapshot_tree(repo.dir())), repo.git({ "rev-parse", "HEAD^{tree}" }));

    repo.write("other.txt", "o\n");
    auto tree = await(git::snapshot_tree(repo.dir()));
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree, reference_tree(repo, repo.dir(), true));
    EXPECT_EQ(repo.git({ "show", *tree + ":keep.log" }), "tracked");
}

// A file changed in the same clock tick as the last index write, to the same
// size, has stat data equal to its index entry; git then compares content
// only because the entry is not older than the index file. The copied index
// must keep that property. (Seen for real: the change went missing.)
TEST(GitSnapshots, SameTickChangesAreNotMissed)
{
    PrivateTmp tmp;
    Repo repo;
    repo.git({ "config", "core.trustctime", "false" }); // ctime cannot be set back
    auto file = repo.dir() / "keep.log";
    // An old stamp, so git does not mark the entry suspect when it stages it.
    auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
    repo.write("keep.log", "tracked\n");
    fs::last_write_time(file, stamp);
    repo.commit("tracked log");
    repo.write("keep.log", "changed\n");
    fs::last_write_time(file, stamp);
    fs::last_write_time(repo.dir() / ".git" / "index", stamp);
    // git itself sees it (without rewriting the index).
    EXPECT_EQ(run_git(repo.dir(), { "status", "--porcelain" }, { { "GIT_OPTIONAL_LOCKS", "0" } }).out, " M keep.log\n");
    auto tree = await(git::snapshot_tree(repo.dir()));
    ASSERT_TRUE(tree);
    EXPECT_EQ(repo.git({ "show", *tree + ":keep.log" }), "changed");
}

TEST(GitSnapshots, RepositoriesWithoutCommitsOrFiles)
{
    PrivateTmp tmp;
    Repo empty(false);
    EXPECT_EQ(await(git::snapshot_tree(empty.dir())), std::string(git::EMPTY_TREE));
    empty.write("first.txt", "1\n");
    auto tree = await(git::snapshot_tree(empty.dir()));
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree, reference_tree(empty, empty.dir(), false));
    EXPECT_EQ(empty.git({ "status", "--porcelain" }), "?? first.txt"); // nothing staged
}

TEST(GitSnapshots, LinkedWorktreeUsesItsOwnIndex)
{
    PrivateTmp tmp;
    Repo repo;
    auto path = fs::path(*await(git::create_worktree(repo.dir(), "snap", "main")));
    write_text(path / "only-here.txt", "w\n");
    repo.write("only-main.txt", "m\n");
    auto tree = await(git::snapshot_tree(path));
    ASSERT_TRUE(tree);
    EXPECT_EQ(*tree, reference_tree(repo, path, true));
    EXPECT_EQ(run_git(repo.dir(), { "cat-file", "-e", *tree + ":only-here.txt" }).code, 0);
    EXPECT_NE(run_git(repo.dir(), { "cat-file", "-e", *tree + ":only-main.txt" }).code, 0);
    EXPECT_EQ(await(git::real_index_path(path)), repo.dir() / ".git/worktrees/snap/index");
}

TEST(GitSnapshots, OutsideARepositoryOneLineAndNoFileLeft)
{
    PrivateTmp tmp;
    auto dir = make_temp_dir("tolk-git-plain");
    testing::internal::CaptureStderr();
    auto tree = await(git::snapshot_tree(dir));
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tree, std::nullopt);
    EXPECT_EQ(err, "[snapshot err] git add -A: fatal: not a git repository (or any of the parent directories): .git\n");
    EXPECT_EQ(tmp.entries(), 0u);
    fs::remove_all(dir);
}

TEST(GitSnapshots, ConcurrentSnapshotsDoNotShareAnIndex)
{
    PrivateTmp tmp;
    Repo repo;
    for (int i = 0; i < 50; ++i)
        repo.write("f" + std::to_string(i), std::to_string(i) + "\n");
    auto expected = reference_tree(repo, repo.dir(), true);
    std::vector<rt::JoinHandle<std::optional<std::string>>> running;
    for (int i = 0; i < 8; ++i)
        running.push_back(rt::spawn_join(git::snapshot_tree(repo.dir())));
    for (auto& r : running)
        EXPECT_EQ(await(r.join()), expected);
    EXPECT_EQ(tmp.entries(), 0u);
}

// A snapshot starts from the last one's index while the real index is
// unchanged. Whatever changed in between, each gives the tree git writes
// from a fresh copy of the real index: above all a file untracked then and
// ignored since, and a tracked ignored file removed then and back since.
TEST(GitSnapshots, FromTheLastSnapshotsIndexTheTreeIsAFreshOnes)
{
    PrivateTmp tmp;
    Repo repo;
    repo.write("keep.log", "tracked\n");
    repo.write("a.txt", "a\n");
    repo.write("sub/b.txt", "b\n");
    repo.commit("base");
    repo.write(".gitignore", "*.log\n");
    repo.commit("ignore logs");
    struct Step {
        char const* what;
        std::function<void()> change;
        std::vector<std::string> present; // in the tree
        std::vector<std::string> absent;
    };
    Step const steps[] = {
        { "untracked files and a change", [&] {
             repo.write("notes/u.txt", "u\n");
             repo.write("build/out.o", "o\n");
             repo.write("a.txt", "a changed\n");
         }, { "notes/u.txt", "build/out.o", "keep.log" }, {} },
        { "an untracked file since ignored", [&] { repo.write(".gitignore", "*.log\nnotes/\n"); }, {}, { "notes/u.txt" } },
        { "one ignored through info/exclude", [&] { repo.write(".git/info/exclude", "build/\n"); }, {}, { "build/out.o" } },
        { "a tracked ignored file removed", [&] { fs::remove(repo.dir() / "keep.log"); }, {}, { "keep.log" } },
        { "and back", [&] { repo.write("keep.log", "back\n"); }, { "keep.log" }, {} },
        { "the user stages a file", [&] { repo.git({ "add", "a.txt" }); }, { "a.txt" }, {} },
        { "a file with CRLF line ends", [&] {
             repo.write("sub/b.txt", "one\r\ntwo\r\n");
             // Older than any index: its entry is trusted, not hashed again.
             fs::last_write_time(repo.dir() / "sub/b.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
         }, { "sub/b.txt" }, {} },
        { "then an attributes file saying it is text", [&] { repo.write("sub/.gitattributes", "*.txt text\n"); },
            { "sub/.gitattributes" }, {} },
        { "nothing", [] {}, {}, {} },
    };
    for (auto const& step : steps) {
        step.change();
        // Twice: the second starts from the first's index.
        for (int round = 0; round < 2; ++round) {
            auto tree = await(git::snapshot_tree(repo.dir()));
            ASSERT_TRUE(tree) << step.what;
            EXPECT_EQ(*tree, reference_tree(repo, repo.dir(), true)) << step.what << ", round " << round;
            for (auto const& path : step.present)
                EXPECT_EQ(run_git(repo.dir(), { "cat-file", "-e", *tree + ":" + path }).code, 0) << step.what << ": " << path;
            for (auto const& path : step.absent)
                EXPECT_NE(run_git(repo.dir(), { "cat-file", "-e", *tree + ":" + path }).code, 0) << step.what << ": " << path;
        }
    }
    EXPECT_EQ(tmp.entries(), 0u);
}
