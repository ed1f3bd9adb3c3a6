// A line with a repeated key and a number beyond a double's range in the
// middle of a turn, for every agent: what can be read of it is read (the
// last of the repeated keys), the oddities are recorded, and the turn goes
// on. The strict reader once refused such a line whole: its text was
// missing from the conversation and only parse_failures.jsonl had it.
#include "live_invoke.h"
#include "ops_support.h"

#include "harness/acp/updates.h"
#include "harness/claude_code/parser.h"
#include "harness/codex/parser.h"
#include "harness/pi/parser.h"
#include "json/value.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

// One session id serves every test on this fixture: it goes out in `send_msg`, `log_of` finds the
// session's log by it, and the recorded failures are checked against it. Since the agents of one
// test share it, the turn counts hold only if each agent starts with no log left from the one
// before.
constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000dd01";

// Each odd line is kept as text because a `J` value can't carry it: an object holds a key once,
// and 1e999 has no finite double. "Wrong" comes before "Hello" under the same key, so text that
// reads "Hello" shows that the last one won, and "Wrong" also marks the line in the failure
// records.
std::string const CLAUDE_LINE = R"({"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m1","model":"sonnet",)"
                                R"("role":"assistant","content":[{"type":"text","text":"Wrong","text":"Hello"}],"weight":1e999}})";
std::string const CODEX_LINE = R"({"method":"item/completed","params":{"threadId":"${THREAD_ID}","item":{"type":"agentMessage",)"
                               R"("id":"msg-1","text":"Wrong","text":"Hello","weight":1e999}}})";
// Here the repeated key is `delta`, not `text`, which is why each case names its own key for the
// expected record.
std::string const PI_LINE = R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,)"
                            R"("delta":"Wrong","delta":"Hello"},"weight":1e999})";
std::string const ACP_LINE = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"${SESSION_ID}","update":)"
                             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Wrong","text":"Hello"}},"weight":1e999}})";

// One turn of three steps under "default": the init message, the odd line, then a clean success
// result that ends the turn. The odd line travels as a string under `$raw`, while the other steps
// are ordinary JSON objects. The flood test relies on the init message being the first step.
J claude_script()
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "$raw", CLAUDE_LINE } },
        { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "duration_ms", 1 }, { "result", "Hello" },
            { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 },
            { "usage", { { "input_tokens", 1 }, { "output_tokens", 1 }, { "cache_read_input_tokens", 0 }, { "cache_creation_input_tokens", 0 } } },
            { "modelUsage", J::object() } },
    });
    return { { "default", turn } };
}

// Same shape as the Claude script: a start, the odd line under `$raw`, and a completion. The
// completion carries the turn's end, so the odd line can be judged apart from whether the turn
// finishes.
J codex_script()
{
    J turn = J::array({
        { { "method", "turn/started" }, { "params", { { "threadId", "${THREAD_ID}" }, { "turn", { { "id", "${TURN_ID}" } } } } } },
        { { "$raw", CODEX_LINE } },
        { { "method", "turn/completed" },
            { "params", { { "threadId", "${THREAD_ID}" }, { "turn", { { "id", "${TURN_ID}" }, { "status", "completed" } } } } } },
    });
    return { { "default", turn } };
}

// Here "turns" is an array of turns, each an array of steps, so the steps sit at `["turns"][0]`.
// `J::array({ turn })` keeps the turn as one element inside the outer array. The odd line goes
// under `bytes`, and the closing step gives the stop reason.
J acp_script()
{
    J turn = J::array({ { { "bytes", ACP_LINE } }, { { "end", { { "stopReason", "end_turn" } } } } });
    return { { "turns", J::array({ turn }) } };
}

struct OddLines : OpsFixture {
    std::unique_ptr<Live> live;

    // One agent's run. `script` is written to disk by `start`, `env` adds to the variables `start`
    // sets, and `harness` and `model` go into the request. Tests without a repeated key leave
    // `duplicate` empty, as only the first test reads it.
    struct Case {
        char const* harness;
        char const* model;
        J script;
        std::vector<std::pair<std::string, std::string>> env;
        std::string duplicate; // the repeated key
    };

