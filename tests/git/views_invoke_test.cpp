// The git views through tolk-invoke on a scratch home and real repositories:
// changes, file versions, the commit log, branches, checkout and work status.
#include "git/git.h"
#include "json/nlohmann.h"
#include "repo.h"
#include "support/invoke.h"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

namespace git = tolk::git;
namespace rt = tolk::rt;
using namespace tolk::test;
using nlohmann::json;

namespace {

// Builds one request as compact JSON. dump() without an indent escapes line feeds inside strings,
// so a path such as "old\nname.txt" still makes a single line. By default dump() throws on text
// that is not UTF-8, so arguments have to be valid UTF-8 before they get here.
std::string request(std::string const& cmd, json args)
{
    // nlohmann reads a braced list of pairs that each start with a string as an object, so this
    // gives {"args":...,"cmd":...} and not an array of arrays. The callers' nested braces rely on
    // the same rule.
    return json { { "cmd", cmd }, { "args", std::move(args) } }.dump();
}

// One reply per request, in order, parsed.
std::vector<json> call(std::vector<std::string> const& requests)
{
    // A new home for each call, so nothing one call leaves in its home can reach the next. Tests
    // that need two processes on one home use working_tree_changes instead.
    TempHome home;
    InvokeOptions options;
    options.flags.push_back("--no-startup");
    auto run = run_invoke(home, requests, options);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The run's stderr
    // is attached, which is where the reason for a missing reply would show.
    EXPECT_EQ(run.replies.size(), requests.size()) << run.err;
    std::vector<json> out;
    for (auto const& line : run.replies)
        out.push_back(json::parse(line));
    // Pads missing replies with JSON null and drops surplus ones. Callers index replies[i] by
    // request number, so a process that stopped early gives failed comparisons instead of a read
    // past the end of the vector.
    out.resize(requests.size());
    return out;
}

// Runs a process for a single request. Taking [0] is in range even if no reply came, because
// call() sizes its result to the number of requests; the caller then sees null, for which
// contains("ok") and contains("err") are both false.
json call_one(std::string const& cmd, json args)
{
    return call({ request(cmd, std::move(args)) })[0];
}

// A repository with a bare "origin" it has pushed main to, and a branch
// "feature" one commit ahead of main.
struct Pushed {
    // Must stay declared before origin: members are initialised in declaration order, and origin's
    // path is built from repo.root().
    Repo repo;
    fs::path origin;
    // Leaves main checked out with a clean tree, one commit on main and origin/main, and a second
    // one on feature alone. The expected counts below (ahead 0 or 1, logs of one or two subjects)
    // are derived from this state.
    Pushed() : origin(repo.root() / "origin.git")
    {
        run_git(repo.root(), { "init", "-q", "--bare", "-b", "main", origin.string() });
        repo.git({ "remote", "add", "origin", origin.string() });
        // Pushed before feature exists, so origin holds main only. -u records origin/main as
        // main's upstream, which work_status reports; feature gets no upstream.
        repo.git({ "push", "-q", "-u", "origin", "main" });
        repo.git({ "checkout", "-q", "-b", "feature" });
        repo.write("feature.txt", "f\n");
        repo.commit("feature work");
        // Going back to main takes feature.txt out of the working tree, which lets a test put an
        // untracked file of that name in its place.
        repo.git({ "checkout", "-q", "main" });
    }
    // The working directory as the string a request's cwd argument needs.
    std::string cwd() const { return repo.dir().string(); }
};

} // namespace

TEST(GitBranches, ListsLocalBranchesWithTheDefaultBaseAndDirtyCount)
{
    Pushed p;
    p.repo.git({ "branch", "zeta" });
    // One untracked file and no other edit, so the expected "dirty":1 shows that untracked files
    // are counted.
    p.repo.write("untracked.txt", "u\n");
    // A directory outside any repository. The command answers ok with nulls, an empty list and 0
    // for it, not err.
    auto plain = make_temp_dir("tolk-git-plain");
    auto replies = call({
        request("list_branches", { { "cwd", p.cwd() } }),
        request("list_branches", { { "cwd", plain.string() } }),
    });
    EXPECT_EQ(replies[0], json::parse(R"({"ok":{"current":"main","branches":["feature","main","zeta"],
        "defaultBase":"origin/main","dirty":1}})"));
    EXPECT_EQ(replies[1], json::parse(R"({"ok":{"current":null,"branches":[],"defaultBase":null,"dirty":0}})"));

    // HEAD now names a commit and no branch, so current has to be null while the three branches
    // (feature, main, zeta) are still listed.
    p.repo.git({ "checkout", "-q", "--detach", "HEAD" });
    auto detached = call_one("list_branches", { { "cwd", p.cwd() } });
    EXPECT_TRUE(detached["ok"]["current"].is_null());
    EXPECT_EQ(detached["ok"]["branches"].size(), 3u);
    fs::remove_all(plain);
}

TEST(GitBranches, CheckoutRefusesWhatIsNotALocalBranch)
{
    Pushed p;
    // Pushes feature under a name that has no local branch. After the fetch it exists only as
    // refs/remotes/origin/remote-only, which two of the cases ask for in different ways.
    p.repo.git({ "push", "-q", "origin", "feature:remote-only" });
    p.repo.git({ "fetch", "-q", "origin" });
    struct Case { char const* name; char const* branch; };
    // Plain git checkout would accept several of these: a remote branch's short name creates a
    // tracking branch, README restores the file, HEAD~0 detaches HEAD, and --orphan=x is read as
    // an option. The command has to refuse each one with the same message, by looking for a local
    // branch of exactly that name.
    Case const cases[] = {
        { "unknown name", "nope" },
        { "remote-tracking branch only", "origin/remote-only" },
        { "remote branch by its short name", "remote-only" },
        { "an option", "--orphan=x" },
        { "a file of the working tree", "README" },
        { "a commit id", "HEAD~0" },
        { "empty", "" },
    };
    std::vector<std::string> requests;
    for (auto const& c : cases)
        requests.push_back(request("checkout_branch", { { "cwd", p.cwd() }, { "branch", c.branch }, { "stash", true } }));
    auto replies = call(requests);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The outer parentheses are needed: commas inside braces would otherwise split the macro's
        // arguments. The whole reply is compared, so an extra key beside err fails too.
        EXPECT_EQ(replies[i], (json { { "err", std::string("no such branch: ") + cases[i].branch } }));
    }
    // Nothing ran: still on main, nothing stashed, README untouched.
    EXPECT_EQ(p.repo.git({ "rev-parse", "--abbrev-ref", "HEAD" }), "main");
    EXPECT_EQ(p.repo.git({ "stash", "list" }), "");
    // The working tree file still has its committed text, so the README case was not taken as a
    // request to restore or change a file.
    EXPECT_EQ(read_bytes(p.repo.dir() / "README"), "hello\n");
}

