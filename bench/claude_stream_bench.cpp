// A recorded Claude Code stream of 100,000 stdout lines, mostly text deltas,
// decoded and mapped as the output reader does (one thread: items/s is
// lines per second per core), then also ingested: emitted to a sink that
// drops it, tracked, logged into a scratch HOME, and a snapshot of a small
// git repository at each turn end, measured alone as well; and the lines
// with free-form values (a tool's input and result) decoded and mapped, and
// also logged; and a flood of stdout lines that are not JSON, read and
// recorded one per line as before and one per run as the reader does now.
#include "command/emit.h"
#include "events/event.h"
#include "base/ids.h"
#include "git/git.h"
#include "harness/claude_code/claude_code.h"
#include "harness/claude_code/mapper.h"
#include "harness/claude_code/parser.h"
#include "rt/async.h"
#include "rt/child.h"
#include "rt/runtime.h"
#include "session/agent_output.h"
#include "session/ingest.h"
#include "store/home.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tolk;
namespace cc = tolk::harness::claude_code;
namespace fs = std::filesystem;

namespace {

// Generates Claude Code output in memory from a fixed seed and pushes it through the parser and
// then the mapper, which yields an event or nothing for a line. The long stream is built once and
// shared by the decode and the ingest benchmarks, while the tool lines and the unreadable flood
// have their own input. Benchmarks that touch the disk hold a Scratch, which points HOME at a
// temporary directory and must live until their work is done. Coroutines are run to completion
// with block_on inside the timed loop, so a pass ends only when its last await has returned.
constexpr std::size_t STREAM_LINES = 100'000;

// The session id the lines carry; ingest logs under the live session's own id.
constexpr std::string_view AGENT_SESSION = "4f7c2a9e-1b3d-4e8f-9a6b-0c5d7e2f1a3b";

constexpr char const* WORDS[] = { "the", "test", "fails", "because", "index", "is", "rewritten", "before", "its",
    "lock", "is", "taken", "so", "I", "will", "move", "the", "rename", "after", "fsync", "and", "check",
    "store", "again", "with", "\\\"quoted\\\"", "caf\\u00e9", "\\n", "ninja", "ctest" };

struct Stream {
    std::vector<std::string> lines;
    // Sum of the line lengths without newlines, used for the bytes/s figure.
    std::size_t bytes = 0;
    // Turns begun, including one that the line limit cuts short.
    std::size_t turns = 0;
};

class StreamWriter {
public:
    Stream stream;

