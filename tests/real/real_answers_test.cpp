// The answers an agent gives to the requests Tolk sends, made from the
// agent's own schema (answers.mjs: every union member and enum value, each
// allowed null and absence, each field of a wrong type) and wrapped in the
// envelopes JSON-RPC allows or a careless peer writes, come back from a fake
// agent run as a real child and pass the reader its stdout takes. Each
// request is settled, as an answer or as a clear error; each line is read
// or recorded under a stage named below with why; and what Tolk takes from
// an answer the schema allows is taken.
#include "../session/live_invoke.h"
#include "../session/ops_support.h"
#include "harness/codex/codex.h"
#include "harness/codex/commands.h"
#include "harness/codex/models.h"
#include "harness/codex/probe.h"
#include "json/nlohmann.h"
#include "json/value.h"
#include "real_support.h"
#include "rt/child.h"
#include "rt/runtime.h"
#include "support/paths.h"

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

// One answer to one request: the lines the agent prints for it ("$ID" is
// the request's id), how many of them answer no request of Tolk's, and
// whether the request is to fail.
struct Case {
    std::string method;
    std::string change;
    J result; // the answer's result, when it carries one the schema made
    bool valid = false; // whether the schema allows it
    J lines;
    int stray = 0;
    std::vector<std::string> failure_says; // texts the request's error holds; none: it is answered
};

// The stages a line that answers no request may be recorded under, and why
// Tolk keeps it only there.
struct Recorded {
    std::string_view stage;
    bool answers_nothing; // the line answers no request; else it was read and what was odd in it is recorded
    std::string_view why;
};
constexpr Recorded RECORDED[] = {
    { "stray_response", true, "an answer under an id Tolk is not waiting on (a second answer to one request, \"7\" and then 7, too) answers nothing Tolk asked" },
    { "parse", true, "a line that is no JSON-RPC message (a batch, which these protocols never send; an id that is no id) is kept as it came" },
    { "oddity", false, "a number out of its range is read as far as it goes" },
    { "map", false, "a prompt's answer read in part: the part that did not read" },
};

J answer(J result) { return { { "id", "$ID" }, { "jsonrpc", "2.0" }, { "result", std::move(result) } }; }

// The answers answers.mjs makes for `methods`; `coverage` gets its figures.
std::vector<Case> made(std::vector<std::string> args, J& coverage)
{
    rt::proc::Options o;
    o.program = "node";
    o.args = { (real_dir() / "answers.mjs").string() };
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto out = rt::block_on(rt::proc::output(o));
    if (!out) {
        ADD_FAILURE() << out.error().chain();
        return {};
    }
    EXPECT_TRUE(out->status.success()) << out->err;
    std::vector<Case> cases;
    std::istringstream text(out->out);
    for (std::string line; std::getline(text, line);) {
        auto m = J::parse(line);
        if (m.contains("coverage")) {
            coverage = m["coverage"];
            continue;
        }
        Case c { .method = m["method"], .change = m["change"], .result = m["result"], .valid = m["valid"] };
        c.lines = J::array({ answer(c.result) });
        cases.push_back(std::move(c));
    }
    return cases;
}

// The envelopes around `result`, a valid answer to `method`.
std::vector<Case> envelopes(std::string const& method, J const& result)
{
    auto with = [&](std::string change, J lines, int stray, std::vector<std::string> says = {}) {
        return Case { .method = method, .change = std::move(change), .result = result, .valid = true,
            .lines = std::move(lines), .stray = stray, .failure_says = std::move(says) };
    };
    J error = { { "code", -32603 }, { "message", "Internal error" } };
    auto failing = [&](J e) { return J { { "id", "$ID" }, { "jsonrpc", "2.0" }, { "error", std::move(e) } }; };
    return {
        with("the id as a string first", { { { "id", "$ID_TEXT" }, { "jsonrpc", "2.0" }, { "result", result } }, answer(result) }, 1),
        // 2026-12: "7" alone left request 7 waiting for good.
        with("the id as a string alone", { { { "id", "$ID_TEXT" }, { "jsonrpc", "2.0" }, { "result", result } } }, 0),
        with("an unknown id first", { { { "id", 987654321 }, { "jsonrpc", "2.0" }, { "result", result } }, answer(result) }, 1),
        with("an error under a null id first",
            { { { "id", nullptr }, { "jsonrpc", "2.0" }, { "error", { { "code", -32700 }, { "message", "Parse error" } } } }, answer(result) }, 1),
        with("a fractional id first", { { { "id", 1.5 }, { "jsonrpc", "2.0" }, { "result", result } }, answer(result) }, 1),
        with("a batch first", { J::array({ answer(result) }), answer(result) }, 1),
        with("no jsonrpc member", { { { "id", "$ID" }, { "result", result } } }, 0),
        with("an error with data", { failing({ { "code", -32603 }, { "message", "Internal error" }, { "data", { { "details", "disk full" } } } }) }, 0,
            { "Internal error", "disk full", "-32603" }),
        with("an error with a text as data", { failing({ { "code", -32000 }, { "message", "Refused" }, { "data", "over quota" } }) }, 0,
            { "Refused", "over quota" }),
        with("an error of no code nor message", { failing(J::object()) }, 0, { "error" }),
        with("an error that is a text", { failing("boom") }, 0, { "error" }),
        with("an error of odd types", { failing({ { "code", "x" }, { "message", 7 }, { "data", nullptr } }) }, 0, { "error" }),
        with("a result and an error both", { { { "id", "$ID" }, { "jsonrpc", "2.0" }, { "result", result }, { "error", error } } }, 0,
            { "Internal error" }),
    };
}

// What Tolk takes from an answer to `method`, through the reader it uses;
// empty when it reads nothing of it. "refused: ..." when the reader takes
// nothing from it.
using Reader = std::function<std::string(json::Json const& result)>;

struct Tally {
    std::vector<std::string> faults;
    std::map<std::string, int> recorded; // by stage
    std::map<std::string, int> outcomes; // "<method>: answered|refused|failed"
};

