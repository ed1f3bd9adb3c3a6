// The dispatcher's argument reading and error texts, in process, on commands
// bound to a private registry; and the same texts end to end through
// tolk-invoke.
#include "app/dispatch.h"
#include "app/registry.h"
#include "json/nlohmann.h"
#include "support/invoke.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::app;

namespace {

// Stand-ins with the table's parameter shapes.
rt::Task<Result<std::string>> fake_fork(std::string session_id, std::string fork_id, bool worktree)
{
    // The answer spells out each argument, so a swapped or lost one shows in the reply text.
    co_return session_id + "->" + fork_id + (worktree ? " with worktree" : "");
}

// Shows three states for each flag: "1" for true, "0" for false and "-" for no value. With only
// hidden set to true, session s gives "s:--1".
rt::Task<Result<std::string>> fake_flags(std::string session_id, std::optional<bool> archived,
    std::optional<bool> pinned, std::optional<bool> hidden)
{
    auto show = [](std::optional<bool> b) { return b ? (*b ? "1" : "0") : "-"; };
    co_return session_id + ":" + show(archived) + show(pinned) + show(hidden);
}

// A plain function and not a coroutine, registered to run on the main thread. Shot 7 fails with a
// cause wrapped in a second message, to show which of the two reaches the caller; other values
// succeed with nothing to return.
Result<void> fake_shutter(std::uint64_t shot)
{
    if (shot == 7)
        return Fail("the cause").context("the outer message");
    return {};
}

// Fails whatever it is given, with both a JSON value and a plain message; the reply must carry the
// JSON and not the message.
rt::Task<Result<std::uint32_t>> fake_mark(std::string session_id, bool read)
{
    co_return Fail::with_json(R"({"kind":"no_cli"})", "gh is missing");
}

// Built on first use and kept until the process ends. The functions are bound without key names,
// yet the errors below speak of sessionId and forkId: those names come from the spec attached to
// each entry.
Registry& test_registry()
{
    static Registry* r = [] {
        auto* r = new Registry;
        r->task<&fake_fork>("fork_session");
        r->task<&fake_flags>("set_session_flags");
        r->main<&fake_shutter>("browser_shutter_ready");
        r->task<&fake_mark>("mark_session_read");
        return r;
    }();
    return *r;
}

// Takes the path of a real call without a process around it: look up the entry, parse the
// arguments, run the handler. Without args the value stays unset, which the dispatcher reports as
// a bytes payload.
Reply call(std::string_view name, std::optional<std::string_view> args)
{
    auto const* entry = test_registry().find(name);
    EXPECT_NE(entry, nullptr);
    CallArgs call;
    if (args)
        call.value = MUST(json::parse(*args)); // the cases below are valid JSON
    // A main-thread entry answers directly, while a task entry returns a coroutine that has to be
    // driven to its end here.
    if (entry->spec->runs == Runs::Main)
        return entry->main(*entry->spec, call);
    return rt::block_on(entry->task(*entry->spec, std::move(call)));
}

} // namespace

