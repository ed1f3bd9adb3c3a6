// Title generation: the pure steps by table, the run against a fake claude.
#include "session/ops_support.h"

#include "agents/binpath.h"
#include "command/emit.h"
#include "base/utf8.h"
#include "session/operations.h"

#include <chrono>
#include <mutex>
#include <thread>

using namespace tolk;
using namespace tolk::test;
using namespace tolk::session::title;

TEST(Title, CleanTitle)
{
    struct Case {
        char const* name;
        std::string output;
        std::optional<std::string> title;
    };
    Case const cases[] = {
        { "markdown bold", "**Fix login redirect.**", "Fix login redirect" },
        { "quoted", "\"Refactor auth flow\"\n", "Refactor auth flow" },
        { "heading", "# Add dark mode", "Add dark mode" },
        { "blank lines around", "\r\nAdd dark mode\r\n\n", "Add dark mode" },
        { "eight words", "one two three four five six seven eight", "one two three four five six seven eight" },
        { "two lines", "Add dark mode\nand more", std::nullopt },
        { "colon", "Title: Add dark mode", std::nullopt },
        { "question", "What should this be called?", std::nullopt },
        { "nine words", "one two three four five six seven eight nine", std::nullopt },
        { "fence", "```Add dark mode```", std::nullopt },
        { "white space only", " \n\t\n", std::nullopt },
        { "only wrapping", "**", std::nullopt },
        { "controls and bidi controls", "\u202e**Fix\x1b]0;x\x07 login\u2066**\u200f", "Fix]0;x login" },
        { "61 characters", std::string(30, 'a') + " " + std::string(30, 'b'),
            std::string(30, 'a') + " " + std::string(29, 'b') + "\u2026" },
        { "cut before a space", std::string(60, 'a').replace(59, 1, " ") + "bcd",
            std::string(59, 'a') + "\u2026" },
        { "60 multibyte characters", std::string() + "\u00e9" + std::string(59, 'x'), std::string() + "\u00e9" + std::string(59, 'x') },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_title(c.output), c.title);
    }
}

