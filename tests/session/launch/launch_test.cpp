// Launches: argument lists by table, the refusals of Session::init, and
// real starts and stops of the fake agents.
#include "session/ops_support.h"

#include "agents/binpath.h"
#include "harness/codex/codex.h"
#include "harness/fx/session.h"
#include "harness/pi/client.h"
#include "proto/proto.h"
#include "rt/async.h"
#include "session/harness_text.h"
#include "session/launch.h"
#include "session/manager.h"
#include "support/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <fstream>
#include <thread>

using namespace tolk;
using namespace tolk::test;
using namespace tolk::session;
using J = nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000000c1";

Model sonnet()
{
    return *events::models::find_model(ModelId("sonnet"));
}

// Sets only what a launch cannot do without. The rest keeps its defaults, which the tables rely
// on: a new session, manual approval, no model, no worktree and no fork.
LaunchRequest launch_request(Harness harness)
{
    return LaunchRequest { .harness = harness, .session_id = SID, .launch_dir = "/tmp", .work_dir = "/tmp" };
}

// The prompt goes in as one single argument between the two parts, however many lines it has.
Strings with_prompt(Strings head, std::string_view prompt, Strings tail)
{
    head.emplace_back(prompt);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has exited but
// has not been waited for still counts, so a false result also shows that it was reaped.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// One entry for each recorded start of a fake agent, in order, with the argv, cwd, env and pid the
// tests look at. The file is read afresh on every call, so a test can poll this while an agent is
// still starting.
std::vector<J> launches(fs::path const& dir)
{
    std::vector<J> out;
    for (auto const& line : test::complete_lines(dir / "launches.jsonl"))
        out.push_back(J::parse(line));
    return out;
}

// Runs launches against the fake agents: their folder goes first on PATH and FAKE_RECORD_DIR tells
// them where to write. Both live in the environment of the whole process, so TearDown has to put
// them back. The binpath reset follows each change of PATH, so that nothing kept from the old
// value decides where the next program is found.
struct LaunchFixture : OpsFixture {
    fs::path records;
    // Read while the fixture is constructed, before SetUp puts the fake agents in front, so this
    // is the value to restore. PATH must be set, since a string cannot be built from null.
    std::string old_path = std::getenv("PATH");

    void SetUp() override
    {
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
        ::setenv("FAKE_RECORD_DIR", records.c_str(), 1);
        ::setenv("PATH", (agents_dir().string() + ":" + old_path).c_str(), 1);
        agents::binpath::reset_for_tests();
    }
    void TearDown() override
    {
        ::setenv("PATH", old_path.c_str(), 1);
        // Cleared here and not only in the tests, because a test that stops at an ASSERT never
        // reaches its own cleanup. A new FAKE_ variable that a test sets belongs in this list, or
        // it leaks into the tests after it.
        for (auto const* var : { "FAKE_RECORD_DIR", "FAKE_PI_MODE", "FAKE_FX_IGNORE_CLOSE", "FAKE_FX_LINGER", "FAKE_FX_REJECT",
                 "FAKE_CLAUDE_SCRIPT", "FAKE_ACP_RECORD", "FAKE_ACP_HOLD_NEW" })
            ::unsetenv(var);
        agents::binpath::reset_for_tests();
        OpsFixture::TearDown();
    }

    // Real starts run in the fixture's repository; the argument tables only need a path to name
    // and stay with /tmp.
    LaunchRequest here(Harness harness)
    {
        auto r = launch_request(harness);
        r.launch_dir = r.work_dir = repo;
        return r;
    }
};

} // namespace