std::string accounted(Tally const& run, std::vector<Case> const& cases)
{
    std::string out;
    int stray = 0;
    for (auto const& c : cases)
        stray += c.stray;
    int recorded = 0;
    for (auto const& [stage, count] : run.recorded) {
        auto named = std::find_if(std::begin(RECORDED), std::end(RECORDED), [&](auto const& r) { return r.stage == stage; });
        if (named == std::end(RECORDED))
            out += "recorded under a stage not named: " + stage + "\n";
        else if (named->answers_nothing)
            recorded += count;
    }
    if (recorded != stray)
        out += std::to_string(stray) + " lines answer nothing of Tolk's, " + std::to_string(recorded) + " recorded\n";
    return out;
}

void write_cases(fs::path const& file, std::vector<Case> const& cases)
{
    std::ofstream out(file);
    for (auto const& c : cases)
        out << J { { "method", c.method }, { "lines", c.lines } }.dump() << "\n";
}

// The request's outcome against the case: the faults, one a line.
std::string judged(Case const& c, Result<json::Json> const& answered, Reader const& read)
{
    auto where = c.method + ", " + c.change + ": ";
    if (!c.failure_says.empty()) {
        if (answered)
            return where + "an error answer was taken as an answer\n";
        std::string out;
        for (auto const& says : c.failure_says)
            if (answered.error().chain().find(says) == std::string::npos)
                out += where + "the error \"" + answered.error().chain() + "\" does not say " + says + "\n";
        return out;
    }
    if (!answered)
        return where + "not answered: " + answered.error().chain() + "\n";
    auto taken = read ? read(*answered) : std::string();
    if (c.valid && taken.starts_with("refused"))
        return where + "an answer the schema allows is " + taken + "\n      " + c.result.dump().substr(0, 300) + "\n";
    return "";
}

std::string outcome(Case const& c, Result<json::Json> const& answered, Reader const& read)
{
    if (!answered)
        return "failed";
    auto taken = read ? read(*answered) : std::string();
    return taken.starts_with("refused") ? "refused" : "answered";
}

void print(std::string const& agent, J const& coverage, Tally const& run, std::size_t cases)
{
    int paths = 0, paths_total = 0, members = 0, members_total = 0;
    for (auto const& [method, c] : coverage.items()) {
        paths += c["paths"].get<int>();
        paths_total += c["pathsTotal"].get<int>();
        members += c["members"].get<int>();
        members_total += c["membersTotal"].get<int>();
        std::cout << agent << " " << method << ": field paths " << c["paths"] << "/" << c["pathsTotal"] << ", union members and enum values "
                  << c["members"] << "/" << c["membersTotal"] << "\n";
    }
    std::cout << agent << ": " << cases << " answers; field paths " << paths << "/" << paths_total << ", union members and enum values "
              << members << "/" << members_total << "\n";
    for (auto const& [what, count] : run.outcomes)
        std::cout << "  " << what << ": " << count << "\n";
}

// What Tolk takes from a "model/list" answer: each model it lists.
std::string read_model_page(json::Json const& r)
{
    auto page = harness::codex::models::read_page(r);
    if (!page)
        return "refused: no page";
    auto const& j = r.get();
    auto listed = j.is_object() && j.contains("data") && j["data"].is_array() ? j["data"].size() : 0;
    return page->data.size() == listed ? "a page" : "refused: " + std::to_string(listed) + " models, " + std::to_string(page->data.size()) + " read";
}

} // namespace