    bool full() const { return stream.lines.size() >= STREAM_LINES; }
    void line(std::string text)
    {
        // Lines past the limit are dropped here, so turn() can write a whole turn without
        // checking. A turn is 944 lines; with the init line, 105 turns fill 99,121, and the 106th
        // loses its last 65 lines, its result line among them.
        if (full())
            return;
        stream.bytes += text.size();
        stream.lines.push_back(std::move(text));
    }
    // The event is inserted unquoted, so it must be a complete JSON object.
    void frame(std::string const& event)
    {
        line(R"({"type":"stream_event","session_id":")" + std::string(AGENT_SESSION) + R"(","event":)" + event
            + R"(,"parent_tool_use_id":null,"uuid":"e5b1c0a2-7d4f-4a8e-b1c3-9f2e6d0a4b7c"})");
    }
    // A delta of one to four words, as the API sends them.
    std::string words()
    {
        std::string out;
        // The count is drawn once, in the initializer: a remainder of 2 gives three words, each
        // followed by a space.
        for (std::size_t n = 1 + rng() % 4; n > 0; --n) {
            out += WORDS[rng() % std::size(WORDS)];
            out += ' ';
        }
        return out;
    }
    std::string usage() const
    {
        return R"({"input_tokens":12,"output_tokens":480,"cache_read_input_tokens":31000,"cache_creation_input_tokens":900})";
    }
    // Writes the finished form of one content block. It takes the id used in the round's
    // message_start, so the whole message and the deltas before it belong together; the block must
    // be a complete JSON object, as it becomes the single element of the content array.
    void assistant(std::string const& id, std::string const& block)
    {
        line(R"({"type":"assistant","message":{"id":")" + id + R"(","type":"message","role":"assistant","model":"claude-opus-4-1","content":[)"
            + block + R"(],"stop_reason":null,"usage":)" + usage() + R"(},"parent_tool_use_id":null,"session_id":")"
            + std::string(AGENT_SESSION) + R"(","uuid":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})");
    }

    // Three rounds of streamed text and a tool call with its result, framed by a status line and a
    // result line. Text deltas are 840 of the 944 lines; the first round adds 24 lines of thinking
    // and the second adds a permission request and its cancellation.
    void turn()
    {
        ++stream.turns;
        line(R"({"type":"system","subtype":"status","status":"requesting","session_id":")" + std::string(AGENT_SESSION) + "\"}");
        for (int round = 0; round < 3; ++round) {
            // The turn and round numbers make the id unique within the stream: turn 3, round 1
            // gives msg_013x1.
            std::string id = "msg_01" + std::to_string(stream.turns) + "x" + std::to_string(round);
            frame(R"({"type":"message_start","message":{"id":")" + id + R"(","type":"message","role":"assistant","model":"claude-opus-4-1","content":[],"usage":)" + usage() + "}}");
            int index = 0;
            if (round == 0) {
                frame(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})");
                for (int i = 0; i < 20; ++i)
                    frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")" + words() + "\"}}");
                frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCkYIBxgCKkB0aGlzIGlzIGEgc2lnbmF0dXJl"}})");
                frame(R"({"type":"content_block_stop","index":0})");
                assistant(id, R"({"type":"thinking","thinking":"I should look at the lock.","signature":"EqQB"})");
                // Thinking took block 0, so in the first round the text is block 1 and the tool
                // call block 2; in the other rounds they are 0 and 1.
                index = 1;
            }
            auto at = std::to_string(index);
            frame(R"({"type":"content_block_start","index":)" + at + R"(,"content_block":{"type":"text","text":""}})");
            for (int i = 0; i < 280; ++i)
                frame(R"({"type":"content_block_delta","index":)" + at + R"(,"delta":{"type":"text_delta","text":")" + words() + "\"}}");
            frame(R"({"type":"content_block_stop","index":)" + at + "}");
            assistant(id, R"({"type":"text","text":"The test fails because the index is rewritten before its lock is taken."})");

            auto tool_at = std::to_string(index + 1);
            // The same id goes into the block start, the finished message, the permission request
            // and the tool result, which is how a result is tied to its call.
            std::string tool = "toolu_01" + std::to_string(stream.turns) + "y" + std::to_string(round);
            frame(R"({"type":"content_block_start","index":)" + tool_at + R"(,"content_block":{"type":"tool_use","id":")" + tool + R"(","name":"Bash","input":{}}})");
            for (int i = 0; i < 15; ++i)
                frame(R"({"type":"content_block_delta","index":)" + tool_at + R"(,"delta":{"type":"input_json_delta","partial_json":"{\"command\": \"ninja -C build"}})");
            frame(R"({"type":"content_block_stop","index":)" + tool_at + "}");
            assistant(id, R"({"type":"tool_use","id":")" + tool + R"(","name":"Bash","input":{"command":"ninja -C build && ctest --test-dir build -R store","description":"Build and run the store tests"}})");
            frame(R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":480}})");
            frame(R"({"type":"message_stop"})");
            if (round == 1) {
                line(R"({"type":"control_request","request_id":"req-)" + tool + R"(","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ninja -C build"},"tool_use_id":")"
                    + tool + R"(","permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ninja:*"}],"behavior":"allow","destination":"localSettings"}]}})");
                // Carries the request_id of the line just written, so it withdraws that request
                // before the tool's result appears.
                line(R"({"type":"control_cancel_request","request_id":"req-)" + tool + "\"}");
            }
            // In a raw literal \n stays two characters, a JSON escape, so the output's line breaks
            // do not split this stdout line in two.
            line(R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":")" + tool
                + R"(","type":"tool_result","content":"[1/12] Building CXX object src/store/CMakeFiles/tolk_store.dir/index.cpp.o\n100% tests passed, 0 tests failed out of 42\n","is_error":false}]},"parent_tool_use_id":null,"session_id":")"
                + std::string(AGENT_SESSION) + R"(","uuid":"1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e","timestamp":"2025-06-01T10:00:00.000Z","tool_use_result":{"stdout":"100% tests passed","stderr":"","interrupted":false,"isImage":false}})");
        }
        line(R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1750000000,"rateLimitType":"five_hour","isUsingOverage":false},"session_id":")" + std::string(AGENT_SESSION) + "\"}");
        // The line that ends a turn. It comes after all rounds, so a turn cut off by the limit has
        // none.
        line(R"({"type":"result","subtype":"success","is_error":false,"duration_ms":48211,"duration_api_ms":47000,"num_turns":4,"result":"Fixed: the rename now follows the fsync.","stop_reason":"end_turn","session_id":")"
            + std::string(AGENT_SESSION) + R"(","total_cost_usd":0.4821,"usage":)" + usage()
            + R"(,"modelUsage":{"claude-opus-4-1":{"inputTokens":12,"outputTokens":480,"cacheReadInputTokens":31000,"cacheCreationInputTokens":900,"webSearchRequests":0,"costUSD":0.4821,"contextWindow":200000,"maxOutputTokens":32000}},"permission_denials":[],"uuid":"2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"})");
    }

