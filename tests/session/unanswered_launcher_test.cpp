// An agent's program that never answers (a launcher stuck before it starts
// the agent). It once got three answers: availability had it ready,
// Accounts said it took too long, and a send answered ok and then stayed
// "in progress" with no word. Now each says the same, within the bound, and
// what the launcher started goes with it.
#include "live_invoke.h"
#include "ops_support.h"
#include "support/proc.h"

#include <csignal>
#include <sstream>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000a115";
// The bound the tests set is 1 s; the other bounds a start could wait out
// instead are 10 s and more.
constexpr auto WITHIN_BOUND = std::chrono::seconds(8);

struct Row {
    char const* harness;
    char const* program;
    char const* model;
    char const* words;
    // Names a run of the send among the launcher's runs: its start, or what
    // used the bound before any start (the model listing).
    char const* send_arg;
};
Row const ROWS[] = {
    { "claude_code", "claude", "sonnet", "Claude Code took too long to answer", "stream-json" },
    // Codex's listing waits first on the "--help" probe that finds the program.
    { "codex", "codex", "gpt-6-sol", "Codex took too long to answer", "--help" },
    { "pi", "pi", "p/m", "pi took too long to answer", "rpc" },
    { "grok", "grok", "grok-4.7", "Grok Build took too long to answer", "stdio" },
    { "fx", "fx", "grok-4.7", "fx took too long to answer", "models" },
};