TEST(LaunchArgs, ClaudeTable)
{
    auto const model = sonnet();
    // What the expected command lines share, in order: this head, then effort and permission mode,
    // the settings, the system prompt, the tool options, and last the options that pick the
    // conversation. The comparison is exact, so a moved option fails just as a missing one does.
    Strings const head { "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--include-partial-messages", "--model", model.arg };
    Strings const tools { "--permission-prompt-tool", "stdio", "--allowedTools", "Bash(tolk:*)" };
    auto tail = [&](Strings end) {
        Strings out = tools;
        out.insert(out.end(), end.begin(), end.end());
        return out;
    };
    struct Case {
        char const* name;
        LaunchRequest request;
        Strings args;
    };
    // Each case starts from the same request with a model, and its lambda changes only what the
    // case is about.
    auto r = [&](auto change) {
        auto x = launch_request(HarnessKind::ClaudeCode);
        x.model = model;
        change(x);
        return x;
    };
    std::string prompt(CLAUDE_SYSTEM_PROMPT);
    auto join = [](Strings a, Strings b) { a.insert(a.end(), b.begin(), b.end()); return a; };
    // A new session is started under its id with --session-id and an old one is reopened with
    // --resume. A fork overrides that choice: it resumes the source and names its own id, even
    // where is_new_session is false. Forking "src-id" into "calm-red-owl" thus ends in --resume
    // src-id --fork-session --session-id SID -w calm-red-owl.
    Case const cases[] = {
        { "new, manual, nothing else", r([](auto&) {}),
            with_prompt(join(head, { "--permission-mode", "manual", "--append-system-prompt" }), prompt, tail({ "--session-id", SID })) },
        { "effort, fast, plan", r([](auto& x) { x.effort = Effort::High; x.fast = true; x.permission_mode = ApprovalPolicy::Plan; }),
            with_prompt(join(head, { "--effort", "high", "--permission-mode", "plan", "--settings", R"({"fastMode":true})", "--append-system-prompt" }),
                prompt, tail({ "--session-id", SID })) },
        { "resumed", r([](auto& x) { x.is_new_session = false; x.permission_mode = ApprovalPolicy::BypassPermissions; }),
            with_prompt(join(head, { "--permission-mode", "bypassPermissions", "--append-system-prompt" }), prompt, tail({ "--resume", SID })) },
        { "fork of a new session", r([](auto& x) { x.fork_from = "src-id"; }),
            with_prompt(join(head, { "--permission-mode", "manual", "--append-system-prompt" }), prompt,
                tail({ "--resume", "src-id", "--fork-session", "--session-id", SID })) },
        { "fork into a worktree claude makes", r([](auto& x) { x.fork_from = "src-id"; x.worktree = "calm-red-owl"; x.is_new_session = false; }),
            with_prompt(join(head, { "--permission-mode", "manual", "--append-system-prompt" }), prompt,
                tail({ "--resume", "src-id", "--fork-session", "--session-id", SID, "-w", "calm-red-owl" })) },
        { "new in a worktree claude makes", r([](auto& x) { x.worktree = "calm-red-owl"; x.permission_mode = ApprovalPolicy::Auto; }),
            with_prompt(join(head, { "--permission-mode", "auto", "--append-system-prompt" }), prompt,
                tail({ "--session-id", SID, "-w", "calm-red-owl" })) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_args(c.request), c.args);
    }
    // After a /clear claude goes on under the conversation it named: that
    // one is resumed, and forked, not the session's own id.
    auto manual = join(head, { "--permission-mode", "manual", "--append-system-prompt" });
    ClaudeConversation const cleared { .id = "c-after-clear" };
    EXPECT_EQ(claude_args(r([](auto& x) { x.is_new_session = false; }), cleared),
        with_prompt(manual, prompt, tail({ "--resume", "c-after-clear" })));
    // The conversation given as the second argument wins over fork_from: "src-id" appears nowhere
    // in the expected arguments.
    EXPECT_EQ(claude_args(r([](auto& x) { x.fork_from = "src-id"; }), cleared),
        with_prompt(manual, prompt, tail({ "--resume", "c-after-clear", "--fork-session", "--session-id", SID })));
    // One claude has not made yet (a /clear with no turn since, a swept
    // transcript) is started under its id; a fork of it starts its own.
    ClaudeConversation const fresh { .id = "c-not-made", .fresh = true };
    // The request says the session is not new, yet --session-id is expected and not --resume,
    // because there is no conversation to resume under that id.
    EXPECT_EQ(claude_args(r([](auto& x) { x.is_new_session = false; }), fresh),
        with_prompt(manual, prompt, tail({ "--session-id", "c-not-made" })));
    // With nothing to fork from, --resume and --fork-session both drop out, and the result equals
    // that of a plain new session.
    EXPECT_EQ(claude_args(r([](auto& x) { x.fork_from = "src-id"; }), fresh),
        with_prompt(manual, prompt, tail({ "--session-id", SID })));
}

