// Scripted Claude Code conversations driven through tolk-invoke, each
// compared with a golden transcript in conversations/<name>.jsonl: the
// command replies, the emitted "agent_event" and "session_status" events, the
// session log, the lines the fake agent received, the parse-failure records
// and how the agent was launched. Ids, times, tree ids and scratch paths are
// masked with stable placeholders first.
//
// TOLK_REGEN_GOLDENS=1 rewrites the goldens from what the code does; read
// every changed line against the intended behaviour before keeping it.
#include "live_invoke.h"
#include "ops_support.h"
#include "support/paths.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-4000-8000-00000000c0a2";

// Stable placeholders for what differs from run to run. Textual, so the key
// order of every line is compared as written.
class Masker {
public:
    Masker(std::string home, std::string head_tree)
        : m_home(std::move(home))
        , m_head(std::move(head_tree))
    {
    }

    std::string operator()(std::string text)
    {
        text = replace_all(std::move(text), m_home + "/repo", "<repo>");
        text = replace_all(std::move(text), m_home, "<home>");
        static std::regex const times(R"re("(ts|modified|created|timestamp)":"[^"]*")re");
        text = std::regex_replace(text, times, "\"$1\":\"<time>\"");
        static std::regex const uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
        text = substitute(text, uuid, [&](std::string const& id) {
            if (id == SID)
                return id;
            auto it = m_ids.emplace(id, m_ids.size() + 1).first;
            return "<uuid:" + std::to_string(it->second) + ">";
        });
        static std::regex const tree("\"[0-9a-f]{40}\"");
        text = substitute(text, tree, [&](std::string const& quoted) {
            if (quoted == "\"" + m_head + "\"")
                return std::string("\"<tree:HEAD>\"");
            auto it = m_trees.emplace(quoted, m_trees.size() + 1).first;
            return "\"<tree:" + std::to_string(it->second) + ">\"";
        });
        static std::regex const pid(R"re("pid":[0-9]+)re");
        return std::regex_replace(text, pid, "\"pid\":\"<pid>\"");
    }

private:
    static std::string replace_all(std::string text, std::string const& from, std::string const& to)
    {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
        return text;
    }

    template<class F>
    static std::string substitute(std::string const& text, std::regex const& re, F f)
    {
        std::string out;
        std::size_t last = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
            out.append(text, last, static_cast<std::size_t>(it->position()) - last);
            out += f(it->str());
            last = static_cast<std::size_t>(it->position() + it->length());
        }
        out.append(text, last);
        return out;
    }

    std::string m_home;
    std::string m_head;
    std::map<std::string, std::size_t> m_ids;
    std::map<std::string, std::size_t> m_trees;
};

fs::path golden_dir() { return fs::path(source_dir()) / "tests/session/conversations"; }

std::string request_line(std::string const& section, std::string const& raw)
{
    return "{\"" + section + "\":" + raw + "}";
}

} // namespace

struct Conversations : OpsFixture {
    fs::path records;
    std::unique_ptr<Live> live;

    void SetUp() override
    {
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }

    // The script of the next launch of the fake (it reads it when it starts).
    void script(std::string const& json_text)
    {
        auto parsed = J::parse(json_text); // a typo in a script fails here, not in the fake
        write_file(records / "script.json", parsed.dump());
    }

    void start(std::vector<std::pair<std::string, std::string>> extra = {})
    {
        std::vector<std::pair<std::string, std::string>> env {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
            // The title run races the first answer, which carries the stored
            // title: a failing run keeps the provisional one in the goldens.
            { "FAKE_TITLE_EXIT", "1" },
        };
        env.insert(env.end(), extra.begin(), extra.end());
        live = std::make_unique<Live>(std::move(env));
    }

    void open_gate(std::string const& name) { write_file(records / ("gate-" + name), ""); }