TEST(Title, Said)
{
    struct Case {
        char const* name;
        std::string bytes;
        std::string suffix;
    };
    Case const cases[] = {
        { "coloured", "\x1b[31merror:\x1b[0m not logged in\n", ": error: not logged in" },
        { "last meaningful line", "first\nsecond\n\n  \n", ": second" },
        { "empty", "", "" },
        { "controls only", "\x1b[2K\r\t\n", "" },
        { "osc with bell", "\x1b]0;title\x07" "done", ": done" },
        { "osc with st", "\x1b]8;;http://x\x1b\\link", ": link" },
        { "osc broken by escape", "\x1b]0;t\x1b[1mbold", ": [1mbold" }, // the "[" is read afresh
        { "charset selection", "\x1b(Bplain", ": plain" },
        { "c1 control", "a\u0085b\u009bc", ": abc" },
        { "unterminated csi", "keep\x1b[12", ": keep" },
        { "invalid utf-8", "bad \xff byte", ": bad \ufffd byte" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(said(c.bytes), c.suffix);
    }
    EXPECT_EQ(said(std::string(400, 'x')), ": " + std::string(300, 'x'));
}

TEST(Title, BuildPromptCutsAtACharacter)
{
    auto empty = build_prompt("");
    EXPECT_EQ(empty.size(), 389u);
    EXPECT_TRUE(empty.starts_with("Write a title for a coding-agent session"));
    EXPECT_TRUE(empty.ends_with("<prompt>\n\n</prompt>"));

    std::string long_prompt;
    for (int i = 0; i < 600; ++i)
        long_prompt += "\u00e9"; // two bytes each
    auto built = build_prompt(long_prompt);
    EXPECT_EQ(built.size(), 389u + 1000u);
    EXPECT_TRUE(is_valid_utf8(built));

    // fx's prompts carry the app's system prompt block; the model sees none of it.
    EXPECT_EQ(build_prompt("Add dark mode\n\n<tolk_system_prompt>\nYou run inside Tolk.\n</tolk_system_prompt>"),
        build_prompt("Add dark mode"));
}

namespace {

struct TitleRun : OpsFixture {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> emitted;
    fs::path record;

    void SetUp() override
    {
        OpsFixture::SetUp();
        static std::once_flag path_once;
        std::call_once(path_once, [] {
            auto path = agents_dir().string() + ":" + std::getenv("PATH");
            ::setenv("PATH", path.c_str(), 1);
        });
        agents::binpath::reset_for_tests();
        record = home->path() / "title.json";
        ::setenv("FAKE_TITLE_RECORD", record.c_str(), 1);
        for (auto key : { "FAKE_TITLE_OUT", "FAKE_TITLE_ERR", "FAKE_TITLE_EXIT" })
            ::unsetenv(key);
        command::set_event_sink([this](std::string_view name, std::string const& payload) {
            std::lock_guard guard(mutex);
            emitted.emplace_back(std::string(name), payload);
        });
    }
    void TearDown() override
    {
        command::set_event_sink({});
        OpsFixture::TearDown();
    }

    std::optional<std::string> wait_for_title()
    {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard guard(mutex);
                for (auto const& [name, payload] : emitted)
                    if (name == "session_title")
                        return payload;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
};

std::string const ID = "0190a0b0-0000-7000-8000-0000000000c1";

} // namespace

TEST_F(TitleRun, SetsTheTitleAndTellsTheFrontEnd)
{
    seed({ item(ID, HarnessKind::ClaudeCode, "  the login page loops  \n") });
    ::setenv("FAKE_TITLE_OUT", "\n\"Fix the login redirect.\"\n", 1);
    spawn_title_generation(ID, HarnessKind::ClaudeCode, "  the login page loops  \n", repo);
    auto payload = wait_for_title();
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, R"({"sessionId":")" + ID + R"(","title":"Fix the login redirect"})");
    EXPECT_EQ(index()[0].title, "Fix the login redirect");

    // The run: exactly the title command line, in the project directory,
    // with the agent PATH and none of the session agent's variables.
    auto seen = nlohmann::json::parse(read_file(record));
    std::vector<std::string> argv = seen["argv"];
    std::vector<std::string> expected { "-p", build_prompt("the login page loops"), "--model", "haiku",
        "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})", "--tools", "", "--permission-mode", "dontAsk" };
    EXPECT_EQ(argv, expected);
    EXPECT_EQ(seen["cwd"], repo.string());
    EXPECT_TRUE(seen["env"].contains("PATH"));
    EXPECT_FALSE(seen["env"].contains("TOLK_SESSION_ID"));
}

// 2026-12: a folder in place of fx's settings file threw out of the
// provider read and ended the title task.
TEST_F(TitleRun, FxGetsTheCheapModelOfItsProviderAndNoneWhenTheSettingsCannotBeRead)
{
    auto settings = home->path() / ".fx" / "settings.json";
    struct Case {
        char const* name;
        char const* text; // nullptr: a folder
        nlohmann::json model;
    };
    Case const cases[] = {
        { "grok", R"({"provider":"grok"})", "grok-4.6" },
        { "codex", R"({"provider":"codex"})", "gpt-5.6-luna" },
        { "gateway", R"({"provider":"gateway"})", "openai/gpt-5.4-nano" },
        { "another provider", R"({"provider":"acme"})", nullptr },
        { "not JSON", R"({"provider":)", nullptr },
        { "a folder", nullptr, nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings);
        fs::remove(record);
        if (c.text)
            write_file(settings, c.text);
        else
            fs::create_directories(settings);
        auto title = run(generate_title(HarnessKind::Fx, "fix the login page", repo));
        ASSERT_TRUE(title) << title.error().chain();
        EXPECT_EQ(*title, "Fix login redirect");
        auto seen = nlohmann::json::parse(read_file(record));
        EXPECT_EQ(seen["argv"][0], "ask");
        EXPECT_EQ(seen["env"].value("FX_MODEL", nlohmann::json()), c.model);
        EXPECT_EQ(seen["env"]["FX_SOUND"], "off");
    }
}

TEST_F(TitleRun, AGoneSessionGetsNoEvent)
{
    seed({});
    run(run_title_task(ID, HarnessKind::ClaudeCode, "fix it", repo));
    std::lock_guard guard(mutex);
    EXPECT_TRUE(emitted.empty());
    EXPECT_TRUE(fs::exists(record));
}

// A title the user gave while the title ran (Claude Code's /rename) is
// kept: the generated one goes only over the first prompt's.
TEST_F(TitleRun, ARenamedSessionKeepsItsName)
{
    seed({ item(ID, HarnessKind::ClaudeCode, "fix it") });
    run(take_agent_title(ID, "Fancy name"));
    run(run_title_task(ID, HarnessKind::ClaudeCode, "fix it", repo));
    EXPECT_EQ(index()[0].title, "Fancy name");
    std::lock_guard guard(mutex);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].second, R"({"sessionId":")" + ID + R"(","title":"Fancy name"})");
}

