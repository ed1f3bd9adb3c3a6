// The pure parts of the GitHub layer: failure classes, answers, checks,
// the conversation of a pull request, the delete path.
#include "github/records.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::github;
using Kind = PrUnavailable::Kind;

// Hands written-out texts to the functions that interpret gh's output and compares what they
// return, without starting gh. The readers return either a value or an error, so the tests check
// which one they hold before they look inside. Much of the input is a GraphQL answer with its pull
// requests under data, repository, open and nodes; read_prs() takes the full records from it and
// read_pr_marks() the short ones. The last test covers the two steps behind deleting a branch:
// accepting its name, then building the request path.
TEST(GithubUnavailable, ClassifiesFailureTexts)
{
    struct Case { char const* name; std::string text; PrUnavailable why; };
    // The missing-gh sentence counts only in this letter case, while the sign-in and repository
    // hints match in any case and inside a longer text. Sign-in is decided before the repository,
    // so a text with both hints gives NotAuthenticated. The recognised kinds drop the text; Other
    // keeps it, even when it is empty.
    Case const cases[] = {
        { "gh not found", "GitHub CLI (gh) not found.", { Kind::NoCli, "" } },
        { "not found in lower case", "github cli (gh) not found.", { Kind::Other, "github cli (gh) not found." } },
        { "sign-in hint after other sentences", "HTTP 401. Try: GH AUTH LOGIN", { Kind::NotAuthenticated, "" } },
        { "token", "no Authentication Token found", { Kind::NotAuthenticated, "" } },
        { "not a repository, any case", "fatal: Not A Git Repository", { Kind::NoRemote, "" } },
        { "both: sign-in first", "not a git repository; run gh auth login", { Kind::NotAuthenticated, "" } },
        { "no remotes", "no git remotes found", { Kind::NoRemote, "" } },
        { "no GitHub remote", "none of the git remotes configured for this repository point to a known GitHub host",
            { Kind::NoRemote, "" } },
        { "anything else keeps its text", "HTTP 502", { Kind::Other, "HTTP 502" } },
        { "empty", "", { Kind::Other, "" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unavailable(c.text), c.why);
    }
    // `detail` is left out for a recognised kind. With Other it is written as a JSON string, so
    // quotes inside it are escaped.
    EXPECT_EQ(wire_json({ Kind::NoCli, "" }), R"({"kind":"no_cli"})");
    EXPECT_EQ(wire_json({ Kind::Other, "a \"b\"" }), R"({"kind":"other","detail":"a \"b\""})");
}

// The text is trimmed and then split at its first slash; what follows stays whole, so "a/b/c"
// gives the owner "a" and the name "b/c".
TEST(GithubSlug, ReadsOwnerAndName)
{
    EXPECT_EQ(parse_slug(" octo/repo\n").value(), (Slug { "octo", "repo" }));
    EXPECT_EQ(parse_slug("a/b/c").value(), (Slug { "a", "b/c" }));
    EXPECT_EQ(parse_slug("word\n").error().text(), "could not read the repository name from \"word\"");
    EXPECT_EQ(parse_slug("").error().text(), "could not read the repository name from \"\"");
    // The error shows the text as a quoted string with escapes: the five characters a, quote, b,
    // backslash, c come out with a backslash before the quote and another before the backslash.
    EXPECT_EQ(parse_slug("a\"b\\c").error().text(), R"(could not read the repository name from "a\"b\\c")");
}

