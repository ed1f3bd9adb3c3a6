// Prompts that meet a session being deleted or moved, and sessions that
// could never run: refused with a message that says why, before anything
// is written or started.
#include "live_invoke.h"
#include "ops_support.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

std::string const SID = "0190a0b0-0000-7000-8000-0000000005a1";
std::string const FORK_ID = "0190a0b0-0000-7000-8000-0000000005f1";

struct SessionRaces : OpsFixture {
    std::unique_ptr<Live> live;

    fs::path records() const { return home->path() / "records"; }
    fs::path gate() const { return home->path() / "gate"; }
    fs::path worktree() const { return repo / ".claude/worktrees/wt1"; }

    void SetUp() override
    {
        OpsFixture::SetUp();
        fs::create_directories(records());
        fs::create_directories(gate());
    }

    void TearDown() override
    {
        // A git held at the gate by a failed case must not outlive the test.
        if (home)
            write_file(gate() / "open", "");
        live.reset();
        OpsFixture::TearDown();
    }

    // tolk-invoke running requests as they come; its git stops in `git
    // worktree remove` until the test opens the gate.
    void start(std::vector<std::pair<std::string, std::string>> extra = {})
    {
        auto bin = home->path() / "gated-git";
        fs::create_directories(bin);
        write_file(bin / "git", "#!/bin/sh\ncase \"$*\" in *\"worktree remove\"*) : > \"$GATE_DIR/entered\";"
                                " while [ ! -e \"$GATE_DIR/open\" ]; do sleep 0.05; done;; esac\nexec /usr/bin/git \"$@\"\n");
        fs::permissions(bin / "git", fs::perms::owner_all);
        std::vector<std::pair<std::string, std::string>> env = {
            { "HOME", home->path().string() },
            { "PATH", bin.string() + ":" + agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records().string() },
            { "GATE_DIR", gate().string() },
        };
        env.insert(env.end(), extra.begin(), extra.end());
        live = std::make_unique<Live>(std::move(env), records() / "stderr.txt", true);
    }

    static J prompt(std::string const& id, std::string const& harness, std::string const& model, std::string const& cwd,
        bool is_new = false, bool use_worktree = false, J branch = nullptr)
    {
        return { { "sessionId", id }, { "prompt", "hello" }, { "attachmentPaths", J::array() }, { "harness", harness },
            { "model", model }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false }, { "cwd", cwd },
            { "branch", std::move(branch) }, { "useWorktree", use_worktree }, { "worktreeName", nullptr },
            { "isNewSession", is_new } };
    }

    void seed_in_worktree(Harness harness = HarnessKind::ClaudeCode)
    {
        git_out(repo, { "worktree", "add", "-q", "-b", "worktree-wt1", worktree().string() });
        auto i = item(SID, harness);
        i.worktreeName = "wt1";
        i.cwd = worktree().string();
        i.branch = "worktree-wt1";
        seed({ i });
    }

    // The session agents started, not the model and command probes.
    std::vector<J> launches(std::string const& program = "claude") const
    {
        std::vector<J> out;
        if (fs::exists(records() / "launches.jsonl"))
            for (auto const& line : complete_lines(records() / "launches.jsonl")) {
                auto launch = J::parse(line);
                if (launch["program"] == program)
                    out.push_back(std::move(launch));
            }
        return out;
    }

    std::optional<store::SessionIndexItem> find(std::string const& id)
    {
        for (auto& i : index())
            if (i.sessionId == id)
                return i;
        return std::nullopt;
    }
};

bool alive(int pid) { return ::kill(pid, 0) == 0; }

} // namespace