TEST(LaunchArgs, PiAndFxTables)
{
    // The id carries the provider in front and the second value does not. Pi is given the two
    // apart, as --provider openai and --model gpt-5, while fx gets gpt-5 alone.
    Model m = Model::make("openai/gpt-5", "gpt-5", "GPT-5", {}, std::nullopt);
    m.provider = "openai";
    std::string prompt(PI_SYSTEM_PROMPT);
    auto pi = launch_request(HarnessKind::Pi);
    // Without a model or an effort their options are left out, and manual approval adds nothing
    // either. The session file is named in every pi launch.
    EXPECT_EQ(pi_args(pi, "/h/p.jsonl"), with_prompt({ "--mode", "rpc", "--session", "/h/p.jsonl", "--append-system-prompt" }, prompt, {}));
    pi.model = m;
    pi.effort = Effort::Xhigh;
    // Plan mode reaches pi as a list of tools, and the list holds just the ones that read.
    pi.permission_mode = ApprovalPolicy::Plan;
    // Changes nothing in the arguments: pi gets the same --session path for a new session and a
    // resumed one.
    pi.is_new_session = false;
    EXPECT_EQ(pi_args(pi, "/h/p.jsonl"),
        with_prompt({ "--mode", "rpc", "--session", "/h/p.jsonl", "--provider", "openai", "--model", "gpt-5", "--thinking", "xhigh",
                        "--tools", "read,grep,find,ls", "--append-system-prompt" },
            prompt, {}));

    auto fx = launch_request(HarnessKind::Fx);
    fx.model = m;
    EXPECT_EQ(fx_args(fx), (Strings { "acp", "--model", "gpt-5" }));
    // The model is still set in the request, but it is passed for a new session only; a resumed
    // one gets the bare "acp".
    fx.is_new_session = false;
    EXPECT_EQ(fx_args(fx), (Strings { "acp" }));
}

// An edit to either prompt has to be carried over into these numbers. Sizes are in bytes, so a
// long dash counts as three in UTF-8. As both texts end in a line break, the count of line breaks
// is also the count of lines.
TEST(LaunchArgs, SystemPromptsAreTheirFixedSize)
{
    auto lines = [](std::string_view t) { return std::count(t.begin(), t.end(), '\n'); };
    // One line more than they had: where `tolk` is installed, since the
    // agents' login shells do not see the application's own folder.
    EXPECT_EQ(CLAUDE_SYSTEM_PROMPT.size(), 4536u);
    EXPECT_EQ(lines(CLAUDE_SYSTEM_PROMPT), 72);
    EXPECT_EQ(PI_SYSTEM_PROMPT.size(), 3604u);
    EXPECT_EQ(lines(PI_SYSTEM_PROMPT), 60);
    EXPECT_EQ(CLAUDE_SYSTEM_PROMPT.back(), '\n');
    EXPECT_EQ(PI_SYSTEM_PROMPT.back(), '\n');
}

// 2026-12: the prompts gave another desktop's reason not to use timeout(1),
// which this one has.
TEST(LaunchArgs, SystemPromptsNameNoOtherDesktop)
{
    for (auto text : { CLAUDE_SYSTEM_PROMPT, PI_SYSTEM_PROMPT, harness::codex::DEVELOPER_INSTRUCTIONS, FX_PREAMBLE }) {
        EXPECT_EQ(text.find("macOS"), std::string_view::npos) << text.substr(0, 60);
        // The space after "Mac" keeps longer words such as "Machine" from matching.
        EXPECT_EQ(text.find("Mac "), std::string_view::npos) << text.substr(0, 60);
    }
    // The advice itself has to stay, as a line of its own that gives no reason.
    EXPECT_NE(CLAUDE_SYSTEM_PROMPT.find("- Do not cap a wait with `timeout(1)`.\n"), std::string_view::npos);
}