// The branch is optional. Without one its pair is left out altogether and not sent empty; with one
// it comes last, after the query.
TEST(GithubGraphql, ArgumentsAndQueryTexts)
{
    Slug slug { "octo", "repo" };
    auto without = graphql_args(slug, "Q", std::nullopt);
    EXPECT_EQ(without, (std::vector<std::string> { "api", "graphql", "-f", "owner=octo", "-f", "repo=repo", "-f", "query=Q" }));
    // The leading blank and dash must survive unchanged. As the value is joined to "branch=", gh
    // cannot take it for an option of its own.
    auto with = graphql_args(slug, "Q", std::string(" -x"));
    ASSERT_EQ(with.size(), 10u);
    EXPECT_EQ(with[8], "-f");
    EXPECT_EQ(with[9], "branch= -x");
    // Pins the query texts to the byte, so an edit to one, even of its spacing, needs the new size
    // here. The leading line break is part of the text, and the tests that run the commands look
    // for it after "query=".
    EXPECT_EQ(PR_MARKS_QUERY.size(), 427u);
    EXPECT_TRUE(PR_MARKS_QUERY.starts_with("\nquery(") && PR_MARKS_QUERY.ends_with(" }}\n"));
    EXPECT_EQ(BRANCH_PRS_QUERY.size(), 1136u);
    EXPECT_TRUE(BRANCH_PRS_QUERY.starts_with("\nquery(") && BRANCH_PRS_QUERY.ends_with("\n}\n"));
}