// 2026-12: the prompt found the slot empty and the item still there and
// started an agent: the deletion answered true while an agent of the
// deleted id ran on and wrote a log no item listed; during a worktree
// removal the agent started inside the folder being deleted.
TEST_F(SessionRaces, APromptWhileTheSessionIsDeletedOrMovedIsRefused)
{
    struct Case {
        char const* op;
        std::string refusal;
    };
    Case const cases[] = {
        { "delete_session", "session " + SID + " is being deleted" },
        { "remove_session_worktree", "the worktree of session " + SID + " is being removed; send again once it is gone" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.op);
        SetUp();
        seed_in_worktree();
        start();
        live->send(c.op, { { "sessionId", SID } });
        wait_for([&] { return fs::exists(gate() / "entered"); }, "the worktree removal");
        live->send("send_msg", prompt(SID, "claude_code", "sonnet", repo.string()));
        EXPECT_EQ(live->reply(2)["err"], c.refusal) << live->reply(2);
        write_file(gate() / "open", "");
        auto done = live->reply(1);
        ASSERT_TRUE(done.contains("ok")) << done;
        EXPECT_TRUE(launches().empty());
        if (std::string(c.op) == "delete_session") {
            EXPECT_EQ(done["ok"], true);
            EXPECT_FALSE(fs::exists(log_of(SID)));
            EXPECT_TRUE(index().empty());
            // Nor does a prompt that comes in once the deletion is over.
            live->send("send_msg", prompt(SID, "claude_code", "sonnet", repo.string()));
            EXPECT_EQ(live->reply(3)["err"], "session " + SID + " was deleted") << live->reply(3);
            EXPECT_TRUE(launches().empty());
            EXPECT_FALSE(fs::exists(log_of(SID)));
        } else {
            // Once the item points at the repository, prompts go through again.
            live->send("send_msg", prompt(SID, "claude_code", "sonnet", repo.string()));
            EXPECT_TRUE(live->reply(3).contains("ok")) << live->reply(3);
            wait_for([&] { return launches().size() == 1; }, "the agent's start");
            EXPECT_EQ(launches()[0]["cwd"], repo.string());
        }
        live->finish();
        TearDown();
    }
}

