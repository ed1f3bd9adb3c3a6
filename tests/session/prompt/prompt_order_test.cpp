// Prompts written back to back to one session, in one write, as a quick
// typist or a script sends them: the agent and the log get them in the
// order written. 2026-12: with the window's parallel dispatch the second
// was delivered first and the first queued behind it (Claude Code 6 of 6,
// the fakes of Claude Code 4 of 5 and of Codex 2 of 3); and a quick pi
// turn whose end was read before its prompt's hand-over returned left the
// session "in progress" for good (1 of 8 runs on two busy cores).
#include "session/live_invoke.h"
#include "session/ops_support.h"

#include <cstdio>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000003d1";

// Pairs sent per agent: enough that a swap, or a quick turn whose end
// comes before its hand-over returns, shows on a loaded machine.
constexpr int PAIRS = 8;

// A word that names the n-th prompt wherever an agent's protocol puts its
// text, and no other prompt's word contains.
std::string word(int n)
{
    char text[32];
    std::snprintf(text, sizeof text, "p%02d-prompt", n);
    return text;
}

struct Agent {
    char const* name;
    char const* harness;
    char const* model;
    std::vector<std::pair<std::string, std::string>> env;
};

struct PromptOrder : OpsFixture {
    std::unique_ptr<Live> live;
    fs::path records;
    int sent = 0;

    void start(Agent const& agent)
    {
        records = home->path() / "records";
        fs::create_directories(records);
        std::vector<std::pair<std::string, std::string>> env {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
        };
        env.insert(env.end(), agent.env.begin(), agent.env.end());
        // Parallel, as the window runs its calls.
        live = std::make_unique<Live>(std::move(env), records / "stderr.txt", true);
    }

    J prompt(Agent const& agent, std::string const& text, bool is_new) const
    {
        return { { "sessionId", SID }, { "prompt", text }, { "attachmentPaths", J::array() }, { "harness", agent.harness },
            { "model", agent.model }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false },
            { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
            { "isNewSession", is_new } };
    }

    // The prompts' words in the order the agents read them, launch by launch.
    std::vector<std::string> received() const
    {
        std::vector<std::string> out;
        for (auto const& launch : text_lines(records / "launches.jsonl")) {
            auto pid = std::to_string(J::parse(launch)["pid"].get<int>());
            for (auto const& line : text_lines(records / ("stdin-" + pid + ".jsonl")))
                for (int n = 0; n <= 2 * PAIRS; ++n)
                    if (line.find(word(n)) != std::string::npos)
                        out.push_back(word(n));
        }
        return out;
    }

    // The prompts' words in the order the log keeps them.
    std::vector<std::string> logged() const
    {
        std::vector<std::string> out;
        for (auto const& line : text_lines(log_of(SID))) {
            auto e = J::parse(line);
            if (e["payload"]["type"] == "user_message")
                out.push_back(e["payload"]["text"]);
        }
        return out;
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }
};

} // namespace

TEST_F(PromptOrder, TwoPromptsInOneWriteReachTheAgentAndTheLogInTheirOrder)
{
    Agent const agents[] = {
        { "claude code", "claude_code", "sonnet", {} },
        { "codex", "codex", "gpt-6-sol", {} },
        { "pi", "pi", "", { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_DIALECT", "0.73" }, { "FAKE_PI_RUN", "bytes" } } },
    };
    for (auto const& agent : agents) {
        SCOPED_TRACE(agent.name);
        SetUp();
        sent = 0;
        start(agent);
        live->send("send_msg", prompt(agent, word(0), true));
        ASSERT_TRUE(live->reply(++sent).contains("ok")) << live->reply(sent);
        live->events("turn_completed", 1);
        std::vector<std::string> written { word(0) };
        // To an idle session, each pair in one write.
        for (int pair = 0; pair < PAIRS; ++pair) {
            auto first = word(2 * pair + 1);
            auto second = word(2 * pair + 2);
            live->send_all({ { "send_msg", prompt(agent, first, false) }, { "send_msg", prompt(agent, second, false) } });
            sent += 2;
            EXPECT_TRUE(live->reply(sent - 1).contains("ok")) << live->reply(sent - 1);
            EXPECT_TRUE(live->reply(sent).contains("ok")) << live->reply(sent);
            written.insert(written.end(), { first, second });
            wait_for([&] { return received().size() == written.size() && logged().size() == written.size(); },
                "both prompts at the agent and in the log");
            // Its last turn's end leaves it idle, also when that end came
            // before the prompt's hand-over returned.
            try {
                wait_for([&] { return index().at(0).status != store::SessionStatus::InProgress; }, "the session idle again");
            } catch (std::exception const& e) {
                FAIL() << agent.name << ": " << e.what();
            }
        }
        EXPECT_EQ(received(), written);
        EXPECT_EQ(logged(), written);
        live->finish();
        TearDown();
    }
}
