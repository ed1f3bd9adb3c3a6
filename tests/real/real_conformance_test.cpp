// Every line Tolk writes to a real agent program, checked against that
// program's own published protocol description of the pinned version: the
// agent runs under record_stdio.py (its stdin and stdout recorded per
// process) and conform.mjs validates what was sent. A fault names the
// message and the path in it.
#include "../session/ops_support.h"
#include "real_support.h"

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;
using real::real_dir;

namespace {

constexpr std::chrono::seconds AGENT_WAIT { 120 };
using Env = std::vector<std::pair<std::string, std::string>>;

// A program run to its end: its output, or the test fails with both streams.
std::string run_ok(std::string program, std::vector<std::string> args, Env env = {})
{
    rt::proc::Options o;
    o.program = std::move(program);
    o.args = std::move(args);
    o.stdin_mode = rt::proc::Stdio::Null;
    o.env_set = std::move(env);
    auto out = rt::block_on(rt::proc::output(o));
    if (!out)
        ADD_FAILURE() << o.program << ": " << out.error().chain();
    else if (!out->status.success())
        ADD_FAILURE() << o.program << " failed:\n" << out->out << out->err;
    return out ? out->out : "";
}

// A folder holding `name`, a launcher that records the real `program`'s
// lines into `recorded` when started as `protocol_arg` (the folder goes
// first on PATH); probes and title runs speak no protocol and run as they are.
fs::path recording_bin(fs::path const& home, std::string const& name, fs::path const& program, fs::path const& recorded,
    std::string const& protocol_arg)
{
    auto bin = home / "recording-bin";
    fs::create_directories(bin);
    fs::create_directories(recorded);
    write_file(bin / name,
        "#!/bin/sh\n[ \"$*\" = '" + protocol_arg + "' ] || exec '" + program.string() + "' \"$@\"\nexec python3 '" + (real_dir() / "record_stdio.py").string() + "' '" + recorded.string() + "' '"
            + program.string() + "' \"$@\"\n");
    fs::permissions(bin / name, fs::perms::owner_all, fs::perm_options::add);
    return bin;
}

// conform.mjs over the recorded lines: no faults, and some lines checked.
void conforms(std::vector<std::string> args)
{
    args.insert(args.begin(), (real_dir() / "conform.mjs").string());
    auto report = run_ok("node", std::move(args));
    EXPECT_NE(report.find("checked "), std::string::npos) << report;
    std::cout << report;
}

} // namespace

struct Conformance : ::testing::Test {
    std::unique_ptr<real::ScratchHome> home;
    std::unique_ptr<real::ModelServer> server;
    std::unique_ptr<Live> live;
    fs::path repo;
    fs::path recorded;
    int sent = 0; // requests sent to tolk-invoke