TEST(GithubAnswers, EnvelopeRules)
{
    // `error` is optional because an empty message is still a failure: the case with errors [{}]
    // expects an error whose text is "". Without a value the answer must be readable and hold
    // `marks` entries.
    struct Case { char const* name; std::string answer; std::optional<std::string> error; std::size_t marks; };
    // Only a non-empty error list fails the answer, with its first message, even when data came
    // along. Data that is null, a connection that is null and one without nodes each count as no
    // pull requests.
    Case const cases[] = {
        { "errors win over data", R"({"errors":[{"message":"first"},{"message":"second"}],"data":{"repository":{}}})", "first", 0 },
        { "no data, no errors", R"({"data":null})", std::nullopt, 0 },
        { "empty errors and null data", R"({"errors":[],"data":null})", std::nullopt, 0 },
        { "unknown top-level member", R"({"extensions":{"x":1},"data":{"repository":{"open":{"nodes":[{"number":1}]}}}})", std::nullopt, 1 },
        { "connection null or without nodes", R"({"data":{"repository":{"open":null,"merged":{}}}})", std::nullopt, 0 },
        { "error without message", R"({"errors":[{}]})", "", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto marks = read_pr_marks(c.answer);
        if (!c.error) {
            ASSERT_TRUE(marks) << marks.error().text();
            EXPECT_EQ(marks->size(), c.marks);
        } else {
            // Fatal, since the next line asks for an error that a successful result does not hold.
            ASSERT_FALSE(marks);
            EXPECT_EQ(marks.error().text(), *c.error);
        }
    }
    // Here the whole answer is refused, not just the entry at fault. A head branch of null is an
    // error although a missing one is accepted above, and a member given twice is refused instead
    // of letting one of the two win.
    char const* const unreadable[] = {
        R"({"errors":null})",
        R"({"data":null} x)",
        R"({"data":{"repository":{"open":{"nodes":[{"headRefName":"a"}]}}}})",  // no number
        R"({"data":{"repository":{"open":{"nodes":[{"number":1,"headRefName":null}]}}}})",
        R"({"data":{"repository":{"open":{"nodes":[{"number":1,"number":2}]}}}})",
        R"({"data":{"repository":{"open":{"nodes":[null]}}}})",
    };
    for (auto const* answer : unreadable) {
        SCOPED_TRACE(answer);
        auto marks = read_pr_marks(answer);
        ASSERT_FALSE(marks);
        EXPECT_TRUE(marks.error().text().starts_with("could not read GitHub's answer: ")) << marks.error().text();
    }
}

// The same check data is read in two ways: read_prs() gives one row per check, while
// read_pr_marks() gives a single state from GitHub's own summary.
TEST(GithubChecks, RowsAndRolledUpState)
{
    // Wraps `contexts` into a full answer for one pull request. The text may hold several objects
    // separated by commas, as the case with two checks does.
    auto rows = [](std::string contexts) {
        auto answer = R"({"data":{"repository":{"open":{"nodes":[{"number":1,"commits":{"nodes":[{"commit":{"statusCheckRollup":{"contexts":{"nodes":[)"
            + contexts + R"(]}}}}]}}]}}}})";
        auto prs = read_prs(answer);
        // Needed to tell a failed read from an empty result: both return no rows, and one case
        // below expects none.
        EXPECT_TRUE(prs) << prs.error().text();
        return prs ? (*prs)[0].checks : std::vector<PrCheck> {};
    };
    struct Case { char const* name; std::string context; std::vector<PrCheck> rows; };
    using S = CheckState;
    // For a check run the conclusion decides, even without a status. Without one, COMPLETED gives
    // Neutral and the rest Pending; an unknown word such as lower-case "success" is Neutral too.
    // The type name may follow the other members, so the reader cannot count on it coming first.
    // An empty details link becomes no link, but an empty logo address stays an empty text. An
    // unknown type is skipped before its members matter: a numeric name does no harm there.
    Case const cases[] = {
        { "conclusion decides", R"({"__typename":"CheckRun","name":"b","status":"COMPLETED","conclusion":"TIMED_OUT"})", { { "b", S::Failure } } },
        { "completed without conclusion", R"({"__typename":"CheckRun","name":"b","status":"COMPLETED","conclusion":""})", { { "b", S::Neutral } } },
        { "running", R"({"__typename":"CheckRun","name":"b","status":"IN_PROGRESS"})", { { "b", S::Pending } } },
        { "nothing at all", R"({"__typename":"CheckRun"})", { { "", S::Pending } } },
        { "lower-case conclusion", R"({"__typename":"CheckRun","status":"COMPLETED","conclusion":"success"})", { { "", S::Neutral } } },
        { "tag last", R"({"name":"b","conclusion":"CANCELLED","__typename":"CheckRun"})", { { "b", S::Cancelled } } },
        { "app without workflow run", R"({"__typename":"CheckRun","name":"b","conclusion":"SUCCESS","detailsUrl":"","checkSuite":{"workflowRun":null,"app":{"logoUrl":""}}})",
            { { "b", S::Success, std::nullopt, std::nullopt, "" } } },
        { "status context", R"({"__typename":"StatusContext","context":"ci","state":"EXPECTED","targetUrl":"https://t","avatarUrl":"https://a","workflow":"x"})",
            { { "ci", S::Pending, "https://t", std::nullopt, "https://a" } } },
        { "unknown kind is no row", R"({"__typename":"Other","name":7})", {} },
        { "two checks of one name", R"({"__typename":"StatusContext","context":"x","state":"ERROR"},{"__typename":"StatusContext","context":"x","state":"SUCCESS"})",
            { { "x", S::Failure }, { "x", S::Success } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rows(c.context), c.rows);
    }
    // An entry with no type name at all makes the whole answer unreadable, unlike an unknown type,
    // which just yields no row.
    auto bad = read_prs(R"({"data":{"repository":{"open":{"nodes":[{"number":1,"commits":{"nodes":[{"commit":{"statusCheckRollup":{"contexts":{"nodes":[{"name":"b"}]}}}}]}}]}}}})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("could not read GitHub's answer: "));

    // `commits` is pasted in straight after the number, so it has to be empty or begin with a
    // comma.
    auto state = [](std::string commits) {
        auto marks = read_pr_marks(R"({"data":{"repository":{"open":{"nodes":[{"number":1)" + commits + "}]}}}}");
        // The fallback below is Clear, which several cases expect, so an unreadable answer has to
        // be reported here.
        EXPECT_TRUE(marks) << marks.error().text();
        return marks ? (*marks)[0].checksState : PrChecksState::Clear;
    };
    struct StateCase { char const* commits; PrChecksState state; };
    // EXPECTED counts as running and ERROR as failing. The words are case-sensitive, so "pending"
    // falls back to Clear. A null commit is passed over: in the last case the state comes from the
    // second one.
    StateCase const states[] = {
        { "", PrChecksState::Clear },
        { R"(,"commits":{"nodes":[{"commit":{"statusCheckRollup":null}}]})", PrChecksState::Clear },
        { R"(,"commits":{"nodes":[{"commit":{"statusCheckRollup":{"state":"SUCCESS"}}}]})", PrChecksState::Clear },
        { R"(,"commits":{"nodes":[{"commit":{"statusCheckRollup":{"state":"EXPECTED"}}}]})", PrChecksState::Running },
        { R"(,"commits":{"nodes":[{"commit":{"statusCheckRollup":{"state":"ERROR"}}}]})", PrChecksState::Failing },
        { R"(,"commits":{"nodes":[{"commit":{"statusCheckRollup":{"state":"pending"}}}]})", PrChecksState::Clear },
        { R"(,"commits":{"nodes":[{"commit":null},{"commit":{"statusCheckRollup":{"state":"FAILURE"}}}]})", PrChecksState::Failing },
    };
    for (auto const& s : states) {
        SCOPED_TRACE(s.commits);
        EXPECT_EQ(state(s.commits), s.state);
    }
}

// A thread belongs to the review whose id its first comment names, and appears among that review's
// replies. A thread that names no review, or one not in the answer, stands as an entry of its own.
TEST(GithubConversation, ReviewsCarryTheirThreads)
{
    // The times are shortened to two digits, as only their order matters. R3 is listed with its
    // later thread first, and one thread has no comments at all, so neither the listed order nor a
    // first comment can be relied on.
    auto answer = R"({"data":{"repository":{"open":{"nodes":[{"number":1,"url":"https://pr/1",
      "reviews":{"nodes":[
        {"id":"R1","state":"COMMENTED","body":"  ","submittedAt":"05"},
        {"id":"R2","state":"CHANGES_REQUESTED","body":"","submittedAt":"06"},
        {"id":"R3","state":"COMMENTED","body":" \n","submittedAt":"07"},
        {"id":"R4","state":"APPROVED","body":"","submittedAt":"02","author":{"login":"z"}}]},
      "reviewThreads":{"nodes":[
        {"comments":{"nodes":[]}},
        {"path":"b.c","comments":{"nodes":[{"body":"later","createdAt":"09","pullRequestReview":{"id":"R3"}}]}},
        {"path":"a.c","line":12,"comments":{"nodes":[{"body":"earlier","createdAt":"08","pullRequestReview":{"id":"R3"}},{"body":"reply","createdAt":"01"}]}},
        {"comments":{"nodes":[{"body":"orphan","createdAt":"03","pullRequestReview":{"id":"R9"}}]}},
        {"comments":{"nodes":[{"body":"loose","createdAt":"04"}]}}]},
      "comments":{"nodes":[{"body":"same time as a review","createdAt":"07"}]}}]}}}})";
    auto prs = read_prs(answer);
    ASSERT_TRUE(prs) << prs.error().text();
    // By time the entries are R4 at 02, the orphan at 03, the loose thread at 04, then the plain
    // comment and R3, both at 07, with the comment first. R3 is as blank as R1 but stays, because
    // two threads hang on it.
    auto const& c = (*prs)[0].comments;
    std::vector<std::string> bodies;
    for (auto const& e : c)
        bodies.push_back(e.body);
    // R1 (blank, no threads) and R2 (changes requested, empty, no threads) are left out.
    EXPECT_EQ(bodies, (std::vector<std::string> { "", "orphan", "loose", "same time as a review", " \n" }));
    // An approval says something even without a text, so it stays, whereas an empty request for
    // changes without threads does not.
    EXPECT_EQ(c[0].kind, CommentKind::Approved);
    EXPECT_EQ(c[0].author, "z");
    EXPECT_EQ(c[0].avatar, std::nullopt);
    // The review has no link of its own and gets that of the pull request.
    EXPECT_EQ(c[0].url, "https://pr/1");
    auto const& r3 = c[4];
    EXPECT_EQ(r3.kind, CommentKind::Reviewed);
    // A review keeps its own time and place although its threads began later, at 08 and 09.
    EXPECT_EQ(r3.createdAt, "07");
    ASSERT_EQ(r3.replies.size(), 2u);
    // Threads are sorted by their first comment, so 08 comes before 09 although the answer lists
    // them the other way round. The reply dated 01 does not move its thread forward.
    EXPECT_EQ(r3.replies[0].body, "earlier");
    EXPECT_EQ(r3.replies[0].path, "a.c:12");
    ASSERT_EQ(r3.replies[0].replies.size(), 1u);
    EXPECT_EQ(r3.replies[0].replies[0].body, "reply");
    EXPECT_EQ(r3.replies[0].replies[0].path, std::nullopt);
    EXPECT_EQ(r3.replies[1].path, "b.c");
    EXPECT_EQ(c[1].path, std::nullopt);
}