// 2026-12: a fork made "here" runs in its source's worktree. Settling the
// source offered "Nothing unsaved is in it", and Delete removed the
// worktree, its branch and the fork's uncommitted files, then moved the
// fork to the main checkout (7 of 7); so did a file written after the offer
// was drawn, and the row menu's Delete. Removal waits until no unsettled
// session works there, looks at the files again, and a deleted source
// leaves its worktree to the fork.
TEST_F(SessionRaces, AWorktreeGoesOnlyWhenNoOneElseWorksInItAndHoldsNoMoreThanTheUserWasShown)
{
    enum class Fork { None, Working, Settled };
    struct Case {
        char const* name;
        Fork fork;
        char const* op;
        bool written_after_offer; // a file the offer did not count
        std::string refusal;      // none: done
    };
    std::string const fork_title = "Add dark mode (fork)";
    Case const cases[] = {
        { "the fork works there, removed", Fork::Working, "remove_session_worktree", false,
            "\"" + fork_title + "\" works in this worktree too, so it stays" },
        { "the fork works there, source deleted", Fork::Working, "delete_session", false, "" },
        { "the fork settled, removed", Fork::Settled, "remove_session_worktree", false, "" },
        { "the fork settled, source deleted", Fork::Settled, "delete_session", false, "" },
        { "a file written after the offer, removed", Fork::None, "remove_session_worktree", true,
            "wt1 changed since you were asked: now 1 uncommitted file would go with it, so it stays" },
        { "a file written after the offer, deleted", Fork::None, "delete_session", true,
            "wt1 changed since you were asked: now 1 uncommitted file would go with it, so it stays" },
        { "a file written before the offer, removed", Fork::None, "remove_session_worktree", false, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        seed_in_worktree();
        append(SID, UserMessage { .text = "hi" });
        append(SID, AssistantText { .text = "hello" });
        write_file(gate() / "open", "");
        start();
        int sent = 0;
        auto ask = [&](std::string const& cmd, J args) {
            live->send(cmd, std::move(args));
            return live->reply(++sent);
        };
        int fork_agent = 0;
        if (c.fork != Fork::None) {
            ASSERT_TRUE(ask("fork_session", { { "sessionId", SID }, { "forkId", FORK_ID }, { "worktree", false } }).contains("ok"));
            ASSERT_EQ(find(FORK_ID)->cwd, worktree().string());
            ASSERT_TRUE(ask("send_msg", prompt(FORK_ID, "claude_code", "sonnet", repo.string())).contains("ok"));
            wait_for([&] { return launches().size() == 1; }, "the fork's agent");
            fork_agent = launches()[0]["pid"];
            if (c.fork == Fork::Settled) {
                ASSERT_TRUE(ask("set_session_flags", { { "sessionId", FORK_ID }, { "archived", true }, { "pinned", nullptr },
                    { "hidden", nullptr } }).contains("ok"));
            }
        }
        // The fork's work, or the user's, before the offer is drawn.
        if (!c.written_after_offer)
            write_file(worktree() / "notes.txt", "unsaved\n");
        ASSERT_TRUE(ask("set_session_flags", { { "sessionId", SID }, { "archived", true }, { "pinned", nullptr },
            { "hidden", nullptr } }).contains("ok"));
        auto offer = ask("worktree_disposition", { { "sessionId", SID } });
        ASSERT_TRUE(offer.contains("ok")) << offer;
        EXPECT_EQ(offer["ok"]["changedFiles"], c.written_after_offer ? 0 : 1);
        EXPECT_EQ(offer["ok"].value("sharedWith", J::array()), c.fork == Fork::Working ? J::array({ fork_title }) : J::array());
        if (c.written_after_offer)
            write_file(worktree() / "notes.txt", "unsaved\n");

        auto done = ask(c.op, { { "sessionId", SID }, { "shown", offer["ok"] } });
        bool stays = !c.refusal.empty() || (c.fork == Fork::Working && std::string(c.op) == "delete_session");
        if (c.refusal.empty())
            EXPECT_TRUE(done.contains("ok")) << done;
        else
            EXPECT_EQ(done["err"], c.refusal) << done;
        EXPECT_EQ(fs::exists(worktree() / "notes.txt"), stays);
        EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-wt1" }).empty(), !stays);
        // A refusal leaves the source as it was.
        if (!c.refusal.empty()) {
            EXPECT_EQ(find(SID)->worktreeName, "wt1");
        }
        if (c.fork == Fork::None) {
            live->finish();
            TearDown();
            continue;
        }
        auto fork = find(FORK_ID);
        ASSERT_TRUE(fork);
        EXPECT_EQ(fork->cwd, stays ? worktree().string() : repo.string());
        EXPECT_EQ(fork->projectPath, repo.string());
        // A deleted source leaves its worktree to the fork, which can remove it later.
        EXPECT_EQ(fork->worktreeName, stays && std::string(c.op) == "delete_session" ? std::optional<std::string>("wt1") : std::nullopt);
        // Its agent went on where its folder stayed; a settled one was stopped with the settling.
        EXPECT_EQ(alive(fork_agent), c.fork == Fork::Working);

        // Its next prompt runs where its item points.
        if (c.fork == Fork::Settled) {
            ASSERT_TRUE(ask("set_session_flags", { { "sessionId", FORK_ID }, { "archived", false }, { "pinned", nullptr },
                { "hidden", nullptr } }).contains("ok"));
        }
        EXPECT_TRUE(ask("send_msg", prompt(FORK_ID, "claude_code", "sonnet", repo.string())).contains("ok"));
        if (c.fork == Fork::Settled) {
            wait_for([&] { return launches().size() == 2; }, "the fork's second agent");
            EXPECT_EQ(launches()[1]["cwd"], repo.string());
        } else {
            EXPECT_EQ(launches().size(), 1u);
        }
        live->finish();
        TearDown();
    }
}

// 2026-12: a fork given its deleted source's worktree was still listed in
// the window as working in someone else's: settling it asked nothing, and
// the worktree, its branch and the fork's file stayed without a word. After
// the list was made again from the logs, the fork was named as the
// worktree's owner beside its source: settling the source offered a bare
// removal with no sharer named, and removing it took the fork's folder
// (its next prompt: "no such session folder").
TEST_F(SessionRaces, AForkInItsSourcesWorktreeIsNamedWhereverItIsAskedAboutAndOwnsItOnceTheSourceIsGone)
{
    enum class Then { SourceDeleted, RebuiltSourceSettled, RebuiltBothSettled };
    struct Case {
        char const* name;
        Then then;
    };
    Case const cases[] = {
        { "the source deleted, then the fork settled", Then::SourceDeleted },
        { "the list rebuilt, then the source settled while the fork works", Then::RebuiltSourceSettled },
        { "the list rebuilt, then the fork and the source settled", Then::RebuiltBothSettled },
    };
    std::string const fork_title = "Add dark mode (fork)";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        seed_in_worktree();
        append(SID, UserMessage { .text = "hi" });
        append(SID, AssistantText { .text = "hello" });
        // the source's own record, which a rebuild reads back
        ASSERT_TRUE(run(store::note_session_item(SID)));
        write_file(gate() / "open", "");
        start();
        int sent = 0;
        auto ask = [&](std::string const& cmd, J args) {
            live->send(cmd, std::move(args));
            return live->reply(++sent);
        };
        auto settle = [&](std::string const& id, bool archived) {
            auto done = ask("set_session_flags", { { "sessionId", id }, { "archived", archived }, { "pinned", nullptr },
                { "hidden", nullptr } });
            ASSERT_TRUE(done.contains("ok")) << done;
        };
        auto rebuild = [&] {
            write_file(tolk() / "sessions" / "index.json", "");
            ASSERT_TRUE(ask("list_session_index_items", { { "archived", false } }).contains("ok"));
            ASSERT_TRUE(find(FORK_ID));
        };
        ASSERT_TRUE(ask("fork_session", { { "sessionId", SID }, { "forkId", FORK_ID }, { "worktree", false } }).contains("ok"));
        ASSERT_TRUE(ask("send_msg", prompt(FORK_ID, "claude_code", "sonnet", repo.string())).contains("ok"));
        wait_for([&] { return launches().size() == 1; }, "the fork's agent");
        write_file(worktree() / "notes.txt", "the fork's work\n");

        if (c.then == Then::SourceDeleted) {
            auto offer = ask("worktree_disposition", { { "sessionId", SID } });
            EXPECT_EQ(offer["ok"].value("sharedWith", J::array()), J::array({ fork_title })) << offer;
            ASSERT_TRUE(ask("delete_session", { { "sessionId", SID }, { "shown", offer["ok"] } }).contains("ok"));
            // The window hears that the fork's item now names the worktree.
            auto handed = live->named("worktree_handed_over");
            EXPECT_EQ(handed["sessionId"], FORK_ID);
            EXPECT_EQ(handed["worktreeName"], "wt1");
            EXPECT_EQ(handed["cwd"], worktree().string());
            EXPECT_EQ(handed["worktreeRemoved"], false);
            // and so does its log: a list made again keeps it the owner
            rebuild();
            EXPECT_EQ(find(FORK_ID)->worktreeName, "wt1");
            // Settled, it is asked about as any owner is, and its worktree goes as shown.
            settle(FORK_ID, true);
            offer = ask("worktree_disposition", { { "sessionId", FORK_ID } });
            ASSERT_TRUE(offer.contains("ok")) << offer;
            EXPECT_EQ(offer["ok"]["exists"], true);
            EXPECT_EQ(offer["ok"]["changedFiles"], 1);
            EXPECT_EQ(offer["ok"].value("sharedWith", J::array()), J::array());
            auto removed = ask("remove_session_worktree", { { "sessionId", FORK_ID }, { "shown", offer["ok"] } });
            ASSERT_TRUE(removed.contains("ok")) << removed;
            EXPECT_FALSE(fs::exists(worktree()));
            EXPECT_TRUE(git_out(repo, { "branch", "--list", "worktree-wt1" }).empty());
            EXPECT_EQ(find(FORK_ID)->cwd, repo.string());
            EXPECT_EQ(find(FORK_ID)->worktreeName, std::nullopt);
            live->finish();
            TearDown();
            continue;
        }

        rebuild();
        ASSERT_TRUE(find(SID));
        if (c.then == Then::RebuiltBothSettled)
            settle(FORK_ID, true);
        settle(SID, true);
        auto offer = ask("worktree_disposition", { { "sessionId", SID } });
        ASSERT_TRUE(offer.contains("ok")) << offer;
        bool working = c.then == Then::RebuiltSourceSettled;
        EXPECT_EQ(offer["ok"].value("sharedWith", J::array()), working ? J::array({ fork_title }) : J::array());
        auto removed = ask("remove_session_worktree", { { "sessionId", SID }, { "shown", offer["ok"] } });
        if (working) {
            EXPECT_EQ(removed["err"], "\"" + fork_title + "\" works in this worktree too, so it stays") << removed;
            // Deleted, the source leaves it to the fork, which works on there.
            ASSERT_TRUE(ask("delete_session", { { "sessionId", SID }, { "shown", offer["ok"] } }).contains("ok"));
            EXPECT_EQ(read_file(worktree() / "notes.txt"), "the fork's work\n");
            EXPECT_EQ(find(FORK_ID)->worktreeName, "wt1");
            EXPECT_EQ(find(FORK_ID)->cwd, worktree().string());
            EXPECT_TRUE(ask("send_msg", prompt(FORK_ID, "claude_code", "sonnet", repo.string())).contains("ok"));
            EXPECT_EQ(launches().size(), 1u);
        } else {
            // The settled fork moves to the repository with the source.
            ASSERT_TRUE(removed.contains("ok")) << removed;
            EXPECT_FALSE(fs::exists(worktree()));
            EXPECT_EQ(find(FORK_ID)->cwd, repo.string());
            EXPECT_EQ(find(FORK_ID)->worktreeName, std::nullopt);
            settle(FORK_ID, false);
            auto next = ask("send_msg", prompt(FORK_ID, "claude_code", "sonnet", repo.string()));
            EXPECT_TRUE(next.contains("ok")) << next;
            wait_for([&] { return launches().size() == 2; }, "the fork's second agent");
            EXPECT_EQ(launches()[1]["cwd"], repo.string());
        }
        live->finish();
        TearDown();
    }
}