// Codex's reader: `codex app-server` as a fake that answers each request
// with the cases in turn, the reader Tolk runs on its stdout, and each
// answer through what Tolk takes from it.
TEST(AgentAnswers, CodexAnswersToEveryRequestTolkSendsAreReadOrRefusedClearly)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    rt::init_process();
    real::ScratchHome home;
    auto dir = home.path() / "schema";
    {
        rt::proc::Options o;
        o.program = (real_dir() / "node_modules/.bin/codex").string();
        o.args = { "app-server", "generate-json-schema", "--out", dir.string() };
        o.env_set = { { "HOME", home.path().string() }, { "CODEX_HOME", (home.path() / ".codex").string() } };
        auto ran = rt::block_on(rt::proc::output(o));
        ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().chain());
    }
    namespace codex = harness::codex;
    // What Tolk sends Codex, and what it takes from each answer.
    std::vector<std::pair<std::string, Reader>> const sent = {
        { "initialize", nullptr },
        { "thread/start", [](json::Json const& r) { return codex::thread_id_from(r) ? "a thread" : "refused: no thread id"; } },
        // A resumed thread is the one Tolk named.
        { "thread/resume", nullptr },
        { "turn/start", [](json::Json const& r) { return codex::turn_id_from(r) ? "a turn" : "refused: no turn id"; } },
        { "turn/interrupt", nullptr },
        { "skills/list", [](json::Json const& r) {
             auto const& j = r.get();
             std::size_t enabled = 0;
             if (j.is_object() && j.contains("data") && j["data"].is_array())
                 for (auto const& group : j["data"])
                     if (group.is_object() && group.contains("skills") && group["skills"].is_array())
                         for (auto const& s : group["skills"])
                             enabled += s.is_object() && s.value("enabled", J()) == true && s.value("name", J()).is_string();
             auto rows = codex::commands::read_rows(r);
             return rows.size() == enabled ? "skills" : "refused: " + std::to_string(enabled) + " skills, " + std::to_string(rows.size()) + " read";
         } },
        { "model/list", read_model_page },
    };
    std::vector<std::string> args = { "codex", dir.string() };
    for (auto const& [method, read] : sent)
        args.push_back(method);
    J coverage;
    auto cases = made(args, coverage);
    ASSERT_GT(cases.size(), 1000u);
    std::map<std::string, J> first;
    for (auto const& c : cases)
        if (c.change == "as made")
            first.try_emplace(c.method, c.result);
    for (auto const& [method, result] : first)
        for (auto& e : envelopes(method, result))
            cases.push_back(std::move(e));
    // Each method's cases in the order the fake takes them.
    std::stable_sort(cases.begin(), cases.end(), [](Case const& a, Case const& b) { return a.method < b.method; });
    write_cases(home.path() / "answers.jsonl", cases);
    std::ofstream(home.path() / "script.json") << J { { "answer_file", (home.path() / "answers.jsonl").string() } }.dump();

    Tally run;
    auto body = [&]() -> rt::Task<void> {
        rt::proc::Options o;
        o.program = "/usr/bin/python3";
        o.args = { (fs::path(source_dir()) / "tests/fixtures/agents/fake_codex.py").string() };
        o.env_set = { { "FAKE_CODEX_SCRIPT", (home.path() / "script.json").string() }, { "HOME", home.path().string() } };
        o.stdin_mode = rt::proc::Stdio::Pipe;
        o.stdout_mode = rt::proc::Stdio::Pipe;
        o.kill_on_drop = rt::proc::KillOnDrop::Yes;
        auto child = rt::proc::spawn(o);
        if (!child) {
            run.faults.push_back(child.error().chain());
            co_return;
        }
        harness::rpc::RpcClient client(std::move(*child->take_stdin()));
        codex::ReaderHooks hooks;
        hooks.session_id = "s1";
        hooks.ingest = [](AgentEvent, std::shared_ptr<codex::Thread>) -> rt::Task<void> { co_return; };
        hooks.record_failure = [&run](std::string stage, std::string, std::string) -> rt::Task<void> {
            ++run.recorded[stage];
            co_return;
        };
        hooks.store_pending = [](codex::Approval) {};
        hooks.withdraw_pending = [](std::string const&) { return std::optional<std::string>(); };
        hooks.emit = [](AgentEvent const&) -> Result<void> { return Ok {}; };
        rt::spawn(codex::read_stdout(rt::proc::LineReader(std::move(*child->take_stdout())), client,
                      std::make_shared<codex::Handoff>(), codex::mapper::Mapper("s1", std::make_shared<std::atomic<std::uint64_t>>(0)),
                      std::move(hooks)),
            "codex stdout");
        for (auto const& c : cases) {
            auto read = std::find_if(sent.begin(), sent.end(), [&](auto const& s) { return s.first == c.method; })->second;
            auto answered = co_await client.request_within(c.method, json::Json::object(), std::chrono::seconds(20));
            if (auto fault = judged(c, answered, read); !fault.empty())
                run.faults.push_back(fault);
            ++run.outcomes[c.method + ": " + outcome(c, answered, read)];
        }
        // The last lines are read once the fake has answered a request after them.
        (void)co_await client.request_within("initialize", json::Json::object(), std::chrono::seconds(20));
        (void)child->kill();
    };
    rt::block_on(body());
    print("Codex", coverage, run, cases.size());
    std::string faults;
    for (auto const& f : run.faults)
        if (faults.size() < 20000)
            faults += f;
    EXPECT_EQ(faults, "");
    EXPECT_EQ(accounted(run, cases), "");
}

namespace {

// fx or Grok through tolk-invoke, its answers taken from a file the test writes.
struct AcpAnswers : OpsFixture, ::testing::WithParamInterface<std::string> {
    fs::path records;
    fs::path answers;
    std::unique_ptr<Live> live;

    void SetUp() override
    {
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
        answers = records / "answers.jsonl";
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }

    void start(std::vector<std::pair<std::string, std::string>> more = {})
    {
        std::vector<std::pair<std::string, std::string>> env {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_ACP_ANSWERS", answers.string() },
        };
        env.insert(env.end(), more.begin(), more.end());
        live = std::make_unique<Live>(std::move(env));
    }

    // The cases the fake answers from now on.
    void serve(std::vector<Case> const& cases)
    {
        write_cases(answers, cases);
        fs::remove(fs::path(answers.string() + ".taken"));
    }

    static std::string sid(std::size_t n)
    {
        char text[40];
        std::snprintf(text, sizeof text, "0190a5b2-7c1e-7000-8000-%012zx", n);
        return text;
    }