    J prompt_args(std::string text, bool is_new, std::string model = "sonnet", std::string mode = "manual")
    {
        return { { "sessionId", SID }, { "prompt", std::move(text) }, { "attachmentPaths", J::array() },
            { "harness", "claude_code" }, { "model", std::move(model) }, { "effort", nullptr },
            { "permissionMode", std::move(mode) }, { "fast", false }, { "cwd", repo.string() },
            { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", is_new } };
    }

    // Waits until the session log holds `count` events of this type: ingest
    // logs after it emits, so the emitted event alone says too little.
    void logged(std::string const& type, int count = 1, std::string const& id = SID)
    {
        auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
        for (;;) {
            int seen = 0;
            for (auto const& l : text_lines(log_of(id))) {
                auto event = J::parse(l, nullptr, false); // a damaged line reads as discarded
                if (event.is_object() && event["payload"]["type"] == type)
                    ++seen;
            }
            if (seen >= count)
                return;
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("the log never got " + std::to_string(count) + " " + type);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void wait_for_file_lines(fs::path const& path, std::size_t count)
    {
        auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
        while (text_lines(path).size() < count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Waits until the fake recorded a line holding `needle` on its stdin: it
    // records what it reads, and may read after the turn is over.
    void wait_for_received(std::string const& needle)
    {
        auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
        for (;;) {
            for (auto const& launch : text_lines(records / "launches.jsonl")) {
                auto parsed = J::parse(launch, nullptr, false); // one still being written reads as discarded
                if (!parsed.is_object() || !parsed["pid"].is_number_integer())
                    continue;
                auto pid = std::to_string(parsed["pid"].get<int>());
                for (auto const& l : text_lines(records / ("stdin-" + pid + ".jsonl")))
                    if (l.find(needle) != std::string::npos)
                        return;
            }
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("the agent never received " + needle);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Everything the conversation left behind, masked, one JSON line each.
    std::vector<std::string> transcript()
    {
        auto lines = live->finish();
        Masker mask(home->path().string(), git_out(repo, { "rev-parse", "HEAD^{tree}" }).substr(0, 40));
        std::vector<std::string> out;
        std::vector<std::pair<int, std::string>> replies;
        std::vector<std::string> events, statuses, others;
        for (auto const& l : lines) {
            if (l.rfind("{\"id\":", 0) == 0)
                replies.emplace_back(J::parse(l)["id"].get<int>(), l);
            else if (l.rfind("{\"event\":\"agent_event\"", 0) == 0)
                events.push_back(l);
            else if (l.rfind("{\"event\":\"session_status\"", 0) == 0)
                statuses.push_back(l);
            else if (l.rfind("{\"event\":", 0) != 0)
                others.push_back(l);
            // Other events (the title run's) belong to other conversations.
        }
        // Replies by request, whatever order the commands finished in.
        std::sort(replies.begin(), replies.end());
        for (auto const& [id, l] : replies)
            out.push_back(mask(l));
        // The status stream races the agent events it follows; each stream
        // keeps its own order.
        for (auto const& l : events)
            out.push_back(mask(l));
        for (auto const& l : statuses)
            out.push_back(mask(l));
        for (auto const& l : others)
            out.push_back(mask(l));
        // The item's records are the store's, checked where items are rebuilt.
        for (auto const& l : text_lines(log_of(SID)))
            if (J::parse(l)["payload"]["type"] != "index_record")
                out.push_back(mask(request_line("log", l)));
        for (auto const& launch : text_lines(records / "launches.jsonl")) {
            auto parsed = J::parse(launch);
            // Only how the conversation is opened: new, resumed.
            auto argv = parsed["argv"].get<std::vector<std::string>>();
            J tail = J::array();
            for (std::size_t i = 0; i < argv.size(); ++i)
                if (argv[i] == "--session-id" || argv[i] == "--resume" || argv[i] == "--model"
                    || argv[i] == "--permission-mode")
                    tail.push_back(J::array({ argv[i], i + 1 < argv.size() ? argv[i + 1] : "" }));
            out.push_back(mask(request_line("launch", tail.dump())));
            auto pid = std::to_string(parsed["pid"].get<int>());
            for (auto const& l : text_lines(records / ("stdin-" + pid + ".jsonl")))
                out.push_back(mask(request_line("received", l)));
        }
        for (auto const& l : text_lines(tolk() / "parse_failures.jsonl"))
            out.push_back(mask(request_line("parse_failure", l)));
        return out;
    }

    void expect_golden(std::string const& name)
    {
        auto got = transcript();
        auto path = golden_dir() / (name + ".jsonl");
        if (std::getenv("TOLK_REGEN_GOLDENS")) {
            std::string text;
            for (auto const& l : got)
                text += l + "\n";
            write_file(path, text);
            return;
        }
        auto want = text_lines(path);
        ASSERT_FALSE(want.empty()) << "no golden " << path;
        for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
            EXPECT_EQ(i < got.size() ? got[i] : "<missing>", i < want.size() ? want[i] : "<extra>")
                << name << " line " << i + 1;
        }
    }
};

// init, streamed text, the whole text, the result.
constexpr char const* INIT = R"({"type":"system","subtype":"init","cwd":"/w","session_id":"${SESSION_ID}","tools":["Bash"],"mcp_servers":[],"model":"sonnet","permissionMode":"default","claude_code_version":"2.1.0","agents":[],"fast_mode_state":"off"})";
constexpr char const* RESULT = R"({"type":"result","subtype":"success","is_error":false,"duration_ms":5,"result":"Done.","session_id":"${SESSION_ID}","total_cost_usd":0.01,"usage":{"input_tokens":3,"output_tokens":2,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{}})";

std::string with_common(std::string script)
{
    for (auto const& [key, value] : { std::pair { "$INIT", INIT }, std::pair { "$RESULT", RESULT } })
        for (std::size_t at; (at = script.find(key)) != std::string::npos;)
            script.replace(at, std::strlen(key), value);
    return script;
}

std::string text(std::string const& message_id, std::string const& words)
{
    return R"({"type":"assistant","session_id":"${SESSION_ID}","message":{"id":")" + message_id
        + R"(","model":"sonnet","role":"assistant","content":[{"type":"text","text":")" + words + R"("}]}})";
}

TEST_F(Conversations, PlainAnswerStreamsItsText)
{
    script(with_common(R"({"turns":[[
        $INIT,
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"message_start","message":{"id":"m1"}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"The sky "}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"is blue."}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_stop","index":0}},
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m1","model":"sonnet","role":"assistant","content":[{"type":"text","text":"The sky is blue."}]}},
        $RESULT]]})"));
    start();
    live->send("send_msg", prompt_args("Why is the sky blue?", true));
    live->events("turn_completed");
    logged("turn_completed");
    expect_golden("plain_answer");
}

