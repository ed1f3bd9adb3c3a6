// The GitHub commands through tolk-invoke with a fake gh first on PATH (it
// logs its argv and environment, and answers from fixture files), or with
// no gh anywhere.
#include "git/repo.h"
#include "json/nlohmann.h"
#include "support/invoke.h"
#include "support/paths.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

using namespace tolk::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs the GitHub commands end to end and checks both sides of each one: the reply the program
// gives and the command lines it started gh with. A test writes rules for the fake gh, sends
// requests through call() and reads the recorded runs back through calls(). The rules and the log
// live in the fixture's temporary home and reach the fake through environment variables, so the
// rules have to be written before call(). The log keeps growing over several call()s in one test,
// which is why tests that count runs remove it between rounds.
fs::path const FAKE_GH_DIR = fs::path(source_dir()) / "tests/fixtures/gh";

// dump() without an indent keeps the request on one line, as line breaks inside strings come out
// escaped.
std::string request(std::string const& cmd, json args)
{
    return json { { "cmd", cmd }, { "args", std::move(args) } }.dump();
}

// Members are initialised in the order they are declared, so `home` has to stay first: the other
// paths are built from it. GoogleTest makes a new fixture for each test, so rules, log and
// repositories are not carried from one test to the next.
struct GhFixture : ::testing::Test {
    TempHome home;
    fs::path work = home.path() / "work";
    fs::path log = home.path() / "gh.log";
    fs::path rules = home.path() / "rules.json";

    // Creates only `work`. The rules file appears with set_rules(), and `plain_repo` with
    // run_git_remote().
    void SetUp() override { fs::create_directories(work); }

    fs::path plain_repo = home.path() / "elsewhere";

    // Replaces the whole file, so each list must repeat the rules that are still needed, such as
    // SLUG_RULE.
    void set_rules(json const& list) { write_file(rules, list.dump()); }

    // `work` on GitHub, `plain_repo` only on another host.
    void run_git_remote()
    {
        // SetUp() leaves this folder out, and git can only be started in a folder that exists.
        fs::create_directories(plain_repo);
        run_git(work, { "init", "-q" });
        run_git(work, { "remote", "add", "origin", "git@github.com:octo/repo.git" });
        run_git(plain_repo, { "init", "-q" });
        run_git(plain_repo, { "remote", "add", "origin", "https://gitlab.com/octo/repo.git" });
    }

    // `with_gh` false: PATH holds only the system directories (no gh is
    // installed there) and the login shell cannot start.
    std::vector<json> call(std::vector<std::string> const& requests, bool with_gh = true)
    {
        InvokeOptions options;
        options.flags.push_back("--no-startup");
        std::string system_path = "/usr/bin:/bin";
        // The fixture folder goes first, so the fake is found before a gh in the system folders.
        options.env.emplace_back("PATH", with_gh ? FAKE_GH_DIR.string() + ":" + system_path : system_path);
        options.env.emplace_back("SHELL", "/nonexistent/shell");
        options.env.emplace_back("FAKE_GH_LOG", log.string());
        options.env.emplace_back("FAKE_GH_RULES", rules.string());
        auto run = run_invoke(home, requests, options);
        // EXPECT, because the fatal ASSERT macros return without a value and so do not compile in
        // a function that returns one. The function goes on after a mismatch, and the resize below
        // covers the missing replies.
        EXPECT_EQ(run.replies.size(), requests.size()) << run.err;
        std::vector<json> out;
        for (auto const& line : run.replies)
            out.push_back(json::parse(line));
        // Pads missing replies with JSON null, so a test may index one reply per request even when
        // the program stopped early. The count check above has already failed the test by then.
        out.resize(requests.size());
        return out;
    }

    // Reads the whole log, one JSON object per gh run in the order they were written, so an index
    // stands for the position of a run.
    std::vector<json> calls()
    {
        std::vector<json> out;
        for (auto const& line : complete_lines(log))
            out.push_back(json::parse(line));
        return out;
    }
};

