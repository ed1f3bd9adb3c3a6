// Issue tags on the prompt road and issue links of a session, through
// tolk-invoke: the fake claude records what it was sent, the Linear mock
// answers the tag's issue.
#include "issues/mock.h"
#include "session/ops_support.h"

#include <chrono>
#include <thread>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

// Shared by args(), which sends it as a new session, and by the unlink test, which seeds an
// existing item under it.
constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000000e1";

// Readies what send() hands to the driver: a directory for the fake agent's records, a mock
// tracker with one issue, and a stored key.
struct TagFixture : OpsFixture {
    fs::path records;
    LinearMock linear;

    void SetUp() override
    {
        // Runs first because the next line already dereferences home.
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
        J seven = { { "id", "id-7" }, { "identifier", "TLK-7" }, { "title", "Crash on start" },
            { "url", "https://linear.app/t/issue/TLK-7" } };
        // A fatal failure inside a helper returns only from that helper; the wrapper makes SetUp
        // stop as well. The answer's nodes array holds just TLK-7.
        ASSERT_NO_FATAL_FAILURE(linear.start(home->path(), "linear",
            { { "graphql", { { { "json", { { "data", { { "issues", { { "nodes", { seven } } } } } } } } } } } }));
        fs::create_directories(tolk());
        // The tag test expects this same key in the authorization header of the mock's recorded
        // request.
        write_file(tolk() / "credentials.json", R"({"linear":"k-7"})");
    }

    // Each element of lines is one input line for the driver, and reply(run, n) picks an answer by
    // its position, counted from 0.
    InvokeRun send(std::vector<std::string> const& lines)
    {
        InvokeOptions o;
        o.env.emplace_back("FAKE_RECORD_DIR", records.string());
        o.env.emplace_back("TOLK_LINEAR_ENDPOINT", linear.endpoint());
        o.env.emplace_back("TOLK_NO_ANALYTICS", "1");
        return invoke(lines, o);
    }

    // J::parse throws on malformed text, so polling a file that is still being written relies on
    // getting whole lines only.
    std::vector<J> jsonl(fs::path const& file) const
    {
        std::vector<J> out;
        for (auto const& line : test::complete_lines(file))
            out.push_back(J::parse(line));
        return out;
    }
};

// Only the prompt and the working directory vary; nullptr becomes JSON null, so those keys are
// present but unset.
J args(std::string prompt, std::string const& cwd)
{
    return { { "sessionId", SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
        { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
        { "fast", false }, { "cwd", cwd }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
        { "isNewSession", true } };
}

} // namespace

TEST_F(TagFixture, TypedTagGoesWithTheMessageAndTheAgentGetsThePromptAsWritten)
{
    auto run = send({ request("send_msg", args("Fix #tlk-7, please", repo.string())), J { { "wait", 3000 } }.dump() });
    auto first = reply(run);
    ASSERT_TRUE(first.contains("ok")) << first << run.err;
    J const ref = { { "tracker", "linear" }, { "id", "id-7" }, { "identifier", "TLK-7" }, { "title", "Crash on start" },
        { "url", "https://linear.app/t/issue/TLK-7" } };
    // Stays null unless a user_message event turns up, which the assertion after the loop catches
    // before any field is read.
    J user;
    for (auto const& e : first["ok"]["snapshot"]["events"])
        if (e["payload"]["type"] == "user_message")
            user = e["payload"];
    ASSERT_FALSE(user.is_null());
    EXPECT_EQ(user["text"], "Fix #tlk-7, please");
    EXPECT_EQ(user["issues"], J::array({ ref }));
    // The window's send links a typed tag once the tracker knows it.
    EXPECT_EQ(first["ok"]["issues"], J::array({ ref }));
    EXPECT_EQ(index().at(0).issues.size(), 1u);

    auto requests = linear.requests();
    // One lookup serves both the event and the reply's issue list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["authorization"], "k-7");
    // The typed "tlk-7" is split into the upper-cased key TLK and the number 7. The JSON library
    // compares integers and floats by value, so 7 and 7.0 are equal.
    EXPECT_EQ(J::parse(requests[0]["body"].get<std::string>())["variables"], J::parse(R"({"key":"TLK","number":7.0})"));

    std::vector<J> launches;
    // Polls for at most 500 × 20 ms, about 10 seconds, and stops as soon as a launch is recorded.
    for (int i = 0; i < 500 && (launches = jsonl(records / "launches.jsonl")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(launches.size(), 1u);
    std::vector<J> sent;
    // The recorded pid names the file of that launch's input; lines of other types are skipped.
    for (auto& line : jsonl(records / ("stdin-" + std::to_string(launches[0]["pid"].get<int>()) + ".jsonl")))
        if (line["type"] == "user")
            sent.push_back(line);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["message"]["content"], "Fix #tlk-7, please");
}

TEST_F(TagFixture, UnlinkIssueByKey)
{
    auto i = item(SID);
    i.issues = {
        IssueRef { IssueTracker::Linear, "id-53", "TLK-53", "A", "https://l/53" },
        IssueRef { IssueTracker::Github, "I_2", "octo/web#2", "B", "https://g/2" },
        IssueRef { IssueTracker::Linear, "id-9", "TLK-9", "C", "https://l/9" },
    };
    seed({ i });
    // The requests build on each other: "tlk-53" matches an identifier despite its case (3 links
    // to 2), "I_2" matches an id rather than an identifier (2 to 1), "nothing" matches no link,
    // and the last names an unseeded session.
    auto run = send({ request("unlink_issue", { { "sessionId", SID }, { "key", "tlk-53" } }),
        request("unlink_issue", { { "sessionId", SID }, { "key", "I_2" } }),
        request("unlink_issue", { { "sessionId", SID }, { "key", "nothing" } }),
        request("unlink_issue", { { "sessionId", "0190a5b2-7c1e-7000-8000-0000000000ff" }, { "key", "x" } }) });
    J const nine = { { "tracker", "linear" }, { "id", "id-9" }, { "identifier", "TLK-9" }, { "title", "C" }, { "url", "https://l/9" } };
    EXPECT_EQ(reply(run, 0)["ok"].size(), 2u);
    EXPECT_EQ(reply(run, 1), J({ { "ok", J::array({ nine }) } }));
    // A key that matches nothing is no error: the answer is the unchanged list.
    EXPECT_EQ(reply(run, 2), reply(run, 1));
    EXPECT_EQ(reply(run, 3),
        J({ { "err", { { "kind", "other" }, { "detail", "no such session: 0190a5b2-7c1e-7000-8000-0000000000ff" } } } }));
    EXPECT_EQ(index().at(0).issues.size(), 1u);
}
