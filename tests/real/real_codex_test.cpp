// The real `codex app-server` (the version tests/real/package.json pins)
// runs a turn through tolk-invoke offline: its model provider is a loopback
// server speaking the Responses API (responses_server.py).
#include "../session/ops_support.h"
#include "real_support.h"

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;
using real::real_dir;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000c0de9";
constexpr std::chrono::seconds AGENT_START_WAIT { 120 };

// The native `codex` servers of `codex_home`; a live one's parent is npm's
// node launcher (or tolk-invoke, which may start the native one itself).
real::Agents servers_of(fs::path const& codex_home)
{
    return real::agents_of("codex", "CODEX_HOME=" + codex_home.string(), { "node", "tolk-invoke" });
}

} // namespace

struct RealCodex : ::testing::Test {
    std::unique_ptr<real::ScratchHome> home;
    std::unique_ptr<real::ModelServer> server;
    std::unique_ptr<Live> live;
    fs::path repo;

    void SetUp() override
    {
        if (!fs::exists(real_dir() / "node_modules/.bin/codex"))
            GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
        rt::init_process();
        home = std::make_unique<real::ScratchHome>();
        ::setenv("HOME", home->path().c_str(), 1);
        store::forget_home_app_dir_for_tests();
        repo = fs::canonical(home->path()) / "repo";
        fs::create_directories(repo);
        git_out(repo, { "init", "-q", "-b", "main" });
        server = std::make_unique<real::ModelServer>("responses_server.py", home->path());
        ASSERT_FALSE(server->port.empty());
        auto codex_home = home->path() / ".codex";
        write_file(codex_home / "config.toml",
            "model_provider = \"loopback\"\n\n"
            "[model_providers.loopback]\n"
            "name = \"Loopback\"\n"
            "base_url = \"http://127.0.0.1:" + server->port + "/v1\"\n"
            "wire_api = \"responses\"\n"
            "request_max_retries = 0\n"
            "stream_max_retries = 0\n");
        start_driver();
    }

    // `parallel`: each request runs as it comes, as the window sends them.
    void start_driver(std::vector<std::string> flags = {}, bool parallel = false)
    {
        live.reset();
        live = std::make_unique<Live>(std::vector<std::pair<std::string, std::string>> {
            { "HOME", home->path().string() },
            { "CODEX_HOME", (home->path() / ".codex").string() },
            { "PATH", (real_dir() / "node_modules/.bin").string() + ":" + std::getenv("PATH") },
        }, fs::path(), parallel, std::move(flags));
    }

    void TearDown() override
    {
        live.reset();
        server.reset();
        home.reset();
    }

