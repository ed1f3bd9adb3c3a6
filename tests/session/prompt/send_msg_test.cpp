// send_msg through tolk-invoke on a scratch home and a real repository,
// with the fake claude recording how it was started and what it was sent.
#include "command/emit.h"
#include "session/live_invoke.h"
#include "session/ops_support.h"

#include "agents/accounts.h"
#include "agents/binpath.h"
#include "session/launch.h"
#include "session/manager.h"
#include "session/prompt_entry.h"
#include "support/proc.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000000d1";

struct SendFixture : OpsFixture {
    fs::path records;

    void SetUp() override
    {
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
    }

    InvokeRun send(std::vector<std::string> const& lines)
    {
        InvokeOptions o;
        o.env.emplace_back("FAKE_RECORD_DIR", records.string());
        return invoke(lines, o);
    }

    std::vector<J> jsonl(fs::path const& file) const
    {
        std::vector<J> out;
        for (auto const& line : test::complete_lines(file))
            out.push_back(J::parse(line));
        return out;
    }
    // The fakes record when they start, which may be after tolk-invoke ended.
    std::vector<J> launches(std::size_t expected = 1) const
    {
        for (int i = 0; i < 500 && jsonl(records / "launches.jsonl").size() < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return jsonl(records / "launches.jsonl");
    }
    std::vector<J> user_lines(J const& launch) const
    {
        std::vector<J> out;
        for (auto& line : jsonl(records / ("stdin-" + std::to_string(launch["pid"].get<int>()) + ".jsonl")))
            if (line["type"] == "user")
                out.push_back(line);
        return out;
    }
    std::vector<J> control_lines(J const& launch) const
    {
        std::vector<J> out;
        for (auto& line : jsonl(records / ("stdin-" + std::to_string(launch["pid"].get<int>()) + ".jsonl")))
            if (line["type"] == "control_request")
                out.push_back(line["request"]);
        return out;
    }
};

J args(std::string prompt, J change = J::object())
{
    J a = { { "sessionId", SID }, { "prompt", std::move(prompt) }, { "attachmentPaths", J::array() },
        { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
        { "fast", false }, { "cwd", "" }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
        { "isNewSession", true } };
    a.update(change);
    return a;
}

Strings claude_argv(Strings middle, Strings end)
{
    Strings a { "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
        "--include-partial-messages" };
    a.insert(a.end(), middle.begin(), middle.end());
    a.push_back("--append-system-prompt");
    a.emplace_back(session::CLAUDE_SYSTEM_PROMPT);
    a.insert(a.end(), { "--permission-prompt-tool", "stdio", "--allowedTools", "Bash(tolk:*)" });
    a.insert(a.end(), end.begin(), end.end());
    return a;
}

J user_message_of(J const& snapshot)
{
    for (auto const& e : snapshot["events"])
        if (e["payload"]["type"] == "user_message")
            return e["payload"];
    return nullptr;
}

std::string wait_ms(int ms) { return J { { "wait", ms } }.dump(); }

} // namespace

TEST_F(SendFixture, NewSession)
{
    auto base = J { { "cwd", repo.string() } };
    auto run = send({
        request("send_msg", args("Fix the login", base)),
        request("send_msg", args("again", base)),
        // The title run is detached; it has to finish before the driver exits.
        wait_ms(4000),
    });
    ASSERT_EQ(run.replies.size(), 2u) << run.err;

    auto first = reply(run, 0);
    ASSERT_TRUE(first.contains("ok")) << first;
    auto snapshot = first["ok"]["snapshot"];
    EXPECT_EQ(snapshot["sessionId"], SID);
    EXPECT_EQ(snapshot["cwd"], repo.string());
    // The provisional title, or the title run's when it was stored first.
    EXPECT_TRUE(snapshot["title"] == "Fix the login" || snapshot["title"] == "Fix login redirect") << snapshot["title"];
    EXPECT_EQ(snapshot["effort"], "high"); // sonnet's default
    EXPECT_TRUE(snapshot["olderBefore"].is_null());
    EXPECT_TRUE(first["ok"]["queued"].is_null());
    EXPECT_EQ(first["ok"]["issues"], J::array());
    auto user = user_message_of(snapshot);
    ASSERT_FALSE(user.is_null()) << snapshot["events"];
    EXPECT_EQ(user["text"], "Fix the login");
    // The files as they are: here what HEAD holds.
    EXPECT_EQ(user["baseline"], git_out(repo, { "rev-parse", "HEAD^{tree}" }).substr(0, 40));
    auto items = index();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sessionId, SID);

    // One id never gets a second session.
    EXPECT_EQ(reply(run, 1), J({ { "err", std::string("a session with the id ") + SID + " already exists" } }));

    auto l = launches();
    ASSERT_EQ(l.size(), 1u) << run.err;
    EXPECT_EQ(l[0]["argv"], J(claude_argv({ "--model", "sonnet", "--effort", "high", "--permission-mode", "manual" }, { "--session-id", SID })));
    EXPECT_EQ(l[0]["cwd"], repo.string());
    EXPECT_EQ(l[0]["env"]["TOLK_SESSION_ID"], SID);
    EXPECT_EQ(l[0]["env"]["TOLK_ENDPOINT"], (home->tolk() / "tolk.sock").string());

