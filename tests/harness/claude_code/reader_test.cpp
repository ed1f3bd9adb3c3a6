/*
 * Runs the stdout reader against a real child process and checks what it hands to its hooks. Each
 * test names or writes a file of JSON lines, replay() pipes that file through cat into read_stdout
 * with a new mapper, and hooks that merely record fill a Run which the test then compares. Nothing
 * carries over between replays, but order inside a file matters, because the mapper and reader
 * keep state from one line to the next. A recurring theme is that a line which can't be read
 * leaves a failure record and the lines after it are still handled.
 */
#include "harness/claude_code/claude_code.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace tolk;
namespace fs = std::filesystem;

namespace {

// What one replay produced, a list per hook, in the order of the calls. The lists are separate, so
// they do not show how an event was ordered against a failure or a written line.
struct Run {
    std::vector<std::string> events;   // payload tags
    std::vector<std::string> failures; // stage|detail
    std::vector<std::string> written;
    std::vector<std::string> closing;
    std::vector<std::string> commands; // names of each pushed list, joined by " "
    std::vector<AgentEvent> full;      // every event, whole
    std::vector<std::string> resets;   // the conversation ids the agent moved to
    // The outcome of the read as a whole. Refused lines do not show here but in failures; a child
    // that could not be started does.
    Result<void> result;
};

// Replays `file` through a real child's stdout into the reader.
Run replay(std::string const& file, std::vector<std::string> tasks)
{
    Run run;
    // The counter, the pending table and the mapper are made anew for each replay and declared
    // outside the coroutine, so they outlive the read that uses them.
    auto seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto pending = std::make_shared<harness::PendingTable>();
    harness::claude_code::mapper::Mapper mapper(seq, pending);
    // A lambda's captures live in the closure and not in the coroutine frame, so body has to stay
    // alive until the task has finished. Keeping it as a named local until block_on returns
    // ensures that.
    auto body = [&]() -> rt::Task<Result<void>> {
        rt::proc::Options options { .program = "cat", .args = { file } };
        options.stdout_mode = rt::proc::Stdio::Pipe;
        auto child = rt::proc::spawn(options);
        if (!child)
            co_return child.error();
        // The pipe requested above is moved out of the child, so the line reader owns it from here
        // on.
        rt::proc::LineReader lines(std::move(*child->take_stdout()));
        harness::claude_code::StdoutHooks hooks;
        // Deliberately unlike the s1 to s4 used in the lines, so a test can tell the session's own
        // id from one copied out of the agent's output.
        hooks.session_id = "tolk-session";
        // The tag is taken before the event is moved away. Both lists grow together, so events[i]
        // is the tag of full[i].
        hooks.ingest = [&](AgentEvent e) -> rt::Task<void> {
            run.events.emplace_back(payload_tag(e.payload));
            run.full.push_back(std::move(e));
            co_return;
        };
        // Stage and detail are joined with a bar so that one string comparison covers both. The
        // third argument is dropped and no test looks at it.
        hooks.record_failure = [&](std::string stage, std::string detail, std::string) -> rt::Task<void> {
            run.failures.push_back(stage + "|" + detail);
            co_return;
        };
        // Takes what the reader wants to send back to the agent. It reports success without
        // sending anything, as cat would not read it.
        hooks.write_line = [&](json::Json line) -> rt::Task<Result<void>> {
            run.written.push_back(line.dump());
            co_return Ok {};
        };
        // Answers with the list the test passed in, standing for the background tasks still known
        // when the output ends. It decides whether a closing event follows.
        hooks.background_tasks = [&]() -> rt::Task<std::vector<std::string>> { co_return tasks; };
        hooks.conversation_reset = [&](std::string id) -> rt::Task<void> {
            run.resets.push_back(std::move(id));
            co_return;
        };
        // A plain callback, not a coroutine like the others. Each pushed list becomes one string,
        // so the size of commands is the number of pushes: a list of review and clear gives the
        // single entry "review clear".
        hooks.commands_changed = [&](std::vector<harness::claude_code::commands::SlashCommand> const& list) {
            std::string names;
            for (auto const& c : list)
                names += (names.empty() ? "" : " ") + c.name;
            run.commands.push_back(names);
        };
        // Kept apart from ingest so that tests can tell the event made at the end of output from
        // those made by lines. The payload is encoded whole, which lets a test compare its
        // contents and not just its tag.
        hooks.end_of_output = [&](AgentEvent e) -> rt::Task<void> {
            run.closing.push_back(e.sessionId + "|" + json::encode(e.payload));
            co_return;
        };
        auto r = co_await harness::claude_code::read_stdout(lines, mapper, std::move(hooks));
        // Waiting comes after the read: with the pipe still full and nobody draining it, cat could
        // block on its write and never exit. The value returned is the reader's, not the child's
        // exit.
        co_await child->wait();
        co_return r;
    };
    // Drives the coroutine to its end before run is returned, which the hooks need because they
    // hold references to run and to the parameters.
    run.result = rt::block_on(body());
    return run;
}

} // namespace

