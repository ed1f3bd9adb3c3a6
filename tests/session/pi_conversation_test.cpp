// A whole pi conversation through tolk-invoke with the fake pi, in both the
// dialect that settles its runs and pi 0.73.1's: streamed text, a tool call,
// a dialog answered, a steered prompt, a model change and an interrupt.
#include "ops_support.h"

#include "base/utf8.h"

#include <set>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-4000-8000-00000000d0a1";

std::vector<J> lines_of(fs::path const& path)
{
    std::vector<J> out;
    for (auto const& line : test::complete_lines(path))
        out.push_back(J::parse(line));
    return out;
}

} // namespace

struct PiConversation : OpsFixture {
    J send(std::string prompt, std::string model, bool is_new)
    {
        return { { "sessionId", SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
            { "harness", "pi" }, { "model", std::move(model) }, { "effort", nullptr }, { "permissionMode", "manual" },
            { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
            { "worktreeName", nullptr }, { "isNewSession", is_new } };
    }
};

TEST_F(PiConversation, RunsFromPromptToCompletedTurnInBothDialects)
{
    for (std::string dialect : { "settles", "0.73" }) {
        SCOPED_TRACE(dialect);
        SetUp();
        fs::path records = home->path() / "records";
        fs::create_directories(records);
        InvokeOptions options;
        options.flags = { "--linger", "3000" };
        // A state answer far longer than the trace echo, in two-byte characters.
        std::string note;
        for (int i = 0; i < 500; ++i)
            note += "\u00e9";
        J state = { { "model", { { "id", "m" }, { "provider", "p" }, { "contextWindow", 200000 } } }, { "note", note } };
        options.env = { { "FAKE_RECORD_DIR", records.string() }, { "FAKE_PI_MODE", "turns" },
            { "FAKE_PI_DIALECT", dialect }, { "FAKE_PI_STATE", state.dump() }, { "TOLK_PI_TRACE", "" } };
        auto r = invoke(
            {
                request("send_msg", send("Say hello", "", true)),
                request("answer_questions",
                    { { "sessionId", SID }, { "requestId", "ui1" }, { "answers", { { "Proceed?", "Yes" } } } }),
                request("send_msg", send("and steer", "", false)),
                request("send_msg", send("switch", "acme/m2", false)),
                request("interrupt_session", { { "sessionId", SID } }),
            },
            options);
        ASSERT_EQ(r.replies.size(), 5u) << r.err;
        for (std::size_t i = 0; i < r.replies.size(); ++i)
            EXPECT_TRUE(reply(r, i).contains("ok")) << i << ": " << r.replies[i] << "\n" << r.err;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.err.find("went unanswered"), std::string::npos) << r.err;

        std::string streamed;
        std::vector<std::string> shown;
        J tool_start;
        J completed;
        std::vector<std::string> decided;
        for (auto const& line : r.events) {
            auto e = J::parse(line);
            if (e["event"] != "agent_event")
                continue;
            auto const& payload = e["payload"]["payload"];
            shown.push_back(payload["type"]);
            if (payload["type"] == "delta" && payload["delta"] == "text_delta")
                streamed += payload["text"].get<std::string>();
            if (payload["type"] == "delta" && payload["delta"] == "block_start" && payload["blockType"]["type"] == "tool_use")
                tool_start = payload["blockType"];
            if (payload["type"] == "turn_completed")
                completed = payload;
            if (payload["type"] == "permission_decided")
                decided.push_back(payload["label"]);
        }
        EXPECT_EQ(streamed, "Hello");
        EXPECT_EQ(tool_start, (J { { "type", "tool_use" }, { "id", "call1" }, { "name", "bash" } }));
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "turn_completed"), 1) << r.err;
        EXPECT_EQ(std::count(shown.begin(), shown.end(), "questions_asked"), 1);
        EXPECT_EQ(decided, (std::vector<std::string> { "Answered" }));
        EXPECT_EQ(completed["status"], "success");
        EXPECT_EQ(completed["stopReason"], "aborted");