// A streamed text whose own assistant line never comes, then the call's
// line of the same message: the text is logged before the call, once, and
// the reopened session shows it. The call's line once took the text's
// place, and the text was gone.
TEST_F(Conversations, AStreamedTextWhoseLineNeverCameIsKeptBeforeTheCall)
{
    script(with_common(R"({"turns":[[
        $INIT,
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"message_start","message":{"id":"m1"}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"I will create "}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"the file now."}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_stop","index":0}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"Write","input":{}}}},
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m1","model":"sonnet","role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Write","input":{"file_path":"/w/a.txt","content":"x"}}]}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_stop","index":1}},
        {"type":"user","session_id":"${SESSION_ID}","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"File created"}]}},
        )" + text("m2", "Created.") + R"(,
        $RESULT]]})"));
    start();
    live->send("send_msg", prompt_args("Write a.txt", true));
    live->events("turn_completed");
    logged("turn_completed");
    auto told = [](J const& events) {
        std::vector<std::string> out;
        for (auto const& e : events) {
            auto const& p = e["payload"];
            if (p["type"] == "assistant_text")
                out.push_back("text " + p["text"].get<std::string>());
            else if (p["type"] == "tool_call_started")
                out.push_back("call " + p["callId"].get<std::string>());
        }
        return out;
    };
    std::vector<std::string> const want { "text I will create the file now.", "call toolu_1", "text Created." };
    J log = J::array();
    for (auto const& line : text_lines(log_of(SID)))
        log.push_back(J::parse(line));
    EXPECT_EQ(told(log), want);
    live->send("get_session_by_id", { { "sessionId", SID }, { "turns", nullptr } });
    auto reopened = live->reply(2);
    ASSERT_TRUE(reopened.contains("ok")) << reopened;
    EXPECT_EQ(told(reopened["ok"]["events"]), want);
}

