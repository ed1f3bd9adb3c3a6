// The dispatcher's argument reading and error texts, in process, on commands
// bound to a private registry; and the same texts end to end through
// tolk-invoke.
#include "command/dispatch.h"
#include "command/registry.h"
#include "json/nlohmann.h"
#include "command/request.h"
#include "base/utf8.h"
#include "support/invoke.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tolk;
using namespace tolk::command;

namespace {

// Stand-ins with the table's parameter shapes.
rt::Task<Result<std::string>> fake_fork(std::string session_id, std::string fork_id, bool worktree)
{
    // The three arguments go into the reply so that a mixed-up order or a lost flag changes the
    // text: "a", "b" and true give "a->b with worktree".
    co_return session_id + "->" + fork_id + (worktree ? " with worktree" : "");
}

rt::Task<Result<std::string>> fake_flags(std::string session_id, std::optional<bool> archived,
    std::optional<bool> pinned, std::optional<bool> hidden)
{
    // Three outcomes stay distinct: "-" for no value, "1" for true and "0" for false. With pinned
    // null, hidden true and archived left out, the flags print as "--1", which shows that null and
    // an absent key both arrive as an empty optional.
    auto show = [](std::optional<bool> b) { return b ? (*b ? "1" : "0") : "-"; };
    co_return session_id + ":" + show(archived) + show(pinned) + show(hidden);
}

Result<void> fake_shutter(std::uint64_t shot)
{
    // Only shot 7 fails, and it carries two messages, so the test can tell which one reaches the
    // reply. The table below expects the outer text alone, without "the cause".
    if (shot == 7)
        return Fail("the cause").context("the outer message");
    return {};
}

rt::Task<Result<std::uint32_t>> fake_mark(std::string session_id, bool read)
{
    // The failure holds both a JSON value and a plain message. The reply must carry the object
    // itself, so the text "gh is missing" does not appear in the expected result.
    co_return Fail::with_json(R"({"kind":"no_cli"})", "gh is missing");
}

// Built on the first call and shared by the tests that follow; nothing deletes it. The names must
// be ones the command table knows, because run reads each entry's spec.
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

Reply run(std::string_view name, CallArgs call)
{
    auto const* entry = test_registry().find(name);
    EXPECT_NE(entry, nullptr);
    if (entry->spec->runs == Runs::Main)
        return entry->main(*entry->spec, call);
    return rt::block_on(entry->task(*entry->spec, std::move(call)));
}

// Parses the argument text and passes it to run. With nullopt, call.value keeps its default state,
// which the dispatcher reports as a bytes payload; that differs from "{}", which is a value with
// its keys missing.
Reply call(std::string_view name, std::optional<std::string_view> args)
{
    CallArgs call;
    if (args)
        call.value = MUST(json::parse(*args)); // the cases below are valid JSON
    return run(name, std::move(call));
}

} // namespace

TEST(Dispatcher, ArgumentsAndErrors)
{
    struct Case {
        char const* name;
        std::string_view command;
        std::optional<std::string_view> args;
        bool ok;
        // Compared as exact serialized text, so a string result includes its own quotes and a
        // command with no result reads as null.
        std::string_view json;
    };
    // The rows pin whole error texts, including the argument named. An empty object lacks all
    // three keys of fork_session, yet the error names sessionId, the first one. A shot of -1 must
    // be refused rather than wrap round to a large unsigned number.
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
        // Adds the row's name to a failure message. The checks below do not stop the loop, so one
        // run can report several failing rows.
        SCOPED_TRACE(c.name);
        Reply r = call(c.command, c.args);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.json, c.json);
    }
}

TEST(RequestReader, HandsTheLineOnAsTheCallsArguments)
{
    // Escapes are undone in the line itself; the id is echoed in free-form order.
    auto request = read_request(R"({"id":[1,{"b":2,"a":1}],"cmd":"fork_session","args":{"sessionId":"a\"b\n","forkId":"\u00e9\ud83d\ude00","worktree":true}})");
    auto* call = std::get_if<CallRequest>(&request);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->name, "fork_session");
    // The object inside the id was sent with b before a and comes back with a first, while the
    // array keeps its order.
    EXPECT_EQ(call->id_json, R"([1,{"a":1,"b":2}])");
    // Copied before args is moved out, so the name given to run does not depend on what the move
    // leaves behind in call.
    std::string name(call->name);
    Reply reply = run(name, std::move(call->args));
    EXPECT_EQ(reply.json, R"("a\"b\n->é😀 with worktree")");

    // No "args" reads as {} did.
    auto bare = read_request(R"({"cmd":"fork_session"})");
    // The missing-key message proves that absent args became an empty object. Had the value been
    // left unset, the bytes payload message would appear instead.
    EXPECT_EQ(run("fork_session", std::move(std::get<CallRequest>(bare).args)).json,
        R"("invalid args `sessionId` for command `fork_session`: command fork_session missing required key sessionId")");
}