    J prompt_args(std::string const& id, bool fresh)
    {
        return { { "sessionId", id }, { "prompt", "Go on" }, { "attachmentPaths", J::array() }, { "harness", GetParam() },
            { "model", "" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() },
            { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", fresh } };
    }

    // The turn_completed events of one session so far.
    std::vector<J> ended(std::string const& id)
    {
        std::vector<J> out;
        for (auto const& l : live->lines())
            if (l.rfind("{\"event\":\"agent_event\"", 0) == 0) {
                auto e = J::parse(l)["payload"];
                if (e["sessionId"] == id && e["payload"]["type"] == "turn_completed")
                    out.push_back(e["payload"]);
            }
        return out;
    }

    J turn_end(std::string const& id, std::size_t n)
    {
        wait_for([&] { return ended(id).size() >= n; }, "turn " + std::to_string(n) + " of " + id + " to end");
        return ended(id)[n - 1];
    }

    // The agent lines Tolk recorded, by stage.
    std::map<std::string, int> recorded() const
    {
        std::map<std::string, int> out;
        for (auto const& l : text_lines(tolk() / "parse_failures.jsonl"))
            ++out[J::parse(l).value("stage", "")];
        return out;
    }
};

bool failing_stop(J const& result)
{
    static std::set<std::string> const failing = { "max_tokens", "max_turn_requests", "refusal" };
    return result.is_object() && result.contains("stopReason") && result["stopReason"].is_string()
        && failing.contains(result["stopReason"].get<std::string>());
}

} // namespace

// Every answer the protocol's schema lets an agent give to a prompt, and
// the envelopes around one, each ending one turn of one session: the
// stop reason an allowed answer gives is the turn's, an error or a
// failing stop never ends it as a success, and every line that answers
// nothing Tolk asked is recorded.
TEST_P(AcpAnswers, EveryAnswerToAPromptEndsItsTurnAsTheAnswerSays)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    J coverage;
    auto cases = made({ "acp", real::acp_schema().string(), "session/prompt" }, coverage);
    ASSERT_GT(cases.size(), 10u);
    for (auto& e : envelopes("session/prompt", { { "stopReason", "end_turn" } }))
        cases.push_back(std::move(e));
    // Tolk reads a usage the schema does not name yet: one it cannot read
    // beside a stop reason that fails the turn.
    for (J result : { J { { "stopReason", "refusal" }, { "usage", J::array() } },
             J { { "stopReason", "max_tokens" }, { "usage", { { "inputTokens", "many" } } } },
             J { { "stopReason", "max_turn_requests" }, { "usage", { { "outputTokens", -1 } } } } })
        cases.push_back({ .method = "session/prompt", .change = "a usage Tolk cannot read", .result = result,
            .lines = J::array({ answer(result) }) });
    serve(cases);
    start();
    auto id = sid(1);
    Tally run;
    std::string faults;
    for (std::size_t n = 1; n <= cases.size(); ++n) {
        auto const& c = cases[n - 1];
        live->send("send_msg", prompt_args(id, n == 1));
        auto reply = live->reply(static_cast<int>(n));
        auto where = c.method + ", " + c.change + ": ";
        if (!reply.contains("ok")) {
            faults += where + "the prompt was refused: " + reply.dump() + "\n";
            break;
        }
        auto end = turn_end(id, n);
        auto status = end.value("status", "");
        ++run.outcomes[c.method + ": " + status];
        if (!c.failure_says.empty()) {
            auto text = end.value("finalText", J()).is_string() ? end["finalText"].get<std::string>() : "";
            if (status == "success")
                faults += where + "an error answer ended the turn as a success\n";
            for (auto const& says : c.failure_says)
                if (says != "error" && says != "-32603" && text.find(says) == std::string::npos)
                    faults += where + "the turn's text \"" + text + "\" does not say " + says + "\n";
            continue;
        }
        if (failing_stop(c.result) && status == "success")
            faults += where + "a " + c.result["stopReason"].get<std::string>() + " answer ended the turn as a success\n      "
                + c.result.dump().substr(0, 300) + "\n";
        if (c.valid && end.value("stopReason", J()) != c.result["stopReason"])
            faults += where + "an answer the schema allows ended the turn with the stop reason " + end.value("stopReason", J()).dump()
                + "\n      " + c.result.dump().substr(0, 300) + "\n";
        if (!c.valid && status == "success" && !(c.result.is_object() && c.result.contains("stopReason") && c.result["stopReason"].is_string()))
            faults += where + "an answer without a stop reason ended the turn as a success\n      " + c.result.dump().substr(0, 300) + "\n";
    }
    live->finish();
    run.recorded = recorded();
    print("ACP (" + GetParam() + ")", coverage, run, cases.size());
    EXPECT_EQ(faults, "");
    EXPECT_EQ(accounted(run, cases), "");
}

// Every answer the schema lets an agent give to what opens a session
// ("initialize", "session/new", "session/set_mode"), and the envelopes
// around each, one launch apiece: the session opens and its first turn
// ends, or the prompt is refused with a clear error; never a hang.
TEST_P(AcpAnswers, EveryAnswerToOpeningASessionOpensItOrRefusesThePromptClearly)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    J coverage;
    auto cases = made({ "acp", real::acp_schema().string(), "initialize", "session/new", "session/set_mode" }, coverage);
    ASSERT_GT(cases.size(), 100u);
    std::map<std::string, J> first;
    for (auto const& c : cases)
        if (c.change == "as made")
            first.try_emplace(c.method, c.result);
    for (auto const& [method, result] : first)
        for (auto& e : envelopes(method, result))
            cases.push_back(std::move(e));
    std::map<std::string, std::vector<Case const*>> by_method;
    for (auto const& c : cases)
        by_method[c.method].push_back(&c);
    std::size_t launches = 0;
    for (auto const& [method, list] : by_method)
        launches = std::max(launches, list.size());
    serve(cases);
    start();
    Tally run;
    std::string faults;
    auto taken = [&] {
        auto text = read_file(fs::path(answers.string() + ".taken"));
        return text.empty() ? J::object() : J::parse(text);
    };
    auto all_taken = [&] {
        auto t = taken();
        for (auto const& [method, list] : by_method)
            if (t.value(method, 0) < static_cast<int>(list.size()))
                return false;
        return true;
    };
    // Until every answer was given: a refused launch asks nothing after its refusal.
    for (std::size_t n = 0; n < 3 * launches && !all_taken(); ++n) {
        auto before = taken();
        auto id = sid(100 + n);
        live->send("send_msg", prompt_args(id, true));
        auto reply = live->reply(static_cast<int>(2 * n + 1));
        std::string outcome;
        if (reply.contains("ok"))
            outcome = "opened, its turn " + turn_end(id, 1).value("status", "");
        live->send("delete_session", { { "sessionId", id } });
        (void)live->reply(static_cast<int>(2 * n + 2));
        // The answers this launch was given.
        auto after = taken();
        bool allowed = true;
        std::string what;
        for (auto const& [method, list] : by_method)
            for (int i = before.value(method, 0); i < after.value(method, 0); ++i) {
                allowed = allowed && list[i]->valid && list[i]->failure_says.empty();
                what += method + " " + list[i]->change + "; ";
            }
        if (!outcome.empty()) {
            ++run.outcomes[outcome];
            continue;
        }
        auto said = reply.value("err", J()).dump();
        ++run.outcomes["refused"];
        if (allowed)
            faults += what + "answers the schema allows refused the prompt: " + said + "\n";
        else if (said.size() < 12)
            faults += what + "refused without a clear error: " + said + "\n";
    }
    EXPECT_TRUE(all_taken()) << taken();
    live->finish();
    run.recorded = recorded();
    print("ACP (" + GetParam() + ")", coverage, run, cases.size());
    EXPECT_EQ(faults, "");
    EXPECT_EQ(accounted(run, cases), "");
}

