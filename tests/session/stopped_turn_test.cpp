// A turn the user stops while its answer streams in: whatever streamed is
// the answer the log keeps, for every agent, so the session reopens with it.
// Each fake stops the way its real program was seen to (Claude Code
// 2.1.348, Codex 0.169.0 and pi 0.73.1 against loopback model servers; the
// ACP agents answer the prompt "cancelled").
#include "live_invoke.h"
#include "ops_support.h"

#include <chrono>
#include <functional>
#include <thread>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000570a";
constexpr char const* STREAMED = "Counting: 1, 2, 3";

J claude_stream(J event) { return { { "type", "stream_event" }, { "session_id", "${SESSION_ID}" }, { "event", std::move(event) } }; }

// What Claude Code 2.1.348 prints when interrupted mid-answer; without the
// aborted assistant line when `repeats` is false.
J claude_script(bool repeats)
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        claude_stream({ { "type", "message_start" }, { "message", { { "id", "msg_1" } } } }),
        claude_stream({ { "type", "content_block_start" }, { "index", 0 }, { "content_block", { { "type", "text" }, { "text", "" } } } }),
        claude_stream({ { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "text_delta" }, { "text", "Counting: 1, " } } } }),
        claude_stream({ { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "text_delta" }, { "text", "2, 3" } } } }),
        { { "$await", "control_request:interrupt" } },
    });
    if (repeats)
        turn.push_back({ { "type", "assistant" }, { "session_id", "${SESSION_ID}" }, { "parent_tool_use_id", nullptr },
            { "aborted", true },
            { "message", { { "id", "msg_1" }, { "type", "message" }, { "role", "assistant" }, { "model", "sonnet" },
                             { "content", J::array({ { { "type", "text" }, { "text", STREAMED } } }) }, { "stop_reason", nullptr } } } });
    turn.push_back(claude_stream({ { "type", "content_block_stop" }, { "index", 0 } }));
    turn.push_back(claude_stream({ { "type", "message_stop" } }));
    turn.push_back({ { "type", "user" }, { "session_id", "${SESSION_ID}" }, { "parent_tool_use_id", nullptr },
        { "message", { { "role", "user" }, { "content", J::array({ { { "type", "text" }, { "text", "[Request interrupted by user]" } } }) } } } });
    turn.push_back({ { "type", "result" }, { "subtype", "error_during_execution" }, { "is_error", true }, { "duration_ms", 9 },
        { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 }, { "num_turns", 2 },
        { "usage", { { "input_tokens", 3 }, { "output_tokens", 1 }, { "cache_read_input_tokens", 0 }, { "cache_creation_input_tokens", 0 } } },
        { "modelUsage", J::object() }, { "terminal_reason", "aborted_streaming" } });
    return { { "turns", J::array({ turn }) } };
}

// Codex 0.169.0: no "item/completed" for the message cut short, the turn
// completes "interrupted" with no items.
J codex_script()
{
    auto delta = [](char const* text) {
        return J { { "method", "item/agentMessage/delta" },
            { "params", { { "threadId", "${THREAD_ID}" }, { "turnId", "${TURN_ID}" }, { "itemId", "msg-1" }, { "delta", text } } } };
    };
    return { { "turns", J::array({ J::array({
                            { { "method", "turn/started" }, { "params", { { "threadId", "${THREAD_ID}" }, { "turn", { { "id", "${TURN_ID}" } } } } } },
                            { { "method", "item/started" },
                                { "params", { { "threadId", "${THREAD_ID}" }, { "item", { { "type", "agentMessage" }, { "id", "msg-1" }, { "text", "" } } } } } },
                            delta("Counting: 1, "),
                            delta("2, 3"),
                        }) }) },
        { "after", { { "turn/interrupt", J::array({ { { "method", "turn/completed" },
                                             { "params", { { "threadId", "${THREAD_ID}" },
                                                             { "turn", { { "id", "${TURN_ID}" }, { "status", "interrupted" }, { "items", J::array() } } } } } } }) } } } };
}