    // The title run of the new session named it.
    auto titled = std::find_if(run.events.begin(), run.events.end(),
        [](std::string const& e) { return J::parse(e)["event"] == "session_title"; });
    ASSERT_NE(titled, run.events.end()) << run.err;
    EXPECT_EQ(J::parse(*titled)["payload"]["sessionId"], SID);
}

TEST_F(SendFixture, ClaudeMakesItsOwnWorktree)
{
    // Kept open until the fake has recorded its start: agents stop at the
    // end of tolk-invoke's input, and a loaded machine starts Python slowly.
    Live live({ { "HOME", home->path().string() }, { "FAKE_RECORD_DIR", records.string() },
                  { "PATH", agents_dir().string() + ":" + std::getenv("PATH") } },
        home->path() / "invoke.err");
    live.send("send_msg", args("Add dark mode", J { { "cwd", repo.string() }, { "useWorktree", true }, { "worktreeName", "calm-red-owl" } }));
    auto first = live.reply(1);
    live.send("send_msg", args("x", J { { "sessionId", "0190a5b2-7c1e-7000-8000-0000000000d2" }, { "cwd", repo.string() },
                                        { "useWorktree", true }, { "worktreeName", "../escape" } }));
    auto second = live.reply(2);
    wait_for([&] { return launches().size() >= 1; }, "claude's launch record");
    live.finish();

    auto ok = first["ok"];
    ASSERT_FALSE(ok.is_null()) << first;
    auto dir = (repo / ".claude/worktrees/calm-red-owl").string();
    EXPECT_EQ(ok["snapshot"]["cwd"], dir);
    EXPECT_EQ(ok["snapshot"]["worktreeName"], "calm-red-owl");
    EXPECT_EQ(ok["snapshot"]["branch"], "worktree-calm-red-owl");
    // claude creates it from HEAD, so HEAD's tree is the baseline.
    EXPECT_EQ(user_message_of(ok["snapshot"])["baseline"], git_out(repo, { "rev-parse", "HEAD^{tree}" }).substr(0, 40));
    auto l = launches();
    ASSERT_EQ(l.size(), 1u) << first;
    EXPECT_EQ(l[0]["cwd"], repo.string());
    Strings tail(l[0]["argv"].end() - 4, l[0]["argv"].end());
    EXPECT_EQ(tail, (Strings { "--session-id", SID, "-w", "calm-red-owl" }));

    EXPECT_EQ(second["err"],
        "\"../escape\" cannot be a worktree name: it must be one path component and a valid branch name");
    EXPECT_EQ(index().size(), 1u);
}

// 2026-12: the fake claude ignored -w, so a worktree session's turn-end
// snapshot ran in a directory nobody made ("[snapshot err] git add -A: No
// such file or directory") and the Files view waited for ever.
TEST_F(SendFixture, AWorktreeSessionsTurnIsSnapshottedInTheWorktreeClaudeMade)
{
    auto err_file = home->path() / "invoke.err";
    Live live({ { "HOME", home->path().string() }, { "FAKE_RECORD_DIR", records.string() },
                  { "PATH", agents_dir().string() + ":" + std::getenv("PATH") } },
        err_file);
    live.send("send_msg", args("Add dark mode", J { { "cwd", repo.string() }, { "useWorktree", true }, { "worktreeName", "calm-red-owl" } }));
    ASSERT_TRUE(live.reply(1).contains("ok"));
    live.event("turn_completed");
    live.finish();
    auto dir = repo / ".claude/worktrees/calm-red-owl";
    EXPECT_EQ(git_out(dir, { "rev-parse", "--abbrev-ref", "HEAD" }), "worktree-calm-red-owl\n");
    auto err = read_file(err_file);
    EXPECT_EQ(err.find("[snapshot err]"), std::string::npos) << err;
}

TEST_F(SendFixture, RefusalsBeforeAnythingStarts)
{
    struct Case {
        char const* name;
        J change;
        std::string error;
    };
    Case const cases[] = {
        { "unknown model", { { "model", "nope" } }, "unknown model nope" },
        { "empty model", { { "model", "" } }, "unknown model " },
        { "codex model on claude", { { "model", "gpt-6-sol" } }, "6 Sol is not a Claude Code model" },
        { "unknown harness", { { "harness", "acme" } }, "invalid harness" },
        { "claude model on pi", { { "harness", "pi" }, { "model", "sonnet" } }, "sonnet is not a pi model" },
        { "claude model on fx", { { "harness", "fx" }, { "model", "sonnet" } }, "sonnet is not a fx model" },
        // A launch in a missing folder failed only after the index item was written.
        { "missing folder", { { "cwd", "/nonexistent/repo" } }, "no such project folder: /nonexistent/repo" },
        { "a file", { { "cwd", (repo / "README").string() } }, "no such project folder: " + (repo / "README").string() },
        // Taken from the back end's own working directory, wrong after a restart elsewhere.
        { "relative folder", { { "cwd", "repo" } }, "the project folder must be an absolute path: repo" },
    };
    std::vector<std::string> lines;
    for (auto const& c : cases) {
        J change = c.change;
        if (!change.contains("cwd"))
            change["cwd"] = repo.string();
        lines.push_back(request("send_msg", args("hi", change)));
    }
    auto run = send(lines);
    ASSERT_EQ(run.replies.size(), std::size(cases)) << run.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(reply(run, i), J({ { "err", cases[i].error } }));
    }
    EXPECT_TRUE(index().empty());
    EXPECT_TRUE(jsonl(records / "launches.jsonl").empty());
}