    J prompt_args(std::string prompt, std::string mode, std::string model, bool is_new) const
    {
        return { { "sessionId", SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
            { "harness", "codex" }, { "model", std::move(model) }, { "effort", nullptr }, { "permissionMode", std::move(mode) },
            { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
            { "worktreeName", nullptr }, { "isNewSession", is_new } };
    }

    // The nth request of the run; the session's first unless told.
    void send(std::string prompt, std::string mode, std::string model = "gpt-6-sol", int nth = 1,
        std::optional<bool> is_new = {})
    {
        live->send("send_msg", prompt_args(std::move(prompt), std::move(mode), std::move(model), is_new.value_or(nth == 1)));
        // The reply waits for a cold app-server, slow on a loaded machine.
        auto reply = live->reply(nth, AGENT_START_WAIT);
        ASSERT_TRUE(reply.contains("ok")) << reply;
    }

    // The session's requests; `titles`: the title runs' instead.
    std::vector<J> requests(bool titles = false) const
    {
        std::vector<J> out;
        for (auto const& line : text_lines(home->path() / "requests.jsonl")) {
            auto body = J::parse(J::parse(line)["body"].get<std::string>());
            if (is_title_request(body) == titles)
                out.push_back(std::move(body));
        }
        return out;
    }

    static bool is_title_request(J const& body)
    {
        std::string last;
        for (auto const& item : body.value("input", J::array()))
            if (item.value("type", "") == "message" && item.value("role", "") == "user")
                for (auto const& part : item.value("content", J::array()))
                    last = part.value("text", "");
        return last.starts_with("Write a title for a coding-agent session");
    }

    // What the real agent sent that this build does not know is recorded, never fatal.
    void only_unknown_methods_recorded() const
    {
        for (auto const& f : text_lines(home->tolk() / "parse_failures.jsonl"))
            EXPECT_EQ(J::parse(f)["stage"], "unknown_method") << f;
    }
};

TEST_F(RealCodex, ATurnCompletesThroughTolkOffline)
{
    send("Say hello.", "manual");
    auto done = live->event("turn_completed");
    EXPECT_EQ(done["status"], "success") << done;
    EXPECT_EQ(live->event("assistant_text")["text"], "Hello from the loopback model.");
    live->finish();
    auto asked = requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back()["model"], "gpt-6-sol");
    EXPECT_EQ(asked.back()["stream"], true);
    only_unknown_methods_recorded();
}

TEST_F(RealCodex, ACommandWaitsForTheUsersApproval)
{
    send("RUN: touch made.txt", "manual");
    auto asked = live->event("permission_requested");
    EXPECT_EQ(asked["toolName"], "shell");
    ASSERT_FALSE(asked["options"].empty()) << asked;
    EXPECT_EQ(asked["options"][0], J({ { "id", "codex-0" }, { "label", "Allow once" }, { "kind", "once" }, { "behavior", "allow" } }));
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", "codex-0" } });
    EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    live->finish();
    // The model saw the call's outcome: the agent went on after the answer.
    auto all = requests();
    ASSERT_GE(all.size(), 2u);
    bool answered = false;
    for (auto const& item : all.back()["input"])
        answered = answered || item["type"] == "function_call_output";
    EXPECT_TRUE(answered);
    only_unknown_methods_recorded();
}

// The title run reaches the provider the user's config names, the session's own.
TEST_F(RealCodex, ANewSessionGetsItsTitleFromTheConfiguredProvider)
{
    send("Say hello.", "manual");
    auto titled = live->named("session_title", std::chrono::seconds(90));
    EXPECT_EQ(titled, J({ { "sessionId", SID }, { "title", "Loopback Scripted Session Title" } }));
    live->event("turn_completed");
    live->finish();
    auto asked = requests(true);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["model"], "gpt-5.6-luna");
}

// 2026-12: a title run's Codex ran the shell command its model asked for.
// It runs none now: the model's call is refused and the title still comes.
TEST_F(RealCodex, ATitleRunRunsNoCommandTheModelAsksFor)
{
    send("Say hello. TITLE-RUN: echo title-tool-ran-$((6*7))", "manual");
    auto titled = live->named("session_title", std::chrono::seconds(90));
    EXPECT_EQ(titled["title"], "Loopback Scripted Session Title");
    live->event("turn_completed");
    live->finish();
    auto asked = requests(true);
    ASSERT_EQ(asked.size(), 2u); // the call, then the answer to its refusal
    bool answered = false;
    for (auto const& item : asked.back()["input"])
        if (item["type"] == "function_call_output") {
            answered = true;
            EXPECT_EQ(item.dump().find("title-tool-ran-42"), std::string::npos) << item;
        }
    EXPECT_TRUE(answered);
}