TEST_F(TitleRun, Failures)
{
    struct Case {
        char const* name;
        Harness harness;
        std::string prompt;
        bool dir_exists;
        char const* out;
        char const* err;
        char const* exit;
        std::string message;
        bool starts_process;
    };
    Case const cases[] = {
        { "blank prompt", HarnessKind::Pi, " \n", true, nullptr, nullptr, nullptr, "empty prompt", false },
        { "missing dir", HarnessKind::Grok, "x", false, nullptr, nullptr, nullptr, "cwd for title generation does not exist: ", false },
        { "pi", HarnessKind::Pi, "x", true, nullptr, nullptr, nullptr, "pi has no cheap model to title with yet", false },
        { "grok", HarnessKind::Grok, "x", true, nullptr, nullptr, nullptr, "grok titles its own sessions on the wire", false },
        { "unrecognised", Harness::from_wire_name("zed"), "x", true, nullptr, nullptr, nullptr, "no title model for zed", false },
        { "exit 1", HarnessKind::ClaudeCode, "x", true, "", "\x1b[31merror:\x1b[0m not logged in\n", "1",
            "Claude Code exited with exit status: 1 generating a title: error: not logged in", true },
        { "no usable title", HarnessKind::ClaudeCode, "x", true, "Title: Dark mode\n", "warn\n", "0",
            "model returned no usable title: warn", true },
        { "no usable title, quiet", HarnessKind::ClaudeCode, "x", true, "What is it?\n", "", "0",
            "model returned no usable title", true },
        { "not utf-8", HarnessKind::ClaudeCode, "x", true, "bad \xff\n", "", "0", "title was not valid utf-8", true },
        // 2026-12: the agent's stderr was quoted raw, a token and all
        { "exit 1 with a token", HarnessKind::ClaudeCode, "x", true, "", "auth failed: token=ghp_ABCDEFGHIJKLMNOPqrstuvwxyz0123\n",
            "1", "Claude Code exited with exit status: 1 generating a title: auth failed: token=[redacted]", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        auto set = [](char const* key, char const* value) {
            if (value)
                ::setenv(key, value, 1);
            else
                ::unsetenv(key);
        };
        set("FAKE_TITLE_OUT", c.out);
        set("FAKE_TITLE_ERR", c.err);
        set("FAKE_TITLE_EXIT", c.exit);
        auto dir = c.dir_exists ? repo : repo / "gone";
        auto title = run(generate_title(c.harness, c.prompt, dir));
        ASSERT_FALSE(title);
        auto expected = c.message;
        if (!c.dir_exists)
            expected += dir.string();
        EXPECT_EQ(title.error().text(), expected);
        EXPECT_EQ(fs::exists(record), c.starts_process);
    }
}

// ---- operations on a session whose agent is live

#include "session/manager.h"

#include <csignal>

namespace {

std::string const LIVE = "0190a0b0-0000-7000-8000-0000000000d1";

struct LiveSession : OpsFixture {
    pid_t pid = 0;
    session::SharedStatus status = std::make_shared<session::Locked<session::StatusTracker>>();

    // A `sleep` stands in for the agent: it only has to be alive.
    void start_agent(std::string const& id)
    {
        rt::proc::Options options { .program = "/bin/sleep", .args = { "600" } };
        options.stdin_mode = rt::proc::Stdio::Pipe;
        options.kill_on_drop = rt::proc::KillOnDrop::Yes;
        auto child = rt::proc::spawn(options);
        ASSERT_TRUE(child) << child.error().chain();
        pid = *child->id();
        auto input = std::make_shared<session::ClaudeStdin>();
        input->pipe = child->take_stdin();
        session::Session live {
            .id = id,
            .child = std::move(*child),
            .transport = session::transport::ClaudeCode { .input = input },
            .seq = std::make_shared<std::atomic<std::uint64_t>>(0),
            .status = status,
            .pending = std::make_shared<harness::PendingTable>(),
            .queue = std::make_shared<session::Locked<std::vector<session::QueuedMessage>>>(),
            .harness = HarnessKind::ClaudeCode,
        };
        auto slot = run(session::manager().slot(id));
        auto guard = run(slot->mutex.lock());
        slot->session = std::move(live);
    }

    void set_busy(bool busy)
    {
        auto guard = run(status->mutex.lock());
        status->value.busy = busy;
    }

    bool agent_gone()
    {
        for (int i = 0; i < 100; ++i) {
            if (::kill(pid, 0) != 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool slot_empty(std::string const& id)
    {
        auto slot = run(session::manager().existing(id));
        if (!slot)
            return true;
        auto guard = run((*slot)->mutex.lock());
        return !(*slot)->session;
    }
};

} // namespace

TEST_F(LiveSession, ForkWaitsForTheTurnToFinish)
{
    seed({ item(LIVE) });
    append(LIVE, AssistantText { .text = "hello" });
    start_agent(LIVE);
    set_busy(true);
    auto refused = run(session::fork(LIVE, "0190a0b0-0000-7000-8000-0000000000d2", false));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "wait for the turn to finish before forking it");
    EXPECT_FALSE(fs::exists(log_of("0190a0b0-0000-7000-8000-0000000000d2")));

    set_busy(false);
    auto forked = run(session::fork(LIVE, "0190a0b0-0000-7000-8000-0000000000d2", false));
    ASSERT_TRUE(forked) << forked.error().chain();
    EXPECT_EQ(::kill(pid, 0), 0) << "forking must leave the source's agent running";
    EXPECT_TRUE(run(session::manager().settle(LIVE)));
}

TEST_F(LiveSession, ASourceWithoutAnAgentGetsNoSlot)
{
    std::string const idle = "0190a0b0-0000-7000-8000-0000000000d3";
    seed({ item(idle) });
    append(idle, AssistantText { .text = "hello" });
    ASSERT_TRUE(run(session::fork(idle, "0190a0b0-0000-7000-8000-0000000000d4", false)));
    EXPECT_FALSE(run(session::manager().existing(idle)));
}

TEST_F(LiveSession, WorktreeRemovalAndDeletionStopTheAgent)
{
    auto tree = repo / ".claude/worktrees/wt1";
    git_out(repo, { "worktree", "add", "-q", "-b", "worktree-wt1", tree.string() });
    auto i = item(LIVE);
    i.worktreeName = "wt1";
    i.cwd = tree.string();
    seed({ i });
    start_agent(LIVE);
    auto removed = run(session::remove_tree(LIVE));
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_TRUE(removed->existed);
    EXPECT_TRUE(agent_gone());
    EXPECT_TRUE(slot_empty(LIVE));

    start_agent(LIVE);
    auto deleted = run(session::delete_session(LIVE));
    ASSERT_TRUE(deleted) << deleted.error().chain();
    EXPECT_TRUE(*deleted);
    EXPECT_TRUE(agent_gone());
    EXPECT_TRUE(slot_empty(LIVE));
}
