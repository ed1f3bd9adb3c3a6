// Codex sessions through tolk-invoke on a scratch home, with the fake
// `codex app-server` recording every line it reads: the handshake and thread
// params, a scripted turn's session log against its golden file, approvals
// answered with each option, other server requests refused, the paged model
// list and skills as slash commands.
#include "live_invoke.h"
#include "ops_support.h"

#include "harness/codex/codex.h"
#include "support/proc.h"
#include "support/paths.h"

#include <regex>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

// A UUID of 36 characters. The test of the modes replaces the last one to get an id for each
// session.
constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000c0de1";

fs::path golden_dir() { return fs::path(source_dir()) / "tests/session/codex"; }

// Gives an array even when there are no lines, so callers can ask for its size or loop over it at
// once. A line that is not JSON throws and fails the test.
J jsonl_of(fs::path const& file)
{
    J out = J::array();
    for (auto const& line : test::complete_lines(file))
        out.push_back(J::parse(line));
    return out;
}

// The first line each child must read. The version is written out here, so it has to change
// together with the one Tolk sends.
J initialize_line()
{
    return { { "id", 1 }, { "jsonrpc", "2.0" }, { "method", "initialize" },
        { "params", { { "clientInfo", { { "name", "tolk" }, { "title", "Tolk" }, { "version", "0.25.1" } } } } } };
}