// Every answer the schema lets an agent give to an option a new session
// is given ("session/set_config_option": Grok's model, fx's effort for a
// model its listing offers efforts for), sampled as above, one launch
// apiece. Grok's session opens and its turn ends, or the prompt is refused
// with a clear error, and an error answer never opens it; fx's opens
// whatever it answers (a refused effort is the session's news, not a
// failed start), an error answer shown as the session's error saying why.
TEST_P(AcpAnswers, EveryAnswerToSettingAnOptionOpensTheSessionOrSaysWhyNot)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    bool const fx = GetParam() == "fx";
    std::string const method = "session/set_config_option";
    J coverage;
    auto all = made({ "acp", real::acp_schema().string(), method }, coverage);
    ASSERT_GT(all.size(), 10u);
    std::vector<Case> cases;
    std::set<std::string> changes;
    for (auto const& c : all)
        if (c.change == "as made" || changes.insert(c.change).second)
            cases.push_back(c);
    for (auto& e : envelopes(method, all.front().result))
        cases.push_back(std::move(e));
    serve(cases);
    J models = { { "availableModels", J::array({ { { "modelId", "grok-4.7" }, { "name", "Grok 4.7" } } }) }, { "currentModelId", "grok-4.7" } };
    // fx's own listing: a model not on the gateway takes efforts, so the
    // effort asked for is sent as the session opens.
    if (fx)
        start({ { "FAKE_FX_MODELS", J { { "ids", { "gpt-x" } } }.dump() } });
    else
        start({ { "FAKE_GROK_MODELS", models.dump() } });
    Tally run;
    std::string faults;
    int sent = 0;
    // The session's error events so far.
    auto errors = [&](std::string const& id) {
        std::vector<std::string> out;
        for (auto const& l : live->lines())
            if (l.rfind("{\"event\":\"agent_event\"", 0) == 0) {
                auto e = J::parse(l)["payload"];
                if (e["sessionId"] == id && e["payload"]["type"] == "error")
                    out.push_back(e["payload"].value("message", ""));
            }
        return out;
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        auto const& c = cases[n];
        auto id = sid(700 + n);
        auto where = c.method + ", " + c.change + ": ";
        auto args = prompt_args(id, true);
        args["model"] = fx ? "gpt-x" : "grok-4.7";
        if (fx)
            args["effort"] = "high";
        live->send("send_msg", args);
        auto reply = live->reply(++sent);
        if (reply.contains("ok")) {
            ++run.outcomes[method + ": opened, its turn " + turn_end(id, 1).value("status", "")];
            auto said = errors(id);
            if (!c.failure_says.empty() && !fx)
                faults += where + "an error answer opened the session\n";
            if (!c.failure_says.empty() && fx) {
                if (said.empty())
                    faults += where + "an error answer to the effort was taken as applied\n";
                for (auto const& says : c.failure_says)
                    if (says != "error" && says != "-32603" && (said.empty() || said.front().find(says) == std::string::npos))
                        faults += where + "the session's error " + J(said).dump() + " does not say " + says + "\n";
            }
            if (c.failure_says.empty() && c.valid && !said.empty())
                faults += where + "an answer the schema allows was shown as an error: " + J(said).dump() + "\n      "
                    + c.result.dump().substr(0, 300) + "\n";
        } else {
            ++run.outcomes[method + ": refused"];
            auto said = reply.value("err", J()).dump();
            if (c.valid && c.failure_says.empty())
                faults += where + "an answer the schema allows refused the prompt: " + said + "\n";
            else if (said.size() < 12)
                faults += where + "refused without a clear error: " + said + "\n";
            for (auto const& says : c.failure_says)
                if (says != "error" && says != "-32603" && said.find(says) == std::string::npos)
                    faults += where + "the refusal " + said + " does not say " + says + "\n";
        }
        live->send("delete_session", { { "sessionId", id } });
        (void)live->reply(++sent);
    }
    live->finish();
    auto taken = J::parse(read_file(fs::path(answers.string() + ".taken")));
    EXPECT_EQ(taken.value(method, 0), static_cast<int>(cases.size())) << taken;
    run.recorded = recorded();
    print("ACP (" + GetParam() + ")", coverage, run, cases.size());
    EXPECT_EQ(faults, "");
    EXPECT_EQ(accounted(run, cases), "");
}

INSTANTIATE_TEST_SUITE_P(Agents, AcpAnswers, ::testing::Values("fx", "grok"), [](auto const& info) { return info.param; });

namespace {

// Codex through tolk-invoke, the fake's answers taken from a file read as it starts.
struct CodexSessionAnswers : OpsFixture {
    fs::path records;
    std::unique_ptr<Live> live;

    void SetUp() override
    {
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
        write_file(records / "script.json", J { { "answer_file", (records / "answers.jsonl").string() } }.dump());
        write_file(records / "answers.jsonl", "");
        live = std::make_unique<Live>(std::vector<std::pair<std::string, std::string>> {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_CODEX_SCRIPT", (records / "script.json").string() },
        });
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }

    J prompt_args(std::string const& id, bool fresh)
    {
        return { { "sessionId", id }, { "prompt", "Go on" }, { "attachmentPaths", J::array() }, { "harness", "codex" },
            { "model", "gpt-6-sol" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false },
            { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
            { "isNewSession", fresh } };
    }

    std::vector<J> ended(std::string const& id)
    {
        std::vector<J> out;
        for (auto const& l : live->lines())
            if (l.rfind("{\"event\":\"agent_event\"", 0) == 0) {
                auto e = J::parse(l)["payload"];
                if (e["sessionId"] == id && e["payload"]["type"] == "turn_completed")
                    out.push_back(e["payload"]);
            }
        return out;
    }

    // Whether an output line from the `from`-th on holds `text`.
    bool said(std::size_t from, std::string const& text)
    {
        auto lines = live->lines();
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return true;
        return false;
    }

    std::map<std::string, int> recorded() const
    {
        std::map<std::string, int> out;
        for (auto const& l : text_lines(tolk() / "parse_failures.jsonl"))
            ++out[J::parse(l).value("stage", "")];
        return out;
    }
};

// The cases of `method` a session shows: each union member as made (the
// first alone for a launch apiece: the reader test takes the others), the
// result that is no object, the id it takes changed, and every envelope.
std::vector<Case> shown_cases(std::vector<Case> const& all, std::string const& method, bool every_member)
{
    std::vector<Case> out;
    int members = 0;
    for (auto const& c : all) {
        if (c.method != method)
            continue;
        members += c.change == "as made";
        if (!every_member && members > 1 && !c.change.starts_with("the result"))
            continue;
        if (c.change == "as made" || c.change.starts_with("the result") || c.change.starts_with("thread.id ")
            || c.change.starts_with("turn.id "))
            out.push_back(c);
    }
    for (auto& e : envelopes(method, out.front().result))
        out.push_back(std::move(e));
    return out;
}

} // namespace

// Codex's answers to thread/start (one launch each) and to turn/start (one
// prompt each, in one session) through the whole back end: a session opens
// and its turns end, or the prompt is refused saying why; an error answer
// never passes as an answer, and the session takes the next prompt.
TEST_F(CodexSessionAnswers, AnswersToStartingAThreadAndATurnOpenOrRefuseClearly)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    real::ScratchHome scratch;
    auto dir = scratch.path() / "schema";
    {
        rt::proc::Options o;
        o.program = (real_dir() / "node_modules/.bin/codex").string();
        o.args = { "app-server", "generate-json-schema", "--out", dir.string() };
        o.env_set = { { "HOME", scratch.path().string() }, { "CODEX_HOME", (scratch.path() / ".codex").string() } };
        auto ran = rt::block_on(rt::proc::output(o));
        ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().chain());
    }
    J coverage;
    auto all = made({ "codex", dir.string(), "thread/start", "turn/start" }, coverage);
    auto starts = shown_cases(all, "thread/start", false);
    auto turns = shown_cases(all, "turn/start", true);
    std::string faults;
    int sent = 0;
    std::map<std::string, int> outcomes;
    int stray = 0;
    for (std::size_t n = 0; n < starts.size(); ++n) {
        auto const& c = starts[n];
        stray += c.stray;
        write_cases(records / "answers.jsonl", { c });
        auto id = AcpAnswers::sid(500 + n);
        auto from = live->lines().size();
        live->send("send_msg", prompt_args(id, true));
        auto reply = live->reply(++sent);
        auto where = c.method + ", " + c.change + ": ";
        auto opened = reply.contains("ok");
        if (opened) {
            wait_for([&] { return !ended(id).empty(); }, "the first turn of " + id);
            ++outcomes["thread/start: opened"];
        } else {
            ++outcomes["thread/start: refused"];
        }
        if (!c.failure_says.empty() && opened)
            faults += where + "an error answer opened the session\n";
        for (auto const& says : c.failure_says)
            if (says != "error" && !said(from, says))
                faults += where + "the refusal does not say " + says + ": " + reply.dump() + "\n";
        if (c.failure_says.empty() && c.valid && !opened)
            faults += where + "an answer the schema allows refused the prompt: " + reply.dump() + "\n";
        if (!opened && reply.value("err", "").size() < 12)
            faults += where + "refused without a clear error: " + reply.dump() + "\n";
        live->send("delete_session", { { "sessionId", id } });
        (void)live->reply(++sent);
    }
    // One session takes every turn/start answer, one prompt each.
    write_cases(records / "answers.jsonl", turns);
    auto id = AcpAnswers::sid(900);
    for (std::size_t n = 0; n < turns.size(); ++n) {
        auto const& c = turns[n];
        stray += c.stray;
        auto where = c.method + ", " + c.change + ": ";
        auto before = ended(id).size();
        auto from = live->lines().size();
        live->send("send_msg", prompt_args(id, n == 0));
        auto reply = live->reply(++sent);
        if (n == 0 && !reply.contains("ok")) {
            faults += where + "the session did not open: " + reply.dump() + "\n";
            break;
        }
        if (c.failure_says.empty()) {
            wait_for([&] { return ended(id).size() > before; }, "turn " + std::to_string(n) + " to end");
            ++outcomes["turn/start: " + ended(id).back().value("status", "")];
            continue;
        }
        wait_for([&] { return said(from, c.failure_says.front()) || ended(id).size() > before; }, where + "an end or a refusal");
        ++outcomes["turn/start: refused"];
        if (ended(id).size() > before && ended(id).back().value("status", "") == "success")
            faults += where + "an error answer ended a turn as a success\n";
        for (auto const& says : c.failure_says)
            if (says != "error" && !said(from, says))
                faults += where + "the refusal does not say " + says + "\n";
    }
    live->finish();
    for (auto const& [what, count] : outcomes)
        std::cout << "  " << what << ": " << count << "\n";
    EXPECT_EQ(faults, "");
    auto stages = recorded();
    EXPECT_EQ(stages["stray_response"] + stages["parse"], stray) << J(stages).dump();
}