// 2026-12: a Codex whose launcher cannot run read "Codex isn't installed.
// Install it with ...": it is there, and the system says why it fails. Its
// model listing then waited out the whole bound for a launcher that had
// ended at once.
TEST_F(SendFixture, ACodexThatIsThereButCannotRunSaysWhy)
{
    struct Case {
        char const* name;
        char const* script;
        std::string why;
    };
    Case const cases[] = {
        { "missing interpreter", "#!/usr/bin/nodex\n", "/usr/bin/nodex: No such file or directory (os error 2)" },
        { "launcher without node", "#!/bin/sh\necho \"/usr/bin/env: 'node': No such file or directory\" >&2\nexit 127\n",
            "/usr/bin/env: 'node': No such file or directory" },
    };
    auto bin = home->path() / "broken-bin";
    fs::create_directories(bin);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(bin / "codex", c.script);
        fs::permissions(bin / "codex", fs::perms::owner_all);
        InvokeOptions o;
        o.env = { { "FAKE_RECORD_DIR", records.string() }, { "PATH", bin.string() + ":/usr/bin:/bin" },
            { "SHELL", (agents_dir() / "login-shell").string() } };
        // Not invoke(): it puts the fake agents, a working codex among them, first on PATH.
        o.flags.push_back("--no-startup");
        auto run = run_invoke(*home, { request("send_msg", args("hi", { { "harness", "codex" }, { "model", "gpt-6-sol" }, { "cwd", repo.string() } })) }, o);
        ASSERT_EQ(run.replies.size(), 1u) << run.err;
        EXPECT_EQ(reply(run, 0), J({ { "err", "Codex is installed but cannot run: " + (bin / "codex").string() + ": " + c.why } }));
        // The model listing is told it ended, not left to its limit: past it, on a
        // loaded machine, the send read "Codex took too long to answer".
        EXPECT_EQ(run.err.find("took too long"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("[codex models] "), std::string::npos) << run.err;
    }
    EXPECT_TRUE(index().empty());
}

// 2026-12: an agent that could not run read one way in send_msg ("Codex is
// installed but cannot run: ..."), another in agent_availability ("Codex
// isn't installed, so this session can't start.") and not at all in
// agent_accounts. The three now give one cause.
TEST_F(SendFixture, TheThreeTextsAboutAnAgentThatCannotRunAgree)
{
    auto bin = home->path() / "only-bin";
    auto nvm_node = home->path() / ".nvm/versions/node/v22.1.0/bin/node";
    auto installed = [](HarnessKind h, char const* label) {
        return std::string(label) + " isn't installed. Install it with `" + agents::install_command(h) + "`";
    };
    struct Case {
        char const* name;
        char const* harness;
        char const* label;
        std::string script; // the agent's program on PATH; empty: none
        std::string cause;
        bool installable;
    };
    auto no_node = [&](char const* label, char const* program) {
        return std::string(label) + " is installed but cannot run: " + (bin / program).string()
            + ": /usr/bin/env: 'node': No such file or directory";
    };
    auto node_removed = [&](char const* label, char const* program) {
        return std::string(label) + " is installed but cannot run: " + (bin / program).string() + ": " + nvm_node.string()
            + ": No such file or directory (os error 2)";
    };
    Case const cases[] = {
        { "claude gone from PATH", "claude_code", "Claude Code", "", installed(HarnessKind::ClaudeCode, "Claude Code"), true },
        { "codex gone from PATH", "codex", "Codex", "", installed(HarnessKind::Codex, "Codex"), true },
        { "node launcher without node on PATH", "codex", "Codex", "#!/usr/bin/env node\n", no_node("Codex", "codex"), false },
        { "launcher whose node was removed", "codex", "Codex", "#!" + nvm_node.string() + "\n", node_removed("Codex", "codex"),
            false },
        // claude and pi are judged without being run: by their "#!" line.
        { "claude's launcher without node on PATH", "claude_code", "Claude Code", "#!/usr/bin/env node\n",
            no_node("Claude Code", "claude"), false },
        { "claude's launcher whose node was removed", "claude_code", "Claude Code", "#!" + nvm_node.string() + "\n",
            node_removed("Claude Code", "claude"), false },
        { "pi's launcher without node on PATH", "pi", "pi", "#!/usr/bin/env -S node --no-warnings\n", no_node("pi", "pi"),
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin);
        fs::create_directories(bin);
        std::string program = std::string(c.harness) == "claude_code" ? "claude" : c.harness;
        if (!c.script.empty()) {
            write_file(bin / program, c.script);
            fs::permissions(bin / program, fs::perms::owner_all);
        }
        InvokeOptions o;
        // Nothing but the one folder: neither the agents nor node are found.
        o.env = { { "FAKE_RECORD_DIR", records.string() }, { "PATH", bin.string() }, { "LC_ALL", "C" },
            { "SHELL", (agents_dir() / "login-shell").string() } };
        o.flags.push_back("--no-startup");
        J ask = { { "harness", c.harness }, { "cwd", repo.string() } };
        if (std::string(c.harness) == "codex")
            ask["model"] = "gpt-6-sol";
        if (std::string(c.harness) == "pi")
            ask["model"] = "p/m";
        auto run = run_invoke(*home,
            { request("send_msg", args("hi", ask)), request("agent_availability", J::object()),
                request("agent_accounts", { { "cwd", repo.string() }, { "harness", c.harness } }) },
            o);
        ASSERT_EQ(run.replies.size(), 3u) << run.err;
        std::string const tail = c.installable ? "." : "";
        EXPECT_EQ(reply(run, 0), J({ { "err", c.cause + (c.installable ? ", then send again." : "") } }));
        auto rows = reply(run, 1).at("ok");
        auto row = std::find_if(rows.begin(), rows.end(), [&](J const& r) { return r.at("harness") == c.harness; });
        ASSERT_NE(row, rows.end()) << rows;
        EXPECT_EQ(row->at("available"), false);
        EXPECT_EQ(row->at("reason"), c.cause + tail);
        auto accounts = reply(run, 2).at("ok");
        ASSERT_EQ(accounts.size(), 1u) << accounts;
        EXPECT_EQ(accounts[0].at("installed"), false);
        EXPECT_EQ(accounts[0].value("error", J()), J(c.cause + tail));
    }
    EXPECT_TRUE(index().empty());
}