// 2026-12: outside a repository Claude Code made a session whose agent
// exited at once ("Can only use --worktree in a git repository") and then
// failed every prompt; Codex answered "HEAD is not a branch, tag or commit
// in this repository".
TEST_F(SessionRaces, AWorktreeOutsideARepositoryIsRefusedBeforeAnythingIsWritten)
{
    struct Case {
        char const* name;
        char const* harness;
        char const* model;
        J branch;
    };
    Case const cases[] = {
        { "claude code", "claude_code", "sonnet", nullptr },
        { "codex", "codex", "gpt-6-sol", nullptr },
        { "codex with a branch given", "codex", "gpt-6-sol", "main" },
    };
    auto plain = home->path() / "plain";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(plain);
        auto r = invoke({ request("send_msg", prompt(SID, c.harness, c.model, plain.string(), true, true, c.branch)) },
            { .env = { { "FAKE_RECORD_DIR", records().string() } } });
        EXPECT_EQ(reply(r)["err"], plain.string() + " is not a git repository") << r.replies[0];
        EXPECT_TRUE(index().empty());
        EXPECT_FALSE(fs::exists(log_of(SID)));
        EXPECT_FALSE(fs::exists(plain / ".claude"));
    }
}

// 2026-12: "couldn't start codex: cannot start .../codex: No such file or
// directory", for a program that exists: the chdir into the gone folder
// failed.
TEST_F(SessionRaces, APromptToASessionWhoseFolderIsGoneNamesTheFolder)
{
    struct Case {
        char const* harness;
        char const* model;
    };
    Case const cases[] = { { "claude_code", "sonnet" }, { "codex", "gpt-6-sol" }, { "pi", "" }, { "fx", "" } };
    auto gone = repo / "gone";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.harness);
        auto i = item(SID, Harness::from_wire_name(c.harness));
        i.cwd = gone.string();
        seed({ i });
        auto r = invoke({ request("send_msg", prompt(SID, c.harness, c.model, repo.string())) },
            { .env = { { "FAKE_RECORD_DIR", records().string() } } });
        EXPECT_EQ(reply(r)["err"], "no such session folder: " + gone.string()) << r.replies[0];
        // refused before anything is written or looked at
        ASSERT_TRUE(find(SID));
        EXPECT_EQ(find(SID)->model.text, i.model.text);
        EXPECT_EQ(find(SID)->permissionMode, i.permissionMode);
        EXPECT_EQ(find(SID)->effort, i.effort);
        EXPECT_EQ(r.err.find("[snapshot err]"), std::string::npos) << r.err;
    }
}

