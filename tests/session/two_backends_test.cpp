// Two drivers on one home and one session: the session's agent runs in one
// process only, and every operation on it asks that owner. 2026-12: both
// answered ok to a prompt for the same session, and two agents ran one
// conversation, writing one log; a second process deleted or archived a
// session the first ran on, and the claim of an agent that had died kept
// every other process out until its process quit.
#include "base/fd.h"
#include "live_invoke.h"
#include "ops_support.h"
#include "store/home.h"
#include "command/table.h"
#include "support/proc.h"

#include <array>
#include <csignal>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sys/file.h>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000b0b0";

// A turn that answers and then keeps working.
J long_turn()
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "type", "assistant" }, { "session_id", "${SESSION_ID}" }, { "parent_tool_use_id", nullptr },
            { "message", { { "id", "msg_1" }, { "type", "message" }, { "role", "assistant" }, { "model", "sonnet" },
                             { "content", J::array({ { { "type", "text" }, { "text", "Working on it" } } }) }, { "stop_reason", nullptr } } } },
        { { "$sleep", 600 } },
    });
    return { { "turns", J::array({ turn, turn, turn }) } };
}

J prompt(std::string const& cwd, bool is_new, std::string const& id = SID)
{
    return { { "sessionId", id }, { "prompt", "Refactor everything" }, { "attachmentPaths", J::array() },
        { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
        { "fast", false }, { "cwd", cwd }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
        { "isNewSession", is_new } };
}

} // namespace

TEST(TwoBackEnds, ASessionRunsItsAgentInOneProcessOnly)
{
    TempHome home;
    auto repo = fs::canonical(home.path()) / "repo";
    fs::create_directories(repo);
    git_out(repo, { "init", "-q", "-b", "main" });
    auto records = home.path() / "records";
    fs::create_directories(records);
    write_file(records / "script.json", long_turn().dump());
    std::vector<std::pair<std::string, std::string>> env {
        { "HOME", home.path().string() },
        { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
        { "FAKE_RECORD_DIR", records.string() },
        { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
    };
    auto launches = [&] { return fs::exists(records / "launches.jsonl") ? text_lines(records / "launches.jsonl").size() : 0u; };

    Live first(env, records / "first.err");
    first.send("send_msg", prompt(repo.string(), true));
    ASSERT_TRUE(first.reply(1).contains("ok")) << first.reply(1);
    first.event("assistant_text");
    ASSERT_EQ(launches(), 1u);
    pid_t first_agent = J::parse(text_lines(records / "launches.jsonl")[0])["pid"].get<pid_t>();

    {
        // A second driver, and a second prompt to it: refused, naming the
        // process that runs the session; no second agent starts.
        Live second(env, records / "second.err");
        second.send("send_msg", prompt(repo.string(), false));
        auto refused = second.reply(1);
        ASSERT_TRUE(refused.contains("err")) << refused;
        EXPECT_NE(refused["err"].dump().find("this session is running in another Tolk process (pid "
                      + std::to_string(first.pid()) + ")"),
            std::string::npos)
            << refused;
        second.finish();
    }
    EXPECT_EQ(launches(), 1u);

    // The owner is killed: the kernel lets its claim go, so a crash leaves
    // no session locked, and the next driver runs it.
    ::kill(first.pid(), SIGKILL);
    first.finish();
    ::kill(-first_agent, SIGKILL);
    ::kill(first_agent, SIGKILL);
    Live third(env, records / "third.err");
    third.send("send_msg", prompt(repo.string(), false));
    auto taken = third.reply(1);
    EXPECT_TRUE(taken.contains("ok")) << taken << "\n" << read_file(records / "third.err");
    wait_for([&] { return launches() == 2u; }, "the third driver's agent");
    third.finish();
}

namespace {

// A turn that answers and then its agent dies, unasked.
J dying_turn()
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "type", "assistant" }, { "session_id", "${SESSION_ID}" }, { "parent_tool_use_id", nullptr },
            { "message", { { "id", "msg_1" }, { "type", "message" }, { "role", "assistant" }, { "model", "sonnet" },
                             { "content", J::array({ { { "type", "text" }, { "text", "Working on it" } } }) }, { "stop_reason", nullptr } } } },
        { { "$exit", 1 } },
    });
    return { { "turns", J::array({ turn, turn, turn }) } };
}

