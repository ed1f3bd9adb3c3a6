// The git views through tolk-invoke on a scratch home and real repositories:
// branches, checkout and work status.
#include "git/git.h"
#include "json/nlohmann.h"
#include "repo.h"
#include "support/invoke.h"

namespace git = tolk::git;
namespace rt = tolk::rt;
using namespace tolk::test;
using nlohmann::json;

namespace {

std::string request(std::string const& cmd, json args)
{
    return json { { "cmd", cmd }, { "args", std::move(args) } }.dump();
}

// One reply per request, in order, parsed.
std::vector<json> call(std::vector<std::string> const& requests)
{
    TempHome home;
    InvokeOptions options;
    options.flags.push_back("--no-startup");
    auto run = run_invoke(home, requests, options);
    EXPECT_EQ(run.replies.size(), requests.size()) << run.err;
    std::vector<json> out;
    for (auto const& line : run.replies)
        out.push_back(json::parse(line));
    out.resize(requests.size());
    return out;
}

json call_one(std::string const& cmd, json args)
{
    return call({ request(cmd, std::move(args)) })[0];
}

// A repository with a bare "origin" it has pushed main to, and a branch
// "feature" one commit ahead of main.
struct Pushed {
    Repo repo;
    fs::path origin;
    Pushed() : origin(repo.root() / "origin.git")
    {
        run_git(repo.root(), { "init", "-q", "--bare", "-b", "main", origin.string() });
        repo.git({ "remote", "add", "origin", origin.string() });
        repo.git({ "push", "-q", "-u", "origin", "main" });
        repo.git({ "checkout", "-q", "-b", "feature" });
        repo.write("feature.txt", "f\n");
        repo.commit("feature work");
        repo.git({ "checkout", "-q", "main" });
    }
    std::string cwd() const { return repo.dir().string(); }
};

} // namespace

TEST(GitBranches, ListsLocalBranchesWithTheDefaultBaseAndDirtyCount)
{
    Pushed p;
    p.repo.git({ "branch", "zeta" });
    p.repo.write("untracked.txt", "u\n");
    auto plain = make_temp_dir("tolk-git-plain");
    auto replies = call({
        request("list_branches", { { "cwd", p.cwd() } }),
        request("list_branches", { { "cwd", plain.string() } }),
    });
    EXPECT_EQ(replies[0], json::parse(R"({"ok":{"current":"main","branches":["feature","main","zeta"],
        "defaultBase":"origin/main","dirty":1}})"));
    EXPECT_EQ(replies[1], json::parse(R"({"ok":{"current":null,"branches":[],"defaultBase":null,"dirty":0}})"));

    p.repo.git({ "checkout", "-q", "--detach", "HEAD" });
    auto detached = call_one("list_branches", { { "cwd", p.cwd() } });
    EXPECT_TRUE(detached["ok"]["current"].is_null());
    EXPECT_EQ(detached["ok"]["branches"].size(), 3u);
    fs::remove_all(plain);
}

TEST(GitBranches, CheckoutRefusesWhatIsNotALocalBranch)
{
    Pushed p;
    p.repo.git({ "push", "-q", "origin", "feature:remote-only" });
    p.repo.git({ "fetch", "-q", "origin" });
    struct Case { char const* name; char const* branch; };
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
        EXPECT_EQ(replies[i], (json { { "err", std::string("no such branch: ") + cases[i].branch } }));
    }
    // Nothing ran: still on main, nothing stashed, README untouched.
    EXPECT_EQ(p.repo.git({ "rev-parse", "--abbrev-ref", "HEAD" }), "main");
    EXPECT_EQ(p.repo.git({ "stash", "list" }), "");
    EXPECT_EQ(read_bytes(p.repo.dir() / "README"), "hello\n");
}

TEST(GitBranches, CheckoutOfTheCurrentBranchRunsNothing)
{
    Pushed p;
    p.repo.write("README", "edited\n");
    auto reply = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "main" }, { "stash", true } });
    EXPECT_EQ(reply["ok"]["current"], "main");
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
    auto refused = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "feature" }, { "stash", false } });
    ASSERT_TRUE(refused.contains("err")) << refused;
    EXPECT_TRUE(refused["err"].get<std::string>().starts_with(
        "error: The following untracked working tree files would be overwritten by checkout:"))
        << refused;
    EXPECT_EQ(p.repo.git({ "rev-parse", "--abbrev-ref", "HEAD" }), "main");

    auto stashed = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "feature" }, { "stash", true } });
    EXPECT_EQ(stashed, json::parse(R"({"ok":{"current":"feature","branches":["feature","main"],
        "defaultBase":"origin/main","dirty":0}})"));
    EXPECT_EQ(p.repo.git({ "stash", "list", "--format=%gs" }), "On main: tolk: switching to feature");
    EXPECT_EQ(read_bytes(p.repo.dir() / "feature.txt"), "f\n");

    // A clean tree: the stash command still runs (and saves nothing).
    auto clean = call_one("checkout_branch", { { "cwd", p.cwd() }, { "branch", "main" }, { "stash", true } });
    EXPECT_EQ(clean["ok"]["current"], "main");
    EXPECT_EQ(p.repo.git({ "stash", "list", "--format=%gs" }), "On main: tolk: switching to feature");
}

TEST(GitWorkStatus, BranchUpstreamAndBase)
{
    Pushed p;
    p.repo.write("README", "more\n");
    p.repo.commit("ahead of origin");
    p.repo.write("new.txt", "n\n");
    auto plain = make_temp_dir("tolk-git-plain");
    Repo lonely;
    auto replies = call({
        request("work_status", { { "cwd", p.cwd() } }),
        request("work_status", { { "cwd", plain.string() } }),
        request("work_status", { { "cwd", lonely.dir().string() } }),
    });
    EXPECT_EQ(replies[0], json::parse(R"({"ok":{"dirty":1,"branch":"main","upstream":"origin/main","ahead":1,
        "defaultBranch":"main","aheadOfBase":1}})"));
    EXPECT_EQ(replies[1], json::parse(R"({"ok":{"dirty":0,"branch":null,"upstream":null,"ahead":0,
        "defaultBranch":null,"aheadOfBase":null}})"));
    EXPECT_EQ(replies[2], json::parse(R"({"ok":{"dirty":0,"branch":"main","upstream":null,"ahead":0,
        "defaultBranch":null,"aheadOfBase":null}})"));

    // A detached HEAD and a branch without upstream still get the base.
    p.repo.git({ "checkout", "-q", "--detach", "feature" });
    auto detached = call_one("work_status", { { "cwd", p.cwd() } });
    EXPECT_EQ(detached, json::parse(R"({"ok":{"dirty":1,"branch":null,"upstream":null,"ahead":0,
        "defaultBranch":"main","aheadOfBase":1}})"));
    fs::remove_all(plain);
}