TEST_F(Conversations, PermissionRequestsAnsweredAllowAndDeny)
{
    script(with_common(R"({"turns":[[
        $INIT,
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m1","model":"sonnet","role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"npm test"}}]}},
        {"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"npm test"},"tool_use_id":"toolu_1","permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test"}],"behavior":"allow","destination":"localSettings"}]}},
        {"$await":"control_response"},
        {"$sleep":0.05},
        {"type":"user","session_id":"${SESSION_ID}","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"12 passed"}]}},
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m2","model":"sonnet","role":"assistant","content":[{"type":"tool_use","id":"toolu_2","name":"Write","input":{"file_path":"/w/a.txt","content":"x"}}]}},
        {"type":"control_request","request_id":"perm-2","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"/w/a.txt","content":"x"},"tool_use_id":"toolu_2"}},
        {"$await":"control_response"},
        {"$sleep":0.05},
        {"type":"user","session_id":"${SESSION_ID}","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_2","content":"The user denied permission to use Write.","is_error":true}]}},
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m3","model":"sonnet","role":"assistant","content":[{"type":"text","text":"Tests pass; I left the file alone."}]}},
        $RESULT]]})"));
    start();
    live->send("send_msg", prompt_args("Run the tests, then write a.txt", true));
    live->events("permission_requested");
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", "perm-1" }, { "optionId", "always" } });
    live->reply(2);
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", "perm-1" }, { "optionId", "suggestion_0" } });
    live->reply(3);
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", "perm-1" }, { "optionId", "once" } });
    live->events("permission_requested", 2);
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", "perm-2" }, { "optionId", "deny" } });
    live->events("turn_completed");
    logged("turn_completed");
    expect_golden("permission_allow_deny");
}

TEST_F(Conversations, QuestionsAnswered)
{
    script(with_common(R"({"turns":[[
        $INIT,
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m1","model":"sonnet","role":"assistant","content":[{"type":"tool_use","id":"toolu_q","name":"AskUserQuestion","input":{"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red"},{"label":"Blue","description":"calm"}]}]}}]}},
        {"type":"control_request","request_id":"ask-1","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Which colour?","header":"Colour","options":[{"label":"Red"},{"label":"Blue","description":"calm"}]}]},"tool_use_id":"toolu_q"}},
        {"$await":"control_response"},
        {"$sleep":0.05},
        {"type":"user","session_id":"${SESSION_ID}","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_q","content":"User answered: Blue"}]}},
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m2","model":"sonnet","role":"assistant","content":[{"type":"text","text":"Blue it is."}]}},
        $RESULT]]})"));
    start();
    live->send("send_msg", prompt_args("Paint the button", true));
    live->events("questions_asked");
    live->send("answer_questions", { { "sessionId", SID }, { "requestId", "ask-1" }, { "answers", { { "Which colour?", "Blue" } } } });
    live->events("turn_completed");
    logged("turn_completed");
    expect_golden("questions_answered");
}

// A prompt while the turn runs and no tool call is open waits for the turn
// end, then goes out as a queued user message.
TEST_F(Conversations, PromptWhileBusyIsQueuedUntilTheTurnEnds)
{
    script(with_common(R"({"turns":[
        [$INIT,
         {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"message_start","message":{"id":"m1"}}},
         {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Thinking"}}},
         {"$gate":"first"},
         )" + text("m1", "First answer.") + R"(,
         $RESULT],
        [$INIT, )" + text("m2", "Second answer.") + R"(, $RESULT]]})"));
    start();
    live->send("send_msg", prompt_args("First question", true));
    live->events("delta");
    live->send("send_msg", prompt_args("Second question", false));
    live->reply(2);
    open_gate("first");
    live->events("turn_completed", 2);
    logged("turn_completed", 2);
    expect_golden("queued_until_turn_end");
}

