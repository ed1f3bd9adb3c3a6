// A /clear, then restarts of claude through tolk-invoke with the fake claude
// (which answers /clear as Claude Code does): once a turn has run in the
// conversation the clear opened, a restart resumes that one; before it, a
// restart starts it afresh.
#include "live_invoke.h"
#include "ops_support.h"

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000c1ea1";

} // namespace

struct ClearedRestart : OpsFixture {
    std::unique_ptr<Live> live;
    fs::path records;
    int sent = 0;

    void start(std::vector<std::pair<std::string, std::string>> env = {})
    {
        records = home->path() / "records";
        fs::create_directories(records);
        env.insert(env.end(), { { "HOME", home->path().string() }, { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
                                  { "FAKE_RECORD_DIR", records.string() } });
        live = std::make_unique<Live>(std::move(env), records / "stderr.txt");
        sent = 0;
    }

    void send_prompt(std::string text, bool is_new = false)
    {
        live->send("send_msg", { { "sessionId", SID }, { "prompt", std::move(text) }, { "attachmentPaths", J::array() },
                                   { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr },
                                   { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() },
                                   { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
                                   { "isNewSession", is_new } });
        auto answer = live->reply(++sent);
        ASSERT_TRUE(answer.contains("ok")) << answer;
        live->event("turn_completed", sent);
    }

    // The app closed and opened again.
    void reopen(std::vector<std::pair<std::string, std::string>> env = {})
    {
        live->finish();
        start(std::move(env));
    }

    J stored() const { return J::parse(read_file(tolk() / "sessions" / "index.json"))[0]; }

    // The conversation flag and id the last launch of claude was given.
    std::pair<std::string, std::string> last_launch() const
    {
        auto lines = text_lines(records / "launches.jsonl");
        auto argv = J::parse(lines.back())["argv"];
        for (std::size_t i = 0; i + 1 < argv.size(); ++i)
            if (argv[i] == "--resume" || argv[i] == "--session-id")
                return { argv[i].get<std::string>(), argv[i + 1].get<std::string>() };
        return {};
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }
};

// 2026-12: the fake's turns, unlike claude's, said nothing of the model turns
// they ran, so the fresh mark stayed and every restart started the
// conversation afresh again (claude answers that its id "is already in use").
TEST_F(ClearedRestart, ATurnAfterTheClearIsWhatARestartResumes)
{
    start();
    send_prompt("Before the clear.", true);
    send_prompt("/clear");
    ASSERT_EQ(stored().value("threadFresh", false), true) << stored();

    // A turn in the same claude: it runs under the conversation its init names.
    send_prompt("After the clear.");
    auto followed = stored();
    EXPECT_FALSE(followed.contains("threadFresh")) << followed;
    ASSERT_TRUE(followed["threadId"].is_string()) << followed;
    auto conversation = followed["threadId"].get<std::string>();
    EXPECT_NE(conversation, SID);
    reopen();
    send_prompt("Once reopened.");
    EXPECT_EQ(last_launch(), std::make_pair(std::string("--resume"), conversation));

    // A restart between the clear and the next turn starts afresh under the
    // id the clear left; once a turn ran there, the next one resumes it.
    send_prompt("/clear");
    auto fresh = stored()["threadId"].get<std::string>();
    ASSERT_EQ(stored().value("threadFresh", false), true) << stored();
    reopen();
    send_prompt("First after the clear.");
    EXPECT_EQ(last_launch(), std::make_pair(std::string("--session-id"), fresh));
    EXPECT_FALSE(stored().contains("threadFresh")) << stored();
    EXPECT_EQ(stored()["threadId"], fresh);
    reopen();
    send_prompt("Second after the clear.");
    EXPECT_EQ(last_launch(), std::make_pair(std::string("--resume"), fresh));
    live->finish();
}

// 2026-12: claude's refusal to start names the conversation it was launched
// with, and was taken for a turn run there: the fresh mark went, and the next
// start resumed a conversation claude never made ("No conversation found").
TEST_F(ClearedRestart, AStartClaudeRefusedKeepsTheClearedConversationFresh)
{
    start();
    send_prompt("Before the clear.", true);
    send_prompt("/clear");
    auto fresh = stored()["threadId"].get<std::string>();
    reopen({ { "FAKE_CLAUDE_STARTUP_FAILURE", "org_config_required_unavailable:Could not load the required settings." } });
    send_prompt("Refused.");
    EXPECT_EQ(last_launch(), std::make_pair(std::string("--session-id"), fresh));
    EXPECT_EQ(stored().value("threadFresh", false), true) << stored();
    EXPECT_EQ(stored()["threadId"], fresh);
    reopen();
    send_prompt("Let in.");
    EXPECT_EQ(last_launch(), std::make_pair(std::string("--session-id"), fresh));
    EXPECT_FALSE(stored().contains("threadFresh")) << stored();
    live->finish();
}