// 2026-12: the prompts told agents to pipe an install script from an
// address nobody here owns into a shell and to read a skill file nothing
// installs; then the browser sections were cut while the session browser
// was not served. The companion program ships with the application: the
// prompts name its commands and verbs, and nothing to fetch.
TEST(LaunchArgs, SystemPromptsFetchNothingAndNameOnlyServedCommands)
{
    struct Case {
        char const* name;
        std::string_view text;
        // Whether the text offers `tolk browser`. It is checked both ways: a text marked false
        // must not name the command at all.
        bool browser;
    };
    // Pipes into a shell are listed with and without the space. The search minds case, so
    // "SKILL.md" needs its own entry beside "skill".
    constexpr std::string_view FORBIDDEN[] = { "http://", "https://", "curl ", "wget ", "| bash", "| sh", "|bash", "|sh",
        "SKILL.md", "skill" };
    constexpr std::string_view REQUIRED[] = { "`tolk new`", "`tolk ls --json`", "`tolk send <id>`", "`tolk issue link TLK-53",
        "`tolk new --from <this session's id>`", "`tolk new --harness <name>`", "`tolk update`", "`tolk --help`" };
    // "get text" is the verb get with its query.
    constexpr std::string_view BROWSER_VERBS[] = { "open", "snapshot", "get text", "click", "type", "press", "screenshot" };
    Case const cases[] = { { "claude", CLAUDE_SYSTEM_PROMPT, true }, { "pi", PI_SYSTEM_PROMPT, false },
        { "codex", harness::codex::DEVELOPER_INSTRUCTIONS, true }, { "fx", FX_PREAMBLE, true } };

    // The commands the program itself lists.
    std::string usage;
    {
        // Asks the built program itself, so a command renamed there fails here without a second
        // list to keep in step. Only standard output is collected.
        std::string command = binary_dir() + "/src/app/tolk --help";
        FILE* help = ::popen(command.c_str(), "r");
        ASSERT_NE(help, nullptr);
        char chunk[512];
        // A read of zero bytes ends the loop. The pipe has to be drained before pclose, which
        // waits for the program and returns its exit status.
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, help)) > 0;)
            usage.append(chunk, n);
        ASSERT_EQ(::pclose(help), 0) << usage;
    }
    ASSERT_NE(usage.find("tolk browser ["), std::string::npos) << usage;

    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // 2026-12: they said `tolk` was on the agent's PATH, which its login
        // shell sets afresh; the start-up sync installs it in ~/.local/bin.
        EXPECT_EQ(c.text.find("is on your `PATH`"), std::string_view::npos);
        EXPECT_NE(c.text.find("Tolk installs `tolk` in `~/.local/bin` at start-up"), std::string_view::npos);
        EXPECT_NE(c.text.find("run `~/.local/bin/tolk`"), std::string_view::npos);
        for (auto needle : FORBIDDEN)
            EXPECT_EQ(c.text.find(needle), std::string_view::npos) << needle;
        for (auto needle : REQUIRED)
            EXPECT_NE(c.text.find(needle), std::string_view::npos) << needle;
        // Every `tolk <command>` named is one the program has.
        for (auto at = c.text.find("`tolk "); at != std::string_view::npos; at = c.text.find("`tolk ", at + 1)) {
            // Six is the length of "`tolk " with its backtick. The word ends at the next space or
            // backtick, so "`tolk ls --json`" gives "ls", and "tolk ls" is then looked up in the
            // usage text.
            auto word = c.text.substr(at + 6);
            word = word.substr(0, word.find_first_of(" `"));
            if (word == "--help")
                continue; // it printed the usage
            EXPECT_NE(usage.find("tolk " + std::string(word)), std::string::npos) << word;
        }
        EXPECT_EQ(c.text.find("`tolk browser") != std::string_view::npos, c.browser);
        if (!c.browser)
            continue;
        // The prompt must hold the whole phrase and the protocol only its first word: "get text"
        // is searched as it is in the text, then cut to "get" for proto::VERBS. For a single word
        // there is no space to find, and substr keeps all of it.
        for (auto verb : BROWSER_VERBS) {
            EXPECT_NE(c.text.find(verb), std::string_view::npos) << verb;
            auto const& verbs = proto::VERBS;
            EXPECT_NE(std::find(std::begin(verbs), std::end(verbs), verb.substr(0, verb.find(' '))), std::end(verbs)) << verb;
        }
        EXPECT_NE(c.text.find("a headless browser, a browser MCP server"), std::string_view::npos);
    }

    // 2026-12: Codex's sandbox refuses the socket's connect with EPERM, and
    // `tolk` prints the system's text for it; the instructions named only
    // "permission denied", so the model was told of a message it never saw.
    for (int code : { EPERM, EACCES })
        EXPECT_NE(harness::codex::DEVELOPER_INSTRUCTIONS.find("\"" + std::string(std::strerror(code)).substr(0, 10)),
            std::string_view::npos) << std::strerror(code);

    // The Pi prompt's own sentences, as they stand.
    constexpr std::string_view PI_SENTENCES[] = {
        "Be concise and direct. Write simply. Write short sentences, no clutter.",
        "The transcript draws that as a file link; a bare filename links nowhere.",
        "You must religiously follow the closing text guidelines.",
        "Keep the closing text extremely short as possible. 800 character max.",
        "Don't list the files you touched or summarize the edits. The transcript already shows every tool call, and the changes panel shows every diff.",
        "Say what was done.",
        "Don't mention uncommitted changes or offer to commit.",
        "One round is rarely enough; two or three is normal.",
        "Never ask what the code can tell you \u2014 read it.",
        "Ask in your reply and end the turn; the user answers in the chat.",
        "1-2 lines, and say why, not what",
        "In a worktree, open the PR from the branch already checked out. Never create a new one.",
        "Task, session, chat, agent, worker, tab \u2014 all one thing: a Tolk session.",
        "Reach for `tolk new` on:",
        "Naming an agent names the harness a Tolk session runs, never the vendor's own CLI or app. Never shell out to one.",
        "A count means that many sessions, one each. Own branch and PR = own session; steps of one job stay in one.",
        "A subagent is not this. It runs inside your turn, shares your checkout, and dies with it.",
        "Never in place of a session the user asked for.",
        "Create the sessions rather than proposing them.",
        "It links to this session; there is no need to name one.",
    };
    // The sentences are compared byte for byte, so a line break put inside one of them in the
    // prompt fails as a changed word would.
    for (auto sentence : PI_SENTENCES)
        EXPECT_NE(PI_SYSTEM_PROMPT.find(sentence), std::string_view::npos) << sentence;
}