        std::vector<std::string> logged;
        for (auto const& e : lines_of(log_of(SID)))
            // A generated title's record of the item may come after the turn's end.
            if (e["payload"]["type"] != "index_record")
                logged.push_back(e["payload"]["type"]);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), "tool_call_started"), 1);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), "tool_call_completed"), 1);
        EXPECT_EQ(logged.back(), "turn_completed");

        // The session's own pi: the first launch without --no-session.
        int pid = 0;
        for (auto const& launch : lines_of(records / "launches.jsonl"))
            if (launch["argv"].size() > 2 && launch["argv"][2] == "--session")
                pid = launch["pid"];
        ASSERT_NE(pid, 0);
        auto received = test::complete_lines(records / ("stdin-" + std::to_string(pid) + ".jsonl"));
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received[0], R"({"id":"d1","type":"get_state"})");
        std::vector<std::string> kinds;
        J confirm;
        J steered;
        J model;
        for (auto const& line : received) {
            auto c = J::parse(line);
            kinds.push_back(c["type"]);
            if (c["type"] == "extension_ui_response")
                confirm = c;
            if (c["type"] == "prompt" && c.contains("streamingBehavior") && steered.is_null())
                steered = c;
            if (c["type"] == "set_model")
                model = c;
        }
        EXPECT_EQ(confirm, (J { { "confirmed", true }, { "id", "ui1" }, { "type", "extension_ui_response" } }));
        EXPECT_EQ(steered["message"], "and steer");
        EXPECT_EQ(steered["streamingBehavior"], "steer");
        EXPECT_EQ(model["provider"], "acme");
        EXPECT_EQ(model["modelId"], "m2");
        // pi's RPC declares no "clear_queue": the stop sends none.
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "clear_queue"), 0);
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "abort"), 1);

        // The model probe asks each model's thinking levels, but pi 0.73's
        // rows carry what its levels come from: it is not asked.
        std::size_t level_asks = 0;
        for (auto const& launch : lines_of(records / "launches.jsonl")) {
            if (launch["argv"].size() < 3 || launch["argv"][2] != "--no-session")
                continue;
            int probe = launch["pid"];
            for (auto const& line : test::complete_lines(records / ("stdin-" + std::to_string(probe) + ".jsonl")))
                level_asks += J::parse(line)["type"] == "get_available_thinking_levels";
        }
        std::size_t lines = 0;
        for (auto at = r.err.find("[pi models] no thinking levels"); at != std::string::npos;
            at = r.err.find("[pi models] no thinking levels", at + 1))
            ++lines;
        EXPECT_EQ(level_asks, dialect == "0.73" ? 0u : 2u);
        EXPECT_EQ(lines, 0u) << r.err;

        // The trace echoes each line's first 400 characters, whole ones.
        std::string prefix = std::string("[pi ") + SID + " <<] ";
        auto at = r.err.find(prefix + R"({"id": "d1")");
        ASSERT_NE(at, std::string::npos) << r.err;
        at += prefix.size();
        auto echoed = r.err.substr(at, r.err.find('\n', at) - at);
        EXPECT_TRUE(is_valid_utf8(echoed)) << echoed;
        EXPECT_EQ(std::count_if(echoed.begin(), echoed.end(), [](char c) { return (c & 0xc0) != 0x80; }), 400) << echoed;
        TearDown();
    }
}

// 2026-12: a steering prompt pi refused came back from send_msg as a raw
// error, its user_message already logged and no word of it in the session.
TEST_F(PiConversation, ASteerPiRefusesIsRecordedAndShownAsNotSent)
{
    fs::path records = home->path() / "records";
    fs::create_directories(records);
    InvokeOptions options;
    options.env = { { "FAKE_RECORD_DIR", records.string() }, { "FAKE_PI_MODE", "turns" },
        { "FAKE_PI_REFUSE_STEER", "1" } };
    auto r = invoke({ request("send_msg", send("Say hello", "", true)), request("send_msg", send("and steer", "", false)) },
        options);
    ASSERT_EQ(r.replies.size(), 2u) << r.err;
    EXPECT_TRUE(reply(r, 0).contains("ok")) << r.replies[0];
    EXPECT_TRUE(reply(r, 1).contains("ok")) << r.replies[1] << "\n" << r.err;
    std::string const message
        = "This message could not be sent: couldn't hand the prompt to the agent: prompt failed: steering is switched off";
    std::vector<std::string> logged;
    for (auto const& e : lines_of(log_of(SID))) {
        auto const& p = e["payload"];
        if (p["type"] == "user_message")
            logged.push_back(p["text"]);
        if (p["type"] == "error")
            logged.push_back(p["message"]);
    }
    EXPECT_EQ(logged, (std::vector<std::string> { "Say hello", "and steer", message }));
    EXPECT_NE(r.err.find("[steer err] couldn't hand the prompt to the agent: prompt failed: steering is switched off"), std::string::npos)
        << r.err;
}