TEST(GitBranches, CheckoutOfTheCurrentBranchRunsNothing)
{
    Pushed p;
    // The edit makes the tree dirty, so a stash would have something to save. That the stash list
    // stays empty below shows that the check for the current branch comes before the stash.
    p.repo.write("README", "edited\n");
    auto reply = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "main" }, { "stash", true } });
    EXPECT_EQ(reply["ok"]["current"], "main");
    // The reply has the same shape as after a real switch, with the uncommitted README still
    // counted.
    EXPECT_EQ(reply["ok"]["dirty"], 1);
    EXPECT_EQ(p.repo.git({ "stash", "list" }), "");
    EXPECT_EQ(read_bytes(p.repo.dir() / "README"), "edited\n");
}

TEST(GitBranches, CheckoutWithAndWithoutStash)
{
    Pushed p;
    // feature.txt exists only on feature: an untracked one here would be
    // overwritten, so git refuses the plain checkout.
    p.repo.write("feature.txt", "mine\n");
    // With stash false git's own error text is passed on. Only its start is compared, since the
    // list of files and git's advice follow it.
    auto refused = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "feature" }, { "stash", false } });
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_TRUE(refused["err"].get<std::string>().starts_with(
        "error: The following untracked working tree files would be overwritten by checkout:"))
        << refused;
    EXPECT_EQ(p.repo.git({ "rev-parse", "--abbrev-ref", "HEAD" }), "main");

    // The obstacle is an untracked file, which a plain git stash leaves where it is. The switch
    // can only succeed if untracked files are stashed as well, and dirty is 0 afterwards because
    // the tree then matches feature.
    auto stashed = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "feature" }, { "stash", true } });
    EXPECT_EQ(stashed, json::parse(R"({"ok":{"current":"feature","branches":["feature","main"],
        "defaultBase":"origin/main","dirty":0}})"));
    // %gs prints the stash entry's message. git itself puts "On main: " in front, naming the
    // branch the stash was made on; the rest is the message the command passes.
    EXPECT_EQ(p.repo.git({ "stash", "list", "--format=%gs" }), "On main: tolk: switching to feature");
    // The branch's committed "f\n" and not the user's "mine\n", which now lives in the stash
    // entry.
    EXPECT_EQ(read_bytes(p.repo.dir() / "feature.txt"), "f\n");

    // A clean tree: the stash command still runs (and saves nothing).
    auto clean = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "main" }, { "stash", true } });
    EXPECT_EQ(clean["ok"]["current"], "main");
    // Still the single entry from the switch before: stashing a clean tree adds none and is not
    // treated as a failure.
    EXPECT_EQ(p.repo.git({ "stash", "list", "--format=%gs" }), "On main: tolk: switching to feature");

    // Stashed, then refused: the branch is checked out in another worktree.
    // The answer says where the edits went; with nothing stashed it does not.
    p.repo.git({ "worktree", "add", "-q", (p.repo.root() / "elsewhere").string(), "feature" });
    // Makes the tree dirty again, so this time the stash does save an entry before git refuses the
    // switch. The same message then appears twice in the list, once from each switch to feature.
    p.repo.write("README", "edited\n");
    auto failed = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "feature" }, { "stash", true } });
    ASSERT_TRUE(failed.contains("err")) << failed;
    auto text = failed["err"].get<std::string>();
    EXPECT_NE(text.find("is already checked out at"), std::string::npos) << text;
    // The stash is not undone when the checkout fails, so the error has to tell the user the
    // entry's name and how to get the edits back.
    EXPECT_TRUE(text.ends_with("\nYour changes were stashed as 'tolk: switching to feature'; git stash pop brings them back.")) << text;
    EXPECT_EQ(p.repo.git({ "stash", "list", "--format=%gs" }), "On main: tolk: switching to feature\nOn main: tolk: switching to feature");
    // The failed attempt before left the edits in the stash and the tree clean. The same request
    // now stashes nothing, and its error must not claim that it did.
    auto nothing = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "feature" }, { "stash", true } });
    ASSERT_TRUE(nothing.contains("err")) << nothing;
    EXPECT_EQ(nothing["err"].get<std::string>().find("stashed"), std::string::npos) << nothing;
}

// git's stash fails without a word while another git process holds the
// index lock; the answer says so in git's own line.
TEST(GitBranches, AStashThatCannotLockTheIndexSaysWhy)
{
    Pushed p;
    p.repo.write("README", "edited\n");
    // git takes the lock by creating this file and fails if it already exists, so an empty file is
    // enough to act as another process holding it.
    write_file(p.repo.dir() / ".git" / "index.lock", "");
    auto reply = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "feature" }, { "stash", true } });
    ASSERT_TRUE(reply.contains("err")) << reply;
    auto text = reply["err"].get<std::string>();
    EXPECT_TRUE(text.starts_with("git stash failed: fatal: Unable to create '")) << text;
    // The message is checked at its two ends because the path between them depends on the scratch
    // directory of the run.
    EXPECT_TRUE(text.ends_with("/.git/index.lock': File exists.")) << text;
    // A failed stash has to end the command before the checkout. Going on would switch branches
    // with the edits neither saved nor expected there.
    EXPECT_EQ(p.repo.git({ "rev-parse", "--abbrev-ref", "HEAD" }), "main");
    EXPECT_EQ(read_bytes(p.repo.dir() / "README"), "edited\n");
}