private:
    // Fixed seed: every run decodes the same text.
    std::minstd_rand rng { 20250601 };
};

// Built on the first call and kept until the program exits, so callers may hold the reference or
// pass its address to a coroutine. Call it before the timed loop, or the first pass would include
// generating the text.
Stream const& recorded_stream()
{
    static Stream const stream = [] {
        StreamWriter w;
        // Sent once, ahead of the first turn, and counted among the STREAM_LINES.
        w.line(R"({"type":"system","subtype":"init","cwd":"/home/dev/tolk","session_id":")" + std::string(AGENT_SESSION)
            + R"(","tools":["Task","Bash","Glob","Grep","Read","Edit","Write","WebFetch","TodoWrite"],"mcp_servers":[{"name":"github","status":"connected"}],"model":"claude-opus-4-1","permissionMode":"default","slash_commands":["compact","review"],"apiKeySource":"none","claude_code_version":"2.1.3","output_style":"default","agents":["general-purpose","Explore"],"skills":[],"plugins":[],"fast_mode_state":"off","uuid":"3d4e5f6a-7b8c-4d9e-0f1a-2b3c4d5e6f7a"})");
        while (!w.full())
            w.turn();
        // A member of a local is not moved implicitly; without std::move all the strings would be
        // copied.
        return std::move(w.stream);
    }();
    return stream;
}

