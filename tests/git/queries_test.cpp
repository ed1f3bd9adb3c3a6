/*
 * Checks the git query functions against real scratch repositories, and the diff and URL parsers
 * against hand-written text. A repository test shapes a Repo with plain git commands, then blocks
 * on the query's task through await and compares the answer with a known value. For work_status
 * the expected answer comes from asked_one_by_one, which puts the separate questions to git once a
 * case has shaped its repository and before work_status is called.
 */
#include "git/git.h"
#include "repo.h"

#include <functional>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

TEST(GitQueries, RepositoryWithoutCommits)
{
    Repo repo(false);
    repo.write("a.txt", "a\n");
    repo.write("dir/b.txt", "b\n");
    repo.write("dir/c.txt", "c\n");
    // No commit means no HEAD tree, and the two queries differ here: head_tree answers with the
    // empty tree, base_ref_tree with nullopt.
    EXPECT_EQ(await(git::head_tree(repo.dir())), std::string(git::EMPTY_TREE));
    EXPECT_EQ(await(git::base_ref_tree(repo.dir())), std::nullopt);
    EXPECT_EQ(await(git::current_branch(repo.dir())), "main");
    EXPECT_EQ(await(git::dirty_count(repo.dir())), 2u); // a.txt and the untracked dir/ as one entry
}

TEST(GitQueries, OutsideAnyRepository)
{
    auto dir = make_temp_dir("tolk-git-plain");
    EXPECT_EQ(await(git::head_tree(dir)), std::nullopt);
    // Unlike its neighbours, which answer nullopt, dirty_count gives 0 here, so a 0 alone does not
    // show that there is a repository.
    EXPECT_EQ(await(git::dirty_count(dir)), 0u);
    EXPECT_EQ(await(git::current_branch(dir)), std::nullopt);
    EXPECT_EQ(await(git::github_slug(dir)), std::nullopt);
    fs::remove_all(dir);
}

TEST(GitQueries, BranchesBasesAndCommits)
{
    Repo repo;
    auto first = repo.git({ "rev-parse", "HEAD" });
    auto tree = repo.git({ "rev-parse", "HEAD^{tree}" });
    // An annotated tag is an object with its own id, so resolve_commit("v1") must follow it to the
    // commit to return first below.
    repo.git({ "tag", "-a", "-m", "v1", "v1" });
    EXPECT_EQ(await(git::head_tree(repo.dir())), tree);

    // No remote named origin: no base, and the base tree is HEAD's.
    EXPECT_EQ(await(git::default_base(repo.dir())), std::nullopt);
    EXPECT_EQ(await(git::base_ref_tree(repo.dir())), tree);

    repo.write("README", "changed\n");
    auto second = repo.commit("second");
    repo.git({ "update-ref", "refs/remotes/origin/master", first });
    EXPECT_EQ(await(git::default_base(repo.dir())), "origin/master");
    // The second commit changed README, so HEAD's tree is a different one by now: this match shows
    // that the tree comes from the base and not from HEAD.
    EXPECT_EQ(await(git::base_ref_tree(repo.dir())), tree);
    // With both refs present main wins over master, until origin/HEAD is set and its target wins
    // over both. The answer is the target's name, not origin/HEAD.
    repo.git({ "update-ref", "refs/remotes/origin/main", second });
    EXPECT_EQ(await(git::default_base(repo.dir())), "origin/main");
    repo.git({ "symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/master" });
    EXPECT_EQ(await(git::default_base(repo.dir())), "origin/master");

    EXPECT_EQ(await(git::resolve_commit(repo.dir(), "v1")), first);
    EXPECT_EQ(await(git::resolve_commit(repo.dir(), "HEAD")), second);
    // The tree exists but is not a commit, and "--all" is an option to rev-parse, so it must be
    // refused as a revision instead of being acted on.
    EXPECT_EQ(await(git::resolve_commit(repo.dir(), tree)), std::nullopt);
    EXPECT_EQ(await(git::resolve_commit(repo.dir(), "--all")), std::nullopt);
    EXPECT_EQ(await(git::resolve_commit(repo.dir(), "no-such-branch")), std::nullopt);
    EXPECT_TRUE(await(git::object_exists(repo.dir(), tree)));
    EXPECT_FALSE(await(git::object_exists(repo.dir(), std::string(40, 'a'))));

    repo.git({ "checkout", "-q", "--detach", "HEAD" });
    EXPECT_EQ(await(git::current_branch(repo.dir())), std::nullopt);
}