// Replays the recorded session twice, first with two background tasks left and then with none, to
// show that the closing event depends on them.
TEST(ClaudeReader, RecordsSkipsDeniesAndCloses)
{
    auto run = replay(tolk::test::source_dir() + "/tests/harness/claude_code/fixtures/session.jsonl", { "a", "b" });
    ASSERT_TRUE(run.result.has_value()) << run.result.error().chain();
    // m1 streamed "Hi" and its assistant line never came: kept at the turn's end.
    EXPECT_EQ(run.events, (std::vector<std::string> { "turn_started", "delta", "assistant_text", "turn_completed" }));
    // Four kinds of trouble, each recorded under its own stage, and none of them ends the read.
    // The parse detail gives the cause and position without quoting the line, unlike the parser's
    // own error text.
    EXPECT_EQ(run.failures, (std::vector<std::string> {
        "parse|Failed to parse: expected ident at line 1 column 2",
        "unknown_subtype|unmodeled system subtype",
        "unsupported_request|unanswerable",
        "map|assistant message carried no content block",
    }));
    // The request that can't be answered still gets a reply carrying its id q1, so the agent is
    // not left waiting. The comparison is on exact text and thus also fixes the order of the
    // members.
    ASSERT_EQ(run.written.size(), 1u);
    EXPECT_EQ(run.written[0], R"({"response":{"error":"This client cannot answer that request.","request_id":"q1","subtype":"error"},"type":"control_response"})");
    // Two tasks were still listed when the output ended, so one event with an empty list clears
    // them, under the session's own id. The second replay has no tasks to clear and closes with
    // nothing.
    EXPECT_EQ(run.closing, (std::vector<std::string> { R"(tolk-session|{"type":"background_tasks_changed","tasks":[]})" }));
    EXPECT_TRUE(replay(tolk::test::source_dir() + "/tests/harness/claude_code/fixtures/session.jsonl", {}).closing.empty());
}

// Bytes that are not UTF-8 once ended the reader: the rest of the output
// went unread and the turn never ended.
TEST(ClaudeReader, BytesThatAreNotUtf8EndNeitherTheReaderNorTheTurn)
{
    // The process id keeps test processes running side by side out of each other's files, and each
    // test has its own prefix as well.
    auto dir = fs::temp_directory_path() / ("tolk-harness-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto file = (dir / "bad.jsonl").string();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before cat opens it. The stray bytes sit in ordinary literals because a raw
    // string would keep \xff as four characters. One bad pair forms a line of its own; the other
    // bad byte is inside the text of a delta.
    std::ofstream(file)
        << R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s1","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default","claude_code_version":"2.1.0","agents":[],"fast_mode_state":"off"})" "\n"
        << "\xff\xfe\n"
        << R"({"type":"stream_event","session_id":"s1","event":{"type":"message_start","message":{"id":"m1"}}})" "\n"
        << R"({"type":"stream_event","session_id":"s1","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"caf)" "\xe9" R"("}}})" "\n"
        << R"({"type":"result","subtype":"success","is_error":false,"duration_ms":3,"result":"Hi","session_id":"s1","total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{}})" "\n";
    auto run = replay(file, { "a" });
    ASSERT_TRUE(run.result.has_value()) << run.result.error().chain();
    EXPECT_EQ(run.events, (std::vector<std::string> { "turn_started", "delta", "assistant_text", "turn_completed" }));
    // One failure, not two: the line made of stray bytes is no JSON value, but the delta with a
    // bad byte inside its string still reads and yields its event.
    EXPECT_EQ(run.failures, (std::vector<std::string> { "parse|Failed to parse: expected value at line 1 column 1" }));
    EXPECT_EQ(run.closing.size(), 1u);
    fs::remove_all(dir);
}

