#include "harness/claude_code/claude_code.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace tolk;
namespace fs = std::filesystem;

namespace {

struct Run {
    std::vector<std::string> events;   // payload tags
    std::vector<std::string> failures; // stage|detail
    std::vector<std::string> written;
    std::vector<std::string> closing;
    Result<void> result;
};

// Replays `file` through a real child's stdout into the reader.
Run replay(std::string const& file, std::vector<std::string> tasks)
{
    Run run;
    auto seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto pending = std::make_shared<harness::PendingTable>();
    harness::claude_code::mapper::Mapper mapper(seq, pending);
    auto body = [&]() -> rt::Task<Result<void>> {
        rt::proc::Options options { .program = "cat", .args = { file } };
        options.stdout_mode = rt::proc::Stdio::Pipe;
        auto child = rt::proc::spawn(options);
        if (!child)
            co_return child.error();
        rt::proc::LineReader lines(std::move(*child->take_stdout()));
        harness::claude_code::StdoutHooks hooks;
        hooks.session_id = "tolk-session";
        hooks.ingest = [&](AgentEvent e) -> rt::Task<void> {
            run.events.emplace_back(payload_tag(e.payload));
            co_return;
        };
        hooks.record_failure = [&](std::string stage, std::string detail, std::string) -> rt::Task<void> {
            run.failures.push_back(stage + "|" + detail);
            co_return;
        };
        hooks.write_line = [&](json::Json line) -> rt::Task<Result<void>> {
            run.written.push_back(line.dump());
            co_return Ok {};
        };
        hooks.background_tasks = [&]() -> rt::Task<std::vector<std::string>> { co_return tasks; };
        hooks.end_of_output = [&](AgentEvent e) -> rt::Task<void> {
            run.closing.push_back(e.sessionId + "|" + json::encode(e.payload));
            co_return;
        };
        auto r = co_await harness::claude_code::read_stdout(lines, mapper, std::move(hooks));
        co_await child->wait();
        co_return r;
    };
    run.result = rt::block_on(body());
    return run;
}

} // namespace

TEST(ClaudeReader, RecordsSkipsDeniesAndCloses)
{
    auto run = replay(tolk::test::source_dir() + "/tests/harness/claude_code/fixtures/session.jsonl", { "a", "b" });
    ASSERT_TRUE(run.result.has_value()) << run.result.error().chain();
    // m1 streamed "Hi" and its assistant line never came: kept at the turn's end.
    EXPECT_EQ(run.events, (std::vector<std::string> { "turn_started", "delta", "assistant_text", "turn_completed" }));
    EXPECT_EQ(run.failures, (std::vector<std::string> {
        "parse|Failed to parse: expected ident at line 1 column 2",
        "unknown_subtype|unmodeled system subtype",
        "unsupported_request|unanswerable",
        "map|assistant message carried no content block",
    }));
    ASSERT_EQ(run.written.size(), 1u);
    EXPECT_EQ(run.written[0], R"({"response":{"request_id":"q1","response":{"behavior":"deny","message":"This client cannot answer that request."},"subtype":"success"},"type":"control_response"})");
    EXPECT_EQ(run.closing, (std::vector<std::string> { R"(tolk-session|{"type":"background_tasks_changed","tasks":[]})" }));
    EXPECT_TRUE(replay(tolk::test::source_dir() + "/tests/harness/claude_code/fixtures/session.jsonl", {}).closing.empty());
}

// Bytes that are not UTF-8 once ended the reader: the rest of the output
// went unread and the turn never ended.
TEST(ClaudeReader, BytesThatAreNotUtf8EndNeitherTheReaderNorTheTurn)
{
    auto dir = fs::temp_directory_path() / ("tolk-harness-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto file = (dir / "bad.jsonl").string();
    std::ofstream(file)
        << R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s1","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default","claude_code_version":"2.1.0","agents":[],"fast_mode_state":"off"})" "\n"
        << "\xff\xfe\n"
        << R"({"type":"stream_event","session_id":"s1","event":{"type":"message_start","message":{"id":"m1"}}})" "\n"
        << R"({"type":"stream_event","session_id":"s1","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"caf)" "\xe9" R"("}}})" "\n"
        << R"({"type":"result","subtype":"success","is_error":false,"duration_ms":3,"result":"Hi","session_id":"s1","total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{}})" "\n";
    auto run = replay(file, { "a" });
    ASSERT_TRUE(run.result.has_value()) << run.result.error().chain();
    EXPECT_EQ(run.events, (std::vector<std::string> { "turn_started", "delta", "assistant_text", "turn_completed" }));
    EXPECT_EQ(run.failures, (std::vector<std::string> { "parse|Failed to parse: expected value at line 1 column 1" }));
    EXPECT_EQ(run.closing.size(), 1u);
    fs::remove_all(dir);
}
