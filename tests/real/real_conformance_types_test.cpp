// Every line Tolk writes to the real Claude Code and the real pi, checked by
// the TypeScript compiler against the program's own declarations of the
// pinned version (the Agent SDK's sdk.d.ts whose claudeCodeVersion is the
// pinned CLI's, pi's rpc-types.d.ts): the program runs under
// record_stdio.py and conform_ts.mjs types each recorded line. A fault
// names the message and the path in it.
#include "../session/ops_support.h"
#include "real_support.h"

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;
using real::real_dir;

namespace {

// A cold agent on a loaded machine; a turn with a tool call takes two rounds.
constexpr std::chrono::seconds AGENT_WAIT { 150 };
using Env = std::vector<std::pair<std::string, std::string>>;

struct Checked {
    bool passed = false;
    std::string report;
};

// conform_ts.mjs over a folder of recorded lines.
Checked check(std::string const& program, fs::path const& recorded)
{
    rt::proc::Options o;
    o.program = "node";
    o.args = { (real_dir() / "conform_ts.mjs").string(), program, recorded.string() };
    o.stdin_mode = rt::proc::Stdio::Null;
    auto out = rt::block_on(rt::proc::output(o));
    if (!out)
        return { false, out.error().chain() };
    return { out->status.success(), out->out + out->err };
}

void conforms(std::string const& program, fs::path const& recorded)
{
    auto checked = check(program, recorded);
    EXPECT_TRUE(checked.passed) << checked.report;
    // The scratch home goes with the test; the last run's lines stay for a look.
    auto kept = fs::path(binary_dir()) / "tests/real/recorded" / program;
    std::error_code ec;
    fs::remove_all(kept, ec);
    fs::create_directories(kept.parent_path());
    fs::copy(recorded, kept, fs::copy_options::recursive, ec);
    std::cout << "the recorded lines: " << kept.string() << "\n";
    EXPECT_NE(checked.report.find("checked "), std::string::npos) << checked.report;
    std::cout << checked.report;
}

// A folder holding `name`, a launcher that records the real `program`'s
// lines into `recorded` when its arguments hold `protocol_args` (the folder
// goes first on PATH); version probes and title runs speak no protocol and
// run as they are.
fs::path recording_bin(fs::path const& home, std::string const& name, fs::path const& program, fs::path const& recorded,
    std::string const& protocol_args)
{
    auto bin = home / "recording-bin";
    fs::create_directories(bin);
    fs::create_directories(recorded);
    write_file(bin / name,
        "#!/bin/sh\ncase \" $* \" in *' " + protocol_args + " '*)\n  exec python3 '"
            + (real_dir() / "record_stdio.py").string() + "' '" + recorded.string() + "' '" + program.string()
            + "' \"$@\";;\nesac\nexec '" + program.string() + "' \"$@\"\n");
    fs::permissions(bin / name, fs::perms::owner_all, fs::perm_options::add);
    return bin;
}

bool installed(char const* program)
{
    return fs::exists(real_dir() / "node_modules/.bin" / program) && fs::exists(real_dir() / "node_modules/.bin/tsc");
}

// The permission option of this kind the request offers.
std::string option_of(J const& asked, std::string const& kind)
{
    for (auto const& o : asked["options"])
        if (o["kind"] == kind)
            return o["id"];
    return "";
}

} // namespace

struct TypedConformance : ::testing::Test {
    std::unique_ptr<real::ScratchHome> home;
    std::unique_ptr<real::ModelServer> server;
    std::unique_ptr<Live> live;
    fs::path repo;
    fs::path recorded;
    int sent = 0; // requests sent to tolk-invoke

    void prepare()
    {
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
        recorded = home->path() / "recorded";
    }

    void TearDown() override
    {
        live.reset();
        server.reset();
        home.reset();
    }

    J call(std::string const& cmd, J args, std::chrono::seconds limit = EVENT_WAIT)
    {
        live->send(cmd, std::move(args));
        return live->reply(++sent, limit);
    }