// 2026-12: a claude removed while the app ran still read "available", and
// a prompt answered "couldn't start claude: No such file or directory". A
// program found once is looked for again once it is gone.
TEST_F(SendFixture, AnAgentRemovedWhileTheAppRunsIsLookedForAgain)
{
    auto bin = home->path() / "only-bin";
    write_file(bin / "claude", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
    Live live({ { "HOME", home->path().string() }, { "PATH", bin.string() + ":/usr/bin:/bin" },
        { "SHELL", (agents_dir() / "login-shell").string() }, { "FAKE_RECORD_DIR", records.string() } });
    auto claude_row = [&](int id) {
        auto rows = live.reply(id).at("ok");
        auto row = std::find_if(rows.begin(), rows.end(), [](J const& r) { return r.at("harness") == "claude_code"; });
        return row == rows.end() ? J() : *row;
    };
    live.send("agent_availability", J::object());
    EXPECT_EQ(claude_row(1).at("available"), true);
    fs::remove(bin / "claude");
    std::string const gone = "Claude Code isn't installed. Install it with `" + agents::install_command(HarnessKind::ClaudeCode) + "`";
    live.send("send_msg", args("hi", { { "cwd", repo.string() } }));
    EXPECT_EQ(live.reply(2), J({ { "id", 2 }, { "err", gone + ", then send again." } }));
    live.send("agent_availability", J::object());
    EXPECT_EQ(claude_row(3).at("available"), false);
    EXPECT_EQ(claude_row(3).at("reason"), gone + ".");
    live.finish();
    EXPECT_TRUE(index().empty());
}

// 2026-12 probe: `-w --dangerously-skip-permissions` and `--session-id --`
// reached claude's command line as options of its own.
// 2026-12: the codex "--help" probe shared the driver's standard input, so
// a launcher that read it took the request lines sent while it ran, and
// those were never answered. A probe reads nothing but an end of input.
TEST_F(SendFixture, AProbeThatReadsItsInputTakesNoRequest)
{
    auto took = home->path() / "probe-stdin";
    Live live({ { "HOME", home->path().string() }, { "PATH", agents_dir().string() + ":/usr/bin:/bin" },
        { "SHELL", (agents_dir() / "login-shell").string() }, { "FAKE_CODEX_HELP_STDIN", took.string() } });
    live.send("agent_availability", J::object());
    wait_for([&] { return fs::exists(took.string() + ".started"); }, "the codex probe");
    constexpr int LATER = 4;
    for (int i = 0; i < LATER; ++i)
        live.send("get_integrations", J::object());
    for (int id = 1; id <= 1 + LATER; ++id)
        EXPECT_TRUE(live.reply(id, std::chrono::seconds(10)).contains("ok")) << id;
    live.finish();
    EXPECT_EQ(read_file(took), "");
}

TEST_F(SendFixture, IdsAndNamesThatWouldBeOptionsStartNothing)
{
    seed({ item(SID) });
    std::string const twin = "0190A5B2-7C1E-7000-8000-0000000000D1"; // SID in upper case
    struct Case {
        char const* name;
        J change;
        std::string error;
    };
    Case const cases[] = {
        { "option as worktree name",
            { { "sessionId", "0190a5b2-7c1e-7000-8000-0000000000d3" }, { "useWorktree", true },
                { "worktreeName", "--dangerously-skip-permissions" } },
            "\"--dangerously-skip-permissions\" cannot be a worktree name: it must be one path component and a valid "
            "branch name" },
        { "short option as worktree name",
            { { "sessionId", "0190a5b2-7c1e-7000-8000-0000000000d4" }, { "useWorktree", true }, { "worktreeName", "-x" } },
            "\"-x\" cannot be a worktree name: it must be one path component and a valid branch name" },
        { "new session id --", { { "sessionId", "--" } }, "not a valid session id: --" },
        { "resumed session id --", { { "sessionId", "--" }, { "isNewSession", false } }, "not a valid session id: --" },
        { "upper-case twin, new", { { "sessionId", twin } }, "not a valid session id: " + twin },
        { "upper-case twin, resumed", { { "sessionId", twin }, { "isNewSession", false } }, "not a valid session id: " + twin },
        { "hex that is no uuid", { { "sessionId", "abc-123" } }, "not a valid session id: abc-123" },
    };
    std::vector<std::string> lines;
    for (auto const& c : cases) {
        J change = c.change;
        change["cwd"] = repo.string();
        lines.push_back(request("send_msg", args("hi", change)));
    }
    lines.push_back(wait_ms(700)); // a fake claude started anyway records itself meanwhile
    auto run = send(lines);
    ASSERT_EQ(run.replies.size(), std::size(cases)) << run.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(reply(run, i), J({ { "err", cases[i].error } }));
    }
    auto items = index();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sessionId, SID);
    EXPECT_TRUE(jsonl(records / "launches.jsonl").empty());
    EXPECT_FALSE(fs::exists(repo / ".claude"));
}

