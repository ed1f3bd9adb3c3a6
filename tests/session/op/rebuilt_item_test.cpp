// A session list made again from the logs, through real tolk-invoke
// processes on a scratch home with a real repository and the fake agents:
// every rebuilt item is what the user left, and what runs from it (a
// prompt, a delete, a worktree's removal) does what it did before.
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

    std::vector<std::pair<std::string, std::string>> env() const
    {
        return { { "HOME", home->path().string() }, { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records().string() } };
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

    static J prompt(std::string const& id, std::string const& cwd)
    {
        return { { "sessionId", id }, { "prompt", "go on" }, { "attachmentPaths", J::array() }, { "harness", "claude_code" },
            { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false }, { "cwd", cwd },
            { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr }, { "isNewSession", false } };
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
        EXPECT_NE(std::find(argv.begin(), argv.end(), J(name)), argv.end()) << "no worktree asked for";
        ASSERT_TRUE(fs::exists(tree));
        EXPECT_EQ(git_out(tree, { "branch", "--show-current" }), "worktree-" + name + "\n");
        live->finish();
        TearDown();
    }
}
