// Lines made from the pinned programs' own declarations (declared.mjs: every
// field path, every union member, each optional field left out, each
// nullable one null, each value mistyped) go the way the agent's stdout
// goes: a real child prints them, Tolk's line reader and reader loop read
// them. No line is lost or ends the reader; a line the declarations allow
// leaves no failure record; a turn's end ends the turn or is recorded. Hand-written
// samples once reached a third of Claude Code's field paths, and a refused
// start's result was dropped before the reader saw it.
#include "../session/ops_support.h"
#include "harness/claude_code/claude_code.h"
#include "harness/claude_code/commands.h"
#include "harness/claude_code/parser.h"
#include "harness/pi/client.h"
#include "rt/async.h"
#include "json/nlohmann.h"
#include "real_support.h"
#include "rt/child.h"
#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;
using real::real_dir;
namespace fs = std::filesystem;

namespace {

struct Made {
    std::string kind;
    std::string change;
    J line;
    bool valid() const { return !change.ends_with(" wrong"); }
};

std::vector<Made> declared(std::string const& agent)
{
    rt::proc::Options o;
    o.program = "node";
    o.args = { (real_dir() / "declared.mjs").string(), agent };
    o.stdin_mode = rt::proc::Stdio::Null;
    auto out = rt::block_on(rt::proc::output(o));
    if (!out) {
        ADD_FAILURE() << out.error().chain();
        return {};
    }
    EXPECT_TRUE(out->status.success()) << out->err;
    std::vector<Made> lines;
    std::istringstream text(out->out);
    for (std::string line; std::getline(text, line);) {
        auto m = J::parse(line);
        lines.push_back({ m["kind"], m["change"], m["line"] });
    }
    return lines;
}

// What the reader made of one line.
struct Seen {
    std::vector<std::string> events;
    std::vector<std::string> failures; // stage: detail
    std::vector<std::string> written;
    bool read = false;
};

// What a stream's frames follow.
constexpr char const* MESSAGE_START = R"({"type":"stream_event","session_id":"s","uuid":"u","parent_tool_use_id":null,"event":{"type":"message_start","message":{"id":"msg_1"}}})";

// Each line through a real child's stdout into Claude Code's reader loop.
// A stream's frames come after its message's start: one is printed before
// each, and not judged.
std::vector<Seen> through_claudes_reader(std::vector<Made> const& lines, fs::path const& dir)
{
    auto const start = J::parse(MESSAGE_START);
    std::vector<int> of; // printed line -> made line, or -1
    {
        std::ofstream file(dir / "lines.jsonl");
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].kind == "stream_event") {
                file << start.dump() << "\n";
                of.push_back(-1);
            }
            file << lines[i].line.dump() << "\n";
            of.push_back(static_cast<int>(i));
        }
    }
    std::vector<Seen> seen(lines.size());
    std::size_t printed = 0;
    auto at = [&]() -> Seen* {
        if (printed == 0 || printed > of.size() || of[printed - 1] < 0)
            return nullptr;
        return &seen[of[printed - 1]];
    };
    auto mark = [&] {
        ++printed;
        if (auto* s = at())
            s->read = true;
    };
    harness::claude_code::mapper::Mapper mapper(std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<harness::PendingTable>());
    auto body = [&]() -> rt::Task<Result<void>> {
        rt::proc::Options options { .program = "cat", .args = { (dir / "lines.jsonl").string() } };
        options.stdout_mode = rt::proc::Stdio::Pipe;
        options.stdin_mode = rt::proc::Stdio::Null;
        auto child = rt::proc::spawn(options);
        if (!child)
            co_return child.error();
        rt::proc::LineReader reader(std::move(*child->take_stdout()));
        harness::claude_code::StdoutHooks hooks;
        hooks.session_id = "tolk-session";
        hooks.line_read = mark;
        hooks.startup_failed = [&](std::string) { mark(); };
        hooks.ingest = [&](AgentEvent e) -> rt::Task<void> {
            if (auto* s = at())
                s->events.emplace_back(payload_tag(e.payload));
            co_return;
        };
        hooks.record_failure = [&](std::string stage, std::string detail, std::string) -> rt::Task<void> {
            if (auto* s = at())
                s->failures.push_back(stage + ": " + detail);
            co_return;
        };
        hooks.write_line = [&](json::Json line) -> rt::Task<Result<void>> {
            if (auto* s = at())
                s->written.push_back(line.dump());
            co_return Ok {};
        };
        hooks.background_tasks = []() -> rt::Task<std::vector<std::string>> { co_return std::vector<std::string> {}; };
        hooks.end_of_output = [](AgentEvent) -> rt::Task<void> { co_return; };
        auto r = co_await harness::claude_code::read_stdout(reader, mapper, std::move(hooks));
        co_await child->wait();
        co_return r;
    };
    auto ran = rt::block_on(body());
    EXPECT_TRUE(ran.has_value()) << ran.error().chain();
    EXPECT_EQ(printed, of.size()) << "the reader stopped before the end of the output";
    return seen;
}