TEST(GitQueries, DirtyCountCountsPorcelainEntries)
{
    Repo repo;
    repo.write("old.txt", "some content that stays the same\n");
    repo.commit("add old");
    repo.git({ "mv", "old.txt", "new.txt" });
    repo.write("untracked/x", "x\n");
    repo.write("untracked/y", "y\n");
    repo.write("README", "edited\n");
    EXPECT_EQ(await(git::dirty_count(repo.dir())), 3u); // rename, untracked dir, edit
    EXPECT_EQ(git::count_changes(" M a\r\n\n  \n?? b"), 2u);
}

TEST(GitQueries, GithubSlugTakesTheFirstUsableRemote)
{
    Repo repo;
    // Remote a is on another host; b has the right host but a port, for which remote_path gives
    // nullopt. So c is the first usable one, and d, though usable too, comes after it.
    repo.git({ "remote", "add", "a", "git@gitlab.com:other/project.git" });
    repo.git({ "remote", "add", "b", "ssh://git@github.com:22/acme/ported.git" });
    repo.git({ "remote", "add", "c", "https://github.com/acme/widgets.git" });
    repo.git({ "remote", "add", "d", "https://github.com/acme/later" });
    EXPECT_EQ(await(git::github_slug(repo.dir())), "acme/widgets");

    Repo cased;
    // The host is matched with its case: GitHub.com is not taken for github.com, so this remote
    // gives no slug.
    cased.git({ "remote", "add", "origin", "https://GitHub.com/acme/widgets" });
    EXPECT_EQ(await(git::github_slug(cased.dir())), std::nullopt);
}

TEST(GitQueries, RemoteHostAndPath)
{
    struct Case { std::string_view url; std::optional<std::string> host; std::optional<std::string> path; };
    Case const cases[] = {
        { "git@github.com:acme/widgets.git", "github.com", "acme/widgets" },
        { "https://github.com/acme/widgets", "github.com", "acme/widgets" },
        { "ssh://git@github.com/acme/widgets.git", "github.com", "acme/widgets" },
        { "ssh://git@github.com:22/acme/widgets.git", "github.com", std::nullopt },
        { "https://someone@github.com/acme/widgets.git/", "github.com", "acme/widgets.git" },
        { "https://github.com/acme", "github.com", std::nullopt },
        { "/srv/git/widgets.git", std::nullopt, std::nullopt },
        { "../widgets", std::nullopt, std::nullopt },
        { "https://a@b@github.com/acme/widgets", "github.com", "acme/widgets" },
        { "a/b:c", std::nullopt, std::nullopt },
        { "https://:x/acme/widgets", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.url));
        EXPECT_EQ(git::remote_host(c.url), c.host);
        EXPECT_EQ(git::remote_path(c.url), c.path);
    }
}

// One diff gives the statuses and the counts: its raw records come first,
// each with its path (and a rename's new one), then the numstat records.
TEST(GitDiff, RawAndNumstatFromOneRun)
{
    // The NULs are added as characters because a std::string built from a literal stops at the
    // first one. A rename has two paths in both parts; in its numstat record the field after the
    // second tab is empty, and the old and new names follow as fields of their own.
    std::string const out = std::string(":000000 100644 0000000 bdc955b A") + '\0' + "bin" + '\0'
        + ":100644 100644 587be6b b77b4eb M" + '\0' + "g.txt" + '\0'
        + ":100644 100644 0fdf397 0fdf397 R100" + '\0' + "f.txt" + '\0' + "h.txt" + '\0'
        + "-\t-\tbin" + '\0' + "1\t0\tg.txt" + '\0' + "0\t0\t" + '\0' + "f.txt" + '\0' + "h.txt" + '\0';
    auto parsed = git::parse_raw_numstat(out);
    EXPECT_EQ(parsed.rows, (std::vector<git::NameStatusRow> { { "A", "bin", std::nullopt }, { "M", "g.txt", std::nullopt },
                               { "R100", "h.txt", "f.txt" } }));
    ASSERT_EQ(parsed.counts.size(), 3u);
    EXPECT_TRUE(parsed.counts["bin"].binary);
    EXPECT_EQ(parsed.counts["g.txt"].added, 1u);
    // Counts are kept under the new path, so the rename from f.txt is looked up as h.txt.
    EXPECT_EQ(parsed.counts["h.txt"].added, 0u);
    EXPECT_FALSE(parsed.counts["h.txt"].binary);
}

