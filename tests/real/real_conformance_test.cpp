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

// conform.mjs run as it is: whether it passed, and what it printed.
std::pair<bool, std::string> conform(std::vector<std::string> args)
{
    args.insert(args.begin(), (real_dir() / "conform.mjs").string());
    rt::proc::Options o;
    o.program = "node";
    o.args = std::move(args);
    o.stdin_mode = rt::proc::Stdio::Null;
    auto ran = rt::block_on(rt::proc::output(o));
    if (!ran)
        return { false, ran.error().chain() };
    return { ran->status.success(), ran->out + ran->err };
}

// The pinned Codex's own schema of its protocol, generated into `home`:
// the stable one and the one of an opted-in client.
struct CodexSchemas {
    fs::path stable, experimental;
};

CodexSchemas codex_schemas(fs::path const& home, Env const& env)
{
    auto codex = real_dir() / "node_modules/.bin/codex";
    CodexSchemas s { home / "schema", home / "schema-experimental" };
    run_ok(codex.string(), { "app-server", "generate-json-schema", "--out", s.stable.string() }, env);
    run_ok(codex.string(), { "app-server", "generate-json-schema", "--experimental", "--out", s.experimental.string() }, env);
    EXPECT_TRUE(fs::exists(s.stable / "ClientRequest.json"));
    return s;
}

// The scratch home goes with the test; the last run's lines stay for a
// look, a failed run's too (kept as the test body ends, however it ends).
class KeepRecorded {
    fs::path recorded;
    std::string program;

public:
    KeepRecorded(fs::path r, std::string p) : recorded(std::move(r)), program(std::move(p)) { }
    KeepRecorded(KeepRecorded const&) = delete;
    KeepRecorded& operator=(KeepRecorded const&) = delete;
    ~KeepRecorded()
    {
        auto kept = fs::path(binary_dir()) / "tests/real/recorded" / program;
        std::error_code ec;
        fs::remove_all(kept, ec);
        fs::create_directories(kept.parent_path());
        fs::copy(recorded, kept, fs::copy_options::recursive, ec);
        std::cout << "the recorded lines: " << kept.string() << "\n";
    }
};