// 2026-12: a pi that exited during the handshake left an "idle" session
// in the list that had never started.
TEST_F(SessionRaces, ANewSessionWhoseAgentNeverStartedLeavesNothing)
{
    for (bool use_worktree : { false, true }) {
        SCOPED_TRACE(use_worktree ? "in a worktree" : "in the project");
        auto r = invoke({ request("send_msg", prompt(SID, "pi", "", repo.string(), true, use_worktree)) },
            { .env = { { "FAKE_RECORD_DIR", records().string() }, { "FAKE_PI_MODE", "exit1" } } });
        EXPECT_EQ(reply(r)["err"], "pi exited during the handshake (exit status: 1)") << r.replies[0];
        EXPECT_EQ(launches("pi").size(), use_worktree ? 2u : 1u);
        EXPECT_TRUE(index().empty());
        EXPECT_FALSE(fs::exists(log_of(SID)));
        EXPECT_FALSE(fs::exists(repo / ".claude/worktrees") && !fs::is_empty(repo / ".claude/worktrees"));
        EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-*" }), "");
    }
}

// 2026-12: a worktree git could not check out (a filter whose program is
// missing) kept its branch, so the next try was refused ("the branch
// 'worktree-wt1' already exists"); made by Claude Code itself, the session
// stayed listed with a folder that never existed, and every prompt answered
// "no such session folder".
TEST_F(SessionRaces, AWorktreeGitCannotCheckOutLeavesNothingAndTheRetryWorks)
{
    std::string const git_said = "Preparing worktree (new branch 'worktree-wt1')\n"
                                 "fatal: cannot run /nonexistent/filter: No such file or directory\n"
                                 "error: cannot fork to run external filter '/nonexistent/filter'\n"
                                 "error: external filter '/nonexistent/filter' failed\n"
                                 "fatal: a.txt: smudge filter broken failed";
    struct Case {
        char const* name;
        char const* harness;
        char const* model;
        std::string refusal;
    };
    Case const cases[] = {
        { "made by Claude Code", "claude_code", "sonnet",
            "Claude Code could not make the worktree wt1. Its last words on stderr:\n"
            "Error creating worktree: Failed to create worktree: " + git_said },
        { "made by Tolk", "codex", "gpt-6-sol", git_said },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        write_file(repo / ".gitattributes", "*.txt filter=broken\n");
        write_file(repo / "a.txt", "text\n");
        git_out(repo, { "add", "." });
        git_out(repo, { "commit", "-q", "-m", "filtered" });
        auto request_new = [&] {
            auto p = prompt(SID, c.harness, c.model, repo.string(), true, true);
            p["worktreeName"] = "wt1";
            return request("send_msg", p);
        };
        [&] {
            write_file(home->path() / ".gitconfig",
                "[filter \"broken\"]\n\tsmudge = /nonexistent/filter\n\tclean = /nonexistent/filter\n\trequired = true\n");
            auto r = invoke({ request_new() }, { .env = { { "FAKE_RECORD_DIR", records().string() } } });
            EXPECT_EQ(reply(r)["err"], c.refusal) << r.replies[0];
            EXPECT_TRUE(index().empty());
            EXPECT_FALSE(fs::exists(log_of(SID)));
            EXPECT_FALSE(fs::exists(worktree()));
            EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-*" }), "");

            // Once git can check it out, the same name goes through.
            fs::remove(home->path() / ".gitconfig");
            r = invoke({ request_new() }, { .env = { { "FAKE_RECORD_DIR", records().string() } } });
            ASSERT_TRUE(reply(r).contains("ok")) << r.replies[0];
            EXPECT_EQ(reply(r)["ok"]["snapshot"]["cwd"], worktree().string());
            EXPECT_TRUE(fs::exists(worktree() / "a.txt"));
            EXPECT_EQ(find(SID)->worktreeName, "wt1");
        }();
        TearDown();
    }
}

