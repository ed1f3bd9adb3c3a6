// The real Claude Code (the version tests/real/package.json pins) runs
// through tolk-invoke offline: ANTHROPIC_BASE_URL points it at a loopback
// server speaking the Messages API (messages_server.py).
#include "../session/ops_support.h"
#include "real_support.h"
#include <algorithm>
#include <thread>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;
using real::real_dir;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000c1a0d";
// A cold claude on a loaded machine; a turn with a tool call takes two rounds.
constexpr std::chrono::seconds AGENT_WAIT { 120 };

// The conversation's requests to the model server (not the title run's, not
// token counts): the body of each.
std::vector<J> model_requests(fs::path const& log)
{
    std::vector<J> out;
    for (auto const& line : text_lines(log)) {
        auto entry = J::parse(line);
        if (entry["path"].get<std::string>().find("/v1/messages?") == std::string::npos
            && !entry["path"].get<std::string>().ends_with("/v1/messages"))
            continue;
        auto body = J::parse(entry["body"].get<std::string>(), nullptr, false);
        if (body.is_discarded() || !body.value("stream", false))
            continue;
        out.push_back(std::move(body));
    }
    return out;
}

// The last text block of a request's last user message: what was typed last.
std::string typed_last(J const& body)
{
    std::string last;
    for (auto const& message : body["messages"])
        if (message["role"] == "user") {
            last.clear();
            if (message["content"].is_string())
                last = message["content"];
            else
                for (auto const& block : message["content"])
                    if (block.value("type", "") == "text" && !block.value("text", "").starts_with("<system-reminder>"))
                        last = block["text"];
        }
    return last;
}

bool is_title_request(J const& body) { return typed_last(body).starts_with("Write a title for a coding-agent session"); }

} // namespace

struct RealClaude : ::testing::Test {
    std::unique_ptr<real::ScratchHome> home;
    std::unique_ptr<real::ModelServer> server;
    std::unique_ptr<Live> live;
    fs::path repo;
    fs::path config_dir;
    int sent = 0; // requests sent to tolk-invoke
    bool started = false;

    void SetUp() override
    {
        if (!fs::exists(real_dir() / "node_modules/.bin/claude"))
            GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
        rt::init_process();
        home = std::make_unique<real::ScratchHome>();
        ::setenv("HOME", home->path().c_str(), 1);
        store::forget_home_app_dir_for_tests();
        repo = fs::canonical(home->path()) / "repo";
        fs::create_directories(repo);
        git_out(repo, { "init", "-q", "-b", "main" });
        write_file(repo / "README", "hello\n");
        git_out(repo, { "add", "README" });
        git_out(repo, { "commit", "-q", "-m", "first" });
        server = std::make_unique<real::ModelServer>("messages_server.py", home->path());
        ASSERT_FALSE(server->port.empty());
        config_dir = home->path() / ".claude";
        start_driver();
    }

    void start_driver(std::vector<std::string> flags = {}, bool parallel = false)
    {
        live.reset();
        live = std::make_unique<Live>(std::vector<std::pair<std::string, std::string>> {
            { "HOME", home->path().string() },
            { "CLAUDE_CONFIG_DIR", config_dir.string() },
            { "ANTHROPIC_BASE_URL", "http://127.0.0.1:" + server->port },
            { "ANTHROPIC_API_KEY", "sk-ant-loopback-not-a-key" },
            { "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1" },
            { "DISABLE_AUTOUPDATER", "1" },
            { "DISABLE_TELEMETRY", "1" },
            { "DISABLE_ERROR_REPORTING", "1" },
            { "PATH", (real_dir() / "node_modules/.bin").string() + ":" + std::getenv("PATH") },
        }, fs::path(), parallel, std::move(flags));
    }