// 2026-12: a stop killed only npm's launcher (bin/codex.js); the native
// app-server it had started lived on with parent 1, holding the thread's
// writer lock, and the restart a changed model asks for failed with
// "thread/resume failed: thread ... already has an active writer".
TEST_F(RealCodex, AChangedModelRestartsTheIdleSessionAndLeavesNoServerBehind)
{
    auto codex_home = home->path() / ".codex";
    // The model and skills listings each run a codex of their own: gone,
    // launcher and server, once they have answered.
    live->send("list_models", { { "harness", "codex" } });
    ASSERT_TRUE(live->reply(1, AGENT_START_WAIT).contains("ok"));
    live->send("list_slash_commands", { { "cwd", repo.string() }, { "harness", "codex" } });
    ASSERT_TRUE(live->reply(2, AGENT_START_WAIT).contains("ok"));
    auto after_probes = servers_of(codex_home);
    EXPECT_EQ(after_probes.running, 0);
    EXPECT_EQ(after_probes.orphaned, 0);

    send("Say hello.", "manual", "gpt-6-sol", 3, true);
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    send("Say hello again.", "manual", "gpt-6-astra", 4, false);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(live->event("turn_completed", 2)["status"], "success") << live->event("turn_completed", 2);
    EXPECT_EQ(requests().back()["model"], "gpt-6-astra");
    auto after_restart = servers_of(codex_home);
    EXPECT_EQ(after_restart.orphaned, 0);
    EXPECT_GE(after_restart.running, 1); // the session's own, and perhaps a title run

    // A skills listing for another folder probes while the session runs.
    live->send("list_slash_commands", { { "cwd", home->path().string() }, { "harness", "codex" } });
    ASSERT_TRUE(live->reply(5, AGENT_START_WAIT).contains("ok"));
    auto after_listing = servers_of(codex_home);
    EXPECT_EQ(after_listing.orphaned, 0);
    EXPECT_LE(after_listing.running, after_restart.running);
    live->finish();
    only_unknown_methods_recorded();
}

// 2026-12: codex runs its shell tool's commands in a login shell, where
// Debian's /etc/profile sets PATH afresh: `tolk` on the agent's own PATH was
// gone ("command not found"). The start-up sync puts it in ~/.local/bin,
// which ~/.profile adds. Outside the sandbox it reaches Tolk at once.
TEST_F(RealCodex, ItsOwnToolCallListsItsSessionThroughTolk)
{
    add_debian_login_files(home->path());
    start_driver(real::COMPANION_FLAGS);
    send("RUN: tolk ls --json", "bypassPermissions");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_START_WAIT)["status"], "success");
    EXPECT_TRUE(live->all("permission_requested").empty());
    EXPECT_TRUE(real::a_tool_listed(*live, SID)) << J(live->all("tool_call_completed")).dump();
    live->finish();
}

// In the default mode codex's sandbox refuses the socket's connect; the
// instructions tell the model to retry that one command with escalated
// permissions, which codex asks the user about once, through the card.
TEST_F(RealCodex, InItsSandboxTheRetryWithEscalationReachesTolkAfterOneApproval)
{
    add_debian_login_files(home->path());
    start_driver(real::COMPANION_FLAGS);
    send("RUN: tolk ls --json", "auto");
    ASSERT_TRUE(real::allow_if_asked(*live, SID, "codex-0", AGENT_START_WAIT)) << J(live->all("tool_call_completed")).dump();
    EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_START_WAIT)["status"], "success");
    EXPECT_EQ(live->all("permission_requested").size(), 1u);
    auto ran = live->all("tool_call_completed");
    ASSERT_FALSE(ran.empty());
    EXPECT_TRUE(real::lists_session(ran.back()["result"].value("text", ""), SID)) << J(ran).dump();
    live->finish();
    // The model saw the sandbox's refusal of the first call.
    bool refused = false;
    for (auto const& body : requests())
        for (auto const& item : body.value("input", J::array()))
            refused = refused || (item.value("type", "") == "function_call_output"
                && item["output"].dump().find("Operation not permitted") != std::string::npos);
    EXPECT_TRUE(refused);
}

// Codex sends file-change approvals without `availableDecisions`: the
// fixed set is offered, and an allowed edit is written and logged as the
// file's creation (its kind is the tagged {"type":"add"}).
TEST_F(RealCodex, AnAllowedFileChangeIsWrittenAndLoggedAsAnAddedFile)
{
    send("PATCH: made-by-codex.txt", "manual");
    auto asked = live->event("permission_requested");
    EXPECT_EQ(asked["toolName"], "apply_patch");
    J labels = J::array();
    for (auto const& o : asked["options"])
        labels.push_back(o["label"]);
    EXPECT_EQ(labels, J({ "Allow once", "Allow for this session", "Deny", "Stop the turn" })) << asked;
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", "codex-0" } });
    EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    live->finish();
    EXPECT_EQ(read_file(repo / "made-by-codex.txt"), "made by the tool\n");
    bool created = false, added = false;
    for (auto const& l : text_lines(home->tolk() / "sessions" / (std::string(SID) + ".jsonl"))) {
        auto p = J::parse(l)["payload"];
        if (p["type"] == "tool_call_started" && p["toolType"] == "file_edit")
            created = p["name"] == "create_file" && p["title"] == "made-by-codex.txt";
        if (p["type"] == "file_edits")
            added = p["edits"].size() == 1 && p["edits"][0]["change"] == "add";
    }
    EXPECT_TRUE(created);
    EXPECT_TRUE(added);
    only_unknown_methods_recorded();
}