TEST(GithubActions, HeadBranchAndDeletePath)
{
    // `result` holds the branch name when `ok` is true, and otherwise the text of the error.
    struct Case { char const* name; char const* answer; std::string result; bool ok; };
    // The fork flag is looked at first, and anything but a plain false counts as a fork: a missing
    // flag, or the text "false", is refused even without a name. Then the name must not be empty,
    // and no part between slashes may be exactly "." or "..". "v1..2/.x/y." passes, as its parts
    // "v1..2", ".x" and "y." merely contain dots.
    Case const cases[] = {
        { "own branch", R"({"headRefName":"feat/x","isCrossRepository":false})", "feat/x", true },
        { "fork", R"({"headRefName":"feat/x","isCrossRepository":true})", "that branch lives in a fork, so it is not this repository's to delete", false },
        { "fork flag missing", R"({"headRefName":"feat/x"})", "that branch lives in a fork, so it is not this repository's to delete", false },
        { "fork flag not a boolean, no name", R"({"isCrossRepository":"false"})", "that branch lives in a fork, so it is not this repository's to delete", false },
        { "empty name", R"({"headRefName":"","isCrossRepository":false})", "that pull request reports no head branch", false },
        { "climbs out of refs/heads", R"({"headRefName":"../../../../orgs/x/y","isCrossRepository":false})",
            "that pull request's head branch is not a valid branch name", false },
        { "a \"..\" inside", R"({"headRefName":"feat/../main","isCrossRepository":false})",
            "that pull request's head branch is not a valid branch name", false },
        { "a \".\" at the end", R"({"headRefName":"feat/.","isCrossRepository":false})",
            "that pull request's head branch is not a valid branch name", false },
        { "a lone \".\"", R"({"headRefName":".","isCrossRepository":false})",
            "that pull request's head branch is not a valid branch name", false },
        { "dots inside a component are fine", R"({"headRefName":"v1..2/.x/y.","isCrossRepository":false})", "v1..2/.x/y.", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto head = head_ref_to_delete(c.answer);
        // Fatal, because the next line reads the value or the error according to `ok`, and the
        // result holds just one of them.
        ASSERT_EQ(head.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *head : head.error().text(), c.result);
    }
    // Broken JSON has an opening of its own here, different from that of read_prs() and
    // read_pr_marks().
    auto broken = head_ref_to_delete("{");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("could not read that pull request: "));

    // A "#" would end the path at a fragment, "%2F" would decode into a
    // slash: either way another branch would be deleted.
    Slug slug { "octo", "repo" };
    // The slash stays as it is, since it separates the parts of a branch name in the path too.
    EXPECT_EQ(branch_ref_path(slug, "feat/x"), "repos/octo/repo/git/refs/heads/feat/x");
    EXPECT_EQ(branch_ref_path(slug, "a#b"), "repos/octo/repo/git/refs/heads/a%23b");
    // The percent sign is itself encoded as %25, so the name's "%2F" is sent as "%252F" and
    // decodes back to the three characters it had.
    EXPECT_EQ(branch_ref_path(slug, "fix%2Fmain"), "repos/octo/repo/git/refs/heads/fix%252Fmain");
    EXPECT_EQ(branch_ref_path(slug, "x?y=1 z"), "repos/octo/repo/git/refs/heads/x%3Fy%3D1%20z");
    // Characters outside ASCII are encoded byte by byte: the two UTF-8 bytes C3 A9 become %C3%A9.
    EXPECT_EQ(branch_ref_path(slug, "caf\xC3\xA9"), "repos/octo/repo/git/refs/heads/caf%C3%A9");
}