    void TearDown() override
    {
        live.reset();
        // Every claude (the session's, a title run, a probe) ends with tolk-invoke.
        if (home) {
            auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
            while (agents().running > 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(agents().running, 0);
        }
        server.reset();
        home.reset();
    }

    // A prompt's arguments (a new session's on the first).
    J prompt_args(std::string prompt, std::string model = "claude-opus-5", std::string effort = "high",
        std::string mode = "manual")
    {
        J args { { "sessionId", SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
            { "harness", "claude_code" }, { "model", std::move(model) }, { "effort", std::move(effort) },
            { "permissionMode", std::move(mode) }, { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr },
            { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", !started } };
        started = true;
        return args;
    }

    // A prompt to the session (new on the first); answered ok.
    void send(std::string prompt, std::string model = "claude-opus-5", std::string effort = "high",
        J extra = J::object(), std::string mode = "manual")
    {
        J args = prompt_args(std::move(prompt), std::move(model), std::move(effort), std::move(mode));
        args.update(extra);
        live->send("send_msg", args);
        auto reply = live->reply(++sent, AGENT_WAIT);
        ASSERT_TRUE(reply.contains("ok")) << reply;
    }

    std::vector<J> requests(bool titles = false) const
    {
        std::vector<J> out;
        for (auto& body : model_requests(home->path() / "requests.jsonl"))
            if (is_title_request(body) == titles)
                out.push_back(std::move(body));
        return out;
    }

    real::Agents agents() const
    {
        return real::agents_of("claude", "CLAUDE_CONFIG_DIR=" + config_dir.string(), { "tolk-invoke" });
    }

    // The session's claude: tolk-invoke's child whose arguments carry our id
    // (the title run's do not).
    pid_t session_agent() const
    {
        for (auto child : children_of(live->pid())) {
            auto args = read_proc("/proc/" + std::to_string(child) + "/cmdline");
            if (args.find(SID) != std::string::npos)
                return child;
        }
        return -1;
    }

    // tests/real/mcp_server.py as an MCP server of the user's ("loop"); its
    // lines go to mcp.jsonl.
    fs::path with_mcp_server() const
    {
        auto log = home->path() / "mcp.jsonl";
        J config = { { "mcpServers", { { "loop", { { "type", "stdio" }, { "command", "python3" },
                                              { "args", J::array({ (real_dir() / "mcp_server.py").string() }) },
                                              { "env", { { "MCP_LOG", log.string() } } } } } } } };
        fs::create_directories(config_dir);
        write_file(config_dir / ".claude.json", config.dump());
        return log;
    }

    // What the real agent sent that this build does not know is recorded, never fatal.
    void only_unknown_methods_recorded() const
    {
        for (auto const& f : text_lines(home->tolk() / "parse_failures.jsonl"))
            EXPECT_EQ(J::parse(f)["stage"], "unknown_method") << f;
    }
};

TEST_F(RealClaude, TextTurnsStreamAndTheSecondPromptContinuesTheConversation)
{
    send("Say hello.");
    auto done = live->event("turn_completed", 1, AGENT_WAIT);
    EXPECT_EQ(done["status"], "success") << done;
    EXPECT_EQ(live->event("assistant_text")["text"], "Hello from the loopback model.");
    EXPECT_FALSE(live->all("delta").empty());
    EXPECT_EQ(live->named("session_title", AGENT_WAIT), J({ { "sessionId", SID }, { "title", "Loopback Scripted Session Title" } }));

    send("Say hello again.");
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    live->finish();
    auto asked = requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1]["model"], "claude-opus-5");
    // The second request carries the first exchange: one conversation.
    auto dump = asked[1]["messages"].dump();
    EXPECT_NE(dump.find("Say hello."), std::string::npos);
    EXPECT_NE(dump.find("Hello from the loopback model."), std::string::npos);
    EXPECT_EQ(typed_last(asked[1]), "Say hello again.");
    only_unknown_methods_recorded();
}

// A title run is offered no tool at all: a list of refused tools left the
// ones a newer Claude Code adds (a to-do list, notebooks, ...) to the model.
TEST_F(RealClaude, ATitleRunOffersTheModelNoTools)
{
    send("Say hello.");
    EXPECT_EQ(live->named("session_title", AGENT_WAIT)["title"], "Loopback Scripted Session Title");
    live->event("turn_completed", 1, AGENT_WAIT);
    live->finish();
    auto asked = requests(true);
    ASSERT_FALSE(asked.empty());
    for (auto const& body : asked)
        EXPECT_TRUE(body.value("tools", J::array()).empty()) << body["tools"].dump();
}

// A command that writes is asked about; allowed once, it runs and the turn ends.
TEST_F(RealClaude, ACommandThatWritesWaitsForTheUsersApproval)
{
    send("RUN: touch made.txt && echo made");
    auto asked = live->event("permission_requested", 1, AGENT_WAIT);
    EXPECT_EQ(asked["toolName"], "Bash") << asked;
    ASSERT_FALSE(asked["options"].empty()) << asked;
    EXPECT_EQ(asked["options"][0], J({ { "id", "once" }, { "label", "Allow once" }, { "kind", "once" }, { "behavior", "allow" } }));
    EXPECT_FALSE(fs::exists(repo / "made.txt"));
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", "once" } });
    int answer = ++sent;
    EXPECT_EQ(live->reply(answer), J({ { "id", answer }, { "ok", nullptr } }));
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    EXPECT_EQ(live->event("assistant_text", 1)["text"], "The command ran.");
    EXPECT_TRUE(fs::exists(repo / "made.txt"));
    // claude puts the next prompt into the user message that holds the
    // call's result; the turn is the new prompt's all the same.
    send("Say hello.");
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    EXPECT_EQ(live->event("assistant_text", 2)["text"], "Hello from the loopback model.");
    live->finish();
    auto all = requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NE(all[1]["messages"].dump().find("tool_result"), std::string::npos);
    EXPECT_EQ(typed_last(all[2]), "Say hello.");
    only_unknown_methods_recorded();
}

// What claude says before a call that needs permission comes as its own
// whole line, before the call's line and the request, with the block it
// streamed; it is told in that order and kept before the call.
TEST_F(RealClaude, TheTextBeforeACommandThatWritesComesBeforeItsRequestAndIsKept)
{
    constexpr char const* SAID = "I will create the file now.";
    send(std::string("SAY: ") + SAID + " RUN: touch made.txt && echo made");
    auto asked = live->event("permission_requested", 1, AGENT_WAIT);
    auto order = [](std::vector<std::string> const& lines) {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (auto const& l : lines) {
            if (!l.starts_with("{\"event\":\"agent_event\""))
                continue;
            auto e = J::parse(l)["payload"];
            std::string type = e["payload"]["type"];
            if (type == "assistant_text" || type == "tool_call_started" || type == "permission_requested")
                out.emplace_back(type == "assistant_text" ? type + ": " + e["payload"]["text"].get<std::string>() : type,
                    e["seq"].get<std::uint64_t>());
        }
        return out;
    };
    auto told = order(live->lines());
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0].first, std::string("assistant_text: ") + SAID);
    EXPECT_EQ(told[1].first, "tool_call_started");
    EXPECT_EQ(told[2].first, "permission_requested");
    EXPECT_LT(told[0].second, told[1].second);
    EXPECT_LT(told[1].second, told[2].second);
    EXPECT_FALSE(live->event("assistant_text", 1)["block"].is_null());
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", "once" } });
    ++sent;
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    live->finish();
    std::vector<std::string> kept;
    for (auto const& line : text_lines(home->tolk() / "sessions" / (std::string(SID) + ".jsonl")))
        kept.push_back("{\"event\":\"agent_event\",\"payload\":" + line + "}");
    auto logged = order(kept);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].first, std::string("assistant_text: ") + SAID);
    EXPECT_EQ(logged[1].first, "tool_call_started");
    EXPECT_EQ(logged[2].first, "assistant_text: The command ran.");
    only_unknown_methods_recorded();
}

// A gateway or another provider sends the usage's cache counts as null,
// which the SDK's type allows and claude passes on: the line that starts a
// tool call is read all the same, its command in the log. It once failed
// whole ("invalid type: null, expected u64") and the call's start was lost.
TEST_F(RealClaude, NullCacheCountsFromAGatewayLoseNoToolCall)
{
    send("GATEWAY RUN: echo through-the-gateway");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    auto started = live->event("tool_call_started", 1);
    EXPECT_EQ(started["name"], "Bash") << started;
    EXPECT_EQ(started["input"]["command"], "echo through-the-gateway") << started;
    live->finish();
    for (auto const& f : text_lines(home->tolk() / "parse_failures.jsonl"))
        EXPECT_EQ(J::parse(f)["stage"], "unknown_method") << f;
}