    // Writes the case's script and starts a driver on it. The fixture's SetUp must have run, since
    // `home` is used at once, and the script must be on disk before `Live` is made, because its
    // constructor starts the process.
    void start(Case const& c)
    {
        auto records = home->path() / "records";
        fs::create_directories(records);
        write_file(records / "script.json", c.script.dump());
        // The agents' directory comes first in PATH, so its programs are found ahead of installed
        // ones of the same name. The three script variables name the same file, since a case runs
        // one agent and so has one script.
        std::vector<std::pair<std::string, std::string>> env = {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
            { "FAKE_CODEX_SCRIPT", (records / "script.json").string() },
            { "FAKE_ACP_SCRIPT", (records / "script.json").string() },
        };
        // The case's own variables go last: `Live` sets them in order and overwrites, so a case
        // can replace one of the defaults above.
        env.insert(env.end(), c.env.begin(), c.env.end());
        live = std::make_unique<Live>(std::move(env), records / "stderr.txt");
    }

    // Counts the `turn_completed` events in the session's log as it stands now, each comparison
    // adding 0 or 1. It is made for polling: `text_lines` leaves out a last line still being
    // written, so the JSON parse doesn't meet half an event.
    std::size_t logged_turn_ends() const
    {
        std::size_t n = 0;
        for (auto const& line : text_lines(log_of(SID)))
            n += J::parse(line)["payload"]["type"] == "turn_completed";
        return n;
    }

    // The driver goes first: destroying `Live` closes its input, joins the reader and waits for
    // the process to exit, so it no longer runs when the fixture is taken down. This also covers a
    // test that left early on a failed ASSERT; with no driver started the reset does nothing.
    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }
};

} // namespace

