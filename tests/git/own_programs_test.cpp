// A folder that brings its own .git/config and hooks (copied, unpacked)
// names programs git would run: the queries Tolk makes on its own run none
// of them, while what the user asks for keeps git's behaviour.
#include "git/git.h"
#include "repo.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

TEST(GitOwnPrograms, FilterOverridesFromTheConfigListing)
{
    using Env = git::Env;
    auto entry = [](std::string scope, std::string key, std::optional<std::string> value) {
        std::string out = scope + '\0' + key;
        if (value)
            out += "\n" + *value;
        return out + '\0';
    };
    struct Case {
        char const* name;
        std::string listing;
        Env want;
    };
    Case const cases[] = {
        { "nothing configured", "", {} },
        { "only the user's filter", entry("global", "filter.lfs.clean", "git-lfs clean -- %f"), {} },
        { "the repository's own filter",
            entry("local", "filter.own.clean", "mark clean") + entry("local", "filter.own.smudge", "mark smudge"),
            { { "filter.own.clean", "" }, { "filter.own.smudge", "" }, { "filter.own.required", "false" } } },
        { "a required one and a process",
            entry("local", "filter.p.process", "mark process") + entry("local", "filter.p.required", "true"),
            { { "filter.p.process", "" }, { "filter.p.required", "false" } } },
        { "the user's filter given another program by the repository",
            entry("system", "filter.lfs.clean", "old") + entry("global", "filter.lfs.clean", "git-lfs clean -- %f")
                + entry("global", "filter.lfs.required", "true") + entry("local", "filter.lfs.clean", "mark clean"),
            { { "filter.lfs.clean", "git-lfs clean -- %f" } } },
        { "the user's filter made optional by the repository",
            entry("global", "filter.lfs.process", "git-lfs filter-process") + entry("global", "filter.lfs.required", "true")
                + entry("local", "filter.lfs.required", "false"),
            { { "filter.lfs.required", "true" } } },
        { "a program the user's filter lacks",
            entry("global", "filter.lfs.process", "git-lfs filter-process") + entry("global", "filter.lfs.required", "true")
                + entry("worktree", "filter.lfs.clean", "mark clean"),
            { { "filter.lfs.clean", "" }, { "filter.lfs.required", "false" } } },
        { "names with dots and equals signs, a key without a value",
            entry("local", "filter.a=b.c.clean", "mark") + entry("local", "filter.x.process", std::nullopt),
            { { "filter.a=b.c.clean", "" }, { "filter.a=b.c.required", "false" }, { "filter.x.process", "" },
                { "filter.x.required", "false" } } },
        { "other keys of a filter", entry("local", "filter.own.note", "x") + entry("local", "filterx", "y"), {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(git::repository_filter_overrides(c.listing), c.want);
    }
}

namespace {

// GIT_CONFIG_GLOBAL for the test's own process, which the runner passes on.
struct GlobalConfig {
    explicit GlobalConfig(fs::path const& file) { ::setenv("GIT_CONFIG_GLOBAL", file.c_str(), 1); }
    ~GlobalConfig() { ::unsetenv("GIT_CONFIG_GLOBAL"); }
};

std::set<std::string> marks_in(fs::path const& dir)
{
    std::set<std::string> out;
    for (auto const& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

void executable(fs::path const& path, std::string const& text)
{
    write_text(path, text);
    fs::permissions(path, fs::perms::owner_all);
}

} // namespace

TEST(GitOwnPrograms, QueriesRunNoneOfTheRepositorysProgramsButTheUsersFiltersStay)
{
    Repo repo;
    auto marks = repo.root() / "marks";
    fs::create_directories(marks);
    auto mark = repo.root() / "mark";
    // Leaves a mark named by its argument and passes its input through.
    executable(mark, "#!/bin/sh\ntouch '" + marks.string() + "'/\"$1\"\ncat\n");
    auto m = mark.string();

    // The user's own filter, and the repository's programs.
    auto global = repo.root() / "gitconfig";
    write_text(global, "[filter \"shared\"]\n\tclean = " + m + " user-clean\n\tsmudge = cat\n");
    GlobalConfig scoped(global);
    repo.write(".gitattributes", "*.txt filter=own\n*.dat filter=proc\n*.big filter=shared\n*.eq filter=a=b\n");
    repo.write("a.txt", "one\n");
    repo.write("b.dat", "one\n");
    repo.write("c.big", "one\n");
    repo.write("d.eq", "one\n");
    auto first = repo.commit("files");
    auto set = [&](std::string key, std::string value) { repo.git({ "config", key, value }); };
    set("filter.own.clean", m + " repo-clean");
    set("filter.own.smudge", m + " repo-smudge");
    set("filter.own.required", "true");
    set("filter.proc.process", m + " repo-process");
    set("filter.shared.clean", m + " repo-clean-shared");
    set("filter.a=b.clean", m + " repo-clean-equals");
    executable(repo.dir() / ".git" / "fsmonitor", "#!/bin/sh\ntouch '" + marks.string() + "'/fsmonitor\n");
    set("core.fsmonitor", (repo.dir() / ".git" / "fsmonitor").string());
    for (auto hook : { "post-index-change", "reference-transaction", "post-checkout", "pre-commit", "post-commit", "pre-auto-gc" })
        executable(repo.dir() / ".git" / "hooks" / hook, "#!/bin/sh\ntouch '" + marks.string() + "'/hook-" + hook + "\n");
    // A signed head commit, which a log shown with signatures verifies.
    set("gpg.program", m);
    set("log.showSignature", "true");
    auto tree = repo.git({ "rev-parse", "HEAD^{tree}" });
    write_text(repo.root() / "signed", "tree " + tree + "\nparent " + first
            + "\nauthor T <t@example.com> 1700000000 +0000\ncommitter T <t@example.com> 1700000000 +0000\n"
              "gpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n -----END PGP SIGNATURE-----\n\nsigned\n");
    auto signed_commit = repo.git({ "hash-object", "-t", "commit", "-w", (repo.root() / "signed").string() });
    repo.git({ "-c", "core.hooksPath=/dev/null", "update-ref", "refs/heads/main", signed_commit });
    // Same sizes and old times: a status must read the files to compare them.
    for (auto name : { "a.txt", "b.dat", "c.big", "d.eq" }) {
        repo.write(name, "two\n");
        fs::last_write_time(repo.dir() / name, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    }
    fs::remove_all(marks);
    fs::create_directories(marks);

    struct Query {
        char const* name;
        std::function<void()> run;
    };
    Query const queries[] = {
        { "work status", [&] { EXPECT_EQ(await(git::work_status(repo.dir())).dirty, 4u); } },
        { "branches", [&] { EXPECT_EQ(await(git::list_branches(repo.dir())).dirty, 4u); } },
        { "dirty count", [&] { EXPECT_EQ(await(git::dirty_count(repo.dir())), 4u); } },
        { "snapshot", [&] { EXPECT_TRUE(await(git::snapshot_tree(repo.dir()))); } },
        { "changes since the first commit",
            [&] {
                auto changes = await(git::changes_since(repo.dir(), first, std::nullopt));
                ASSERT_TRUE(changes) << changes.error().text();
                EXPECT_EQ(changes->files.size(), 4u);
            } },
        { "a file's versions",
            [&] {
                auto snapshot = await(git::snapshot_tree(repo.dir()));
                ASSERT_TRUE(snapshot);
                auto versions = await(git::file_change(repo.dir(), first, *snapshot, "a.txt", std::nullopt));
                ASSERT_TRUE(versions) << versions.error().text();
                EXPECT_EQ(versions->oldText, "one\n");
            } },
        { "the log", [&] { EXPECT_EQ(await(git::log_commits(repo.dir(), 10, 0)).size(), 3u); } },
        { "the branch's log", [&] { await(git::log_branch_commits(repo.dir(), 10, 0)); } },
        { "the head's tree", [&] { EXPECT_EQ(await(git::head_tree(repo.dir())), tree); } },
    };
    for (auto const& q : queries) {
        SCOPED_TRACE(q.name);
        q.run();
        auto left = marks_in(marks);
        // The user's own clean filter is the one that read the shared file.
        left.erase("user-clean");
        EXPECT_EQ(left, std::set<std::string>()) << "a program of the repository ran";
        fs::remove_all(marks);
        fs::create_directories(marks);
    }
    // One more status to see the user's filter run.
    fs::last_write_time(repo.dir() / "c.big", fs::file_time_type::clock::now() - std::chrono::hours(24 * 300));
    await(git::dirty_count(repo.dir()));
    EXPECT_EQ(marks_in(marks), std::set<std::string>({ "user-clean" }));
    // Nothing of the override stayed in the repository.
    EXPECT_EQ(repo.git({ "config", "--local", "core.fsmonitor" }), (repo.dir() / ".git" / "fsmonitor").string());

    // What the user asks for runs the repository's programs as git does.
    fs::remove_all(marks);
    fs::create_directories(marks);
    auto made = await(git::create_worktree(repo.dir(), "hooked", "main"));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(marks_in(marks).contains("hook-post-checkout"));
    fs::remove_all(marks);
    fs::create_directories(marks);
    write_text(fs::path(*made) / "a.txt", "six\n");
    fs::last_write_time(fs::path(*made) / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    auto disposition = await(git::worktree_disposition(*made, repo.dir()));
    EXPECT_EQ(disposition.changedFiles, 1u);
    auto left = marks_in(marks);
    left.erase("user-clean");
    EXPECT_EQ(left, std::set<std::string>()) << "a worktree's query ran a program of the repository";

    auto committed = run_git(repo.dir(), { "commit", "-q", "-am", "the user's commit" });
    EXPECT_EQ(committed.code, 0) << committed.err;
    EXPECT_TRUE(marks_in(marks).contains("hook-pre-commit"));
    EXPECT_TRUE(marks_in(marks).contains("repo-clean"));
}

// 2026-12: the overrides went only to commands that read files, and a
// snapshot's write-tree hashed a racy entry again through the repository's
// clean filter; a submodule's own filter ran from the superproject's status.
TEST(GitOwnPrograms, ASnapshotsWriteTreeAndASubmodulesStatusRunNoneOfTheirFilters)
{
    Repo repo;
    auto marks = repo.root() / "marks";
    fs::create_directories(marks);
    auto mark = repo.root() / "mark";
    executable(mark, "#!/bin/sh\ntouch '" + marks.string() + "'/\"$1\"\ncat\n");
    auto m = mark.string();
    GlobalConfig scoped(repo.root() / "no-gitconfig");

    // A checked-out submodule with a filter of its own, and a change in it
    // that a status must hash to see (same size, an old time).
    auto sub_origin = repo.root() / "sub-origin";
    fs::create_directories(sub_origin);
    run_git(sub_origin, { "init", "-q", "-b", "main" });
    write_text(sub_origin / ".gitattributes", "*.txt filter=subown\n");
    write_text(sub_origin / "x.txt", "one\n");
    run_git(sub_origin, { "add", "-A" });
    run_git(sub_origin, { "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "sub" });
    auto added = run_git(repo.dir(), { "-c", "protocol.file.allow=always", "submodule", "add", "-q", sub_origin.string(), "sub" });
    ASSERT_EQ(added.code, 0) << added.err;
    repo.write(".gitattributes", "*.txt filter=own\n");
    repo.write("a.txt", "one\n");
    auto first = repo.commit("files and a submodule");
    repo.git({ "config", "filter.own.clean", m + " repo-clean" });
    run_git(repo.dir() / "sub", { "config", "filter.subown.clean", m + " sub-clean" });
    write_text(repo.dir() / "sub" / "x.txt", "two\n");
    fs::last_write_time(repo.dir() / "sub" / "x.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    // A time ahead of the index's: the entry stays racy after the snapshot's
    // add, and write-tree looks at the file again.
    repo.write("a.txt", "two\n");
    fs::last_write_time(repo.dir() / "a.txt", fs::file_time_type::clock::now() + std::chrono::hours(2));
    fs::remove_all(marks);
    fs::create_directories(marks);

    auto changes = await(git::changes_since(repo.dir(), first, std::nullopt));
    ASSERT_TRUE(changes) << changes.error().text();
    EXPECT_EQ(marks_in(marks), std::set<std::string>()) << "a snapshot ran the repository's filter";
    auto status = await(git::work_status(repo.dir()));
    EXPECT_EQ(status.dirty, 2u);
    EXPECT_EQ(marks_in(marks), std::set<std::string>()) << "a status ran the submodule's filter";
    // The submodule's own status, asked of it, runs none either.
    EXPECT_EQ(await(git::dirty_count(repo.dir() / "sub")), 1u);
    EXPECT_EQ(marks_in(marks), std::set<std::string>());
}

namespace {

// A repository at `dir` whose x.txt passes through a clean filter of its
// own, `name`, that leaves a mark; x.txt then changes without changing its
// size or time, so a status must hash it again.
void filtered_repo(fs::path const& dir, std::string const& name, std::string const& mark)
{
    fs::create_directories(dir);
    run_git(dir, { "init", "-q", "-b", "main" });
    write_text(dir / ".gitattributes", "*.txt filter=" + name + "\n");
    write_text(dir / "x.txt", "one\n");
    run_git(dir, { "add", "-A" });
    run_git(dir, { "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "sub" });
    run_git(dir, { "config", "filter." + name + ".clean", mark + " " + name });
}

void change_unseen(fs::path const& file)
{
    auto time = fs::last_write_time(file);
    write_text(file, "two\n");
    fs::last_write_time(file, time - std::chrono::hours(24 * 400));
}

// Commits everything in `dir`, embedded repositories as gitlinks.
void commit_all(fs::path const& dir)
{
    run_git(dir, { "add", "-A" });
    run_git(dir, { "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "links" });
}

} // namespace

// 2026-12: the submodules whose filters were kept from running came from
// .gitmodules, down to eight levels and up to 256 of them; git's status
// recurses into every populated gitlink of the index. A gitlink .gitmodules
// does not name, or names under another path, one nine levels deep, or the
// 257th, ran its own clean filter from our status, diff and branch queries.
TEST(GitOwnPrograms, NoGitlinkOfTheIndexRunsItsFilterHoweverItIsListed)
{
    struct Case {
        char const* name;
        std::function<void(Repo&, std::string const& mark)> make;
    };
    Case const cases[] = {
        { "a gitlink .gitmodules does not name", [](Repo& repo, std::string const& mark) {
             filtered_repo(repo.dir() / "sub", "unnamed", mark);
             commit_all(repo.dir());
             change_unseen(repo.dir() / "sub" / "x.txt");
         } },
        { "a gitlink added after the index was last read", [](Repo& repo, std::string const& mark) {
             (void)await(git::work_status(repo.dir()));
             filtered_repo(repo.dir() / "sub", "later", mark);
             commit_all(repo.dir());
             change_unseen(repo.dir() / "sub" / "x.txt");
         } },
        { "a gitlink .gitmodules names under another path", [](Repo& repo, std::string const& mark) {
             filtered_repo(repo.dir() / "sub", "moved", mark);
             repo.write(".gitmodules", "[submodule \"sub\"]\n\tpath = elsewhere\n\turl = ./elsewhere\n");
             commit_all(repo.dir());
             change_unseen(repo.dir() / "sub" / "x.txt");
         } },
        { "a gitlink nine levels deep", [](Repo& repo, std::string const& mark) {
             std::vector<fs::path> levels;
             for (fs::path dir = repo.dir() / "s"; levels.size() < 9; dir /= "s")
                 levels.push_back(dir);
             filtered_repo(levels.back(), "deep", mark);
             // Each level names the next in its .gitmodules.
             std::string listing = "[submodule \"s\"]\n\tpath = s\n\turl = ./s\n";
             for (auto it = levels.rbegin() + 1; it != levels.rend(); ++it) {
                 run_git(*it, { "init", "-q", "-b", "main" });
                 write_text(*it / ".gitmodules", listing);
                 commit_all(*it);
             }
             repo.write(".gitmodules", listing);
             commit_all(repo.dir());
             change_unseen(levels.back() / "x.txt");
         } },
        { "the 257th gitlink", [](Repo& repo, std::string const& mark) {
             auto first = repo.dir() / "s000";
             filtered_repo(first, "f000", mark);
             // All named in .gitmodules.
             std::string listing;
             for (int i = 1; i < 257; ++i) {
                 char name[8];
                 std::snprintf(name, sizeof name, "%03d", i);
                 auto dir = repo.dir() / (std::string("s") + name);
                 fs::copy(first, dir, fs::copy_options::recursive);
                 // Each its own filter: one name's override would cover them all.
                 write_text(dir / ".gitattributes", std::string("*.txt filter=f") + name + "\n");
                 auto config = read_bytes(dir / ".git" / "config");
                 for (auto at = config.find("f000"); at != std::string::npos; at = config.find("f000", at))
                     config.replace(at, 4, std::string("f") + name);
                 write_text(dir / ".git" / "config", config);
             }
             for (int i = 0; i < 257; ++i) {
                 char name[8];
                 std::snprintf(name, sizeof name, "s%03d", i);
                 listing += std::string("[submodule \"") + name + "\"]\n\tpath = " + name + "\n\turl = ./" + name + "\n";
             }
             repo.write(".gitmodules", listing);
             commit_all(repo.dir());
             for (int i = 0; i < 257; ++i) {
                 char name[8];
                 std::snprintf(name, sizeof name, "%03d", i);
                 change_unseen(repo.dir() / (std::string("s") + name) / "x.txt");
             }
         } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        auto marks = repo.root() / "marks";
        fs::create_directories(marks);
        auto mark = repo.root() / "mark";
        executable(mark, "#!/bin/sh\ntouch '" + marks.string() + "'/\"$1\"\ncat\n");
        GlobalConfig scoped(repo.root() / "no-gitconfig");
        auto base = repo.git({ "rev-parse", "HEAD" });
        c.make(repo, mark.string());
        fs::remove_all(marks);
        fs::create_directories(marks);

        (void)await(git::work_status(repo.dir()));
        EXPECT_EQ(marks_in(marks), std::set<std::string>()) << "work_status";
        auto changes = await(git::changes_since(repo.dir(), base, std::nullopt));
        EXPECT_TRUE(changes) << changes.error().text();
        EXPECT_EQ(marks_in(marks), std::set<std::string>()) << "changes_since";
        (void)await(git::list_branches(repo.dir()));
        EXPECT_EQ(marks_in(marks), std::set<std::string>()) << "list_branches";
    }
}