TEST(Dispatcher, ArgumentsAndErrors)
{
    struct Case {
        char const* name;
        std::string_view command;
        std::optional<std::string_view> args;
        bool ok;
        std::string_view json;
    };
    // The error texts are compared whole, so a changed word in the dispatcher fails here. In the
    // optional case, archived is absent and pinned is null; both must arrive as no value, giving
    // "s:--1".
    Case const cases[] = {
        { "all present", "fork_session", R"({"sessionId":"a","forkId":"b","worktree":true})", true, R"("a->b with worktree")" },
        { "extra keys change nothing", "fork_session", R"({"sessionId":"a","forkId":"b","worktree":false,"app":1,"x":[]})", true, R"("a->b")" },
        { "missing required key", "fork_session", R"({"sessionId":"a","worktree":true})", false,
            R"("invalid args `forkId` for command `fork_session`: command fork_session missing required key forkId")" },
        { "first argument error wins", "fork_session", R"({})", false,
            R"("invalid args `sessionId` for command `fork_session`: command fork_session missing required key sessionId")" },
        { "null for a required key", "fork_session", R"({"sessionId":"a","forkId":null,"worktree":true})", false,
            R"("invalid args `forkId` for command `fork_session`: invalid type: null, expected a string")" },
        { "wrong kind", "fork_session", R"({"sessionId":"a","forkId":"b","worktree":"yes"})", false,
            R"("invalid args `worktree` for command `fork_session`: invalid type: string \"yes\", expected a boolean")" },
        { "optional absent or null", "set_session_flags", R"({"sessionId":"s","pinned":null,"hidden":true})", true, R"("s:--1")" },
        { "negative for unsigned", "browser_shutter_ready", R"({"shot":-1})", false,
            R"("invalid args `shot` for command `browser_shutter_ready`: invalid value: integer `-1`, expected u64")" },
        { "fail sends its outermost message", "browser_shutter_ready", R"({"shot":7})", false, R"("the outer message")" },
        { "main command answers null", "browser_shutter_ready", R"({"shot":1})", true, "null" },
        { "structured error value", "mark_session_read", R"({"sessionId":"s","read":true})", false, R"({"kind":"no_cli"})" },
        { "bytes payload", "fork_session", std::nullopt, false,
            R"("invalid args `sessionId` for command `fork_session`: command fork_session expected a value for key sessionId but the IPC call used a bytes payload")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = call(c.command, c.args);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.json, c.json);
    }
}

TEST(Dispatcher, TableHasEveryCommandOnce)
{
    auto const& table = command_table();
    // A fixed count, as is the number of main-thread commands below: adding or removing a command
    // means changing it here too.
    EXPECT_EQ(table.size(), 111u);
    std::size_t main_thread = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The comparison adds 1 or 0, which counts the main-thread entries.
        main_thread += table[i].runs == Runs::Main;
        // Starting at i + 1 compares each pair once and no entry with itself.
        for (std::size_t j = i + 1; j < table.size(); ++j)
            EXPECT_NE(table[i].name, table[j].name);
    }
    EXPECT_EQ(main_thread, 17u);
    // Lookup is case-sensitive: a capital S makes it a different, unknown name.
    EXPECT_EQ(find_command("Send_msg"), nullptr);
    ASSERT_NE(find_command("send_msg"), nullptr);
}

TEST(Invoke, UnknownAndUnavailableCommands)
{
    test::TempHome home;
    auto run = test::run_invoke(home, {
        R"({"cmd":"Send_msg","args":{}})",
        R"({"cmd":"browser_devtools","args":{"sessionId":"x"},"id":3})",
        R"({"cmd":"list_branches"})",
        R"({"cmd":"get_session_page","args":{"sessionId":"0190","turns":8}})",
        R"({"cmd":"list_session_index_items","args":{"archived":"no"}})",
    });
    // A refused command is an answer, not a failure of the program, so the exit code stays 0
    // although all five replies are errors.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.replies.size(), 5u);
    EXPECT_EQ(run.replies[0], R"({"err":"Command Send_msg not found"})");
    // A request's id comes back in its reply, ahead of the error; requests without an id get none.
    EXPECT_EQ(run.replies[1], R"({"id":3,"err":"browser_devtools is not available yet"})");
    EXPECT_EQ(run.replies[2], R"({"err":"list_branches is not available yet"})");
    // sessionId and turns are present, so the message must name before, the one key left out.
    EXPECT_EQ(run.replies[3],
        R"({"err":"invalid args `before` for command `get_session_page`: command get_session_page missing required key before"})");
    EXPECT_EQ(run.replies[4],
        R"({"err":"invalid args `archived` for command `list_session_index_items`: invalid type: string \"no\", expected a boolean"})");
}