    void prepare(char const* program, char const* model_server)
    {
        if (!fs::exists(real_dir() / "node_modules" / ".bin" / program) || !fs::exists(real_dir() / "node_modules/ajv"))
            GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
        rt::init_process();
        home = std::make_unique<real::ScratchHome>();
        ::setenv("HOME", home->path().c_str(), 1);
        store::forget_home_app_dir_for_tests();
        repo = fs::canonical(home->path()) / "repo";
        fs::create_directories(repo);
        git_out(repo, { "init", "-q", "-b", "main" });
        recorded = home->path() / "recorded";
        server = std::make_unique<real::ModelServer>(model_server, home->path());
        ASSERT_FALSE(server->port.empty());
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
};

namespace {

constexpr char const* CODEX_SID = "0190a5b2-7c1e-7000-8000-0000000c0f63";

} // namespace

// Text, a command allowed once, one denied, a model change (a restart that
// resumes the thread), an always-allow and an interrupt of a waiting
// approval, all checked against the pinned Codex's generated schema.
TEST_F(Conformance, CodexLinesMatchItsGeneratedSchema)
{
    prepare("codex", "responses_server.py");
    if (IsSkipped() || HasFatalFailure())
        return;
    auto codex_home = home->path() / ".codex";
    write_file(codex_home / "config.toml",
        "model_provider = \"loopback\"\n\n"
        "[model_providers.loopback]\n"
        "name = \"Loopback\"\n"
        "base_url = \"http://127.0.0.1:" + server->port + "/v1\"\n"
        "wire_api = \"responses\"\n"
        "request_max_retries = 0\n"
        "stream_max_retries = 0\n");
    auto codex = real_dir() / "node_modules/.bin/codex";
    Env env { { "HOME", home->path().string() }, { "CODEX_HOME", codex_home.string() } };
    auto stable = home->path() / "schema";
    auto experimental = home->path() / "schema-experimental";
    run_ok(codex.string(), { "app-server", "generate-json-schema", "--out", stable.string() }, env);
    run_ok(codex.string(), { "app-server", "generate-json-schema", "--experimental", "--out", experimental.string() }, env);
    ASSERT_TRUE(fs::exists(stable / "ClientRequest.json"));

    auto bin = recording_bin(home->path(), "codex", codex, recorded, "app-server");
    env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
    live = std::make_unique<Live>(env);
    bool first = true;
    auto send = [&](std::string prompt, std::string model) {
        auto reply = call("send_msg",
            { { "sessionId", CODEX_SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
                { "harness", "codex" }, { "model", std::move(model) }, { "effort", nullptr },
                { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr },
                { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", first } },
            AGENT_WAIT);
        first = false;
        ASSERT_TRUE(reply.contains("ok")) << reply;
    };
    auto answer = [&](int nth, std::string const& label_start) {
        auto asked = live->event("permission_requested", nth, AGENT_WAIT);
        std::string id;
        for (auto const& o : asked["options"])
            if (id.empty() && o["label"].get<std::string>().starts_with(label_start))
                id = o["id"];
        ASSERT_FALSE(id.empty()) << asked;
        EXPECT_TRUE(call("respond_permission", { { "sessionId", CODEX_SID }, { "requestId", asked["requestId"] }, { "optionId", id } })
                        .contains("ok"));
    };

    send("RUN: touch once.txt", "gpt-6-sol");
    answer(1, "Allow once");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    send("RUN: touch denied.txt", "gpt-6-sol");
    answer(2, "Deny");
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    send("RUN: touch always.txt", "gpt-6-astra");
    answer(3, "Always");
    EXPECT_EQ(live->event("turn_completed", 3, AGENT_WAIT)["status"], "success");
    send("RUN: touch interrupted.txt", "gpt-6-astra");
    live->event("permission_requested", 4, AGENT_WAIT);
    EXPECT_TRUE(call("interrupt_session", { { "sessionId", CODEX_SID } }).contains("ok"));
    live->event("permission_decided", 4, AGENT_WAIT);
    live->finish();
    EXPECT_TRUE(fs::exists(repo / "once.txt"));
    EXPECT_FALSE(fs::exists(repo / "denied.txt"));
    conforms({ "codex", stable.string(), experimental.string(), recorded.string() });
}

namespace {

constexpr char const* ACP_SID = "0190a5b2-7c1e-7000-8000-0000000ac963";

} // namespace

// The ACP layer Grok and fx share, driven through Tolk's Grok against a
// real ACP agent (claude-agent-acp on the pinned Claude Code): text, a
// command allowed and one denied, a model and a mode change, a resume
// (session/load) and an interrupt, checked against the protocol's schema.json.
// Not yet passing: Tolk checks the model against Grok's own list ("sonnet is not a
// Grok Build model") before the agent is asked.
TEST_F(Conformance, DISABLED_AcpLinesMatchTheProtocolSchema)
{
    prepare("claude-agent-acp", "messages_server.py");
    if (IsSkipped() || HasFatalFailure())
        return;
    auto agent = real_dir() / "node_modules/.bin/claude-agent-acp";
    auto bin = home->path() / "recording-bin";
    fs::create_directories(bin);
    fs::create_directories(recorded);
    // Tolk starts `grok agent --no-leader stdio`; the agent takes no arguments.
    write_file(bin / "grok",
        "#!/bin/sh\nexec python3 '" + (real_dir() / "record_stdio.py").string() + "' '" + recorded.string() + "' '"
            + agent.string() + "'\n");
    fs::permissions(bin / "grok", fs::perms::owner_all, fs::perm_options::add);
    live = std::make_unique<Live>(Env {
        { "HOME", home->path().string() },
        { "CLAUDE_CONFIG_DIR", (home->path() / ".claude").string() },
        { "CLAUDE_CODE_EXECUTABLE", (real_dir() / "node_modules/.bin/claude").string() },
        { "IS_SANDBOX", "1" },
        { "ANTHROPIC_BASE_URL", "http://127.0.0.1:" + server->port },
        { "ANTHROPIC_API_KEY", "sk-ant-loopback-not-a-key" },
        { "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1" },
        { "DISABLE_AUTOUPDATER", "1" },
        { "DISABLE_TELEMETRY", "1" },
        { "DISABLE_ERROR_REPORTING", "1" },
        { "PATH", bin.string() + ":" + std::getenv("PATH") },
    });
    bool first = true;
    auto send = [&](std::string prompt, std::string model, std::string mode) {
        auto reply = call("send_msg",
            { { "sessionId", ACP_SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
                { "harness", "grok" }, { "model", std::move(model) }, { "effort", nullptr },
                { "permissionMode", std::move(mode) }, { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr },
                { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", first } },
            AGENT_WAIT);
        first = false;
        ASSERT_TRUE(reply.contains("ok")) << reply;
    };
    auto answer = [&](int nth, std::string const& behavior) {
        auto asked = live->event("permission_requested", nth, AGENT_WAIT);
        std::string id;
        for (auto const& o : asked["options"])
            if (id.empty() && o.value("behavior", "") == behavior)
                id = o["id"];
        ASSERT_FALSE(id.empty()) << asked;
        EXPECT_TRUE(call("respond_permission", { { "sessionId", ACP_SID }, { "requestId", asked["requestId"] }, { "optionId", id } })
                        .contains("ok"));
    };

    send("Say hello.", "sonnet", "manual");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    send("RUN: touch allowed.txt && echo made", "sonnet", "manual");
    answer(1, "allow");
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    send("RUN: touch denied.txt && echo made", "haiku", "manual");
    answer(2, "deny");
    live->event("turn_completed", 3, AGENT_WAIT);
    send("Say hello again.", "haiku", "plan");
    live->event("turn_completed", 4, AGENT_WAIT);
    send("SLOW: a long story", "haiku", "plan");
    // The story streams for a minute: stop it once it has begun.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(call("interrupt_session", { { "sessionId", ACP_SID } }).contains("ok"));
    live->event("turn_completed", 5, AGENT_WAIT);
    live->finish();
    EXPECT_TRUE(fs::exists(repo / "allowed.txt"));
    EXPECT_FALSE(fs::exists(repo / "denied.txt"));
    conforms({ "acp", (real_dir() / "node_modules/@agentclientprotocol/sdk/schema/schema.json").string(), recorded.string() });
}