TEST_F(OddLines, ALineWithARepeatedKeyOrAHugeNumberIsReadAsFarAsItCanBeForEveryAgent)
{
    // Pi gets an empty script, since its turn is chosen by the two FAKE_PI variables instead. The
    // last two cases share one script, as both are driven by the ACP lines.
    Case const cases[] = {
        { "claude_code", "sonnet", claude_script(), {}, "text" },
        { "codex", "gpt-6-sol", codex_script(), {}, "text" },
        { "pi", "", J::object(), { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_RUN", "odd" } }, "delta" },
        { "fx", "", acp_script(), {}, "text" },
        { "grok", "", acp_script(), {}, "text" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.harness);
        // SetUp and TearDown are called by hand around each agent, so that the log and the failure
        // file read below belong to this agent alone. A new `Live` also numbers its requests from
        // 1 again, which is why `reply(1)` fits each round.
        SetUp();
        start(c);
        live->send("send_msg", { { "sessionId", SID }, { "prompt", "Say hello" }, { "attachmentPaths", J::array() },
                                   { "harness", c.harness }, { "model", c.model }, { "effort", nullptr }, { "permissionMode", "manual" },
                                   { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                   { "worktreeName", nullptr }, { "isNewSession", true } });
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        // The count is compared for equality, so a turn logged as ended twice before a poll would
        // also fail here, by timing out. After that `finish` waits for the driver to exit, so the
        // files read below are no longer being written by it.
        wait_for([&] { return logged_turn_ends() == 1; }, "the turn's end");
        live->finish();

        // Joins the text of all assistant events, so the check doesn't depend on how many pieces
        // the agent's text came in. A "Wrong" let through anywhere would show as extra text.
        std::string text;
        for (auto const& line : text_lines(log_of(SID)))
            if (auto e = J::parse(line); e["payload"]["type"] == "assistant_text")
                text += e["payload"]["text"].get<std::string>();
        EXPECT_EQ(text, "Hello");
        std::vector<std::string> recorded;
        for (auto const& line : text_lines(tolk() / "parse_failures.jsonl")) {
            auto failure = J::parse(line);
            // Only the odd line: the fakes' other lines are not this test's.
            if (failure["raw"].get<std::string>().find("\"Wrong\"") == std::string::npos)
                continue;
            EXPECT_EQ(failure["sessionId"], SID);
            recorded.push_back(failure["stage"].get<std::string>() + ": " + failure["detail"].get<std::string>());
        }
        // Sorted so that the order in which the two oddities were noted doesn't matter; the
        // expected list is in sorted order too, "duplicate" before "number". Comparing whole lists
        // also fails on a third record for the same line.
        std::sort(recorded.begin(), recorded.end());
        EXPECT_EQ(recorded, (std::vector<std::string> { "oddity: duplicate field `" + c.duplicate + "`, the last one read",
                                "oddity: number out of range, kept as its text: 1e999" }));
        TearDown();
    }
}

namespace {

// `line` with the number after `"key":` replaced by `odd`.
std::string with_number(std::string line, std::string const& key, std::string const& odd)
{
    // The search includes both quotes and the colon, so `input_tokens` doesn't match inside
    // `cache_read_input_tokens`. Only the first match is changed; a key that is absent throws, so
    // a misspelt key can't pass as a line read without trouble.
    auto at = line.find("\"" + key + "\":");
    if (at == std::string::npos)
        throw std::runtime_error("no " + key + " in " + line);
    // Steps over the key, its two quotes and the colon. For `"num_turns":12,` that is 9 + 3 = 12
    // characters, which lands on the 1 of 12; the number then ends at the comma. There must be no
    // space after the colon, or nothing would be replaced and `odd` would be put in front of the
    // old number.
    at += key.size() + 3;
    auto end = line.find_first_not_of("-0123456789.eE+", at);
    return line.replace(at, end - at, odd);
}

// The numbers within a sample line differ from one another, so a value that lands in the wrong
// field can be told from the right one. Claude's and Pi's samples are whole lines; the Codex and
// ACP ones hold only the part their readers take, without the method or the envelope.
constexpr char const* CLAUDE_RESULT = R"({"type":"result","subtype":"success","is_error":false,"duration_ms":11,)"
    R"("result":"Done","session_id":"s","total_cost_usd":0.5,"num_turns":12,)"
    R"("usage":{"input_tokens":13,"output_tokens":14,"cache_read_input_tokens":15,"cache_creation_input_tokens":16},"modelUsage":{}})";
constexpr char const* CLAUDE_ERROR_RESULT = R"({"type":"result","subtype":"error_during_execution","is_error":true,)"
    R"("duration_ms":11,"session_id":"s","total_cost_usd":0.5,"errors":["Done"],)"
    R"("usage":{"input_tokens":13,"output_tokens":14,"cache_read_input_tokens":15,"cache_creation_input_tokens":16},"modelUsage":{}})";
constexpr char const* CLAUDE_ASSISTANT = R"({"type":"assistant","session_id":"s","parent_tool_use_id":null,)"
    R"("message":{"id":"m1","model":"sonnet","role":"assistant","content":[{"type":"text","text":"Done"}],)"
    R"("usage":{"input_tokens":13,"output_tokens":14,"cache_read_input_tokens":15,"cache_creation_input_tokens":16}}})";
constexpr char const* CODEX_TURN = R"({"threadId":"t","turn":{"id":"Done","status":"completed","durationMs":11}})";
constexpr char const* CODEX_USAGE = R"({"threadId":"Done","tokenUsage":{"total":{"totalTokens":13,"inputTokens":14,)"
    R"("cachedInputTokens":15,"outputTokens":16,"reasoningOutputTokens":17},"modelContextWindow":18}})";
// `exitCode` is the one signed field among the samples, so -5 fits it and is not odd there.
constexpr char const* CODEX_COMMAND = R"({"threadId":"t","item":{"type":"commandExecution","id":"c1","command":"Done",)"
    R"("cwd":"/w","status":"completed","exitCode":19,"durationMs":11}})";
constexpr char const* PI_MESSAGE_END = R"({"type":"message_end","message":{"role":"assistant",)"
    R"("content":[{"type":"text","text":"Done"}],"usage":{"input":13,"output":14,"cacheRead":15,"cacheWrite":16,)"
    R"("reasoning":17,"totalTokens":18}}})";
constexpr char const* ACP_USAGE = R"({"sessionId":"Done","update":{"sessionUpdate":"usage_update","used":13,"size":14}})";
constexpr char const* ACP_ANSWER = R"({"stopReason":"end_turn","usage":{"inputTokens":13,"outputTokens":14,)"
    R"("cacheReadTokens":15,"cacheWriteTokens":16,"reasoningTokens":17,"thoughtTokens":18,"totalTokens":19}})";

// Reads `line` as its agent's reader does; true when read.
using Read = std::function<bool(std::string const& line)>;

// The parser's result is turned into a plain bool: these wrappers tell only whether the line was
// read. What the fields then hold is checked in the test of the nearest values.
bool read_claude(std::string const& line) { return bool(tolk::harness::claude_code::parser::parse_line(line)); }
// Codex's parser needs the method beside the params, so this returns a reader bound to one method.
// It is captured by value, as the returned function outlives this call. Text that isn't JSON gives
// false before the parser is reached.
Read read_codex(std::string method)
{
    return [method](std::string const& params) {
        auto json = tolk::json::Json::parse(params);
        return json && bool(tolk::harness::codex::parser::parse_notification(method, std::move(*json)));
    };
}
bool read_pi(std::string const& line) { return bool(tolk::harness::pi::parser::parse_line(line)); }
bool read_acp_update(std::string const& params)
{
    auto json = tolk::json::Json::parse(params);
    return json && bool(tolk::harness::acp::read_update(*json));
}
// The answer to a prompt is read whatever its usage holds: the turn ends
// with its stop reason.
bool read_acp_answer(std::string const& result)
{
    auto json = tolk::json::Json::parse(result);
    return json && tolk::harness::acp::read_prompt_response(*json).stopReason == "end_turn";
}

} // namespace

// Every typed number of the lines that end a turn or carry its usage, for
// each agent's reader, holding a number its type cannot: it is read (the
// nearest value the type holds), noted once, and the line kept. The strict
// reading refused the whole line, and a result line left its turn open.
TEST(OddNumbers, ANumberATypedFieldCannotHoldIsReadLenientlyByEveryAgentsReader)
{
    struct Line {
        char const* name;
        std::string text;
        Read read;
        std::vector<std::string> keys;
    };
    // Each entry lists the numeric keys that will be swapped one at a time. A key must appear in
    // its text, since `with_number` throws otherwise, and a key added here changes the total
    // checked at the end.
    std::vector<Line> const lines = {
        { "claude result", CLAUDE_RESULT, read_claude,
            { "duration_ms", "total_cost_usd", "num_turns", "input_tokens", "output_tokens", "cache_read_input_tokens",
                "cache_creation_input_tokens" } },
        { "claude error result", CLAUDE_ERROR_RESULT, read_claude,
            { "duration_ms", "total_cost_usd", "input_tokens", "output_tokens", "cache_read_input_tokens",
                "cache_creation_input_tokens" } },
        { "claude assistant", CLAUDE_ASSISTANT, read_claude,
            { "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens" } },
        { "codex turn/completed", CODEX_TURN, read_codex("turn/completed"), { "durationMs" } },
        { "codex token usage", CODEX_USAGE, read_codex("thread/tokenUsage/updated"),
            { "totalTokens", "inputTokens", "cachedInputTokens", "outputTokens", "reasoningOutputTokens", "modelContextWindow" } },
        { "codex command", CODEX_COMMAND, read_codex("item/completed"), { "exitCode", "durationMs" } },
        { "pi message_end", PI_MESSAGE_END, read_pi, { "input", "output", "cacheRead", "cacheWrite", "reasoning", "totalTokens" } },
        { "acp usage_update", ACP_USAGE, read_acp_update, { "used", "size" } },
        { "acp prompt answer", ACP_ANSWER, read_acp_answer,
            { "inputTokens", "outputTokens", "cacheReadTokens", "cacheWriteTokens", "reasoningTokens", "thoughtTokens",
                "totalTokens" } },
    };
    // 2^70, beyond 64 bits; 1e400 and -1e999 beyond a double, kept as text.
    std::vector<std::string> const odd = { "1e400", "1180591620717411303424", "-5", "1234.5", "1e999", "-1e999", "4.2e1" };
    std::size_t cases = 0;
    for (auto const& line : lines) {
        // The untouched line must be read first, outside the lenient scope. That way a failure
        // further down comes from the number put in and not from a sample the parser no longer
        // takes.
        ASSERT_TRUE(line.read(line.text)) << line.name;
        for (auto const& key : line.keys) {
            for (auto const& number : odd) {
                SCOPED_TRACE(std::string(line.name) + ": " + key + " = " + number);
                auto text = with_number(line.text, key, number);
                std::vector<std::string> oddities;
                // Runs the reader in the lenient scope and collects what it notes. The list is new
                // for each number, so its size counts this one reading only.
                bool read = tolk::json::leniently(oddities, line.read, text);
                EXPECT_TRUE(read);
                // The cost is a double: only a number beyond a double is odd there.
                bool a_double = key == "total_cost_usd";
                // These three are odd for every type, the cost included. The other four fit a
                // double, so they leave no note under `total_cost_usd`; under an integer key even
                // 4.2e1 is noted, though it equals 42.
                bool kept_as_text = number == "1e400" || number == "1e999" || number == "-1e999";
                // An exit code is signed: -5 is one.
                bool a_signed = key == "exitCode" && number == "-5";
                // Nine combinations expect no note: the cost with four fitting numbers in each of
                // two Claude lines, and the exit code with -5. Each other one expects exactly one,
                // so a number noted twice fails as well.
                if ((a_double && !kept_as_text) || a_signed)
                    EXPECT_TRUE(oddities.empty());
                else
                    EXPECT_EQ(oddities.size(), 1u) << testing::PrintToString(oddities);
                ++cases;
            }
        }
    }
    // The keys listed add up to 7 + 6 + 4 for Claude, 1 + 6 + 2 for Codex, 6 for Pi and 2 + 7 for
    // ACP, which is 41, each tried with seven numbers. The check fails if keys or numbers are
    // dropped from the tables unnoticed.
    EXPECT_EQ(cases, 41u * 7u);
}

// What the odd numbers read as, and what is noted.
TEST(OddNumbers, AnOddNumberReadsAsTheNearestValueItsTypeHolds)
{
    namespace cp = tolk::harness::claude_code::parser;
    // One number is swapped per case, but all three fields are stated: the two left alone must
    // keep 11, 12 or 13 from the sample, which shows that an odd number doesn't disturb its
    // neighbours.
    struct Case {
        char const* key;
        char const* number;
        std::uint64_t duration_ms;
        std::uint32_t num_turns;
        std::uint64_t input_tokens;
        char const* oddity;
    };
    // The rules at work: a half rounds up (1234.5 gives 1235), a negative becomes 0, and a number
    // too large becomes the type's maximum, as 4294967296 is one more than a u32 holds. A number
    // beyond a double is noted as kept as text, yet the typed field still takes the nearest limit
    // by its sign.
    Case const cases[] = {
        { "duration_ms", "1234.5", 1235, 12, 13, "number `1234.5` read as u64 1235" },
        { "duration_ms", "-5", 0, 12, 13, "number `-5` read as u64 0" },
        { "num_turns", "1e999", 11, UINT32_MAX, 13, "number out of range, kept as its text: 1e999" },
        { "num_turns", "4294967296", 11, UINT32_MAX, 13, "number `4294967296` read as u32 4294967295" },
        { "input_tokens", "1180591620717411303424", 11, 12, UINT64_MAX,
            "number `1180591620717411303424` read as u64 18446744073709551615" },
        { "input_tokens", "-1e400", 11, 12, 0, "number out of range, kept as its text: -1e400" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.number);
        std::vector<std::string> oddities;
        auto line = tolk::json::leniently(oddities, cp::parse_line, with_number(CLAUDE_RESULT, c.key, c.number));
        ASSERT_TRUE(line) << line.error().text();
        // Both `std::get` calls throw if the line was read as another kind, so this also checks
        // that the odd number left it a successful result.
        auto const& result = std::get<cp::result::Success>(std::get<cp::line::Result>(*line).event);
        EXPECT_EQ(result.duration_ms, c.duration_ms);
        EXPECT_EQ(result.num_turns, c.num_turns);
        EXPECT_EQ(result.usage.input_tokens, c.input_tokens);
        EXPECT_EQ(result.result, "Done");
        EXPECT_EQ(oddities, std::vector<std::string> { c.oddity });
        // Without the lenient scope (what Tolk reads of its own) it is refused.
        EXPECT_FALSE(cp::parse_line(with_number(CLAUDE_RESULT, c.key, c.number)));
    }
    // A string where a number belongs stays a fault, also leniently.
    std::vector<std::string> oddities;
    EXPECT_FALSE(tolk::json::leniently(oddities, cp::parse_line, with_number(CLAUDE_RESULT, "duration_ms", "\"5\"")));
}

// A result line with odd numbers ends its turn, and the next prompt runs: it
// once left the session in progress, every later prompt queued behind it.
TEST_F(OddLines, AResultLineWithAnOddNumberEndsItsTurnAndTheNextPromptRuns)
{
    // Five numbers here are odd: the duration, the cost, the turn count, and the input and output
    // tokens. The two cache counts are plain zeros and leave no note. The line is kept as text and
    // sent under `$raw`, as 1e400 and 1e999 would not survive in a `J` value.
    std::string const result = R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1234.5,)"
                               R"("result":"Hello","session_id":"${SESSION_ID}","total_cost_usd":1e400,"num_turns":1e999,)"
                               R"("usage":{"input_tokens":-5,"output_tokens":1180591620717411303424,)"
                               R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{}})";
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "type", "assistant" }, { "session_id", "${SESSION_ID}" },
            { "message", { { "id", "m1" }, { "model", "sonnet" }, { "role", "assistant" },
                             { "content", J::array({ { { "type", "text" }, { "text", "Hello" } } }) } } } },
        { { "$raw", result } },
    });
    // The one turn stored under "default" serves both prompts, so the odd result line is sent
    // twice, once per turn.
    start({ "claude_code", "sonnet", J { { "default", turn } }, {}, "" });
    // Both prompts use the same session id and differ only in their text and `isNewSession`, so
    // the second one continues the session the first one opened.
    auto prompt = [&](char const* text, bool first) {
        live->send("send_msg", { { "sessionId", SID }, { "prompt", text }, { "attachmentPaths", J::array() },
                                   { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr },
                                   { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() },
                                   { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
                                   { "isNewSession", first } });
    };
    prompt("Say hello", true);
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    wait_for([&] { return logged_turn_ends() == 1; }, "the first turn's end");
    prompt("Again", false);
    ASSERT_TRUE(live->reply(2).contains("ok")) << live->reply(2);
    // The log keeps the first turn's end, so the count to wait for is 2. If the first turn had
    // stayed open, the second prompt would not have run, and this wait would time out.
    wait_for([&] { return logged_turn_ends() == 2; }, "the second turn's end");
    live->finish();

    std::size_t user_prompts = 0;
    for (auto const& line : text_lines(log_of(SID)))
        user_prompts += J::parse(line)["payload"]["type"] == "user_message";
    EXPECT_EQ(user_prompts, 2u);
    std::vector<std::string> recorded;
    // Filters by stage, not by content, so an oddity noted for any other line of the two turns
    // would also raise the count above ten.
    for (auto const& line : text_lines(tolk() / "parse_failures.jsonl"))
        if (auto failure = J::parse(line); failure["stage"] == "oddity")
            recorded.push_back(failure["detail"].get<std::string>());
    // Each odd number once per line, for each of the two result lines.
    EXPECT_EQ(recorded.size(), 2u * 5u) << testing::PrintToString(recorded);
}