void BM_DecodeAndMapClaudeStream(benchmark::State& state)
{
    auto const& stream = recorded_stream();
    std::size_t events = 0;
    for (auto _ : state) {
        // A new counter and mapper for each pass, so no state from the end of the stream carries
        // over to its beginning.
        auto seq = std::make_shared<std::atomic<std::uint64_t>>(0);
        cc::mapper::Mapper mapper(seq, std::make_shared<harness::PendingTable>());
        for (auto const& line : stream.lines) {
            auto parsed = cc::parser::parse_line(line);
            if (!parsed)
                throw std::runtime_error(parsed.error().chain());
            auto event = mapper.map(std::move(*parsed));
            if (!event)
                throw std::runtime_error(event.error().chain());
            // The outer result says whether mapping worked, the inner value whether the line
            // produced an event; a line without one is normal and not an error.
            events += *event ? 1 : 0;
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetItemsProcessed(state.iterations() * stream.lines.size());
    state.SetBytesProcessed(state.iterations() * stream.bytes);
    // The sum runs over all passes, so dividing by the iterations gives the events of a single
    // pass.
    state.counters["events"] = double(events) / double(state.iterations());
    state.counters["turns"] = double(stream.turns);
}
BENCHMARK(BM_DecodeAndMapClaudeStream)->Unit(benchmark::kMillisecond);

// The lines that carry free-form values: an edit's input and a command's
// result of about 4 KB, in the content and again in the structured result.
std::vector<std::string> tool_lines()
{
    // Quotes and line ends are already JSON escapes, because the text is pasted into two JSON
    // strings below. Sixty lines with three escapes each make unescaping a real part of the cost.
    std::string output;
    for (int i = 0; i < 60; ++i)
        output += "[" + std::to_string(i) + "/60] Building CXX object src/store/CMakeFiles/tolk_store.dir/\\\"index\\\".cpp.o\\n";
    std::string session = std::string(AGENT_SESSION);
    std::string usage = R"({"input_tokens":12,"output_tokens":480,"cache_read_input_tokens":31000,"cache_creation_input_tokens":900})";
    return {
        R"({"type":"assistant","message":{"id":"msg_01Edit","type":"message","role":"assistant","model":"claude-opus-4-1","content":[{"type":"tool_use","id":"toolu_01Edit","name":"Edit","input":{"file_path":"/home/dev/tolk/src/store/index.cpp","old_string":"    if (!lock)\n        return Fail(\"index is locked\");\n    rename(tmp, path);\n","new_string":"    if (!lock)\n        return Fail(\"index is locked\");\n    TRY(fsync_file(tmp));\n    rename(tmp, path);\n","replace_all":false}}],"stop_reason":null,"usage":)" + usage + R"(},"parent_tool_use_id":null,"session_id":")"
            + session + R"(","uuid":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})",
        R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01Bash","type":"tool_result","content":")" + output
            + R"(","is_error":false}]},"parent_tool_use_id":null,"session_id":")" + session
            + R"(","uuid":"1b2c3d4e-5f6a-4b7c-8d9e-0f1a2b3c4d5e","timestamp":"2025-06-01T10:00:00.000Z","tool_use_result":{"stdout":")" + output
            + R"(","stderr":"","interrupted":false,"isImage":false}})",
    };
}

void BM_DecodeAndMapClaudeToolLines(benchmark::State& state)
{
    // The benchmark argument selects whether events are also turned into log text, so the
    // difference between the two runs is the cost of that step.
    bool const logged = state.range(0) != 0;
    auto const lines = tool_lines();
    std::size_t bytes = 0;
    for (auto const& line : lines)
        bytes += line.size();
    auto seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    // One mapper serves all passes, unlike in the stream benchmark: with just two lines a pass,
    // building one each time would weigh on the result. Its sequence counter therefore keeps
    // rising, and the same tool ids come round again.
    cc::mapper::Mapper mapper(seq, std::make_shared<harness::PendingTable>());
    for (auto _ : state) {
        for (auto const& line : lines) {
            auto parsed = cc::parser::parse_line(line);
            if (!parsed) {
                state.SkipWithError(parsed.error().chain().c_str());
                // SkipWithError only marks the run as failed; the function has to leave the loop
                // itself.
                return;
            }
            auto event = mapper.map(std::move(*parsed));
            if (!event) {
                state.SkipWithError(event.error().chain().c_str());
                return;
            }
            // The first dereference opens the result and the second the optional event, so the
            // inner one is tested before it is used.
            if (logged && *event) {
                auto text = event_line(**event);
                benchmark::DoNotOptimize(text);
            }
            benchmark::DoNotOptimize(event);
        }
    }
    state.SetItemsProcessed(state.iterations() * lines.size());
    state.SetBytesProcessed(state.iterations() * bytes);
}
// 1: each event also written as its log line, as ingest does (and again for the page).
BENCHMARK(BM_DecodeAndMapClaudeToolLines)->ArgName("logged")->Arg(0)->Arg(1);

// A scratch HOME and a small git repository as the agent's directory.
struct Scratch {
    fs::path home;
    // Lies inside home, so removing home removes the repository too.
    fs::path work;