    void respond(char const* sid, J const& asked, std::string const& option)
    {
        ASSERT_FALSE(option.empty()) << asked;
        auto answer = call("respond_permission", { { "sessionId", sid }, { "requestId", asked["requestId"] }, { "optionId", option } });
        EXPECT_TRUE(answer.contains("ok")) << answer;
    }

    void answer(char const* sid, J const& asked, J answers)
    {
        auto reply = call("answer_questions", { { "sessionId", sid }, { "requestId", asked["requestId"] }, { "answers", std::move(answers) } });
        EXPECT_TRUE(reply.contains("ok")) << reply;
    }
};

namespace {

constexpr char const* CLAUDE_SID = "0190a5b2-7c1e-7000-8000-0000000c1d63";

} // namespace

// The slash-command probe, text, a mode change there and back, a command
// allowed once and one denied, an MCP tool always allowed (a whole-tool
// rule), an MCP server's question answered, a model change, fast mode and
// a picture, a prompt queued behind a streaming turn that is then
// interrupted, and an effort change (a restart that resumes the
// conversation), all checked against the Agent SDK's types.
TEST_F(TypedConformance, ClaudeCodeLinesMatchItsSdkTypes)
{
    if (!installed("claude"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    prepare();
    server = std::make_unique<real::ModelServer>("messages_server.py", home->path());
    ASSERT_FALSE(server->port.empty());
    auto config_dir = home->path() / ".claude";
    J mcp = { { "mcpServers", { { "loop", { { "type", "stdio" }, { "command", "python3" },
                                          { "args", J::array({ (real_dir() / "mcp_server.py").string() }) } } } } } };
    fs::create_directories(config_dir);
    write_file(config_dir / ".claude.json", mcp.dump());
    auto bin = recording_bin(home->path(), "claude", real_dir() / "node_modules/.bin/claude", recorded,
        "--input-format stream-json");
    live = std::make_unique<Live>(Env {
        { "HOME", home->path().string() },
        { "CLAUDE_CONFIG_DIR", config_dir.string() },
        { "ANTHROPIC_BASE_URL", "http://127.0.0.1:" + server->port },
        { "ANTHROPIC_API_KEY", "sk-ant-loopback-not-a-key" },
        { "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1" },
        { "DISABLE_AUTOUPDATER", "1" },
        { "DISABLE_TELEMETRY", "1" },
        { "DISABLE_ERROR_REPORTING", "1" },
        { "PATH", bin.string() + ":" + std::getenv("PATH") },
    });
    bool first = true;
    auto send = [&](std::string prompt, std::string model = "claude-opus-5", std::string mode = "manual",
                    std::string effort = "high", bool fast = false, J attachments = J::array()) {
        auto reply = call("send_msg",
            { { "sessionId", CLAUDE_SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", std::move(attachments) },
                { "harness", "claude_code" }, { "model", std::move(model) }, { "effort", std::move(effort) },
                { "permissionMode", std::move(mode) }, { "fast", fast }, { "cwd", repo.string() }, { "branch", nullptr },
                { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", first } },
            AGENT_WAIT);
        first = false;
        EXPECT_TRUE(reply.contains("ok")) << reply;
        return reply;
    };
    int turns = 0;
    auto turn_ends = [&](char const* status = "success") {
        auto done = live->event("turn_completed", ++turns, AGENT_WAIT);
        if (*status) {
            EXPECT_EQ(done["status"], status) << done;
        }
        return done;
    };

    auto listed = call("list_slash_commands", { { "cwd", repo.string() }, { "harness", "claude_code" } }, AGENT_WAIT);
    EXPECT_TRUE(listed.contains("ok")) << listed;

    send("Say hello.");
    turn_ends();
    // Back from plan, "Ask every time" still asks.
    send("Say hello in plan mode.", "claude-opus-5", "plan");
    turn_ends();
    send("RUN: touch once.txt && echo made");
    respond(CLAUDE_SID, live->event("permission_requested", 1, AGENT_WAIT), "once");
    turn_ends();
    send("RUN: touch denied.txt && echo made");
    respond(CLAUDE_SID, live->event("permission_requested", 2, AGENT_WAIT), "deny");
    turn_ends("");
    send(R"(CALL: mcp__loop__echo {"text":"one"})");
    auto always = live->event("permission_requested", 3, AGENT_WAIT);
    respond(CLAUDE_SID, always, option_of(always, "always_rule"));
    turn_ends();
    send("CALL: mcp__loop__ask {}");
    respond(CLAUDE_SID, live->event("permission_requested", 4, AGENT_WAIT), "once");
    auto asked = live->event("questions_asked", 1, AGENT_WAIT);
    ASSERT_EQ(asked["questions"].size(), 2u) << asked;
    answer(CLAUDE_SID, asked, { { asked["questions"][0]["question"], "Ada" }, { asked["questions"][1]["question"], "green" } });
    turn_ends();
    // Claude's own question tool, answered through the questions card.
    send(R"(CALL: AskUserQuestion {"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}],"multiSelect":false}]})");
    auto chosen = live->event("questions_asked", 2, AGENT_WAIT);
    answer(CLAUDE_SID, chosen, { { "Which colour?", "Blue" } });
    turn_ends();
    send("Say hello on fable.", "claude-fable-5");
    turn_ends();
    // Fast mode on, and a picture with the prompt (a one-pixel PNG).
    auto picture = home->path() / "dot.png";
    std::string hex = "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000b49444154789c63f80f04"
                      "0009fb03fdfb5e6b2b0000000049454e44ae426082";
    std::string png;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        png.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    write_file(picture, png);
    send("Say hello to the picture.", "claude-opus-5", "manual", "high", true, J::array({ picture.string() }));
    turn_ends();
    // Stopped once the story has begun (the earlier turns' deltas do not count).
    auto streamed = static_cast<int>(live->all("delta").size());
    send("SLOW: tell a long story", "claude-fable-5", "manual", "high", true);
    live->events("delta", streamed + 1, AGENT_WAIT);
    auto queued = send("Say hello after the story.", "claude-fable-5", "manual", "high", true);
    EXPECT_FALSE(queued["ok"].value("queued", J()).is_null()) << queued;
    EXPECT_TRUE(call("interrupt_session", { { "sessionId", CLAUDE_SID } }).contains("ok"));
    turn_ends("error");
    turn_ends();
    send("Say hello at max effort.", "claude-fable-5", "manual", "max", true);
    turn_ends();
    live->finish();

    EXPECT_TRUE(fs::exists(repo / "once.txt"));
    EXPECT_FALSE(fs::exists(repo / "denied.txt"));
    EXPECT_NE(read_file(repo / ".claude/settings.local.json").find("mcp__loop__echo"), std::string::npos);
    conforms("claude", recorded);
}