// The changes read with the counts taken in the rows' order are the ones
// matched by path: in order, out of order, with a path twice, a count
// missing.
TEST(GitDiff, CountsInTheRowsOrderMatchThoseByPath)
{
    auto raw = [](std::string status, std::string path) { return ":100644 100644 1111111 2222222 " + status + '\0' + path + '\0'; };
    auto count = [](std::string added, std::string path) { return added + "\t1\t" + path + '\0'; };
    std::string const rename = std::string(":100644 100644 0fdf397 0fdf397 R090") + '\0' + "a/old" + '\0' + "c/new" + '\0';
    std::string const rename_count = std::string("2\t3\t") + '\0' + "a/old" + '\0' + "c/new" + '\0';
    // The first two have rows and counts in step, the second although d comes before a. The third
    // swaps the counts, so b's 7 must not land on a. The fourth has a twice, with 5 and 7; the
    // fifth has no count for b; the sixth has a count for b but no row.
    std::string const outputs[] = {
        raw("M", "a") + rename + raw("A", "d") + count("5", "a") + rename_count + count("-", "d"),
        raw("M", "d") + raw("M", "a") + count("5", "d") + count("7", "a"),
        raw("M", "a") + raw("M", "b") + count("7", "b") + count("5", "a"),
        raw("M", "a") + raw("M", "a") + count("5", "a") + count("7", "a"),
        raw("M", "a") + raw("M", "b") + count("5", "a"),
        raw("M", "a") + count("5", "a") + count("6", "b"),
    };
    for (auto const& out : outputs) {
        SCOPED_TRACE(out);
        auto parsed = git::parse_raw_numstat(out);
        auto files = git::changes_of_raw_numstat(out);
        EXPECT_EQ(files, git::merge_changes(parsed.rows, parsed.counts));
        // Two empty lists would be equal as well, so this makes sure there was something to
        // compare.
        EXPECT_FALSE(files.empty());
    }
    auto first = git::changes_of_raw_numstat(outputs[0]);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[1].path, "c/new");
    EXPECT_EQ(first[1].added, 2u);
    EXPECT_TRUE(first[2].binary);
}

namespace {

// What git says of the branch, its upstream and the count when each is
// asked on its own, as the status is read to answer.
git::WorkStatus asked_one_by_one(Repo const& repo)
{
    git::WorkStatus out;
    // run_git, not Repo::git: a non-zero exit is one of the answers here, and Repo::git would
    // record it as a test failure.
    auto ask = [&](std::vector<std::string> args) { return run_git(repo.dir(), args); };
    auto head = ask({ "symbolic-ref", "-q", "HEAD" });
    std::string ref = head.out.substr(0, head.out.find('\n'));
    // "refs/heads/" has 11 characters. Cutting off just those turns refs/heads/refs/x into refs/x,
    // while a HEAD at refs/remotes/origin/main gives no branch.
    if (head.code == 0 && ref.starts_with("refs/heads/") && ref.size() > 11)
        out.branch = ref.substr(11);
    if (out.branch) {
        auto up = ask({ "rev-parse", "--abbrev-ref", "@{u}" });
        if (up.code == 0) {
            out.upstream = up.out.substr(0, up.out.find('\n'));
            // Counts commits on HEAD that the upstream lacks, not the reverse: one commit past the
            // local branch base gives 1.
            auto ahead = ask({ "rev-list", "--count", "@{u}..HEAD" });
            out.ahead = ahead.code == 0 ? std::uint32_t(std::stoul(ahead.out)) : 0;
        }
    }
    auto status = ask({ "status", "--porcelain" });
    out.dirty = git::count_changes(status.out);
    return out;
}

} // namespace