J acp_script()
{
    auto chunk = [](char const* text) {
        return J { { "update", { { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", text } } } } } };
    };
    return { { "turns", J::array({ J::array({ chunk("Counting: 1, "), chunk("2, 3"), { { "wait_cancel", true } },
                            { { "end", { { "stopReason", "cancelled" } } } } }) }) } };
}

struct StoppedTurns : OpsFixture {
    std::unique_ptr<Live> live;

    struct Case {
        char const* name;
        char const* harness;
        char const* model;
        J script;
        std::vector<std::pair<std::string, std::string>> env;
    };

    static std::vector<Case> every_agent()
    {
        return {
            { "claude code, which repeats the text as an aborted message", "claude_code", "sonnet", claude_script(true), {} },
            { "claude code without that message", "claude_code", "sonnet", claude_script(false), {} },
            { "codex", "codex", "gpt-6-sol", codex_script(), {} },
            { "pi", "pi", "", J(), { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_DIALECT", "0.73" }, { "FAKE_PI_RUN", "stream" } } },
            { "fx", "fx", "", acp_script(), {} },
            { "grok", "grok", "", acp_script(), {} },
        };
    }

    // tolk-invoke on this case's fake, its script written first.
    void start(Case const& c, std::vector<std::pair<std::string, std::string>> extra = {}, bool parallel = false)
    {
        auto records = home->path() / "records";
        fs::create_directories(records);
        write_file(records / "script.json", c.script.dump());
        std::vector<std::pair<std::string, std::string>> env = {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
            { "FAKE_CODEX_SCRIPT", (records / "script.json").string() },
            { "FAKE_ACP_SCRIPT", (records / "script.json").string() },
        };
        env.insert(env.end(), c.env.begin(), c.env.end());
        env.insert(env.end(), extra.begin(), extra.end());
        live = std::make_unique<Live>(std::move(env), records / "stderr.txt", parallel);
    }

    void send_first_prompt(Case const& c, bool worktree = false)
    {
        live->send("send_msg", { { "sessionId", SID }, { "prompt", "Count to a million" }, { "attachmentPaths", J::array() },
                                   { "harness", c.harness }, { "model", c.model }, { "effort", nullptr }, { "permissionMode", "manual" },
                                   { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", worktree },
                                   { "worktreeName", worktree ? J("calm-red-owl") : J() }, { "isNewSession", true } });
    }

    // The statuses "session_status" announced, in order.
    std::vector<std::string> announced()
    {
        std::vector<std::string> out;
        for (auto const& line : live->lines()) {
            auto j = J::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == "session_status")
                out.push_back(j["payload"]["status"]);
        }
        return out;
    }

    void wait_for_logged_turn_end()
    {
        wait_for([&] {
            for (auto const& e : logged())
                if (e["payload"]["type"] == "turn_completed")
                    return true;
            return false;
        }, "the logged turn end");
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }

    // The text the "text_delta" pieces have shown so far.
    std::string streamed()
    {
        std::string text;
        for (auto const& d : live->all("delta"))
            if (d["delta"] == "text_delta")
                text += d["text"].get<std::string>();
        return text;
    }

    J logged() const
    {
        J out = J::array();
        for (auto const& line : text_lines(log_of(SID)))
            out.push_back(J::parse(line));
        return out;
    }
};

} // namespace

// 2026-12: Codex, and a Claude Code that sends no aborted message, left no
// "assistant_text": the streamed answer vanished at the turn's end, and
// the reopened session showed the prompt alone.
TEST_F(StoppedTurns, WhatStreamedBeforeAStopIsTheAnswerKeptForEveryAgent)
{
    for (auto const& c : every_agent()) {
        SCOPED_TRACE(c.name);
        SetUp();
        start(c);
        send_first_prompt(c);
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        wait_for([&] { return streamed() == STREAMED; }, "the streamed text");
        live->send("interrupt_session", { { "sessionId", SID } });
        EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
        wait_for_logged_turn_end();

        // Kept once, before the turn's end, in the order the events were numbered.
        std::vector<std::string> kinds;
        std::vector<std::string> answers;
        std::uint64_t last_seq = 0;
        for (auto const& e : logged()) {
            auto type = e["payload"]["type"].get<std::string>();
            EXPECT_GE(e["seq"].get<std::uint64_t>(), last_seq) << e;
            last_seq = e["seq"].get<std::uint64_t>();
            if (type == "assistant_text")
                answers.push_back(e["payload"]["text"]);
            if (type == "assistant_text" || type == "turn_completed")
                kinds.push_back(type);
        }
        EXPECT_EQ(answers, std::vector<std::string> { STREAMED });
        EXPECT_EQ(kinds, (std::vector<std::string> { "assistant_text", "turn_completed" }));

        // Reopened: the answer is among the session's events.
        live->send("get_session_by_id", { { "sessionId", SID }, { "turns", nullptr } });
        auto reopened = live->reply(3);
        ASSERT_TRUE(reopened.contains("ok")) << reopened;
        std::vector<std::string> shown;
        for (auto const& e : reopened["ok"]["events"])
            if (e["payload"]["type"] == "assistant_text")
                shown.push_back(e["payload"]["text"]);
        EXPECT_EQ(shown, std::vector<std::string> { STREAMED }) << reopened;
        live->finish();
        TearDown();
    }
}

// Stop pressed while a new task's agent is still being started (its item
// stored, its baseline being taken): it waits for the agent and stops the
// first turn, for every agent. It answered "no running session" and the
// turn ran on.
TEST_F(StoppedTurns, AStopBeforeTheAgentStartedStopsItsFirstTurnForEveryAgent)
{
    for (auto const& c : every_agent()) {
        SCOPED_TRACE(c.name);
        SetUp();
        // A slow baseline holds the start between the item and the launch.
        auto bin = home->path() / "slow-git";
        fs::create_directories(bin);
        write_file(bin / "git", "#!/bin/sh\ncase \"$*\" in *write-tree*) sleep 1;; esac\nexec /usr/bin/git \"$@\"\n");
        fs::permissions(bin / "git", fs::perms::owner_all);
        start(c, { { "PATH", bin.string() + ":" + agents_dir().string() + ":" + std::getenv("PATH") } }, true);
        send_first_prompt(c);
        wait_for([&] { return !index().empty(); }, "the stored item");
        live->send("interrupt_session", { { "sessionId", SID } });
        EXPECT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
        wait_for_logged_turn_end();
        live->finish();
        TearDown();
    }
}

// 2026-12: a Stop did nothing for an agent that had stopped reading: the
// session stayed "in progress" and the next prompt queued for good. Past
// the stop's bound the turn is closed, with a notice, and the agent's group
// ended.
TEST_F(StoppedTurns, AStopAnAgentNeverReadsEndsTheTurnAfterTheBoundForEveryAgent)
{
    J deaf_claude = claude_script(false);
    deaf_claude["turns"][0][5] = { { "$sleep", 300 } };
    J deaf_codex = codex_script();
    deaf_codex["turns"][0].push_back({ { "$sleep", 300 } });
    deaf_codex.erase("after");
    J deaf_acp = acp_script();
    deaf_acp["turns"][0][2] = { { "sleep", 300 } };
    Case const cases[] = {
        { "claude code", "claude_code", "sonnet", deaf_claude, {} },
        { "codex", "codex", "gpt-6-sol", deaf_codex, {} },
        { "pi", "pi", "", J(), { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_DIALECT", "0.73" }, { "FAKE_PI_RUN", "deaf" } } },
        { "fx", "fx", "", deaf_acp, {} },
        { "grok", "grok", "", deaf_acp, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        start(c, { { "TOLK_STOP_LIMIT_SECONDS", "1" } }, true);
        send_first_prompt(c);
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        wait_for([&] { return streamed() == STREAMED; }, "the streamed text");
        live->send("interrupt_session", { { "sessionId", SID } });
        // Codex's own stop request waits its 30 s for the answer that never comes.
        EXPECT_EQ(live->reply(2, std::chrono::seconds(90)), J({ { "id", 2 }, { "ok", nullptr } }));
        auto ended = live->event("turn_completed");
        EXPECT_EQ(ended["stopReason"], "interrupted") << ended;
        auto notices = live->all("error");
        ASSERT_FALSE(notices.empty());
        EXPECT_EQ(notices.back()["message"],
            "the agent did not stop within 1s, so it was ended \u2014 send a message to start it again");
        wait_for_logged_turn_end();
        wait_for([&] { return !announced().empty() && announced().back() == "completed"; }, "the status completed");
        // What streamed is kept as the answer.
        auto texts = live->all("assistant_text");
        EXPECT_TRUE(!texts.empty() && texts.back()["text"] == STREAMED);
        live->finish();
        TearDown();
    }
}

// 2026-12: removing a busy session's worktree, or archiving it, killed the
// agent and left the session "in_progress" in the index and the window: the
// reader's exit path found the slot empty and published nothing, so Stop
// answered "no running session" and the next prompt waited behind nothing.
// Now the turn ends as an agent's exit ends it, with its notice, and what
// streamed is kept.
TEST_F(StoppedTurns, AnAgentStoppedByAWorktreeRemovalOrAnArchiveEndsItsTurnAndItsStatus)
{
    struct Stop {
        char const* name;
        char const* command;
        J args;
        std::string notice;
    };
    Stop const stops[] = {
        { "worktree removal", "remove_session_worktree", { { "sessionId", SID } },
            "the agent was stopped because its worktree was removed \u2014 send a message to start it again" },
        { "settling", "set_session_flags", { { "sessionId", SID }, { "archived", true }, { "pinned", nullptr }, { "hidden", nullptr } },
            "the agent was stopped because the session was archived \u2014 send a message to start it again" },
    };
    auto agents = every_agent();
    // Claude Code (without the aborted message: killed, it sends nothing), Codex, pi.
    for (std::size_t a : { std::size_t(1), std::size_t(2), std::size_t(3) }) {
        auto const& c = agents[a];
        for (auto const& stop : stops) {
            SCOPED_TRACE(std::string(stop.name) + ", " + c.name);
            SetUp();
            start(c);
            send_first_prompt(c, true);
            ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
            wait_for([&] { return streamed() == STREAMED; }, "the streamed text");
            live->send(stop.command, stop.args);
            ASSERT_TRUE(live->reply(2).contains("ok")) << live->reply(2);
            wait_for_logged_turn_end();

            std::vector<std::string> ends;
            for (auto const& e : logged()) {
                auto const& p = e["payload"];
                if (p["type"] == "assistant_text")
                    ends.push_back("text: " + p["text"].get<std::string>());
                else if (p["type"] == "error")
                    ends.push_back("error: " + p["message"].get<std::string>());
                else if (p["type"] == "turn_completed")
                    ends.push_back("end: " + p["status"].get<std::string>() + " " + p["stopReason"].dump());
            }
            EXPECT_EQ(ends, (std::vector<std::string> { std::string("text: ") + STREAMED, "error: " + stop.notice,
                                R"(end: success "interrupted")" }));
            auto items = index();
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].status, store::SessionStatus::Completed);
            wait_for([&] { return !announced().empty() && announced().back() == "completed"; }, "\"completed\" announced");
            // Nothing runs: Stop says so, and the next prompt starts the agent again.
            live->send("interrupt_session", { { "sessionId", SID } });
            EXPECT_EQ(live->reply(3)["err"], std::string("no running session ") + SID) << live->reply(3);
            live->finish();
            TearDown();
        }
    }
}

// 2026-12: a permission card outlived its agent: archiving the session or
// removing its worktree stopped the agent, no "permission_decided"
// followed, and a click on the still live card answered "no running
// session". The agent gone, the request is settled as withdrawn.
TEST_F(StoppedTurns, ARequestWaitingWhenTheAgentIsStoppedIsWithdrawn)
{
    J init = { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
        { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } };
    J ask = { { "type", "control_request" }, { "request_id", "perm-1" },
        { "request", { { "subtype", "can_use_tool" }, { "tool_name", "Bash" }, { "input", { { "command", "touch x" } } },
                         { "tool_use_id", "toolu_1" } } } };
    Case asking { "claude code asking", "claude_code", "sonnet",
        { { "turns", J::array({ J::array({ init, ask, { { "$await", "user" } } }) }) } }, {} };
    struct Stop {
        char const* name;
        char const* command;
        J args;
    };
    Stop const stops[] = {
        { "worktree removal", "remove_session_worktree", { { "sessionId", SID } } },
        { "archive", "set_session_flags", { { "sessionId", SID }, { "archived", true }, { "pinned", nullptr }, { "hidden", nullptr } } },
    };
    for (auto const& stop : stops) {
        SCOPED_TRACE(stop.name);
        SetUp();
        start(asking);
        send_first_prompt(asking, true);
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        auto asked = live->event("permission_requested");
        live->send(stop.command, stop.args);
        ASSERT_TRUE(live->reply(2).contains("ok")) << live->reply(2);
        auto settled = live->event("permission_decided");
        EXPECT_EQ(settled, J({ { "type", "permission_decided" }, { "requestId", "perm-1" }, { "toolUseId", "toolu_1" },
                               { "behavior", "deny" }, { "label", "Withdrawn" }, { "automatic", true } }));
        live->finish();
        EXPECT_EQ(live->all("permission_decided").size(), 1u);
        TearDown();
    }
}

// 2026-12: quitting while an answer streamed lost the words the user had
// watched arrive (deltas are not logged) and left the turn open, though the
// quit dialog says sessions pick up where they left off. The end of
// tolk-invoke's input is the window's quit here.
TEST_F(StoppedTurns, QuittingWhileAnAnswerStreamsKeepsItsWordsAndClosesTheTurn)
{
    for (auto const& c : every_agent()) {
        SCOPED_TRACE(c.name);
        SetUp();
        start(c);
        send_first_prompt(c);
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        wait_for([&] { return streamed() == STREAMED; }, "the streamed text");
        live->finish();

        std::vector<std::string> ends;
        for (auto const& e : logged()) {
            auto const& p = e["payload"];
            if (p["type"] == "assistant_text")
                ends.push_back("text: " + p["text"].get<std::string>());
            else if (p["type"] == "error")
                ends.push_back("error: " + p["message"].get<std::string>());
            else if (p["type"] == "turn_completed")
                ends.push_back("end: " + p["status"].get<std::string>() + " " + p["stopReason"].dump());
        }
        EXPECT_EQ(ends, (std::vector<std::string> { std::string("text: ") + STREAMED, R"(end: success "interrupted")" }));
        TearDown();
    }
}

// pi answers a prompt before its run starts, and an "abort" in that gap
// stops nothing: stopped at once, the whole turn ran. The stop is kept and
// pi is aborted again when its run starts.
TEST_F(StoppedTurns, AStopBetweenPisAnswerAndItsRunStopsTheRun)
{
    Case c { "pi", "pi", "", J(), { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_DIALECT", "0.73" }, { "FAKE_PI_RUN", "late" } } };
    start(c);
    send_first_prompt(c);
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    live->send("interrupt_session", { { "sessionId", SID } });
    EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
    wait_for_logged_turn_end();
    J done;
    for (auto const& e : logged())
        if (e["payload"]["type"] == "turn_completed")
            done = e["payload"];
    EXPECT_EQ(done["stopReason"], "aborted") << done;
    int aborts = 0;
    for (auto const& entry : fs::directory_iterator(home->path() / "records"))
        if (entry.path().filename().string().starts_with("stdin-"))
            for (auto const& line : text_lines(entry.path()))
                aborts += J::parse(line)["type"] == "abort";
    EXPECT_EQ(aborts, 2);
    live->finish();
}