// Every answer the schema lets an agent give to reopening a stored session
// (Grok's "session/load", fx's "session/resume"), sampled so each union
// member, each field path's change and each envelope comes once: sessions
// opened by one run of Tolk are reopened by the next, one answer apiece.
// The session opens and its turn ends, or the prompt is refused with a
// clear error; never a hang, and an error answer never opens it.
TEST_P(AcpAnswers, EveryAnswerToReopeningASessionOpensItOrRefusesThePromptClearly)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    auto const method = GetParam() == "grok" ? std::string("session/load") : std::string("session/resume");
    J coverage;
    auto all = made({ "acp", real::acp_schema().string(), method }, coverage);
    ASSERT_GT(all.size(), 100u);
    std::vector<Case> cases;
    std::set<std::string> changes;
    for (auto const& c : all)
        if (c.change == "as made" || changes.insert(c.change).second)
            cases.push_back(c);
    for (auto& e : envelopes(method, all.front().result))
        cases.push_back(std::move(e));
    // fx is told "session/close" as its session is deleted: those answers
    // go with the first deletions; the deletion is done whatever they say.
    std::vector<Case> closes;
    if (GetParam() == "fx") {
        J closing;
        closes = made({ "acp", real::acp_schema().string(), "session/close" }, closing);
        coverage.update(closing);
        for (auto& e : envelopes("session/close", closes.front().result))
            closes.push_back(std::move(e));
    }
    auto served = cases;
    served.insert(served.end(), closes.begin(), closes.end());
    serve(served);
    Tally run;
    std::string faults;
    constexpr std::size_t BATCH = 20;
    for (std::size_t from = 0; from < cases.size(); from += BATCH) {
        auto to = std::min(cases.size(), from + BATCH);
        // One run opens the batch's sessions, each with its own agent.
        start();
        int sent = 0;
        for (auto n = from; n < to; ++n) {
            live->send("send_msg", prompt_args(sid(300 + n), true));
            auto reply = live->reply(++sent);
            ASSERT_TRUE(reply.contains("ok")) << reply.dump();
            (void)turn_end(sid(300 + n), 1);
        }
        live->finish();
        // The next reopens each: its first prompt sends the answer's request.
        start();
        sent = 0;
        for (auto n = from; n < to; ++n) {
            auto const& c = cases[n];
            auto id = sid(300 + n);
            auto where = c.method + ", " + c.change + ": ";
            live->send("send_msg", prompt_args(id, false));
            auto reply = live->reply(++sent);
            if (reply.contains("ok")) {
                auto status = turn_end(id, 1).value("status", "");
                ++run.outcomes[method + ": opened, its turn " + status];
                if (!c.failure_says.empty())
                    faults += where + "an error answer opened the session\n";
            } else {
                ++run.outcomes[method + ": refused"];
                auto said = reply.value("err", J()).dump();
                if (c.valid && c.failure_says.empty())
                    faults += where + "an answer the schema allows refused the prompt: " + said + "\n      " + c.result.dump().substr(0, 300) + "\n";
                else if (said.size() < 12)
                    faults += where + "refused without a clear error: " + said + "\n";
                for (auto const& says : c.failure_says)
                    if (says != "error" && says != "-32603" && said.find(says) == std::string::npos)
                        faults += where + "the refusal " + said + " does not say " + says + "\n";
            }
            live->send("delete_session", { { "sessionId", id } });
            auto deleted = live->reply(++sent);
            if (!deleted.contains("ok"))
                faults += "the deletion after " + where + deleted.dump() + "\n";
        }
        live->finish();
    }
    auto taken = J::parse(read_file(fs::path(answers.string() + ".taken")));
    EXPECT_EQ(taken.value(method, 0), static_cast<int>(cases.size())) << taken;
    EXPECT_EQ(taken.value("session/close", 0), static_cast<int>(closes.size())) << taken;
    run.recorded = recorded();
    print("ACP (" + GetParam() + ")", coverage, run, served.size());
    EXPECT_EQ(faults, "");
    EXPECT_EQ(accounted(run, served), "");
}

namespace {

// Codex's protocol schema, written by the pinned codex into `scratch`.
fs::path codex_schema(real::ScratchHome const& scratch)
{
    auto dir = scratch.path() / "schema";
    rt::proc::Options o;
    o.program = (real_dir() / "node_modules/.bin/codex").string();
    o.args = { "app-server", "generate-json-schema", "--out", dir.string() };
    o.env_set = { { "HOME", scratch.path().string() }, { "CODEX_HOME", (scratch.path() / ".codex").string() } };
    auto ran = rt::block_on(rt::proc::output(o));
    EXPECT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error().chain());
    return dir;
}

} // namespace

