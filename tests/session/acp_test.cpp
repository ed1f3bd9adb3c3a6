// fx and Grok sessions through tolk-invoke with the fake ACP agent, which
// records every line it reads and plays scripted turns: streamed text and
// thinking, a tool call and its result, a permission request answered, a
// model and mode change, a cancelled turn; the MCP servers of fx's file.
#include "live_invoke.h"
#include "ops_support.h"

#include <fstream>
#include <sstream>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000ac9f1";
// Secrets of the fixture's MCP servers: never on stderr, never in a log.
constexpr char const* HEADER_SECRET = "hdr-5ecret-value";
constexpr char const* TOKEN_SECRET = "tok-5ecret-value";

J jsonl_of(fs::path const& file)
{
    J out = J::array();
    for (auto const& line : test::complete_lines(file))
        out.push_back(J::parse(line));
    return out;
}

std::string everything_under(fs::path const& dir)
{
    std::string all;
    std::error_code ec;
    for (auto const& entry : fs::recursive_directory_iterator(dir, ec))
        if (entry.is_regular_file())
            all += read_file(entry.path());
    return all;
}

J update(J body) { return { { "update", std::move(body) } }; }

struct AcpSessions : OpsFixture {
    fs::path records;
    fs::path received;
    fs::path err_file;
    std::unique_ptr<Live> live;

    void SetUp() override
    {
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
        received = records / "received.jsonl";
        err_file = records / "stderr.txt";
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }

    void start(J script, std::vector<std::pair<std::string, std::string>> extra = {})
    {
        write_file(records / "script.json", script.dump());
        std::vector<std::pair<std::string, std::string>> e = {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_ACP_RECORD", received.string() },
            { "FAKE_ACP_SCRIPT", (records / "script.json").string() },
        };
        for (auto& x : extra)
            e.push_back(std::move(x));
        live = std::make_unique<Live>(std::move(e), err_file);
    }