// Exited (a zombie waits for a parent that may be slow to come) or reaped.
bool gone(int pid)
{
    // The line reads like "812 (node) Z 1 ...". The name in parentheses may itself hold spaces or
    // parentheses, so the last ')' is looked for; the state letter stands two places after it,
    // here at 9 + 2 = 11. Text without a ')' counts as gone, which covers a process that has no
    // stat to read any more.
    auto stat = test::read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// A notification: it has no id and gets no answer, so it takes no number and the request after it
// has id 2.
J initialized_line() { return { { "jsonrpc", "2.0" }, { "method", "initialized" }, { "params", J::object() } }; }

// Tests drive tolk-invoke in one of two ways. invoke_codex hands over a batch of requests and
// returns when the run is over; start opens a Live one, for tests that must react to events while
// a turn runs. In both, the fake leaves its launches and the lines it read under records, where
// launches, sessions and stdin_of find them.
struct CodexSessions : OpsFixture {
    fs::path records;
    std::unique_ptr<Live> live;

    void SetUp() override
    {
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
        // env() names the script file in each run, so one must exist even for tests that script
        // nothing.
        script(J::object());
    }

    void TearDown() override
    {
        // Dropped before the base class cleans up, so that the live run is over while its home is
        // still there.
        live.reset();
        OpsFixture::TearDown();
    }

    // Replaces the whole script. It has to be written before the child that should follow it is
    // launched.
    void script(J value) { write_file(records / "script.json", value.dump()); }

    std::vector<std::pair<std::string, std::string>> env() const
    {
        return { { "FAKE_RECORD_DIR", records.string() }, { "FAKE_CODEX_SCRIPT", (records / "script.json").string() } };
    }

    InvokeRun invoke_codex(std::vector<std::string> const& lines)
    {
        InvokeOptions o;
        o.env = env();
        return invoke(lines, o);
    }

    // The directory of the fake agents goes to the front of PATH, so its codex is found before an
    // installed one. PATH must be set where the tests run, as a null from getenv cannot be
    // appended to a string.
    void start()
    {
        auto e = env();
        e.emplace_back("HOME", home->path().string());
        e.emplace_back("PATH", agents_dir().string() + ":" + std::getenv("PATH"));
        live = std::make_unique<Live>(std::move(e));
    }

    // The arguments of a new session's prompt, with the top-level keys of `change` put over them.
    // The default says isNewSession, so a later prompt to the same session has to pass {
    // "isNewSession", false } itself.
    J prompt_args(std::string text, J change = J::object(), std::string id = SID)
    {
        J a = { { "sessionId", std::move(id) }, { "prompt", std::move(text) }, { "attachmentPaths", J::array() },
            { "harness", "codex" }, { "model", "gpt-6-sol" }, { "effort", nullptr }, { "permissionMode", "manual" },
            { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
            { "worktreeName", nullptr }, { "isNewSession", true } };
        a.update(change);
        return a;
    }

    J launches() const { return jsonl_of(records / "launches.jsonl"); }
    // The session children, not the one-shot ones that list models or skills.
    J sessions() const
    {
        J out = J::array();
        // The elements are const, so the fake has to write TOLK_SESSION_ID as null for a one-shot
        // child; a key left out could not be read here.
        for (auto const& l : launches())
            if (!l["env"]["TOLK_SESSION_ID"].is_null())
                out.push_back(l);
        return out;
    }
    // Each child has a file of its own, named by its pid, so lines of children that ran side by
    // side do not mix.
    J stdin_of(J const& launch) const
    {
        return jsonl_of(records / ("stdin-" + std::to_string(launch["pid"].get<int>()) + ".jsonl"));
    }

    // Waits until the fake has read a line that `pred` accepts.
    J read_by_fake(J const& launch, std::function<bool(J const&)> pred) const
    {
        // The file is read from its start each time round, so a line that came before the call is
        // found too. The predicate gets const lines, some without a method: it should use
        // value("method", "") and not []. On a timeout the exception shows what was read instead.
        auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
        for (;;) {
            for (auto const& line : stdin_of(launch))
                if (pred(line))
                    return line;
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("the fake never read the line; it read " + stdin_of(launch).dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void logged(std::string const& type, std::string const& id = SID)
    {
        // Polls the session's log, because a send_msg reply comes when the prompt is taken, not
        // when its turn ends. An event of that type from an earlier turn also satisfies it, so it
        // cannot wait for a second one.
        auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
        for (;;) {
            for (auto const& l : text_lines(log_of(id)))
                if (J::parse(l, nullptr, false)["payload"]["type"] == type)
                    return;
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("the log never got " + type);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

} // namespace

TEST_F(CodexSessions, HandshakeAndThreadParamsForEveryMode)
{
    struct Case {
        char const* mode;
        bool fast;
        std::string approval, sandbox, tier;
    };
    // What each permission mode must turn into. "auto" and "acceptEdits" are sent alike, and the
    // approval policy alone sets "manual" and "dontAsk" apart from them. Fast is on in the last
    // row alone, the one that expects the "priority" tier.
    Case const cases[] = {
        { "plan", false, "on-request", "read-only", "default" },
        { "manual", false, "untrusted", "workspace-write", "default" },
        { "auto", false, "on-request", "workspace-write", "default" },
        { "acceptEdits", false, "on-request", "workspace-write", "default" },
        { "dontAsk", false, "never", "workspace-write", "default" },
        { "bypassPermissions", true, "never", "danger-full-access", "priority" },
    };
    std::vector<std::string> lines;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Puts the index in place of the last character, so case 2 gets the id ending in "0de2".
        // This works for up to ten cases, while the index is a single digit.
        auto id = std::string(SID).substr(0, 35) + std::to_string(i);
        ids.push_back(id);
        lines.push_back(request("send_msg", prompt_args("Hello", { { "permissionMode", cases[i].mode }, { "fast", cases[i].fast } }, id)));
    }
    auto run = invoke_codex(lines);
    ASSERT_EQ(run.replies.size(), std::size(cases)) << run.err;
    // Launches are recorded in the order the children started, which is the order of the prompts,
    // so starts[i], ids[i] and cases[i] belong together below.
    auto starts = sessions();
    ASSERT_EQ(starts.size(), std::size(cases));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.mode);
        EXPECT_TRUE(J::parse(run.replies[i]).contains("ok")) << run.replies[i];
        auto const& launch = starts[i];
        EXPECT_EQ(launch["argv"], J({ "app-server" }));
        EXPECT_EQ(launch["cwd"], repo.string());
        EXPECT_EQ(launch["env"]["TOLK_SESSION_ID"], ids[i]);
        EXPECT_EQ(launch["env"]["TOLK_ENDPOINT"], (home->tolk() / "tolk.sock").string());

        auto got = stdin_of(launch);
        // At least the two handshake lines, the thread request and the turn request. This stops
        // the test before the indexing below could go past the end.
        ASSERT_GE(got.size(), 4u) << got;
        EXPECT_EQ(got[0], initialize_line());
        EXPECT_EQ(got[1], initialized_line());
        J thread_params = { { "approvalPolicy", c.approval }, { "cwd", repo.string() },
            { "developerInstructions", std::string(harness::codex::DEVELOPER_INSTRUCTIONS) }, { "model", "gpt-6-sol" },
            { "sandbox", c.sandbox }, { "serviceTier", c.tier } };
        // Ids count requests only: initialize was 1 and the notification took none, so
        // thread/start is 2 and turn/start is 3.
        EXPECT_EQ(got[2], J({ { "id", 2 }, { "jsonrpc", "2.0" }, { "method", "thread/start" }, { "params", thread_params } }));
        // With no thread_id in the script, the fake names the thread after its own pid, so each
        // session has a different one.
        auto thread_id = "thread-" + std::to_string(launch["pid"].get<int>());
        // The prompt's effort was null, and the turn carries "medium" in its place. Approval
        // policy and tier are sent again with the turn; the sandbox is given for the thread only.
        J turn = { { "approvalPolicy", c.approval }, { "effort", "medium" }, { "model", "gpt-6-sol" }, { "serviceTier", c.tier },
            { "threadId", thread_id }, { "input", J::array({ { { "type", "text" }, { "text", "Hello" } } }) } };
        EXPECT_EQ(got[3], J({ { "id", 3 }, { "jsonrpc", "2.0" }, { "method", "turn/start" }, { "params", turn } }));
    }
    auto items = index();
    ASSERT_EQ(items.size(), std::size(cases));
    for (auto const& item : items) {
        // The index may list the sessions in another order, so each is looked up by its id. An
        // unknown id gives ids.size(), and the ASSERT_LT stops before starts is read with it.
        auto at = std::find(ids.begin(), ids.end(), item.sessionId) - ids.begin();
        ASSERT_LT(at, static_cast<long>(ids.size()));
        EXPECT_EQ(item.threadId, "thread-" + std::to_string(starts[at]["pid"].get<int>()));
    }
}

TEST_F(CodexSessions, AScriptedTurnLogsWhatTheGoldenSays)
{
    script(J::parse(read_file(golden_dir() / "turn_script.json")));
    start();
    live->send("send_msg", prompt_args("Tidy the readme"));
    ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
    // finish comes only after the turn's end is in the log; otherwise the run could be closed
    // halfway through the script.
    logged("turn_completed");
    auto out = live->finish();

    // The hash of HEAD's tree is 40 hex digits; the cut drops the line end that git prints after
    // it.
    auto head = git_out(repo, { "rev-parse", "HEAD^{tree}" }).substr(0, 40);
    std::vector<J> got;
    for (auto const& line : text_lines(log_of(SID))) {
        auto e = J::parse(line);
        // The item's record, the store's own, is checked where items are rebuilt.
        if (e["payload"]["type"] == "index_record")
            continue;
        // Ids, times and tree hashes differ from run to run, so they are checked here and then
        // replaced with the golden file's placeholders. The 7 that opens the third group marks a
        // version 7 UUID.
        EXPECT_TRUE(std::regex_match(e["id"].get<std::string>(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
        e["id"] = "<id>";
        e["ts"] = "<ts>";
        e["sessionId"] = "<sid>";
        auto& p = e["payload"];
        // Both must be HEAD's tree, as the scripted turn changes nothing in the repository. A null
        // is left alone, so the golden file decides where one is expected.
        for (auto key : { "baseline", "head" })
            if (p.contains(key) && p[key].is_string()) {
                EXPECT_EQ(p[key], head) << key;
                p[key] = "<tree>";
            }
        got.push_back(e);
    }
    std::vector<J> want;
    for (auto const& line : text_lines(golden_dir() / "turn_log.jsonl"))
        want.push_back(J::parse(line));
    // The sizes must match first, since the loop below indexes got by the golden file's count.
    ASSERT_EQ(got.size(), want.size()) << J(got).dump(1);
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "event " << i;

    // Shown but not logged: the streaming pieces and the usage.
    int deltas = 0, usage = 0;
    // Looks at the start of each output line, so that only agent events are parsed. The event
    // itself is in the inner payload; the outer one wraps it. The counts belong to
    // turn_script.json and change with it.
    for (auto const& l : out)
        if (l.rfind("{\"event\":\"agent_event\"", 0) == 0) {
            auto type = J::parse(l)["payload"]["payload"]["type"];
            deltas += type == "delta";
            usage += type == "usage_update";
        }
    EXPECT_EQ(deltas, 6);
    EXPECT_EQ(usage, 1);
    // The unknown method is recorded, the ignored one is not.
    auto failures = jsonl_of(tolk() / "parse_failures.jsonl");
    ASSERT_EQ(failures.size(), 1u) << failures;
    EXPECT_EQ(failures[0]["stage"], "unknown_method");
    EXPECT_EQ(failures[0]["detail"], "thread/kindFromALaterCodex");
    auto items = index();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].threadId, "thr-1");
    EXPECT_EQ(items[0].status, store::SessionStatus::Completed);
}

TEST_F(CodexSessions, ApprovalsBecomePermissionRequestsAndTheChoiceGoesBack)
{
    // Requests from Codex to Tolk. Their ids are Codex's own numbering, apart from that of Tolk's
    // requests, and 0 is a valid one that must be answered like the rest.
    auto approval = [](int id, char const* method, J params) {
        return J { { "id", id }, { "jsonrpc", "2.0" }, { "method", method }, { "params", std::move(params) } };
    };
    J decisions = { "accept", "acceptForSession", "decline" };
    // Each "$await" holds the fake until an answer has arrived, so the approvals come one at a
    // time. Request 12 is of a kind Tolk does not support, and request 3 has a number where the
    // item's id should be: both must be answered without asking the user, so neither is followed
    // by a wait for a choice.
    script({ { "thread_id", "thr-a" },
        { "turns", J::array({ J::array({
                       { { "method", "turn/started" }, { "params", { { "threadId", "thr-a" }, { "turn", { { "id", "${TURN_ID}" } } } } } },
                       approval(12, "item/tool/requestUserInput", { { "itemId", "x" } }),
                       approval(0, "item/commandExecution/requestApproval",
                           { { "threadId", "thr-a" }, { "itemId", "c1" }, { "command", "rm -rf build" }, { "cwd", "/w" },
                               { "availableDecisions", decisions } }),
                       { { "$await", "response" } },
                       approval(1, "item/fileChange/requestApproval",
                           { { "itemId", "f1" }, { "reason", "outside the workspace" }, { "grantRoot", "/etc" },
                               { "availableDecisions", decisions } }),
                       { { "$await", "response" } },
                       approval(2, "item/commandExecution/requestApproval", { { "itemId", "c2" }, { "availableDecisions", decisions } }),
                       { { "$await", "response" } },
                       approval(3, "item/commandExecution/requestApproval", { { "itemId", 5 } }),
                       { { "method", "turn/completed" }, { "params", { { "threadId", "thr-a" }, { "turn", { { "id", "${TURN_ID}" }, { "status", "completed" } } } } } },
                   }) }) } });
    start();
    live->send("send_msg", prompt_args("Clean up"));
    ASSERT_TRUE(live->reply(1).contains("ok"));

    auto first = live->event("permission_requested");
    J options = J::array({ { { "id", "codex-0" }, { "label", "Allow once" }, { "kind", "once" }, { "behavior", "allow" } },
        { { "id", "codex-1" }, { "label", "Allow for this session" }, { "kind", "always_rule" }, { "behavior", "allow" } },
        { { "id", "codex-2" }, { "label", "Deny" }, { "kind", "deny" }, { "behavior", "deny" } } });
    // The request id is made up during the run, so it is copied from the event itself; the other
    // fields are compared with fixed values. The option ids number the offered decisions from 0.
    EXPECT_EQ(first, J({ { "type", "permission_requested" }, { "requestId", first["requestId"] }, { "toolUseId", "c1" },
                         { "toolName", "shell" }, { "displayName", "Shell" }, { "title", "rm -rf build" }, { "description", nullptr },
                         { "input", { { "command", "rm -rf build" }, { "cwd", "/w" }, { "path", nullptr } } },
                         { "blockedPath", nullptr }, { "decisionReason", nullptr }, { "decisionReasonType", nullptr },
                         { "agentId", nullptr }, { "options", options } }));

    // The running turn is known to the interrupt.
    live->send("interrupt_session", { { "sessionId", SID } });
    // Sent while the first approval is still waiting. The fake records the interrupt but plays its
    // script on, so the turn goes on to the other approvals.
    EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", first["requestId"] }, { "optionId", "codex-9" } });
    // An unknown option is an error and does not use up the request: the same requestId is
    // answered with codex-0 right after.
    EXPECT_EQ(live->reply(3), J({ { "id", 3 }, { "err", "unknown permission option codex-9" } }));
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", first["requestId"] }, { "optionId", "codex-0" } });
    EXPECT_EQ(live->reply(4), J({ { "id", 4 }, { "ok", nullptr } }));

    // The number counts such events from the start of the run, so 2 is the second card, not the
    // second from here.
    auto second = live->event("permission_requested", 2);
    EXPECT_EQ(second["toolName"], "apply_patch");
    EXPECT_EQ(second["displayName"], "Edit");
    EXPECT_EQ(second["blockedPath"], "/etc");
    EXPECT_EQ(second["decisionReason"], "outside the workspace");
    // A file change brings no command. Its grantRoot, "/etc", is shown both as the input's path
    // and as the blocked path.
    EXPECT_EQ(second["input"], J({ { "command", nullptr }, { "cwd", nullptr }, { "path", "/etc" } }));
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", second["requestId"] }, { "optionId", "codex-1" } });
    EXPECT_EQ(live->reply(5), J({ { "id", 5 }, { "ok", nullptr } }));
    auto third = live->event("permission_requested", 3);
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", third["requestId"] }, { "optionId", "codex-2" } });
    EXPECT_EQ(live->reply(6), J({ { "id", 6 }, { "ok", nullptr } }));
    logged("turn_completed");
    live->finish();

    auto got = stdin_of(sessions()[0]);
    std::vector<J> answers;
    std::optional<J> interrupt;
    for (auto const& line : got) {
        // Answers carry a result or an error; the requests and the notification that Tolk sends
        // carry neither. The interrupt is kept apart, as its place among the answers does not
        // matter.
        if (line.contains("result") || line.contains("error"))
            answers.push_back(line);
        // An answer has no method: reading a missing key of a const value is undefined.
        if (line.value("method", "") == "turn/interrupt")
            interrupt = line["params"];
    }
    auto answer = [](int id, J decision) { return J { { "id", id }, { "jsonrpc", "2.0" }, { "result", { { "decision", decision } } } }; };
    // In the order the requests were sent. The three choices went back as the decisions at index
    // 0, 1 and 2. The last "decline" is for request 3, for which no card was shown and no choice
    // was made.
    EXPECT_EQ(answers, (std::vector<J> {
                           { { "error", { { "code", -32601 }, { "message", "This client cannot answer that request yet." } } }, { "id", 12 },
                               { "jsonrpc", "2.0" } },
                           answer(0, "accept"),
                           answer(1, "acceptForSession"),
                           answer(2, "decline"),
                           answer(3, "decline"),
                       }));
    ASSERT_TRUE(interrupt);
    // "turn-1" is what the fake put in for ${TURN_ID}, so the interrupt named the turn that was
    // running.
    EXPECT_EQ(*interrupt, J({ { "threadId", "thr-a" }, { "turnId", "turn-1" } }));

    auto failures = jsonl_of(tolk() / "parse_failures.jsonl");
    // One for the unsupported request and one for the approval with the unreadable item id; the
    // approvals that reached the user leave nothing here.
    ASSERT_EQ(failures.size(), 2u) << failures;
    EXPECT_EQ(failures[0]["stage"], "unsupported_request");
    EXPECT_EQ(failures[0]["detail"], "item/tool/requestUserInput");
    EXPECT_EQ(failures[1]["stage"], "unsupported_request");
}

// Codex 0.177.3 sends file-change approvals without `availableDecisions`
// (an edit could only be denied), lists "cancel" but no "decline" for a
// command, and settles a waiting request itself on an interrupt, telling so
// with "serverRequest/resolved".
TEST_F(CodexSessions, AnEditCanBeAllowedACommandDeniedAndASettledRequestIsWithdrawn)
{
    auto approval = [](int id, char const* method, J params) {
        return J { { "id", id }, { "jsonrpc", "2.0" }, { "method", method }, { "params", std::move(params) } };
    };
    auto note = [](char const* method, J params) { return J { { "method", method }, { "params", std::move(params) } }; };
    J added = { { "type", "fileChange" }, { "id", "f1" }, { "status", "inProgress" },
        { "changes", J::array({ { { "path", "/w/added.txt" }, { "kind", { { "type", "add" } } }, { "diff", "made\n" } } }) } };
    // A decision can be an object and not just a word. The words of its amendment, "touch" and
    // "a", are joined with a space for the label checked below.
    J amendment = { { "acceptWithExecpolicyAmendment", { { "execpolicy_amendment", { "touch", "a" } } } } };
    // The approval of c2 has no "$await" after it. "serverRequest/resolved" follows at once, so
    // Codex itself settles that request before anyone could choose.
    script({ { "thread_id", "thr-e" },
        { "turns", J::array({ J::array({
                       note("turn/started", { { "threadId", "thr-e" }, { "turn", { { "id", "${TURN_ID}" } } } }),
                       note("item/started", { { "threadId", "thr-e" }, { "item", added } }),
                       approval(0, "item/fileChange/requestApproval", { { "threadId", "thr-e" }, { "turnId", "${TURN_ID}" },
                           { "itemId", "f1" }, { "startedAtMs", 1 }, { "reason", nullptr }, { "grantRoot", nullptr } }),
                       { { "$await", "response" } },
                       approval(1, "item/commandExecution/requestApproval", { { "threadId", "thr-e" }, { "itemId", "c1" },
                           { "command", "/bin/bash -lc 'touch a'" }, { "availableDecisions", { "accept", amendment, "cancel" } } }),
                       { { "$await", "response" } },
                       approval(2, "item/commandExecution/requestApproval", { { "threadId", "thr-e" }, { "itemId", "c2" },
                           { "command", "/bin/bash -lc 'touch b'" }, { "availableDecisions", { "accept", "cancel" } } }),
                       note("serverRequest/resolved", { { "threadId", "thr-e" }, { "requestId", 2 } }),
                       note("turn/completed", { { "threadId", "thr-e" }, { "turn", { { "id", "${TURN_ID}" }, { "status", "interrupted" } } } }),
                   }) }) } });
    start();
    live->send("send_msg", prompt_args("Make a file"));
    ASSERT_TRUE(live->reply(1).contains("ok"));

    auto option = [](char const* id, char const* label, char const* kind, char const* behavior) {
        return J { { "id", id }, { "label", label }, { "kind", kind }, { "behavior", behavior } };
    };
    auto edit = live->event("permission_requested");
    // The request named no decisions, so the full set of four is offered, numbered in the order
    // shown.
    EXPECT_EQ(edit["options"], J::array({ option("codex-0", "Allow once", "once", "allow"),
                                   option("codex-1", "Allow for this session", "always_rule", "allow"),
                                   option("codex-2", "Deny", "deny", "deny"), option("codex-3", "Stop the turn", "deny", "deny") }));
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", edit["requestId"] }, { "optionId", "codex-0" } });
    EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));

    auto command = live->event("permission_requested", 2);
    // Ids follow the place in Codex's list: accept is 0, the amendment 1 and cancel 2. Decline was
    // not listed, so it is added with the next number, 3, yet shown before "Stop the turn". The id
    // therefore says nothing about the place on the card.
    EXPECT_EQ(command["options"], J::array({ option("codex-0", "Allow once", "once", "allow"),
                                      option("codex-1", "Always allow commands starting with touch a", "always_rule", "allow"),
                                      option("codex-3", "Deny", "deny", "deny"), option("codex-2", "Stop the turn", "deny", "deny") }));
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", command["requestId"] }, { "optionId", "codex-3" } });
    EXPECT_EQ(live->reply(3), J({ { "id", 3 }, { "ok", nullptr } }));

    // Settled by Codex: the card is withdrawn and a late choice finds nothing.
    auto settled = live->event("permission_requested", 3);
    // The denial of c1 is told once Codex has it, so it may come after Codex's next lines.
    live->events("permission_decided", 3);
    // Found by its requestId, because the denial of c1 may be told before or after this one.
    J withdrawn;
    for (auto& decided : live->all("permission_decided"))
        if (decided["requestId"] == settled["requestId"])
            withdrawn = decided;
    // The user chose nothing here: "automatic" is true, and the behavior is "deny" so that the
    // card does not read as allowed.
    EXPECT_EQ(withdrawn, J({ { "type", "permission_decided" }, { "requestId", settled["requestId"] }, { "toolUseId", "c2" },
                             { "behavior", "deny" }, { "label", "Withdrawn" }, { "automatic", true } }));
    logged("turn_completed");
    live->send("respond_permission", { { "sessionId", SID }, { "requestId", settled["requestId"] }, { "optionId", "codex-0" } });
    // The withdrawn request is no longer pending, so the late choice is an error and must not
    // reach Codex; the answers below confirm that.
    EXPECT_EQ(live->reply(4), J({ { "id", 4 }, { "err", "no pending permission request " + settled["requestId"].get<std::string>() } }));
    live->finish();

    std::vector<J> answers;
    for (auto const& line : stdin_of(sessions()[0]))
        if (line.contains("result"))
            answers.push_back(line);
    auto answer = [](int id, J decision) { return J { { "id", id }, { "jsonrpc", "2.0" }, { "result", { { "decision", decision } } } }; };
    // Choosing codex-3 sent "decline" although Codex had not listed it for that command. Request 2
    // has no answer, as Codex had settled it already.
    EXPECT_EQ(answers, (std::vector<J> { answer(0, "accept"), answer(1, "decline") }));

    // The added file is logged as a creation.
    bool created = false;
    // The change's kind, "add", has to show twice: in the name of the tool call, create_file, and
    // in the edit's own "change" field.
    for (auto const& l : text_lines(log_of(SID))) {
        auto p = J::parse(l)["payload"];
        if (p["type"] == "tool_call_started" && p["callId"] == "f1")
            created = p["name"] == "create_file";
        if (p["type"] == "file_edits") {
            EXPECT_EQ(p["edits"], J::parse(R"([{"path":"/w/added.txt","change":"add","unifiedDiff":"made\n"}])"));
        }
    }
    EXPECT_TRUE(created);
}

TEST_F(CodexSessions, ModelListIsPagedFoldedAndCached)
{
    // Pages are keyed by the cursor that asks for them: "" for the first request, which has none,
    // and "p2" with its JSON quotes for the second. The null nextCursor ends the listing, and the
    // hidden model must not appear in it.
    script({ { "models",
        { { "", { { "data", { { { "id", "gpt-6-sol" }, { "displayName", "Sol" } }, { { "id", "hidden-one" }, { "hidden", true } } } },
                    { "nextCursor", "p2" } } },
            { "\"p2\"", { { "data", { { { "id", "brand-new" }, { "displayName", "Brand New" } } } }, { "nextCursor", nullptr } } } } } });
    auto run = invoke_codex({ request("list_models", { { "harness", "codex" } }), request("list_models", { { "harness", "codex" } }),
        request("send_msg", prompt_args("Hi", { { "model", "brand-new" } })) });
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    auto listed = J::parse(run.replies[0])["ok"];
    ASSERT_EQ(listed.size(), 2u) << listed;
    // The catalog's default first; a model this build does not know after it.
    EXPECT_EQ(listed[0]["id"], "gpt-6-sol");
    // A model in Tolk's catalog keeps the catalog's label, "6 Sol", over Codex's "Sol". For one
    // that is not in it, Codex's displayName is all there is to show.
    EXPECT_EQ(listed[0]["label"], "6 Sol");
    EXPECT_EQ(listed[1]["id"], "brand-new");
    EXPECT_EQ(listed[1]["label"], "Brand New");
    EXPECT_EQ(listed[1]["secondary"], false);
    EXPECT_EQ(J::parse(run.replies[1])["ok"], listed);

    // A model only Codex lists runs a session.
    ASSERT_TRUE(J::parse(run.replies[2]).contains("ok")) << run.replies[2];
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(stdin_of(sessions()[0])[2]["params"]["model"], "brand-new");

    // One child per page, none for the cached second listing or the prompt.
    auto starts = launches();
    // Two pages and one session make three children. The listings have no session id, which is how
    // sessions() tells them apart.
    ASSERT_EQ(starts.size(), 3u);
    J params[] = { { { "includeHidden", false } }, { { "cursor", "p2" }, { "includeHidden", false } } };
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(starts[i]["argv"], J({ "app-server" }));
        EXPECT_TRUE(starts[i]["env"]["TOLK_SESSION_ID"].is_null());
        auto got = stdin_of(starts[i]);
        // Each page's child goes through the handshake again and then gets a single request. Only
        // the second one passes on the cursor that the first page returned.
        ASSERT_EQ(got.size(), 3u) << got;
        EXPECT_EQ(got[0], initialize_line());
        EXPECT_EQ(got[1], initialized_line());
        EXPECT_EQ(got[2], J({ { "id", 2 }, { "jsonrpc", "2.0" }, { "method", "model/list" }, { "params", params[i] } }));
    }
}

TEST_F(CodexSessions, SkillsAreSlashCommandsAndAPromptNamingOneSendsItsItem)
{
    // "off" is disabled, so it must be missing from the commands; it also has no description.
    J skills = { { "data", { { { "cwd", repo.string() },
                                 { "skills", { { { "name", "deploy" }, { "description", "Ships it. Carefully." }, { "path", "/s/deploy/SKILL.md" } },
                                                 { { "name", "off" }, { "path", "/s/off" }, { "enabled", false } } } } } } } };
    script({ { "skills", skills } });
    auto run = invoke_codex({ request("list_slash_commands", { { "cwd", repo.string() }, { "harness", "codex" } }),
        request("list_slash_commands", { { "cwd", repo.string() }, { "harness", "codex" } }),
        request("send_msg", prompt_args("/deploy to staging")) });
    ASSERT_EQ(run.replies.size(), 3u) << run.err;
    J commands = J::array({ { { "name", "deploy" }, { "description", "Ships it." }, { "argumentHint", "" }, { "aliases", J::array() } } });
    EXPECT_EQ(J::parse(run.replies[0]), J({ { "ok", commands } }));
    EXPECT_EQ(J::parse(run.replies[1]), J({ { "ok", commands } }));
    ASSERT_TRUE(J::parse(run.replies[2]).contains("ok")) << run.replies[2];

    // A listing child is known by having no session id, and by the last line it read: its one
    // request after the handshake. A child that listed models is passed over.
    int skill_probes = 0;
    for (auto const& l : launches())
        if (l["env"]["TOLK_SESSION_ID"].is_null() && stdin_of(l).back()["method"] == "skills/list") {
            ++skill_probes;
            EXPECT_EQ(l["cwd"], repo.string());
        }
    EXPECT_EQ(skill_probes, 1) << "the second listing is cached";
    ASSERT_EQ(sessions().size(), 1u);
    auto session = stdin_of(sessions()[0]);
    // Three lines come before the skills request: initialize, initialized and the thread request.
    // The session asks its own child for the skills although the listing is cached, and only then
    // starts the turn.
    ASSERT_GE(session.size(), 5u) << session;
    EXPECT_EQ(session[3]["method"], "skills/list");
    EXPECT_EQ(session[4]["method"], "turn/start");
    // The prompt is split at the skill's name: "/deploy" becomes an item with the skill's path,
    // and what follows, "to staging", becomes the text. The slash command itself is not sent as
    // text.
    EXPECT_EQ(session[4]["params"]["input"],
        J::parse(R"([{"type":"skill","name":"deploy","path":"/s/deploy/SKILL.md"},{"type":"text","text":"to staging"}])"));
}

// 2026-12: the skills were asked after the prompt was recorded, so a
// failed list left a prompt in the log that Codex was never sent.
TEST_F(CodexSessions, ASkillListCodexCannotGiveRecordsNothing)
{
    // The fake answers skills/list with this error, while the handshake and the thread request
    // before it still succeed.
    script({ { "errors", { { "skills/list", { { "code", -32000 }, { "message", "skills are unavailable" } } } } } });
    auto run = invoke_codex({ request("send_msg", prompt_args("/deploy to staging")) });
    ASSERT_EQ(run.replies.size(), 1u) << run.err;
    // The reply is put together from the method, Codex's message and its code, so that the user
    // sees which request failed.
    EXPECT_EQ(J::parse(run.replies[0]), J({ { "err", "couldn't ask codex which skills it has: skills/list failed: skills are unavailable (code -32000)" } })) << run.replies[0];
    for (auto const& l : text_lines(log_of(SID)))
        EXPECT_NE(J::parse(l)["payload"]["type"], "user_message") << l;
    ASSERT_EQ(sessions().size(), 1u);
    // Together with the empty log above: the prompt was neither recorded nor sent, so it can be
    // sent again without appearing twice.
    for (auto const& line : stdin_of(sessions()[0]))
        EXPECT_NE(line.value("method", ""), "turn/start") << line;
    EXPECT_EQ(read_by_fake(sessions()[0], [](J const& l) { return l.value("method", "") == "skills/list"; })["params"],
        J::object());
}

// The one-shot listings read Codex as sessions do: a line that is not UTF-8
// before the answer is passed over, not the end of the listing.
TEST_F(CodexSessions, AListingReadsPastALineThatIsNotUtf8)
{
    // The script is JSON and cannot hold raw bytes, so they are written as the code points U+00FF
    // and U+00FE. Neither byte, FF or FE, can occur in UTF-8 text, so the line cannot be decoded.
    J not_utf8 = J::array({ { { "$bytes", "\u00ff\u00fe" } } });
    J skills = { { "data", { { { "cwd", repo.string() },
                                 { "skills", { { { "name", "deploy" }, { "description", "Ships it." }, { "path", "/s/deploy/SKILL.md" } } } } } } } };
    script({ { "before", { { "model/list", not_utf8 }, { "skills/list", not_utf8 } } },
        { "models", { { "", { { "data", { { { "id", "brand-new" }, { "displayName", "Brand New" } } } } } } } },
        { "skills", skills } });
    auto run = invoke_codex({ request("list_models", { { "harness", "codex" } }),
        request("list_slash_commands", { { "cwd", repo.string() }, { "harness", "codex" } }) });
    ASSERT_EQ(run.replies.size(), 2u) << run.err;
    auto listed = J::parse(run.replies[0])["ok"];
    // The page has no nextCursor at all, which ends the listing just as a null does.
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["id"], "brand-new");
    EXPECT_EQ(J::parse(run.replies[1])["ok"][0]["name"], "deploy") << run.replies[1];
}

TEST_F(CodexSessions, AnAgentThatExitsMidTurnLeavesNoTurnRunning)
{
    // The script has no turn/completed: the child exits with status 0 while its turn is running.
    // Even an exit that reports success must count as an error then.
    script({ { "turns", J::array({ J::array({
                            { { "method", "turn/started" }, { "params", { { "threadId", "t" }, { "turn", { { "id", "${TURN_ID}" } } } } } },
                            { { "$exit", 0 } },
                        }) }) } });
    start();
    live->send("send_msg", prompt_args("Go"));
    ASSERT_TRUE(live->reply(1).contains("ok"));
    // Waits for the error event, since no end of the turn is scripted.
    logged("error");
    live->finish();
    // The last line of the conversation: the item's records (its unread mark) may follow.
    J last;
    for (auto const& line : text_lines(log_of(SID)))
        if (auto event = J::parse(line); event["payload"]["type"] != "index_record")
            last = event;
    // The error must be the last thing told, so that the user reads at the end of the conversation
    // why it stopped and how to go on.
    EXPECT_EQ(last["payload"]["message"], "the agent exited before the turn ended \u2014 send a message to start it again");
    auto items = index();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NE(items[0].status, store::SessionStatus::InProgress);
}

// 2026-12: a stop killed only npm's launcher; the server it had started lived
// on, holding the thread's writer lock, so the restart a changed model asks
// for could not resume the thread ("already has an active writer").
TEST_F(CodexSessions, AChangedModelRestartsTheIdleAgentOnItsThreadAndLeavesNoServerBehind)
{
    // Both models offer "medium", the effort a prompt without one is sent with, so the model is
    // all that changes between the two prompts.
    auto model = [](std::string id) {
        return J { { "id", id }, { "displayName", id },
            { "supportedReasoningEfforts", J::array({ { { "reasoningEffort", "medium" } } }) } };
    };
    script({ { "models", { { "", { { "data", J::array({ model("gpt-6-sol"), model("gpt-6-astra") }) } } } } } });
    start();
    live->send("send_msg", prompt_args("First"));
    ASSERT_TRUE(live->reply(1).contains("ok"));
    // The first turn must be over before the model changes: this is about an idle agent being
    // restarted, not one in the middle of a turn.
    live->event("turn_completed");
    live->send("send_msg", prompt_args("Second", { { "isNewSession", false }, { "model", "gpt-6-astra" } }));
    auto second = live->reply(2);
    ASSERT_TRUE(second.contains("ok")) << second;
    live->event("turn_completed", 2);

    auto starts = sessions();
    ASSERT_EQ(starts.size(), 2u);
    auto resumed = read_by_fake(starts[1], [](J const& l) { return l.value("method", "") == "thread/resume"; });
    // Thread ids hold the pid of the child that made them, so this shows that the second child
    // took up the first one's thread and did not open its own.
    EXPECT_EQ(resumed["params"]["threadId"], "thread-" + std::to_string(starts[0]["pid"].get<int>()));
    // The stop and each model listing waited for their servers to be gone.
    for (auto const& l : launches())
        if (l["pid"] != starts[1]["pid"]) {
            EXPECT_TRUE(gone(l["pid"].get<int>())) << l;
        }
    // The child in use must still be alive. This also shows that gone() can answer no, and it has
    // to come before finish, which ends the run.
    EXPECT_FALSE(gone(starts[1]["pid"].get<int>()));
    live->finish();
}

TEST_F(CodexSessions, AStoredThreadIsResumedAndASessionWithoutOneIsRefused)
{
    // Two stored sessions that differ in their thread id: the first has one to resume, the second
    // has none.
    auto with_thread = item(SID, HarnessKind::Codex);
    with_thread.threadId = "thr-old";
    auto without = item("0190a5b2-7c1e-7000-8000-0000000c0de2", HarnessKind::Codex);
    seed({ with_thread, without });
    // These two events take the numbers 0 and 1 in the log, which the check of the numbering below
    // relies on.
    append(SID, UserMessage { .text = "earlier" });
    append(SID, AssistantText { .text = "before" });

    auto run = invoke_codex({ request("send_msg", prompt_args("Again", { { "isNewSession", false } })),
        request("send_msg", prompt_args("Again", { { "isNewSession", false } }, without.sessionId)) });
    ASSERT_EQ(run.replies.size(), 2u) << run.err;
    ASSERT_TRUE(J::parse(run.replies[0]).contains("ok")) << run.replies[0];
    EXPECT_EQ(J::parse(run.replies[1]), J({ { "err", "this session has no Codex thread to resume" } }));

    auto starts = sessions();
    ASSERT_EQ(starts.size(), 2u) << "the refused session's child is started and handshaken first";
    auto resumed = stdin_of(starts[0]);
    ASSERT_GE(resumed.size(), 4u) << resumed;
    auto params = resumed[2]["params"];
    EXPECT_EQ(resumed[2]["method"], "thread/resume");
    EXPECT_EQ(params["threadId"], "thr-old");
    // A resumed thread gets no directory, while its instructions and approval policy are sent
    // anew, as for a new one.
    EXPECT_FALSE(params.contains("cwd"));
    EXPECT_EQ(params["developerInstructions"], std::string(harness::codex::DEVELOPER_INSTRUCTIONS));
    EXPECT_EQ(params["approvalPolicy"], "untrusted");
    EXPECT_EQ(resumed[3]["params"]["threadId"], "thr-old");
    // Killed after the handshake, before any thread request.
    for (auto const& line : stdin_of(starts[1]))
        EXPECT_TRUE(line.value("method", "") == "initialize" || line.value("method", "") == "initialized") << line;

    // Numbering goes on after the stored events; the thread id is not rewritten.
    auto log = text_lines(log_of(SID));
    // Index records are left out first, so that log[2] is the third event of the conversation
    // wherever the records were written.
    std::erase_if(log, [](std::string const& l) { return J::parse(l)["payload"]["type"] == "index_record"; });
    ASSERT_GE(log.size(), 3u);
    // Events 0 and 1 were there before the run, so the new prompt has to be 2. Starting at 0 again
    // would give two events the same number.
    EXPECT_EQ(J::parse(log[2])["seq"], 2);
    EXPECT_EQ(J::parse(log[2])["payload"]["text"], "Again");
    for (auto const& i : index())
        if (i.sessionId == SID) {
            EXPECT_EQ(i.threadId, "thr-old");
        }
}

// A prompt queued behind a turn goes out when that turn ends; a quick agent
// may run its whole turn before it answers the request: that end leaves the
// session completed, not in progress for good.
TEST_F(CodexSessions, AQueuedPromptsTurnReadBeforeItsRequestIsAnsweredLeavesTheSessionCompleted)
{
    auto line = [](std::string method, J params) { return J { { "method", std::move(method) }, { "params", std::move(params) } }; };
    J started = line("turn/started", { { "threadId", "${THREAD_ID}" }, { "turn", { { "id", "${TURN_ID}" } } } });
    J completed = line("turn/completed",
        { { "threadId", "${THREAD_ID}" }, { "turn", { { "id", "${TURN_ID}" }, { "status", "completed" } } } });
    // Both lists are indexed by turn. The first turn plays after its request is answered and lasts
    // a second, which leaves time to queue the second prompt. The second turn is played from
    // "early_turns", start and end both, before the fake answers its turn/start.
    script({ { "turns", J::array({ J::array({ started, { { "$sleep", 1.0 } }, completed }), J::array() }) },
        { "early_turns", J::array({ J::array(), J::array({ started, completed }) }) } });
    start();
    live->send("send_msg", prompt_args("First"));
    ASSERT_TRUE(live->reply(1).contains("ok"));
    live->send("send_msg", prompt_args("Second", { { "isNewSession", false } }));
    ASSERT_TRUE(live->reply(2).contains("ok"));
    // Collects the statuses in the order they were told. Output lines that do not parse are passed
    // over, since the run may still be writing when they are read.
    auto told = [&] {
        std::vector<std::string> out;
        for (auto const& l : live->lines())
            if (auto e = J::parse(l, nullptr, false); !e.is_discarded() && e.value("event", "") == "session_status")
                out.push_back(e["payload"]["status"]);
        return out;
    };
    wait_for([&] { return told().size() >= 4; }, "both turns told");
    // Whatever else is told comes at once: the delivery has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // If the late answer to turn/start marked the session as running again, a fifth status,
    // "in_progress", would stand at the end. The pause above gives it time to show up.
    EXPECT_EQ(told(), (std::vector<std::string> { "in_progress", "completed", "in_progress", "completed" }));
    auto items = index();
    ASSERT_EQ(items.size(), 1u);
    // The stored status is checked as well as those told, as it is the one that would otherwise
    // stay in progress.
    EXPECT_EQ(items[0].status, store::SessionStatus::Completed);
}