// With a tool call open the queue is flushed at once: the agent gets the
// prompt while its tool runs.
TEST_F(Conversations, PromptDuringAnOpenToolCallGoesOutAtOnce)
{
    script(with_common(R"({"turns":[[
        $INIT,
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m1","model":"sonnet","role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"sleep 1"}}]}},
        {"$await":"user"},
        {"$sleep":0.05},
        {"type":"user","session_id":"${SESSION_ID}","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"slept"}]}},
        )" + text("m2", "Noted, and slept.") + R"(,
        $RESULT]]})"));
    start();
    live->send("send_msg", prompt_args("Sleep a second", true));
    live->events("tool_call_started");
    // The event goes out before the status tracker counts the open call;
    // the log line comes after it.
    logged("tool_call_started");
    live->send("send_msg", prompt_args("Also mention the time", false));
    live->reply(2);
    live->events("turn_completed");
    logged("turn_completed");
    expect_golden("flushed_during_tool_call");
}

TEST_F(Conversations, CancelQueuedTakesBackTheNewestFirst)
{
    script(with_common(R"({"turns":[[
        $INIT,
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"message_start","message":{"id":"m1"}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Working"}}},
        {"$gate":"first"},
        )" + text("m1", "Done working.") + R"(,
        $RESULT]]})"));
    start();
    live->send("send_msg", prompt_args("Work", true));
    live->events("delta");
    live->send("send_msg", prompt_args("Queued A", false));
    live->reply(2);
    live->send("send_msg", prompt_args("Queued B", false));
    live->reply(3);
    for (int i = 0; i < 3; ++i)
        live->send("cancel_queued", { { "sessionId", SID } });
    live->reply(6);
    open_gate("first");
    live->events("turn_completed");
    logged("turn_completed");
    expect_golden("cancel_queued");
}

TEST_F(Conversations, InterruptEndsTheTurn)
{
    script(with_common(R"({"turns":[[
        $INIT,
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"message_start","message":{"id":"m1"}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Counting: 1, 2"}}},
        {"$await":"control_request:interrupt"},
        {"type":"user","session_id":"${SESSION_ID}","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]}},
        {"type":"result","subtype":"error_during_execution","duration_ms":9,"session_id":"${SESSION_ID}","total_cost_usd":0.0,"usage":{"input_tokens":3,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{},"terminal_reason":"interrupted"}]]})"));
    start();
    live->send("send_msg", prompt_args("Count to a million", true));
    live->events("delta");
    live->send("interrupt_session", { { "sessionId", SID } });
    live->events("turn_completed");
    logged("turn_completed");
    expect_golden("interrupt");
}

