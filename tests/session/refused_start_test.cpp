// A claude that refuses to start writes one result line naming why
// ("startup_failure_reason") and exits. Through tolk-invoke with the fake
// claude, which writes that line as Claude Code 2.1.358 does: the turn ends
// with the line's errors and what to fix, and a conversation it no longer
// has goes on in a new one, the earlier one handed over with the first
// prompt that is not a slash command.
#include "live_invoke.h"
#include "ops_support.h"

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000e5f01";

} // namespace

struct RefusedStart : OpsFixture {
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

    J send_prompt(std::string text, bool is_new)
    {
        live->send("send_msg", { { "sessionId", SID }, { "prompt", std::move(text) }, { "attachmentPaths", J::array() },
                                   { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr },
                                   { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() },
                                   { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
                                   { "isNewSession", is_new } });
        return live->reply(++sent);
    }

    std::vector<J> launches() const
    {
        std::vector<J> out;
        for (auto const& line : text_lines(records / "launches.jsonl"))
            out.push_back(J::parse(line));
        return out;
    }

    // The prompts a launch of the fake was written, as it read them.
    std::vector<std::string> prompts_of(J const& launch) const
    {
        std::vector<std::string> out;
        for (auto const& line : text_lines(records / ("stdin-" + std::to_string(launch["pid"].get<int>()) + ".jsonl")))
            if (auto l = J::parse(line); l["type"] == "user")
                out.push_back(l["message"]["content"].is_string() ? l["message"]["content"].get<std::string>()
                                                                  : l["message"]["content"][0]["text"].get<std::string>());
        return out;
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }
};

// 2026-12: such a line was dropped before the reader saw it: its errors were
// lost, the turn ended only when the process exited, with "send a message to
// start it again" (which failed the same way) and the last words on stderr,
// and while the process lived on after the line the turn never ended.
TEST_F(RefusedStart, TheTurnEndsWithTheErrorsAndWhatToFix)
{
    struct Case {
        char const* name;
        std::string damaged_config; // written to ~/.claude.json when not empty
        std::string failure;        // $FAKE_CLAUDE_STARTUP_FAILURE
        std::string errors;         // what the final text starts with
        std::string fix;            // and ends with
        bool auth_failed;
    };
    std::string const config = "{config}"; // the home's ~/.claude.json
    Case const cases[] = {
        { "a damaged ~/.claude.json", "{\"oops", "", "Configuration error in " + config + ": JSON Parse error: ",
            "Claude Code starts again only once " + config + " is valid JSON: mend it, then send again.",
            false },
        { "refused settings", "", "org_config_refused:Your organization refused this sign-in.", "Your organization refused this sign-in.",
            "Your organization refused Claude Code's settings for this sign-in: sign in again (claude auth login) or ask your "
            "organization's administrator, then send again.",
            true },
        { "ended sign-in", "", "org_signin_ended:Your sign-in to Acme has ended.", "Your sign-in to Acme has ended.",
            "Your organization sign-in has ended: sign in again (claude auth login), to your organization or to your own "
            "account, then send again.",
            true },
        { "settings out of reach", "", "org_config_required_unavailable:Could not load the required settings.",
            "Could not load the required settings.",
            "Claude Code could not load the settings your organization requires: check the network connection and any "
            "proxy, then send again.",
            false },
        { "a reason without advice", "", "cli_version_too_old:Update Claude Code.", "Update Claude Code.", "Update Claude Code.", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (!c.damaged_config.empty())
            write_file(home->path() / ".claude.json", c.damaged_config);
        std::vector<std::pair<std::string, std::string>> env { { "FAKE_CLAUDE_STARTUP_LINGER", "30" } };
        if (!c.failure.empty())
            env.emplace_back("FAKE_CLAUDE_STARTUP_FAILURE", c.failure);
        start(env);
        EXPECT_TRUE(send_prompt("Say hello", true).contains("ok"));
        // It ends while the refusing process still lives on.
        auto done = live->event("turn_completed");
        EXPECT_EQ(done["status"], "error") << done;
        auto in_home = [&](std::string text) {
            if (auto at = text.find(config); at != std::string::npos)
                text.replace(at, config.size(), (home->path() / ".claude.json").string());
            return text;
        };
        auto text = done.value("finalText", "");
        EXPECT_TRUE(text.starts_with(in_home(c.errors))) << text;
        EXPECT_TRUE(text.ends_with(in_home(c.fix))) << text;
        EXPECT_EQ(done["authFailed"], c.auth_failed) << done;
        EXPECT_EQ(live->all("error").size(), 0u) << J(live->all("error")).dump();
        live->finish();
        std::size_t ends = 0;
        for (auto const& line : text_lines(log_of(SID)))
            ends += J::parse(line)["payload"]["type"] == "turn_completed";
        EXPECT_EQ(ends, 1u);
        EXPECT_NE(index().at(0).status, store::SessionStatus::InProgress);
        TearDown();
    }
}

// Once the file is mended the next prompt runs; while it is damaged, every
// prompt says the same, not "send a message to start it again".
TEST_F(RefusedStart, AMendedConfigurationFileLetsTheNextPromptRun)
{
    write_file(home->path() / ".claude.json", "{\"oops");
    start();
    EXPECT_TRUE(send_prompt("Say hello", true).contains("ok"));
    EXPECT_EQ(live->event("turn_completed", 1)["status"], "error");
    EXPECT_TRUE(send_prompt("Again", false).contains("ok"));
    auto again = live->event("turn_completed", 2);
    EXPECT_TRUE(again["finalText"].get<std::string>().starts_with("Configuration error in ")) << again;
    write_file(home->path() / ".claude.json", "{}");
    EXPECT_TRUE(send_prompt("Once mended", false).contains("ok"));
    EXPECT_EQ(live->event("turn_completed", 3)["status"], "success");
    for (auto const& error : live->all("error"))
        EXPECT_EQ(error["message"].get<std::string>().find("send a message to start it again"), std::string::npos) << error;
}

// 2026-12: a slash command as the first prompt after the transcript was
// swept went to the model wrapped in the earlier conversation instead of
// being run; after a /clear the cleared messages came back.
TEST_F(RefusedStart, ASlashCommandAfterASweepRunsAndTheNextPromptTakesTheEarlierConversation)
{
    struct Case {
        char const* name;
        char const* first;
        bool handed; // the second prompt carries the earlier conversation
    };
    Case const cases[] = {
        { "rename", "/rename Fancy name", true },
        { "clear", "/clear", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto i = item(SID);
        i.threadId = SID;
        seed({ i });
        append(SID, UserMessage { .text = "Before the sweep." });
        append(SID, AssistantText { .text = "Hello from before." });
        start({ { "FAKE_CLAUDE_SWEPT", "1" } });
        EXPECT_TRUE(send_prompt(c.first, false).contains("ok"));
        live->event("turn_completed", 1);
        EXPECT_TRUE(send_prompt("Go on.", false).contains("ok"));
        live->event("turn_completed", 2);
        live->finish();
        auto l = launches();
        ASSERT_EQ(l.size(), 2u);
        auto has = [](J const& launch, char const* flag) {
            auto const& argv = launch["argv"];
            return std::find(argv.begin(), argv.end(), J(flag)) != argv.end();
        };
        EXPECT_TRUE(has(l[0], "--resume")) << l[0];
        EXPECT_TRUE(has(l[1], "--session-id")) << l[1];
        auto prompts = prompts_of(l[1]);
        ASSERT_EQ(prompts.size(), 2u);
        EXPECT_EQ(prompts[0], c.first);
        if (c.handed) {
            EXPECT_NE(prompts[1].find("<earlier-conversation>\nUser: Before the sweep.\n\nAssistant: Hello from before.\n"
                                      "</earlier-conversation>\n\nGo on."),
                std::string::npos)
                << prompts[1];
        } else {
            EXPECT_EQ(prompts[1], "Go on.");
        }
        TearDown();
    }
}

// 2026-12: the prompts that waited for a refused start's turn were written,
// once it ended, to the claude that was exiting: it never read them, and
// they went with it. They wait in the queue until it is gone and are then
// said to be unsent, each one.
TEST_F(RefusedStart, ThePromptsWaitingForARefusedStartAreNeverHandedToTheClaudeThatRefused)
{
    write_file(home->path() / ".claude.json", "{\"oops");
    start({ { "FAKE_CLAUDE_STARTUP_GATE", "refuse" }, { "FAKE_CLAUDE_STARTUP_LINGER", "1" } });
    EXPECT_TRUE(send_prompt("Say hello", true).contains("ok"));
    std::vector<std::string> const waiting { "Then say goodbye", "And wave" };
    for (auto const& text : waiting) {
        auto queued = send_prompt(text, false);
        ASSERT_TRUE(queued.contains("ok")) << queued;
        EXPECT_TRUE(queued["ok"]["queued"].is_object()) << queued;
    }
    write_file(records / "gate-refuse", "");
    EXPECT_EQ(live->event("turn_completed")["status"], "error");
    std::string const unsent
        = "This message could not be sent: the agent exited before this queued message was sent \u2014 send it again to retry";
    // Once it is gone: each unsent, or another error first.
    wait_for([&] {
        auto errors = live->all("error");
        return errors.size() >= waiting.size()
            || std::any_of(errors.begin(), errors.end(), [&](J const& e) { return e["message"] != unsent; });
    }, "the waiting prompts to be said unsent");
    live->finish();
    auto refusing = launches().at(0);
    auto unread = read_file(records / ("unread-" + std::to_string(refusing["pid"].get<int>()) + ".jsonl"));
    std::vector<J> logged;
    for (auto const& line : text_lines(log_of(SID)))
        logged.push_back(J::parse(line)["payload"]);
    for (auto const& text : waiting) {
        SCOPED_TRACE(text);
        EXPECT_EQ(unread.find(text), std::string::npos) << unread;
        auto asked = std::find_if(logged.begin(), logged.end(),
            [&](J const& p) { return p["type"] == "user_message" && p["text"] == text; });
        ASSERT_NE(asked, logged.end()) << J(logged).dump();
        EXPECT_EQ((*asked)["queued"], true);
        ASSERT_NE(asked + 1, logged.end());
        EXPECT_EQ((*(asked + 1))["type"], "error");
        EXPECT_EQ((*(asked + 1))["message"], unsent);
    }
    EXPECT_NE(index().at(0).status, store::SessionStatus::InProgress);
}