// A rule names just the first words of a command line: this one answers `repo view --json
// nameWithOwner -q .nameWithOwner`. Its text becomes the owner "octo" and the repository "repo"
// that later command lines carry.
json const SLUG_RULE = { { "args", { "repo", "view" } }, { "stdout", "octo/repo\n" } };

} // namespace

// `work` is no git repository here, since run_git_remote() is not called. The owner and name come
// from the fake's answer to `repo view` alone.
TEST_F(GhFixture, PrsForBranchPutsOpenPullRequestsFirst)
{
    set_rules(json::array({ SLUG_RULE, { { "args", { "api", "graphql" } }, { "stdout_file", "branch_prs.json" } } }));
    auto replies = call({ request("prs_for_branch", { { "cwd", work.string() }, { "branch", "feature" } }) });
    ASSERT_TRUE(replies[0].contains("ok")) << replies[0];
    auto const& prs = replies[0]["ok"];
    std::vector<int> numbers;
    for (auto const& pr : prs)
        numbers.push_back(pr["number"]);
    EXPECT_EQ(numbers, (std::vector<int> { 7, 3, 9, 8 }));

    // Compares the whole object: a missing or additional member fails, while the order of members
    // does not matter and the order in arrays does. The approval from 09:00 stands before the
    // comment from 10:00 and holds its review thread, whose first entry joins file and line into
    // "src/a.cpp:12".
    EXPECT_EQ(prs[0], json::parse(R"({"number":7,"title":"Add the thing","url":"https://github.com/octo/repo/pull/7",
      "state":"OPEN","isDraft":false,"author":"ann","baseRefName":"main","headRefName":"feature","headRefExists":true,
      "isCrossRepository":false,"mergeable":"MERGEABLE","mergeStateStatus":"CLEAN","reviewDecision":"APPROVED",
      "checks":[
        {"name":"build","state":"success","url":"https://ci/1","workflow":"CI","avatar":"https://logo"},
        {"name":"deploy","state":"pending","url":null,"workflow":null,"avatar":""}],
      "comments":[
        {"author":"cy","avatar":"https://a/cy","body":"","createdAt":"2026-12-02T09:00:00Z","url":"https://github.com/octo/repo/pull/7",
         "kind":"approved","path":null,"resolved":false,"replies":[
          {"author":"cy","avatar":"https://a/cy","body":"nit","createdAt":"2026-12-02T08:59:00Z","url":"https://c/2",
           "kind":"comment","path":"src/a.cpp:12","resolved":true,"replies":[
            {"author":"ann","avatar":"https://a/ann","body":"fixed","createdAt":"2026-12-02T09:30:00Z","url":"https://c/3",
             "kind":"comment","path":null,"resolved":false,"replies":[]}]}]},
        {"author":"bob","avatar":null,"body":"Looks good ","createdAt":"2026-12-02T10:00:00Z","url":"https://c/1",
         "kind":"comment","path":null,"resolved":false,"replies":[]}],
      "additions":12,"deletions":3,"changedFiles":2,"updatedAt":"2026-12-02T00:00:00Z"})"));
    // Pull request 3 shows the three forms a blank can take in a reply: an empty string for the
    // author, null for the review decision and an empty array for the comments.
    EXPECT_EQ(prs[1]["author"], "");
    EXPECT_EQ(prs[1]["headRefExists"], false);
    EXPECT_EQ(prs[1]["isCrossRepository"], true);
    EXPECT_TRUE(prs[1]["reviewDecision"].is_null());
    EXPECT_EQ(prs[1]["comments"], json::array());

    // From here on `log` is this vector and hides the fixture's path of the same name. Code that
    // needs the path, such as fs::remove(log), has to come before such a declaration or outside
    // its scope.
    auto log = calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["argv"], json::parse(R"(["repo","view","--json","nameWithOwner","-q",".nameWithOwner"])"));
    auto const& argv = log[1]["argv"];
    // Two words and four pairs of "-f" and a value make 10, so the values sit at 3, 5, 7 and 9.
    // The check is fatal because the lines below index up to 9.
    ASSERT_EQ(argv.size(), 10u);
    EXPECT_EQ(argv[3], "owner=octo");
    EXPECT_EQ(argv[5], "repo=repo");
    EXPECT_TRUE(argv[7].get<std::string>().starts_with("query=\nquery($owner:String!,$repo:String!,$branch:String!){"));
    EXPECT_EQ(argv[9], "branch=feature");
    // Holds for the name lookup as well as the query: both run in the requested folder, with
    // prompts and update notices off and nothing to read on stdin, so gh has no question to wait
    // on.
    for (auto const& entry : log) {
        EXPECT_EQ(entry["cwd"], work.string());
        EXPECT_EQ(entry["env"], json::parse(R"({"GIT_OPTIONAL_LOCKS":"0","GH_PROMPT_DISABLED":"1","GH_NO_UPDATE_NOTIFIER":"1"})"));
        EXPECT_EQ(entry["stdin"], "/dev/null");
    }
}

