/*
 * Tests for listing an agent CLI's slash commands, from the pure parsing steps up to a whole probe
 * of a child process. The parsing tests feed literal text through first_sentence, response_to, the
 * JSON decoder and supported, with no process involved. The probe tests run a fixture program in
 * place of the real CLI and pick its behaviour through FAKE_PROBE_MODE, which has to be set before
 * the probe starts. The last test races a probe against a pid file, then checks that giving up on
 * the probe also ends its child.
 */
#include "harness/claude_code/commands.h"

#include "rt/async.h"
#include "support/paths.h"

#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::harness::claude_code::commands;

namespace {

std::filesystem::path fake_claude()
{
    return std::filesystem::path(tolk::test::source_dir()) / "tests/fixtures/agents/claude";
}

// Blocks until the probe finishes. The mode stays in this process's environment afterwards, so
// each test that probes sets its own.
Result<std::vector<SlashCommand>> run_probe(char const* mode, std::filesystem::path program = fake_claude())
{
    ::setenv("FAKE_PROBE_MODE", mode, 1);
    auto cwd = std::filesystem::temp_directory_path().string();
    return rt::block_on(probe(program, cwd, std::nullopt));
}

// Reports through a pointer, so the flag must outlive this coroutine; race_until_file keeps it in
// its own frame.
rt::Task<void> probe_to_end(std::string cwd, bool* answered)
{
    auto r = co_await probe(fake_claude(), cwd, std::nullopt);
    *answered = r.has_value();
}

rt::Task<void> wait_for_file(std::filesystem::path file)
{
    // Polls for about 10 seconds at most (1000 waits of 10 ms), then returns without an error even
    // if the file never appeared.
    for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i)
        co_await rt::sleep(std::chrono::milliseconds(10));
    // A file can exist before its contents are written, so this leaves the writer time to put the
    // pid in it.
    co_await rt::sleep(std::chrono::milliseconds(50));
}

rt::Task<bool> race_until_file(std::string cwd, std::filesystem::path file)
{
    using namespace asio::experimental::awaitable_operators;
    bool answered = false;
    // The || operator finishes when one side completes and cancels the other, waiting for both to
    // end, so the pointer to answered stays valid throughout. If the file wins, the probe is
    // cancelled and answered remains false.
    co_await (probe_to_end(cwd, &answered) || wait_for_file(file));
    co_return answered;
}

} // namespace

TEST(ClaudeCommands, FirstSentence)
{
    struct Case {
        char const* text;
        char const* first;
    };
    // A sentence ends at a full stop followed by a space, not by a newline, tab or other
    // character. In "Use e.g. this" the first stop precedes "g" and is passed over; the second
    // precedes a space, giving "Use e.g.".
    constexpr Case CASES[] = {
        { "Runs the tests. Then reports.", "Runs the tests." },
        { "One sentence.", "One sentence." },
        { "Only stop.\nthen a line", "Only stop.\nthen a line" },
        { "Tab.\tafter", "Tab.\tafter" },
        { "Version 1.2 is out", "Version 1.2 is out" },
        { "Use e.g. this", "Use e.g." },
        { "", "" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_sentence(c.text), c.first);
    }
}

TEST(ClaudeCommands, ResponseToARequest)
{
    struct Case {
        char const* name;
        char const* line;
        bool answers;
        bool payload;
        char const* refused;
    };
    // Type and request id decide whether a line is an answer at all; subtype and body then decide
    // between payload and refusal. A JSON null body still yields a non-null payload pointer, while
    // a missing body is a refusal.
    constexpr Case CASES[] = {
        { "the answer", R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"commands":[]}}})", true, true, "" },
        { "null payload still an answer", R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":null}})", true, true, "" },
        { "another request", R"({"type":"control_response","response":{"subtype":"success","request_id":"r2","response":{}}})", false, false, "" },
        { "error answer", R"({"type":"control_response","response":{"subtype":"error","request_id":"r1","error":"x"}})", true, false, "x" },
        { "error without words", R"({"type":"control_response","response":{"subtype":"error","request_id":"r1","error":""}})", true, false, "it answered with an error and no words of why" },
        { "another subtype", R"({"type":"control_response","response":{"subtype":"later","request_id":"r1"}})", true, false, "it answered with an error and no words of why" },
        { "no payload", R"({"type":"control_response","response":{"subtype":"success","request_id":"r1"}})", true, false, "it answered without the reply's body" },
        { "other type", R"({"type":"system","response":{"subtype":"success","request_id":"r1","response":{}}})", false, false, "" },
        { "id not a string", R"({"type":"control_response","response":{"subtype":"error","request_id":1,"error":"x"}})", false, false, "" },
        { "not json", "control_response r1", false, false, "" },
        { "not an object", "[1]", false, false, "" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        auto answer = response_to(c.line, "r1");
        // Stops here on a mismatch; otherwise the answer is examined only when there is one.
        ASSERT_EQ(answer.has_value(), c.answers);
        if (answer) {
            EXPECT_EQ(answer->payload != nullptr, c.payload);
            EXPECT_EQ(answer->refused, c.refused);
        }
    }
}

