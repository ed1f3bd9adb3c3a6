// A session list made again from the logs, through real tolk-invoke
// processes on a scratch home with a real repository and the fake agents:
// every rebuilt item is what the user left, and what runs from it (a
// prompt, a delete, a worktree's removal) does what it did before.
#include "issues/mock.h"
#include "session/live_invoke.h"
#include "session/ops_support.h"

#include "store/item_log.h"

#include <functional>
#include <set>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

std::string const SID = "0190a0b0-0000-7000-8000-0000000007a1";
std::string const FORK_ID = "0190a0b0-0000-7000-8000-0000000007f1";

struct Rebuilt : OpsFixture {
    std::unique_ptr<Live> live;
    int sent = 0;

    fs::path records() const { return home->path() / "records"; }
    fs::path worktree() const { return repo / ".claude/worktrees/wt1"; }
    fs::path index_file() const { return tolk() / "sessions" / "index.json"; }

    void SetUp() override
    {
        OpsFixture::SetUp();
        fs::create_directories(records());
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }

    // More of the back ends' environment (a script for the fake, a tracker).
    std::vector<std::pair<std::string, std::string>> more_env;

    std::vector<std::pair<std::string, std::string>> env() const
    {
        std::vector<std::pair<std::string, std::string>> out { { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") }, { "FAKE_RECORD_DIR", records().string() } };
        out.insert(out.end(), more_env.begin(), more_env.end());
        return out;
    }

    // A fresh back end on the home, after an application start's upkeep
    // (the list mended, moved worktrees noted); the one before ends first.
    void start()
    {
        if (live)
            live->finish();
        live.reset();
        auto upkeep = run_invoke(*home, {}, { .env = env() });
        ASSERT_EQ(upkeep.exit_code, 0) << upkeep.err;
        sent = 0;
        live = std::make_unique<Live>(env(), records() / ("stderr-" + std::to_string(++starts) + ".txt"), true);
    }
    int starts = 0;

    J ask(std::string const& cmd, J args)
    {
        live->send(cmd, std::move(args));
        return live->reply(++sent, std::chrono::seconds(40));
    }

    // The list lost: the next back end makes it again from the logs.
    void lose_the_list()
    {
        if (live)
            live->finish();
        live.reset();
        write_file(index_file(), "[{\"sessionId\":");
    }

    static J prompt(std::string const& id, std::string const& cwd, std::string text = "go on")
    {
        return { { "sessionId", id }, { "prompt", std::move(text) }, { "attachmentPaths", J::array() },
            { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
            { "fast", false }, { "cwd", cwd }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
            { "isNewSession", false } };
    }

    // Every item the list holds, settled or not, by id, as the window gets it.
    std::map<std::string, J> listed()
    {
        std::map<std::string, J> out;
        for (bool archived : { false, true }) {
            auto answer = ask("list_session_index_items", { { "archived", archived } });
            for (auto const& item : answer.at("ok"))
                out[item.at("sessionId").get<std::string>()] = item;
        }
        return out;
    }

    // A session with a conversation in the worktree wt1, or in the checkout.
    void seed_source(bool in_worktree)
    {
        auto i = item(SID);
        if (in_worktree) {
            git_out(repo, { "worktree", "add", "-q", "-b", "worktree-wt1", worktree().string() });
            i.worktreeName = "wt1";
            i.cwd = worktree().string();
            i.branch = "worktree-wt1";
        }
        seed({ i });
        append(SID, UserMessage { .text = "hi" });
        append(SID, AssistantText { .text = "hello" });
        auto noted = run(store::note_session_item(SID));
        ASSERT_TRUE(noted) << noted.error().chain();
    }

    std::optional<store::SessionIndexItem> find(std::string const& id)
    {
        for (auto& i : index())
            if (i.sessionId == id)
                return i;
        return std::nullopt;
    }

    std::vector<J> launches() const
    {
        std::vector<J> out;
        if (fs::exists(records() / "launches.jsonl"))
            for (auto const& line : complete_lines(records() / "launches.jsonl"))
                if (auto launch = J::parse(line); launch["program"] == "claude")
                    out.push_back(std::move(launch));
        return out;
    }
};

} // namespace

// 2026-12: a fork made "here" runs in its source's worktree without owning
// it, but the rebuilt item took the worktree's name from its folder: the
// fork's Delete named the source's worktree as its own, and deleting the
// fork, deleting the source or removing the source's worktree took the
// worktree with the user's uncommitted file; the survivor's next prompt
// answered "no such session folder". Rebuilt, the fork owns nothing.
TEST_F(Rebuilt, AForkMadeHereOwnsNoWorktreeAfterARebuild)
{
    enum class Op { DeleteFork, DeleteSource, RemoveSourcesWorktree };
    struct Case {
        char const* name;
        Op op;
    };
    Case const cases[] = {
        { "the fork deleted", Op::DeleteFork },
        { "the source deleted", Op::DeleteSource },
        { "the source's worktree removed while the fork works there", Op::RemoveSourcesWorktree },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        seed_source(true);
        start();
        ASSERT_TRUE(ask("fork_session", { { "sessionId", SID }, { "forkId", FORK_ID }, { "worktree", false } }).contains("ok"));
        write_file(worktree() / "notes.txt", "the user's\n");
        lose_the_list();
        start();
        auto fork = find(FORK_ID);
        ASSERT_TRUE(fork);
        EXPECT_EQ(fork->cwd, worktree().string());
        EXPECT_EQ(fork->projectPath, repo.string());
        EXPECT_EQ(fork->worktreeName, std::nullopt) << "the fork owns its source's worktree";
        // The fork's Delete offers no worktree of its own.
        auto offer = ask("worktree_disposition", { { "sessionId", FORK_ID } });
        EXPECT_EQ(offer["ok"]["exists"], false) << offer;

        std::string survivor;
        switch (c.op) {
        case Op::DeleteFork:
            EXPECT_EQ(ask("delete_session", { { "sessionId", FORK_ID } })["ok"], true);
            survivor = SID;
            break;
        case Op::DeleteSource:
            EXPECT_EQ(ask("delete_session", { { "sessionId", SID } })["ok"], true);
            // The worktree handed to the fork stays its own through the next rebuild.
            lose_the_list();
            start();
            EXPECT_EQ(find(FORK_ID)->worktreeName, "wt1");
            survivor = FORK_ID;
            break;
        case Op::RemoveSourcesWorktree: {
            auto shown = ask("worktree_disposition", { { "sessionId", SID } });
            auto done = ask("remove_session_worktree", { { "sessionId", SID }, { "shown", shown["ok"] } });
            EXPECT_EQ(done["err"], "\"Add dark mode (fork)\" works in this worktree too, so it stays") << done;
            survivor = FORK_ID;
            break;
        }
        }
        EXPECT_TRUE(fs::exists(worktree() / "notes.txt")) << "the user's file went";
        EXPECT_FALSE(git_out(repo, { "branch", "--list", "worktree-wt1" }).empty());
        auto answer = ask("send_msg", prompt(survivor, repo.string()));
        EXPECT_TRUE(answer.contains("ok")) << answer;
        wait_for([&] { return launches().size() == 1; }, "the survivor's agent");
        EXPECT_EQ(launches()[0]["cwd"], worktree().string());
        live->finish();
        TearDown();
    }
}

// 2026-12: a fork into a new worktree, the app started again before its
// first prompt (its list rebuilt or not), was moved to the main checkout as
// if its worktree had been removed: the prompt ran there, on the checkout's
// branch, while the window showed the worktree's. The worktree is still
// made at the first prompt.
TEST_F(Rebuilt, AForkIntoANewWorktreeKeepsItAcrossAStart)
{
    for (bool rebuilt : { false, true }) {
        SCOPED_TRACE(rebuilt ? "rebuilt" : "started again");
        SetUp();
        seed_source(false);
        start();
        auto forked = ask("fork_session", { { "sessionId", SID }, { "forkId", FORK_ID }, { "worktree", true } });
        ASSERT_TRUE(forked.contains("ok")) << forked;
        std::string name = forked["ok"]["worktreeName"];
        auto tree = repo / ".claude/worktrees" / name;
        if (rebuilt)
            lose_the_list();
        start();
        auto fork = find(FORK_ID);
        ASSERT_TRUE(fork);
        EXPECT_EQ(fork->cwd, tree.string());
        EXPECT_EQ(fork->worktreeName, name);
        EXPECT_EQ(fork->branch, "worktree-" + name);
        EXPECT_FALSE(fork->worktreeRemoved);
        EXPECT_EQ(fork->forkFrom, SID);
        auto answer = ask("send_msg", prompt(FORK_ID, repo.string()));
        ASSERT_TRUE(answer.contains("ok")) << answer;
        live->event("assistant_text");
        ASSERT_EQ(launches().size(), 1u);
        auto argv = launches()[0]["argv"];
        EXPECT_TRUE(std::find(argv.begin(), argv.end(), J(name)) != argv.end()) << "no worktree asked for";
        ASSERT_TRUE(fs::exists(tree));
        EXPECT_EQ(git_out(tree, { "branch", "--show-current" }), "worktree-" + name + "\n");
        live->finish();
        TearDown();
    }
}

// 2026-12: a fork made "here" of a fork into a new worktree, the app started
// again before either's first prompt, was moved to the main checkout as if
// the worktree had been removed: its prompt ran there. It keeps the folder
// it shares, and whichever of the two is prompted first makes the worktree
// the other then works in.
TEST_F(Rebuilt, AForkMadeHereOfAForkIntoANewWorktreeKeepsItsFolderAcrossAStart)
{
    std::string const HERE_ID = "0190a0b0-0000-7000-8000-0000000007f2";
    for (bool rebuilt : { false, true })
        for (bool here_first : { true, false }) {
            SCOPED_TRACE(std::string(rebuilt ? "rebuilt" : "started again") + (here_first ? ", the fork made here prompted first" : ", its source prompted first"));
            SetUp();
            seed_source(false);
            start();
            auto forked = ask("fork_session", { { "sessionId", SID }, { "forkId", FORK_ID }, { "worktree", true } });
            ASSERT_TRUE(forked.contains("ok")) << forked;
            auto tree = repo / ".claude/worktrees" / forked["ok"]["worktreeName"].get<std::string>();
            auto here = ask("fork_session", { { "sessionId", FORK_ID }, { "forkId", HERE_ID }, { "worktree", false } });
            ASSERT_TRUE(here.contains("ok")) << here;
            if (rebuilt)
                lose_the_list();
            start();
            auto fork = find(HERE_ID);
            ASSERT_TRUE(fork);
            EXPECT_EQ(fork->cwd, tree.string()) << "the fork made here was moved";
            EXPECT_EQ(fork->worktreeName, std::nullopt);
            EXPECT_FALSE(fork->worktreeRemoved);

            int turns = 0;
            for (auto const& id : here_first ? std::vector { HERE_ID, FORK_ID } : std::vector { FORK_ID, HERE_ID }) {
                SCOPED_TRACE(id);
                auto before = launches().size();
                auto answer = ask("send_msg", prompt(id, repo.string()));
                ASSERT_TRUE(answer.contains("ok")) << answer;
                wait_for([&] { return launches().size() == before + 1 && fs::exists(tree); }, "the agent in the worktree");
                auto launch = launches().back();
                auto argv = launch["argv"];
                bool makes_it = std::find(argv.begin(), argv.end(), J("-w")) != argv.end();
                EXPECT_EQ(launch["cwd"], makes_it ? repo.string() : tree.string()) << launch;
                EXPECT_EQ(makes_it, id == FORK_ID && !here_first) << launch;
                live->event("turn_completed", ++turns);
            }
            EXPECT_EQ(git_out(tree, { "branch", "--show-current" }), "worktree-" + forked["ok"]["worktreeName"].get<std::string>() + "\n");
            live->finish();
            TearDown();
        }

    // Its source deleted before the worktree was made: the worktree to be
    // made is the fork's own, and its prompt makes it.
    SetUp();
    seed_source(false);
    start();
    auto forked = ask("fork_session", { { "sessionId", SID }, { "forkId", FORK_ID }, { "worktree", true } });
    ASSERT_TRUE(forked.contains("ok")) << forked;
    std::string name = forked["ok"]["worktreeName"];
    auto tree = repo / ".claude/worktrees" / name;
    ASSERT_TRUE(ask("fork_session", { { "sessionId", FORK_ID }, { "forkId", HERE_ID }, { "worktree", false } }).contains("ok"));
    start();
    auto gone = ask("delete_session", { { "sessionId", FORK_ID } });
    ASSERT_EQ(gone["ok"], true) << gone;
    start();
    auto fork = find(HERE_ID);
    ASSERT_TRUE(fork);
    EXPECT_EQ(fork->cwd, tree.string());
    EXPECT_EQ(fork->worktreeName, name);
    auto answer = ask("send_msg", prompt(HERE_ID, repo.string()));
    ASSERT_TRUE(answer.contains("ok")) << answer;
    live->event("turn_completed");
    ASSERT_TRUE(fs::exists(tree));
    EXPECT_EQ(git_out(tree, { "branch", "--show-current" }), "worktree-" + name + "\n");
}

namespace {

// Every field of a listed item. A field the index stores and this table
// lacks fails the test: a new one must be kept by a rebuild too.
std::set<std::string> const ITEM_FIELDS { "sessionId", "harness", "cwd", "projectPath", "branch", "worktreeName",
    "worktreeRemoved", "title", "model", "effort", "effortAbove", "permissionMode", "fast", "status", "forkFrom",
    "threadId", "threadFresh", "issues", "parentSessionId", "created", "modified", "archived", "pinned", "hidden" };

// The turn of a /clear: claude names the conversation it opens and has
// not made yet.
J clear_turn()
{
    return J::array({ { { "type", "conversation_reset" }, { "new_conversation_id", "c-after-clear" }, { "trigger", "clear" },
                          { "session_id", "${SESSION_ID}" } },
        { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "duration_ms", 1 }, { "result", "" },
            { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 },
            { "usage", { { "input_tokens", 0 }, { "output_tokens", 0 } } }, { "modelUsage", J::object() } } });
}

J plain_turn()
{
    return J::array({ { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
                          { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" },
                          { "permissionMode", "default" }, { "claude_code_version", "2.1.0" }, { "agents", J::array() },
                          { "fast_mode_state", "off" } },
        { { "type", "assistant" }, { "session_id", "${SESSION_ID}" }, { "parent_tool_use_id", nullptr },
            { "message", { { "id", "msg_1" }, { "type", "message" }, { "role", "assistant" }, { "model", "sonnet" },
                             { "content", J::array({ { { "type", "text" }, { "text", "ok" } } }) } } } },
        { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "duration_ms", 1 }, { "result", "ok" },
            { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 },
            { "usage", { { "input_tokens", 1 }, { "output_tokens", 1 } } }, { "modelUsage", J::object() } } });
}

} // namespace

TEST_F(Rebuilt, TheFieldTableHoldsEveryStoredField)
{
    auto item = store::SessionIndexItem::make_new({ .session_id = SID, .harness = HarnessKind::ClaudeCode, .cwd = "/r",
        .project_path = "/r", .prompt = "p", .model = {} });
    item.effort = Effort::Max;
    item.effortAbove = "beyond";
    item.threadFresh = true;
    std::set<std::string> stored;
    auto encoded = J::parse(json::encode(item));
    for (auto const& [key, value] : encoded.items())
        stored.insert(key);
    EXPECT_EQ(stored, ITEM_FIELDS);
}

// 2026-12: a rebuilt item lost what the user did: a /clear (the restart
// then resumed the cleared conversation), the linked issues, the unread
// marks, the time the list sorts by. An item built through the
// operations is the same after a rebuild, field for field.
TEST_F(Rebuilt, EveryFieldIsWhatTheUserLeft)
{
    LinearMock linear;
    J seven = { { "id", "id-7" }, { "identifier", "TLK-7" }, { "title", "Crash on start" },
        { "url", "https://linear.app/t/issue/TLK-7" } };
    ASSERT_NO_FATAL_FAILURE(linear.start(home->path(), "linear",
        { { "graphql", { { { "json", { { "data", { { "issues", { { "nodes", { seven } } } } } } } } } } } }));
    fs::create_directories(tolk());
    write_file(tolk() / "credentials.json", R"({"linear":"k-7"})");
    // The new effort restarts claude: the /clear is the second prompt of that one.
    write_file(records() / "script.json",
        J { { "turns", J::array({ plain_turn(), clear_turn() }) }, { "default", plain_turn() } }.dump());
    more_env = { { "TOLK_LINEAR_ENDPOINT", linear.endpoint() }, { "FAKE_CLAUDE_SCRIPT", (records() / "script.json").string() },
        { "TOLK_NO_ANALYTICS", "1" } };
    start();

    // A session in a worktree of its own, linked to an issue by its first prompt.
    auto first = prompt(SID, repo.string(), "Fix #tlk-7, please");
    first["isNewSession"] = true;
    first["useWorktree"] = true;
    first["worktreeName"] = "wt1";
    auto made = ask("send_msg", first);
    ASSERT_TRUE(made.contains("ok")) << made;
    live->event("turn_completed", 1);
    // Its controls changed with the next prompt, then cleared.
    auto second = prompt(SID, repo.string());
    second["model"] = "opus";
    second["effort"] = "low";
    second["permissionMode"] = "plan";
    ASSERT_TRUE(ask("send_msg", second).contains("ok"));
    live->event("turn_completed", 2);
    auto clear = second;
    clear["prompt"] = "/clear";
    ASSERT_TRUE(ask("send_msg", clear).contains("ok"));
    live->event("turn_completed", 3);
    wait_for([&] { return find(SID) && find(SID)->threadFresh; }, "the cleared conversation");
    // Read once the turn's end is stored, as the window marks it on hearing so:
    // a mark before it is no mark of this turn.
    wait_for([&] { return find(SID) && find(SID)->status == store::SessionStatus::Completed; }, "the turn's end stored");
    // Read, pinned.
    ASSERT_TRUE(ask("mark_session_read", { { "sessionId", SID }, { "read", true } }).contains("ok"));
    ASSERT_TRUE(ask("set_session_flags", { { "sessionId", SID }, { "pinned", true } }).contains("ok"));
    // A fork made here, marked unread, settled.
    ASSERT_TRUE(ask("fork_session", { { "sessionId", SID }, { "forkId", FORK_ID }, { "worktree", false } }).contains("ok"));
    ASSERT_TRUE(ask("mark_session_read", { { "sessionId", FORK_ID }, { "read", false } }).contains("ok"));
    ASSERT_TRUE(ask("set_session_flags", { { "sessionId", FORK_ID }, { "archived", true } }).contains("ok"));

    auto before = listed();
    ASSERT_EQ(before.size(), 2u);
    // What the user did, as the list shows it.
    EXPECT_EQ(before[SID]["threadFresh"], true);
    EXPECT_EQ(before[SID]["issues"].size(), 1u);
    EXPECT_EQ(before[SID]["status"], "idle");
    EXPECT_EQ(before[FORK_ID]["status"], "completed");
    EXPECT_EQ(before[SID]["permissionMode"], "plan");
    EXPECT_EQ(before[SID]["worktreeName"], "wt1");

    lose_the_list();
    start();
    auto after = listed();
    ASSERT_EQ(after.size(), before.size());
    for (auto const& [id, was] : before) {
        SCOPED_TRACE(id);
        auto const& now = after[id];
        for (auto const& field : ITEM_FIELDS)
            EXPECT_EQ(now.value(field, J()), was.value(field, J())) << field;
        for (auto const& [key, value] : now.items())
            EXPECT_TRUE(ITEM_FIELDS.contains(key)) << key << " is in no row of the table";
    }
    // The restart starts the cleared conversation afresh, never resumes it.
    ASSERT_TRUE(ask("send_msg", prompt(SID, repo.string())).contains("ok"));
    live->event("turn_completed", 1);
    auto argv = launches().back()["argv"];
    EXPECT_TRUE(std::find(argv.begin(), argv.end(), J("--resume")) == argv.end()) << "the cleared conversation resumed";
    live->finish();
}

// 2026-12: each back end skipped a record equal to the last one it wrote
// itself, so what another back end wrote meanwhile stayed the log's last
// word: pin here, unpin there, pin here again left the log saying
// unpinned; a session settled the same way came back to the live list
// after a rebuild.
TEST_F(Rebuilt, AFlagSetAgainAfterAnotherBackEndChangedItIsKept)
{
    for (char const* flag : { "pinned", "archived" }) {
        SCOPED_TRACE(flag);
        SetUp();
        seed_source(false);
        start();
        Live other(env(), records() / "other.err", true);
        ASSERT_TRUE(ask("set_session_flags", { { "sessionId", SID }, { flag, true } }).contains("ok"));
        other.send("set_session_flags", { { "sessionId", SID }, { flag, false } });
        ASSERT_TRUE(other.reply(1).contains("ok")) << other.reply(1);
        ASSERT_TRUE(ask("set_session_flags", { { "sessionId", SID }, { flag, true } }).contains("ok"));
        other.finish();
        lose_the_list();
        start();
        auto items = listed();
        ASSERT_TRUE(items.contains(SID));
        EXPECT_EQ(items[SID][flag], true);
        live->finish();
        TearDown();
    }
}

// Every field set away from its default, through the log's record and back:
// also those no operation of a test reaches (an effort word of a later
// build, a hidden child, a removed worktree).
TEST_F(Rebuilt, AnItemComesBackFromItsRecordFieldForField)
{
    auto child = item(FORK_ID);
    child.branch = "worktree-wt2";
    child.worktreeRemoved = true;
    child.title = "Child work";
    child.model = ModelId("opus");
    child.effort = Effort::Max;
    child.effortAbove = "beyond";
    child.permissionMode = ApprovalPolicy::Plan;
    child.fast = true;
    child.status = store::SessionStatus::Completed;
    child.forkFrom = SID;
    child.threadId = "0190a5b2-7c1e-7000-8000-00000000c0f5";
    child.threadFresh = true;
    child.issues = { IssueRef { .tracker = IssueTracker::Linear, .id = "id-7", .identifier = "TLK-7", .title = "Crash", .url = "https://l/7" } };
    child.parentSessionId = SID;
    child.created = "2026-12-01T10:00:00.000Z";
    child.modified = "2026-12-02T11:00:00.000Z";
    child.archived = true;
    child.pinned = true;
    child.hidden = true;
    write_file(log_of(FORK_ID),
        event_line(AgentEvent::mint(FORK_ID, child.harness, 0, std::nullopt, std::nullopt, UserMessage { .text = "hi" }))
            + store::record_line(child, 0));
    auto rebuilt = store::item_from_log(log_of(FORK_ID), FORK_ID);
    ASSERT_TRUE(rebuilt && *rebuilt) << (rebuilt ? "no item" : rebuilt.error().chain());
    auto was = J::parse(json::encode(child));
    auto now = J::parse(json::encode(**rebuilt));
    for (auto const& field : ITEM_FIELDS)
        EXPECT_EQ(now.value(field, J()), was.value(field, J())) << field;
}