// 2026-12: a prompt to an id no item lists started an agent for it: its
// log was left behind with no item to list it, and claude, resuming a
// conversation it never had, was started again and again until the app
// ended. It is refused, and nothing is written or started.
TEST_F(SendFixture, APromptToAnIdNoItemListsIsRefusedAndWritesNothing)
{
    struct Case {
        char const* name;
        J change;
        std::vector<std::pair<std::string, std::string>> env;
    };
    Case const cases[] = {
        { "claude", J { { "harness", "claude_code" }, { "model", "sonnet" } }, {} },
        { "claude that has no such conversation", J { { "harness", "claude_code" }, { "model", "sonnet" } },
            { { "FAKE_CLAUDE_SWEPT", "1" } } },
        { "pi", J { { "harness", "pi" }, { "model", "" } }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        J change = c.change;
        change.update({ { "cwd", repo.string() }, { "isNewSession", false } });
        InvokeOptions o;
        o.env.emplace_back("FAKE_RECORD_DIR", records.string());
        o.env.insert(o.env.end(), c.env.begin(), c.env.end());
        auto run = invoke({ request("send_msg", args("hello", change)), wait_ms(500) }, o);
        ASSERT_EQ(run.replies.size(), 1u) << run.err;
        EXPECT_EQ(reply(run), J({ { "err", std::string("no such session: ") + SID } })) << run.err;
        EXPECT_FALSE(fs::exists(log_of(SID)));
        EXPECT_TRUE(index().empty());
        EXPECT_TRUE(jsonl(records / "launches.jsonl").empty());
        EXPECT_TRUE(run.events.empty()) << run.events.front();
        TearDown();
    }
}

// 2026-12: a restart stored whatever the prompt asked for, before the
// launch: a model pi does not list (pi then ran on its own default) or the
// model and mode of a launch that failed, with claude gone from PATH, where
// the error read "couldn't start claude: No such file or directory". Now a
// model the agent does not list is refused as a live switch refuses it, the
// item keeps what runs, and a missing program says how to install it.
TEST_F(SendFixture, ARestartStoresOnlyWhatRuns)
{
    auto claude_gone = std::string("Claude Code isn't installed. Install it with `")
        + agents::install_command(HarnessKind::ClaudeCode) + "`, then send again.";
    struct Case {
        char const* name;
        J made;          // the first prompt's settings
        J asked;         // the restart's
        bool on_path;    // the agent is still on PATH for the restart
        std::string error;
    };
    Case const cases[] = {
        { "a model pi does not list", { { "harness", "pi" }, { "model", "acme/m1" } },
            { { "harness", "pi" }, { "model", "acme/gone" }, { "permissionMode", "auto" } }, true, "unknown model acme/gone" },
        { "claude gone from PATH", { { "model", "sonnet" } }, { { "model", "opus" }, { "permissionMode", "auto" } }, false,
            claude_gone },
        { "pi gone from PATH", { { "harness", "pi" }, { "model", "acme/m1" } },
            { { "harness", "pi" }, { "model", "acme/m2" }, { "permissionMode", "auto" } }, false,
            "pi isn't installed. Install it with `" + agents::install_command(HarnessKind::Pi) + "`, then send again." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        J made = c.made;
        made["cwd"] = repo.string();
        InvokeOptions first;
        first.env = { { "FAKE_RECORD_DIR", records.string() }, { "FAKE_PI_MODE", "turns" } };
        auto run = invoke({ request("send_msg", args("first", made)), wait_ms(500) }, first);
        ASSERT_EQ(run.replies.size(), 1u) << run.err;
        ASSERT_TRUE(reply(run).contains("ok")) << run.replies[0];
        auto before = index();
        ASSERT_EQ(before.size(), 1u);

        // A new run of the application: no agent runs for the session.
        J asked = c.asked;
        asked["cwd"] = repo.string();
        asked["isNewSession"] = false;
        InvokeOptions again;
        again.env = { { "FAKE_RECORD_DIR", records.string() }, { "FAKE_PI_MODE", "turns" } };
        if (c.on_path) {
            run = invoke({ request("send_msg", args("second", asked)) }, again);
        } else {
            again.env.emplace_back("PATH", "/usr/bin:/bin");
            again.flags.push_back("--no-startup");
            run = run_invoke(*home, { request("send_msg", args("second", asked)) }, again);
        }
        ASSERT_EQ(run.replies.size(), 1u) << run.err;
        EXPECT_EQ(reply(run), J({ { "err", c.error } }));
        auto after = index();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].model.text, before[0].model.text);
        EXPECT_EQ(after[0].permissionMode, ApprovalPolicy::Manual);
        // No agent was started for the session (pi's model probes run without one).
        int sessions = 0;
        for (auto const& l : jsonl(records / "launches.jsonl"))
            sessions += std::find(l["argv"].begin(), l["argv"].end(), "--no-session") == l["argv"].end();
        EXPECT_EQ(sessions, 1);
        TearDown();
    }
}