// The first fault a checker report names for each case's files ("3.sent:1
// ..." is case 3's), without the case's number: empty for a case whose
// lines are right.
std::vector<std::string> first_faults(std::string const& report, std::size_t cases)
{
    std::vector<std::string> first(cases);
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        auto dot = line.find('.');
        if (dot == std::string::npos || dot == 0 || line.find_first_not_of("0123456789") != dot)
            continue;
        auto n = std::stoul(line.substr(0, dot));
        if (n >= 1 && n <= cases && first[n - 1].empty())
            first[n - 1] = line.substr(dot + 1);
    }
    return first;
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

    // Tolk's Grok on the real ACP agent, its lines recorded.
    void start_acp_agent()
    {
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

// Text, a command allowed once, one denied, file changes answered with each
// of their fixed decisions, a model change (a restart that resumes the
// thread), an always-allow, a prompt sent while a command waits on its
// approval (joined to the turn) and one while the answer streams (held
// until the turn ends, then a turn of its own), permission-mode changes
// (restarts that resume) and an interrupt of a waiting approval, all checked
// against the pinned Codex's generated schema.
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
    auto schemas = codex_schemas(home->path(), env);
    ASSERT_FALSE(HasFailure());

    auto bin = recording_bin(home->path(), "codex", codex, recorded, "app-server");
    KeepRecorded kept { recorded, "codex" };
    env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
    live = std::make_unique<Live>(env);
    bool first = true;
    auto send = [&](std::string prompt, std::string model, std::string mode = "manual") {
        auto reply = call("send_msg",
            { { "sessionId", CODEX_SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
                { "harness", "codex" }, { "model", std::move(model) }, { "effort", nullptr },
                { "permissionMode", std::move(mode) }, { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr },
                { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", first } },
            AGENT_WAIT);
        first = false;
        EXPECT_TRUE(reply.contains("ok")) << reply;
        return reply;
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
    int turns = 0;
    auto turn_ends = [&](char const* status = "success") {
        auto done = live->event("turn_completed", ++turns, AGENT_WAIT);
        if (*status) {
            EXPECT_EQ(done["status"], status) << done;
        }
        return done;
    };

    send("RUN: touch once.txt", "gpt-6-sol");
    answer(1, "Allow once");
    turn_ends();
    send("RUN: touch denied.txt", "gpt-6-sol");
    answer(2, "Deny");
    turn_ends();
    // A file change, answered with each decision of its fixed set.
    send("PATCH: patched-once.txt", "gpt-6-sol");
    answer(3, "Allow once");
    turn_ends();
    send("PATCH: patched-for-session.txt", "gpt-6-sol");
    answer(4, "Allow for this session");
    turn_ends();
    send("PATCH: patched-denied.txt", "gpt-6-sol");
    answer(5, "Deny");
    turn_ends();
    send("PATCH: patched-stopped.txt", "gpt-6-sol");
    answer(6, "Stop the turn");
    turn_ends("");
    send("RUN: touch always.txt", "gpt-6-astra");
    answer(7, "Always");
    turn_ends();
    // A prompt while a tool call waits on its approval goes in at once:
    // Codex answers it with the running turn and joins it to that turn.
    send("RUN: touch joined.txt", "gpt-6-astra");
    live->event("permission_requested", 8, AGENT_WAIT);
    auto joined = send("Say hello after the command.", "gpt-6-astra");
    EXPECT_TRUE(joined["ok"].value("queued", J()).is_null()) << joined;
    answer(8, "Allow once");
    turn_ends();
    // A prompt while the answer streams waits for the turn's end: here an
    // interrupt's, then it is a turn of its own.
    auto streamed = static_cast<int>(live->all("delta").size());
    send("SLOW: a long story", "gpt-6-astra");
    live->events("delta", streamed + 3, AGENT_WAIT);
    auto queued = send("Say hello after the story.", "gpt-6-astra");
    EXPECT_FALSE(queued["ok"].value("queued", J()).is_null()) << queued;
    EXPECT_TRUE(call("interrupt_session", { { "sessionId", CODEX_SID } }).contains("ok"));
    turn_ends("");
    turn_ends();
    // Plan mode, then back to asking: each a restart that resumes the thread.
    send("Say hello in plan mode.", "gpt-6-astra", "plan");
    turn_ends();
    send("RUN: touch interrupted.txt", "gpt-6-astra", "manual");
    live->event("permission_requested", 9, AGENT_WAIT);
    EXPECT_TRUE(call("interrupt_session", { { "sessionId", CODEX_SID } }).contains("ok"));
    live->event("permission_decided", 9, AGENT_WAIT);
    live->finish();
    EXPECT_TRUE(fs::exists(repo / "once.txt"));
    EXPECT_FALSE(fs::exists(repo / "denied.txt"));
    EXPECT_TRUE(fs::exists(repo / "patched-once.txt"));
    EXPECT_TRUE(fs::exists(repo / "patched-for-session.txt"));
    EXPECT_FALSE(fs::exists(repo / "patched-denied.txt"));
    EXPECT_FALSE(fs::exists(repo / "patched-stopped.txt"));
    EXPECT_TRUE(fs::exists(repo / "joined.txt"));
    EXPECT_FALSE(fs::exists(repo / "interrupted.txt"));
    conforms({ "codex", schemas.stable.string(), schemas.experimental.string(), recorded.string() });
}

// 2026-12: every deprecationNotice was dropped as meant for the client's
// developers, but Codex also sends it about the user's own config.toml; and
// Tolk's thread/resume asked for the whole history back, a form Codex has
// deprecated (and tells so at every resume). The one about the user's
// settings is shown at each start; the resume asks for no turns, so Codex
// has nothing to tell of Tolk's calls.
TEST_F(Conformance, CodexResumesWithoutItsHistoryAndShowsADeprecatedSetting)
{
    prepare("codex", "responses_server.py");
    if (IsSkipped() || HasFatalFailure())
        return;
    auto codex_home = home->path() / ".codex";
    write_file(codex_home / "config.toml",
        "model_provider = \"loopback\"\n\n"
        "[features]\n"
        "transcript_v2 = true\n\n"
        "[model_providers.loopback]\n"
        "name = \"Loopback\"\n"
        "base_url = \"http://127.0.0.1:" + server->port + "/v1\"\n"
        "wire_api = \"responses\"\n"
        "request_max_retries = 0\n"
        "stream_max_retries = 0\n");
    auto codex = real_dir() / "node_modules/.bin/codex";
    Env env { { "HOME", home->path().string() }, { "CODEX_HOME", codex_home.string() } };
    auto schemas = codex_schemas(home->path(), env);
    ASSERT_FALSE(HasFailure());
    auto bin = recording_bin(home->path(), "codex", codex, recorded, "app-server");
    KeepRecorded kept { recorded, "codex-resume" };
    env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
    live = std::make_unique<Live>(env);
    auto send = [&](std::string prompt, std::string model, bool is_new) {
        auto reply = call("send_msg",
            { { "sessionId", CODEX_SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
                { "harness", "codex" }, { "model", std::move(model) }, { "effort", nullptr },
                { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr },
                { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", is_new } },
            AGENT_WAIT);
        EXPECT_TRUE(reply.contains("ok")) << reply;
    };
    constexpr std::string_view SETTING = "Codex configuration: `[features].transcript_v2` is deprecated and ignored.";
    auto told = [&](std::string_view start) {
        int n = 0;
        for (auto const& e : live->all("error"))
            n += e.value("message", "").starts_with(start);
        return n;
    };
    send("Say hello.", "gpt-6-sol", true);
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    // A model change restarts Codex, which resumes the thread.
    send("Say hello again.", "gpt-6-astra", false);
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    live->finish();
    EXPECT_EQ(told(SETTING), 2) << J(live->all("error"));
    for (auto const& e : live->all("error")) {
        EXPECT_EQ(e.value("message", "").find("fullscreen_transcript") == std::string::npos, !e.value("message", "").starts_with(SETTING)) << e;
        // Words about the user's own settings, not a fault (2026-12: drawn red).
        if (e.value("message", "").starts_with(SETTING)) {
            EXPECT_EQ(e.value("level", ""), "notice") << e;
        }
    }

    int resumes = 0;
    for (auto const& entry : fs::directory_iterator(recorded)) {
        if (entry.path().extension() == ".sent")
            for (auto const& line : text_lines(entry.path())) {
                auto sent = J::parse(line);
                if (sent.value("method", "") == "thread/resume") {
                    ++resumes;
                    EXPECT_EQ(sent["params"].value("excludeTurns", J()), true) << line;
                }
            }
        if (entry.path().extension() == ".received")
            for (auto const& line : text_lines(entry.path())) {
                auto got = J::parse(line, nullptr, false);
                if (!got.is_discarded() && got.value("method", "") == "deprecationNotice") {
                    EXPECT_TRUE(got["params"].value("summary", "").starts_with("`[features].")) << "a notice of Tolk's own calls: " << line;
                }
            }
    }
    EXPECT_EQ(resumes, 1);
    conforms({ "codex", schemas.stable.string(), schemas.experimental.string(), recorded.string() });
}

// The Codex check itself: a wrong line Tolk could write fails it, named by
// its file, line, message and path, and right lines pass, with the schema
// the pinned Codex generates. A check that cannot fail would pass every
// release of Codex and of Tolk alike.
TEST(ConformanceCheck, CodexRejectsAWrongLineByMessageAndPath)
{
    auto codex = real_dir() / "node_modules/.bin/codex";
    if (!fs::exists(codex) || !fs::exists(real_dir() / "node_modules/ajv"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    rt::init_process();
    real::ScratchHome home;
    fs::create_directories(home.path() / ".codex");
    auto schemas = codex_schemas(home.path(),
        { { "HOME", home.path().string() }, { "CODEX_HOME", (home.path() / ".codex").string() } });
    if (HasFailure())
        return;
    struct Case {
        char const* name;
        std::vector<char const*> sent;
        char const* received;
        char const* fault; // the first fault named for the case's files; none when its lines are right
    };
    constexpr char const* FILE_ASKED = R"({"id":3,"method":"item/fileChange/requestApproval","params":{"threadId":"t","turnId":"u","itemId":"i"}})";
    constexpr char const* COMMAND_ASKED
        = R"({"id":3,"method":"item/commandExecution/requestApproval","params":{"threadId":"t","turnId":"u","itemId":"i","command":"touch a","cwd":"/r","proposedExecpolicyAmendment":["touch","a"]}})";
    constexpr char const* INIT = R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"tolk","title":"Tolk","version":"1"}}})";
    Case const cases[] = {
        { "a prompt whose input is no list", { R"({"id":1,"method":"turn/start","params":{"threadId":"t","input":"hi"}})" }, "",
            "sent:1 turn/start: /params/input must be array" },
        { "an interrupt that names no turn", { R"({"id":1,"method":"turn/interrupt","params":{"threadId":"t"}})" }, "",
            "sent:1 turn/interrupt: /params must have required property 'turnId'" },
        { "a text item without its text", { R"({"id":1,"method":"turn/start","params":{"threadId":"t","input":[{"type":"text"}]}})" }, "",
            "sent:1 turn/start: /params/input/0 must have required property 'text'" },
        { "an approval word Codex does not have", { R"({"id":1,"method":"thread/start","params":{"cwd":"/r","approvalPolicy":"on-failure"}})" }, "",
            "sent:1 thread/start: /params/approvalPolicy must be one of untrusted, on-request, never" },
        { "a method Codex does not have", { R"({"id":1,"method":"turn/cancel","params":{"threadId":"t","turnId":"u"}})" }, "",
            "sent:1 turn/cancel: no such client request in the schema" },
        { "an experimental method without opting in",
            { INIT, R"({"id":1,"method":"thread/queue/add","params":{"threadId":"t","clientUserMessageId":"m","input":[]}})" }, "",
            "sent:2 thread/queue/add: no such client request in the schema" },
        { "a request sent without its id", { R"({"method":"turn/interrupt","params":{"threadId":"t","turnId":"u"}})" }, "",
            "sent:1 turn/interrupt: no such client notification in the schema" },
        { "a file change answered with a decision it does not take", { R"({"id":3,"result":{"decision":"approved"}})" }, FILE_ASKED,
            "sent:1 item/fileChange/requestApproval response: /result/decision must be one of accept, acceptForSession, decline, cancel" },
        { "a command's amendment answered with a key more",
            { R"({"id":3,"result":{"decision":{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","a"]},"scope":"session"}}})" },
            COMMAND_ASKED, "sent:1 item/commandExecution/requestApproval response: /result/decision must NOT have additional properties (scope)" },
        { "a command answered without a decision", { R"({"id":3,"result":{}})" }, COMMAND_ASKED,
            "sent:1 item/commandExecution/requestApproval response: /result must have required property 'decision'" },
        { "an answer to no request", { R"({"id":9,"result":{"decision":"accept"}})" }, FILE_ASKED,
            "sent:1 response: answers no request of the agent (id 9)" },
        { "a line that is no JSON", { R"({"id":1,"method":"turn/interrupt")" }, "", "sent:1 not JSON: " },
        { "right lines",
            { INIT, R"({"method":"initialized","params":{}})",
                R"({"id":1,"method":"thread/start","params":{"cwd":"/r","model":"m","approvalPolicy":"untrusted","sandbox":"workspace-write","serviceTier":"default"}})",
                R"({"id":2,"method":"turn/start","params":{"threadId":"t","input":[{"type":"text","text":"hi","text_elements":[]}],"model":"m","approvalPolicy":"untrusted"}})",
                R"({"id":3,"result":{"decision":{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["touch","a"]}}}})",
                R"({"id":4,"method":"turn/interrupt","params":{"threadId":"t","turnId":"u"}})" },
            COMMAND_ASKED, nullptr },
        { "opted in, the experimental schema is the bound",
            { R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"tolk","version":"1"},"capabilities":{"experimentalApi":true}}})",
                R"({"id":1,"method":"thread/queue/add","params":{"threadId":"t","clientUserMessageId":"m","input":[]}})",
                R"({"id":3,"result":{"decision":"cancel"}})" },
            FILE_ASKED, nullptr },
    };
    // One run over a file pair per case: each schema is compiled once.
    auto write_cases = [&](fs::path const& dir, bool right_only) {
        fs::create_directories(dir);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            if (right_only && cases[i].fault)
                continue;
            std::string sent;
            for (auto const* line : cases[i].sent)
                sent += std::string(line) + "\n";
            auto name = std::to_string(i + 1);
            write_file(dir / (name + ".sent"), sent);
            write_file(dir / (name + ".received"), *cases[i].received ? std::string(cases[i].received) + "\n" : std::string());
        }
    };
    auto all = home.path() / "recorded";
    write_cases(all, false);
    auto [passed, report] = conform({ "codex", schemas.stable.string(), schemas.experimental.string(), all.string() });
    EXPECT_FALSE(passed) << report;
    auto first = first_faults(report, std::size(cases));
    std::size_t lines = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string expected = cases[i].fault ? cases[i].fault : "";
        // JSON.parse's words are node's: only the start is compared. A line
        // that is no JSON is not counted as checked.
        if (expected.ends_with("not JSON: ")) {
            EXPECT_TRUE(first[i].starts_with(expected)) << report;
            lines += cases[i].sent.size() - 1;
        } else {
            EXPECT_EQ(first[i], expected) << report;
            lines += cases[i].sent.size();
        }
    }
    EXPECT_NE(report.find("checked " + std::to_string(lines) + " lines, "), std::string::npos) << report;

    // The right cases alone pass.
    auto right = home.path() / "right";
    write_cases(right, true);
    auto [right_passed, right_report] = conform({ "codex", schemas.stable.string(), schemas.experimental.string(), right.string() });
    EXPECT_TRUE(right_passed) << right_report;
    EXPECT_NE(right_report.find("checked 9 lines, 0 faults"), std::string::npos) << right_report;
}