// The faults, one a line, each (kind, change kind, fault) once with the
// first line that showed it.
std::string judged(std::vector<Made> const& lines, std::vector<Seen> const& seen, std::function<bool(Made const&)> const& ends_turn)
{
    std::map<std::string, std::string> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto const& m = lines[i];
        auto const& s = seen[i];
        std::string fault;
        // A request it cannot answer is refused in an answer, and recorded.
        bool refused = !s.written.empty() && s.failures.size() == 1 && s.failures.front().starts_with("unsupported_request");
        if (!s.read)
            fault = "never read";
        else if (m.valid() && !s.failures.empty() && !refused)
            fault = "recorded as " + s.failures.front();
        else if (ends_turn(m) && s.events.empty() && s.failures.empty())
            fault = "lost: a turn's end that ends nothing and is recorded nowhere";
        if (fault.empty())
            continue;
        found.try_emplace(m.kind + ", " + m.change + ": " + fault, m.line.dump().substr(0, 500));
    }
    std::string out;
    for (auto const& [fault, line] : found)
        out += fault + "\n    " + line + "\n";
    return out;
}

} // namespace

TEST(DeclaredLines, EveryLineClaudeCodeDeclaresIsReadThroughItsReaderLoop)
{
    if (!real::installed() || !fs::exists(real_dir() / "node_modules/@anthropic-ai/claude-agent-sdk"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    rt::init_process();
    real::ScratchHome home;
    auto lines = declared("claude");
    ASSERT_GT(lines.size(), 5000u);
    auto seen = through_claudes_reader(lines, home.path());
    // Whether a kind shows at all the kinds test judges; a result must,
    // but for a resume of a conversation claude no longer has: the launch
    // starts it anew.
    auto ends_turn = [](Made const& m) {
        return m.kind.starts_with("result") && m.line.value("startup_failure_reason", J()) != "resume_target_not_found";
    };
    EXPECT_EQ(judged(lines, seen, ends_turn), "");
}

namespace {

// Recorded with a reason, not lost: what the reader may record of a line
// the declarations allow.
struct Named {
    std::string_view stage;
    std::string_view why;
};
constexpr Named PI_RECORDED[] = {
    { "stray_response", "an answer with an id Tolk never gave: nobody waits for it (answers to Tolk's own requests are the next test's)" },
    { "unsupported_request", "an extension's request of a kind Tolk cannot show: recorded and cancelled" },
};

// A session of `harness` whose agent, the fake, prints the lines; `last`
// marks the record of the line it prints last.
struct DeclaredLinesInASession : OpsFixture {
    static constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000dec01";
    std::unique_ptr<Live> live;
    fs::path records() const
    {
        auto dir = home->path() / "records";
        fs::create_directories(dir);
        return dir;
    }
    void run(char const* harness, char const* model, std::vector<std::pair<std::string, std::string>> env, std::string const& last);
    std::string recorded_faults(std::vector<Made> const& lines, std::span<Named const> named);
    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }
};

} // namespace

namespace {

constexpr Named CLAUDE_RECORDED[] = {
    { "unsupported_request", "a control request Tolk cannot answer: refused in an answer, and recorded" },
};

} // namespace

// The faults of the lines `records` (parse_failures.jsonl) holds: a line the
// declarations allow recorded at a stage not `named`. Prints the stages.
std::string DeclaredLinesInASession::recorded_faults(std::vector<Made> const& lines, std::span<Named const> named)
{
    std::map<std::string, std::vector<std::size_t>> made; // compact text -> lines
    for (std::size_t i = 0; i < lines.size(); ++i)
        made[lines[i].line.dump()].push_back(i);
    std::map<std::string, std::string> faults;
    std::map<std::string, int> by_stage;
    for (auto const& text : text_lines(tolk() / "parse_failures.jsonl")) {
        auto failure = J::parse(text);
        auto raw = J::parse(failure["raw"].get<std::string>(), nullptr, false);
        auto found = made.find(raw.dump());
        if (found == made.end())
            continue;
        std::string stage = failure["stage"];
        ++by_stage[stage + (lines[found->second.front()].valid() ? "" : " (mistyped)")];
        bool listed = std::any_of(named.begin(), named.end(), [&](auto const& n) { return n.stage == stage; });
        for (auto i : found->second) {
            auto const& m = lines[i];
            if (m.valid() && !listed)
                faults.try_emplace(m.kind + ", " + m.change + ": recorded as " + stage + ": " + failure["detail"].get<std::string>(),
                    m.line.dump().substr(0, 500));
        }
    }
    std::cout << lines.size() << " lines, recorded:";
    for (auto const& [stage, count] : by_stage)
        std::cout << " " << stage << " " << count;
    std::cout << "\n";
    std::string out;
    for (auto const& [fault, line] : faults)
        out += fault + "\n    " + line + "\n";
    return out;
}

void DeclaredLinesInASession::run(char const* harness, char const* model, std::vector<std::pair<std::string, std::string>> env, std::string const& last)
{
    env.insert(env.end(), { { "HOME", home->path().string() }, { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
                              { "FAKE_RECORD_DIR", records().string() } });
    live = std::make_unique<Live>(std::move(env), records() / "stderr.txt");
    live->send("send_msg", { { "sessionId", SID }, { "prompt", "Say hello" }, { "attachmentPaths", J::array() },
                               { "harness", harness }, { "model", model }, { "effort", nullptr }, { "permissionMode", "manual" },
                               { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                               { "worktreeName", nullptr }, { "isNewSession", true } });
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    // The reader takes the lines in order: the last one's record says all were read.
    auto ended = [&] {
        for (auto const& line : text_lines(tolk() / "parse_failures.jsonl"))
            if (line.find(last) != std::string::npos)
                return true;
        return false;
    };
    // Longer than EVENT_WAIT: thousands of lines on a loaded machine.
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ended()) << "the reader never reached the last line";
}

TEST_F(DeclaredLinesInASession, EveryLinePiDeclaresIsReadThroughTheSessionsReader)
{
    if (!real::installed() || !fs::exists(real_dir() / "node_modules/@mariozechner/pi-coding-agent"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    auto lines = declared("pi");
    ASSERT_GT(lines.size(), 1000u);
    {
        std::ofstream file(records() / "lines.jsonl");
        for (auto const& m : lines)
            file << m.line.dump() << "\n";
    }
    run("pi", "", { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_RUN", "declared" }, { "FAKE_PI_LINES", (records() / "lines.jsonl").string() } },
        "declared-end");
    EXPECT_EQ(recorded_faults(lines, PI_RECORDED), "");
    live->finish();
}

TEST_F(DeclaredLinesInASession, EveryLineClaudeCodeDeclaresIsReadThroughTheSessionsReader)
{
    if (!real::installed() || !fs::exists(real_dir() / "node_modules/@anthropic-ai/claude-agent-sdk"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    auto lines = declared("claude");
    ASSERT_GT(lines.size(), 5000u);
    J init = { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
        { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } };
    J turn = J::array({ init });
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // claude reads its input while it writes: Tolk's answers to its
        // requests must not fill the pipe the fake, printing, leaves unread.
        if (i % 50 == 0)
            turn.push_back({ { "$ignore", { { "what", "none" }, { "for", 0.005 } } } });
        if (lines[i].kind == "stream_event")
            turn.push_back({ { "$raw", MESSAGE_START } });
        turn.push_back({ { "$raw", lines[i].line.dump() } });
    }
    // A subtype no declaration names: recorded, so its record marks the end.
    turn.push_back({ { "$raw", R"({"type":"system","subtype":"declared_end","session_id":"x"})" } });
    write_file(records() / "script.json", J { { "turns", J::array({ turn }) } }.dump());
    run("claude_code", "sonnet", { { "FAKE_CLAUDE_SCRIPT", (records() / "script.json").string() } }, "declared_end");
    EXPECT_EQ(recorded_faults(lines, CLAUDE_RECORDED), "");
    live->finish();
}

// Each answer pi declares for a command, with every field left out, null or
// mistyped, is taken by the client as the answer to the request it names
// (the id Tolk gave) or refused as one to no request; the request hears its
// data or pi's error, or goes on waiting for its real answer.
TEST(DeclaredLines, EveryAnswerPiDeclaresReachesTheRequestItAnswers)
{
    if (!real::installed() || !fs::exists(real_dir() / "node_modules/@mariozechner/pi-coding-agent"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    rt::init_process();
    std::vector<Made> answers;
    for (auto& m : declared("pi"))
        if (m.kind == "response")
            answers.push_back(std::move(m));
    ASSERT_GT(answers.size(), 100u);
    using Accepted = harness::pi::PiClient::Accepted;
    std::map<std::string, std::string> faults;
    std::size_t taken = 0;
    auto body = [&]() -> rt::Task<void> {
        rt::proc::Options options { .program = "cat" };
        options.stdin_mode = rt::proc::Stdio::Pipe;
        options.stdout_mode = rt::proc::Stdio::Null;
        auto child = rt::proc::spawn(options);
        if (!child) {
            ADD_FAILURE() << child.error().chain();
            co_return;
        }
        auto client = std::make_shared<harness::pi::PiClient>(std::move(*child->take_stdin()));
        int n = 0;
        for (auto const& m : answers) {
            auto line = m.line;
            std::string command = line.value("command", J()).is_string() ? line["command"].get<std::string>() : "get_state";
            bool names_it = m.valid() && line.contains("id") && line["id"].is_string();
            auto id = "d" + std::to_string(++n);
            if (names_it)
                line["id"] = id;
            auto heard = std::make_shared<std::optional<Result<json::Json>>>();
            rt::spawn([](std::shared_ptr<harness::pi::PiClient> client, std::string command,
                          std::shared_ptr<std::optional<Result<json::Json>>> heard) -> rt::Task<void> {
                heard->emplace(co_await client->request_within(command, std::nullopt, std::chrono::seconds(2)));
            }(client, command, heard),
                "declared answer");
            co_await rt::sleep(std::chrono::milliseconds(0));
            auto accepted = client->accept(line.dump());
            taken += accepted == Accepted::Received;
            // One that answered nothing leaves the request to its real answer.
            bool release = accepted != Accepted::Received;
            if (release)
                (void)client->accept(J { { "type", "response" }, { "id", id }, { "command", command }, { "success", true }, { "data", "released" } }.dump());
            while (!*heard)
                co_await rt::sleep(std::chrono::milliseconds(1));
            std::string fault;
            bool failed = line.contains("success") && line["success"] == false;
            if (names_it && accepted != Accepted::Received)
                fault = "an answer naming its request's id was not taken";
            else if (accepted == Accepted::Received && failed && (**heard).has_value())
                fault = "a refusal was heard as success";
            else if (accepted == Accepted::Received && !failed && !(**heard).has_value() && m.valid())
                fault = "a success was heard as " + (**heard).error().chain();
            else if (release && (!(**heard).has_value() || (**heard)->get() != "released"))
                fault = "an answer to no request took the request's place";
            else if (accepted == Accepted::NotJson)
                fault = "read as no JSON";
            if (!fault.empty())
                faults.try_emplace(m.change + ": " + fault, line.dump().substr(0, 400));
        }
        client->close();
        co_await child->wait();
    };
    rt::block_on(body());
    std::cout << answers.size() << " answers, " << taken << " taken as their request's\n";
    std::string out;
    for (auto const& [fault, line] : faults)
        out += fault + "\n    " + line + "\n";
    EXPECT_EQ(out, "");
}

namespace {

// A made answer to one of Tolk's control requests as claude prints it: a
// "control_response" under the id Tolk sent ("$ID"), unless the change is
// to its type or its id. Whether it answers that request at all.
std::pair<J, bool> control_answer(Made const& m, std::string const& id)
{
    auto line = m.line;
    if (!m.change.starts_with("type "))
        line["type"] = "control_response";
    auto answers = line["type"] == "control_response" && line["response"].is_object() && line["response"].contains("request_id")
        && line["response"]["request_id"].is_string();
    if (answers)
        line["response"]["request_id"] = id;
    // Words of claude's own, to find in what Tolk says of the refusal.
    if (answers && line["response"].value("error", J()).is_string())
        line["response"]["error"] = "claude cannot do that now";
    return { line, answers };
}

} // namespace

// Each answer Claude Code declares to the initialize request the
// slash-command probe sends, under the id the probe sent, reaches the probe:
// a success with its commands lists them; an error answer, or one the probe
// cannot read, fails the probe at once, in claude's words where it gives
// some; a line under another id or of another type is passed over for the
// real answer. None waits out the probe's time limit.
TEST(DeclaredLines, EveryAnswerClaudeCodeDeclaresToTheProbesInitializeReachesIt)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    rt::init_process();
    std::vector<Made> answers;
    for (auto& m : declared("claude-answers"))
        if (m.kind == "initialize")
            answers.push_back(std::move(m));
    ASSERT_GT(answers.size(), 50u);
    J const real_answer = { { "type", "control_response" },
        { "response", { { "subtype", "success" }, { "request_id", "$ID" }, { "response", { { "commands", { { { "name", "go" } } } } } } } } };
    ::setenv("FAKE_PROBE_MODE", "lines", 1);
    std::map<std::string, std::string> faults;
    std::map<std::string, int> outcomes;
    auto cwd = fs::temp_directory_path().string();
    for (auto const& m : answers) {
        auto [line, answers_it] = control_answer(m, "$ID");
        auto lines = J::array({ line });
        if (!answers_it)
            lines.push_back(real_answer);
        ::setenv("FAKE_PROBE_LINES", lines.dump().c_str(), 1);
        auto program = fs::path(source_dir()) / "tests/fixtures/agents/claude";
        auto probed = rt::block_on(rt::timeout(std::chrono::seconds(10), harness::claude_code::commands::probe(program, cwd, std::nullopt)));
        auto const& response = line["response"];
        bool success = answers_it && response.value("subtype", J()) == "success";
        bool listed = success && response.contains("response") && response["response"].is_object();
        std::string fault;
        if (!probed) {
            fault = "the probe waited out its limit";
            ++outcomes["waited out"];
        } else if (!*probed) {
            ++outcomes["failed"];
            auto said = probed->error().chain();
            if (!answers_it)
                fault = "a line that answers nothing failed the probe: " + said;
            else if (m.valid() && listed)
                fault = "a success the declarations allow failed the probe: " + said;
            else if (response.value("error", J()).is_string() && said.find("claude cannot do that now") == std::string::npos)
                fault = "the failure does not give claude's words: " + said;
        } else {
            ++outcomes["listed"];
            if (answers_it && !success)
                fault = "an error answer listed commands";
        }
        if (!fault.empty())
            faults.try_emplace(m.change + ": " + fault, line.dump().substr(0, 300));
    }
    ::unsetenv("FAKE_PROBE_MODE");
    ::unsetenv("FAKE_PROBE_LINES");
    for (auto const& [what, count] : outcomes)
        std::cout << "  initialize: " << what << ": " << count << "\n";
    std::string out;
    for (auto const& [fault, line] : faults)
        out += fault + "\n    " + line + "\n";
    EXPECT_EQ(out, "");
}

// Each answer Claude Code declares to the control requests a session sends
// (a model, permission mode or fast mode switched as a prompt asks, a stop,
// a background task stopped), printed under the id Tolk sent, goes through
// the session's reader loop and reaches the request it answers: a success
// is taken without a word, an error answer shows as the session's error in
// claude's words, and a line under another id or of another type answers
// nothing (the real answer after it is taken). None is recorded as a
// failure, and the session goes on.
TEST_F(DeclaredLinesInASession, EveryAnswerClaudeCodeDeclaresToASessionsRequestsReachesIt)
{
    if (!real::installed() || !fs::exists(real_dir() / "node_modules/@anthropic-ai/claude-agent-sdk"))
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    std::vector<Made> cases;
    for (auto& m : declared("claude-answers"))
        if (m.kind != "initialize")
            cases.push_back(std::move(m));
    ASSERT_GT(cases.size(), 40u);
    {
        std::ofstream file(records() / "control.jsonl");
        for (auto const& m : cases) {
            auto [line, answers_it] = control_answer(m, "${REQUEST_ID}");
            auto lines = J::array({ line });
            if (!answers_it)
                lines.push_back({ { "type", "control_response" },
                    { "response", { { "subtype", "success" }, { "request_id", "${REQUEST_ID}" }, { "response", J::object() } } } });
            file << J { { "subtype", m.kind }, { "lines", lines } }.dump() << "\n";
        }
    }
    // A stop needs a running turn: the turn of the prompt before each stop
    // waits for it, as a long answer would.
    J init = { { "type", "system" }, { "subtype", "init" }, { "cwd", repo.string() }, { "session_id", "${SESSION_ID}" },
        { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "opus" }, { "permissionMode", "default" },
        { "claude_code_version", "2.1.358" }, { "agents", J::array() }, { "fast_mode_state", "off" } };
    J text = { { "type", "assistant" }, { "session_id", "${SESSION_ID}" }, { "parent_tool_use_id", nullptr },
        { "message", { { "id", "m" }, { "model", "opus" }, { "role", "assistant" }, { "content", J::array({ { { "type", "text" }, { "text", "ok" } } }) } } } };
    J result = { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "duration_ms", 1 }, { "result", "ok" },
        { "num_turns", 1 }, { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 },
        { "usage", { { "input_tokens", 1 }, { "output_tokens", 1 } } }, { "modelUsage", J::object() } };
    J turns = J::array({ J::array({ init, text, result }) });
    for (auto const& m : cases)
        turns.push_back(m.kind == "interrupt" ? J::array({ init, { { "$await", "control_request:interrupt" } }, result }) : J::array({ init, text, result }));
    write_file(records() / "script.json", J { { "control_file", (records() / "control.jsonl").string() }, { "turns", turns } }.dump());
    live = std::make_unique<Live>(std::vector<std::pair<std::string, std::string>> { { "HOME", home->path().string() },
                                      { "PATH", agents_dir().string() + ":" + std::getenv("PATH") }, { "FAKE_RECORD_DIR", records().string() },
                                      { "FAKE_CLAUDE_SCRIPT", (records() / "script.json").string() } },
        records() / "stderr.txt");
    live->send("send_msg", { { "sessionId", SID }, { "prompt", "Say hello" }, { "attachmentPaths", J::array() },
                               { "harness", "claude_code" }, { "model", "opus" }, { "effort", nullptr }, { "permissionMode", "manual" },
                               { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                               { "worktreeName", nullptr }, { "isNewSession", true } });
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    auto events = [&](std::string const& type) {
        std::vector<J> out;
        for (auto const& l : live->lines())
            if (l.rfind("{\"event\":\"agent_event\"", 0) == 0) {
                auto e = J::parse(l)["payload"];
                if (e["sessionId"] == SID && e["payload"]["type"] == type)
                    out.push_back(e["payload"]);
            }
        return out;
    };
    wait_for([&] { return events("turn_completed").size() == 1; }, "the first turn");
    int sent = 1;
    // What the session runs with: each prompt switches one of them.
    std::string model = "opus", mode = "manual";
    bool fast = false;
    auto prompt = [&] {
        auto turns = events("turn_completed").size();
        live->send("send_msg", { { "sessionId", SID }, { "prompt", "Go on" }, { "attachmentPaths", J::array() },
                                   { "harness", "claude_code" }, { "model", model }, { "effort", nullptr }, { "permissionMode", mode },
                                   { "fast", fast }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                   { "worktreeName", nullptr }, { "isNewSession", false } });
        auto reply = live->reply(++sent);
        // Its turn ends after the answers to what it switched: claude reads its input in order.
        if (reply.contains("ok"))
            wait_for([&] { return events("turn_completed").size() > turns; }, "a turn");
        return reply;
    };
    std::map<std::string, std::string> faults;
    std::map<std::string, int> outcomes;
    std::map<std::string, std::string> const purposes = { { "set_model", "switch the model" },
        { "set_permission_mode", "switch the permission mode" }, { "apply_flag_settings", "switch fast mode" },
        { "interrupt", "stop the turn" }, { "stop_task", "stop the background task" } };
    for (auto const& m : cases) {
        auto [line, answers_it] = control_answer(m, "id");
        auto before = events("error").size();
        J reply;
        if (m.kind == "set_model") {
            model = model == "opus" ? "claude-opus-5" : "opus";
            reply = prompt();
        } else if (m.kind == "set_permission_mode") {
            mode = mode == "manual" ? "plan" : "manual";
            reply = prompt();
        } else if (m.kind == "apply_flag_settings") {
            fast = !fast;
            reply = prompt();
        } else if (m.kind == "interrupt") {
            // The prompt's turn runs until the stop; its end marks the answer read.
            auto turns = events("turn_completed").size();
            live->send("send_msg", { { "sessionId", SID }, { "prompt", "Go on" }, { "attachmentPaths", J::array() },
                                       { "harness", "claude_code" }, { "model", model }, { "effort", nullptr }, { "permissionMode", mode },
                                       { "fast", fast }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                       { "worktreeName", nullptr }, { "isNewSession", false } });
            reply = live->reply(++sent);
            live->send("interrupt_session", { { "sessionId", SID } });
            auto stopped = live->reply(++sent);
            if (!stopped.contains("ok"))
                reply = stopped;
            wait_for([&] { return events("turn_completed").size() > turns; }, "the stopped turn");
        } else {
            live->send("stop_task", { { "sessionId", SID }, { "taskId", "task-1" } });
            reply = live->reply(++sent);
            // The next case's prompt marks its answer read: the fake turn after it.
            (void)prompt();
        }
        auto where = m.kind + ", " + m.change + ": ";
        if (!reply.contains("ok")) {
            faults.try_emplace(where + "the request was refused: " + reply.dump(), line.dump().substr(0, 300));
            continue;
        }
        auto errors = events("error");
        std::vector<std::string> said;
        for (auto i = before; i < errors.size(); ++i)
            said.push_back(errors[i].value("message", ""));
        auto const& response = line["response"];
        bool refused = answers_it && response.value("subtype", J()) != "success";
        ++outcomes[m.kind + (refused ? ": shown as refused" : ": taken")];
        std::string fault;
        if (!refused && !said.empty())
            fault = "shown as an error: " + J(said).dump();
        else if (refused && said.size() != 1)
            fault = "an error answer shown " + std::to_string(said.size()) + " times: " + J(said).dump();
        else if (refused && said.front().find("Claude Code did not " + purposes.at(m.kind)) == std::string::npos)
            fault = "the error does not say what claude refused: " + said.front();
        else if (refused && response.value("error", J()).is_string() && said.front().find("claude cannot do that now") == std::string::npos)
            fault = "the error does not give claude's words: " + said.front();
        if (!fault.empty())
            faults.try_emplace(where + fault, line.dump().substr(0, 300));
    }
    live->finish();
    for (auto const& [what, count] : outcomes)
        std::cout << "  " << what << ": " << count << "\n";
    std::vector<Made> printed;
    for (auto const& m : cases)
        printed.push_back({ m.kind, m.change, control_answer(m, "").first });
    EXPECT_EQ(recorded_faults(printed, CLAUDE_RECORDED), "");
    std::string out;
    for (auto const& [fault, line] : faults)
        out += fault + "\n    " + line + "\n";
    EXPECT_EQ(out, "");
}