// Claude Code answers an interrupt it reads before the prompt's turn has
// begun, and then runs the whole turn: a stop sent with the prompt is kept
// until the turn's init.
TEST_F(Conversations, AStopSentWithThePromptStopsTheTurnItStarts)
{
    script(with_common(R"({"turns":[
        [$INIT, )" + text("m1", "Ready.") + R"(, $RESULT],
        [{"$ignore":{"what":"control_request:interrupt","for":1.0}},
        $INIT,
        {"$await":"control_request:interrupt"},
        {"type":"user","session_id":"${SESSION_ID}","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]}},
        {"type":"result","subtype":"error_during_execution","duration_ms":9,"session_id":"${SESSION_ID}","total_cost_usd":0.0,"usage":{"input_tokens":3,"output_tokens":1,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{},"terminal_reason":"interrupted"}]]})"));
    start();
    live->send("send_msg", prompt_args("Get ready", true));
    live->events("turn_completed");
    // Back to back, as the window sends them.
    live->send("send_msg", prompt_args("Count to a million", false));
    live->send("interrupt_session", { { "sessionId", SID } });
    EXPECT_TRUE(live->reply(2).contains("ok"));
    EXPECT_TRUE(live->reply(3).contains("ok"));
    auto ended = live->event("turn_completed", 2);
    EXPECT_EQ(ended["status"], "error") << ended;
    logged("turn_completed", 2);
}

// 2026-12: a Stop did nothing for an agent that had stopped reading (or
// whose child held its pipes): the turn stayed "in progress" and the next
// prompt queued for good. Past the stop's bound the turn is closed with a
// notice and the agent's group ended; the next prompt starts it again.
TEST_F(Conversations, AStopTheAgentNeverReadsEndsItAfterTheBound)
{
    struct Case {
        char const* name;
        std::string turn;
    };
    Case const cases[] = {
        { "stopped reading", R"({"$sleep":300})" },
        { "a child holds its pipes", R"({"$spawn":["sleep","300"]},{"$sleep":300})" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(records);
        fs::create_directories(records);
        script(with_common(R"({"turns":[[$INIT,
            {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"message_start","message":{"id":"m1"}}},
            {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Counting: 1, 2"}}}, )"
            + c.turn + "]]}"));
        start({ { "TOLK_STOP_LIMIT_SECONDS", "1" } });
        bool first = &c == &cases[0];
        live->send("send_msg", prompt_args("Count to a million", first));
        live->events("delta");
        live->send("interrupt_session", { { "sessionId", SID } });
        EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
        auto ended = live->event("turn_completed");
        EXPECT_EQ(ended["stopReason"], "interrupted") << ended;
        auto notices = live->all("error");
        ASSERT_FALSE(notices.empty());
        EXPECT_EQ(notices.back()["message"],
            "the agent did not stop within 1s, so it was ended \u2014 send a message to start it again");
        logged("turn_completed", first ? 1 : 3);
        auto stuck = J::parse(text_lines(records / "launches.jsonl").at(0))["pid"].get<int>();
        // The next prompt starts claude again and is answered.
        script(with_common(R"({"turns":[[$INIT, )" + text("m2", "Back.") + R"(, $RESULT]]})"));
        live->send("send_msg", prompt_args("Are you there?", false));
        auto next = live->event("turn_completed", 2);
        EXPECT_EQ(next["status"], "success") << next;
        EXPECT_EQ(live->all("assistant_text").back()["text"], "Back.");
        EXPECT_NE(::kill(stuck, 0), 0) << "the stuck agent lives on";
        live.reset();
        for (auto const& spawned : fs::directory_iterator(records))
            if (spawned.path().filename().string().starts_with("spawned-"))
                ::kill(std::stoi(read_file(spawned.path())), SIGKILL);
    }
}

// A prompt with another model and permission mode to the running agent:
// both are switched in place before the prompt goes out, no restart.
TEST_F(Conversations, ModelAndPermissionModeChangeMidSession)
{
    script(with_common(R"({"turns":[[$INIT, )" + text("m1", "On sonnet.") + R"(, $RESULT],
        [$INIT, )" + text("m2", "On opus now.") + R"(, $RESULT]]})"));
    start();
    live->send("send_msg", prompt_args("Hello", true));
    live->events("turn_completed");
    logged("turn_completed");
    live->send("send_msg", prompt_args("Again, bigger", false, "opus", "auto"));
    live->events("turn_completed", 2);
    logged("turn_completed", 2);
    expect_golden("model_and_mode_change");
    auto item = index().at(0);
    EXPECT_EQ(item.model.text, "opus");
    EXPECT_EQ(item.permissionMode, ApprovalPolicy::Auto);
}

// The agent dies mid-turn with a prompt waiting: the turn is closed with an
// error, the waiting prompt is stranded and reported, and the next prompt
// starts the agent again on the same conversation.
TEST_F(Conversations, AgentExitingMidTurnIsRestartedByTheNextPrompt)
{
    script(with_common(R"({"turns":[[
        $INIT,
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"message_start","message":{"id":"m1"}}},
        {"type":"stream_event","session_id":"${SESSION_ID}","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Half an ans"}}},
        {"$gate":"crash"},
        {"$exit":3}]]})"));
    start();
    live->send("send_msg", prompt_args("Explain monads", true));
    live->events("delta");
    live->send("send_msg", prompt_args("And functors", false));
    live->reply(2);
    open_gate("crash");
    live->events("error", 2);
    script(with_common(R"({"turns":[[$INIT, )" + text("m2", "Back again.") + R"(, $RESULT]]})"));
    live->send("send_msg", prompt_args("Are you there?", false));
    ASSERT_TRUE(live->reply(3).contains("ok")) << live->reply(3);
    live->events("turn_completed");
    logged("turn_completed");
    expect_golden("agent_exits_mid_turn");
}