// Codex's answers to resuming a stored thread (one reopen each: sessions
// opened by one run of Tolk are reopened by the next) and to the skill
// list a "/" prompt asks for (one prompt each, in one session), through
// the whole back end: the session reopens and its turn ends, or the prompt
// is refused saying why; an error answer never passes as an answer; every
// line that answers nothing Tolk asked is recorded.
TEST_F(CodexSessionAnswers, AnswersToResumingAThreadAndListingSkillsOpenOrRefuseClearly)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    real::ScratchHome scratch;
    auto dir = codex_schema(scratch);
    J coverage;
    auto all = made({ "codex", dir.string(), "thread/resume", "skills/list" }, coverage);
    // Each union member as made; each change of the id and the result once.
    std::vector<Case> resumes;
    {
        std::set<std::string> once;
        for (auto& c : shown_cases(all, "thread/resume", true))
            if (c.change == "as made" || once.insert(c.change).second)
                resumes.push_back(std::move(c));
    }
    auto skills = shown_cases(all, "skills/list", true);
    // Each change of a skill list as well: what Tolk reads of it is the list.
    std::set<std::string> changes;
    for (auto const& c : all)
        if (c.method == "skills/list" && c.change != "as made" && changes.insert(c.change).second)
            skills.push_back(c);
    std::string faults;
    std::map<std::string, int> outcomes;
    int stray = 0;
    constexpr std::size_t BATCH = 60;
    for (std::size_t from = 0; from < resumes.size(); from += BATCH) {
        auto to = std::min(resumes.size(), from + BATCH);
        // One run opens the batch's sessions, the next reopens each.
        write_cases(records / "answers.jsonl", {});
        int sent = 0;
        for (auto n = from; n < to; ++n) {
            auto id = AcpAnswers::sid(1000 + n);
            live->send("send_msg", prompt_args(id, true));
            auto reply = live->reply(++sent);
            ASSERT_TRUE(reply.contains("ok")) << reply.dump();
            wait_for([&] { return !ended(id).empty(); }, "the first turn of " + id);
        }
        live->finish();
        live = std::make_unique<Live>(std::vector<std::pair<std::string, std::string>> {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_CODEX_SCRIPT", (records / "script.json").string() },
        });
        sent = 0;
        for (auto n = from; n < to; ++n) {
            auto const& c = resumes[n];
            stray += c.stray;
            // The reopened session's codex reads its answers as it starts.
            write_cases(records / "answers.jsonl", { c });
            auto id = AcpAnswers::sid(1000 + n);
            auto where = c.method + ", " + c.change + ": ";
            auto from_line = live->lines().size();
            auto before = ended(id).size();
            live->send("send_msg", prompt_args(id, false));
            auto reply = live->reply(++sent);
            auto opened = reply.contains("ok");
            if (opened) {
                wait_for([&] { return ended(id).size() > before; }, "the reopened turn of " + id);
                ++outcomes["thread/resume: reopened, its turn " + ended(id).back().value("status", "")];
            } else {
                ++outcomes["thread/resume: refused"];
            }
            if (!c.failure_says.empty() && opened)
                faults += where + "an error answer reopened the session\n";
            for (auto const& says : c.failure_says)
                if (says != "error" && !said(from_line, says))
                    faults += where + "the refusal does not say " + says + ": " + reply.dump() + "\n";
            if (c.failure_says.empty() && c.valid && !opened)
                faults += where + "an answer the schema allows refused the prompt: " + reply.dump() + "\n      "
                    + c.result.dump().substr(0, 300) + "\n";
            if (!opened && reply.value("err", "").size() < 12)
                faults += where + "refused without a clear error: " + reply.dump() + "\n";
            live->send("delete_session", { { "sessionId", id } });
            (void)live->reply(++sent);
        }
        live->finish();
        live = std::make_unique<Live>(std::vector<std::pair<std::string, std::string>> {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_CODEX_SCRIPT", (records / "script.json").string() },
        });
    }
    // One session asks every skill list, one "/" prompt each.
    write_cases(records / "answers.jsonl", skills);
    auto id = AcpAnswers::sid(2000);
    int sent = 0;
    live->send("send_msg", prompt_args(id, true));
    ASSERT_TRUE(live->reply(++sent).contains("ok"));
    wait_for([&] { return ended(id).size() == 1; }, "the first turn");
    for (auto const& c : skills) {
        stray += c.stray;
        auto where = c.method + ", " + c.change + ": ";
        auto before = ended(id).size();
        auto from = live->lines().size();
        auto args = prompt_args(id, false);
        args["prompt"] = "/x go on";
        live->send("send_msg", args);
        auto reply = live->reply(++sent);
        auto taken = reply.contains("ok");
        if (taken) {
            wait_for([&] { return ended(id).size() > before; }, where + "its turn");
            ++outcomes["skills/list: its turn " + ended(id).back().value("status", "")];
        } else {
            ++outcomes["skills/list: refused"];
        }
        if (!c.failure_says.empty() && taken)
            faults += where + "an error answer was taken as the skill list\n";
        for (auto const& says : c.failure_says)
            if (says != "error" && !said(from, says))
                faults += where + "the refusal does not say " + says + ": " + reply.dump() + "\n";
        if (c.failure_says.empty() && c.valid && !taken)
            faults += where + "an answer the schema allows refused the prompt: " + reply.dump() + "\n      "
                + c.result.dump().substr(0, 300) + "\n";
        if (!taken && reply.value("err", "").size() < 12)
            faults += where + "refused without a clear error: " + reply.dump() + "\n";
    }
    live->finish();
    for (auto const& [what, count] : outcomes)
        std::cout << "  " << what << ": " << count << "\n";
    std::cout << "Codex: " << resumes.size() << " answers to thread/resume, " << skills.size() << " to skills/list\n";
    EXPECT_EQ(faults.substr(0, 20000), "");
    auto stages = recorded();
    EXPECT_EQ(stages["stray_response"] + stages["parse"], stray) << J(stages).dump();
}

// Codex's answers to "model/list", sampled so each union member, each
// field path's change and each envelope comes once, each through the probe
// Tolk asks it with (a fresh app-server, its handshake, the one request):
// each is answered or fails clearly, an error answer never passes as a
// page, and every model a page the schema allows lists is read.
TEST(AgentAnswers, CodexAnswersToListingModelsThroughItsProbeAreReadOrFailClearly)
{
    if (!real::installed())
        GTEST_SKIP() << "tests/real/node_modules is not installed (scripts/setup installs it)";
    rt::init_process();
    real::ScratchHome scratch;
    auto dir = codex_schema(scratch);
    J coverage;
    auto all = made({ "codex", dir.string(), "model/list" }, coverage);
    std::vector<Case> cases;
    std::set<std::string> changes;
    for (auto const& c : all)
        if (c.change == "as made" || changes.insert(c.change).second)
            cases.push_back(c);
    for (auto& e : envelopes("model/list", all.front().result))
        cases.push_back(std::move(e));
    auto answers = scratch.path() / "answers.jsonl";
    std::ofstream(scratch.path() / "script.json") << J { { "answer_file", answers.string() } }.dump();
    // The probe's child inherits all but its PATH.
    ::setenv("FAKE_CODEX_SCRIPT", (scratch.path() / "script.json").string().c_str(), 1);
    Tally run;
    for (auto const& c : cases) {
        // Each probe is a codex of its own, which reads its answers as it starts.
        write_cases(answers, { c });
        auto answered = rt::block_on(harness::codex::probe::ask(agents_dir() / "codex", std::getenv("PATH"), "model/list",
            json::Json::object(), std::nullopt, std::chrono::seconds(20)));
        if (auto fault = judged(c, answered, read_model_page); !fault.empty())
            run.faults.push_back(fault);
        ++run.outcomes["model/list: " + outcome(c, answered, read_model_page)];
    }
    ::unsetenv("FAKE_CODEX_SCRIPT");
    print("Codex", coverage, run, cases.size());
    std::string faults;
    for (auto const& f : run.faults)
        if (faults.size() < 20000)
            faults += f;
    EXPECT_EQ(faults, "");
}