// 2026-12 probe: read_file of "/etc/hostname\0.png" answered an image. The
// operating system stops a path at its first NUL, so the text checked and
// the file opened differed; every argument but free text refuses a NUL.
TEST(Invoke, NulBytesInPathsNamesAndIdsAreRefused)
{
    using J = nlohmann::json;
    // The files and the directory made below really exist under the part of each name before the
    // NUL. Without the refusal, a path cut off there would open something valid and the command
    // would go through.
    test::TempHome home;
    auto at = [&](std::string const& name) { return (home.path() / name).string(); };
    test::write_file(home.path() / "note.md", "v1");
    test::write_file(home.path() / "a.png", "png");
    std::filesystem::create_directories(home.path() / "p");
    // The length is given because a string built from the literal alone would end at its first NUL
    // and be empty.
    std::string const nul("\0", 1);
    auto request = [](std::string const& cmd, J args) { return J { { "cmd", cmd }, { "args", std::move(args) } }.dump(); };
    struct Case {
        char const* name;
        std::string request;
        std::string key;
        std::string command;
    };
    // Each case expects the refusal to name one argument. In the list of paths the first is fine
    // and the second is not, so one bad element refuses the whole list. The send_msg case has a
    // NUL in both prompt and cwd, and the message must name cwd: the prompt, being free text, is
    // let through.
    Case const cases[] = {
        { "extension past the NUL", request("read_file", { { "path", "/etc/hostname" + nul + ".png" } }), "path", "read_file" },
        { "directory", request("list_dir", { { "cwd", home.path().string() }, { "dir", "p" + nul + "x" } }), "dir", "list_dir" },
        { "project", request("add_project", { { "path", at("p") + nul + "x" } }), "path", "add_project" },
        { "saved document", request("save_doc", { { "path", at("note.md") + nul + ".txt" }, { "text", "overwritten" } }), "path",
            "save_doc" },
        { "one path of many", request("read_attachments", { { "paths", { at("a.png"), at("a.png") + nul + "x" } } }), "paths",
            "read_attachments" },
        { "working directory", request("send_msg", { { "sessionId", "0190a5b2-7c1e-7000-8000-0000000000e1" },
            { "prompt", "a" + nul + "b" }, { "attachmentPaths", J::array() }, { "harness", "claude_code" },
            { "model", "sonnet" }, { "permissionMode", "manual" }, { "fast", false }, { "cwd", at("p") + nul + "x" },
            { "useWorktree", false }, { "isNewSession", true } }), "cwd", "send_msg" },
    };
    std::vector<std::string> lines;
    for (auto const& c : cases)
        lines.push_back(c.request);
    // Free text holds a NUL as content.
    lines.push_back(request("save_doc", { { "path", at("note.md") }, { "text", "x" + nul + "y" } }));
    auto run = test::run_invoke(home, lines);
    // One reply for each case and one for the extra save at the end, which is checked apart from
    // the others.
    ASSERT_EQ(run.replies.size(), std::size(cases) + 1) << run.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        auto message = "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.key + " must not contain a NUL byte";
        // Compared as parsed values, so the expected message can be put together from the case's
        // key and command without escaping it by hand.
        EXPECT_EQ(J::parse(run.replies[i]), J({ { "err", message } }));
    }
    EXPECT_EQ(run.replies.back(), R"({"ok":"saved"})");
    // The byte must survive the whole way from request to file: three bytes, x, NUL, y, not a text
    // cut off after x.
    EXPECT_EQ(test::read_file(home.path() / "note.md"), "x" + nul + "y");
    // The refusal has to come before any handler stores something: the refused add_project must
    // leave no project list, and the refused send_msg no session index.
    EXPECT_FALSE(std::filesystem::exists(home.tolk() / "projects.json"));
    EXPECT_FALSE(std::filesystem::exists(home.tolk() / "sessions" / "index.json"));
}