    J prompt_args(std::string harness, std::string text, J change = J::object())
    {
        J a = { { "sessionId", SID }, { "prompt", std::move(text) }, { "attachmentPaths", J::array() },
            { "harness", std::move(harness) }, { "model", "" }, { "effort", nullptr }, { "permissionMode", "manual" },
            { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
            { "worktreeName", nullptr }, { "isNewSession", true } };
        a.update(change);
        return a;
    }

    // The requests the fake read with this method, in order.
    J read_by_fake(std::string const& method, std::size_t count = 1) const
    {
        auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
        for (;;) {
            J found = J::array();
            for (auto const& line : jsonl_of(received))
                if (line.value("method", "") == method)
                    found.push_back(line);
            if (found.size() >= count)
                return found;
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("the fake never read " + method + "; it read " + jsonl_of(received).dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The answers the fake read (lines with neither method nor params).
    J answers_read() const
    {
        J out = J::array();
        for (auto const& line : jsonl_of(received))
            if (!line.contains("method"))
                out.push_back(line);
        return out;
    }

    std::string streamed(std::vector<std::string> const& lines, std::string const& block_prefix) const
    {
        std::string text;
        for (auto const& l : lines) {
            auto e = J::parse(l);
            if (e.value("event", "") != "agent_event")
                continue;
            auto const& p = e["payload"]["payload"];
            if (p["type"] == "delta" && p["delta"] == "text_delta"
                && p["block"]["messageId"].get<std::string>().rfind(block_prefix, 0) == 0)
                text += p["text"].get<std::string>();
        }
        return text;
    }
};

J first_turn()
{
    return J::array({
        update({ { "sessionUpdate", "agent_thought_chunk" }, { "content", { { "type", "text" }, { "text", "Thinking it over" } } } }),
        update({ { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", "Hel" } } } }),
        update({ { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", "lo" } } } }),
        update({ { "sessionUpdate", "tool_call" }, { "toolCallId", "t1" }, { "kind", "execute" },
            { "rawInput", { { "command", "ls" }, { "cwd", "/tmp" } } } }),
        { { "permission" , { { "toolCall", { { "toolCallId", "t1" }, { "kind", "execute" }, { "rawInput", { { "command", "ls" } } }, { "title", "List files" } } },
            { "options", J::array({ { { "optionId", "allow" }, { "name", "Allow" }, { "kind", "allow_once" } },
                { { "optionId", "deny" }, { "name", "Deny" }, { "kind", "reject_once" } } }) } } } },
        update({ { "sessionUpdate", "tool_call_update" }, { "toolCallId", "t1" }, { "status", "in_progress" },
            { "content", J::array({ { { "type", "content" }, { "content", { { "type", "text" }, { "text", "README\n" } } } } }) } }),
        update({ { "sessionUpdate", "tool_call_update" }, { "toolCallId", "t1" }, { "status", "completed" },
            { "command_result", { { "exit_code", 0 }, { "duration_ms", 12 } } } }),
        update({ { "sessionUpdate", "usage_update" }, { "used", 1200 }, { "size", 200000 } }),
        { { "end", { { "stopReason", "end_turn" }, { "usage", { { "inputTokens", 10 }, { "outputTokens", 3 } } } } } },
    });
}

J cancelled_turn()
{
    return J::array({
        update({ { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", "Working" } } } }),
        { { "wait_cancel", true } },
        { { "end", { { "stopReason", "cancelled" } } } },
    });
}

} // namespace

TEST_F(AcpSessions, FxRunsFromPromptToCancelWithItsMcpServers)
{
    write_file(home->path() / ".fx" / "settings.json", R"({"provider":"grok"})");
    J mcp = { { "mcp", {
        { "zeta", { { "command", "zeta-server" }, { "args", { "--stdio" } }, { "env", { { "B", "2" }, { "A", "1" } } } } },
        { "alpha", { { "type", "http" }, { "url", "https://alpha.example/mcp" }, { "headers", { { "X-Team", "core" } } },
            { "header_env", { { "X-Key", "ALPHA_KEY" } } }, { "bearer_token_env", "ALPHA_TOKEN" } } },
        { "beta", { { "type", "http" }, { "url", "https://beta.example/mcp" } } },
        { "gamma", { { "type", "sse" }, { "url", "https://gamma.example/mcp" }, { "enabled", false } } },
        { "delta", { { "url", "https://delta.example/mcp" } } },
        { "omega", { { "type", "http" }, { "url", "https://omega.example/mcp" }, { "header_env", { { "X", "NOT_SET_ANYWHERE_9" } } } } },
    } } };
    write_file(home->path() / ".fx" / "mcp.json", mcp.dump());
    J config = J::array({ { { "id", "effort" }, { "currentValue", "high" },
                              { "options", J::array({ { { "value", "low" } }, { { "value", "high" } } }) } },
        { { "id", "model" }, { "currentValue", "grok-4.7" } }, { { "id", "provider" }, { "currentValue", "grok" } } });
    start({ { "turns", J::array({ first_turn(), cancelled_turn() }) } },
        { { "ALPHA_KEY", HEADER_SECRET }, { "ALPHA_TOKEN", TOKEN_SECRET }, { "FAKE_ACP_CONFIG", config.dump() },
            { "FAKE_FX_MCP_LIST", "beta source=user auth=none\nalpha source=user auth=bearer" },
            { "FAKE_ACP_REFUSE_MCP", "beta" } });

    live->send("send_msg", prompt_args("fx", "Say hello", { { "model", "grok-4.7" } }));
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    auto asked = live->event("permission_requested");
    EXPECT_EQ(asked["toolUseId"], "t1");
    EXPECT_EQ(asked["toolName"], "tool");
    EXPECT_EQ(asked["input"], J({ { "command", "ls" } }));
    EXPECT_EQ(asked["options"], J::array({ { { "id", "allow" }, { "label", "Allow" }, { "kind", "once" }, { "behavior", "allow" } },
                                    { { "id", "deny" }, { "label", "Deny" }, { "kind", "deny" }, { "behavior", "deny" } } }));
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", "allow" } });
    EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
    auto done = live->event("turn_completed");
    EXPECT_EQ(done["status"], "success");
    EXPECT_EQ(done["stopReason"], "end_turn");
    EXPECT_EQ(done["usage"]["inputTokens"], 10);
    EXPECT_EQ(done["usage"]["contextWindow"], J({ { "usedTokens", 1200 }, { "maxTokens", 200000 } }));

    // Idle: the model and mode change go to fx at once, then the prompt.
    live->send("send_msg", prompt_args("fx", "Keep going", { { "model", "grok-4.6" }, { "permissionMode", "auto" },
                                                           { "isNewSession", false } }));
    ASSERT_TRUE(live->reply(3).contains("ok")) << live->reply(3);
    read_by_fake("session/prompt", 2);
    live->send("interrupt_session", { { "sessionId", SID } });
    EXPECT_EQ(live->reply(4), J({ { "id", 4 }, { "ok", nullptr } }));
    auto cancelled = live->event("turn_completed", 2);
    EXPECT_EQ(cancelled["stopReason"], "cancelled");
    auto lines = live->finish();

    EXPECT_EQ(streamed(lines, "message"), "HelloWorking");
    EXPECT_EQ(streamed(lines, "thought-"), "Thinking it over");
    std::vector<J> logged;
    for (auto const& e : jsonl_of(log_of(SID)))
        logged.push_back(e["payload"]);
    auto of_type = [&](std::string const& type) {
        for (auto const& p : logged)
            if (p["type"] == type)
                return p;
        return J();
    };
    EXPECT_EQ(of_type("reasoning")["text"], "Thinking it over");
    EXPECT_EQ(of_type("assistant_text")["text"], "Hello");
    EXPECT_EQ(of_type("tool_call_started")["input"], J({ { "command", "ls" } }));
    EXPECT_EQ(of_type("tool_call_started")["toolType"], "shell");
    auto result = of_type("tool_call_completed")["result"];
    EXPECT_EQ(result["text"], "README\n");
    EXPECT_EQ(result["exitCode"], 0);
    EXPECT_EQ(result["durationMs"], 12);

    // The servers in name order, fx's refusal of one dropping it on the retry.
    auto opened = read_by_fake("session/new", 2);
    J alpha = { { "headers", J::array({ { { "name", "Authorization" }, { "value", std::string("Bearer ") + TOKEN_SECRET } },
                                 { { "name", "X-Key" }, { "value", HEADER_SECRET } }, { { "name", "X-Team" }, { "value", "core" } } }) },
        { "name", "alpha" }, { "type", "http" }, { "url", "https://alpha.example/mcp" } };
    J beta = { { "headers", J::array() }, { "name", "beta" }, { "type", "http" }, { "url", "https://beta.example/mcp" } };
    J zeta = { { "args", { "--stdio" } }, { "command", "zeta-server" },
        { "env", J::array({ { { "name", "A" }, { "value", "1" } }, { { "name", "B" }, { "value", "2" } } }) }, { "name", "zeta" } };
    EXPECT_EQ(opened[0]["params"]["mcpServers"], J::array({ alpha, beta, zeta }));
    EXPECT_EQ(opened[1]["params"]["mcpServers"], J::array({ alpha, zeta }));
    EXPECT_EQ(read_by_fake("initialize")[0]["params"]["protocolVersion"], 1);

    // The first prompt carries the preamble; the second goes as typed.
    auto prompts = read_by_fake("session/prompt", 2);
    auto first_text = prompts[0]["params"]["prompt"][0]["text"].get<std::string>();
    EXPECT_EQ(first_text.rfind("Say hello\n\n<tolk_system_prompt>\n", 0), 0u) << first_text;
    EXPECT_TRUE(first_text.ends_with("\n</tolk_system_prompt>"));
    EXPECT_EQ(prompts[1]["params"]["prompt"], J::array({ { { "type", "text" }, { "text", "Keep going" } } }));
    J configs = J::array();
    for (auto const& c : read_by_fake("session/set_config_option"))
        configs.push_back({ c["params"]["configId"], c["params"]["value"] });
    EXPECT_EQ(configs, J::array({ { "model", "grok-4.6" } }));
    auto modes = read_by_fake("session/set_mode", 2);
    EXPECT_EQ(modes[0]["params"]["modeId"], "ask");
    EXPECT_EQ(modes[1]["params"]["modeId"], "code");
    auto pid = jsonl_of(records / "launches.jsonl")[0]["pid"].get<int>();
    EXPECT_EQ(read_by_fake("session/cancel")[0]["params"]["sessionId"], "fx-" + std::to_string(pid));
    J permission_answer;
    for (auto const& a : answers_read())
        if (a.contains("result") && a["result"].contains("outcome"))
            permission_answer = a["result"];
    EXPECT_EQ(permission_answer, J({ { "outcome", { { "optionId", "allow" }, { "outcome", "selected" } } } }));

    auto err = read_file(err_file);
    EXPECT_NE(err.find("[fx mcp] dropping server beta: "), std::string::npos) << err;
    EXPECT_EQ(err.find(HEADER_SECRET), std::string::npos) << err;
    EXPECT_EQ(err.find(TOKEN_SECRET), std::string::npos) << err;
    auto stored = everything_under(tolk());
    EXPECT_EQ(stored.find(HEADER_SECRET), std::string::npos);
    EXPECT_EQ(stored.find(TOKEN_SECRET), std::string::npos);
}

TEST_F(AcpSessions, GrokRunsFromPromptToCancelWithTitlesCommandsAndQuestions)
{
    J models = { { "availableModels", J::array({ { { "modelId", "grok-4.7" }, { "name", "Grok 4.7" } },
                                          { { "modelId", "grok-4.7-fast" }, { "name", "Grok 4.7 fast" } },
                                          { { "modelId", "grok-4.6" }, { "name", "Grok 4.6" } } }) },
        { "currentModelId", "grok-4.7" } };
    J turn = first_turn();
    turn.insert(turn.begin(), update({ { "sessionUpdate", "session_info_update" }, { "title", "Say hello politely" } }));
    turn.insert(turn.begin(), update({ { "sessionUpdate", "available_commands_update" },
                                  { "availableCommands", J::array({ { { "name", "review" }, { "description", "Reviews the diff. Then more." },
                                                                      { "input", { { "hint", "branch" } } } } }) } }));
    turn.insert(turn.end() - 1, J::object({ { "question", { { "toolCallId", "q1" }, { "questions", J::array({ { { "question", "Which one?" },
                                                     { "options", J::array({ { { "label", "A" } }, { { "label", "B" } } }) } } }) } } } }));
    J mcp = { { "mcp", { { "alpha", { { "type", "http" }, { "url", "https://alpha.example/mcp" }, { "header_env", { { "X-Key", "ALPHA_KEY" } } } } },
                             { "beta", { { "type", "http" }, { "url", "https://beta.example/mcp" } } } } } };
    write_file(home->path() / ".fx" / "mcp.json", mcp.dump());
    start({ { "turns", J::array({ turn, cancelled_turn() }) } },
        { { "FAKE_GROK_MODELS", models.dump() }, { "ALPHA_KEY", HEADER_SECRET }, { "FAKE_ACP_REFUSE_MCP", "beta" },
            { "FAKE_ACP_CONFIG", R"([{"id":"reasoning_effort","category":"thought_level","options":[{"value":"low"},{"value":"high"}]}])" },
            { "FAKE_FX_MCP_LIST", "beta source=user auth=none" } });

    live->send("send_msg", prompt_args("grok", "Say hello", { { "model", "grok-4.7" }, { "fast", true } }));
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    auto asked = live->event("permission_requested");
    EXPECT_EQ(asked["title"], "List files");
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", "deny" } });
    EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
    auto questions = live->event("questions_asked");
    EXPECT_EQ(questions["toolUseId"], "q1");
    EXPECT_EQ(questions["questions"][0]["question"], "Which one?");
    live->send("answer_questions", { { "sessionId", SID }, { "requestId", questions["requestId"] }, { "answers", { { "Which one?", "B" } } } });
    EXPECT_EQ(live->reply(3), J({ { "id", 3 }, { "ok", nullptr } }));
    EXPECT_EQ(live->event("turn_completed")["status"], "success");

    live->send("list_slash_commands", { { "cwd", repo.string() }, { "harness", "grok" } });
    EXPECT_EQ(live->reply(4)["ok"], J::array({ { { "name", "review" }, { "description", "Reviews the diff." },
                                                 { "argumentHint", "branch" }, { "aliases", J::array() } } }));

    live->send("send_msg", prompt_args("grok", "Keep going", { { "model", "grok-4.6" }, { "effort", "low" },
                                                             { "isNewSession", false } }));
    ASSERT_TRUE(live->reply(5).contains("ok")) << live->reply(5);
    read_by_fake("session/prompt", 2);
    live->send("interrupt_session", { { "sessionId", SID } });
    EXPECT_EQ(live->reply(6), J({ { "id", 6 }, { "ok", nullptr } }));
    EXPECT_EQ(live->event("turn_completed", 2)["stopReason"], "cancelled");
    auto lines = live->finish();

    EXPECT_EQ(streamed(lines, "message"), "HelloWorking");
    EXPECT_EQ(streamed(lines, "thought-"), "Thinking it over");
    bool titled = false;
    for (auto const& l : lines)
        if (J::parse(l).value("event", "") == "session_title")
            titled = J::parse(l)["payload"] == J({ { "sessionId", SID }, { "title", "Say hello politely" } });
    EXPECT_TRUE(titled);

    J session_launch;
    for (auto const& l : jsonl_of(records / "launches.jsonl"))
        if (!l["env"]["TOLK_SESSION_ID"].is_null())
            session_launch = l;
    EXPECT_EQ(session_launch["argv"], J({ "agent", "--no-leader", "stdio" }));
    EXPECT_EQ(session_launch["env"]["GROK_FOLDER_TRUST"], "1");
    EXPECT_EQ(session_launch["env"]["GROK_DISABLE_AUTOUPDATER"], "1");
    J configs = J::array();
    for (auto const& c : read_by_fake("session/set_config_option", 4))
        configs.push_back({ c["params"]["configId"], c["params"]["value"] });
    // Fast picks the listed fast variant; turning fast off sets the model again.
    EXPECT_EQ(configs, J::array({ { "model", "grok-4.7-fast" }, { "model", "grok-4.6" }, { "reasoning_effort", "low" }, { "model", "grok-4.6" } }));
    J results = J::array();
    for (auto const& a : answers_read())
        if (a.contains("result"))
            results.push_back(a["result"]);
    EXPECT_EQ(results, J::array({ { { "outcome", { { "optionId", "deny" }, { "outcome", "selected" } } } },
                           { { "answers", { { "Which one?", "B" } } }, { "outcome", "accepted" } } }));
    read_by_fake("session/cancel");

    // Grok opens with the same servers, its refusal of one dropping it (the
    // model listing's handshake opens with none).
    J opened = J::array();
    for (auto const& line : jsonl_of(records / ("stdin-" + std::to_string(session_launch["pid"].get<int>()) + ".jsonl")))
        if (line.value("method", "") == "session/new")
            opened.push_back(line);
    ASSERT_EQ(opened.size(), 2u);
    J alpha = { { "headers", J::array({ { { "name", "X-Key" }, { "value", HEADER_SECRET } } }) }, { "name", "alpha" },
        { "type", "http" }, { "url", "https://alpha.example/mcp" } };
    J beta = { { "headers", J::array() }, { "name", "beta" }, { "type", "http" }, { "url", "https://beta.example/mcp" } };
    EXPECT_EQ(opened[0]["params"]["mcpServers"], J::array({ alpha, beta }));
    EXPECT_EQ(opened[1]["params"]["mcpServers"], J::array({ alpha }));
    auto err = read_file(err_file);
    EXPECT_NE(err.find("[grok mcp] dropping server beta: "), std::string::npos) << err;
    EXPECT_EQ(err.find(HEADER_SECRET), std::string::npos) << err;
}

// 2026-12: a prompt to a busy Grok session went out as a second
// "session/prompt", whose id took the running turn's place in the slot.
// It joins the turn with "_x.ai/interject"; a refused one is recorded and
// shown as not sent.
TEST_F(AcpSessions, AGrokPromptDuringATurnJoinsItAndARefusalIsShownAsNotSent)
{
    struct Case {
        char const* name;
        bool refused;
    };
    for (auto const& c : { Case { "joined", false }, Case { "refused", true } }) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<std::pair<std::string, std::string>> env;
        if (c.refused)
            env.emplace_back("FAKE_FX_REJECT", "_x.ai/interject");
        start({ { "turns", J::array({ cancelled_turn() }) } }, env);
        live->send("send_msg", prompt_args("grok", "Start"));
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        read_by_fake("session/prompt");
        live->send("send_msg", prompt_args("grok", "Also this", { { "isNewSession", false } }));
        ASSERT_TRUE(live->reply(2).contains("ok")) << live->reply(2);
        auto joined = read_by_fake("_x.ai/interject")[0]["params"];
        EXPECT_EQ(joined["text"], "Also this");
        EXPECT_EQ(joined["sessionId"].get<std::string>().rfind("grok-", 0), 0u) << joined;
        if (c.refused) {
            EXPECT_EQ(live->event("error")["message"],
                "This message could not be sent: couldn't hand the prompt to the agent: _x.ai/interject failed: "
                "_x.ai/interject refused (code -32000)");
        }
        // The running turn's prompt still ends it.
        live->send("interrupt_session", { { "sessionId", SID } });
        EXPECT_EQ(live->event("turn_completed")["stopReason"], "cancelled");
        live->finish();
        EXPECT_EQ(read_by_fake("session/prompt").size(), 1u);
        std::vector<std::string> logged;
        for (auto const& e : jsonl_of(log_of(SID)))
            if (e["payload"]["type"] == "user_message")
                logged.push_back(e["payload"]["text"]);
        EXPECT_EQ(logged, (std::vector<std::string> { "Start", "Also this" }));
        EXPECT_EQ(live->all("error").size(), c.refused ? 1u : 0u);
        TearDown();
    }
}

// 2026-12: a folder in place of fx's server file threw out of the read, and
// every fx and Grok session failed to start ("send_msg failed unexpectedly").
TEST_F(AcpSessions, AnUnreadableServerFileStartsTheSessionWithoutServers)
{
    for (char const* harness : { "fx", "grok" }) {
        SCOPED_TRACE(harness);
        SetUp();
        fs::create_directories(home->path() / ".fx" / "mcp.json");
        start({ { "turns", J::array({ J::array() }) } });
        live->send("send_msg", prompt_args(harness, "Say hello"));
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        EXPECT_EQ(live->event("turn_completed")["status"], "success");
        EXPECT_EQ(read_by_fake("session/new")[0]["params"]["mcpServers"], J::array());
        TearDown();
    }
}

// 2026-12: a reopened Grok session took the history its agent replays while
// it loads the conversation for a new turn: the old tool calls were logged
// again and the old texts ran into the next answer. Also: the modes the
// agent advertises name the mode set, and the options' categories name the
// configuration ids.
TEST_F(AcpSessions, AReopenedConversationsReplayIsNotANewTurn)
{
    for (char const* harness : { "grok", "fx" }) {
        SCOPED_TRACE(harness);
        SetUp();
        J first = J::array({
            update({ { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", "Hello" } } } }),
            update({ { "sessionUpdate", "tool_call" }, { "toolCallId", "t1" }, { "kind", "execute" }, { "rawInput", { { "command", "ls" } } } }),
            update({ { "sessionUpdate", "tool_call_update" }, { "toolCallId", "t1" }, { "status", "completed" } }),
        });
        J second = J::array({
            update({ { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", "World" } } } }),
        });
        J replay = J::array({
            { { "sessionUpdate", "user_message_chunk" }, { "content", { { "type", "text" }, { "text", "Say hello" } } } },
            first[0]["update"], first[1]["update"], first[2]["update"],
        });
        J modes = { { "currentModeId", "default" },
            { "availableModes", J::array({ { { "id", "default" }, { "name", "Ask" } }, { { "id", "acceptEdits" }, { "name", "Edit" } } }) } };
        std::vector<std::pair<std::string, std::string>> env = { { "FAKE_ACP_REPLAY", replay.dump() }, { "FAKE_ACP_MODES", modes.dump() } };
        start({ { "turns", J::array({ first }) } }, env);
        live->send("send_msg", prompt_args(harness, "Say hello"));
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        EXPECT_EQ(live->event("turn_completed")["status"], "success");
        live->finish();

        // A new back end: the conversation is loaded again.
        start({ { "turns", J::array({ second }) } }, env);
        live->send("send_msg", prompt_args(harness, "Again", { { "isNewSession", false }, { "permissionMode", "auto" } }));
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        EXPECT_EQ(live->event("turn_completed")["status"], "success");
        auto lines = live->finish();
        EXPECT_EQ(streamed(lines, "message"), "World");

        std::vector<std::string> texts;
        int calls = 0;
        for (auto const& e : jsonl_of(log_of(SID))) {
            if (e["payload"]["type"] == "assistant_text")
                texts.push_back(e["payload"]["text"]);
            calls += e["payload"]["type"] == "tool_call_started";
        }
        EXPECT_EQ(texts, (std::vector<std::string> { "Hello", "World" }));
        EXPECT_EQ(calls, 1);
        J set = J::array();
        for (auto const& m : read_by_fake("session/set_mode", 2))
            set.push_back(m["params"]["modeId"]);
        // manual, then auto, in the words the agent advertised
        EXPECT_EQ(set, J::array({ "default", "acceptEdits" }));
        TearDown();
    }
}

// 2026-12: an attachment that could not be read was left out without a word
// (the user believed the agent saw it), and a prompt of a picture alone made
// a session titled "" for good.
TEST_F(AcpSessions, AMissingAttachmentIsSaidAndAPictureAloneNamesTheSession)
{
    struct Case {
        char const* name;
        std::vector<std::string> pictures;
        char const* title;
    };
    for (auto const& c : { Case { "one picture", { "a.png" }, "Image" }, Case { "two pictures", { "a.png", "b.jpg" }, "2 images" } }) {
        SCOPED_TRACE(c.name);
        SetUp();
        J paths = J::array();
        for (auto const& p : c.pictures) {
            write_file(home->path() / p, "\x89PNG\r\n\x1a\n");
            paths.push_back((home->path() / p).string());
        }
        auto gone = (home->path() / "gone.txt").string();
        paths.push_back(gone);
        start({ { "turns", J::array({ J::array() }) } });
        live->send("send_msg", prompt_args("fx", "", { { "attachmentPaths", paths } }));
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        auto notice = live->event("error")["message"].get<std::string>();
        EXPECT_EQ(notice.rfind("Not attached: " + gone + " (", 0), 0u) << notice;
        EXPECT_NE(notice.find("No such file or directory"), std::string::npos) << notice;
        EXPECT_EQ(live->event("turn_completed")["status"], "success");
        live->send("session_index_item", { { "sessionId", SID } });
        EXPECT_EQ(live->reply(2)["ok"]["title"], c.title) << live->reply(2);
        live->finish();
        // The notice is in the conversation after a restart too.
        int notices = 0;
        for (auto const& e : jsonl_of(log_of(SID)))
            notices += e["payload"]["type"] == "error";
        EXPECT_EQ(notices, 1);
        TearDown();
    }
}

// 2026-12: an interrupt while a permission request waited sent only
// "session/cancel": the request was never answered, which the protocol
// forbids of a client that cancels, its card stayed answerable, and the real
// agent (still waiting on it) ended the next turn at once without running it.
// The request is answered cancelled after the cancel and shown as stopped.
TEST_F(AcpSessions, AnInterruptAnswersTheWaitingPermissionRequestCancelled)
{
    for (char const* harness : { "fx", "grok" }) {
        SCOPED_TRACE(harness);
        SetUp();
        J turn = J::array({
            update({ { "sessionUpdate", "tool_call" }, { "toolCallId", "t1" }, { "kind", "execute" }, { "title", "rm -r build" },
                { "rawInput", { { "command", "rm -r build" } } } }),
            { { "permission", { { "toolCall", { { "toolCallId", "t1" }, { "title", "rm -r build" } } },
                                  { "options", J::array({ { { "optionId", "allow" }, { "name", "Allow" }, { "kind", "allow_once" } },
                                                   { { "optionId", "deny" }, { "name", "Deny" }, { "kind", "reject_once" } } }) } } } },
            { { "end", { { "stopReason", "cancelled" } } } },
        });
        start({ { "turns", J::array({ turn }) } });
        live->send("send_msg", prompt_args(harness, "Clean up"));
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        auto asked = live->event("permission_requested");
        live->send("interrupt_session", { { "sessionId", SID } });
        EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
        EXPECT_EQ(live->event("permission_decided"), J({ { "type", "permission_decided" }, { "requestId", asked["requestId"] },
                                                        { "toolUseId", "t1" }, { "behavior", "deny" }, { "label", "Stopped" },
                                                        { "automatic", true } }));
        EXPECT_EQ(live->event("turn_completed")["stopReason"], "cancelled");
        live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", "allow" } });
        EXPECT_EQ(live->reply(3)["err"], "no pending permission request " + asked["requestId"].get<std::string>());
        live->finish();

        // The cancel first, so the agent reads the answer as the turn's end, not as a refusal.
        J read = J::array();
        for (auto const& line : jsonl_of(received))
            if (line.value("method", "") == "session/cancel" || line.contains("result"))
                read.push_back(line.contains("result") ? line["result"] : J(line["method"]));
        EXPECT_EQ(read, J::array({ "session/cancel", { { "outcome", { { "outcome", "cancelled" } } } } }));
        TearDown();
    }
}

// 2026-12: a permission request the agent withdrew ("$/cancel_request")
// stayed live: its card waited, and a late click answered a request the
// agent had dropped and showed it decided. It is settled "Withdrawn", and a
// late answer is refused and never reaches the agent. The agent's request
// is still answered, once, cancelled: the protocol asks it, and an agent on
// the published SDK waits for that answer. Its id, number or string, comes
// back as it was.
TEST_F(AcpSessions, APermissionRequestTheAgentWithdrawsIsSettled)
{
    for (auto [harness, string_id] : { std::pair { "fx", false }, { "grok", false }, { "fx", true }, { "grok", true } }) {
        SCOPED_TRACE(std::string(harness) + (string_id ? " string id" : " number id"));
        SetUp();
        J turn = J::array({
            update({ { "sessionUpdate", "tool_call" }, { "toolCallId", "t1" }, { "kind", "execute" }, { "title", "rm -r build" },
                { "rawInput", { { "command", "rm -r build" } } } }),
            { { "permission", { { "toolCall", { { "toolCallId", "t1" }, { "title", "rm -r build" } } },
                                  { "options", J::array({ { { "optionId", "allow" }, { "name", "Allow" }, { "kind", "allow_once" } } }) } } },
                { "withdraw", true }, { "string_id", string_id } },
            { { "wait_cancel", true } },
            { { "end", { { "stopReason", "cancelled" } } } },
        });
        start({ { "turns", J::array({ turn }) } });
        live->send("send_msg", prompt_args(harness, "Clean up"));
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        auto asked = live->event("permission_requested");
        EXPECT_EQ(live->event("permission_decided"), J({ { "type", "permission_decided" }, { "requestId", asked["requestId"] },
                                                        { "toolUseId", "t1" }, { "behavior", "deny" }, { "label", "Withdrawn" },
                                                        { "automatic", true } }));
        live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", "allow" } });
        EXPECT_EQ(live->reply(2)["err"], "no pending permission request " + asked["requestId"].get<std::string>());
        live->send("interrupt_session", { { "sessionId", SID } });
        EXPECT_EQ(live->event("turn_completed")["stopReason"], "cancelled");
        live->finish();
        J id = string_id ? J("req-901") : J(901);
        EXPECT_EQ(answers_read(), J::array({ { { "id", id }, { "jsonrpc", "2.0" }, { "result", { { "outcome", { { "outcome", "cancelled" } } } } } } }))
            << "the withdrawn request answered cancelled, once, and the late click not at all";
        TearDown();
    }
}

// 2026-12: a request under a string id (the protocol's ids may be strings)
// was read as a notification and dropped: no card, no answer, and the agent
// waited for good. Its card is shown and the user's answer carries the id
// as the agent wrote it.
TEST_F(AcpSessions, ARequestUnderAStringIdIsShownAndAnsweredUnderThatId)
{
    for (char const* harness : { "fx", "grok" }) {
        SCOPED_TRACE(harness);
        SetUp();
        J turn = J::array({
            update({ { "sessionUpdate", "tool_call" }, { "toolCallId", "t1" }, { "kind", "execute" }, { "title", "make" },
                { "rawInput", { { "command", "make" } } } }),
            { { "permission", { { "toolCall", { { "toolCallId", "t1" }, { "title", "make" } } },
                                  { "options", J::array({ { { "optionId", "allow" }, { "name", "Allow" }, { "kind", "allow_once" } } }) } } },
                { "string_id", true } },
        });
        start({ { "turns", J::array({ turn }) } });
        live->send("send_msg", prompt_args(harness, "Build it"));
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        auto asked = live->event("permission_requested");
        live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", "allow" } });
        EXPECT_TRUE(live->reply(2).contains("ok")) << live->reply(2);
        EXPECT_EQ(live->event("turn_completed")["status"], "success");
        live->finish();
        J answers = answers_read();
        ASSERT_EQ(answers.size(), 1u) << answers;
        EXPECT_EQ(answers[0]["id"], "req-901");
        EXPECT_EQ(answers[0]["result"]["outcome"]["outcome"], "selected");
        EXPECT_EQ(read_file(err_file).find("unknown_method"), std::string::npos) << read_file(err_file);
        TearDown();
    }
}

// 2026-12: a title Grok gave its session before the first prompt was lost;
// one given during a prompt was kept.
TEST_F(AcpSessions, ATitleGrokGivesBeforeTheFirstPromptIsKept)
{
    J title = J::array({ { { "sessionUpdate", "session_info_update" }, { "title", "Named by Grok" } } });
    start({ { "turns", J::array({ J::array() }) } }, { { "FAKE_ACP_OPEN_UPDATES", title.dump() } });
    live->send("send_msg", prompt_args("grok", "Say hello"));
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    EXPECT_EQ(live->named("session_title")["title"], "Named by Grok");
    live->send("session_index_item", { { "sessionId", SID } });
    EXPECT_EQ(live->reply(2)["ok"]["title"], "Named by Grok") << live->reply(2);
    live->finish();

    // Reopened by another back end, Grok names it again as it loads it.
    J renamed = J::array({ { { "sessionUpdate", "session_info_update" }, { "title", "Renamed by Grok" } } });
    start({ { "turns", J::array({ J::array() }) } }, { { "FAKE_ACP_REPLAY", renamed.dump() } });
    live->send("send_msg", prompt_args("grok", "Again", { { "isNewSession", false } }));
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    live->send("session_index_item", { { "sessionId", SID } });
    EXPECT_EQ(live->reply(2)["ok"]["title"], "Renamed by Grok") << live->reply(2);
    live->finish();

    // And right after it answers the load, before the prompt, as
    // claude-agent-acp sends its commands after each opening's answer.
    J opened = J::array({ { { "sessionUpdate", "session_info_update" }, { "title", "Named as it opened" } } });
    start({ { "turns", J::array({ J::array() }) } }, { { "FAKE_ACP_OPEN_UPDATES", opened.dump() } });
    live->send("send_msg", prompt_args("grok", "Once more", { { "isNewSession", false } }));
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    EXPECT_EQ(live->named("session_title")["title"], "Named as it opened");
    live->finish();
    auto items = J::parse(read_file(home->tolk() / "sessions" / "index.json"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["title"], "Named as it opened") << items;
}

// 2026-12: Grok's model handshake waited for its output to end, which a
// daemon Grok had started held open: the first prompt waited out the 15 s
// limit and the picker fell back to the built-in list. Then it waited for
// Grok's exit, which an agent that stays after its input ends (as
// claude-agent-acp does) never made: the same wait. The handshake ends at
// the answer that lists the models.
TEST_F(AcpSessions, GrokModelsAreReadThoughADaemonOfItsOwnHoldsItsOutput)
{
    J models = { { "availableModels", J::array({ { { "modelId", "grok-handshake-9" }, { "name", "From the handshake" } } }) },
        { "currentModelId", "grok-handshake-9" } };
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> env;
        char const* listed; // a model id the answer holds
        char const* said;   // on stderr, or none
    };
    Case const cases[] = {
        { "a daemon holds its output", { { "FAKE_ACP_DAEMON", "25" } }, "grok-handshake-9", nullptr },
        { "it stays after its input ends", { { "FAKE_FX_LINGER", "1" } }, "grok-handshake-9", nullptr },
        // the built-in list at once, not after the limit
        { "it refuses the opening and stays", { { "FAKE_FX_LINGER", "1" }, { "FAKE_FX_REJECT", "session/new" } }, "grok-4.7",
            "grok refused its handshake" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = c.env;
        env.emplace_back("FAKE_GROK_MODELS", models.dump());
        start({ { "turns", J::array() } }, env);
        live->send("list_models", { { "harness", "grok" } });
        auto listed = live->reply(1, std::chrono::seconds(60));
        ASSERT_TRUE(listed.contains("ok")) << listed;
        std::vector<std::string> ids;
        for (auto const& m : listed["ok"])
            ids.push_back(m.value("id", ""));
        EXPECT_NE(std::find(ids.begin(), ids.end(), c.listed), ids.end()) << listed;
        live->finish();
        auto err = read_file(err_file);
        EXPECT_EQ(err.find("timed out"), std::string::npos) << err;
        if (c.said) {
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        }
        TearDown();
        SetUp();
    }
}

// 2026-12: the agent moved itself to a mode it offered but no policy of
// Tolk's stands for ("review"): Tolk went on showing the user's mode and sent
// nothing, so the next prompt ran in the agent's own. The next prompt sets
// the user's mode again first (fx switches it live; Grok's mode is set at
// its start, so it starts again on the same conversation).
TEST_F(AcpSessions, AModeTheAgentChoseThatTolkCannotNameIsSetBackBeforeTheNextPrompt)
{
    for (char const* harness : { "fx", "grok" }) {
        SCOPED_TRACE(harness);
        SetUp();
        J modes = { { "currentModeId", "default" },
            { "availableModes", J::array({ { { "id", "default" }, { "name", "Ask" } }, { { "id", "acceptEdits" }, { "name", "Edit" } },
                                    { { "id", "review" }, { "name", "Review" } } }) } };
        J first = J::array({ update({ { "sessionUpdate", "current_mode_update" }, { "currentModeId", "review" } }) });
        J second = J::array({ update({ { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", "Done" } } } }) });
        start({ { "turns", J::array({ first, second, second }) } }, { { "FAKE_ACP_MODES", modes.dump() } });
        live->send("send_msg", prompt_args(harness, "Look", { { "permissionMode", "auto" } }));
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        live->event("turn_completed");
        auto asked_before = read_by_fake("session/set_mode").size();
        live->send("send_msg", prompt_args(harness, "Go on", { { "permissionMode", "auto" }, { "isNewSession", false } }));
        ASSERT_TRUE(live->reply(2).contains("ok")) << live->reply(2);
        live->event("turn_completed", 2);
        // The list still shows the user's mode.
        live->send("session_index_item", { { "sessionId", SID } });
        EXPECT_EQ(live->reply(3)["ok"]["permissionMode"], "auto") << live->reply(3);
        live->finish();

        // The last set_mode before the second prompt asks the user's mode.
        J methods = J::array();
        J last_mode;
        for (auto const& line : jsonl_of(received)) {
            auto method = line.value("method", "");
            if (method == "session/set_mode")
                last_mode = line["params"]["modeId"];
            if (method == "session/prompt")
                methods.push_back(last_mode);
        }
        EXPECT_GT(read_by_fake("session/set_mode", asked_before + 1).size(), asked_before);
        EXPECT_EQ(methods, J::array({ "acceptEdits", "acceptEdits" })) << jsonl_of(received);
        TearDown();
    }
}

// 2026-12: an agent that exits at once (not signed in, a broken config)
// made the first prompt wait out initialize's 30 s and then say only that
// it went unanswered; its own words reached Tolk's stderr alone. The prompt
// is answered as soon as the process is gone, with its last stderr line,
// its secrets redacted.
TEST_F(AcpSessions, AnAgentThatExitsAtOnceIsAnsweredAtOnceWithItsOwnWords)
{
    for (char const* harness : { "fx", "grok" }) {
        SCOPED_TRACE(harness);
        SetUp();
        start({ { "turns", J::array() } }, { { "FAKE_ACP_EXIT_WITH", "error: not signed in (run grok login) token=abc123secret" } });
        live->send("send_msg", prompt_args(harness, "Hello"));
        // Well inside the 30 s the request would otherwise wait.
        auto reply = live->reply(1);
        EXPECT_EQ(reply["err"], "initialize was never answered \u2014 " + std::string(harness)
                + " exited: error: not signed in (run grok login) token=[redacted]")
            << reply;
        live->finish();
        TearDown();
    }
}