// Codex lists "cancel" and no "decline" for a command, yet takes a decline:
// nothing runs, the model hears of it and the turn goes on to its end. The
// "always" choice names the rule Codex stores, not the shell wrapper.
TEST_F(RealCodex, ADeniedCommandRunsNothingAndTheTurnGoesOn)
{
    send("RUN: touch made-by-tool.txt", "manual");
    auto asked = live->event("permission_requested");
    J labels = J::array();
    std::string deny;
    for (auto const& o : asked["options"]) {
        labels.push_back(o["label"]);
        if (o["label"] == "Deny")
            deny = o["id"];
    }
    EXPECT_EQ(labels, J({ "Allow once", "Always allow commands starting with touch made-by-tool.txt", "Deny", "Stop the turn" }))
        << asked;
    ASSERT_FALSE(deny.empty());
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", deny } });
    EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
    auto done = live->event("turn_completed");
    EXPECT_EQ(done["status"], "success") << done;
    EXPECT_EQ(live->event("tool_call_completed")["result"]["isError"], true);
    EXPECT_EQ(live->event("assistant_text")["text"], "Hello from the loopback model.");
    live->finish();
    EXPECT_FALSE(fs::exists(repo / "made-by-tool.txt"));
    auto all = requests();
    ASSERT_GE(all.size(), 2u);
    only_unknown_methods_recorded();
}

// An interrupt settles the waiting approval inside Codex, which then says
// "serverRequest/resolved": the card goes and a late choice finds nothing.
TEST_F(RealCodex, AnInterruptWithdrawsTheWaitingApproval)
{
    send("RUN: touch never-made.txt", "manual");
    auto asked = live->event("permission_requested");
    live->send("interrupt_session", { { "sessionId", SID } });
    EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
    auto withdrawn = live->event("permission_decided");
    EXPECT_EQ(withdrawn["requestId"], asked["requestId"]);
    EXPECT_EQ(withdrawn["label"], "Withdrawn");
    EXPECT_EQ(withdrawn["automatic"], true);
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", asked["requestId"] }, { "optionId", "codex-0" } });
    EXPECT_EQ(live->reply(3), J({ { "id", 3 }, { "err", "no pending permission request " + asked["requestId"].get<std::string>() } }));
    live->finish();
    EXPECT_FALSE(fs::exists(repo / "never-made.txt"));
    only_unknown_methods_recorded();
}

// A Stop pressed as a prompt goes out: the window sends it without waiting
// for send_msg's answer, and the two run at once. The stop is meant for
// that prompt's turn, which has not begun: it waits for the turn and
// interrupts it; the next prompt is answered.
TEST_F(RealCodex, AStopSentWithThePromptStopsTheTurnItStarts)
{
    start_driver({}, true);
    send("Say hello.", "manual");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_START_WAIT)["status"], "success");

    live->send("send_msg", prompt_args("SLOW: tell a long story", "manual", "gpt-6-sol", false));
    live->send("interrupt_session", { { "sessionId", SID } });
    auto taken = live->reply(2, AGENT_START_WAIT);
    ASSERT_TRUE(taken.contains("ok")) << taken;
    EXPECT_EQ(live->reply(3, AGENT_START_WAIT), J({ { "id", 3 }, { "ok", nullptr } }));
    auto stopped = live->event("turn_completed", 2, AGENT_START_WAIT);
    EXPECT_EQ(stopped["stopReason"], "interrupted") << stopped;

    send("Say hello.", "manual", "gpt-6-sol", 4);
    auto next = live->event("turn_completed", 3, AGENT_START_WAIT);
    EXPECT_EQ(next["status"], "success") << next;
    EXPECT_EQ(live->all("assistant_text").back()["text"], "Hello from the loopback model.");
    live->finish();
    only_unknown_methods_recorded();
}