// Branch names that git's short forms misread: one a tag shares (short
// names it "heads/v2"), and "HEAD" itself (abbrev-ref of HEAD fails beside
// it). Each lists, reads as current, checks out and counts as a branch.
TEST(GitBranches, NamesSharedWithATagOrWithHead)
{
    struct Case { char const* name; char const* branch; bool tag; };
    Case const cases[] = {
        { "a tag of the same name", "v2", true },
        { "a branch named HEAD", "HEAD", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new repository for each case, since the checkout and the extra branch or tag would
        // otherwise carry over into the next one.
        Pushed p;
        auto feature = p.repo.git({ "rev-parse", "feature" });
        // update-ref writes the full ref name directly. git branch refuses to create a branch
        // called HEAD, so the second case could not be set up that way.
        p.repo.git({ "update-ref", std::string("refs/heads/") + c.branch, feature });
        // The tag points at main while the branch points at feature's commit, so a misread name
        // gives different numbers: taken as the tag, v2 would be 0 commits ahead of the base and
        // log one commit, instead of 1 and two.
        if (c.tag)
            p.repo.git({ "tag", c.branch, "main" });
        auto cwd = p.cwd();
        // The order matters: the list and the first log are taken on main, then the checkout
        // switches, and the last two requests read the state it left.
        auto replies = call({
            request("list_branches", { { "cwd", cwd } }),
            request("log_commits", { { "cwd", cwd }, { "limit", 5 }, { "skip", 0 } }),
            request("checkout_branch", { { "cwd", cwd }, { "branch", c.branch }, { "stash", false } }),
            request("work_status", { { "cwd", cwd } }),
            request("log_commits", { { "cwd", cwd }, { "limit", 5 }, { "skip", 0 } }),
        });
        std::vector<std::string> branches { c.branch, "feature", "main" };
        // Byte order, as the reply lists them: "HEAD" goes before "feature" because capitals sort
        // first, while "v2" goes after "main".
        std::sort(branches.begin(), branches.end());
        EXPECT_EQ(replies[0], (json { { "ok", { { "current", "main" }, { "branches", branches },
                                              { "defaultBase", "origin/main" }, { "dirty", 0 } } } }));
        // main has the single commit "first". With a branch named HEAD at feature's commit, a log
        // that resolved the name to that branch would show two commits here.
        ASSERT_EQ(replies[1]["ok"].size(), 1u) << replies[1];
        EXPECT_EQ(replies[1]["ok"][0]["subject"], "first");
        EXPECT_EQ(replies[2], (json { { "ok", { { "current", c.branch }, { "branches", branches },
                                              { "defaultBase", "origin/main" }, { "dirty", 0 } } } }));
        // symbolic-ref gives the full ref, which shows that the branch was checked out and not a
        // detached commit of the same id.
        EXPECT_EQ(p.repo.git({ "symbolic-ref", "HEAD" }), std::string("refs/heads/") + c.branch);
        EXPECT_EQ(replies[3]["ok"]["branch"], c.branch) << replies[3];
        EXPECT_EQ(replies[3]["ok"]["aheadOfBase"], 1) << replies[3];
        ASSERT_EQ(replies[4]["ok"].size(), 2u) << replies[4];
        EXPECT_EQ(replies[4]["ok"][0]["subject"], "feature work");
    }
}

TEST(GitWorkStatus, BranchUpstreamAndBase)
{
    Pushed p;
    // One commit that is not pushed and, two lines on, one untracked file: these give the 1 for
    // ahead, for aheadOfBase and for dirty in the first reply.
    p.repo.write("README", "more\n");
    p.repo.commit("ahead of origin");
    p.repo.write("new.txt", "n\n");
    auto plain = make_temp_dir("tolk-git-plain");
    // A repository without a remote. It has a current branch but nothing to measure against, so
    // upstream, defaultBranch and aheadOfBase are null while ahead is 0.
    Repo lonely;
    auto replies = call({
        request("work_status", { { "cwd", p.cwd() } }),
        request("work_status", { { "cwd", plain.string() } }),
        request("work_status", { { "cwd", lonely.dir().string() } }),
    });
    // defaultBranch is the short "main" here, whereas list_branches gives its defaultBase as
    // "origin/main". The two replies are not interchangeable.
    EXPECT_EQ(replies[0], json::parse(R"({"ok":{"dirty":1,"branch":"main","upstream":"origin/main","ahead":1,
        "defaultBranch":"main","aheadOfBase":1}})"));
    EXPECT_EQ(replies[1], json::parse(R"({"ok":{"dirty":0,"branch":null,"upstream":null,"ahead":0,
        "defaultBranch":null,"aheadOfBase":null}})"));
    EXPECT_EQ(replies[2], json::parse(R"({"ok":{"dirty":0,"branch":"main","upstream":null,"ahead":0,
        "defaultBranch":null,"aheadOfBase":null}})"));

    // A detached HEAD and a branch without upstream still get the base.
    p.repo.git({ "checkout", "-q", "--detach", "feature" });
    auto detached = call_one("work_status", { { "cwd", p.cwd() } });
    // new.txt is untracked and survives the switch, so dirty stays 1. Without a branch there is no
    // upstream and ahead is 0, but feature's commit is still one past origin/main, so aheadOfBase
    // is 1.
    EXPECT_EQ(detached, json::parse(R"({"ok":{"dirty":1,"branch":null,"upstream":null,"ahead":0,
        "defaultBranch":"main","aheadOfBase":1}})"));
    fs::remove_all(plain);
}

namespace {

// Dates a file back by a number of seconds, so the larger the number the older the file. It has to
// run after the last write to that file, because writing sets the time to now again.
void set_mtime(fs::path const& file, int seconds_ago)
{
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// The id of a revision's top tree. changes_since and file_change are given trees here, not
// commits; the ^{tree} suffix makes git follow a commit to its tree.
std::string tree_of(Repo const& repo, std::string const& rev)
{
    return repo.git({ "rev-parse", rev + "^{tree}" });
}

} // namespace

TEST(GitChanges, WorkingTreeFromASubdirectoryNewestFirst)
{
    Repo repo;
    std::string para;
    for (int i = 0; i < 40; ++i)
        para += "line " + std::to_string(i) + " of a file that is long enough to be matched as a rename\n";
    repo.write("a.txt", para);
    // The length is passed because the text starts with a NUL byte, which would end a plain C
    // string at once. That NUL is also what makes git take the file as binary.
    repo.write("bin.dat", std::string("\x00\x01\x02png", 6));
    repo.write("sub/x.txt", "x\n");
    repo.write("zz-gone.txt", "bye\n");
    repo.commit("base");
    auto base = tree_of(repo, "HEAD");

    fs::rename(repo.dir() / "a.txt", repo.dir() / "renamed.txt");
    repo.write("bin.dat", std::string("\x00\x09\x02png", 6));
    repo.write("sub/x.txt", "x\ny\n");
    repo.write("new.txt", "n\n");
    fs::remove(repo.dir() / "zz-gone.txt");
    // Newest first is the reverse of path order here, so an order that
    // read no times (all at the epoch) would show.
    set_mtime(repo.dir() / "sub/x.txt", 10);
    set_mtime(repo.dir() / "renamed.txt", 20);
    set_mtime(repo.dir() / "new.txt", 30);
    set_mtime(repo.dir() / "bin.dat", 40);

    // Asked from sub, but the paths that come back are relative to the top of the repository and
    // include files outside sub.
    auto reply = call_one("changes_since", { { "cwd", (repo.dir() / "sub").string() }, { "baseline", base } });
    ASSERT_TRUE(reply.contains("ok")) << reply;
    auto const& set = reply["ok"];
    EXPECT_EQ(set["base"], base);
    // No head was given, so the reply names the one it made: the id of a tree object written from
    // the working tree. It is stored in the repository, which is why it can be passed back as head
    // below.
    auto head = set["head"].get<std::string>();
    EXPECT_EQ(repo.git({ "cat-file", "-t", head }), "tree");
    EXPECT_EQ(set["files"], json::parse(R"([
        {"path":"sub/x.txt","oldPath":null,"status":"modified","added":1,"removed":0,"binary":false},
        {"path":"renamed.txt","oldPath":"a.txt","status":"renamed","added":0,"removed":0,"binary":false},
        {"path":"new.txt","oldPath":null,"status":"added","added":1,"removed":0,"binary":false},
        {"path":"bin.dat","oldPath":null,"status":"modified","added":0,"removed":0,"binary":true},
        {"path":"zz-gone.txt","oldPath":null,"status":"deleted","added":0,"removed":1,"binary":false}])"));
    // The sum of the rows: 1 for sub/x.txt and 1 for new.txt. The rename and the binary file add
    // 0. The single removed line is that of zz-gone.txt, which has no time of its own and comes
    // last.
    EXPECT_EQ(set["added"], 2);
    EXPECT_EQ(set["removed"], 1);
    // The user's index is untouched by the snapshot.
    EXPECT_EQ(repo.git({ "diff", "--cached", "--name-only" }), "");

    // The same two trees named by id keep git's order (by path).
    auto given = call_one("changes_since", { { "cwd", repo.dir().string() }, { "baseline", base }, { "head", head } });
    std::vector<std::string> paths;
    for (auto const& f : given["ok"]["files"])
        paths.push_back(f["path"]);
    EXPECT_EQ(paths, (std::vector<std::string> { "bin.dat", "new.txt", "renamed.txt", "sub/x.txt", "zz-gone.txt" }));
}

// A list long enough that its times are read in halves at once, with a
// rename and a new file among them: newest first by each file's own time,
// and every path, status and count as git's own diff of the two trees.
TEST(GitChanges, ManyFilesNewestFirstWithGitsOwnCounts)
{
    Repo repo;
    constexpr int FILES = 700;
    // Spreads the files over seven directories by number, so that path order differs from number
    // order: 0 gives d0/f0.txt and 389 gives d4/f389.txt.
    auto name = [](int i) { return "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"; };
    std::string para;
    for (int i = 0; i < 40; ++i)
        para += "line " + std::to_string(i) + " of a file long enough to be matched as a rename\n";
    for (int i = 0; i < FILES; ++i)
        repo.write(name(i), i == 0 ? para : "file " + std::to_string(i) + "\n");
    repo.commit("base");
    auto base = tree_of(repo, "HEAD");
    fs::rename(repo.dir() / name(0), repo.dir() / "moved.txt");
    repo.write("new.txt", "n\n");
    // Starts at 1 because file 0 was renamed. Each file keeps its first line and gains one more of
    // 0, 1 or 2 plus signs, for example "+" for file 1 and an empty line for file 3, so each
    // counts as 1 added and 0 removed.
    for (int i = 1; i < FILES; ++i)
        repo.write(name(i), "file " + std::to_string(i) + "\n" + std::string(std::size_t(i % 3), '+') + "\n");
    // Every time distinct, in an order unlike the paths'.
    std::map<int, std::string> by_age;
    // Sets the time and records the path under it. The map sorts by seconds ago, so walking it
    // gives the expected order, newest first. Two files of the same age would overwrite each other
    // there, so ages have to be distinct.
    auto age = [&](std::string const& path, int seconds) {
        set_mtime(repo.dir() / path, seconds);
        by_age[seconds] = path;
    };
    age("moved.txt", 5000);
    age("new.txt", 1);
    // 389 and 700 share no factor, so i * 389 % 700 takes each value from 1 to 699 once, giving
    // ages 3 to 701: file 1 gets 391, file 2 gets 80, file 9 gets 3. None meets new.txt's 1 or
    // moved.txt's 5000.
    for (int i = 1; i < FILES; ++i)
        age(name(i), 2 + (i * 389) % FILES);

    auto reply = call_one("changes_since", { { "cwd", repo.dir().string() }, { "baseline", base } });
    // Only the first 300 characters of the reply are printed, as it may hold 701 rows.
    ASSERT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 300);
    auto const& files = reply["ok"]["files"];
    std::vector<std::string> order;
    for (auto const& f : files)
        order.push_back(f["path"]);
    std::vector<std::string> newest_first;
    for (auto const& [seconds, path] : by_age)
        newest_first.push_back(path);
    EXPECT_EQ(order, newest_first);