// A scratch home with a repository, the fake claude first on PATH.
struct Scratch {
    TempHome home;
    fs::path repo;
    fs::path records;
    std::vector<std::pair<std::string, std::string>> env;

    explicit Scratch(J const& script)
    {
        repo = fs::canonical(home.path()) / "repo";
        fs::create_directories(repo);
        git_out(repo, { "init", "-q", "-b", "main" });
        records = home.path() / "records";
        fs::create_directories(records);
        write_file(records / "script.json", script.dump());
        env = {
            { "HOME", home.path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
        };
    }

    // The agent started for the session, from the fake's records.
    pid_t agent_of(std::string const& id) const
    {
        for (auto const& line : complete_lines(records / "launches.jsonl")) {
            auto launch = J::parse(line);
            if (launch["env"]["TOLK_SESSION_ID"] == id)
                return launch["pid"].get<pid_t>();
        }
        return -1;
    }

    std::optional<pid_t> claim_holder(std::string const& id) const
    {
        return store::flock_holder(home.tolk() / "running" / (id + ".lock"));
    }
};

bool running(pid_t pid)
{
    // read(2): an ifstream throws when the process is reaped mid-read
    auto text = test::read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

std::string err_of(J const& reply)
{
    if (!reply.contains("err"))
        return "";
    return reply["err"].is_string() ? reply["err"].get<std::string>() : reply["err"].dump();
}

enum class Owner {
    ThisProcess,  // the process asked runs the agent
    OtherProcess, // another process runs it
    AgentDied,    // the other process's agent died by itself
};

enum class Op {
    Delete,
    Archive,
    Stop,
    Prompt,
};

constexpr std::array<Op, 4> OPS { Op::Delete, Op::Archive, Op::Stop, Op::Prompt };
constexpr std::array<char const*, 4> IDS {
    "0190a5b2-7c1e-7000-8000-00000000c0d1",
    "0190a5b2-7c1e-7000-8000-00000000c0d2",
    "0190a5b2-7c1e-7000-8000-00000000c0d3",
    "0190a5b2-7c1e-7000-8000-00000000c0d4",
};

char const* op_name(Op op)
{
    switch (op) {
    case Op::Delete:
        return "delete";
    case Op::Archive:
        return "archive";
    case Op::Stop:
        return "stop";
    case Op::Prompt:
        return "prompt";
    }
    return "";
}

void send_op(Live& live, Op op, std::string const& id, fs::path const& repo)
{
    switch (op) {
    case Op::Delete:
        live.send("delete_session", { { "sessionId", id } });
        break;
    case Op::Archive:
        live.send("set_session_flags", { { "sessionId", id }, { "archived", true } });
        break;
    case Op::Stop:
        live.send("interrupt_session", { { "sessionId", id } });
        break;
    case Op::Prompt:
        live.send("send_msg", prompt(repo.string(), false, id));
        break;
    }
}

std::set<std::string> listed(Live& live, int& sent, bool archived)
{
    live.send("list_session_index_items", { { "archived", archived } });
    auto items = live.reply(++sent);
    std::set<std::string> ids;
    for (auto const& item : items["ok"])
        ids.insert(item["sessionId"].get<std::string>());
    return ids;
}

} // namespace

// Each operation on a session, by its owner, by another process while the
// owner runs the agent, and once the owner's agent has died by itself: one
// session per operation, the agents of process A.
TEST(TwoBackEnds, EveryOperationAsksTheSessionsOwner)
{
    struct Row {
        Owner owner;
        // Per operation, in OPS order: "" for ok, else the exact refusal
        // ("${A}" is process A's pid, "${ID}" the session's id).
        std::array<char const*, 4> answers;
    };
    char const* const ELSEWHERE = "this session is running in another Tolk process (pid ${A})";
    std::vector<Row> const rows {
        { Owner::ThisProcess, { "", "", "", "" } },
        { Owner::OtherProcess, { ELSEWHERE, ELSEWHERE, ELSEWHERE, ELSEWHERE } },
        { Owner::AgentDied, { "", "", "no running session ${ID}", "" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE("owner " + std::to_string(static_cast<int>(row.owner)));
        Scratch scratch(row.owner == Owner::AgentDied ? dying_turn() : long_turn());
        Live a(scratch.env, scratch.records / "a.err");
        int a_sent = 0;
        for (auto const* id : IDS) {
            a.send("send_msg", prompt(scratch.repo.string(), true, id));
            auto started = a.reply(++a_sent);
            ASSERT_TRUE(started.contains("ok")) << started << "\n" << read_file(scratch.records / "a.err");
        }
        wait_for([&] {
            return std::all_of(IDS.begin(), IDS.end(), [&](char const* id) { return scratch.agent_of(id) > 0; });
        }, "A's four agents");
        if (row.owner == Owner::AgentDied) {
            // The claims go with the agents, not with process A.
            wait_for([&] {
                return std::none_of(IDS.begin(), IDS.end(), [&](char const* id) { return scratch.claim_holder(id).has_value(); });
            }, "A's claims to go with its agents that died");
            // A itself has nothing to stop.
            a.send("interrupt_session", { { "sessionId", IDS[2] } });
            EXPECT_EQ(err_of(a.reply(++a_sent)), std::string("no running session ") + IDS[2]);
        }

        std::optional<Live> b;
        if (row.owner != Owner::ThisProcess)
            b.emplace(scratch.env, scratch.records / "b.err");
        Live& asked = b ? *b : a;
        int b_sent = 0;
        int& sent = b ? b_sent : a_sent;
        for (std::size_t i = 0; i < OPS.size(); ++i) {
            SCOPED_TRACE(op_name(OPS[i]));
            send_op(asked, OPS[i], IDS[i], scratch.repo);
            auto answer = asked.reply(++sent);
            std::string want = row.answers[i];
            for (auto [key, value] : { std::pair<std::string, std::string> { "${A}", std::to_string(a.pid()) }, { "${ID}", IDS[i] } })
                if (auto at = want.find(key); at != std::string::npos)
                    want.replace(at, key.size(), value);
            if (want.empty())
                EXPECT_TRUE(answer.contains("ok")) << answer;
            else
                EXPECT_EQ(err_of(answer), want) << answer;
        }

        auto active = listed(asked, sent, false);
        auto archived = listed(asked, sent, true);
        fs::path deleted_log = scratch.home.tolk() / "sessions" / (std::string(IDS[0]) + ".jsonl");
        if (row.owner == Owner::OtherProcess) {
            // Nothing happened to A's sessions, and its agents run on.
            EXPECT_EQ(active, (std::set<std::string>(IDS.begin(), IDS.end())));
            EXPECT_TRUE(fs::exists(deleted_log));
            for (auto const* id : IDS)
                EXPECT_TRUE(running(scratch.agent_of(id))) << id;
        } else {
            EXPECT_FALSE(active.contains(IDS[0]) || archived.contains(IDS[0]));
            EXPECT_FALSE(fs::exists(deleted_log));
            EXPECT_TRUE(archived.contains(IDS[1]));
            EXPECT_FALSE(active.contains(IDS[1]));
        }
        if (b)
            b->finish();
        a.finish();
        for (auto const* id : IDS) {
            pid_t agent = scratch.agent_of(id);
            if (agent > 0) {
                ::kill(-agent, SIGKILL);
                ::kill(agent, SIGKILL);
            }
        }
    }
}

namespace {

using TwoBackEndsOnOneHome = OpsFixture;

} // namespace

// A deletion is whole to every other process: a start-up of another process
// while the deletion is between its steps (held at its removal in the
// sessions folder) must not list the session again. 2026-12: the item went
// first and the log after it, and a start-up between the two listed the log
// again, rebuilt as a session the user had deleted.
TEST_F(TwoBackEndsOnOneHome, ADeletedSessionStaysDeletedForAStartBetweenItsSteps)
{
    seed({ item(SID) });
    append(SID, AssistantText { .text = "hello" });
    ASSERT_TRUE(fs::exists(log_of(SID)));
    auto gates = home->path() / "gates";
    fs::create_directories(gates);
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    std::vector<std::pair<std::string, std::string>> env {
        { "HOME", home->path().string() },
        { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
        { "LD_PRELOAD", fixtures_dir() + "/hold_unlink.so" },
        { "HOLD_UNLINK_NAME", SID },
        { "HOLD_UNLINK_DIR", gates.string() },
        // A sanitized build would refuse a library before its runtime.
        { "ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0" },
    };
    Live deleting(env, home->path() / "deleting.err");
    deleting.send("delete_session", { { "sessionId", SID } });
    wait_for([&] { return fs::exists(gates / "held"); }, "the deletion to reach its removal");

    // Another process starts now and tends the logs no item lists.
    auto started = run_invoke(*home, { request("list_session_index_items", { { "archived", false } }) },
        { .env = { { "PATH", agents_dir().string() + ":" + std::getenv("PATH") } } });
    auto listed = reply(started);
    ASSERT_TRUE(listed.contains("ok")) << listed << "\n" << started.err;
    EXPECT_EQ(listed["ok"].size(), 0u) << listed;

    write_file(gates / "release", "");
    auto answer = deleting.reply(1);
    EXPECT_EQ(answer, (J { { "id", 1 }, { "ok", true } })) << read_file(home->path() / "deleting.err");
    deleting.finish();
    EXPECT_TRUE(index().empty());
    for (auto const& entry : fs::directory_iterator(tolk() / "sessions"))
        EXPECT_EQ(entry.path().filename().string().find(SID), std::string::npos) << entry.path();
}

// A deletion that waits for another process's edit of the index, cut short
// there by Quit's SIGTERM or a kill: the session is whole at the next start,
// its conversation with it, and its worktree with the user's file.
// 2026-12: the log was set aside before the wait, and the next start listed
// the session and swept its log as a temporary. Then the worktree was
// removed before the first wait, once its hand-over moved into the
// deletion's own write.
TEST_F(TwoBackEndsOnOneHome, ADeletionCutShortWhileItWaitsForTheIndexLockLosesNothing)
{
    auto worktree = repo / ".claude/worktrees/wt1";
    git_out(repo, { "worktree", "add", "-q", "-b", "worktree-wt1", worktree.string() });
    write_file(worktree / "draft.txt", "the user's draft\n");
    for (bool in_worktree : { false, true })
    for (int signal : { SIGTERM, SIGKILL }) {
        SCOPED_TRACE(std::string(signal == SIGTERM ? "SIGTERM" : "SIGKILL") + (in_worktree ? ", in its worktree" : ""));
        auto session = item(SID);
        if (in_worktree) {
            session.cwd = worktree.string();
            session.worktreeName = "wt1";
            session.branch = "worktree-wt1";
        }
        seed({ session });
        fs::remove(log_of(SID));
        append(SID, UserMessage { .text = "Add dark mode" });
        append(SID, AssistantText { .text = "hello" });
        auto lock_file = tolk() / "sessions" / "index.json.lock";
        auto err = home->path() / "deleting.err";
        {
            Live deleting({ { "HOME", home->path().string() }, { "PATH", agents_dir().string() + ":" + std::getenv("PATH") } }, err);
            // A process that has read the list already, as a running one has.
            deleting.send("list_session_index_items", { { "archived", false } });
            ASSERT_TRUE(deleting.reply(1).contains("ok"));
            Fd held(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(held);
            ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
            deleting.send("delete_session", { { "sessionId", SID } });
            wait_for([&] { return read_file(err).find("[store] waiting for the lock") != std::string::npos; },
                "the deletion to wait for the index lock");
            ::kill(deleting.pid(), signal);
            deleting.finish();
        }

        auto started = run_invoke(*home,
            { request("list_session_index_items", { { "archived", false } }), request("get_session_by_id", { { "sessionId", SID } }) },
            { .env = { { "PATH", agents_dir().string() + ":" + std::getenv("PATH") } } });
        ASSERT_EQ(started.replies.size(), 2u) << started.err;
        auto listed = J::parse(started.replies[0]);
        ASSERT_EQ(listed["ok"].size(), 1u) << listed;
        EXPECT_EQ(listed["ok"][0]["sessionId"], SID);
        auto texts = J::array();
        auto snapshot = J::parse(started.replies[1]);
        for (auto const& e : snapshot["ok"]["events"])
            if (e["payload"].contains("text"))
                texts.push_back(e["payload"]["text"]);
        EXPECT_EQ(texts, (J { "Add dark mode", "hello" })) << started.replies[1];
        EXPECT_EQ(read_file(worktree / "draft.txt"), "the user's draft\n") << started.err;
        EXPECT_EQ(listed["ok"][0]["worktreeName"], in_worktree ? J("wt1") : J()) << listed;
    }
}

// An empty log no item lists, written more than an hour ago, is a fork's
// reservation a kill left, and the start-up removes it; but not while
// another process holds its session's claim: that process is using it.
// 2026-12: the start-up removed it regardless.
TEST_F(TwoBackEndsOnOneHome, AnEmptyLogIsKeptWhileAnotherProcessHoldsItsClaim)
{
    struct Row {
        char const* name;
        char const* id;
        bool claimed;
    };
    Row const rows[] = {
        { "claimed by another process", "0190a5b2-7c1e-7000-8000-00000000c1a1", true },
        { "claimed by none", "0190a5b2-7c1e-7000-8000-00000000c1a2", false },
    };
    seed({});
    std::vector<Fd> claims;
    for (auto const& row : rows) {
        write_file(log_of(row.id), "");
        fs::last_write_time(log_of(row.id), fs::file_time_type::clock::now() - std::chrono::hours(2));
        if (row.claimed) {
            fs::create_directories(tolk() / "running");
            auto claim = tolk() / "running" / (std::string(row.id) + ".lock");
            claims.emplace_back(::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(claims.back());
            ASSERT_EQ(::flock(claims.back().get(), LOCK_EX), 0);
        }
    }
    auto started = run_invoke(*home, { request("list_session_index_items", { { "archived", false } }) },
        { .env = { { "PATH", agents_dir().string() + ":" + std::getenv("PATH") } } });
    ASSERT_TRUE(reply(started).contains("ok")) << started.err;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fs::exists(log_of(row.id)), row.claimed);
    }
}

// What a deletion cut short between its steps left, as the next start
// finds it: the log set aside, the item still listed or gone already, and
// maybe a log made since by a prompt of another process. The session gets
// its whole conversation back, or the deletion is finished; the user is
// told which, and a deletion another process still runs is left to it.
TEST_F(TwoBackEndsOnOneHome, TheNextStartSettlesADeletionCutShort)
{
    struct Row {
        char const* name;
        char const* id;
        bool listed;    // the item was still in the index
        bool new_log;   // a log was made under its name since
        bool held;      // its deletion still runs elsewhere
        std::vector<std::string> texts; // the conversation after the start; none: gone
        char const* notice;
    };
    std::vector<Row> const rows {
        { "still listed", "0190a5b2-7c1e-7000-8000-00000000d5a1", true, false, false, { "old prompt", "old answer" },
            "The deletion of \"Add dark mode\" was cut short before its list entry went: the session is kept, with its conversation." },
        { "still listed, a log made since", "0190a5b2-7c1e-7000-8000-00000000d5a2", true, true, false,
            { "old prompt", "old answer", "new prompt" },
            "The deletion of \"Add dark mode\" was cut short before its list entry went: the session is kept, with its conversation." },
        { "no longer listed", "0190a5b2-7c1e-7000-8000-00000000d5a3", false, false, false, {},
            // Named as its log names it: the item is gone.
            "The deletion of \"old prompt\" was cut short after its list entry went: it is finished now." },
        { "still running elsewhere", "0190a5b2-7c1e-7000-8000-00000000d5a4", false, false, true, {}, nullptr },
    };
    std::vector<store::SessionIndexItem> items;
    for (auto const& row : rows)
        if (row.listed)
            items.push_back(item(row.id));
    seed(items);
    std::vector<Fd> holds;
    for (auto const& row : rows) {
        append(row.id, UserMessage { .text = "old prompt" });
        append(row.id, AssistantText { .text = "old answer" });
        auto aside = tolk() / "sessions" / ("." + std::string(row.id) + ".jsonl.deleting");
        fs::rename(log_of(row.id), aside);
        if (row.new_log)
            append(row.id, UserMessage { .text = "new prompt" });
        if (row.held) {
            holds.emplace_back(::open(aside.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(holds.back().get(), LOCK_SH), 0);
        }
    }
    std::vector<std::string> requests { request("list_session_index_items", { { "archived", false } }) };
    for (auto const& row : rows)
        requests.push_back(request("get_session_by_id", { { "sessionId", row.id } }));
    requests.push_back(request("take_list_rebuilt", J::object()));
    auto started = run_invoke(*home, requests, { .env = { { "PATH", agents_dir().string() + ":" + std::getenv("PATH") } } });
    ASSERT_EQ(started.replies.size(), requests.size()) << started.err;
    auto notices = J::parse(started.replies.back())["ok"];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& row = rows[i];
        SCOPED_TRACE(row.name);
        auto snapshot = J::parse(started.replies[1 + i]);
        std::vector<std::string> texts;
        if (snapshot["ok"].is_object())
            for (auto const& e : snapshot["ok"]["events"])
                if (e["payload"].contains("text"))
                    texts.push_back(e["payload"]["text"].get<std::string>());
        EXPECT_EQ(texts, row.texts) << snapshot;
        auto aside = tolk() / "sessions" / ("." + std::string(row.id) + ".jsonl.deleting");
        EXPECT_EQ(fs::exists(aside), row.held);
        if (row.notice) {
            EXPECT_NE(std::find(notices.begin(), notices.end(), J(row.notice)), notices.end()) << notices;
        }
    }
    // The one held: no notice of it.
    EXPECT_EQ(notices.size(), 3u) << notices;
}

namespace {

struct Agent {
    char const* name;
    char const* harness;
    char const* model;
    std::vector<std::pair<std::string, std::string>> env;
};

J prompt_in_worktree(Agent const& agent, std::string const& cwd, std::string const& id, char const* worktree)
{
    J args = prompt(cwd, true, id);
    args["harness"] = agent.harness;
    args["model"] = agent.model;
    args["useWorktree"] = true;
    args["worktreeName"] = worktree;
    return args;
}

} // namespace

// 2026-12: a second process removed the worktree, and the user's file in
// it, under the first process's live Codex or pi agent (8 of 8), though it
// refused to delete or archive that session. Refused as they are now.
TEST(TwoBackEnds, AWorktreeIsNotRemovedUnderAnotherProcesssAgent)
{
    Agent const agents[] = {
        { "codex", "codex", "gpt-6-sol", {} },
        { "pi", "pi", "", { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_DIALECT", "0.73" }, { "FAKE_PI_RUN", "bytes" } } },
    };
    for (auto const& agent : agents) {
        SCOPED_TRACE(agent.name);
        Scratch scratch(long_turn());
        write_file(scratch.repo / "README", "hello\n");
        git_out(scratch.repo, { "add", "README" });
        git_out(scratch.repo, { "commit", "-q", "-m", "first" });
        auto env = scratch.env;
        env.insert(env.end(), agent.env.begin(), agent.env.end());
        Live a(env, scratch.records / "a.err");
        a.send("send_msg", prompt_in_worktree(agent, scratch.repo.string(), SID, "calm-red-owl"));
        ASSERT_TRUE(a.reply(1).contains("ok")) << a.reply(1) << "\n" << read_file(scratch.records / "a.err");
        a.event("turn_completed");
        auto worktree = scratch.repo / ".claude/worktrees/calm-red-owl";
        ASSERT_TRUE(fs::exists(worktree));
        write_file(worktree / "notes.txt", "mine\n");
        pid_t agent_pid = scratch.agent_of(SID);
        ASSERT_GT(agent_pid, 0);

        Live b(env, scratch.records / "b.err");
        b.send("remove_session_worktree", { { "sessionId", SID } });
        EXPECT_EQ(err_of(b.reply(1)), "this session is running in another Tolk process (pid " + std::to_string(a.pid()) + ")");
        b.finish();
        EXPECT_EQ(read_file(worktree / "notes.txt"), "mine\n");
        EXPECT_TRUE(running(agent_pid));
        a.finish();
        ::kill(-agent_pid, SIGKILL);
        ::kill(agent_pid, SIGKILL);
    }
}

namespace {

// A value for each argument key a command naming a session may take, so
// that each such command of the table runs in full; a key new to the
// table fails the walk until it has one here.
std::optional<J> value_for(std::string_view key, fs::path const& repo)
{
    static std::map<std::string_view, J> const VALUES {
        { "prompt", "Look again" }, { "attachmentPaths", J::array() }, { "harness", "claude_code" }, { "model", "sonnet" },
        { "permissionMode", "manual" }, { "fast", false }, { "useWorktree", false }, { "isNewSession", false },
        { "forkId", "0190a5b2-7c1e-7000-8000-00000000f0f0" }, { "worktree", false }, { "read", true }, { "taskId", "task-1" },
        { "requestId", "request-1" }, { "optionId", "allow" }, { "answers", J::object() }, { "key", "TLK-1" },
        { "kind", "completed" }, { "title", "Done" }, { "body", "It is done" }, { "before", 0 }, { "turns", 5 }, { "x", 0 },
        { "y", 0 }, { "width", 100 }, { "height", 100 }, { "visible", false }, { "action", "back" }, { "id", "tab-1" },
        { "to", 0 }, { "url", "about:blank" }, { "newTab", false }, { "start", false },
    };
    if (key == "cwd")
        return J(repo.string());
    auto it = VALUES.find(key);
    if (it == VALUES.end())
        return std::nullopt;
    return it->second;
}

} // namespace

// Every command of the table that names a session, sent by a second
// process while the first runs that session's agent: those the table says
// claim or ask are refused, naming the owner, before they run; the rest
// run and leave the owner's agent, log and item as they were. A mutating
// command that comes in declared as harmless fails here.
TEST(TwoBackEnds, EveryCommandNamingASessionMeetsItsOwnerAsTheTableSays)
{
    Scratch scratch(long_turn());
    Live a(scratch.env, scratch.records / "a.err");
    int a_sent = 0;
    a.send("send_msg", prompt(scratch.repo.string(), true));
    ASSERT_TRUE(a.reply(++a_sent).contains("ok")) << a.reply(a_sent);
    a.event("assistant_text");
    pid_t agent = scratch.agent_of(SID);
    ASSERT_GT(agent, 0);
    auto log = scratch.home.tolk() / "sessions" / (std::string(SID) + ".jsonl");
    std::string const elsewhere = "this session is running in another Tolk process (pid " + std::to_string(a.pid()) + ")";

    Live b(scratch.env, scratch.records / "b.err");
    int b_sent = 0;
    std::size_t walked = 0;
    for (auto const& spec : command::command_table()) {
        if (std::find(spec.keys.begin(), spec.keys.end(), "sessionId") == spec.keys.end())
            continue;
        SCOPED_TRACE(std::string(spec.name));
        ASSERT_NE(spec.owner, command::Owner::Undeclared);
        J args { { "sessionId", SID } };
        for (auto key : spec.keys) {
            if (key == "sessionId" || key.ends_with('?'))
                continue;
            auto value = value_for(key, scratch.repo);
            ASSERT_TRUE(value) << "no value for the key " << key;
            args[std::string(key)] = *value;
        }
        // An archive asks the owner; a pin does not.
        std::vector<J> calls { args };
        if (spec.owner == command::Owner::ClaimsToArchive) {
            calls = { args, args };
            calls[0]["archived"] = true;
            calls[1]["pinned"] = true;
        }
        for (std::size_t i = 0; i < calls.size(); ++i) {
            bool asks_owner = spec.owner == command::Owner::Claims || spec.owner == command::Owner::Asks
                || (spec.owner == command::Owner::ClaimsToArchive && i == 0);
            b.send(std::string(spec.name), calls[i]);
            auto answer = b.reply(++b_sent);
            if (asks_owner)
                EXPECT_EQ(err_of(answer), elsewhere) << answer;
            else
                EXPECT_NE(err_of(answer), elsewhere) << answer;
            EXPECT_TRUE(running(agent)) << answer;
            EXPECT_TRUE(fs::exists(log)) << answer;
            ++walked;
        }
    }
    EXPECT_GE(walked, 20u);
    b.finish();
    // Still A's, still live, not archived.
    EXPECT_EQ(listed(a, a_sent, false), std::set<std::string> { SID });
    EXPECT_TRUE(running(agent));
    EXPECT_EQ(scratch.claim_holder(SID), a.pid());
    a.finish();
    ::kill(-agent, SIGKILL);
    ::kill(agent, SIGKILL);
}