// Without gh the program can still tell repositories apart by their git remotes, which is why this
// test needs real ones. The fake is left off PATH, so the rules written here go unused.
TEST_F(GhFixture, WithoutGhAnywhere)
{
    set_rules(json::array());
    run_git_remote();
    auto replies = call(
        {
            request("pr_marks", { { "cwd", work.string() } }),
            request("prs_for_branch", { { "cwd", work.string() }, { "branch", "b" } }),
            request("prs_for_branch", { { "cwd", plain_repo.string() }, { "branch", "b" } }),
            request("merge_pr", { { "cwd", work.string() }, { "number", 1 }, { "method", "merge" } }),
            request("recheck_gh", json::object()),
        },
        false);
    // The two queries answer with an error object whose `kind` can be told apart by a caller.
    // merge_pr answers with a plain sentence instead, the same one that unavailable() turns into
    // NoCli.
    EXPECT_EQ(replies[0].dump(), R"({"err":{"kind":"no_cli"}})");
    EXPECT_EQ(replies[1].dump(), R"({"err":{"kind":"no_cli"}})");   // a GitHub remote: installing gh helps
    EXPECT_EQ(replies[2].dump(), R"({"err":{"kind":"no_remote"}})"); // only another host's remote
    EXPECT_EQ(replies[3].dump(), R"({"err":"GitHub CLI (gh) not found."})");
    // Finding no gh is a normal result of this command, so it arrives as `ok` with false and not
    // as an error.
    EXPECT_EQ(replies[4].dump(), R"({"ok":false})");
    EXPECT_TRUE(calls().empty());
}