    // git's own statuses and counts of the same two trees.
    auto head = reply["ok"]["head"].get<std::string>();
    std::map<std::string, std::string> gits;
    // Each numstat line is added, removed and path with tabs between. Splitting at the last tab
    // gives the path as key and "added\tremoved" as value, the same form that is built from the
    // reply's rows below. -M makes git pair the rename.
    std::istringstream numstat(repo.git({ "diff", "-M", "--numstat", base, head }));
    for (std::string line; std::getline(numstat, line);)
        gits[line.substr(line.rfind('\t') + 1)] = line.substr(0, line.rfind('\t'));
    std::map<std::string, std::string> ours;
    for (auto const& f : files) {
        std::string path = f["path"];
        // git's numstat names a rename "d0/f0.txt => moved.txt".
        if (!f["oldPath"].is_null())
            path = f["oldPath"].get<std::string>() + " => " + path;
        ours[path] = std::to_string(f["added"].get<int>()) + "\t" + std::to_string(f["removed"].get<int>());
    }
    EXPECT_EQ(ours, gits);
    // new.txt is 1 second old and moved.txt 5000, so they must be the two ends of the list.
    EXPECT_EQ(files[0]["status"], "added");
    EXPECT_EQ(files.back()["status"], "renamed");
}

TEST(GitChanges, IdsRootCommitAndCollectedSnapshots)
{
    Repo repo;
    auto root_tree = tree_of(repo, "HEAD");
    auto cwd = repo.dir().string();
    // The three escapes are the UTF-8 bytes of a long dash. The space after \x94 ends the last
    // escape.
    std::string const gone = "this turn's snapshot is no longer in the repository \xE2\x80\x94 git has since collected it";
    struct Case { char const* name; json args; json answer; };
    // The id checks run before git is asked: 65 characters, an empty text, a letter past f or a
    // leading dash are invalid, and the baseline is judged before the head. An id that passes but
    // names no object gives the "collected" answer instead, as "abc" and forty times "a" do.
    Case const cases[] = {
        { "baseline of 65 characters", { { "baseline", std::string(65, 'a') } }, { { "err", "invalid baseline id" } } },
        { "empty baseline", { { "baseline", "" } }, { { "err", "invalid baseline id" } } },
        { "baseline with g", { { "baseline", "abcg" } }, { { "err", "invalid baseline id" } } },
        { "baseline as an option", { { "baseline", "--output=x" } }, { { "err", "invalid baseline id" } } },
        { "empty head", { { "baseline", root_tree }, { "head", "" } }, { { "err", "invalid head id" } } },
        { "both bad: baseline first", { { "baseline", "x" }, { "head", "y" } }, { { "err", "invalid baseline id" } } },
        { "a baseline git collected", { { "baseline", std::string(40, 'a') }, { "head", root_tree } }, { { "err", gone } } },
        { "a baseline git collected, to the working tree", { { "baseline", std::string(40, 'a') } }, { { "err", gone } } },
        { "a head git collected", { { "baseline", root_tree }, { "head", std::string(40, 'b') } }, { { "err", gone } } },
        { "three characters are accepted", { { "baseline", "abc" }, { "head", root_tree } }, { { "err", gone } } },
        { "same tree twice", { { "baseline", root_tree }, { "head", root_tree } },
            { { "ok", { { "base", root_tree }, { "head", root_tree }, { "files", json::array() }, { "added", 0 }, { "removed", 0 } } } } },
        { "from the empty tree to the root commit", { { "baseline", std::string(git::EMPTY_TREE) }, { "head", root_tree } },
            { { "ok", { { "base", std::string(git::EMPTY_TREE) }, { "head", root_tree },
                { "files", json::parse(R"([{"path":"README","oldPath":null,"status":"added","added":1,"removed":0,"binary":false}])") },
                { "added", 1 }, { "removed", 0 } } } } },
    };
    std::vector<std::string> requests;
    for (auto const& c : cases) {
        // A copy, because the table is const; the repository's path is added here so that the rows
        // only hold what differs between them.
        auto args = c.args;
        args["cwd"] = cwd;
        requests.push_back(request("changes_since", args));
    }
    auto replies = call(requests);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(replies[i], cases[i].answer);
    }
}