// The process the launcher left in its group is gone (a zombie counts).
bool gone(pid_t pid)
{
    auto stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

struct Run {
    pid_t orphan = 0;
    pid_t group = 0;
    std::string args;
};

// Every run of the hung launcher so far, from its lines.
std::vector<Run> runs_of(fs::path const& file)
{
    std::vector<Run> out;
    for (auto const& line : text_lines(file)) {
        std::istringstream words(line);
        Run run;
        words >> run.orphan >> run.group;
        std::getline(words, run.args);
        out.push_back(run);
    }
    return out;
}

struct UnansweredLauncher : OpsFixture {
    fs::path runs_file;

    std::unique_ptr<Live> start(Row const& row, std::chrono::seconds bound = std::chrono::seconds(1))
    {
        fs::path bin = home->path() / "bin";
        fs::create_directories(bin);
        fs::copy_file(agents_dir() / "hang-leaving-child", bin / row.program);
        runs_file = home->path() / "runs.txt";
        return std::make_unique<Live>(
            std::vector<std::pair<std::string, std::string>> {
                { "HOME", home->path().string() },
                { "PATH", bin.string() + ":" + agents_dir().string() + ":" + std::getenv("PATH") },
                { "TOLK_ANSWER_LIMIT_SECONDS", std::to_string(bound.count()) }, { "FAKE_ORPHAN_PID", runs_file.string() } },
            home->path() / "stderr.txt");
    }

    // Every run of the launcher so far, a title's too, has ended with all
    // it started, and one of them had `arg` among its arguments.
    void expect_all_ended(std::string const& arg)
    {
        bool seen = false;
        for (auto const& run : runs_of(runs_file)) {
            seen = seen || run.args.find(arg) != std::string::npos;
            SCOPED_TRACE(run.args);
            EXPECT_NO_THROW(wait_for([&] { return gone(run.orphan) && group_members(run.group).empty(); },
                "the end of the launcher's group"));
            ASSERT_GT(run.group, 1);
            ASSERT_GT(run.orphan, 1);
            ::kill(-run.group, SIGKILL);
            ::kill(run.orphan, SIGKILL);
        }
        EXPECT_TRUE(seen) << arg;
    }

    // Whether the back end's stderr has said `line` within `limit`.
    bool said_within(std::string const& line, std::chrono::seconds limit) const
    {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto const& l : text_lines(home->path() / "stderr.txt"))
                if (l == line)
                    return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    J send_msg(Row const& row) const
    {
        return { { "sessionId", SID }, { "prompt", "Hello" }, { "attachmentPaths", J::array() },
            { "harness", row.harness }, { "model", row.model }, { "effort", nullptr }, { "permissionMode", "manual" },
            { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
            { "worktreeName", nullptr }, { "isNewSession", true } };
    }

    static J availability_of(J const& answer, std::string const& harness)
    {
        for (auto const& a : answer["ok"])
            if (a["harness"] == harness)
                return a;
        return {};
    }
};

} // namespace

TEST_F(UnansweredLauncher, ASendAccountsAndAvailabilitySayTheSame)
{
    for (auto const& row : ROWS) {
        SCOPED_TRACE(row.harness);
        SetUp();
        auto live = start(row);

        live->send("send_msg", send_msg(row));
        auto sent = live->reply(1, WITHIN_BOUND);
        if (sent.contains("ok")) {
            EXPECT_EQ(live->event("error")["message"], row.words);
            wait_for([&] { return index().at(0).status != store::SessionStatus::InProgress; }, "the turn's end");
            // 2026-12: the session's title run lived out its own 45 s limit.
            EXPECT_TRUE(said_within("[title err] " + std::string(row.words), WITHIN_BOUND));
        } else {
            EXPECT_EQ(sent["err"], row.words);
        }
        expect_all_ended(row.send_arg);

        live->send("agent_accounts", { { "cwd", repo.string() }, { "harness", row.harness } });
        EXPECT_EQ(live->reply(2, WITHIN_BOUND)["ok"].at(0)["error"], row.words) << live->reply(2);
        live->send("agent_availability", J::object());
        auto availability = availability_of(live->reply(3, WITHIN_BOUND), row.harness);
        EXPECT_EQ(availability["available"], false);
        EXPECT_EQ(availability["reason"], row.words);
        expect_all_ended(row.send_arg);
        live->finish();
        TearDown();
    }
}

// 2026-12: a send to an agent that lists its models first waited the bound
// out twice, for the listing and then for the start, before it said so.
TEST_F(UnansweredLauncher, ASendWaitsTheBoundOutOnce)
{
    constexpr auto BOUND = std::chrono::seconds(2);
    for (auto const& row : ROWS) {
        SCOPED_TRACE(row.harness);
        SetUp();
        auto live = start(row, BOUND);

        auto asked = std::chrono::steady_clock::now();
        live->send("send_msg", send_msg(row));
        auto sent = live->reply(1, WITHIN_BOUND);
        if (sent.contains("ok"))
            EXPECT_EQ(live->event("error", 1, WITHIN_BOUND)["message"], row.words);
        else
            EXPECT_EQ(sent["err"], row.words);
        // Half a bound for what is not waiting: Tolk's own steps, the start of a process.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, BOUND * 3 / 2);
        expect_all_ended("");
        live->finish();
        TearDown();
    }
}

// Asked first, before any send or Accounts, availability finds it out
// itself, and then Accounts says the same.
TEST_F(UnansweredLauncher, AvailabilityAskedFirstFindsItOut)
{
    for (auto const& row : ROWS) {
        SCOPED_TRACE(row.harness);
        SetUp();
        auto live = start(row);

        live->send("agent_availability", J::object());
        auto answer = live->reply(1, WITHIN_BOUND);
        auto availability = availability_of(answer, row.harness);
        EXPECT_EQ(availability["available"], false) << answer;
        EXPECT_EQ(availability["reason"], row.words);
        // The other agents' fakes answer: they stay available.
        for (auto const& a : answer["ok"])
            EXPECT_TRUE(a["harness"] == row.harness || a["available"] == true) << a;
        expect_all_ended("");

        live->send("agent_accounts", { { "cwd", repo.string() }, { "harness", row.harness } });
        EXPECT_EQ(live->reply(2, WITHIN_BOUND)["ok"].at(0)["error"], row.words) << live->reply(2);
        expect_all_ended("");
        live->finish();
        TearDown();
    }
}