TEST_F(GhFixture, PrMarksAndTheirFailures)
{
    set_rules(json::array({ SLUG_RULE, { { "args", { "api", "graphql" } }, { "stdout_file", "pr_marks.json" } } }));
    // Twice in one process: the repository name is looked up once.
    auto replies = call({ request("pr_marks", { { "cwd", work.string() } }), request("pr_marks", { { "cwd", work.string() } }) });
    EXPECT_EQ(replies[1], replies[0]);
    auto const& marks = replies[0];
    // Merged pull request 4 stays in the list although open pull request 12 has the same head
    // branch: marks are not reduced to one per branch.
    EXPECT_EQ(marks, json::parse(R"({"ok":[
      {"number":12,"headRefName":"feature","isDraft":false,"state":"OPEN","checksState":"RUNNING","mergeable":"MERGEABLE","mergeStateStatus":"BLOCKED"},
      {"number":11,"headRefName":"other","isDraft":true,"state":"OPEN","checksState":"CLEAR","mergeable":"CONFLICTING","mergeStateStatus":"DIRTY"},
      {"number":4,"headRefName":"feature","isDraft":false,"state":"MERGED","checksState":"CLEAR","mergeable":null,"mergeStateStatus":null}]})"));
    auto log = calls();
    // One name lookup and two queries. The name is kept between requests, but the marks are
    // fetched each time.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["argv"][0], "repo");
    EXPECT_EQ(log[2]["argv"], log[1]["argv"]);
    // Two words and three pairs, as this query takes no branch. The query text is the last value,
    // at index 7.
    ASSERT_EQ(log[1]["argv"].size(), 8u);
    EXPECT_TRUE(log[1]["argv"][7].get<std::string>().starts_with("query=\nquery($owner:String!,$repo:String!){"));

    // An empty `answer` means that only the start of the error is compared, since the JSON
    // parser's own wording follows it.
    struct Case { char const* name; json rule; std::string answer; };
    Case const cases[] = {
        { "not signed in", { { "stderr", "To get started with GitHub CLI, please run:  gh auth login\n" }, { "exit", 4 } },
            R"({"err":{"kind":"not_authenticated"}})" },
        { "silent failure", { { "exit", 1 } }, R"({"err":{"kind":"other","detail":"gh exited with an error"}})" },
        { "not JSON", { { "stdout", "<html>" } }, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto rule = c.rule;
        // The command is the same in each case, so it is added here to a copy of the rule; the
        // cases themselves are const.
        rule["args"] = { "api", "graphql" };
        set_rules(json::array({ SLUG_RULE, rule }));
        auto reply = call({ request("pr_marks", { { "cwd", work.string() } }) })[0];
        if (c.answer.empty()) {
            EXPECT_EQ(reply["err"]["kind"], "other");
            EXPECT_TRUE(reply["err"]["detail"].get<std::string>().starts_with("could not read GitHub's answer: ")) << reply;
        } else {
            EXPECT_EQ(reply, json::parse(c.answer));
        }
    }
    // This folder was never made. The rules still hold the "<html>" answer of the last case, so a
    // reply built from gh's output would read differently.
    auto gone = call({ request("pr_marks", { { "cwd", (work / "gone").string() } }) })[0];
    EXPECT_EQ(gone, (json { { "err", { { "kind", "other" }, { "detail", (work / "gone").string() + " no longer exists." } } } }));
}

// A failed `pr merge` is followed by one `pr view`, and only a readable state of MERGED turns the
// failure into success. In the other cases the caller gets the merge's own error, never that of
// the view.
TEST_F(GhFixture, MergeChecksTheStateAfterAFailure)
{
    // The blanks and line breaks around the text are there to be trimmed: the expected error is
    // just "merge refused".
    json const merge_fails = { { "args", { "pr", "merge" } }, { "stderr", "  merge refused\n\n" }, { "exit", 1 } };
    struct Case { char const* name; json view; std::string answer; };
    Case const cases[] = {
        { "merged meanwhile", { { "stdout", R"({"state":"MERGED"})" } }, R"({"ok":null})" },
        { "still closed", { { "stdout", R"({"state":"CLOSED"})" } }, R"({"err":"merge refused"})" },
        { "view fails too", { { "stderr", "view broke" }, { "exit", 1 } }, R"({"err":"merge refused"})" },
        { "view not JSON", { { "stdout", "MERGED" } }, R"({"err":"merge refused"})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the runs of the previous case would still be counted below. On the first
        // round there is no file yet, which fs::remove reports by returning false, not by
        // throwing.
        fs::remove(log);
        auto view = c.view;
        // Spells out the full command, so the rule answers for pull request 5 and the `state`
        // field and not for some other view.
        view["args"] = { "pr", "view", "5", "--json", "state" };
        set_rules(json::array({ merge_fails, view }));
        auto reply = call({ request("merge_pr", { { "cwd", work.string() }, { "number", 5 }, { "method", "squash" } }) })[0];
        EXPECT_EQ(reply.dump(), c.answer);
        auto log = calls();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0]["argv"], json::parse(R"(["pr","merge","5","--squash"])"));
        EXPECT_EQ(log[1]["argv"], json::parse(R"(["pr","view","5","--json","state"])"));
    }

    fs::remove(log);
    // The single word "pr" covers merge, ready and reopen. With neither output nor exit code
    // given, the fake succeeds, and so no `pr view` follows the merge.
    set_rules(json::array({ { { "args", { "pr" } } } }));
    auto replies = call({
        request("merge_pr", { { "cwd", work.string() }, { "number", 5 }, { "method", "Merge" } }),
        request("merge_pr", { { "cwd", work.string() }, { "number", 5 }, { "method", { { "rebase", nullptr } } } }),
        request("mark_pr_ready", { { "cwd", work.string() }, { "number", 6 } }),
        request("reopen_pr", { { "cwd", work.string() }, { "number", 7 } }),
    });
    // Method names are case-sensitive: "Merge" is refused while the arguments are being read.
    EXPECT_TRUE(replies[0]["err"].get<std::string>().starts_with("invalid args `method` for command `merge_pr`: ")) << replies[0];
    // A method may also come as an object with the name as its key and null as its value.
    // {"rebase":null} gives the same `--rebase` as the plain text would.
    EXPECT_EQ(replies[1].dump(), R"({"ok":null})");
    EXPECT_EQ(replies[2].dump(), R"({"ok":null})");
    EXPECT_EQ(replies[3].dump(), R"({"ok":null})");
    auto log = calls();
    ASSERT_EQ(log.size(), 3u); // the refused method ran nothing
    EXPECT_EQ(log[0]["argv"], json::parse(R"(["pr","merge","5","--rebase"])"));
    EXPECT_EQ(log[1]["argv"], json::parse(R"(["pr","ready","6"])"));
    EXPECT_EQ(log[2]["argv"], json::parse(R"(["pr","reopen","7"])"));
}