// ---- an agent that stops reading its input

namespace {

// More than the 64 KiB a Linux pipe holds, so the line cannot all be written
// to an agent that does not read.
// 2026-12: a first prompt the new session's log could not take left an
// idle item in the list, a worktree, and a title run naming it; its
// roll-back then removed a FIFO or a link that sat where the log goes.
TEST_F(SendFixture, AFirstPromptTheLogCannotTakeLeavesNothing)
{
    auto users_file = home->path() / "notes.txt";
    write_file(users_file, "mine\n");
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> make;
        std::function<bool(fs::path const&)> still_there;
        bool in_a_worktree_too = false;
    };
    Case const cases[] = {
        { "a folder", [](fs::path const& at) { fs::create_directories(at / "in-the-way"); },
            [](fs::path const& at) { return fs::exists(at / "in-the-way"); }, true },
        { "a FIFO", [](fs::path const& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
            [](fs::path const& at) { return fs::is_fifo(fs::symlink_status(at)); } },
        { "a link to a file of the user's", [&](fs::path const& at) { fs::create_symlink(users_file, at); },
            [&](fs::path const& at) { return fs::is_symlink(fs::symlink_status(at)) && fs::read_symlink(at) == users_file; } },
        { "a link to nothing", [&](fs::path const& at) { fs::create_symlink(home->path() / "nowhere", at); },
            [](fs::path const& at) { return fs::is_symlink(fs::symlink_status(at)); } },
    };
    for (auto const& c : cases)
        for (bool use_worktree : { false, true }) {
            if (use_worktree && !c.in_a_worktree_too)
                continue;
            SCOPED_TRACE(std::string(c.name) + (use_worktree ? ", in a worktree" : ", in the project"));
            // Something that is no log where the new session's log goes.
            fs::create_directories(log_of(SID).parent_path());
            c.make(log_of(SID));
            auto run = send({ request("send_msg", args("Fix the login", J { { "cwd", repo.string() }, { "useWorktree", use_worktree } })),
                // a title run is detached: time for one to name the session
                wait_ms(3000) });
            ASSERT_EQ(run.replies.size(), 1u) << run.err;
            EXPECT_TRUE(reply(run, 0).contains("err")) << reply(run, 0);
            EXPECT_TRUE(index().empty());
            for (auto const& e : run.events)
                EXPECT_NE(J::parse(e)["event"], "session_title") << e;
            EXPECT_FALSE(fs::exists(repo / ".claude/worktrees") && !fs::is_empty(repo / ".claude/worktrees"));
            EXPECT_EQ(git_out(repo, { "branch", "--list", "worktree-*" }), "");
            EXPECT_TRUE(c.still_there(log_of(SID)));
            EXPECT_EQ(read_file(users_file), "mine\n");
            fs::remove_all(log_of(SID));
        }
}

std::string const BIG_TEXT(70 * 1024, 'x');
constexpr std::string_view GAVE_UP
    = "the agent stopped reading its input, so it was stopped after 1s \u2014 send the message again to restart it";
constexpr std::string_view STOPPED = "the agent was stopped before it read the whole message";

// The live (not zombie) agents started with FAKE_RECORD_DIR=<records>: this
// test's, found even when one died before it could record its start, in
// its shell wrapper or in python. tolk-invoke's own runs of claude (version,
// command probe, titles) have other arguments.
std::vector<int> agents_alive(fs::path const& records)
{
    std::string const marker = "FAKE_RECORD_DIR=" + records.string() + '\0';
    std::vector<int> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto stat = test::read_proc(entry.path() / "stat");
        auto paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z')
            continue;
        if (test::read_proc(entry.path() / "cmdline").find(std::string_view("--permission-prompt-tool\0stdio", 30))
            == std::string::npos)
            continue;
        if (test::read_proc(entry.path() / "environ").find(marker) != std::string::npos)
            out.push_back(std::stoi(name));
    }
    return out;
}