TEST(LaunchRefusals, BeforeAnythingStarts)
{
    rt::init_process();
    struct Case {
        char const* name;
        Harness harness;
        // Which fields the request gets. The values filled in below are mere placeholders, as each
        // case is refused before they would be used.
        bool model, worktree, fork;
        std::string message;
    };
    // Where a request breaks two rules, the table fixes which one is reported: Codex and Grok
    // asked for both a worktree and a fork name the worktree. Pi and fx cases carry no model and
    // are still refused for something else, since those two can start without one. An unknown
    // harness is named by its wire name, "acme".
    Case const cases[] = {
        { "claude without a model", HarnessKind::ClaudeCode, false, false, false, "a Claude Code session needs a model" },
        { "codex: worktree before fork", HarnessKind::Codex, true, true, true, "Codex cannot create a worktree \u2014 it has to be made first" },
        { "codex fork", HarnessKind::Codex, true, false, true, "Codex sessions cannot be forked yet" },
        { "codex without a model", HarnessKind::Codex, false, false, false, "a Codex session needs a model" },
        { "pi worktree", HarnessKind::Pi, false, true, false, "pi cannot create a worktree \u2014 it has to be made first" },
        { "pi fork", HarnessKind::Pi, false, false, true, "a pi fork is the copied session file \u2014 there is nothing to resume from" },
        { "fx worktree", HarnessKind::Fx, false, true, false, "fx cannot create a worktree \u2014 it has to be made first" },
        { "fx fork", HarnessKind::Fx, false, false, true, "fx sessions cannot be forked" },
        { "grok worktree", HarnessKind::Grok, false, true, true, "grok cannot create a worktree \u2014 it has to be made first" },
        { "grok fork of a session grok never held", HarnessKind::Grok, false, false, true, "the session to fork has no Grok conversation" },
        { "unknown harness", Harness::from_wire_name("acme"), true, false, false,
            "this session runs on acme, which this version of Tolk can't drive \u2014 update Tolk" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = launch_request(c.harness);
        if (c.model)
            r.model = sonnet();
        if (c.worktree)
            r.worktree = "w";
        if (c.fork)
            r.fork_from = "f";
        auto started = run(Session::init(r));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text(), c.message);
    }
}

TEST_F(LaunchFixture, ClaudeStartsWithItsEnvironmentAndStops)
{
    auto r = here(HarnessKind::ClaudeCode);
    r.model = sonnet();
    auto started = run(Session::init(r));
    ASSERT_TRUE(started) << started.error().chain();
    // Taken now because kill consumes the session, and the pid is needed afterwards to see that
    // the process is gone.
    auto pid = *started->child.id();
    // Init returns once claude is spawned, which may be before the fake has written its record.
    // This waits up to 100 times 20 ms, two seconds, and the size check below reports a record
    // that never came.
    for (int i = 0; i < 100 && launches(records).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto l = launches(records);
    ASSERT_EQ(l.size(), 1u);
    // The recorded argv leaves out the program name, so it can be compared with the built
    // arguments as a whole.
    EXPECT_EQ(l[0]["argv"], J(claude_args(r)));
    EXPECT_EQ(l[0]["cwd"], repo.string());
    EXPECT_EQ(l[0]["env"]["TOLK_SESSION_ID"], SID);
    EXPECT_EQ(l[0]["env"]["TOLK_ENDPOINT"], (home->tolk() / "tolk.sock").string());
    // python's launcher may put its own directories in front.
    auto path = session::agent_path(agents_dir() / "claude");
    EXPECT_NE(l[0]["env"]["PATH"].get<std::string>().find(path), std::string::npos) << l[0]["env"]["PATH"];
    EXPECT_EQ(started->model, "sonnet");
    // Event numbering starts at zero for a session that has just been launched.
    EXPECT_EQ(started->seq->load(), 0u);

    auto stopped = run(Session::kill(std::move(*started)));
    EXPECT_TRUE(stopped) << stopped.error().chain();
    EXPECT_FALSE(alive(pid));
}

TEST_F(LaunchFixture, StoppingAnAgentThatAlreadyExitedSucceeds)
{
    auto r = here(HarnessKind::ClaudeCode);
    r.model = sonnet();
    auto started = run(Session::init(r));
    ASSERT_TRUE(started);
    // Closing its input ends the fake; then it is gone before the stop.
    std::get<transport::ClaudeCode>(started->transport).input->pipe->close();
    // Waiting here makes sure the process has ended and been collected, so the kill below meets a
    // child that is already gone and must report that as success.
    auto status = run(started->child.wait());
    ASSERT_TRUE(status);
    EXPECT_TRUE(run(Session::kill(std::move(*started))));
}

TEST_F(LaunchFixture, AMissingProgramFailsAtTheSpawn)
{
    ::setenv("PATH", "/nonexistent", 1);
    // The fixture did this for its own PATH; after another change it has to be done again before
    // the launch.
    agents::binpath::reset_for_tests();
    auto r = here(HarnessKind::ClaudeCode);
    r.model = sonnet();
    auto started = run(Session::init(r));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "couldn't start claude: No such file or directory (os error 2)");
    // The outermost text is what the user reads; the causes beneath it have to stay in the error
    // as further messages.
    EXPECT_GT(started.error().messages().size(), 1u);
}