// A deletion takes three runs: the repository name, the head branch of the pull request, then the
// DELETE request. A refused branch has to stop after the second.
TEST_F(GhFixture, DeleteBranchEncodesTheBranchInThePath)
{
    // `head` is what `pr view` prints. An empty `path` marks a case in which no DELETE may be
    // sent.
    struct Case { char const* name; std::string head; std::string answer; std::string path; };
    Case const cases[] = {
        { "slash kept, # and % encoded", R"({"headRefName":"feat/a#b%2Fc","isCrossRepository":false})", R"({"ok":null})",
            "repos/octo/repo/git/refs/heads/feat/a%23b%252Fc" },
        { "a fork's branch", R"({"headRefName":"feat","isCrossRepository":true})",
            R"({"err":"that branch lives in a fork, so it is not this repository's to delete"})", "" },
        { "a \"..\" component would leave refs/heads", R"({"headRefName":"../../../../orgs/x/y","isCrossRepository":false})",
            R"({"err":"that pull request's head branch is not a valid branch name"})", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        // The DELETE rule is there for the refused cases too, so a request sent by mistake would
        // succeed and show up as a third run.
        set_rules(json::array({ SLUG_RULE, { { "args", { "pr", "view", "9" } }, { "stdout", c.head } },
            { { "args", { "api", "-X", "DELETE" } } } }));
        auto reply = call({ request("delete_branch", { { "cwd", work.string() }, { "number", 9 } }) })[0];
        EXPECT_EQ(reply.dump(), c.answer);
        auto log = calls();
        ASSERT_EQ(log.size(), c.path.empty() ? 2u : 3u);
        EXPECT_EQ(log[1]["argv"], json::parse(R"(["pr","view","9","--json","headRefName,isCrossRepository"])"));
        if (!c.path.empty()) {
            EXPECT_EQ(log[2]["argv"], (json { "api", "-X", "DELETE", c.path }));
        }
    }
    // Without a repository name nothing else runs.
    fs::remove(log);
    // The text has no slash to split at. The error quotes it without its line break.
    set_rules(json::array({ { { "args", { "repo", "view" } }, { "stdout", "noslash\n" } } }));
    auto reply = call({ request("delete_branch", { { "cwd", work.string() }, { "number", 9 } }) })[0];
    EXPECT_EQ(reply.dump(), R"({"err":"could not read the repository name from \"noslash\""})");
    // Only the lookup itself ran: neither the view of the pull request nor a deletion was tried.
    EXPECT_EQ(calls().size(), 1u);
}