// 2026-12: a prompt pi refused (no key for its model) answered only
// "couldn't hand the prompt to the agent": pi's own words, the user's hint,
// were lost.
TEST_F(PiConversation, APromptPiRefusesCarriesPisError)
{
    std::string const refusal = "No API key found for the selected model.\n\nUse /login to log into a provider via "
                                "OAuth or API key.";
    InvokeOptions options;
    options.env = { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_REFUSE_PROMPT", refusal } };
    auto r = invoke({ request("send_msg", send("Say hello", "", true)) }, options);
    ASSERT_EQ(r.replies.size(), 1u) << r.err;
    auto answered = reply(r, 0);
    ASSERT_TRUE(answered.contains("err")) << r.replies[0];
    EXPECT_EQ(answered["err"], "couldn't hand the prompt to the agent: prompt failed: " + refusal) << r.replies[0];
}

// 2026-12: a prompt steered into pi while it streamed was logged before the
// whole answer, so a restart drew it above the text the user had seen
// before sending it. The text streamed before the steer is its own entry.
TEST_F(PiConversation, ASteerKeepsTheTextStreamedBeforeItAboveIt)
{
    for (std::string dialect : { "settles", "0.73" }) {
        SCOPED_TRACE(dialect);
        SetUp();
        InvokeOptions options;
        options.flags = { "--linger", "3000" };
        options.env = { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_DIALECT", dialect }, { "FAKE_PI_RUN", "steered" } };
        auto r = invoke({ request("send_msg", send("Count", "", true)), request("send_msg", send("and steer", "", false)) },
            options);
        ASSERT_EQ(r.replies.size(), 2u) << r.err;
        for (std::size_t i = 0; i < r.replies.size(); ++i)
            EXPECT_TRUE(reply(r, i).contains("ok")) << i << ": " << r.replies[i] << "\n" << r.err;

        std::vector<std::string> logged;
        for (auto const& e : lines_of(log_of(SID))) {
            auto const& p = e["payload"];
            if (p["type"] == "user_message")
                logged.push_back("user: " + p["text"].get<std::string>());
            if (p["type"] == "assistant_text")
                logged.push_back("text: " + p["text"].get<std::string>());
            if (p["type"] == "turn_completed")
                logged.push_back("done");
        }
        EXPECT_EQ(logged, (std::vector<std::string> { "user: Count", "text: Counting: 1, ", "user: and steer", "text: 2, 3",
                              "text: Steered.", "done" }))
            << r.err;

        // What the page was shown: the rest streams as a block of its own,
        // opened after the recorded text, so it is drawn under the steer.
        std::vector<std::string> shown;
        std::set<std::string> streamed_ids;
        for (auto const& line : r.events) {
            auto e = J::parse(line);
            if (e["event"] != "agent_event")
                continue;
            auto const& p = e["payload"]["payload"];
            if (p["type"] == "delta" && p["delta"] == "block_start")
                shown.push_back("start");
            if (p["type"] == "delta" && p["delta"] == "text_delta") {
                shown.push_back("delta: " + p["text"].get<std::string>());
                streamed_ids.insert(p["block"]["messageId"]);
            }
            if (p["type"] == "assistant_text")
                shown.push_back("text: " + p["text"].get<std::string>());
            if (p["type"] == "user_message")
                shown.push_back("user: " + p["text"].get<std::string>());
        }
        EXPECT_EQ(shown,
            (std::vector<std::string> { "user: Count", "start", "delta: Counting: 1, ", "text: Counting: 1, ", "start",
                "user: and steer", "delta: 2, 3", "text: 2, 3", "start", "delta: Steered.", "text: Steered." }));
        EXPECT_EQ(streamed_ids.size(), 3u);
        TearDown();
    }
}

// 2026-12: pi ran every session on the default of its own settings, but the
// listing did not say which model that was, so the picker offered none.
TEST_F(PiConversation, TheListingMarksPisConfiguredDefault)
{
    struct Case {
        std::string settings;
        std::vector<std::string> marked;
    };
    std::vector<Case> cases {
        { R"({"defaultProvider":"acme","defaultModel":"m2"})", { "acme/m2" } },
        // A default pi does not list (or none at all) marks nothing.
        { R"({"defaultProvider":"acme","defaultModel":"gone"})", {} },
        { "", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.settings);
        SetUp();
        if (!c.settings.empty())
            write_file(home->path() / ".pi" / "agent" / "settings.json", c.settings);
        InvokeOptions options;
        options.env = { { "FAKE_PI_MODE", "turns" } };
        auto r = invoke({ request("list_models", { { "harness", "pi" } }) }, options);
        ASSERT_EQ(r.replies.size(), 1u) << r.err;
        auto answer = reply(r, 0);
        auto const& list = answer["ok"];
        ASSERT_EQ(list.size(), 2u) << r.replies[0] << "\n" << r.err;
        std::vector<std::string> marked;
        for (auto const& m : list) {
            if (m.value("agentDefault", false))
                marked.push_back(m["id"]);
            else
                EXPECT_FALSE(m.contains("agentDefault")) << m;
        }
        EXPECT_EQ(marked, c.marked);
        EXPECT_EQ(list[1]["label"], "Model Two");
        TearDown();
    }
}

// pi 0.73 lists no thinking levels but derives them from each row's
// "reasoning" and "thinkingLevelMap": a reasoning model offers them (off
// and minimal among pi's words), a level is set live, and pi's own reset
// after a model change becomes the session's effort.
TEST_F(PiConversation, ReasoningModelsOfferPisLevelsAndPisResetIsReadBack)
{
    fs::path records = home->path() / "records";
    fs::create_directories(records);
    InvokeOptions options;
    options.flags = { "--linger", "1500" };
    options.env = { { "FAKE_RECORD_DIR", records.string() }, { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_DIALECT", "0.73" },
        { "FAKE_PI_RUN", "bytes" } };
    auto with_effort = [&](std::string prompt, std::string model, J effort, bool is_new) {
        auto args = send(std::move(prompt), std::move(model), is_new);
        args["effort"] = std::move(effort);
        return request("send_msg", args);
    };
    auto r = invoke({ request("list_models", { { "harness", "pi" } }), with_effort("Say hello", "acme/m1", "off", true),
                        with_effort("think hard", "acme/m1", "xhigh", false), with_effort("switch", "acme/m2", nullptr, false) },
        options);
    ASSERT_EQ(r.replies.size(), 4u) << r.err;
    auto listed = reply(r, 0);
    auto const& list = listed["ok"];
    ASSERT_EQ(list.size(), 2u) << r.replies[0] << "\n" << r.err;
    // minimal is mapped to null, xhigh to a word of the provider's.
    EXPECT_EQ(list[0]["efforts"], J({ "off", "low", "medium", "high", "xhigh" })) << list[0];
    EXPECT_EQ(list[1]["efforts"], J::array()) << list[1];
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_TRUE(reply(r, i).contains("ok")) << r.replies[i] << "\n" << r.err;

    int pid = 0;
    J argv;
    for (auto const& launch : lines_of(records / "launches.jsonl"))
        if (launch["argv"].size() > 2 && launch["argv"][2] == "--session") {
            pid = launch["pid"];
            argv = launch["argv"];
        }
    ASSERT_NE(pid, 0);
    auto thinking = std::find(argv.begin(), argv.end(), "--thinking");
    ASSERT_NE(thinking, argv.end()) << argv;
    EXPECT_EQ(*std::next(thinking), "off");
    std::vector<J> levels;
    for (auto const& line : test::complete_lines(records / ("stdin-" + std::to_string(pid) + ".jsonl")))
        if (auto c = J::parse(line); c["type"] == "set_thinking_level")
            levels.push_back(c["level"]);
    EXPECT_EQ(levels, std::vector<J> { "xhigh" });
    // m2 has no reasoning: pi resets the level to off and says so.
    auto items = index();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].model.text, "acme/m2");
    EXPECT_EQ(items[0].effort, Effort::Off);
}

// A quick pi may print its whole run before it answers the prompt: the turn
// ends as read and the session is left completed, not in progress for good.
TEST_F(PiConversation, RunReadBeforeThePromptIsAnsweredLeavesTheSessionCompleted)
{
    InvokeOptions options;
    options.flags = { "--linger", "1000" };
    options.env = { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_RUN", "early" } };
    auto r = invoke({ request("send_msg", send("Say hello", "", true)) }, options);
    ASSERT_EQ(r.replies.size(), 1u) << r.err;
    EXPECT_TRUE(reply(r, 0).contains("ok")) << r.replies[0] << "\n" << r.err;
    std::vector<std::string> told;
    int ended = 0;
    for (auto const& line : r.events) {
        auto e = J::parse(line);
        if (e["event"] == "session_status")
            told.push_back(e["payload"]["status"]);
        if (e["event"] == "agent_event" && e["payload"]["payload"]["type"] == "turn_completed")
            ++ended;
    }
    EXPECT_EQ(ended, 1) << r.err;
    // Told before the app quit: nothing after the turn's end.
    EXPECT_EQ(told, (std::vector<std::string> { "in_progress", "completed" }));
    auto items = index();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, store::SessionStatus::Completed);
}