// 2026-12: a Stop sent just before a prompt stopped that prompt's turn (5
// of 5): the stop waited for every prompt underway, those sent after it
// too. With no turn running as it arrives, the prompt's turn runs to its
// end, whether Codex was running or the prompt starts it.
TEST_F(RealCodex, AStopJustBeforeAPromptLeavesThatPromptsTurnAlone)
{
    // Codex's short answer often ends before a stop sent at its start lands:
    // the idle row runs a few times.
    bool made = false;
    for (bool running : { true, true, true, false }) {
        SCOPED_TRACE(running ? "codex idle" : "codex not started");
        start_driver({}, true);
        int sent = 0;
        if (running) {
            send("Say hello.", "manual", "gpt-6-sol", ++sent, !made);
            made = true;
            EXPECT_EQ(live->event("turn_completed", 1, AGENT_START_WAIT)["status"], "success");
        }
        live->send_all({ { "interrupt_session", { { "sessionId", SID } } }, { "send_msg", prompt_args("Say hello.", "manual", "gpt-6-sol", false) } });
        sent += 2;
        auto stop = live->reply(sent - 1, AGENT_START_WAIT);
        // Without Codex yet, the stop may come before the prompt's start.
        EXPECT_TRUE(stop == J({ { "id", sent - 1 }, { "ok", nullptr } })
            || stop == J({ { "id", sent - 1 }, { "err", std::string("no running session ") + SID } }))
            << stop;
        EXPECT_TRUE(live->reply(sent, AGENT_START_WAIT).contains("ok"));
        auto done = live->event("turn_completed", running ? 2 : 1, AGENT_START_WAIT);
        EXPECT_EQ(done["status"], "success") << done;
        auto texts = live->all("assistant_text");
        EXPECT_TRUE(!texts.empty() && texts.back()["text"] == "Hello from the loopback model.") << done;
        live->finish();
    }
    only_unknown_methods_recorded();
}