namespace {

constexpr char const* ACP_SID = "0190a5b2-7c1e-7000-8000-0000000ac963";

} // namespace

// The ACP layer Grok and fx share, driven through Tolk's Grok against a
// real ACP agent (claude-agent-acp on the pinned Claude Code): text, a model
// change, a command allowed once, one denied, one allowed always, mode
// changes (restarts that load the conversation), a prompt sent while a turn
// runs, an interrupt of it and one of a waiting approval, each line checked
// against the protocol's schema.json and every request of the agent answered.
// The first prompt names no model: the agent's own model names are Claude
// Code's, which the Grok harness rightly refuses; "default" is the one it
// lists that no built-in list knows, taken from the opening's answer.
TEST_F(Conformance, AcpLinesMatchTheProtocolSchema)
{
    prepare("claude-agent-acp", "messages_server.py");
    if (IsSkipped() || HasFatalFailure())
        return;
    start_acp_agent();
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
    auto answer = [&](int nth, std::string const& kind, std::string const& behavior) {
        auto asked = live->event("permission_requested", nth, AGENT_WAIT);
        std::string id;
        for (auto const& o : asked["options"])
            if (id.empty() && o.value("kind", "") == kind && o.value("behavior", "") == behavior)
                id = o["id"];
        ASSERT_FALSE(id.empty()) << asked;
        EXPECT_TRUE(call("respond_permission", { { "sessionId", ACP_SID }, { "requestId", asked["requestId"] }, { "optionId", id } })
                        .contains("ok"));
    };

    send("Say hello.", "", "manual");
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    send("RUN: touch allowed.txt && echo made", "default", "manual");
    answer(1, "once", "allow");
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    send("RUN: touch denied.txt && echo made", "default", "manual");
    answer(2, "deny", "deny");
    live->event("turn_completed", 3, AGENT_WAIT);
    send("RUN: touch always.txt && echo made", "default", "manual");
    answer(3, "always_rule", "allow");
    EXPECT_EQ(live->event("turn_completed", 4, AGENT_WAIT)["status"], "success");

    // Plan mode restarts the agent, which loads the conversation.
    send("Say hello again.", "default", "plan");
    live->event("turn_completed", 5, AGENT_WAIT);
    auto streamed = static_cast<int>(live->all("delta").size());
    send("SLOW: a long story", "default", "plan");
    // The story streams for a minute: once it has begun, a prompt joins it,
    // then it is stopped.
    live->events("delta", streamed + 3, AGENT_WAIT);
    send("And then?", "default", "plan");
    EXPECT_TRUE(call("interrupt_session", { { "sessionId", ACP_SID } }).contains("ok"));
    live->event("turn_completed", 6, AGENT_WAIT);

    // Back to manual, loaded again: an interrupt while a command waits for
    // its approval. (This agent ends the prompt after an interrupted one at
    // once and runs it after the answer, so the interrupts each end a run.)
    send("RUN: touch interrupted.txt && echo made", "default", "manual");
    auto waiting = live->event("permission_requested", 4, AGENT_WAIT);
    EXPECT_TRUE(call("interrupt_session", { { "sessionId", ACP_SID } }).contains("ok"));
    auto stopped = live->event("permission_decided", 4, AGENT_WAIT);
    EXPECT_EQ(stopped["requestId"], waiting["requestId"]);
    EXPECT_EQ(stopped["label"], "Stopped");
    EXPECT_EQ(live->event("turn_completed", 7, AGENT_WAIT)["stopReason"], "cancelled");
    live->finish();
    EXPECT_TRUE(fs::exists(repo / "allowed.txt"));
    EXPECT_FALSE(fs::exists(repo / "denied.txt"));
    EXPECT_TRUE(fs::exists(repo / "always.txt"));
    EXPECT_FALSE(fs::exists(repo / "interrupted.txt"));
    // Each call once: the loads' replays of the conversation start none again.
    EXPECT_EQ(live->all("tool_call_started").size(), 4u);
    ASSERT_TRUE(fs::exists(real::acp_schema())) << real::acp_schema() << " is missing: the pinned package moved its schema";
    conforms({ "acp", real::acp_schema().string(), recorded.string() });
}