    Scratch()
    {
        rt::init_process();
        // Has to be a writable array: mkdtemp replaces the X characters in place with the name it
        // created.
        char tmpl[] = "/tmp/tolk-claude-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        home = tmpl;
        work = home / "repo";
        fs::create_directories(work);
        // Never added or committed, so it stays untracked and a snapshot has a file to pick up.
        std::ofstream(work / "README") << "bench\n";
        // The identity is given on the command line, so the commit does not depend on the user's
        // git configuration. The empty commit gives the repository a HEAD.
        std::string init = "git -C '" + work.string() + "' init -q && git -C '" + work.string()
            + "' -c user.name=b -c user.email=b@b commit -q --allow-empty -m init";
        if (std::system(init.c_str()) != 0)
            throw std::runtime_error("git init failed");
        ::setenv("HOME", home.c_str(), 1);
        // Must follow the setenv, so that the next lookup of the application directory sees the
        // scratch HOME.
        store::forget_home_app_dir_for_tests();
        // Events are accepted and dropped, so delivery to a window is not part of the measured
        // time.
        command::set_event_sink([](std::string_view, std::string const&) {});
    }
    ~Scratch()
    {
        command::set_event_sink({});
        // With an error code remove_all reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

// The context is taken by value so that it lives in the coroutine's frame across suspensions. The
// stream is only pointed to, so it must outlive the task.
rt::Task<void> ingest_stream(Stream const* stream, session::LiveSession context)
{
    // Numbers events from the session's own counter, the one that ingest is handed in the context.
    cc::mapper::Mapper mapper(context.seq, std::make_shared<harness::PendingTable>());
    for (auto const& line : stream->lines) {
        auto parsed = cc::parser::parse_line(line);
        if (!parsed)
            throw std::runtime_error(parsed.error().chain());
        auto event = mapper.map(std::move(*parsed));
        if (!event)
            throw std::runtime_error(event.error().chain());
        // Waits for each event to be ingested before the next line is parsed, so events go in
        // stream order and one at a time.
        if (*event)
            co_await session::ingest(std::move(**event), context);
    }
}

void BM_DecodeMapIngestClaudeStream(benchmark::State& state)
{
    // Declared before the loop so that it is destroyed after the last block_on has returned and
    // nothing is still writing into it.
    Scratch scratch;
    auto const& stream = recorded_stream();
    for (auto _ : state) {
        // A new session each time, so every pass appends to an empty log.
        session::LiveSession context {
            .harness = Harness(HarnessKind::ClaudeCode),
            .session_id = uuid_v7(),
            .work_dir = scratch.work,
            .status = std::make_shared<session::Locked<session::StatusTracker>>(),
            .queue = std::make_shared<session::Locked<std::vector<session::QueuedMessage>>>(),
            .seq = std::make_shared<std::atomic<std::uint64_t>>(0),
            .transport = session::transport::ClaudeCode { .input = std::make_shared<session::ClaudeStdin>() },
        };
        // The context is moved into the task, so the session's state goes away with it at the end
        // of the pass.
        rt::block_on(ingest_stream(&stream, std::move(context)));
    }
    state.SetItemsProcessed(state.iterations() * stream.lines.size());
    state.SetBytesProcessed(state.iterations() * stream.bytes);
    // Lets the time be set against the number of turns, since the snapshot cost follows turns and
    // not lines.
    state.counters["turns"] = double(stream.turns);
}
// Ingest's work runs on the I/O pool: wall time, not this thread's CPU time.
BENCHMARK(BM_DecodeMapIngestClaudeStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The turn-end snapshot alone (git add -A and write-tree on a scratch
// index), the part of ingest that grows with the turns, not the lines.
void BM_TurnEndSnapshot(benchmark::State& state)
{
    Scratch scratch;
    for (auto _ : state) {
        // The repository does not change between passes, so after the first one this measures a
        // snapshot of the same unchanged tree.
        auto tree = rt::block_on(git::snapshot_tree(scratch.work));
        if (!tree)
            throw std::runtime_error("no snapshot");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnEndSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// A flood of stdout lines that are not JSON (an agent's log text), read by
// the Claude Code reader from a real child's stdout and recorded as the
// application records them (~/.tolk/parse_failures.jsonl and stderr, here a
// file whose size is the "stderr_bytes" counter): items/s is lines per
// second, beside the parsed-line rate above. Arg 0 records every line, as
// the reader once did; arg 1 is the reader itself, one record per run.
constexpr std::size_t FLOOD_LINES = 50'000;

// Reads the file directly, without a child or a pipe, and waits for each record before reading the
// next line. The path is a reference, which holds because block_on finishes the task within the
// caller's statement.
rt::Task<void> record_each(fs::path const& file)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto parsed = cc::parser::parse_line(line);
        if (!parsed)
            co_await session::record_failure(Harness(HarnessKind::ClaudeCode), "bench", "parse",
                parsed.error().text(), line);
    }
}

// Runs the real reader against the output of cat, so the pipe and the process start are part of
// the time.
rt::Task<void> read_flood(fs::path const& file)
{
    rt::proc::Options options { .program = "cat", .args = { file.string() } };
    options.stdout_mode = rt::proc::Stdio::Pipe;
    auto child = rt::proc::spawn(options);
    if (!child)
        throw std::runtime_error(child.error().chain());
    // The stream is moved out of the child, so the reader is now its owner.
    rt::proc::LineReader lines(std::move(*child->take_stdout()));
    cc::mapper::Mapper mapper(std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<harness::PendingTable>());
    // Recording failures is the one hook that does real work; the rest drop their input or return
    // an empty success, so the time goes to reading and recording.
    cc::StdoutHooks hooks;
    hooks.session_id = "bench";
    hooks.ingest = [](AgentEvent) -> rt::Task<void> { co_return; };
    hooks.record_failure = [](std::string stage, std::string detail, std::string raw) {
        return session::record_failure(Harness(HarnessKind::ClaudeCode), "bench", std::move(stage), std::move(detail),
            std::move(raw));
    };
    hooks.write_line = [](json::Json) -> rt::Task<Result<void>> { co_return Ok {}; };
    hooks.background_tasks = []() -> rt::Task<std::vector<std::string>> { co_return std::vector<std::string> {}; };
    hooks.end_of_output = [](AgentEvent) -> rt::Task<void> { co_return; };
    auto read = co_await cc::read_stdout(lines, mapper, std::move(hooks));
    // Waits before looking at the read result, so the child is reaped whether or not reading
    // succeeded.
    co_await child->wait();
    if (!read)
        throw std::runtime_error(read.error().chain());
}

void BM_UnreadableClaudeLines(benchmark::State& state)
{
    Scratch scratch;
    auto file = scratch.home / "flood.txt";
    {
        // The inner block closes the file, which flushes it, before a reader opens it.
        std::ofstream out(file);
        for (std::size_t i = 0; i < FLOOD_LINES; ++i)
            out << "2026-12-19T16:00:00.000Z DEBUG [mcp] polling server status, attempt " << i << " of the flood\n";
    }
    auto err_file = scratch.home / "stderr.txt";
    // Keeps the real stderr so that it can be put back after the loop. The redirection works on
    // descriptor 2 and so covers the whole process, whichever thread writes.
    int saved = ::dup(2);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(err, 2);
    ::close(err);
    // User plus system time in microseconds: 1.25 s and 0.5 s give 1,750,000. RUSAGE_SELF covers
    // the threads of this process but not its children, so the CPU used by cat is left out.
    auto cpu = [] {
        rusage u {};
        ::getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    double cpu_start = cpu();
    for (auto _ : state) {
        if (state.range(0) == 0)
            rt::block_on(record_each(file));
        else
            rt::block_on(read_flood(file));
    }
    double cpu_used = cpu() - cpu_start;
    // Must come before stderr is restored, or text still buffered would miss the file and its byte
    // count.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    state.SetItemsProcessed(state.iterations() * FLOOD_LINES);
    struct stat st {};
    ::stat(err_file.c_str(), &st);
    // The whole process's CPU (every thread's), per line.
    state.counters["cpu_us_per_line"] = cpu_used / double(state.iterations() * FLOOD_LINES);
    // The file was truncated when opened and then grew through all passes, so its size is divided
    // by their number.
    state.counters["stderr_bytes_per_pass"] = double(st.st_size) / double(state.iterations());
}
// The records are appended on the blocking pool: wall time.
BENCHMARK(BM_UnreadableClaudeLines)->ArgName("one_record_per_run")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
