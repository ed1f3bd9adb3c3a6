// An agent's program that never answers (a launcher stuck before it starts
// the agent). It once got three answers: availability had it ready,
// Accounts said it took too long, and a send answered ok and then stayed
// "in progress" with no word. Now each says the same, within the bound, and
// the send's turn ends with the agent and what it started gone.
#include "live_invoke.h"
#include "ops_support.h"

#include <csignal>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000a115";

// The process left in the launcher's group is gone (a zombie counts).
bool gone(pid_t pid)
{
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return true;
    }
    auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

struct UnansweredLauncher : OpsFixture {};

} // namespace

TEST_F(UnansweredLauncher, AvailabilityAccountsAndASendSayTheSame)
{
    struct Row {
        char const* harness;
        char const* program;
        char const* model;
        char const* words;
        char const* session_arg; // names the session's run among the launcher's runs
    };
    Row const rows[] = {
        { "claude_code", "claude", "sonnet", "Claude Code took too long to answer", "stream-json" },
        { "codex", "codex", "gpt-6-sol", "Codex took too long to answer", "app-server" },
        { "pi", "pi", "p/m", "pi took too long to answer", "rpc" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.harness);
        SetUp();
        fs::path bin = home->path() / "bin";
        fs::create_directories(bin);
        fs::copy_file(agents_dir() / "hang-leaving-child", bin / row.program);
        fs::path orphan_file = home->path() / "orphan.pid";
        Live live({ { "HOME", home->path().string() },
                      { "PATH", bin.string() + ":" + agents_dir().string() + ":" + std::getenv("PATH") },
                      { "TOLK_ANSWER_LIMIT_SECONDS", "1" }, { "FAKE_ORPHAN_PID", orphan_file.string() } },
            home->path() / "stderr.txt");

        live.send("send_msg", { { "sessionId", SID }, { "prompt", "Hello" }, { "attachmentPaths", J::array() },
                                  { "harness", row.harness }, { "model", row.model }, { "effort", nullptr },
                                  { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() },
                                  { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
                                  { "isNewSession", true } });
        // Codex's send first asks it for its models, within that probe's own bound.
        auto sent = live.reply(1, std::chrono::seconds(60));
        if (sent.contains("ok")) {
            EXPECT_EQ(live.event("error")["message"], row.words);
            wait_for([&] { return index().at(0).status != store::SessionStatus::InProgress; }, "the turn's end");
        } else {
            EXPECT_EQ(sent["err"], row.words);
        }
        pid_t orphan = 0;
        for (auto const& line : text_lines(orphan_file))
            if (line.find(row.session_arg) != std::string::npos)
                orphan = std::stoi(line);
        ASSERT_GT(orphan, 0);
        wait_for([&] { return gone(orphan); }, "the launcher's helper's end");
        ::kill(orphan, SIGKILL);

        live.send("agent_accounts", { { "cwd", repo.string() }, { "harness", row.harness } });
        EXPECT_EQ(live.reply(2)["ok"].at(0)["error"], row.words) << live.reply(2);
        live.send("agent_availability", J::object());
        for (auto const& a : live.reply(3)["ok"])
            if (a["harness"] == row.harness) {
                EXPECT_EQ(a["available"], false);
                EXPECT_EQ(a["reason"], row.words);
            }
        live.finish();
        TearDown();
    }
}