// Polled until `count` agents are seen a few times in a row: mid-exec, a
// process's /proc files read empty for a moment. Bounded, not timed: an
// agent that was never killed sleeps far longer.
std::vector<int> settle_on(fs::path const& records, std::size_t count)
{
    std::vector<int> alive;
    for (int i = 0, same = 0; i < 500 && same < 3; ++i) {
        alive = agents_alive(records);
        same = alive.size() == count ? same + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return alive;
}

bool dies(int pid)
{
    for (int i = 0; i < 500; ++i) {
        auto stat = test::read_proc("/proc/" + std::to_string(pid) + "/stat");
        auto paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The fake claude never reads its stdin: whatever does not fit in the pipe
// waits until the agent is killed.
struct StuckAgent : SendFixture {
    void SetUp() override
    {
        SendFixture::SetUp();
        seed({ item(SID) });
        write_file(records / "script.json", R"({"start":[{"$sleep":300}]})");
    }
    void TearDown() override
    {
        kill_launched();
        SendFixture::TearDown();
    }
    // Agents a failing test left sleeping.
    void kill_launched()
    {
        for (int pid : agents_alive(records))
            ::kill(pid, SIGKILL);
        fs::remove(records / "launches.jsonl");
    }

    InvokeRun stuck(std::vector<std::string> const& lines, std::string limit_seconds, bool parallel)
    {
        InvokeOptions o;
        o.env = { { "FAKE_RECORD_DIR", records.string() }, { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
            { "TOLK_AGENT_WRITE_LIMIT_SECONDS", std::move(limit_seconds) } };
        if (parallel)
            o.flags.push_back("--parallel");
        return invoke(lines, o);
    }
};

std::string with_id(int id, std::string const& cmd, J args)
{
    return J { { "id", id }, { "cmd", cmd }, { "args", std::move(args) } }.dump();
}

// Each reply by its id.
std::map<int, J> by_id(InvokeRun const& run)
{
    std::map<int, J> out;
    for (auto const& line : run.replies) {
        auto reply = J::parse(line);
        out[reply.value("id", -1)] = reply;
    }
    return out;
}

} // namespace

TEST_F(StuckAgent, APromptItDoesNotReadFailsAtTheLimitAndTheNextOneStartsAFreshAgent)
{
    auto image = home->path() / "shot.png";
    write_file(image, "\x89PNG\r\n\x1a\n" + std::string(100 * 1024, 'p'));
    struct Case {
        char const* name;
        std::string prompt;
        std::vector<std::string> attachments;
    };
    Case const cases[] = {
        { "70 KiB of text", BIG_TEXT, {} },
        { "a 100 KiB image", "look", { image.string() } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto live = J { { "cwd", repo.string() }, { "isNewSession", false } };
        auto big = live;
        big["attachmentPaths"] = c.attachments;
        // The wait lets the fresh agent record its start before the end of
        // the input stops it.
        auto run = stuck({ request("send_msg", args(c.prompt, big)), request("send_msg", args("again", live)), wait_ms(3000) },
            "1", false);
        ASSERT_FALSE(run.timed_out) << "a request never answered";
        ASSERT_EQ(run.replies.size(), 2u) << run.err;
        EXPECT_EQ(reply(run, 0), J({ { "err", GAVE_UP } }));
        EXPECT_EQ(reply(run, 1), J({ { "ok", { { "snapshot", nullptr }, { "queued", nullptr }, { "issues", J::array() } } } }));
        // A fresh agent took the stuck one's place, resuming the
        // conversation; tolk-invoke's exit stopped it.
        auto launches = jsonl(records / "launches.jsonl");
        ASSERT_FALSE(launches.empty()) << "the fresh agent never recorded its start";
        Strings tail(launches.back()["argv"].end() - 2, launches.back()["argv"].end());
        EXPECT_EQ(tail, (Strings { "--resume", SID }));
        EXPECT_TRUE(settle_on(records, 0).empty()) << "an agent outlived tolk-invoke";
        kill_launched();
    }
}

TEST_F(StuckAgent, StoppingOrDeletingDoesNotWaitBehindTheStuckPrompt)
{
    struct Case {
        char const* cmd;
        J answer;
    };
    Case const cases[] = {
        { "interrupt_session", J { { "id", 2 }, { "ok", nullptr } } },
        { "delete_session", J { { "id", 2 }, { "ok", true } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cmd);
        // A limit far beyond the run's own, so only the stop can end the write.
        auto run = stuck({ with_id(1, "send_msg", args(BIG_TEXT, J { { "cwd", repo.string() }, { "isNewSession", false } })),
                             wait_ms(1000), with_id(2, c.cmd, { { "sessionId", SID } }) },
            "600", true);
        ASSERT_FALSE(run.timed_out) << "a request never answered";
        auto replies = by_id(run);
        ASSERT_EQ(replies.size(), 2u) << run.err;
        EXPECT_EQ(replies[1], J({ { "id", 1 }, { "err", STOPPED } }));
        EXPECT_EQ(replies[2], c.answer);
        // Nothing else started one, and the stop killed it.
        EXPECT_TRUE(settle_on(records, 0).empty());
        kill_launched();
        seed({ item(SID) });
    }
}

namespace {

// The prompt entry called in this process, so a test can wait for the
// agent to go idle instead of guessing how long a turn takes.
struct LiveFixture : SendFixture {
    std::string old_path = std::getenv("PATH");

    void SetUp() override
    {
        SendFixture::SetUp();
        ::setenv("FAKE_RECORD_DIR", records.c_str(), 1);
        ::setenv("PATH", (agents_dir().string() + ":" + old_path).c_str(), 1);
        agents::binpath::reset_for_tests();
    }
    void TearDown() override
    {
        (void)run(session::manager().settle(SID));
        ::setenv("PATH", old_path.c_str(), 1);
        ::unsetenv("FAKE_RECORD_DIR");
        ::unsetenv("FAKE_CLAUDE_SCRIPT");
        agents::binpath::reset_for_tests();
        SendFixture::TearDown();
    }

    session::SendRequest prompt(std::string text, bool is_new)
    {
        return session::SendRequest { .session_id = SID, .prompt = std::move(text), .harness = HarnessKind::ClaudeCode,
            .model = "sonnet", .permission_mode = ApprovalPolicy::Manual, .cwd = repo.string(), .is_new_session = is_new };
    }

    session::SendOutcome send_ok(session::SendRequest r)
    {
        auto outcome = run(session::send_msg(std::move(r)));
        if (!outcome)
            throw std::runtime_error(outcome.error().chain());
        return std::move(*outcome);
    }

    // Until the live agent's turn has ended.
    void wait_idle()
    {
        for (int i = 0; i < 500; ++i) {
            bool busy = run([]() -> rt::Task<bool> {
                auto slot = co_await session::manager().slot(SID);
                auto guard = co_await slot->mutex.lock();
                if (!slot->session)
                    co_return true;
                auto status = co_await slot->session->status->mutex.lock();
                co_return slot->session->status->value.busy;
            }());
            if (!busy)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the agent stayed busy";
    }
};

} // namespace

TEST_F(LiveFixture, IdleDeliveryLiveModelAndRestartForEffort)
{
    send_ok(prompt("first", true));
    wait_idle();
    auto second = send_ok(prompt("second", false));
    EXPECT_FALSE(second.snapshot);
    EXPECT_FALSE(second.queued);
    wait_idle();
    auto third = prompt("third", false);
    third.model = "opus";
    send_ok(third);
    wait_idle();
    auto fourth = prompt("fourth", false);
    fourth.model = "opus";
    fourth.effort = Effort::Low;
    send_ok(fourth);

    auto l = launches(2);
    ASSERT_EQ(l.size(), 2u);
    auto sent = user_lines(l[0]);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1]["message"]["content"], "second");
    EXPECT_EQ(sent[2]["message"]["content"], "third");
    // Another model is switched in place; another effort restarts claude,
    // which resumes the conversation.
    auto controls = control_lines(l[0]);
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.back(), J({ { "subtype", "set_model" }, { "model", "opus" } }));
    EXPECT_EQ(l[1]["argv"], J(claude_argv({ "--model", "opus", "--effort", "low", "--permission-mode", "manual" }, { "--resume", SID })));
    EXPECT_NE(::kill(l[0]["pid"].get<int>(), 0), 0);
    for (int i = 0; i < 250 && user_lines(l[1]).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(user_lines(l[1]).size(), 1u);
    EXPECT_EQ(user_lines(l[1])[0]["message"]["content"], "fourth");
    EXPECT_EQ(index()[0].effort, Effort::Low);
    EXPECT_EQ(index()[0].model.text, "opus");
}

TEST_F(LiveFixture, ABusyClaudeWithoutAnOpenToolCallQueues)
{
    // The first turn never ends.
    write_file(records / "script.json", R"({"turns":[[]]})");
    ::setenv("FAKE_CLAUDE_SCRIPT", (records / "script.json").c_str(), 1);
    send_ok(prompt("first", true));
    // The window hears of every queued message, whoever sent it.
    std::mutex lock;
    std::vector<J> announced;
    command::set_event_sink([&](std::string_view name, std::string const& payload) {
        std::lock_guard guard(lock);
        if (name == "message_queued")
            announced.push_back(J::parse(payload));
    });
    auto second = send_ok(prompt("second", false));
    command::set_event_sink({});
    ASSERT_TRUE(second.queued);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0], (J { { "id", second.queued->id }, { "sessionId", SID }, { "text", "second" }, { "attachmentPaths", J::array() } }));
    EXPECT_EQ(second.queued->text, "second");
    EXPECT_EQ(second.queued->sessionId, SID);
    auto encoded = J::parse(json::encode(second));
    EXPECT_EQ(encoded["queued"], (J { { "id", second.queued->id }, { "sessionId", SID }, { "text", "second" }, { "attachmentPaths", J::array() } }));
    EXPECT_TRUE(encoded["snapshot"].is_null());
}

TEST_F(LiveFixture, AnAgentThatStopsReadingIsTakenOutOfItsSlot)
{
    // The first turn is answered, then the fake never reads again.
    write_file(records / "script.json", R"({"turns":[[
        {"type":"system","subtype":"init","cwd":"/","session_id":"${SESSION_ID}","tools":[],"mcp_servers":[],"model":"",
         "permissionMode":"default","claude_code_version":"2.1.0","agents":[],"fast_mode_state":"off"},
        {"type":"result","subtype":"success","is_error":false,"duration_ms":1,"result":"ok","session_id":"${SESSION_ID}",
         "total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,
         "cache_creation_input_tokens":0},"modelUsage":{}},
        {"$sleep":300}]]})");
    ::setenv("FAKE_CLAUDE_SCRIPT", (records / "script.json").c_str(), 1);
    ::setenv("TOLK_AGENT_WRITE_LIMIT_SECONDS", "1", 1);
    send_ok(prompt("first", true));
    wait_idle();

    auto sent = run(session::send_msg(prompt(BIG_TEXT, false)));
    ::unsetenv("TOLK_AGENT_WRITE_LIMIT_SECONDS");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), GAVE_UP);
    bool empty = run([]() -> rt::Task<bool> {
        auto slot = co_await session::manager().slot(SID);
        auto guard = co_await slot->mutex.lock();
        co_return !slot->session;
    }());
    EXPECT_TRUE(empty);
    auto l = launches();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(dies(l[0]["pid"].get<int>()));

    send_ok(prompt("again", false));
    l = launches(2);
    ASSERT_EQ(l.size(), 2u);
    for (int i = 0; i < 250 && user_lines(l[1]).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(user_lines(l[1]).size(), 1u);
    EXPECT_EQ(user_lines(l[1])[0]["message"]["content"], "again");
}