// A flood of lines that are not JSON in a turn is recorded as one run: its
// first line at once, then one record with how many more there were and
// the last of them; on stderr the same. A record per line cost each line
// a file append and two stderr lines, and the turn's real lines waited.
TEST_F(OddLines, AFloodOfUnreadableLinesIsRecordedOncePerRunForEveryAgent)
{
    constexpr int FLOOD = 2000;
    // Builds the flood as an array of numbered lines, with `step` wrapping each text in the form
    // the agent's script expects. The numbers let the checks below tell the first line from the
    // last.
    auto flood = [](auto step) {
        J steps = J::array();
        for (int i = 0; i < FLOOD; ++i)
            steps.push_back(step("log line " + std::to_string(i) + " of the flood"));
        return steps;
    };
    auto raw = [](std::string text) { return J { { "$raw", text } }; };
    auto claude = claude_script();
    auto codex = codex_script();
    auto acp = acp_script();
    // Rebuilds each turn in place with the flood right after its first step, so the unreadable
    // lines arrive in an open turn and the real text and the end come after them. A Claude turn
    // grows from 3 steps to 2003.
    for (J* turn : { &claude["default"], &codex["default"] }) {
        J with = J::array();
        for (std::size_t i = 0; i < turn->size(); ++i) {
            with.push_back((*turn)[i]);
            if (i == 0)
                for (auto& step : flood(raw))
                    with.push_back(step);
        }
        *turn = with;
    }
    {
        // The ACP script has no opening step, so the flood goes in front of the whole turn. The
        // answer and the end still follow it, as for the others.
        J with = flood([](std::string text) { return J { { "bytes", text } }; });
        for (auto& step : acp["turns"][0])
            with.push_back(step);
        acp["turns"][0] = with;
    }
    Case const cases[] = {
        { "claude_code", "sonnet", claude, {}, "" },
        { "codex", "gpt-6-sol", codex, {}, "" },
        { "fx", "", acp, {}, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.harness);
        SetUp();
        start(c);
        live->send("send_msg", { { "sessionId", SID }, { "prompt", "Say hello" }, { "attachmentPaths", J::array() },
                                   { "harness", c.harness }, { "model", c.model }, { "effort", nullptr }, { "permissionMode", "manual" },
                                   { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                   { "worktreeName", nullptr }, { "isNewSession", true } });
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        // The turn's end lies behind all the flood lines in the script, so reaching it shows that
        // the driver read through them within the wait.
        wait_for([&] { return logged_turn_ends() == 1; }, "the turn's end");
        live->finish();

        std::string text;
        for (auto const& line : text_lines(log_of(SID)))
            if (auto e = J::parse(line); e["payload"]["type"] == "assistant_text")
                text += e["payload"]["text"].get<std::string>();
        EXPECT_EQ(text, "Hello");
        // Pairs of detail and raw line, in the order of the file. They are not sorted, because the
        // order is part of the check: the first line of the run, then the summary.
        std::vector<std::pair<std::string, std::string>> recorded;
        for (auto const& line : text_lines(tolk() / "parse_failures.jsonl")) {
            auto failure = J::parse(line);
            if (failure["raw"].get<std::string>().find("of the flood") != std::string::npos)
                recorded.emplace_back(failure["detail"], failure["raw"]);
        }
        ASSERT_EQ(recorded.size(), 2u) << testing::PrintToString(recorded);
        EXPECT_EQ(recorded[0].second, "log line 0 of the flood");
        // With 2000 lines numbered from 0, the first has its own record and the second speaks for
        // the remaining 1999. The raw line kept there is the last, number 1999.
        EXPECT_EQ(recorded[1].first, std::to_string(FLOOD - 1) + " more unreadable lines after it, the last one kept");
        EXPECT_EQ(recorded[1].second, "log line " + std::to_string(FLOOD - 1) + " of the flood");
        // Counts the stderr lines that quote the flood, in the file `start` gave to `Live`. Two
        // are expected, one for each record; the driver has exited by now, so no more can be
        // added.
        std::size_t printed = 0;
        for (auto const& line : text_lines(home->path() / "records" / "stderr.txt"))
            printed += line.find("of the flood") != std::string::npos;
        EXPECT_EQ(printed, 2u);
        TearDown();
    }
}