// 2026-12: an effort change on an agent whose configOptions hold no effort
// option sent the fixed id "reasoning_effort", and the user saw only
// "Internal error (code -32603)". This agent advertises a mode and a model
// option and no effort: none is offered, none is sent, the turn runs.
TEST_F(Conformance, AcpOffersAndSendsNoEffortTheAgentDoesNotAdvertise)
{
    prepare("claude-agent-acp", "messages_server.py");
    if (IsSkipped() || HasFatalFailure())
        return;
    start_acp_agent();
    auto send = [&](std::string prompt, std::string model, J effort, bool is_new) {
        auto reply = call("send_msg",
            { { "sessionId", ACP_SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
                { "harness", "grok" }, { "model", std::move(model) }, { "effort", std::move(effort) },
                { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr },
                { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", is_new } },
            AGENT_WAIT);
        EXPECT_TRUE(reply.contains("ok")) << reply;
    };
    send("Say hello.", "", nullptr, true);
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    auto listed = call("list_models", { { "harness", "grok" } }, AGENT_WAIT);
    ASSERT_TRUE(listed["ok"].is_array() && !listed["ok"].empty()) << listed;
    for (auto const& model : listed["ok"])
        EXPECT_EQ(model["efforts"], J::array()) << model;

    send("Say hello again.", "default", "high", false);
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    live->finish();
    for (auto const& e : live->all("error"))
        ADD_FAILURE() << "no error is shown: " << e;
    for (auto const& entry : fs::directory_iterator(recorded))
        if (entry.path().extension() == ".sent") {
            EXPECT_EQ(read_file(entry.path()).find("reasoning_effort"), std::string::npos) << entry.path();
        }
}

namespace {

// A prompt to Tolk's Grok on the real ACP agent (the session made by the first).
J acp_prompt(std::string prompt, std::string mode, bool is_new, fs::path const& repo)
{
    return { { "sessionId", ACP_SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
        { "harness", "grok" }, { "model", is_new ? "" : "default" }, { "effort", nullptr },
        { "permissionMode", std::move(mode) }, { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr },
        { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", is_new } };
}

// The session's stored events of one type, from its log.
std::vector<J> logged(fs::path const& tolk, std::string const& type)
{
    std::vector<J> out;
    for (auto const& line : text_lines(tolk / "sessions" / (std::string(ACP_SID) + ".jsonl"))) {
        auto event = J::parse(line, nullptr, false);
        if (!event.is_discarded() && event["payload"].value("type", "") == type)
            out.push_back(event["payload"]);
    }
    return out;
}

} // namespace

// 2026-12: the agent sends its to-do list only as a "plan" update, never as
// a tool call, and Tolk dropped it: the list was neither shown nor kept.
// It is a task-list call now, shown in the window's list and stored.
TEST_F(Conformance, AcpPlanIsShownAndStoredAsTheTaskList)
{
    prepare("claude-agent-acp", "messages_server.py");
    if (IsSkipped() || HasFatalFailure())
        return;
    start_acp_agent();
    auto todos = J { { "todos",
        J::array({ { { "content", "Write the tests" }, { "status", "in_progress" }, { "activeForm", "Writing the tests" } },
            { { "content", "Ship it" }, { "status", "pending" }, { "activeForm", "Shipping it" } } }) } };
    ASSERT_TRUE(call("send_msg", acp_prompt("CALL: TodoWrite " + todos.dump(), "manual", true, repo), AGENT_WAIT).contains("ok"));
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    live->finish();
    J const shown = J::array({ { { "content", "Write the tests" }, { "status", "in_progress" }, { "priority", "medium" } },
        { { "content", "Ship it" }, { "status", "pending" }, { "priority", "medium" } } });
    auto started = live->all("tool_call_started");
    ASSERT_EQ(started.size(), 1u) << J(started);
    EXPECT_EQ(started[0]["name"], "todo_write");
    EXPECT_EQ(started[0]["input"], J({ { "todos", shown } }));
    auto stored = logged(home->tolk(), "tool_call_started");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["input"], J({ { "todos", shown } }));
    EXPECT_EQ(logged(home->tolk(), "tool_call_completed").size(), 1u);
}

// 2026-12: the agent's own switch into plan mode went unseen: Tolk kept
// "auto", sent no mode at the next prompt, and the agent, still planning,
// refused an edit the user's mode allows. The session follows the agent's
// mode (stored, told to the window), and the next prompt's own mode is set
// again.
TEST_F(Conformance, AcpModeTheAgentSetsIsFollowed)
{
    prepare("claude-agent-acp", "messages_server.py");
    if (IsSkipped() || HasFatalFailure())
        return;
    start_acp_agent();
    KeepRecorded kept { recorded, "acp-mode" };
    // The opening lists the agent's models; the model asked for from then on
    // is the same one, so no prompt after the first restarts the agent for it.
    ASSERT_TRUE(call("send_msg", acp_prompt("Say hello.", "auto", true, repo), AGENT_WAIT).contains("ok"));
    EXPECT_EQ(live->event("turn_completed", 1, AGENT_WAIT)["status"], "success");
    ASSERT_TRUE(call("send_msg", acp_prompt("CALL: EnterPlanMode {}", "auto", false, repo), AGENT_WAIT).contains("ok"));
    EXPECT_EQ(live->event("turn_completed", 2, AGENT_WAIT)["status"], "success");
    auto told = live->named("session_permission_mode", AGENT_WAIT);
    EXPECT_EQ(told, J({ { "sessionId", ACP_SID }, { "permissionMode", "plan" } }));
    auto index = J::parse(read_file(home->tolk() / "sessions" / "index.json"));
    for (auto const& item : index.is_array() ? index : index["items"])
        if (item["sessionId"] == ACP_SID) {
            EXPECT_EQ(item["permissionMode"], "plan");
        }

    // The user's mode again: the command runs without a question.
    auto written = repo / "auto.txt";
    ASSERT_TRUE(call("send_msg", acp_prompt("RUN: touch " + written.string() + " && echo made", "auto", false, repo), AGENT_WAIT)
                    .contains("ok"));
    // A question holds the turn open: its card is the fault.
    wait_for([&] { return live->all("turn_completed").size() == 3 || !live->all("permission_requested").empty(); },
        "the third turn's end or a question");
    live->finish();
    EXPECT_TRUE(live->all("permission_requested").empty()) << J(live->all("permission_requested"));

    // The ignore list's reasons hold of the real agent: each option update
    // comes while Tolk sets an option or beside the agent's own mode switch,
    // and the user's words come back only while a conversation loads.
    std::map<std::string, int> seen;
    for (auto const& entry : fs::directory_iterator(recorded)) {
        if (entry.path().extension() != ".received")
            continue;
        auto sent_file = entry.path();
        sent_file.replace_extension(".sent");
        std::map<std::int64_t, std::string> asked;
        for (auto const& line : text_lines(sent_file)) {
            auto sent = J::parse(line);
            if (sent.contains("id") && sent.contains("method"))
                asked[sent["id"].get<std::int64_t>()] = sent["method"];
        }
        std::vector<J> received;
        for (auto const& line : text_lines(entry.path()))
            received.push_back(J::parse(line));
        // The method of the next answer to one of Tolk's requests after line i.
        auto next_answered = [&](std::size_t i) -> std::string {
            for (auto j = i + 1; j < received.size(); ++j)
                if (!received[j].contains("method") && received[j].contains("id") && received[j]["id"].is_number_integer())
                    return asked[received[j]["id"].get<std::int64_t>()];
            return "";
        };
        std::string before;
        for (std::size_t i = 0; i < received.size(); ++i) {
            if (received[i].value("method", "") != "session/update")
                continue;
            std::string kind = received[i]["params"]["update"].value("sessionUpdate", "");
            SCOPED_TRACE(entry.path().filename().string() + ": " + received[i].dump().substr(0, 200));
            if (kind == "config_option_update") {
                auto answered = next_answered(i);
                EXPECT_TRUE(answered == "session/set_mode" || answered == "session/set_config_option" || before == "current_mode_update")
                    << answered;
            } else if (kind == "user_message_chunk") {
                EXPECT_EQ(next_answered(i), "session/load");
            }
            ++seen[kind];
            before = kind;
        }
    }
    EXPECT_GE(seen["config_option_update"], 2);
    EXPECT_GE(seen["user_message_chunk"], 1);
    EXPECT_TRUE(fs::exists(written));
}

// 2026-12: Grok's model handshake waited for the agent's exit, and this
// agent stays after its input ends: the picker waited out the limit and
// offered the built-in list instead of the agent's own models.
TEST_F(Conformance, AcpModelsAreTheAgentsOwnFromItsHandshake)
{
    prepare("claude-agent-acp", "messages_server.py");
    if (IsSkipped() || HasFatalFailure())
        return;
    start_acp_agent();
    auto listed = call("list_models", { { "harness", "grok" } }, AGENT_WAIT);
    ASSERT_TRUE(listed.contains("ok")) << listed;
    std::vector<std::string> ids;
    for (auto const& m : listed["ok"])
        ids.push_back(m.value("id", ""));
    EXPECT_NE(std::find(ids.begin(), ids.end(), "default"), ids.end()) << listed;
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "grok-4.7"), ids.end()) << listed;
}

// 2026-12: a permission request the agent withdrew ("$/cancel_request") was
// settled in the window and never answered; an agent on the pinned SDK,
// whose request waits for the client's answer, then waited until Stop. An
// agent on that SDK (tests/real/sdk_agent.mjs: claude-agent-acp never
// withdraws) hears its request answered, cancelled, and its turn ends.
TEST(AcpSdk, ARequestTheAgentWithdrawsIsAnsweredCancelledAndItsTurnEnds)
{
    if (!fs::exists(real_dir() / "node_modules/@agentclientprotocol/sdk"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    rt::init_process();
    for (char const* harness : { "grok", "fx" }) {
        SCOPED_TRACE(harness);
        real::ScratchHome home;
        auto repo = fs::canonical(home.path()) / "repo";
        fs::create_directories(repo);
        git_out(repo, { "init", "-q", "-b", "main" });
        auto bin = home.path() / "bin";
        std::string agent = "exec node '" + (real_dir() / "sdk_agent.mjs").string() + "'\n";
        // Tolk starts `grok agent --no-leader stdio` and `fx acp`; fx's other
        // commands (its models, its servers) find nothing here.
        write_file(bin / harness,
            std::string("#!/bin/sh\n") + (std::string(harness) == "fx" ? "[ \"$1\" = acp ] || exit 1\n" : "") + agent);
        fs::permissions(bin / harness, fs::perms::owner_all, fs::perm_options::add);
        Live live({ { "HOME", home.path().string() }, { "PATH", bin.string() + ":" + std::getenv("PATH") } });
        J args = acp_prompt("Build it", "manual", true, repo);
        args["harness"] = harness;
        live.send("send_msg", args);
        ASSERT_TRUE(live.reply(1, AGENT_WAIT).contains("ok")) << live.reply(1, AGENT_WAIT);
        auto asked = live.event("permission_requested", 1, AGENT_WAIT);
        auto settled = live.event("permission_decided", 1, AGENT_WAIT);
        EXPECT_EQ(settled["requestId"], asked["requestId"]);
        EXPECT_EQ(settled["label"], "Withdrawn");
        EXPECT_EQ(live.event("turn_completed", 1, AGENT_WAIT)["status"], "success");
        live.finish();
        EXPECT_NE(read_file(home.tolk() / "sessions" / (std::string(ACP_SID) + ".jsonl")).find("The request was answered cancelled."),
            std::string::npos);
    }
}

// The ACP check itself: a hand-made wrong line fails it, named by its file,
// line, message and path, and right lines pass. A check that cannot fail
// would pass every release of the agent and of Tolk alike.
TEST(ConformanceCheck, AcpRejectsAWrongLineByMessageAndPath)
{
    auto schema = real::acp_schema();
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    ASSERT_TRUE(fs::exists(schema)) << schema << " is missing: the pinned package moved its schema";
    rt::init_process();
    struct Case {
        char const* name;
        char const* sent;
        char const* received;
        char const* fault; // the first fault named for the case's files; none when its lines are right
    };
    constexpr char const* ASKED = R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{}})";
    Case const cases[] = {
        { "a prompt that is no list", R"({"id":1,"jsonrpc":"2.0","method":"session/prompt","params":{"sessionId":"s","prompt":"hi"}})", "",
            "sent:1 session/prompt: /params/prompt must be array" },
        { "a mode change without its mode", R"({"id":1,"jsonrpc":"2.0","method":"session/set_mode","params":{"sessionId":"s"}})", "",
            "sent:1 session/set_mode: /params must have required property 'modeId'" },
        { "an answer of no outcome the protocol knows", R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"outcome":"allowed"}}})", ASKED,
            "sent:1 session/request_permission response: /result/outcome/outcome must be one of cancelled, selected" },
        { "a line without the protocol's version", R"({"method":"session/cancel","params":{"sessionId":"s"}})", "",
            "sent:1 session/cancel: /jsonrpc must be \"2.0\"" },
        { "a method no agent has", R"({"id":1,"jsonrpc":"2.0","method":"session/stop","params":{"sessionId":"s"}})", "",
            "sent:1 session/stop: no such request to an agent" },
        { "a request of the agent never answered", R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})", ASKED,
            "received:1 session/request_permission: never answered (id 7)" },
        { "right lines", R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})", ASKED, nullptr },
    };
    // One run over a file pair per case: the schema is compiled once.
    real::ScratchHome home;
    auto dir = home.path() / "recorded";
    fs::create_directories(dir);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto name = std::to_string(i + 1);
        write_file(dir / (name + ".sent"), std::string(cases[i].sent) + "\n");
        write_file(dir / (name + ".received"), *cases[i].received ? std::string(cases[i].received) + "\n" : std::string());
    }
    rt::proc::Options o;
    o.program = "node";
    o.args = { (real_dir() / "conform.mjs").string(), "acp", schema.string(), dir.string() };
    o.stdin_mode = rt::proc::Stdio::Null;
    auto ran = rt::block_on(rt::proc::output(o));
    ASSERT_TRUE(ran) << ran.error().chain();
    EXPECT_FALSE(ran->status.success()) << ran->out;
    std::vector<std::string> lines;
    std::istringstream report(ran->out);
    for (std::string line; std::getline(report, line);)
        lines.push_back(line);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The first fault of this case's files, as "1.sent:1 ..." names them.
        auto name = std::to_string(i + 1) + ".";
        std::string first;
        for (auto const& line : lines)
            if (first.empty() && line.starts_with(name))
                first = line.substr(name.size());
        EXPECT_EQ(first, cases[i].fault ? cases[i].fault : "") << ran->out << ran->err;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("checked " + std::to_string(std::size(cases)) + " lines, ")) << ran->out;
}