// Output the reader cannot use is recorded and skipped; the turn goes on.
TEST_F(Conversations, UnparsableLineIsRecordedAndSkipped)
{
    script(with_common(R"({"turns":[[
        $INIT,
        {"$raw":"this is not json"},
        {"type":"control_request","request_id":"mcp-1","request":{"subtype":"mcp_message","server_name":"x","message":{}}},
        )" + text("m1", "Still here.") + R"(,
        $RESULT]]})"));
    start();
    live->send("send_msg", prompt_args("Hi", true));
    live->events("turn_completed");
    logged("turn_completed");
    wait_for_file_lines(tolk() / "parse_failures.jsonl", 2);
    wait_for_received("\"control_response\"");
    expect_golden("unparsable_line");
}

// Bytes that are not UTF-8 mid-turn once ended the reader: the turn stayed
// in progress with nobody reading. They are read as U+FFFD and the turn ends.
TEST_F(Conversations, LineThatIsNotUtf8IsReadLossily)
{
    // Each character of a "$bytes" line goes out as one byte: "é" as 0xE9.
    auto latin1 = J { { "$bytes", text("m1", "caf\u00e9 au lait") } }.dump();
    script(with_common(R"({"turns":[[$INIT, )" + latin1 + ", " + text("m2", "Still here.") + R"(, $RESULT]]})"));
    start();
    live->send("send_msg", prompt_args("Hi", true));
    live->events("turn_completed");
    logged("turn_completed");
    expect_golden("not_utf8_line");
}