TEST(ClaudeCommands, AnswerShapes)
{
    struct Case {
        char const* name;
        char const* payload;
        std::optional<std::size_t> commands; // none: the answer fails
    };
    // A missing commands key decodes to an empty list, but an explicit null, a repeated key or a
    // wrongly typed alias fails the whole decode. Zero and nullopt therefore mean different
    // outcomes.
    constexpr Case CASES[] = {
        { "no commands key", R"({"models":[]})", 0 },
        { "name only", R"({"commands":[{"name":"x"}]})", 1 },
        { "null description", R"({"commands":[{"name":"x","description":null}]})", std::nullopt },
        { "null commands", R"({"commands":null})", std::nullopt },
        { "commands twice", R"({"commands":[],"commands":[]})", std::nullopt },
        { "name twice", R"({"commands":[{"name":"x","name":"y"}]})", std::nullopt },
        { "aliases not strings", R"({"commands":[{"name":"x","aliases":[1]}]})", std::nullopt },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        auto read = json::decode<InitializeResponse>(c.payload);
        ASSERT_EQ(read.has_value(), c.commands.has_value()) << (read ? "" : read.error().text());
        if (read) {
            EXPECT_EQ(read->commands.size(), *c.commands);
        }
    }
    // Written back with all four keys, empty ones included.
    EXPECT_EQ(json::encode(SlashCommand { .name = "x" }), R"({"name":"x","description":"","argumentHint":"","aliases":[]})");
}

TEST(ClaudeCommands, SupportedDropsWhatTheAppHandles)
{
    // Matching is case-sensitive: "model" goes but "Model" stays. "__remote-workflow" is dropped,
    // while a single leading underscore or a trailing pair is kept. Of 15 entries 4 survive, in
    // their original order.
    std::vector<SlashCommand> listed { { .name = "clear" }, { .name = "compact" }, { .name = "rename" },
        { .name = "Model" }, { .name = "fast" }, { .name = "model" }, { .name = "__remote-workflow" },
        { .name = "heapdump" }, { .name = "color" }, { .name = "config" }, { .name = "doctor" }, { .name = "focus" },
        { .name = "agents" }, { .name = "_one" }, { .name = "review__" } };
    auto kept = supported(listed);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0].name, "compact");
    EXPECT_EQ(kept[1].name, "Model");
    EXPECT_EQ(kept[2].name, "_one");
    EXPECT_EQ(kept[3].name, "review__");
}

TEST(ClaudeCommands, ProbeReadsPastOtherLinesToItsAnswer)
{
    auto listed = run_probe("answer");
    ASSERT_TRUE(listed) << listed.error().chain();
    // The fake's default list: compact, clear (dropped), review.
    ASSERT_EQ(listed->size(), 2u);
    // The braces fill name, description, argument hint and aliases by position, so reordering the
    // struct's fields would change what is compared.
    EXPECT_EQ((*listed)[0], (SlashCommand { "compact", "Clear history but keep a summary.", "<instructions>", {} }));
    EXPECT_EQ((*listed)[1], (SlashCommand { "review", "", "", { "r" } }));
}

TEST(ClaudeCommands, ProbeFailures)
{
    struct Case {
        char const* mode;
        char const* message;
    };
    constexpr Case CASES[] = {
        { "silent", "the CLI closed without answering the initialize request" },
        { "error", "the CLI refused the initialize request" },
        { "odd", "the CLI's initialize reply had an unfamiliar shape" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.mode);
        auto listed = run_probe(c.mode);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().text(), c.message);
    }
    // Uses the mode that otherwise succeeds, so the failure comes from the program path alone.
    auto missing = run_probe("answer", "/nonexistent/claude");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "couldn't start claude to list its commands");
}

TEST(ClaudeCommands, AbandonedProbeKillsItsChild)
{
    // The process id in the name keeps test processes running at the same time from sharing a pid
    // file.
    auto dir = std::filesystem::temp_directory_path() / ("claude-probe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto pidfile = dir / "pid";
    ::setenv("FAKE_PROBE_MODE", "hang", 1);
    ::setenv("FAKE_PROBE_PIDFILE", pidfile.c_str(), 1);
    // The probe is abandoned once the fake has started and said who it is.
    auto answered = rt::block_on(race_until_file(dir.string(), pidfile));
    ::unsetenv("FAKE_PROBE_PIDFILE");
    EXPECT_FALSE(answered);
    std::ifstream in(pidfile);
    // Stays 0 if the file is missing or holds no number. The check below must come before kill,
    // because pid 0 addresses the caller's own process group and would look alive.
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        // Signal 0 delivers nothing and only tests whether the pid exists. A killed child that has
        // not been reaped still exists, so this waits for reaping too, for about 2 seconds (100
        // tries, 20 ms apart).
        gone = ::kill(pid, 0) != 0;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    std::filesystem::remove_all(dir);
}