// A line naming a refused start whose "type" is not a string threw out of
// the reader: the rest of the output went unread and the turn never ended.
TEST(ClaudeReader, ARefusedStartsLineOfAnyShapeLeavesTheReaderReading)
{
    auto dir = fs::temp_directory_path() / ("tolk-harness-refused-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto file = (dir / "refused.jsonl").string();
    // The first two lines carry a startup failure reason but a number and an array as type. The
    // ordinary result after them shows whether reading went on.
    std::ofstream(file)
        << R"({"type":7,"subtype":"error_during_execution","startup_failure_reason":"config_file_invalid","errors":["x"]})" "\n"
        << R"({"type":["result"],"startup_failure_reason":"config_file_invalid"})" "\n"
        << R"({"type":"result","subtype":"success","is_error":false,"duration_ms":3,"result":"Hi","session_id":"s1","total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{}})" "\n";
    auto run = replay(file, {});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().chain();
    // Just the end of the turn: no init line came, so there is no turn_started, and the result's
    // own "Hi" does not become an assistant_text.
    EXPECT_EQ(run.events, (std::vector<std::string> { "turn_completed" }));
    // One record for each of the two malformed lines; their wording is left open.
    EXPECT_EQ(run.failures.size(), 2u);
    fs::remove_all(dir);
}

// Lines the agent's SDK defines: each reads without a failure record; the
// limits end the turn, the banners reach the user, a new command list
// replaces the cached one, an elicitation becomes questions.
TEST(ClaudeReader, TheSdksOtherLinesAreRead)
{
    auto dir = fs::temp_directory_path() / ("tolk-harness-sdk-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto file = (dir / "sdk.jsonl").string();
    // Two members without surrounding braces, ready to be pasted into a larger object.
    std::string usage = R"("usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{})";
    // Builds the result line of a turn stopped by a limit. stop_reason is null on purpose: the
    // reason checked further down can then come only from the subtype.
    auto limit = [&](char const* subtype) {
        return std::string(R"({"type":"result","subtype":")") + subtype
            + R"(","duration_ms":3,"duration_api_ms":2,"is_error":true,"num_turns":9,"stop_reason":null,"session_id":"s1","total_cost_usd":0.5,)"
            + usage + R"(,"permission_denials":[],"errors":["limit"],"uuid":"u"})";
    };
    std::ofstream(file)
        << R"({"type":"keep_alive"})" "\n"
        << R"({"type":"tool_use_summary","summary":"Read two files","preceding_tool_use_ids":["t1"],"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"auth_status","isAuthenticating":true,"output":["Opening the browser"],"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"auth_status","isAuthenticating":false,"output":[],"error":"token expired","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"informational","content":"Blocked by a hook: no pushes on Friday","level":"warning","prevent_continuation":true,"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"session_writes_lost","error_code":"ENOSPC","lost":["transcript"],"transcript_session_ids":["s1"],"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"model_refusal_fallback","trigger":"refusal","direction":"retry","original_model":"a","fallback_model":"b","request_id":null,"content":"Retried on b","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"model_refusal_no_fallback","original_model":"a","request_id":null,"content":"The model declined","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"commands_changed","commands":[{"name":"review","description":"Review","argumentHint":""},{"name":"clear","description":"Clear","argumentHint":""}],"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"control_request","request_id":"e1","request":{"subtype":"elicitation","mcp_server_name":"loop","message":"Who?","mode":"form","requested_schema":{"type":"object","properties":{"name":{"type":"string"}}},"property_order":["name"]}})" "\n"
        << limit("error_max_turns") << "\n"
        << limit("error_max_budget_usd") << "\n"
        << limit("error_max_structured_output_retries") << "\n";
    auto run = replay(file, {});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().chain();
    EXPECT_EQ(run.failures, std::vector<std::string> {});
    // The elicitation is a control request too, but nothing is written back for it: it turns into
    // a question for the user instead of the error reply that an unanswerable request gets.
    EXPECT_TRUE(run.written.empty());
    // Thirteen lines give nine events. The keep-alive, the tool summary and the sign-in still in
    // progress give none, and the command list goes to its own hook. The five errors come from the
    // failed sign-in, the hook's block, the lost writes and the two model refusals.
    EXPECT_EQ(run.events, (std::vector<std::string> { "error", "error", "error", "error", "error", "questions_asked",
                              "turn_completed", "turn_completed", "turn_completed" }));
    std::vector<std::string> notices;
    std::vector<std::string> reasons;
    for (auto const& e : run.full) {
        if (auto const* n = std::get_if<Error>(&e.payload)) {
            // Notices are shown to the user without ending the session, so none may be marked
            // fatal.
            EXPECT_FALSE(n->fatal);
            notices.push_back(n->message);
        }
        if (auto const* done = std::get_if<TurnCompleted>(&e.payload)) {
            EXPECT_EQ(done->status, TurnStatus::Error);
            // An absent reason becomes an empty string and shows up as a mismatch in the list
            // below, where reading it directly would be an error.
            reasons.push_back(done->stopReason.value_or(""));
        }
    }
    // Some notices are the line's content word for word, others are composed: error code ENOSPC is
    // put as the disk being full, and the sign-in error is placed after a fixed lead.
    EXPECT_EQ(notices, (std::vector<std::string> { "Claude Code could not sign in: token expired",
                           "Blocked by a hook: no pushes on Friday",
                           "Claude Code could not save this session's transcript (the disk is full): resuming it may miss part of the conversation.",
                           "Retried on b", "The model declined" }));
    EXPECT_EQ(reasons, (std::vector<std::string> { "error_max_turns", "error_max_budget_usd", "error_max_structured_output_retries" }));
    EXPECT_EQ(run.commands, std::vector<std::string> { "review clear" });
    fs::remove_all(dir);
}