TEST(GitFileChange, BothVersionsAndTheSizeLimit)
{
    Repo repo;
    // Text of exactly the allowed size. at-limit.txt has it in the base and one byte more in the
    // head, so one file tests both sides of the limit.
    std::string const limit(git::MAX_VERSION_BYTES, 'a');
    repo.write("text.txt", "old\n");
    repo.write("old-name.txt", "moved\n");
    repo.write("gone.txt", "bye\n");
    // The length keeps the closing NUL in the content; without it the string would be two bytes
    // long.
    repo.write("bin.dat", std::string("\xff\xfe\x00", 3));
    repo.write("at-limit.txt", limit);
    repo.write("over-limit.txt", "small before\n");
    repo.commit("base");
    auto base = tree_of(repo, "HEAD");
    repo.write("text.txt", "new\n");
    fs::rename(repo.dir() / "old-name.txt", repo.dir() / "new-name.txt");
    fs::remove(repo.dir() / "gone.txt");
    repo.write("added.txt", "hi\n");
    repo.write("bin.dat", "now text\n");
    repo.write("at-limit.txt", limit + "\n"); // one byte over
    repo.write("over-limit.txt", limit + "b");
    repo.commit("head");
    auto head = tree_of(repo, "HEAD");
    auto plain = make_temp_dir("tolk-git-plain");

    struct Case { char const* name; json args; json answer; };
    // Builds the ok answer of file_change. nullptr becomes JSON null, which stands for a side that
    // is absent or cannot be shown.
    auto versions = [](json old_text, json new_text, json unreadable) {
        return json { { "ok", { { "oldText", old_text }, { "newText", new_text }, { "unreadable", unreadable } } } };
    };
    // A side that cannot be shown does not hide the other: bin.dat gives null for its old version,
    // the new text, and "binary" as the reason. An absent side is null as well but leaves
    // unreadable null, which is how the two are told apart.
    Case const cases[] = {
        { "modified text", { { "path", "text.txt" } }, versions("old\n", "new\n", nullptr) },
        { "added", { { "path", "added.txt" } }, versions(nullptr, "hi\n", nullptr) },
        { "deleted", { { "path", "gone.txt" } }, versions("bye\n", nullptr, nullptr) },
        { "renamed, old path given", { { "path", "new-name.txt" }, { "oldPath", "old-name.txt" } }, versions("moved\n", "moved\n", nullptr) },
        { "binary before, text after", { { "path", "bin.dat" } }, versions(nullptr, "now text\n", "binary") },
        { "exactly 1 MiB, then one byte more", { { "path", "at-limit.txt" } }, versions(limit, nullptr, "too_large") },
        { "small, then one byte over 1 MiB", { { "path", "over-limit.txt" } }, versions("small before\n", nullptr, "too_large") },
        { "seven-character ids", { { "base", base.substr(0, 7) }, { "head", head.substr(0, 7) }, { "path", "text.txt" } },
            versions("old\n", "new\n", nullptr) },
        { "base of 65 characters", { { "base", std::string(65, 'a') }, { "path", "text.txt" } }, { { "err", "invalid tree id" } } },
        { "head not hexadecimal", { { "head", "HEAD" }, { "path", "text.txt" } }, { { "err", "invalid tree id" } } },
        { "a path with a NUL byte", { { "path", std::string("text.txt\0added.txt", 18) } },
            { { "err", "invalid args `path` for command `file_change`: path must not contain a NUL byte" } } },
        { "not a repository", { { "cwd", plain.string() }, { "path", "text.txt" } }, versions(nullptr, nullptr, nullptr) },
    };
    std::vector<std::string> requests;
    for (auto const& c : cases) {
        json args = { { "cwd", repo.dir().string() }, { "base", base }, { "head", head } };
        // The row's arguments replace the defaults of the same name, so a row can swap the
        // repository, base or head; the row with head "HEAD" overrides the real tree id that way.
        args.update(c.args);
        requests.push_back(request("file_change", args));
    }
    auto replies = call(requests);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(replies[i], cases[i].answer);
    }
    fs::remove_all(plain);
}

// A line feed in a path, with one side absent: cat-file must never echo the
// name back, or its "missing" line splits there and both sides read absent.
TEST(GitFileChange, PathsWithALineFeedWhenOneSideIsAbsent)
{
    Repo repo;
    std::string const gone = "old\nname.txt";
    std::string const moved_from = "from\nhere.txt";
    repo.write(gone, "bye\n");
    repo.write(moved_from, "moved\n");
    // The directory's own name ends in a line feed. The path "dir\n" then names a tree and not a
    // file, so both sides are null, while the file inside reads the same in both trees.
    repo.write("dir\n/inner.txt", "kept\n");
    repo.commit("base");
    auto base = tree_of(repo, "HEAD");
    fs::remove(repo.dir() / gone);
    fs::rename(repo.dir() / moved_from, repo.dir() / "to\nthere.txt");
    repo.write("new\nname.txt", "hi\n");
    repo.commit("head");
    auto head = tree_of(repo, "HEAD");

    struct Case { char const* name; json args; json answer; };
    auto versions = [](json old_text, json new_text) {
        return json { { "ok", { { "oldText", old_text }, { "newText", new_text }, { "unreadable", nullptr } } } };
    };
    // Each row has a line feed in its path. The one-sided rows would fail in different ways if the
    // two answers were mixed up: the added file must keep its new text and the deleted one its old
    // text.
    Case const cases[] = {
        { "added", { { "path", "new\nname.txt" } }, versions(nullptr, "hi\n") },
        { "deleted", { { "path", gone } }, versions("bye\n", nullptr) },
        { "renamed", { { "path", "to\nthere.txt" }, { "oldPath", moved_from } }, versions("moved\n", "moved\n") },
        { "a directory is no file", { { "path", "dir\n" } }, versions(nullptr, nullptr) },
        { "inside a directory", { { "path", "dir\n/inner.txt" } }, versions("kept\n", "kept\n") },
    };
    std::vector<std::string> requests;
    for (auto const& c : cases) {
        json args = { { "cwd", repo.dir().string() }, { "base", base }, { "head", head } };
        args.update(c.args);
        requests.push_back(request("file_change", args));
    }
    auto replies = call(requests);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(replies[i], cases[i].answer);
    }
}