// 2026-12: a card outlived its agent: claude killed while it asked, the
// card's "Allow once" stayed live and a click answered "no running
// session". The agent gone, its waiting request is settled as withdrawn.
TEST_F(RealClaude, ARequestWaitingWhenTheAgentDiesIsWithdrawn)
{
    // A turn first: a claude killed in its first has no conversation to resume.
    send("Say hello.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    send("RUN: touch never-made.txt && echo made");
    auto asked = live->event("permission_requested", 1, AGENT_WAIT);
    auto agent = session_agent();
    ASSERT_GT(agent, 0);
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    auto settled = live->event("permission_decided", 1, AGENT_WAIT);
    EXPECT_EQ(settled, J({ { "type", "permission_decided" }, { "requestId", asked["requestId"] },
                           { "toolUseId", asked["toolUseId"] }, { "behavior", "deny" }, { "label", "Withdrawn" },
                           { "automatic", true } }));
    // The next prompt starts claude again and is answered.
    int ended = static_cast<int>(live->all("turn_completed").size());
    send("Say hello.");
    EXPECT_EQ(live->event("turn_completed", ended + 1, AGENT_WAIT)["status"], "success");
    live->finish();
    EXPECT_EQ(live->all("permission_decided").size(), 1u);
    EXPECT_FALSE(fs::exists(repo / "never-made.txt"));
}

// A Stop pressed as a prompt goes out: the window sends it without waiting
// for send_msg's answer. claude answers an interrupt it reads before the
// prompt's turn has begun and then runs the whole turn, so the stop waits
// for the turn and ends it.
TEST_F(RealClaude, AStopSentWithThePromptStopsTheTurnItStarts)
{
    send("Say hello.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    live->send("send_msg", { { "sessionId", SID }, { "prompt", "SLOW: tell a long story" }, { "attachmentPaths", J::array() },
                               { "harness", "claude_code" }, { "model", "claude-opus-5" }, { "effort", "high" },
                               { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() },
                               { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
                               { "isNewSession", false } });
    live->send("interrupt_session", { { "sessionId", SID } });
    sent += 2;
    EXPECT_TRUE(live->reply(2, AGENT_WAIT).contains("ok"));
    EXPECT_EQ(live->reply(3, AGENT_WAIT), J({ { "id", 3 }, { "ok", nullptr } }));
    // The story streams for a minute; stopped, it ends at once.
    auto stopped = live->event("turn_completed", 2, AGENT_WAIT);
    EXPECT_EQ(stopped["status"], "error") << stopped;
    EXPECT_LT(live->all("delta").size(), 100u);
    send("Say hello.");
    EXPECT_EQ(live->event("turn_completed", 3, AGENT_WAIT)["status"], "success");
    live->finish();
}

// 2026-12: a Stop sent just before a prompt stopped that prompt's turn (5
// of 5): the stop waited for every prompt underway, those sent after it
// too. A stop applies to the turn running as it arrives, or to one a prompt
// sent before it opens; with none, the prompt's turn runs to its end,
// whether claude was running or the prompt starts it.
TEST_F(RealClaude, AStopJustBeforeAPromptLeavesThatPromptsTurnAlone)
{
    for (bool running : { true, false }) {
        SCOPED_TRACE(running ? "claude idle" : "claude not started");
        start_driver({}, true);
        sent = 0;
        if (running) {
            send("Say hello.");
            EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
        }
        live->send_all({ { "interrupt_session", { { "sessionId", SID } } }, { "send_msg", prompt_args("Say hello.") } });
        sent += 2;
        auto stop = live->reply(sent - 1, AGENT_WAIT);
        // Without claude yet, the stop may come before the prompt's start.
        EXPECT_TRUE(stop == J({ { "id", sent - 1 }, { "ok", nullptr } })
            || stop == J({ { "id", sent - 1 }, { "err", std::string("no running session ") + SID } }))
            << stop;
        EXPECT_TRUE(live->reply(sent, AGENT_WAIT).contains("ok"));
        auto done = live->event("turn_completed", running ? 2 : 1, AGENT_WAIT);
        EXPECT_EQ(done["status"], "success") << done;
        auto texts = live->all("assistant_text");
        EXPECT_TRUE(!texts.empty() && texts.back()["text"] == "Hello from the loopback model.") << done;
        live->finish();
    }
}

// 2026-12: two prompts written back to back to an idle session, in one
// write as the window's parallel calls take them: the second was delivered
// first and the first queued behind it (6 of 6).
TEST_F(RealClaude, TwoPromptsInOneWriteAreAnsweredInTheirOrder)
{
    start_driver({}, true);
    send("Say hello.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    std::vector<std::string> written { "Say hello." };
    // Three times, to an idle claude: each pair in one write.
    for (int pair = 1; pair <= 3; ++pair) {
        std::string first = "Say hello " + std::to_string(pair) + "a.";
        std::string second = "Say hello " + std::to_string(pair) + "b.";
        live->send_all({ { "send_msg", prompt_args(first) }, { "send_msg", prompt_args(second) } });
        sent += 2;
        EXPECT_TRUE(live->reply(sent - 1, AGENT_WAIT).contains("ok"));
        EXPECT_TRUE(live->reply(sent, AGENT_WAIT).contains("ok"));
        written.insert(written.end(), { first, second });
        live->event("turn_completed", static_cast<int>(written.size()), AGENT_WAIT);
    }
    live->finish();
    std::vector<std::string> asked;
    for (auto const& body : requests())
        asked.push_back(typed_last(body));
    EXPECT_EQ(asked, written);
    std::vector<std::string> logged;
    for (auto const& line : text_lines(home->tolk() / "sessions" / (std::string(SID) + ".jsonl"))) {
        auto e = J::parse(line);
        if (e["payload"]["type"] == "user_message")
            logged.push_back(e["payload"]["text"]);
    }
    EXPECT_EQ(logged, written);
}

// An interrupt ends the streaming turn; the next prompt is the one answered.
TEST_F(RealClaude, AnInterruptEndsTheTurnAndTheNextPromptCompletes)
{
    send("SLOW: tell a long story");
    live->event("delta", 1, AGENT_WAIT);
    live->send("interrupt_session", { { "sessionId", SID } });
    ++sent;
    auto stopped = live->event("turn_completed", 1, AGENT_WAIT);
    // claude ends an interrupted turn with an error result of its own reason.
    EXPECT_EQ(stopped["status"], "error") << stopped;
    EXPECT_EQ(stopped["stopReason"], "aborted_streaming") << stopped;
    send("Say hello.");
    auto done = live->event("turn_completed", 2, AGENT_WAIT);
    EXPECT_EQ(done["status"], "success") << done;
    EXPECT_EQ(live->all("assistant_text").back()["text"], "Hello from the loopback model.");
    live->finish();
    auto asked = requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(typed_last(asked.back()), "Say hello.");
    only_unknown_methods_recorded();
}

// 2026-12: a quit while the answer streamed lost the words already shown
// (deltas are not logged) and left the turn open in the log. The end of
// tolk-invoke's input is the window's quit.
TEST_F(RealClaude, AQuitMidAnswerKeepsTheWordsShownAndClosesTheTurn)
{
    send("SLOW: tell a long story");
    live->events("delta", 4, AGENT_WAIT);
    live->finish();
    std::string shown;
    for (auto const& d : live->all("delta"))
        if (d["delta"] == "text_delta")
            shown += d["text"].get<std::string>();
    ASSERT_FALSE(shown.empty());

    std::vector<J> logged;
    for (auto const& line : text_lines(home->tolk() / "sessions" / (std::string(SID) + ".jsonl")))
        logged.push_back(J::parse(line));
    ASSERT_FALSE(logged.empty());
    std::string kept;
    for (auto const& e : logged)
        if (e["payload"]["type"] == "assistant_text")
            kept += e["payload"]["text"].get<std::string>();
    // At least what was shown; a piece may have arrived between the last
    // line read here and the stop.
    EXPECT_TRUE(kept.starts_with(shown)) << kept << " / " << shown;
    EXPECT_TRUE(kept.starts_with("story ")) << kept;
    // The title run's record of the item may come after the turn's end.
    auto at = std::find_if(logged.rbegin(), logged.rend(), [](J const& e) { return e["payload"]["type"] != "index_record"; });
    ASSERT_NE(at, logged.rend());
    auto const& last = (*at)["payload"];
    EXPECT_EQ(last["type"], "turn_completed") << last;
    EXPECT_EQ(last["stopReason"], "interrupted") << last;
}

// A model change goes to the idle agent in place; an effort change restarts
// it on the same conversation, and the old claude is gone.
TEST_F(RealClaude, AModelChangeSwitchesInPlaceAndAnEffortChangeRestartsTheAgent)
{
    // The slash-command probe runs a claude of its own, gone once it has answered.
    live->send("list_slash_commands", { { "cwd", repo.string() }, { "harness", "claude_code" } });
    auto listed = live->reply(++sent, AGENT_WAIT);
    ASSERT_TRUE(listed.contains("ok")) << listed;
    EXPECT_FALSE(listed["ok"].empty()) << listed;
    // Those that act only in claude's own terminal, and its "__" names, are not offered.
    for (auto const& command : listed["ok"]) {
        std::string name = command["name"];
        EXPECT_FALSE(name.starts_with("__")) << name;
        for (auto const* terminal : { "heapdump", "color", "config", "doctor", "focus", "agents" })
            EXPECT_NE(name, terminal);
    }
    wait_for([&] { return agents().running == 0; }, "the probe's claude to end");

    send("Say hello.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    live->named("session_title", AGENT_WAIT);
    auto first = session_agent();
    ASSERT_GT(first, 0);

    send("Say hello on fable.", "claude-fable-5");
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    EXPECT_EQ(requests().back()["model"], "claude-fable-5");
    EXPECT_EQ(session_agent(), first);

    send("Say hello at max effort.", "claude-fable-5", "max");
    EXPECT_EQ(live->event("turn_completed", 3, AGENT_WAIT)["status"], "success");
    auto asked = requests();
    EXPECT_EQ(asked.back()["model"], "claude-fable-5");
    EXPECT_EQ(typed_last(asked.back()), "Say hello at max effort.");
    EXPECT_NE(asked.back()["messages"].dump().find("Say hello on fable."), std::string::npos);
    auto second = session_agent();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(read_proc("/proc/" + std::to_string(first) + "/stat").empty()
        || real::stat_field(read_proc("/proc/" + std::to_string(first) + "/stat"), 0) == "Z");
    auto left = agents();
    EXPECT_EQ(left.orphaned, 0);
    EXPECT_EQ(left.running, 1);
    live->finish();
    only_unknown_methods_recorded();
}

// 2026-12: /clear moved claude to a new conversation id, which was recorded
// as a parse failure; the next restart resumed the id from before /clear,
// bringing back what was cleared and losing what was said after it. The
// new id is followed across a restart (an effort change) and a reopening
// of the app, and the reset is shown.
TEST_F(RealClaude, ClearIsFollowedAcrossRestarts)
{
    send("Say hello before the clear.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    send("/clear");
    auto shown = live->event("error", 1, AGENT_WAIT);
    EXPECT_EQ(shown["message"], "Conversation cleared: Claude Code goes on without the earlier messages.") << shown;
    EXPECT_EQ(shown["fatal"], false);
    // The /clear is a turn of its own (no model request).
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    send("Say hello after the clear.");
    EXPECT_EQ(live->event("turn_completed", 3, AGENT_WAIT)["status"], "success");
    EXPECT_EQ(typed_last(requests().back()), "Say hello after the clear.");
    send("Say hello at max effort.", "claude-opus-5", "max");
    wait_for([&] { return typed_last(requests().back()) == "Say hello at max effort."; }, "the restarted agent's request");
    auto restarted = requests().back()["messages"].dump();
    EXPECT_NE(restarted.find("Say hello after the clear."), std::string::npos) << restarted;
    EXPECT_EQ(restarted.find("Say hello before the clear."), std::string::npos) << restarted;

    live->finish();
    wait_for([&] { return agents().running == 0; }, "the session's claude to end with the app");
    start_driver();
    sent = 0;
    send("Say hello once reopened.", "claude-opus-5", "max");
    wait_for([&] { return typed_last(requests().back()) == "Say hello once reopened."; }, "the reopened session's request");
    auto reopened = requests().back()["messages"].dump();
    EXPECT_NE(reopened.find("Say hello at max effort."), std::string::npos) << reopened;
    EXPECT_EQ(reopened.find("Say hello before the clear."), std::string::npos) << reopened;
    live->event("turn_completed", 1, AGENT_WAIT);
    live->finish();
    for (auto const& f : text_lines(home->tolk() / "parse_failures.jsonl"))
        EXPECT_EQ(f.find("conversation_reset"), std::string::npos) << f;
    only_unknown_methods_recorded();
}

// A restart after /clear and before any turn (an effort change, then the
// app reopened): claude has no transcript of the conversation the clear
// opened, and resuming the session's own id brought back what was cleared.
TEST_F(RealClaude, AClearThenARestartBeforeAnyTurnStartsAfresh)
{
    send("Say hello before the clear.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    send("/clear");
    auto shown = live->event("error", 1, AGENT_WAIT);
    EXPECT_EQ(shown["message"], "Conversation cleared: Claude Code goes on without the earlier messages.") << shown;
    EXPECT_EQ(shown["level"], "notice") << shown;
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    send("Say hello at max effort.", "claude-opus-5", "max");
    EXPECT_EQ(live->event("turn_completed", 3, AGENT_WAIT)["status"], "success");
    EXPECT_EQ(typed_last(requests().back()), "Say hello at max effort.");
    auto restarted = requests().back()["messages"].dump();
    EXPECT_EQ(restarted.find("Say hello before the clear."), std::string::npos) << restarted;

    // And a second restart resumes the conversation the first one started.
    live->finish();
    wait_for([&] { return agents().running == 0; }, "the session's claude to end with the app");
    start_driver();
    sent = 0;
    send("Say hello once reopened.", "claude-opus-5", "max");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    auto reopened = requests().back()["messages"].dump();
    EXPECT_NE(reopened.find("Say hello at max effort."), std::string::npos) << reopened;
    EXPECT_EQ(reopened.find("Say hello before the clear."), std::string::npos) << reopened;
    live->finish();
    only_unknown_methods_recorded();
}

// A conversation started afresh under our id that claude made after all (it
// was killed in its first turn, after writing the transcript): a start under
// that id again answers "already in use", and the conversation is resumed.
TEST_F(RealClaude, AFreshConversationClaudeMadeMeanwhileIsResumed)
{
    send("Say hello before the clear.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    send("/clear");
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    auto index = home->tolk() / "sessions" / "index.json";
    auto item = J::parse(read_file(index))[0];
    ASSERT_EQ(item.value("threadFresh", false), true) << item;
    auto fresh = item["threadId"].get<std::string>();
    // The made conversation: a copy of the session's transcript under its id.
    fs::path transcript;
    for (auto const& entry : fs::recursive_directory_iterator(config_dir / "projects"))
        if (entry.path().filename() == std::string(SID) + ".jsonl")
            transcript = entry.path();
    ASSERT_FALSE(transcript.empty());
    fs::copy_file(transcript, transcript.parent_path() / (fresh + ".jsonl"));

    send("Say hello at max effort.", "claude-opus-5", "max");
    EXPECT_EQ(live->event("turn_completed", 3, AGENT_WAIT)["status"], "success");
    EXPECT_TRUE(live->all("error").size() == 1) << J(live->all("error")).dump(); // the clear's notice only
    auto resumed = requests().back()["messages"].dump();
    EXPECT_NE(resumed.find("Say hello before the clear."), std::string::npos) << resumed;
    auto after = J::parse(read_file(index))[0];
    EXPECT_EQ(after["threadId"], fresh);
    EXPECT_FALSE(after.contains("threadFresh")) << after;
    live->finish();
    only_unknown_methods_recorded();
}

// A month on, claude has swept the session's transcript: "--resume" answers
// "No conversation found" and every prompt failed with "send a message to
// start it again". It goes on in a new conversation, the user is told, the
// log's earlier conversation goes with the prompt, and the new one is what
// a restart resumes.
TEST_F(RealClaude, ASweptTranscriptGoesOnInANewConversation)
{
    send("Say hello before the sweep.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    live->finish();
    wait_for([&] { return agents().running == 0; }, "the session's claude to end with the app");
    int swept = 0;
    for (auto const& entry : fs::recursive_directory_iterator(config_dir / "projects"))
        if (entry.path().extension() == ".jsonl")
            swept += int(fs::remove(entry.path()));
    ASSERT_GT(swept, 0);

    start_driver();
    sent = 0;
    send("Say hello after the sweep.");
    auto told = live->event("error", 1, AGENT_WAIT);
    EXPECT_EQ(told["message"],
        "Claude Code no longer has this session's earlier conversation (it removes old transcripts), so it goes on in "
        "a new one without that context. Tolk handed it the earlier messages with the prompt.")
        << told;
    EXPECT_EQ(told["level"], "notice") << told;
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    auto handed = typed_last(requests().back());
    EXPECT_TRUE(handed.ends_with("\n\nSay hello after the sweep.")) << handed;
    EXPECT_NE(handed.find("<earlier-conversation>\nUser: Say hello before the sweep.\n\nAssistant: Hello from the loopback model.\n</earlier-conversation>"),
        std::string::npos)
        << handed;
    auto item = J::parse(read_file(home->tolk() / "sessions" / "index.json"))[0];
    ASSERT_TRUE(item["threadId"].is_string()) << item;
    auto conversation = item["threadId"].get<std::string>();
    EXPECT_NE(conversation, SID);
    EXPECT_FALSE(item.contains("threadFresh")) << item;
    // The user's view of the conversation is unchanged: one prompt each.
    EXPECT_EQ(live->all("user_message").size(), 1u);

    live->finish();
    wait_for([&] { return agents().running == 0; }, "the session's claude to end with the app");
    start_driver();
    sent = 0;
    send("Say hello once reopened.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    EXPECT_TRUE(live->all("error").empty()) << J(live->all("error")).dump();
    auto resumed = requests().back()["messages"].dump();
    EXPECT_NE(resumed.find("Say hello after the sweep."), std::string::npos) << resumed;
    EXPECT_EQ(J::parse(read_file(home->tolk() / "sessions" / "index.json"))[0]["threadId"], conversation);
    live->finish();
    only_unknown_methods_recorded();
}

// A fork of a session whose transcript claude swept: "--resume <source>
// --fork-session" finds nothing either, and the fork goes on in a new
// conversation with the copied log's conversation as context.
TEST_F(RealClaude, AForkOfASweptSessionGoesOnInANewConversation)
{
    constexpr char const* FORK = "0190a5b2-7c1e-7000-8000-0000000c1f0c";
    send("Say hello before the sweep.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    live->finish();
    wait_for([&] { return agents().running == 0; }, "the session's claude to end with the app");
    for (auto const& entry : fs::recursive_directory_iterator(config_dir / "projects"))
        if (entry.path().extension() == ".jsonl")
            fs::remove(entry.path());

    start_driver();
    sent = 0;
    live->send("fork_session", { { "sessionId", SID }, { "forkId", FORK }, { "worktree", false } });
    ASSERT_TRUE(live->reply(++sent).contains("ok"));
    send("Say hello in the fork.", "claude-opus-5", "high", { { "sessionId", FORK } });
    auto told = live->event("error", 1, AGENT_WAIT);
    EXPECT_EQ(told["level"], "notice") << told;
    EXPECT_TRUE(told["message"].get<std::string>().starts_with("Claude Code no longer has this session's earlier conversation"))
        << told;
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    auto handed = typed_last(requests().back());
    EXPECT_NE(handed.find("User: Say hello before the sweep."), std::string::npos) << handed;
    EXPECT_TRUE(handed.ends_with("Say hello in the fork.")) << handed;
    for (auto const& item : J::parse(read_file(home->tolk() / "sessions" / "index.json")))
        if (item["sessionId"] == FORK) {
            EXPECT_TRUE(item["forkFrom"].is_null()) << item;
            EXPECT_TRUE(item["threadId"].is_string()) << item;
            EXPECT_NE(item["threadId"], SID);
        }
    live->finish();
    only_unknown_methods_recorded();
}

// 2026-12: with its configuration file damaged, claude writes a result
// line naming "config_file_invalid" and exits; the line was dropped, so the
// cause reached the user only as the last words on stderr under "send a
// message to start it again", and the next prompt failed alike. The turn
// ends with claude's own words and what to fix; once mended, it goes on.
TEST_F(RealClaude, ADamagedConfigurationFileEndsTheTurnSayingWhatToFix)
{
    auto config = config_dir / ".claude.json";
    fs::create_directories(config_dir);
    write_file(config, "{\"oops");
    for (int turn = 1; turn <= 2; ++turn) {
        send(turn == 1 ? "Say hello." : "Say hello again.");
        auto done = live->event("turn_completed", turn, AGENT_WAIT);
        EXPECT_EQ(done["status"], "error") << done;
        EXPECT_EQ(done["stopReason"], "config_file_invalid") << done;
        auto text = done.value("finalText", "");
        EXPECT_TRUE(text.starts_with("Configuration error in " + config.string() + ": JSON Parse error")) << text;
        EXPECT_NE(text.find("\nClaude Code starts again only once " + config.string() + " is valid JSON: mend it"),
            std::string::npos)
            << text;
        EXPECT_TRUE(text.ends_with(", then send again.")) << text;
    }
    EXPECT_TRUE(live->all("error").empty()) << J(live->all("error")).dump();
    write_file(config, "{}");
    send("Say hello once mended.");
    EXPECT_EQ(live->event("turn_completed", 3, AGENT_WAIT)["status"], "success");
    live->finish();
    only_unknown_methods_recorded();
}

// 2026-12: when the API refuses a request, claude gives the refusal's text
// as an answer of its own making before the failed result; a key the
// refusal quoted was logged and shown in that answer while the turn's text
// beside it was redacted.
TEST_F(RealClaude, AKeyTheAPIsRefusalQuotesIsNeitherLoggedNorShown)
{
    send("REFUSE"); // messages_server.py's refusal quotes a key and a token
    auto done = live->event("turn_completed", 1, AGENT_WAIT);
    EXPECT_EQ(done["status"], "error") << done;
    EXPECT_NE(done.value("finalText", "").find("bad key [redacted]"), std::string::npos) << done;
    auto answers = live->all("assistant_text");
    ASSERT_FALSE(answers.empty());
    EXPECT_NE(answers.back()["text"].get<std::string>().find("bad key [redacted]"), std::string::npos) << answers.back();
    live->finish();
    for (auto const& shown : live->lines())
        for (auto const* kept : { "refusedKEY", "ghiREFUSED" })
            EXPECT_EQ(shown.find(kept), std::string::npos) << shown;
    auto logged = read_file(home->tolk() / "sessions" / (std::string(SID) + ".jsonl"));
    for (auto const* kept : { "refusedKEY", "ghiREFUSED" })
        EXPECT_EQ(logged.find(kept), std::string::npos) << kept;
}

// 2026-12: after a /clear, a start claude refused (its configuration file
// damaged) was taken for a turn in the conversation the clear left: once
// mended, the next start resumed one claude never made, and the user was
// told claude had removed the session's old transcripts.
TEST_F(RealClaude, AStartRefusedAfterAClearLeavesTheConversationToStartAfresh)
{
    send("Say hello before the clear.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    send("/clear");
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    auto config = config_dir / ".claude.json";
    auto kept = fs::exists(config) ? read_file(config) : std::string("{}");
    // claude saves its configuration as it exits, over any damage written
    // before: the session's claude is killed first and the title run's let
    // end, leaving none to save.
    auto agent = session_agent();
    ASSERT_GT(agent, 0);
    ASSERT_EQ(::kill(agent, SIGKILL), 0);
    wait_for([&] { return agents().running == 0; }, "every claude to end");
    write_file(config, "{\"oops");
    // The next start, at a new effort, is refused.
    send("Say hello at max effort.", "claude-opus-5", "max");
    EXPECT_EQ(live->event("turn_completed", 3, AGENT_WAIT)["stopReason"], "config_file_invalid");
    write_file(config, kept);
    send("Say hello once mended.", "claude-opus-5", "max");
    EXPECT_EQ(live->event("turn_completed", 4, AGENT_WAIT)["status"], "success");
    EXPECT_TRUE(live->all("error").size() == 1) << J(live->all("error")).dump(); // the clear's notice only
    auto asked = requests().back()["messages"].dump();
    EXPECT_EQ(asked.find("Say hello before the clear."), std::string::npos) << asked;
    auto item = J::parse(read_file(home->tolk() / "sessions" / "index.json"))[0];
    EXPECT_FALSE(item.contains("threadFresh")) << item;
    live->finish();
    only_unknown_methods_recorded();
}

// Claude Code's smaller seams, as it writes them: /rename's
// "session_title_changed" (not in the SDK's types) is the session's title,
// not an unknown record; a stopped turn's "[ede_diagnostic]" line is no
// part of its text; a /compact shows no answer of its own.
TEST_F(RealClaude, RenameCompactAndAStopAsClaudeWritesThem)
{
    send("Say hello.");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    send("/compact");
    auto compacted = live->event("turn_completed", 2, AGENT_WAIT);
    EXPECT_TRUE(compacted["finalText"].is_null() || compacted["finalText"] == "") << compacted;
    send("/rename Fancy name");
    EXPECT_EQ(live->event("turn_completed", 3, AGENT_WAIT)["status"], "success");
    wait_for([&] {
        for (auto const& line : live->lines())
            if (line.find("\"session_title\"") != std::string::npos && line.find("Fancy name") != std::string::npos)
                return true;
        return false;
    }, "the renamed title");
    EXPECT_EQ(J::parse(read_file(home->tolk() / "sessions" / "index.json"))[0]["title"], "Fancy name");
    send("SLOW: tell a long story");
    live->event("delta", 1, AGENT_WAIT);
    live->send("interrupt_session", { { "sessionId", SID } });
    ++sent;
    auto stopped = live->event("turn_completed", 4, AGENT_WAIT);
    EXPECT_EQ(stopped["stopReason"], "aborted_streaming") << stopped;
    EXPECT_TRUE(stopped["finalText"].is_null()) << stopped;
    live->finish();
    auto logged = read_file(home->tolk() / "sessions" / (std::string(SID) + ".jsonl"));
    EXPECT_EQ(logged.find("ede_diagnostic"), std::string::npos);
    for (auto const& f : text_lines(home->tolk() / "parse_failures.jsonl"))
        EXPECT_EQ(f.find("session_title_changed"), std::string::npos) << f;
    only_unknown_methods_recorded();
}

// `useWorktree` in a repository: claude makes the worktree and the session works there.
TEST_F(RealClaude, AWorktreeSessionRunsInTheWorktreeClaudeMakes)
{
    send("Say hello.", "claude-opus-5", "high", { { "useWorktree", true }, { "worktreeName", "calm-red-owl" } });
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    auto dir = repo / ".claude/worktrees/calm-red-owl";
    EXPECT_TRUE(fs::exists(dir / "README"));
    EXPECT_NE(git_out(repo, { "worktree", "list" }).find(dir.string()), std::string::npos);
    EXPECT_EQ(git_out(dir, { "rev-parse", "--abbrev-ref", "HEAD" }), "worktree-calm-red-owl\n");
    live->finish();
    auto asked = requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked[0].dump().find(dir.string()), std::string::npos);
    only_unknown_methods_recorded();
}

// 2026-12: with a global filter whose program is missing, claude's own
// worktree could not be checked out; claude exited at once with git's words
// on stderr, and the session stayed listed in a folder that never existed.
TEST_F(RealClaude, AWorktreeItCannotCheckOutFailsTheFirstSendWithItsWordsAndLeavesNothing)
{
    write_file(repo / ".gitattributes", "*.txt filter=broken\n");
    write_file(repo / "a.txt", "text\n");
    git_out(repo, { "add", "." });
    git_out(repo, { "commit", "-q", "-m", "filtered" });
    write_file(home->path() / ".gitconfig",
        "[filter \"broken\"]\n\tsmudge = /nonexistent/filter\n\tclean = /nonexistent/filter\n\trequired = true\n");
    J args { { "sessionId", SID }, { "prompt", "Say hello." }, { "attachmentPaths", J::array() },
        { "harness", "claude_code" }, { "model", "claude-opus-5" }, { "effort", "high" }, { "permissionMode", "manual" },
        { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", true },
        { "worktreeName", "calm-red-owl" }, { "isNewSession", true } };
    live->send("send_msg", args);
    auto refused = live->reply(++sent, AGENT_WAIT);
    EXPECT_EQ(refused["err"],
        "Claude Code could not make the worktree calm-red-owl. Its last words on stderr:\n"
        "Error creating worktree: Failed to create worktree: Preparing worktree (new branch 'worktree-calm-red-owl')\n"
        "fatal: cannot run /nonexistent/filter: No such file or directory\n"
        "error: cannot fork to run external filter '/nonexistent/filter'\n"
        "error: external filter '/nonexistent/filter' failed\n"
        "fatal: a.txt: smudge filter broken failed")
        << refused;
    EXPECT_FALSE(fs::exists(home->tolk() / "sessions" / (std::string(SID) + ".jsonl")));
    EXPECT_FALSE(fs::exists(repo / ".claude/worktrees/calm-red-owl"));
    EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-*" }), "");

    // Once git can check it out, the same send makes the session there.
    fs::remove(home->path() / ".gitconfig");
    live->send("send_msg", args);
    EXPECT_TRUE(live->reply(++sent, AGENT_WAIT).contains("ok"));
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    EXPECT_TRUE(fs::exists(repo / ".claude/worktrees/calm-red-owl/a.txt"));
    live->finish();
}

// The companion from claude's own Bash call, in a home made as Debian makes
// one, whose login shells set PATH afresh (the pinned claude runs Bash without
// a login here; Codex does not, and the sync's copy in ~/.local/bin serves
// both). In "auto" mode against the loopback server claude runs no Bash at
// all (its safety check does not run), so this asks and answers.
TEST_F(RealClaude, ItsOwnToolCallListsItsSessionThroughTolk)
{
    add_debian_login_files(home->path());
    start_driver(real::COMPANION_FLAGS);
    send("RUN: tolk ls --json", "claude-opus-5", "high", J::object(), "manual");
    if (real::allow_if_asked(*live, SID, "once", AGENT_WAIT))
        ++sent;
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    EXPECT_TRUE(real::a_tool_listed(*live, SID)) << J(live->all("tool_call_completed")).dump();
    live->finish();
}

// An MCP tool's suggestion is a whole-tool rule (no "ruleContent"). Chosen,
// claude saves it and the next call runs without asking; a rule written
// back with "ruleContent": null was dropped and the next call asked again.
TEST_F(RealClaude, AlwaysAllowingAnMcpToolSavesTheRule)
{
    with_mcp_server();
    send(R"(CALL: mcp__loop__echo {"text":"one"})");
    auto asked = live->event("permission_requested", 1, AGENT_WAIT);
    EXPECT_EQ(asked["toolName"], "mcp__loop__echo") << asked;
    J always;
    for (auto const& o : asked["options"])
        if (o["kind"] == "always_rule")
            always = o;
    ASSERT_FALSE(always.is_null()) << asked;
    EXPECT_EQ(always["label"], "Always allow all mcp__loop__echo calls");
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", always["id"] } });
    int answer = ++sent;
    EXPECT_EQ(live->reply(answer), J({ { "id", answer }, { "ok", nullptr } }));
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    EXPECT_EQ(live->event("tool_call_completed", 1)["result"]["text"], "echo: one");

    auto saved = J::parse(read_file(repo / ".claude/settings.local.json"));
    EXPECT_EQ(saved["permissions"]["allow"], J({ "mcp__loop__echo" })) << saved;
    send(R"(CALL: mcp__loop__echo {"text":"two"})");
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    EXPECT_EQ(live->all("permission_requested").size(), 1u);
    EXPECT_EQ(live->event("tool_call_completed", 2)["result"]["text"], "echo: two");
    live->finish();
    only_unknown_methods_recorded();
}

// An MCP server's question (an elicitation) is shown as questions, one per
// field of its form, and the answers go back as the form's content; it
// was refused unseen, as though the user had dismissed it.
TEST_F(RealClaude, AnMcpServersQuestionIsAskedAndAnswered)
{
    auto mcp_log = with_mcp_server();
    send("CALL: mcp__loop__ask {}");
    auto allow = live->event("permission_requested", 1, AGENT_WAIT);
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", allow["requestId"] }, { "optionId", "once" } });
    ++sent;
    auto asked = live->event("questions_asked", 1, AGENT_WAIT);
    ASSERT_EQ(asked["questions"].size(), 2u) << asked;
    auto const& name = asked["questions"][0];
    auto const& colour = asked["questions"][1];
    EXPECT_EQ(name["question"], "Tell me who you are.\n\nYour name: What should I call you?") << asked;
    EXPECT_EQ(name["freeText"], true);
    EXPECT_EQ(colour["question"], "Colour") << asked;
    EXPECT_EQ(colour["options"].size(), 3u) << asked;
    live->send("answer_questions", { { "sessionId", SID }, { "requestId", asked["requestId"] },
                                       { "answers", { { name["question"], "Ada" }, { colour["question"], "green" } } } });
    int answer = ++sent;
    EXPECT_EQ(live->reply(answer), J({ { "id", answer }, { "ok", nullptr } }));
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    EXPECT_EQ(live->event("tool_call_completed", 1)["result"]["text"], R"(asked: accept {"colour": "green", "name": "Ada"})");
    live->finish();
    bool answered = false;
    for (auto const& line : text_lines(mcp_log)) {
        auto entry = J::parse(line);
        if (entry["dir"] == "in" && entry["message"].contains("result") && entry["message"]["result"].contains("action"))
            answered = entry["message"]["result"] == J({ { "action", "accept" }, { "content", { { "name", "Ada" }, { "colour", "green" } } } });
    }
    EXPECT_TRUE(answered) << read_file(mcp_log);
    only_unknown_methods_recorded();
}

// 2026-12: an item rebuilt from its log came back in "auto" (a plan session
// able to edit), with the model Claude Code reported ("claude-opus-5-6",
// which its next start refused) and the first prompt as its title. Each
// loss of the item, then a prompt to what the rebuild listed.
TEST_F(RealClaude, ASessionRebuiltFromItsLogKeepsItsModeModelAndTitleAndGoesOn)
{
    send("Say hello.", "claude-opus-5", "high", J::object(), "plan");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    EXPECT_EQ(live->named("session_title", AGENT_WAIT)["title"], "Loopback Scripted Session Title");
    live->send("set_session_flags", { { "sessionId", SID }, { "pinned", true } });
    ASSERT_TRUE(live->reply(++sent).contains("ok"));
    live->finish();
    auto index = home->tolk() / "sessions" / "index.json";
    auto lost = real::stored_item(index, SID);
    ASSERT_EQ(lost["permissionMode"], "plan") << lost;
    ASSERT_EQ(lost["model"], "claude-opus-5") << lost;
    int turns = 1;
    for (auto const& loss : real::index_losses()) {
        SCOPED_TRACE(loss.name);
        loss.apply(index, SID);
        start_driver({ "--startup" });
        sent = 0;
        live->send("list_session_index_items", { { "archived", false } });
        auto listed = live->reply(++sent);
        J rebuilt = real::listed_item(listed, SID);
        real::expect_rebuilt_as(rebuilt, lost);
        if (HasFatalFailure() || rebuilt.is_null())
            return;
        // The prompt as the window sends it: with what the item holds.
        send("Say hello again.", rebuilt["model"], rebuilt["effort"], J::object(), rebuilt["permissionMode"]);
        EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
        live->finish();
        ++turns;
        auto asked = requests();
        ASSERT_EQ(int(asked.size()), turns);
        EXPECT_EQ(asked.back()["model"], "claude-opus-5");
        EXPECT_NE(asked.back()["messages"].dump().find("Say hello."), std::string::npos) << "not the same conversation";
    }
    only_unknown_methods_recorded();
}
