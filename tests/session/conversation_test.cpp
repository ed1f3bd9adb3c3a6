// Whole conversations through tolk-invoke with the fake claude on a scratch
// HOME and a real repository: what the front end sees, what the session log
// keeps and what the agent received.
#include "ops_support.h"

#include <fstream>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

// The request carries this id and log_of() takes it afterwards, so both must use the same constant
// for the test to read the log of the session it started.
constexpr char const* SID = "0190a5b2-7c1e-4000-8000-00000000c0a1";

// Parses one JSON value per complete line, in file order. J::parse throws on malformed text, so a
// corrupt record fails the test instead of being skipped.
std::vector<J> lines_of(fs::path const& path)
{
    std::vector<J> out;
    for (auto const& line : test::complete_lines(path))
        out.push_back(J::parse(line));
    return out;
}

J stream(J event) { return { { "type", "stream_event" }, { "session_id", "c1" }, { "event", std::move(event) } }; }

} // namespace

struct Conversation : OpsFixture {
    fs::path records;

    void SetUp() override
    {
        // The base runs first because the next line dereferences home.
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
    }

    // Writes the script before invoking, since the fake agent gets only its path through the
    // environment. Script and recordings share the records directory, where the test later looks
    // for launches.jsonl and the stdin files.
    InvokeRun talk(J script, std::vector<std::string> requests)
    {
        write_file(records / "script.json", script.dump());
        InvokeOptions options;
        // Long enough for python to start under a loaded CI machine.
        options.flags = { "--linger", "4000" };
        options.env = { { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() } };
        return invoke(requests, options);
    }

    // Builds the request that opens a session directly in repo, with no branch or worktree. Empty
    // lists need J::array(), because a bare {} would become JSON null.
    std::string first_prompt(std::string text)
    {
        return request("send_msg",
            { { "sessionId", SID }, { "prompt", std::move(text) }, { "attachmentPaths", J::array() },
                { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr },
                { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr },
                { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", true } });
    }
};

TEST_F(Conversation, APlainAnswerStreamsAndEndsTheTurn)
{
    // The answer text comes twice: as the pieces "Hel" and "lo", then whole in the assistant
    // message. This lets the checks below tell streamed text from the logged final text.
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", repo.string() }, { "session_id", "c1" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" },
            { "permissionMode", "default" }, { "claude_code_version", "2.1.0" }, { "agents", J::array() },
            { "fast_mode_state", "off" } },
        stream({ { "type", "message_start" }, { "message", { { "id", "m1" } } } }),
        stream({ { "type", "content_block_start" }, { "index", 0 },
            { "content_block", { { "type", "text" }, { "text", "" } } } }),
        stream({ { "type", "content_block_delta" }, { "index", 0 },
            { "delta", { { "type", "text_delta" }, { "text", "Hel" } } } }),
        stream({ { "type", "content_block_delta" }, { "index", 0 },
            { "delta", { { "type", "text_delta" }, { "text", "lo" } } } }),
        stream({ { "type", "content_block_stop" }, { "index", 0 } }),
        { { "type", "assistant" }, { "session_id", "c1" },
            { "message", { { "id", "m1" }, { "model", "sonnet" }, { "role", "assistant" },
                             { "content", J::array({ { { "type", "text" }, { "text", "Hello" } } }) } } } },
        { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "duration_ms", 3 },
            { "result", "Hello" }, { "session_id", "c1" }, { "total_cost_usd", 0.01 },
            { "usage", { { "input_tokens", 1 }, { "output_tokens", 1 }, { "cache_read_input_tokens", 0 },
                           { "cache_creation_input_tokens", 0 } } },
            { "modelUsage", J::object() } },
    });

    // "turns" is a list of turns, each itself a list of output lines, so the single turn is
    // wrapped in another array.
    auto r = talk({ { "turns", J::array({ turn }) } }, { first_prompt("Say hello") });

    ASSERT_EQ(r.replies.size(), 1u) << r.err;
    EXPECT_TRUE(reply(r).contains("ok")) << r.replies[0];

    std::vector<std::string> shown;
    std::vector<std::string> statuses;
    std::string streamed;
    for (auto const& line : r.events) {
        auto e = J::parse(line);
        if (e["event"] == "agent_event") {
            auto const& payload = e["payload"]["payload"];
            shown.push_back(payload["type"]);
            // Appending in arrival order gives "Hel" + "lo" = "Hello". Swapped, lost or repeated
            // pieces would give a different string.
            if (payload["type"] == "delta" && payload["delta"] == "text_delta")
                streamed += payload["text"].get<std::string>();
        } else if (e["event"] == "session_status") {
            statuses.push_back(e["payload"]["status"]);
        }
    }
    EXPECT_EQ(streamed, "Hello");
    // This must stop the test, as front() and back() on an empty vector are undefined.
    ASSERT_FALSE(shown.empty()) << r.err;
    EXPECT_EQ(shown.front(), "user_message");
    EXPECT_EQ(shown.back(), "turn_completed") << r.err;
    // Compares the whole sequence, so a repeated or extra status fails as well as a missing one.
    EXPECT_EQ(statuses, (std::vector<std::string> { "in_progress", "completed" }));

    // Besides the conversation, the item's records (the store's own).
    std::vector<std::string> logged;
    for (auto const& e : lines_of(log_of(SID)))
        if (e["payload"]["type"] != "index_record")
            logged.push_back(e["payload"]["type"]);
    // The two deltas leave no entries of their own in the log: the answer appears once, as
    // assistant_text.
    EXPECT_EQ(logged, (std::vector<std::string> { "user_message", "turn_started", "assistant_text", "turn_completed" }));
    // The turn's end, not the log's last line: the title run's index record
    // may come after it.
    J head;
    // Keeps the last match. With no turn_completed record, head stays null and the comparison
    // below fails.
    for (auto const& e : lines_of(log_of(SID)))
        if (e["payload"]["type"] == "turn_completed")
            head = e["payload"]["head"];
    // The expected value is the id of the commit's tree, not of the commit. substr keeps the 40
    // hex digits of a SHA-1 id and drops a trailing newline.
    EXPECT_EQ(head, git_out(repo, { "rev-parse", "HEAD^{tree}" }).substr(0, 40)) << "the clean tree at turn end";

    auto launches = lines_of(records / "launches.jsonl");
    // Exactly one launch is required before launches[0] is read; its pid then names the file
    // holding what that process received on stdin.
    ASSERT_EQ(launches.size(), 1u);
    auto received = lines_of(records / ("stdin-" + std::to_string(launches[0]["pid"].get<int>()) + ".jsonl"));
    ASSERT_EQ(received.size(), 1u);
    // Object equality ignores key order but not extra or absent keys, so parent_tool_use_id has to
    // be present and null.
    EXPECT_EQ(received[0], (J { { "type", "user" }, { "message", { { "role", "user" }, { "content", "Say hello" } } }, { "parent_tool_use_id", nullptr } }));
    EXPECT_EQ(index().at(0).status, store::SessionStatus::Completed);
}