// Rows of the change list whose diff git shows but a blob lookup by the
// listed name missed: a name that is not UTF-8 (the list carries it with
// U+FFFD, as every text the front end reads) and a submodule (a commit, no
// blob: its versions read as git's own "Subproject commit" lines).
TEST(GitFileChange, ANameThatIsNotUtf8AndASubmoduleShowBothVersions)
{
    Repo repo;
    // One Latin-1 byte for the accented letter, which is not valid UTF-8 by itself. Such a name
    // cannot go into a request, since dump() would throw on it.
    std::string const latin1 = "caf\xe9.txt";
    repo.write(latin1, "one\n");
    repo.git({ "add", "--", latin1 });
    auto from = repo.git({ "rev-parse", "HEAD" });
    // Mode 160000 is git's mode for a submodule entry. Writing it straight into the index with a
    // commit id avoids having to set up a second repository; no directory lib exists in the
    // working tree.
    repo.git({ "update-index", "--add", "--cacheinfo", "160000," + from + ",lib" });
    // Commits only what was staged by name. Staging the whole working tree would record lib as
    // deleted, because nothing is there on disk.
    repo.git({ "commit", "-q", "-m", "base" });
    auto base = tree_of(repo, "HEAD");
    // The base commit's own id becomes the submodule's new target. It differs from the first one,
    // so the entry counts as changed between the two trees.
    auto to = repo.git({ "rev-parse", "HEAD" });
    repo.write(latin1, "two\n");
    repo.git({ "add", "--", latin1 });
    repo.git({ "update-index", "--cacheinfo", "160000," + to + ",lib" });
    repo.git({ "commit", "-q", "-m", "head" });
    auto head = tree_of(repo, "HEAD");

    auto listed = call_one("changes_since", { { "cwd", repo.dir().string() }, { "baseline", base }, { "head", head } });
    std::vector<std::string> paths;
    for (auto const& f : listed["ok"]["files"])
        paths.push_back(f["path"]);
    // The three bytes after "caf" are U+FFFD in UTF-8, put in place of the Latin-1 byte. ASSERT,
    // because the loop below uses the position in this list to index the two fixed answers.
    ASSERT_EQ(paths, (std::vector<std::string> { "caf\xef\xbf\xbd.txt", "lib" })) << listed;

    auto versions = [](json old_text, json new_text) {
        return json { { "ok", { { "oldText", old_text }, { "newText", new_text }, { "unreadable", nullptr } } } };
    };
    json const answers[] = { versions("one\n", "two\n"),
        versions("Subproject commit " + from + "\n", "Subproject commit " + to + "\n") };
    std::vector<std::string> requests;
    // Asks with the names exactly as the list gave them, the way a front end has to. file_change
    // must find the real file from the name with the replaced character.
    for (auto const& path : paths)
        requests.push_back(request("file_change", { { "cwd", repo.dir().string() }, { "base", base }, { "head", head }, { "path", path } }));
    auto replies = call(requests);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(replies[i], answers[i]);
    }
}

// A file's name is whatever was committed: names that git's pathspecs read
// as magic (":x" from the top, ":(glob)*" every file, ":(exclude)x" all
// but one) or that look like options must still name that file alone, in
// the change list and in both of its versions.
TEST(GitFileChange, NamesThatReadAsPathspecMagicOrOptions)
{
    struct Case { char const* name; std::string path; };
    Case const cases[] = {
        { "a leading colon", ":x" },
        { "glob magic", ":(glob)*" },
        { "exclude magic", ":(exclude)x" },
        { "a leading dash", "-x" },
        { "a line feed", "line\nfeed" },
        { "a star", "*" },
    };
    Repo repo;
    // One more file, so a name read as a pattern has others to match.
    repo.write("x", "plain x\n");
    // Each file's text holds its case's name, so if a path is read as a pattern and another file's
    // content comes back, the comparison shows it.
    for (auto const& c : cases)
        repo.write(c.path, std::string("old ") + c.name + "\n");
    repo.commit("base");
    auto base = tree_of(repo, "HEAD");
    for (auto const& c : cases)
        repo.write(c.path, std::string("new ") + c.name + "\n");
    repo.commit("head");
    auto head = tree_of(repo, "HEAD");

    // The change list is request 0, so the answer for case i is at replies[i + 1].
    std::vector<std::string> requests { request("changes_since", { { "cwd", repo.dir().string() }, { "baseline", base }, { "head", head } }) };
    for (auto const& c : cases)
        requests.push_back(request("file_change", { { "cwd", repo.dir().string() }, { "base", base }, { "head", head }, { "path", c.path } }));
    auto replies = call(requests);
    std::vector<std::string> listed;
    for (auto const& f : replies[0]["ok"]["files"])
        listed.push_back(f["path"]);
    std::vector<std::string> expected;
    for (auto const& c : cases)
        expected.push_back(c.path);
    // Sorted by bytes, which is the order git lists paths in when both trees are given: "*", "-x",
    // then the three names with a colon, then "line\nfeed". The unchanged file x must not be among
    // them.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected) << replies[0];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(replies[i + 1], (json { { "ok", { { "oldText", std::string("old ") + cases[i].name + "\n" },
            { "newText", std::string("new ") + cases[i].name + "\n" }, { "unreadable", nullptr } } } }));
    }
}

namespace {

// Commits written by one git fast-import run: far quicker than a commit
// process each, and it keeps author names exactly as given.
void import_commits(Repo const& repo, std::string const& branch, int count, std::string const& from = {})
{
    // Collects the whole fast-import stream in memory first. The commits name no files, so each
    // keeps its parent's tree, and an index and working tree that matched the old tip still match
    // the new one.
    std::string stream;
    for (int i = 1; i <= count; ++i) {
        std::string message = "commit " + std::to_string(i) + "\n";
        stream += "commit refs/heads/" + branch + "\n";
        // Each commit is one second later than the one before, so the newest-first order of the
        // log is fixed and does not depend on how fast the import ran.
        stream += "author A <a@example.com> " + std::to_string(1700000000 + i) + " +0000\n";
        stream += "committer A <a@example.com> " + std::to_string(1700000000 + i) + " +0000\n";
        // fast-import reads exactly this many bytes as the message, so the size has to be taken
        // after the line feed was added.
        stream += "data " + std::to_string(message.size()) + "\n" + message;
        // Only the first commit names its parent. Later ones on the same branch in one stream take
        // the branch's latest commit as parent without being told.
        if (i == 1 && !from.empty())
            stream += "from " + from + "\n";
        stream += "\n";
    }
    rt::proc::Options options;
    options.program = "/usr/bin/git";
    options.args = { "fast-import", "--quiet" };
    options.cwd = repo.dir().string();
    // The commit stream is fed through standard input, so it has to be a pipe.
    options.stdin_mode = rt::proc::Stdio::Pipe;
    auto out = rt::block_on(rt::proc::output(std::move(options), std::move(stream)));
    // ASSERT leaves only this helper, not the test that called it: after a failed import the
    // caller goes on and fails on its own checks as well.
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().chain());
}

} // namespace