// 2026-12: what Codex told before the session held its thread was dropped:
// the configWarning it sends right after "initialize" about a config.toml
// it half ignores, an MCP server that failed to start. Each is shown once
// at the first launch and again at the restart (which resumes the thread).
TEST_F(RealCodex, WhatItSaysBeforeTheThreadIsShownAtEveryStart)
{
    auto config = home->path() / ".codex/config.toml";
    write_file(config, "no_such_key_here = 3\n" + read_file(config)
            + "\n[mcp_servers.gone]\ncommand = \"" + (home->path() / "no-such-mcp-server").string() + "\"\n");
    auto told = [&](std::string_view start) {
        int n = 0;
        for (auto const& e : live->all("error"))
            n += e.value("message", "").starts_with(start);
        return n;
    };
    constexpr std::string_view CONFIG = "Codex configuration: Codex is ignoring 1 unrecognized configuration setting.";
    constexpr std::string_view MCP = "MCP server gone failed to start";
    auto wait_for = [&](std::string_view start, int count) {
        auto deadline = std::chrono::steady_clock::now() + AGENT_START_WAIT;
        while (told(start) < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(told(start), count) << start;
    };

    send("Say hello.", "manual");
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    wait_for(MCP, 1);
    EXPECT_EQ(told(CONFIG), 1) << "shown once, though the thread repeats it as a warning";
    auto first = live->all("error");
    EXPECT_NE(first.front().value("message", "").find("no_such_key_here"), std::string::npos) << J(first);

    send("Say hello again.", "manual", "gpt-6-astra", 2, false);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(live->event("turn_completed", 2)["status"], "success");
    wait_for(MCP, 2);
    EXPECT_EQ(told(CONFIG), 2);
    auto lines = live->finish();
    // Logged as well: they come back with the conversation.
    auto logged = read_file(home->tolk() / "sessions" / (std::string(SID) + ".jsonl"));
    EXPECT_NE(logged.find("no_such_key_here"), std::string::npos);
    only_unknown_methods_recorded();
}

// Codex's rollout files gone (removed by hand or by a cleaner): "no rollout
// found for thread id" failed every prompt. A new thread goes on, the user
// is told, the log's earlier conversation goes with the prompt, and a
// restart resumes the new thread.
TEST_F(RealCodex, ARemovedRolloutGoesOnInANewThread)
{
    send("Say hello before the sweep.", "manual");
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    live->finish();
    auto codex_home = home->path() / ".codex";
    wait_for([&] { return servers_of(codex_home).running == 0; }, "codex to end with the app");
    auto index = home->tolk() / "sessions" / "index.json";
    auto before = J::parse(read_file(index))[0]["threadId"];
    int swept = 0;
    for (auto const& entry : fs::recursive_directory_iterator(codex_home / "sessions"))
        if (entry.path().filename().string().starts_with("rollout-"))
            swept += int(fs::remove(entry.path()));
    ASSERT_GT(swept, 0);

    start_driver();
    send("Say hello after the sweep.", "manual", "gpt-6-sol", 1, false);
    if (HasFatalFailure())
        return;
    auto told = live->event("error");
    EXPECT_EQ(told["message"],
        "Codex no longer has this session's earlier conversation (its rollout files are gone), so it goes on in a new "
        "one without that context. Tolk handed it the earlier messages with the prompt.")
        << told;
    EXPECT_EQ(told["level"], "notice") << told;
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    auto after = J::parse(read_file(index))[0]["threadId"];
    EXPECT_TRUE(after.is_string());
    EXPECT_NE(after, before);
    auto asked = requests().back().dump();
    EXPECT_NE(asked.find("<earlier-conversation>\\nUser: Say hello before the sweep.\\n\\nAssistant: Hello from the loopback model.\\n</earlier-conversation>\\n\\nSay hello after the sweep."),
        std::string::npos)
        << asked;
    live->finish();
    wait_for([&] { return servers_of(codex_home).running == 0; }, "codex to end with the app");

    start_driver();
    send("Say hello once reopened.", "manual", "gpt-6-sol", 1, false);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    EXPECT_TRUE(live->all("error").empty()) << J(live->all("error")).dump();
    EXPECT_EQ(J::parse(read_file(index))[0]["threadId"], after);
    auto resumed = requests().back().dump();
    EXPECT_NE(resumed.find("Say hello after the sweep."), std::string::npos) << resumed;
    live->finish();
    only_unknown_methods_recorded();
}

// 2026-12: a Codex item rebuilt from its log had no thread ("this session
// has no Codex thread to resume", for good), cwd = the home folder and mode
// "auto". Each loss of the item, then a prompt to what the rebuild listed.
TEST_F(RealCodex, ASessionRebuiltFromItsLogResumesItsThreadInItsFolder)
{
    send("Say hello.", "manual");
    EXPECT_EQ(live->event("turn_completed")["status"], "success");
    EXPECT_EQ(live->named("session_title", std::chrono::seconds(90))["title"], "Loopback Scripted Session Title");
    live->finish();
    auto index = home->tolk() / "sessions" / "index.json";
    auto lost = real::stored_item(index, SID);
    ASSERT_TRUE(lost["threadId"].is_string()) << lost;
    ASSERT_EQ(lost["cwd"], repo.string()) << lost;
    ASSERT_EQ(lost["permissionMode"], "manual") << lost;
    for (auto const& loss : real::index_losses()) {
        SCOPED_TRACE(loss.name);
        loss.apply(index, SID);
        start_driver({ "--startup" });
        live->send("list_session_index_items", { { "archived", false } });
        auto listed = live->reply(1);
        J rebuilt = real::listed_item(listed, SID);
        real::expect_rebuilt_as(rebuilt, lost);
        if (HasFatalFailure() || rebuilt.is_null())
            return;
        send("Say hello again.", rebuilt["permissionMode"], rebuilt["model"], 2, false);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(live->event("turn_completed")["status"], "success");
        live->finish();
        // The same conversation: the model saw the first exchange.
        EXPECT_NE(requests().back()["input"].dump().find("Say hello."), std::string::npos);
    }
    only_unknown_methods_recorded();
}
