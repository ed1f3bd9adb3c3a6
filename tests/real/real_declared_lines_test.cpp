// Lines made from the pinned programs' own declarations (declared.mjs: every
// field path, every union member, each optional field left out, each
// nullable one null, each value mistyped) go the way the agent's stdout
// goes: a real child prints them, Tolk's line reader and reader loop read
// them. No line is lost or ends the reader; a line the declarations allow
// leaves no failure record; a turn's end ends the turn or is recorded. Hand-written
// samples once reached a third of Claude Code's field paths, and a refused
// start's result was dropped before the reader saw it.
#include "harness/claude_code/claude_code.h"
#include "harness/claude_code/parser.h"
#include "json/nlohmann.h"
#include "real_support.h"
#include "rt/child.h"
#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <fstream>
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

// Each line through a real child's stdout into Claude Code's reader loop.
// A stream's frames come after its message's start: one is printed before
// each, and not judged.
std::vector<Seen> through_claudes_reader(std::vector<Made> const& lines, fs::path const& dir)
{
    auto const start = J::parse(R"({"type":"stream_event","session_id":"s","uuid":"u","parent_tool_use_id":null,"event":{"type":"message_start","message":{"id":"msg_1"}}})");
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