TEST(GitLog, PagesClampsAndFields)
{
    Repo repo;
    auto root = repo.git({ "rev-parse", "HEAD" });
    repo.git({ "commit", "-q", "--allow-empty", "-m", "subject line", "-m", "body text\n\n\n" });
    // The branch now has 212 commits: "first", "subject line" and then "commit 1" to "commit 210".
    // The skips and subjects below count from that.
    import_commits(repo, "main", 210, repo.git({ "rev-parse", "HEAD" }));
    auto cwd = repo.dir().string();
    Repo fresh(false);
    auto replies = call({
        request("log_commits", { { "cwd", cwd }, { "limit", 0 }, { "skip", 0 } }),
        request("log_commits", { { "cwd", cwd }, { "limit", 500 }, { "skip", 0 } }),
        request("log_commits", { { "cwd", cwd }, { "limit", 2 }, { "skip", 1 } }),
        request("log_commits", { { "cwd", cwd }, { "limit", 5 }, { "skip", 210 } }),
        request("log_commits", { { "cwd", fresh.dir().string() }, { "limit", 5 }, { "skip", 0 } }),
        request("log_commits", { { "cwd", cwd }, { "limit", -1 }, { "skip", 0 } }),
    });
    // A limit of 0 is raised to 1 and not taken as "none" or "no limit". One of 500 is cut to the
    // largest page two lines on, while the negative one in the last request is an error.
    ASSERT_EQ(replies[0]["ok"].size(), 1u);
    EXPECT_EQ(replies[0]["ok"][0]["subject"], "commit 210");
    EXPECT_EQ(replies[1]["ok"].size(), git::MAX_LOG_PAGE);
    ASSERT_EQ(replies[2]["ok"].size(), 2u);
    // Skipping 1 passes "commit 210". The parent of each row is the sha of the next, so pages can
    // be joined without a gap.
    EXPECT_EQ(replies[2]["ok"][0]["subject"], "commit 209");
    EXPECT_EQ(replies[2]["ok"][0]["parent"], replies[2]["ok"][1]["sha"]);
    // After skipping 210 of the 212 commits only two are left, so a page with a limit of 5 is
    // short and no error.
    ASSERT_EQ(replies[3]["ok"].size(), 2u);
    auto const& with_body = replies[3]["ok"][0];
    EXPECT_EQ(with_body["subject"], "subject line");
    // The message was given with line feeds at its end; the body comes back without them.
    EXPECT_EQ(with_body["body"], "body text");
    EXPECT_EQ(with_body["parent"], root);
    EXPECT_EQ(with_body["author"], "Test");
    EXPECT_EQ(with_body["authorEmail"], "test@example.com");
    auto const& first = replies[3]["ok"][1];
    // The time is copied from the reply itself, as it depends on when the test ran. The other
    // fields are fixed, and comparing whole objects also catches a field added or missing. A root
    // commit's parent is null and an absent body is an empty string.
    EXPECT_EQ(first, (json { { "sha", root }, { "parent", nullptr }, { "subject", "first" }, { "body", "" }, { "author", "Test" },
                         { "authorEmail", "test@example.com" }, { "authoredAt", first["authoredAt"] } }));
    EXPECT_EQ(replies[4], json::parse(R"({"ok":[]})"));
    EXPECT_TRUE(replies[5].contains("err")) << replies[5];
}

// 2026-12: fields were split at 0x1F, so an author or a subject holding it
// shifted every field after it.
TEST(GitLog, AnyByteGitKeepsInANameOrASubjectStaysInItsField)
{
    Repo repo;
    // The literal is split after \x1f because a hex escape takes as many hex digits as follow, and
    // B and e are hex digits. Joined into one literal it would not be the byte 0x1F any more.
    std::string const author = "Ann\x1f" "Bee\tC";
    std::string const subject = "sub\x1fject \x1f with\ttab";
    // The name and email are set for this one command with -c, so the repository's own settings
    // still apply to the first commit.
    repo.git({ "-c", "user.name=" + author, "-c", "user.email=a\x1f@example.com", "commit", "-q", "--allow-empty", "-m",
        subject, "-m", "body\x1fline\nsecond" });
    auto replies = call({ request("log_commits", { { "cwd", repo.dir().string() }, { "limit", 5 }, { "skip", 0 } }) });
    ASSERT_EQ(replies[0]["ok"].size(), 2u) << replies[0];
    auto const& top = replies[0]["ok"][0];
    EXPECT_EQ(top["author"], author);
    EXPECT_EQ(top["authorEmail"], "a\x1f@example.com");
    EXPECT_EQ(top["subject"], subject);
    EXPECT_EQ(top["body"], "body\x1fline\nsecond");
    EXPECT_EQ(top["parent"], replies[0]["ok"][1]["sha"]);
    EXPECT_EQ(replies[0]["ok"][1]["subject"], "first");
}

TEST(GitLog, BranchCommitsSinceTheForkPoint)
{
    Pushed p;
    auto cwd = p.cwd();
    // Moves main past the point where feature left it, so the log has to stop at the fork point.
    // This commit must not appear in feature's list.
    p.repo.write("main.txt", "m\n");
    p.repo.commit("main moves on");
    p.repo.git({ "checkout", "-q", "feature" });
    p.repo.write("feature2.txt", "f2\n");
    p.repo.commit("more feature work");
    auto on_feature = call_one("log_branch_commits", { { "cwd", cwd }, { "limit", 50 }, { "skip", 0 } });
    std::vector<std::string> subjects;
    for (auto const& c : on_feature["ok"])
        subjects.push_back(c["subject"]);
    EXPECT_EQ(subjects, (std::vector<std::string> { "more feature work", "feature work" }));

    // Reset to a later start point: the newest "Reset to" entry counts.
    auto tip = p.repo.git({ "rev-parse", "HEAD" });
    // git refuses to force a branch that is checked out to another commit, so main is checked out
    // before feature is moved.
    p.repo.git({ "checkout", "-q", "main" });
    // Puts feature on main's tip and leaves a "Reset to" entry in its reflog. If the log still
    // used the first creation entry, "main moves on" would be listed along with "after reset".
    p.repo.git({ "branch", "-f", "feature", "HEAD~0" });
    p.repo.git({ "checkout", "-q", "feature" });
    p.repo.write("after-reset.txt", "r\n");
    p.repo.commit("after reset");
    auto after_reset = call_one("log_branch_commits", { { "cwd", cwd }, { "limit", 50 }, { "skip", 0 } });
    ASSERT_EQ(after_reset["ok"].size(), 1u) << after_reset;
    EXPECT_EQ(after_reset["ok"][0]["subject"], "after reset");

    // Detached: the default base (origin/main) instead.
    p.repo.git({ "checkout", "-q", "--detach", tip });
    auto detached = call_one("log_branch_commits", { { "cwd", cwd }, { "limit", 50 }, { "skip", 0 } });
    subjects.clear();
    for (auto const& c : detached["ok"])
        subjects.push_back(c["subject"]);
    EXPECT_EQ(subjects, (std::vector<std::string> { "more feature work", "feature work" }));

    Repo fresh(false);
    EXPECT_EQ(call_one("log_branch_commits", { { "cwd", fresh.dir().string() }, { "limit", 5 }, { "skip", 0 } }),
        json::parse(R"({"ok":[]})"));
}

// cat-file -z reads NUL-ended names: a NUL inside a path would end the name
// and turn the rest into a request of its own. The dispatcher refuses such
// arguments; the function refuses them too, for callers that skip it.
TEST(GitFileChange, RefusesANulInEitherPath)
{
    Repo repo;
    auto tree = tree_of(repo, "HEAD");
    // The length is given so that the NUL and the x behind it stay in the string: six letters, the
    // NUL and the x make eight bytes.
    std::string const nul_path("README\0x", 8);
    struct Case { char const* name; std::string path; std::optional<std::string> old_path; };
    Case const cases[] = {
        { "path", nul_path, std::nullopt },
        { "old path", "README", nul_path },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the function directly in this process instead of through tolk-invoke, so the
        // dispatcher's own check of the arguments is not involved.
        auto got = await(git::file_change(repo.dir(), tree, tree, c.path, c.old_path));
        // Has to stop here on a success, because error() below is only valid for a result that
        // holds one.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "path must not contain a NUL byte");
    }
}