// The wait rows show that the range is judged before the fraction is dropped: 60000.5 is refused
// although it would truncate to 60000, while 0.9 is accepted as 0. 1e300 fits no integer type, so
// it has to be compared as a floating-point number before any conversion.
TEST(RequestReader, RefusalsAndWaits)
{
    std::string const wait_refused = R"(tolk-invoke: "wait" takes 0 to 60000 milliseconds)";
    struct Case {
        char const* name;
        std::string line;
        std::optional<long> wait_ms; // else refused with `message`
        std::string message;
    } const cases[] = {
        { "longest wait", R"({"wait":60000})", 60000, "" },
        { "fraction dropped", R"({"wait":0.9})", 0, "" },
        { "past the longest", R"({"wait":60000.5})", std::nullopt, wait_refused },
        { "for ever", R"({"wait":1e18})", std::nullopt, wait_refused },
        { "beyond any integer", R"({"wait":1e300})", std::nullopt, wait_refused },
        { "negative", R"({"wait":-1})", std::nullopt, wait_refused },
        { "not a number", R"({"wait":"5"})", std::nullopt, wait_refused },
        { "array", "[1]", std::nullopt, "tolk-invoke: not a JSON object: " },
        { "broken", R"({"cmd":"x")", std::nullopt, "tolk-invoke: not a JSON object: EOF while parsing an object at line 1 column 10" },
        { "cmd not a string", R"({"cmd":1})", std::nullopt, R"(tolk-invoke: a request needs "cmd")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = read_request(c.line);
        // Each row expects exactly one kind of request. The ASSERT comes before std::get because
        // std::get throws when the variant holds another alternative.
        if (c.wait_ms) {
            ASSERT_TRUE(std::holds_alternative<WaitRequest>(request));
            EXPECT_EQ(std::get<WaitRequest>(request).duration.count(), *c.wait_ms);
        } else {
            ASSERT_TRUE(std::holds_alternative<BadRequest>(request));
            EXPECT_EQ(std::get<BadRequest>(request).message, c.message);
        }
    }
}

TEST(Dispatcher, TableHasEveryCommandOnce)
{
    auto const& table = command_table();
    // Both totals are fixed numbers, so adding or removing a command means changing this one, and
    // also the 17 below if the command runs on the main thread.
    EXPECT_EQ(table.size(), 114u);
    std::size_t main_thread = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        main_thread += table[i].runs == Runs::Main;
        // Starting at i + 1 compares each pair once and keeps a row from being compared with
        // itself.
        for (std::size_t j = i + 1; j < table.size(); ++j)
            EXPECT_NE(table[i].name, table[j].name);
    }
    EXPECT_EQ(main_thread, 17u);
    // Lookup is case-sensitive: the capital S alone makes the name unknown.
    EXPECT_EQ(find_command("Send_msg"), nullptr);
    ASSERT_NE(find_command("send_msg"), nullptr);
}

// Each row says how it meets a session another process runs, and one that
// claims or asks names the session it means.
TEST(Dispatcher, EveryCommandSaysHowItMeetsAnotherProcesssSession)
{
    for (auto const& spec : command_table()) {
        EXPECT_NE(spec.owner, Owner::Undeclared) << spec.name;
        // Owner::Any is the one value that frees a command from having a sessionId key.
        if (spec.owner != Owner::Any)
            EXPECT_NE(std::find(spec.keys.begin(), spec.keys.end(), "sessionId"), spec.keys.end()) << spec.name;
    }
}

TEST(Invoke, UnknownCommandsAndBadArguments)
{
    test::TempHome home;
    auto run = test::run_invoke(home, {
        R"({"cmd":"Send_msg","args":{}})",
        R"({"cmd":"get_session_page","args":{"sessionId":"0190","turns":8},"id":3})",
        R"({"cmd":"list_session_index_items","args":{"archived":"no"}})",
    });
    // Three failing requests still end in exit code 0, since a bad command is answered in its
    // reply and does not stop the run. The replies follow the order of the requests, and only the
    // one that sent an id gets it back.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.replies.size(), 3u);
    EXPECT_EQ(run.replies[0], R"({"err":"Command Send_msg not found"})");
    EXPECT_EQ(run.replies[1],
        R"({"id":3,"err":"invalid args `before` for command `get_session_page`: command get_session_page missing required key before"})");
    EXPECT_EQ(run.replies[2],
        R"({"err":"invalid args `archived` for command `list_session_index_items`: invalid type: string \"no\", expected a boolean"})");
}