// One damaged line in the middle of a log costs that line alone: every
// intact event is read whole and by pages, the fork copies them, and a new
// prompt continues the session numbered after its last event. The log
// itself is never rewritten.
TEST_F(Conversations, DamagedLogLinesAreSkipped)
{
    auto line = [](std::string const& id, std::uint64_t seq, AgentEventPayload payload) {
        auto l = event_line(AgentEvent::mint(id, HarnessKind::ClaudeCode, seq, std::nullopt, std::nullopt, std::move(payload)));
        l.pop_back(); // its line feed
        return l;
    };
    auto not_utf8 = [&](std::string const& id) {
        auto l = line(id, 2, AssistantText { .text = "caf\u00e9" });
        return l.replace(l.find("\u00e9"), 2, "\xE9");
    };
    struct Case {
        char const* name;
        std::string id;
        std::function<std::string(std::string const&)> damage; // seq 2 (and 3), between the turns
    };
    Case const cases[] = {
        { "garbage", "0190a5b2-7c1e-4000-8000-0000000000d1", [](auto const&) { return std::string("not an event at all"); } },
        { "NUL block", "0190a5b2-7c1e-4000-8000-0000000000d2", [](auto const&) { return std::string(4096, '\0'); } },
        { "two lines glued", "0190a5b2-7c1e-4000-8000-0000000000d3",
            [&](auto const& id) { return line(id, 2, AssistantText { .text = "g1" }) + line(id, 3, AssistantText { .text = "g2" }); } },
        { "not UTF-8", "0190a5b2-7c1e-4000-8000-0000000000d4", not_utf8 },
    };
    std::vector<store::SessionIndexItem> items;
    for (auto const& c : cases)
        items.push_back(item(c.id));
    seed(items);
    std::vector<std::string> const intact { "one", "r1", "two", "r2", "three", "r3" };
    std::vector<std::string> const shown { "one", "r1", "!", "two", "r2", "three", "r3" };
    for (auto const& c : cases) {
        std::string log;
        log += line(c.id, 0, UserMessage { .text = "one" }) + "\n" + line(c.id, 1, AssistantText { .text = "r1" }) + "\n";
        log += c.damage(c.id) + "\n";
        log += line(c.id, 4, UserMessage { .text = "two" }) + "\n" + line(c.id, 5, AssistantText { .text = "r2" }) + "\n";
        log += line(c.id, 6, UserMessage { .text = "three" }) + "\n" + line(c.id, 7, AssistantText { .text = "r3" }) + "\n";
        write_file(log_of(c.id), log);
    }
    // "!" for the notice a read for the window puts where the damaged line was.
    auto texts_of = [](J const& events) {
        std::vector<std::string> out;
        for (auto const& e : events)
            out.push_back(e["payload"]["type"] == "error" ? "!" : e["payload"]["text"].get<std::string>());
        return out;
    };

    script("{}");
    start();
    int sent = 0;
    auto ask = [&](std::string const& cmd, J args) {
        live->send(cmd, std::move(args));
        auto answer = live->reply(++sent);
        if (!answer.contains("ok"))
            throw std::runtime_error(cmd + " failed: " + answer.dump());
        return answer["ok"];
    };
    int turns = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const before = read_file(log_of(c.id));
        EXPECT_EQ(texts_of(ask("get_session_by_id", { { "sessionId", c.id } })["events"]), shown);

        // A page per turn, back to the start.
        auto page = ask("get_session_by_id", { { "sessionId", c.id }, { "turns", 1 } });
        auto paged = texts_of(page["events"]);
        for (int n = 0; n < 3 && !page["olderBefore"].is_null(); ++n) {
            page = ask("get_session_page", { { "sessionId", c.id }, { "before", page["olderBefore"] }, { "turns", 1 } });
            auto older = texts_of(page["events"]);
            paged.insert(paged.begin(), older.begin(), older.end());
        }
        EXPECT_EQ(paged, shown);
        EXPECT_TRUE(page["olderBefore"].is_null());

        std::string fork_id = c.id.substr(0, c.id.size() - 2) + "f" + c.id.back();
        auto fork = ask("fork_session", { { "sessionId", c.id }, { "forkId", fork_id }, { "worktree", false } });
        EXPECT_EQ(texts_of(fork["events"]), intact);
        auto fork_log = text_lines(log_of(fork_id));
        // The last line is the fork's item, the store's own.
        ASSERT_FALSE(fork_log.empty());
        EXPECT_EQ(J::parse(fork_log.back())["payload"]["type"], "index_record");
        fork_log.pop_back();
        EXPECT_EQ(fork_log.size(), intact.size());
        for (auto const& l : fork_log)
            EXPECT_EQ(J::parse(l)["sessionId"], fork_id);
        EXPECT_EQ(read_file(log_of(c.id)), before);

        auto args = prompt_args("Go on", false);
        args["sessionId"] = c.id;
        ask("send_msg", args);
        live->events("turn_completed", ++turns);
        logged("turn_completed", 1, c.id);
        auto after = read_file(log_of(c.id));
        ASSERT_EQ(after.substr(0, before.size()), before);
        std::vector<std::uint64_t> seqs;
        std::istringstream added(after.substr(before.size()));
        for (std::string l; std::getline(added, l);)
            if (auto e = J::parse(l); e["payload"]["type"] != "index_record")
                seqs.push_back(e["seq"].get<std::uint64_t>());
        ASSERT_FALSE(seqs.empty());
        EXPECT_EQ(seqs.front(), 8u);
        for (std::size_t i = 1; i < seqs.size(); ++i)
            EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
    }
}