// The branch, upstream and count read from one status are what git answers
// to each question on its own, in every shape of HEAD and upstream.
TEST(GitWorkStatus, OneStatusAnswersAsGitsOwnQueriesDo)
{
    struct Case {
        char const* name;
        std::function<void(Repo&)> make;
    };
    auto with_remote = [](Repo& repo) {
        repo.git({ "update-ref", "refs/remotes/origin/main", "HEAD" });
        repo.git({ "config", "branch.main.remote", "origin" });
        repo.git({ "config", "branch.main.merge", "refs/heads/main" });
    };
    Case const cases[] = {
        { "no upstream", [](Repo&) {} },
        { "ahead two, behind one", [&](Repo& repo) {
             with_remote(repo);
             repo.git({ "checkout", "-q", "-b", "other" });
             repo.commit("theirs");
             repo.git({ "update-ref", "refs/remotes/origin/main", "HEAD" });
             repo.git({ "checkout", "-q", "main" });
             repo.commit("one");
             repo.commit("two");
         } },
        { "upstream's ref gone", [&](Repo& repo) {
             with_remote(repo);
             repo.git({ "update-ref", "-d", "refs/remotes/origin/main" });
         } },
        { "upstream a local branch", [](Repo& repo) {
             repo.git({ "branch", "base" });
             repo.git({ "config", "branch.main.remote", "." });
             repo.git({ "config", "branch.main.merge", "refs/heads/base" });
             repo.commit("ahead of base");
         } },
        { "no commit yet, an upstream set", [&](Repo& repo) {
             with_remote(repo);
             // with_remote has to come first: update-ref needs HEAD to name a commit, and after
             // --orphan the new branch has none.
             repo.git({ "checkout", "-q", "--orphan", "fresh" });
             repo.git({ "config", "branch.fresh.remote", "origin" });
             repo.git({ "config", "branch.fresh.merge", "refs/heads/main" });
         } },
        { "detached", [](Repo& repo) { repo.git({ "checkout", "-q", "--detach" }); } },
        { "a branch named (detached)", [&](Repo& repo) {
             // git status --porcelain=v2 --branch writes (detached) when HEAD is on no branch. A
             // branch that is really called that must still be reported as a branch.
             repo.git({ "checkout", "-q", "-b", "(detached)" });
             with_remote(repo);
             repo.git({ "config", "branch.(detached).remote", "origin" });
             repo.git({ "config", "branch.(detached).merge", "refs/heads/main" });
         } },
        { "a branch named (null)", [](Repo& repo) { repo.git({ "checkout", "-q", "-b", "(null)" }); } },
        { "a branch named refs/x", [](Repo& repo) { repo.git({ "checkout", "-q", "-b", "refs/x" }); } },
        { "HEAD outside refs/heads", [](Repo& repo) {
             repo.git({ "update-ref", "refs/remotes/origin/main", "HEAD" });
             repo.git({ "symbolic-ref", "HEAD", "refs/remotes/origin/main" });
         } },
        { "counting turned off by config", [&](Repo& repo) {
             with_remote(repo);
             repo.commit("ahead");
             repo.git({ "config", "status.aheadBehind", "false" });
         } },
        { "a tag sharing the upstream's name", [&](Repo& repo) {
             with_remote(repo);
             repo.commit("ahead");
             repo.git({ "tag", "origin/main" });
         } },
        { "renamed, untracked, edited, in conflict", [](Repo& repo) {
             repo.write("old.txt", "some content that stays the same\n");
             repo.write("c.txt", "base\n");
             repo.commit("add");
             repo.git({ "checkout", "-q", "-b", "side" });
             repo.write("c.txt", "side\n");
             repo.commit("side");
             repo.git({ "checkout", "-q", "main" });
             repo.write("c.txt", "main\n");
             repo.commit("main");
             // The merge is meant to stop on c.txt, changed on both sides, and to exit non-zero,
             // so it goes through run_git. In the end there are 4 entries: the rename, c.txt,
             // untracked/ and README.
             run_git(repo.dir(), { "merge", "-q", "side" });
             repo.git({ "mv", "old.txt", "new.txt" });
             repo.write("untracked/x", "x\n");
             repo.write("README", "edited\n");
         } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        c.make(repo);
        auto expected = asked_one_by_one(repo);
        auto got = await(git::work_status(repo.dir()));
        EXPECT_EQ(got.branch, expected.branch);
        EXPECT_EQ(got.upstream, expected.upstream);
        EXPECT_EQ(got.ahead, expected.ahead);
        EXPECT_EQ(got.dirty, expected.dirty);
    }
}