// 2026-12: a program that is there but cannot run answered only "couldn't
// start claude": the outermost text, the one the user reads, had no cause.
TEST_F(LaunchFixture, AProgramThatCannotRunSaysWhyInTheOutermostText)
{
    struct Case {
        char const* name;
        // The whole content of the file named claude. The last case is written as two literals
        // because \x takes every hex digit that follows, and the E of "ELX" would become part of
        // the escape.
        char const* text;
        char const* message;
    };
    // For a script whose interpreter is absent, the system gives the same "No such file" as for an
    // absent script, so the message has to name the interpreter. It is taken from the first line:
    // "#! /opt/none/node --flag" gives "/opt/none/node", without the leading space and without the
    // argument.
    Case const cases[] = {
        { "missing interpreter", "#!/usr/bin/nodex\n", "couldn't start claude: /usr/bin/nodex: No such file or directory (os error 2)" },
        { "missing interpreter with an argument", "#! /opt/none/node --flag\n",
            "couldn't start claude: /opt/none/node: No such file or directory (os error 2)" },
        { "not a program", "\x7f" "ELX garbage", "couldn't start claude: Exec format error (os error 8)" },
    };
    auto bin = home->path() / "broken-bin";
    fs::create_directories(bin);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(bin / "claude", c.text);
        // Without the execute permission the file could not be run at all, and the case would no
        // longer be about its content.
        fs::permissions(bin / "claude", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        agents::binpath::reset_for_tests();
        auto r = here(HarnessKind::ClaudeCode);
        r.model = sonnet();
        auto started = run(Session::init(r));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text(), c.message);
    }
}

TEST_F(LaunchFixture, PiHandshake)
{
    {
        auto started = run(Session::init(here(HarnessKind::Pi)));
        ASSERT_TRUE(started) << started.error().chain();
        auto client = std::get<transport::Pi>(started->transport).client;
        // Read without any wait: init does not return until the handshake with pi is over, and by
        // then the window size is known.
        EXPECT_EQ(client->context_window->load(), 200000u);
        EXPECT_EQ(started->model, "");
        EXPECT_FALSE(started->fast);
        auto l = launches(records);
        ASSERT_EQ(l.size(), 1u);
        // Index 3 is the value after "--mode rpc --session". The file is named after the session
        // id and kept in Tolk's own folder.
        EXPECT_EQ(l[0]["argv"][3], (tolk() / "pi-sessions" / (std::string(SID) + ".jsonl")).string());
        EXPECT_TRUE(run(Session::kill(std::move(*started))));
    }
    ::setenv("FAKE_PI_MODE", "exit1", 1);
    // A pi that quits in the middle of the handshake has to end the start with an error that
    // carries its exit status, not leave it waiting for an answer.
    auto failed = run(Session::init(here(HarnessKind::Pi)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "pi exited during the handshake (exit status: 1)");
}

TEST_F(LaunchFixture, PiThatIgnoresItsClosedInputIsKilledAfterFiveSeconds)
{
    ::setenv("FAKE_PI_MODE", "linger", 1);
    auto started = run(Session::init(here(HarnessKind::Pi)));
    ASSERT_TRUE(started) << started.error().chain();
    auto pid = *started->child.id();
    auto begin = std::chrono::steady_clock::now();
    // The stop closes pi's input and gives it five seconds to leave before killing it. That the
    // result is still a success means a forced kill does not count as a failed stop.
    EXPECT_TRUE(run(Session::kill(std::move(*started))));
    auto took = std::chrono::steady_clock::now() - begin;
    // A little under five seconds, to allow for timer slack. The upper bound leaves room for a
    // slow machine but would catch a second wait of the same length.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(7));
    EXPECT_FALSE(alive(pid));
}

TEST_F(LaunchFixture, FxNewSessionWritesItsSettingsAndStopsInTime)
{
    auto r = here(HarnessKind::Fx);
    r.fast = true;
    r.effort = Effort::High;
    ::setenv("FAKE_FX_REJECT", "session/set_config_option", 1);
    auto started = run(Session::init(r));
    ASSERT_TRUE(started) << started.error().chain();
    // The fake builds its session id from its own pid, so a match shows that the id came from this
    // very process.
    EXPECT_EQ(std::get<transport::Fx>(started->transport).session->session_id,
        "fx-" + std::to_string(*started->child.id()));
    // A refused effort does not fail the start; the session runs without one.
    EXPECT_EQ(started->effort, std::nullopt);
    // The object is compared whole, so an additional key fails too. The fast flag of the request
    // ends up here, in the settings file under the home.
    auto settings = J::parse(read_file(home->path() / ".fx/settings.json"));
    EXPECT_EQ(settings, (J { { "fast_mode", true }, { "session_titles", false } }));

    // Answers the close and leaves on its closed input: no kill needed.
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(Session::kill(std::move(*started))));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
}