// Every command of the table is served: tolk-invoke binds all but the
// three the window binds itself.
TEST(Invoke, EveryCommandOfTheTableIsServed)
{
    test::TempHome home;
    test::InvokeOptions o;
    o.flags.push_back("--list-commands");
    auto run = test::run_invoke(home, {}, o);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.replies.size(), 1u) << run.err; // one JSON array of names
    std::string const& listed = run.replies[0];
    std::string_view const window_only[] = { "confirm_quit", "dismiss_quit", "notify_session" };
    for (auto const& spec : command_table()) {
        if (std::find(std::begin(window_only), std::end(window_only), spec.name) != std::end(window_only))
            continue;
        // The quotes are part of the search, so a name that is merely the start of a longer listed
        // name does not count as found.
        EXPECT_NE(listed.find("\"" + std::string(spec.name) + "\""), std::string::npos) << spec.name;
    }
}

// 2026-12 probe: read_file of "/etc/hostname\0.png" answered an image. The
// operating system stops a path at its first NUL, so the text checked and
// the file opened differed; every argument but free text refuses a NUL.
TEST(Invoke, NulBytesInPathsNamesAndIdsAreRefused)
{
    using J = nlohmann::json;
    test::TempHome home;
    auto at = [&](std::string const& name) { return (home.path() / name).string(); };
    test::write_file(home.path() / "note.md", "v1");
    test::write_file(home.path() / "a.png", "png");
    std::filesystem::create_directories(home.path() / "p");
    // The length is given because a string built from the literal alone would stop at the NUL and
    // come out empty.
    std::string const nul("\0", 1);
    auto request = [](std::string const& cmd, J args) { return J { { "cmd", cmd }, { "args", std::move(args) } }.dump(); };
    struct Case {
        char const* name;
        std::string request;
        std::string key;
        std::string command;
    };
    // Each row puts a NUL into the argument named by key. In the send_msg row the prompt holds one
    // too, yet the error must name cwd, since a prompt is free text.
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
    // Checked first because the loop pairs reply i with case i, and the last reply belongs to the
    // extra save_doc request.
    ASSERT_EQ(run.replies.size(), std::size(cases) + 1) << run.err;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto const& c = cases[i];
        SCOPED_TRACE(c.name);
        auto message = "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.key + " must not contain a NUL byte";
        EXPECT_EQ(J::parse(run.replies[i]), J({ { "err", message } }));
    }
    EXPECT_EQ(run.replies.back(), R"({"ok":"saved"})");
    // The expected string is three bytes long, so a save that cut the text at the NUL would fail
    // here.
    EXPECT_EQ(test::read_file(home.path() / "note.md"), "x" + nul + "y");
    // A refusal must come before any effect: after the add_project and send_msg rows neither of
    // these files may exist.
    EXPECT_FALSE(std::filesystem::exists(home.tolk() / "projects.json"));
    EXPECT_FALSE(std::filesystem::exists(home.tolk() / "sessions" / "index.json"));
}

TEST(Invoke, HugeNamesAreQuotedShortenedAndWaitsAreBounded)
{
    test::TempHome home;
    // 1 << 20 is 1048576, the byte count quoted in the shortened messages below.
    std::string huge(std::size_t(1) << 20, 'n');
    std::string start(ECHO_LIMIT_BYTES, 'n');
    // Before the bound, the 1e18 wait slept for ever and the run timed out.
    auto run = test::run_invoke(home,
        {
            R"({"cmd":")" + huge + R"("})",
            R"({"cmd":"list_session_index_items","args":{"archived":")" + huge + R"("},"id":2})",
            R"({"wait":1e18})",
            R"({"wait":0})",
            R"({"cmd":"Send_msg","id":3})",
        },
        { .flags = { "--no-startup" } });
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Five lines give four replies, because an accepted wait such as 0 answers nothing while the
    // refused 1e18 does. So replies[3] belongs to the fifth line.
    ASSERT_EQ(run.replies.size(), 4u);
    EXPECT_EQ(run.replies[0], R"({"err":"Command )" + start + R"(… (1048576 bytes) not found"})");
    // For a string value the ellipsis stands inside the closing quote and the byte count after it.
    // The command name above has no quotes, so there the two simply follow each other.
    EXPECT_EQ(run.replies[1], R"({"id":2,"err":"invalid args `archived` for command `list_session_index_items`: invalid type: string \")"
            + start + R"(…\" (1048576 bytes), expected a boolean"})");
    EXPECT_EQ(run.replies[2], R"({"err":"tolk-invoke: \"wait\" takes 0 to 60000 milliseconds"})");
    EXPECT_EQ(run.replies[3], R"({"id":3,"err":"Command Send_msg not found"})");
}

TEST(Invoke, TrackingCommandsAnswerNull)
{
    test::TempHome home;
    auto run = test::run_invoke(home, {
        R"({"cmd":"track_feature","args":{"feature":"fork"}})",
        R"({"cmd":"track_feature","args":{"feature":{"name":"fork","n":2}}})",
        R"({"cmd":"track_active_day","args":{}})",
        R"({"cmd":"track_active_day"})",
    });
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // A feature given as a string or as an object, and args given as {} or left out, must all
    // produce the same reply.
    EXPECT_EQ(run.replies, (std::vector<std::string>(4, R"({"ok":null})")));
}