namespace {

// What git itself writes for the working tree from a fresh copy of the real
// index: what every snapshot must give, however it started.
std::string fresh_tree(Repo const& repo)
{
    // The copy lies in the scratch root, outside the working tree; inside it, git add -A would
    // take the copy into the tree being computed.
    auto index = repo.root() / "fresh-index";
    // copy_file fails if the target exists, so one left from an earlier call is removed first.
    fs::remove(index);
    fs::copy_file(repo.dir() / ".git" / "index", index);
    // git takes an entry of the index's own second as unsettled: the copy
    // keeps the index's time.
    fs::last_write_time(index, fs::last_write_time(repo.dir() / ".git" / "index"));
    // Points both git commands at the copy, so that adding the untracked and changed files does
    // not alter the repository's real index, which the snapshots under test start from.
    std::vector<std::pair<std::string, std::string>> env = { { "GIT_INDEX_FILE", index.string() } };
    EXPECT_EQ(run_git(repo.dir(), { "add", "-A" }, env).code, 0);
    auto tree = run_git(repo.dir(), { "write-tree" }, env).out;
    fs::remove(index);
    // write-tree prints the id with a line feed, which is cut off here so that it compares equal
    // to the head in a reply.
    return tree.substr(0, tree.find('\n'));
}

// Collects the paths before returning them, so callers can delete or overwrite the files without
// disturbing a directory walk still in progress.
std::vector<fs::path> kept_index_files(TempHome const& home)
{
    std::vector<fs::path> out;
    // With an error code a missing folder gives an empty walk instead of an exception, so the
    // result is simply empty if nothing was kept.
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(home.tolk() / "git-indexes", ec))
        if (entry.path().extension() == ".index")
            out.push_back(entry.path());
    return out;
}

// One changes_since of the working tree in a process of its own on `home`.
json working_tree_changes(TempHome const& home, Repo const& repo, std::string const& base)
{
    // Unlike call(), the home belongs to the caller, so what one process keeps there is found by
    // the next. Two calls on the same home make up the test below.
    InvokeOptions options;
    options.flags.push_back("--no-startup");
    auto run = run_invoke(home, { request("changes_since", { { "cwd", repo.dir().string() }, { "baseline", base } }) }, options);
    EXPECT_EQ(run.replies.size(), 1u) << run.err;
    // With no reply this returns null, for which contains("ok") is false, so the caller's ASSERT
    // reports it.
    return run.replies.empty() ? json() : json::parse(run.replies[0]);
}

} // namespace

// A process that has just started starts its snapshot from the last one's
// index of any process on the same home, kept in the home; whatever
// happened in between, its tree is the one a fresh index gives.
TEST(GitChanges, ASnapshotFromTheIndexAnotherProcessKeptIsTheFreshOne)
{
    // before runs ahead of the first snapshot and sets how git judges files as changed; between
    // runs after it and makes the change the second snapshot has to see. Most rows leave before at
    // its default, which does nothing.
    struct Case {
        char const* name;
        std::function<void(Repo&, TempHome const&)> between;
        std::function<void(Repo&)> before = [](Repo&) {};
    };
    // A file changed since it was staged, changed again to the same size.
    auto rewrite = [](Repo& repo, bool time_put_back) {
        // "one\ntwo\n" and "one\nTWO\n" are both 8 bytes, so the size gives the change away in no
        // case. The time has to be read before the write, which sets a new one.
        auto file = repo.dir() / "edited.txt";
        auto time = fs::last_write_time(file);
        repo.write("edited.txt", "one\nTWO\n");
        if (time_put_back)
            fs::last_write_time(file, time);
    };
    Case const cases[] = {
        { "a file changed again within the same second, to the same size", [&](Repo& repo, TempHome const&) {
             rewrite(repo, false);
         } },
        { "the same, its time put back", [&](Repo& repo, TempHome const&) { rewrite(repo, true); } },
        // Its stat data then says nothing changed: from the real index git
        // hashes the file again (its stat data there is older), a kept index
        // would not.
        { "the same, its time put back, where git does not trust ctime", [&](Repo& repo, TempHome const&) { rewrite(repo, true); },
            [](Repo& repo) { repo.git({ "config", "core.trustctime", "false" }); } },
        { "the same where git checks only a file's time and size", [&](Repo& repo, TempHome const&) { rewrite(repo, true); },
            [](Repo& repo) { repo.git({ "config", "core.checkStat", "minimal" }); } },
        { "an untracked file the kept index holds, ignored since", [](Repo& repo, TempHome const&) {
             // The first snapshot's index already lists untracked.txt, and git add does not drop a
             // listed file because it is ignored later. A fresh index would leave it out, so
             // starting from the kept one unchanged would give a different tree.
             repo.write(".gitignore", "untracked.txt\n");
         } },
        { "a file staged since: the real index is another", [](Repo& repo, TempHome const&) {
             repo.write("staged.txt", "staged\n");
             // Changes the repository's real index, so the kept one was no longer made from the
             // index that is there now.
             repo.git({ "add", "staged.txt" });
         } },
        { "the kept file damaged", [](Repo&, TempHome const& home) {
             // DIRC is the signature a git index opens with, so a check of the first four bytes
             // alone would accept this file.
             for (auto const& file : kept_index_files(home))
                 write_text(file, "DIRC but not an index");
         } },
        { "the kept file removed", [](Repo&, TempHome const& home) {
             for (auto const& file : kept_index_files(home))
                 fs::remove(file);
         } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new repository, and a new home further down, for each case: one kept index or git
        // setting must not help or spoil the next.
        Repo repo;
        repo.write("same.txt", "aaaa\n");
        repo.write("edited.txt", "one\n");
        repo.commit("base");
        auto base = tree_of(repo, "HEAD");
        // Differs from the committed "one\n" in size, so the first snapshot certainly has a change
        // to pick up.
        repo.write("edited.txt", "one\ntwo\n");
        // Older than the second the snapshots write their indexes in, which
        // git would take as unsettled.
        set_mtime(repo.dir() / "edited.txt", 100);
        repo.write("untracked.txt", "u\n");
        c.before(repo);
        TempHome home;
        // A file of the user's in the folder is never removed.
        write_text(home.tolk() / "git-indexes" / "notes.txt", "mine\n");

        // The first process finds no kept index in the home and leaves one behind, which the count
        // below confirms.
        auto first = working_tree_changes(home, repo, base);
        ASSERT_TRUE(first.contains("ok")) << first;
        // Compared with what git itself computes at this moment, so a failure here means the
        // snapshot was wrong even before a kept index was used.
        EXPECT_EQ(first["ok"]["head"], fresh_tree(repo));
        EXPECT_EQ(kept_index_files(home).size(), 1u);

        c.between(repo, home);
        auto second = working_tree_changes(home, repo, base);
        ASSERT_TRUE(second.contains("ok")) << second;
        // The point of the test: fresh_tree runs again after the change, so both ids describe the
        // same working tree. A kept index that hides the change gives a different id here.
        EXPECT_EQ(second["ok"]["head"], fresh_tree(repo));
        // Still one file: a damaged or removed one has been replaced, and an outdated one does not
        // stay beside its successor.
        EXPECT_EQ(kept_index_files(home).size(), 1u);
        EXPECT_EQ(read_bytes(home.tolk() / "git-indexes" / "notes.txt"), "mine\n");
    }
}