// A resumed fx session started while a new one opens its session waits for
// that start to end; it once started at once beside it.
TEST_F(LaunchFixture, FxStartsOneAtATimeResumedOnesToo)
{
    constexpr char const* RESUMED = "0190a5b2-7c1e-7000-8000-0000000000c2";
    // The stored row is what makes the second session resumable: its threadId names the fx
    // conversation to go back to.
    auto held = item(RESUMED, HarnessKind::Fx);
    held.threadId = "fx-old";
    seed({ held });
    auto received = records / "received.jsonl";
    auto gate = records / "gate-new";
    ::setenv("FAKE_ACP_RECORD", received.c_str(), 1);
    ::setenv("FAKE_ACP_HOLD_NEW", gate.c_str(), 1);
    // True once a fake has received session/new. From then on, until the gate file exists, the
    // first start is held inside that request.
    auto read_new = [&] {
        for (auto const& line : test::complete_lines(received))
            if (J::parse(line).value("method", "") == "session/new")
                return true;
        return false;
    };

    // Runs in the background, since this start cannot finish before the test writes the gate file.
    auto fresh = rt::spawn_join(Session::init(here(HarnessKind::Fx)));
    for (int i = 0; i < 1000 && !read_new(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The second start may only begin once the first is known to be held; otherwise the test could
    // pass without the two ever overlapping.
    ASSERT_TRUE(read_new());
    auto resumed_request = here(HarnessKind::Fx);
    resumed_request.session_id = RESUMED;
    resumed_request.is_new_session = false;
    auto resumed = rt::spawn_join(Session::init(resumed_request));
    // Given time to start beside the new one, it does not.
    for (int i = 0; i < 100 && launches(records).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop above leaves early only if a second launch shows up, so a correct run spends the
    // full two seconds there.
    EXPECT_EQ(launches(records).size(), 1u);
    EXPECT_FALSE(resumed.finished());

    // Opens the gate. Both tasks are then joined before any result is asserted, so neither is
    // still running if the test stops at a failure.
    write_file(gate, "");
    auto first = run(fresh.join());
    auto second = run(resumed.join());
    ::unsetenv("FAKE_ACP_RECORD");
    ::unsetenv("FAKE_ACP_HOLD_NEW");
    ASSERT_TRUE(first) << first.error().chain();
    ASSERT_TRUE(second) << second.error().chain();
    // The resumed one began after the new one had set its mode, its last step.
    std::vector<std::string> methods;
    // Both agents append to the same file, so the order of its lines is the order of requests
    // across the two processes.
    for (auto const& line : test::complete_lines(received))
        methods.push_back(J::parse(line).value("method", ""));
    auto set_mode = std::find(methods.begin(), methods.end(), "session/set_mode");
    auto resume = std::find(methods.begin(), methods.end(), "session/resume");
    // Needed for the comparison below: with no session/resume at all, the end iterator would come
    // after set_mode and the order would seem right.
    ASSERT_NE(resume, methods.end());
    EXPECT_LT(set_mode, resume);
    // One "initialize" before the first set_mode is the new session's own; a second would mean
    // that the resumed agent was already talking.
    EXPECT_EQ(std::count(methods.begin(), set_mode, "initialize"), 1);
    EXPECT_TRUE(run(Session::kill(std::move(*first))));
    EXPECT_TRUE(run(Session::kill(std::move(*second))));
}

TEST_F(LaunchFixture, FxThatIgnoresTheCloseIsKilledAfterAboutFourSeconds)
{
    ::setenv("FAKE_FX_IGNORE_CLOSE", "1", 1);
    ::setenv("FAKE_FX_LINGER", "1", 1);
    auto started = run(Session::init(here(HarnessKind::Fx)));
    ASSERT_TRUE(started) << started.error().chain();
    auto pid = *started->child.id();
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(Session::kill(std::move(*started))));
    auto took = std::chrono::steady_clock::now() - begin;
    // The fake neither answers the close nor leaves when its input ends, so the stop has to run
    // through its whole grace period before it kills.
    EXPECT_GE(took, std::chrono::milliseconds(3900));
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_FALSE(alive(pid));
}

TEST_F(LaunchFixture, FxOpenFailureKillsTheChild)
{
    ::setenv("FAKE_FX_REJECT", "session/new", 1);
    // The child is already running when session/new is refused. The caller gets an error and no
    // session to stop, so init must end the child itself.
    auto started = run(Session::init(here(HarnessKind::Fx)));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "session/new failed: session/new refused (code -32000)");
    auto l = launches(records);
    ASSERT_EQ(l.size(), 1u);
    // The pid comes from the launch record, the only trace of the child here. It is checked
    // without a wait, so the child has to be gone by the time init returns.
    EXPECT_FALSE(alive(l[0]["pid"].get<int>()));
}

TEST_F(LaunchFixture, KillTreeTakesTheDescendantsKillDoesNot)
{
    // Makes the fake start a child of its own. The 30 seconds outlast the checks, yet the process
    // ends by itself if the test stops early.
    write_file(records / "script.json", R"({"start":[{"$spawn":["sleep","30"]}]})");
    ::setenv("FAKE_CLAUDE_SCRIPT", (records / "script.json").c_str(), 1);
    auto r = here(HarnessKind::ClaudeCode);
    r.model = sonnet();
    // Waits up to 200 times 20 ms, four seconds, for the file in which the fake leaves the pid of
    // its child. The agent's own pid in the file name keeps the two launches of this test apart.
    auto grandchild = [&](Session const& s) {
        auto file = records / ("spawned-" + std::to_string(*s.child.id()) + ".txt");
        for (int i = 0; i < 200 && !fs::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::stoi(read_file(file));
    };
    auto first = run(Session::init(r));
    ASSERT_TRUE(first);
    int kept = grandchild(*first);
    EXPECT_TRUE(run(Session::kill(std::move(*first))));
    // The plain stop ends the agent alone. What it had started lives on, so the test has to kill
    // that process itself.
    EXPECT_TRUE(alive(kept));
    ::kill(kept, SIGKILL);

    auto second = run(Session::init(r));
    ASSERT_TRUE(second);
    int gone = grandchild(*second);
    EXPECT_TRUE(run(Session::kill_tree(std::move(*second))));
    // Polled, unlike the agent's own pid: the grandchild is not a child of this process, and it
    // still counts as existing until whoever adopted it has reaped it.
    for (int i = 0; i < 100 && alive(gone); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(gone));
    ::unsetenv("FAKE_CLAUDE_SCRIPT");
}

TEST(Slots, SlotExistingTakeSettle)
{
    rt::init_process();
    SessionManager m;
    // Looking up an id does not create its slot, and neither does taking from it: "a" is still
    // unknown after both.
    EXPECT_EQ(run(m.existing("a")), std::nullopt);
    EXPECT_FALSE(run(m.take("a", session::Descendants::Spared)).has_value());
    EXPECT_EQ(run(m.existing("a")), std::nullopt);
    // The first call makes the slot and the second returns the same one, so all callers for one id
    // share it.
    auto one = run(m.slot("a"));
    auto two = run(m.slot("a"));
    EXPECT_EQ(one, two);
    EXPECT_EQ(run(m.existing("a")), std::optional<SlotRef>(one));
    // The slot exists now but holds no session, so there is nothing to take, and the slot itself
    // stays in place for the next caller.
    EXPECT_FALSE(run(m.take("a", session::Descendants::Spared)).has_value());
    EXPECT_EQ(run(m.existing("a")), std::optional<SlotRef>(one));
    // Settling succeeds when nothing is running, for an empty slot as well as for an id that never
    // had one.
    EXPECT_TRUE(run(m.settle("a")));
    EXPECT_TRUE(run(m.settle("never-touched")));
}