namespace {

constexpr char const* PI_SID = "0190a5b2-7c1e-4000-8000-00000000e063";

} // namespace

// The model listing's probe, text, a command allowed and one denied in
// pi's own dialogs (an extension asks), a model and a thinking-level
// change, a prompt steered into a streaming turn that is then stopped, a
// stop of an open dialog, and a resume by a new driver, all checked
// against pi's RPC types.
TEST_F(TypedConformance, PiLinesMatchItsRpcTypes)
{
    if (!installed("pi"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    prepare();
    auto chat_log = home->path() / "chat.jsonl";
    // chat_server.py prints its port; messages_server.py's port file is not its way.
    std::string port;
    pid_t chat = -1;
    {
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        chat = fork();
        if (chat == 0) {
            dup2(out[1], 1);
            ::setenv("CHAT_LOG", chat_log.c_str(), 1);
            execlp("python3", "python3", (real_dir() / "chat_server.py").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The whole line before the pipe closes: an unbuffered print writes
        // the pid apart from the port, and a closed pipe would kill the server.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        close(out[0]);
        port = line.substr(0, line.find(' '));
    }
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    } stop_chat { chat };
    ASSERT_FALSE(port.empty());
    J cost = { { "input", 0 }, { "output", 0 }, { "cacheRead", 0 }, { "cacheWrite", 0 } };
    J models = { { "providers",
        { { "local",
            { { "baseUrl", "http://127.0.0.1:" + port + "/v1" }, { "api", "openai-completions" }, { "apiKey", "offline" },
                { "models",
                    J::array({ { { "id", "scripted" }, { "name", "Scripted" }, { "reasoning", false }, { "input", J::array({ "text" }) },
                                   { "contextWindow", 32000 }, { "maxTokens", 1000 }, { "cost", cost } },
                        { { "id", "thinker" }, { "name", "Thinker" }, { "reasoning", true }, { "input", J::array({ "text" }) },
                            { "contextWindow", 32000 }, { "maxTokens", 1000 }, { "cost", cost } } }) } } } } } };
    auto agent_dir = home->path() / ".pi" / "agent";
    write_file(agent_dir / "models.json", models.dump());
    write_file(agent_dir / "extensions" / "gate.ts", read_file(real_dir() / "pi_gate.ts"));
    auto bin = recording_bin(home->path(), "pi", real_dir() / "node_modules/.bin/pi", recorded, "--mode rpc");
    Env env { { "HOME", home->path().string() }, { "PATH", bin.string() + ":" + std::getenv("PATH") } };
    live = std::make_unique<Live>(env);
    bool first = true;
    auto send = [&](std::string prompt, std::string model = "local/scripted", J effort = nullptr) {
        auto reply = call("send_msg",
            { { "sessionId", PI_SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
                { "harness", "pi" }, { "model", std::move(model) }, { "effort", std::move(effort) },
                { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr },
                { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", first } },
            AGENT_WAIT);
        first = false;
        EXPECT_TRUE(reply.contains("ok")) << reply;
    };
    int turns = 0;
    auto turn_ends = [&](char const* status = "success") {
        auto done = live->event("turn_completed", ++turns, AGENT_WAIT);
        if (*status) {
            EXPECT_EQ(done["status"], status) << done;
        }
        return done;
    };
    int dialogs = 0;
    auto dialog = [&] { return live->event("questions_asked", ++dialogs, AGENT_WAIT); };
    auto say = [&](J const& asked, std::string const& choice) {
        answer(PI_SID, asked, { { asked["questions"][0]["question"], choice } });
    };

    auto listed = call("list_models", { { "harness", "pi" } }, AGENT_WAIT);
    EXPECT_TRUE(listed.contains("ok")) << listed;

    send("SAY: hello");
    turn_ends();
    send("RUN: touch once.txt");
    say(dialog(), "Yes");
    turn_ends();
    send("RUN: touch denied.txt");
    say(dialog(), "No");
    turn_ends();
    send("RUN: touch picked.txt");
    say(dialog(), "Allow");
    turn_ends();
    send("SAY: on the thinker", "local/thinker");
    turn_ends();
    send("SAY: thinking a little", "local/thinker", "low");
    turn_ends();
    // A prompt steered into a long answer, then a stop before pi reads it:
    // pi's queue is dropped by reopening its session file.
    send("SLOW: tell a long story", "local/thinker", "low");
    live->events("delta", 3, AGENT_WAIT);
    send("SAY: steered", "local/thinker", "low");
    EXPECT_TRUE(call("interrupt_session", { { "sessionId", PI_SID } }, AGENT_WAIT).contains("ok"));
    turn_ends("");
    send("RUN: touch waiting.txt", "local/thinker", "low");
    dialog();
    EXPECT_TRUE(call("interrupt_session", { { "sessionId", PI_SID } }, AGENT_WAIT).contains("ok"));
    turn_ends("");
    live->finish();

    // A new driver reopens the session from pi's own file.
    live = std::make_unique<Live>(env);
    sent = 0;
    turns = 0;
    send("SAY: resumed", "local/thinker", "low");
    turn_ends();
    live->finish();

    EXPECT_TRUE(fs::exists(repo / "once.txt"));
    EXPECT_TRUE(fs::exists(repo / "picked.txt"));
    EXPECT_FALSE(fs::exists(repo / "denied.txt"));
    EXPECT_FALSE(fs::exists(repo / "waiting.txt"));
    conforms("pi", recorded);
}

// The check can fail: hand-made lines that break the declarations are
// each named by their line and path.
TEST_F(TypedConformance, AWrongLineIsNamedByItsLineAndPath)
{
    if (!installed("claude") || !installed("pi"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    prepare();
    struct Case {
        char const* program;
        char const* sent;
        char const* received;
        char const* named; // what the report says of the line
    };
    std::vector<Case> cases = {
        { "claude", R"({"type":"user","message":{"role":"user","content":"hi"}})", "",
            "1.sent:1 user: $ Property 'parent_tool_use_id' is missing" },
        { "claude", R"({"type":"control_request","request_id":"r","request":{"subtype":"set_model","model":5}})", "",
            "1.sent:1 control_request/set_model: $.request.model Type 'number'" },
        { "claude", R"({"type":"control_request","request_id":"r","request":{"subtype":"interrupt","now":true}})", "",
            "1.sent:1 control_request/interrupt: $.request.now Object literal may only specify known properties" },
        { "claude",
            R"({"type":"control_response","response":{"subtype":"success","request_id":"q","response":{"behavior":"allow","updatedPermissions":[{"type":"addRules","rules":[{"toolName":"t","ruleContent":null}],"behavior":"allow","destination":"localSettings"}]}}})",
            R"({"type":"control_request","request_id":"q","request":{"subtype":"can_use_tool","tool_name":"t","input":{},"tool_use_id":"u"}})",
            "1.sent:1 control_response/success (can_use_tool): $.response.response.updatedPermissions[0].rules[0].ruleContent" },
        { "claude", R"({"type":"control_response","response":{"subtype":"success","request_id":"gone","response":{}}})", "",
            "1.sent:1 control_response/success: $.response.request_id answers no request the program sent" },
        { "claude", R"({"type":"prompt","message":"hi"})", "", "1.sent:1 prompt: $.type is not a line the SDK defines" },
        { "pi", R"({"id":"d1","type":"clear_queue"})", "", "1.sent:1 clear_queue: $.type Type '\"clear_queue\"'" },
        { "pi", R"({"id":"d1","type":"prompt","message":7})", "", "1.sent:1 prompt: $.message Type 'number'" },
        { "pi", R"({"type":"extension_ui_response","id":"x","confirmed":true})",
            R"({"type":"extension_ui_request","id":"x","method":"select","title":"t","options":["a"]})",
            "1.sent:1 extension_ui_response (select): $" },
        { "pi", R"({"type":"extension_ui_response","id":"x","value":"a"})",
            R"({"type":"extension_ui_request","id":"x","method":"notify","message":"m"})",
            "1.sent:1 extension_ui_response (notify): $ answers a request that takes no answer" },
        { "pi", "{\"id\":\"d1\",\"type\":\"abort\"", "", "1.sent:1 not JSON" },
    };
    int n = 0;
    for (auto const& c : cases) {
        auto dir = home->path() / ("case-" + std::to_string(++n));
        fs::create_directories(dir);
        write_file(dir / "1.sent", std::string(c.sent) + "\n");
        write_file(dir / "1.received", std::string(c.received) + "\n");
        auto checked = check(c.program, dir);
        EXPECT_FALSE(checked.passed) << c.sent << "\n" << checked.report;
        EXPECT_NE(checked.report.find(c.named), std::string::npos) << c.sent << "\n" << checked.report;
    }
    // And lines as the declarations have them pass.
    auto dir = home->path() / "good";
    fs::create_directories(dir);
    write_file(dir / "1.sent",
        R"({"type":"user","message":{"role":"user","content":"hi"},"parent_tool_use_id":null})" "\n"
        R"({"type":"control_request","request_id":"r","request":{"subtype":"set_permission_mode","mode":"default"}})" "\n"
        R"({"type":"control_response","response":{"subtype":"success","request_id":"q","response":{"behavior":"deny","message":"no","toolUseID":"u"}}})" "\n");
    write_file(dir / "1.received",
        R"({"type":"control_request","request_id":"q","request":{"subtype":"can_use_tool","tool_name":"t","input":{},"tool_use_id":"u"}})" "\n");
    auto good = check("claude", dir);
    EXPECT_TRUE(good.passed) << good.report;
    EXPECT_NE(good.report.find("checked 3 lines, 0 faults"), std::string::npos) << good.report;
}