// 2026-12: a prompt naming another harness wrote its model into the item,
// then failed.
TEST_F(SessionRaces, APromptForAnotherHarnessIsRefusedBeforeAnythingIsWritten)
{
    auto i = item(SID);
    i.model = ModelId("sonnet");
    seed({ i });
    start();
    std::string refusal = "session " + SID + " runs on Claude Code, not Codex";
    // With no agent running, then with one.
    live->send("send_msg", prompt(SID, "codex", "gpt-6-sol", repo.string()));
    EXPECT_EQ(live->reply(1)["err"], refusal) << live->reply(1);
    EXPECT_TRUE(launches().empty());
    EXPECT_EQ(find(SID)->model.text, "sonnet");

    live->send("send_msg", prompt(SID, "claude_code", "sonnet", repo.string()));
    ASSERT_TRUE(live->reply(2).contains("ok")) << live->reply(2);
    wait_for([&] { return launches().size() == 1; }, "the agent's start");
    live->send("send_msg", prompt(SID, "codex", "gpt-6-sol", repo.string()));
    EXPECT_EQ(live->reply(3)["err"], refusal) << live->reply(3);
    EXPECT_EQ(find(SID)->model.text, "sonnet");
    EXPECT_TRUE(alive(launches()[0]["pid"]));
    EXPECT_EQ(launches().size(), 1u);
}