// The SDK's other lines once rejected as unknown, each with a failure
// record: none is now; those with words for the user show them, an error
// result says why the turn failed, and a conversation reset is followed
// (the hook gets the id of the first init after it, once a turn ran
// there) and shown, while
// every event keeps the session's own id.
TEST(ClaudeReader, StateLinesResetsAndErrorResultsAreRead)
{
    auto dir = fs::temp_directory_path() / ("tolk-harness-state-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto file = (dir / "state.jsonl").string();
    std::string usage = R"("usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{})";
    // Builds a result line for a failed turn in conversation s4. The errors argument is a raw JSON
    // array, so a case can pass an empty one.
    auto failed = [&](char const* subtype, char const* errors) {
        return std::string(R"({"type":"result","subtype":")") + subtype
            + R"(","duration_ms":3,"duration_api_ms":2,"is_error":true,"num_turns":1,"stop_reason":null,"session_id":"s4","total_cost_usd":0,)"
            + usage + R"(,"permission_denials":[],"errors":)" + errors + R"(,"uuid":"u"})";
    };
    // The order from the first reset on is the point. After it, init s2 is followed by a result
    // with num_turns 0, which does not count, then by one with num_turns 1, which hands on s2; the
    // next such result adds nothing. The second reset leads to s3, but another reset arrives
    // before a turn ends there, so s3 is never handed on. After init s4 the first failed result
    // has num_turns 1 and counts as a turn. The new_conversation_id values never reach the hook.
    std::ofstream(file)
        << R"({"type":"prompt_suggestion","suggestion":"run the tests","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"active_goal","value":{"condition":"tests pass","iterations":2,"set_at":1,"tokens_at_start":5,"last_reason":"two tests still fail"},"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"active_goal","value":null,"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"local_command_output","content":"Total cost: $0.01","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"plugin_install","status":"started","name":"lint","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"plugin_install","status":"failed","name":"lint","error":"no such marketplace","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"files_persisted","files":[{"filename":"a.txt","file_id":"f1"}],"failed":[],"processed_at":"t","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"files_persisted","files":[],"failed":[{"filename":"b.txt","error":"quota"}],"processed_at":"t","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"mirror_error","error":"store unreachable","key":{"projectKey":"p","sessionId":"s1"},"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"hook_progress","hook_id":"h","hook_name":"fmt","hook_event":"PostToolUse","stdout":"","stderr":"","output":"","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"session_state_changed","state":"running","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"elicitation_complete","mcp_server_name":"loop","elicitation_id":"e1","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"control_request_progress","request_id":"r1","status":"api_retry","attempt":1,"max_retries":3,"retry_delay_ms":500,"error_status":null,"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"worker_shutting_down","reason":"deploy","uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"memory_recall","mode":"select","memories":[{"path":"m.md","scope":"personal"}],"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"conversation_reset","new_conversation_id":"6f1c9a62-0000-4000-8000-000000000002","uuid":"u","session_id":"s1","trigger":"clear"})" "\n"
        << R"({"type":"system","subtype":"background_tasks_changed","tasks":[],"uuid":"u","session_id":"s1"})" "\n"
        << R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s2","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default","claude_code_version":"2.1.353","agents":[],"fast_mode_state":"off"})" "\n"
        << R"({"type":"result","subtype":"success","is_error":false,"duration_ms":3,"num_turns":0,"result":"","session_id":"s2","total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{}})" "\n"
        << R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s2","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default","claude_code_version":"2.1.353","agents":[],"fast_mode_state":"off"})" "\n"
        << R"({"type":"result","subtype":"success","is_error":false,"duration_ms":3,"num_turns":1,"result":"","session_id":"s2","total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{}})" "\n"
        << R"({"type":"result","subtype":"success","is_error":false,"duration_ms":3,"num_turns":1,"result":"","session_id":"s2","total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{}})" "\n"
        << R"({"type":"conversation_reset","new_conversation_id":"6f1c9a62-0000-4000-8000-000000000003","uuid":"u","session_id":"s2","trigger":"plan_mode_exit"})" "\n"
        << R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s3","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default","claude_code_version":"2.1.353","agents":[],"fast_mode_state":"off"})" "\n"
        << R"({"type":"conversation_reset","new_conversation_id":"6f1c9a62-0000-4000-8000-000000000004","uuid":"u","session_id":"s3"})" "\n"
        << R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s4","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default","claude_code_version":"2.1.353","agents":[],"fast_mode_state":"off"})" "\n"
        << failed("error_during_execution", R"(["API Error: 500 overloaded","retry later"])") << "\n"
        << failed("error_max_turns", "[]") << "\n";
    auto run = replay(file, {});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().chain();
    EXPECT_EQ(run.failures, std::vector<std::string> {});
    // The conversation is the one the next init names, handed on once a
    // turn ran in it (not at the /clear's own empty result); s3 never ran one.
    EXPECT_EQ(run.resets, (std::vector<std::string> { "s2", "s4" }));
    std::vector<std::string> notices;
    // Turns that ended in an error, as reason and text. Not to be confused with run.failures,
    // which holds the lines the reader could not handle and must be empty here.
    std::vector<std::string> failures;
    for (auto const& e : run.full) {
        // The lines name s1 to s4 and the conversation changes along the way, yet none of those
        // ids may show up on an event.
        EXPECT_EQ(e.sessionId, "tolk-session");
        if (auto const* n = std::get_if<Error>(&e.payload)) {
            EXPECT_FALSE(n->fatal);
            notices.push_back(n->message);
        }
        // The status test leaves out the three successful results, which also arrive as completed
        // turns.
        if (auto const* done = std::get_if<TurnCompleted>(&e.payload); done && done->status == TurnStatus::Error) {
            failures.push_back(done->stopReason.value_or("") + ": " + done->finalText.value_or("(none)"));
        }
    }
    // Lines that report progress or success stay silent: the cleared goal, the plugin that
    // started, the files that were saved. Each of the three resets gives a notice, s3's included,
    // and its wording follows the trigger: plan_mode_exit mentions the plan, while clear and a
    // missing trigger share the general text.
    EXPECT_EQ(notices, (std::vector<std::string> { "Goal not met yet: two tests still fail", "Total cost: $0.01",
                           "Claude Code could not install the plugin lint: no such marketplace",
                           "Claude Code could not save a file:\nb.txt (quota)",
                           "Conversation cleared: Claude Code goes on without the earlier messages.",
                           "Conversation cleared as the plan was accepted: Claude Code goes on without the earlier messages.",
                           "Conversation cleared: Claude Code goes on without the earlier messages." }));
    // The listed errors are joined with a newline to form the final text. With an empty list the
    // text is made from the subtype instead, so the user still learns why the turn stopped.
    EXPECT_EQ(failures, (std::vector<std::string> { "error_during_execution: API Error: 500 overloaded\nretry later",
                            "error_max_turns: Claude Code stopped: the turn reached its limit of model turns." }));
    fs::remove_all(dir);
}
