// Every command whose handler runs work on the blocking pool, repeated a few
// hundred times in one tolk-invoke built with AddressSanitizer (see ./build).
// g++ 12 copied read_doc's `[path]` capture bit for bit and destroyed both
// copies: an ordinary build aborted after the first call or after dozens,
// depending on the path's length; ASan stops at the first double free.
#include "session/ops_support.h"
#include "support/paths.h"

#include <cstdio>
#include <functional>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

std::string const SID = "0190a0b0-0000-7000-8000-000000000a51";

// One id per call for the commands that make a session.
std::string nth_id(int i)
{
    // Twelve hex digits and the terminating NUL.
    char tail[13];
    // The offset keeps these ids apart from SID, whose tail is 000000000a51: call 0 gives
    // 0000000f0000 and call 99 gives 0000000f0063.
    std::snprintf(tail, sizeof tail, "%012x", 0xf0000 + i);
    return std::string("0190a0b0-0000-7000-8000-") + tail;
}

// Gives the cases their material: a short and a very long document path, an image inside the
// repository, and one stored session with a message from each side.
struct AsanInvoke : OpsFixture {
    fs::path doc;
    fs::path long_doc;
    fs::path image;

    void SetUp() override
    {
        // Must come first, because home and repo, used below, belong to the base fixture.
        OpsFixture::SetUp();
        doc = home->path() / "doc.md";
        write_file(doc, "doc\n");
        // Over 1,100 bytes: paths this long aborted on the first call.
        fs::path dir = home->path();
        // Five names of 240 bytes plus their slashes make 1,205 bytes. Each name stays under the
        // usual 255-byte limit for one file name, so the length has to come from nesting.
        for (char c : { 'a', 'b', 'c', 'd', 'e' })
            dir /= std::string(240, c);
        long_doc = dir / "doc.md";
        write_file(long_doc, "long\n");
        image = repo / "shot.png";
        // Just the eight-byte PNG signature, with no image data after it.
        write_file(image, "\x89PNG\r\n\x1a\n");
        seed({ item(SID) });
        append(SID, UserMessage { .text = "hi" });
        append(SID, AssistantText { .text = "hello" });
    }
};

// One command, or one pair of commands, to repeat. The requests come from a function, not from
// stored text, because the paths in them exist only once the fixture is set up.
struct Case {
    char const* name;
    // Counts calls of lines, not request lines: 100 calls that return two lines each send 200
    // requests.
    int calls;
    // The request lines of call i.
    std::function<std::vector<std::string>(AsanInvoke const&, int)> lines;
    // Every reply, exactly; null: each reply is {"ok":...}.
    char const* expect;
};

using R = OpsFixture;

// Where an exact reply is given it must hold for each line of each call, so such a case has to
// leave things as it found them or be indifferent to what the previous call did.
std::vector<Case> const CASES = {
    { "read_doc_of_15_bytes", 300,
        [](auto&, int) { return std::vector { R::request("read_doc", { { "path", "/tolk-no-doc.md" } }) }; },
        R"({"err":"No file at this path."})" },
    { "read_doc", 300, [](auto& f, int) { return std::vector { R::request("read_doc", { { "path", f.doc.string() } }) }; },
        R"({"ok":"doc\n"})" },
    { "read_doc_of_over_1100_bytes", 300,
        [](auto& f, int) { return std::vector { R::request("read_doc", { { "path", f.long_doc.string() } }) }; },
        R"({"ok":"long\n"})" },
    { "save_doc", 300,
        [](auto& f, int) {
            // The new text and the expected text both equal what the file already holds, so the
            // last call meets the same file as the first.
            return std::vector { R::request("save_doc", { { "path", f.doc.string() }, { "text", "doc\n" }, { "expect", "doc\n" } }) };
        },
        R"({"ok":"saved"})" },
    { "watch_docs", 300,
        [](auto& f, int) { return std::vector { R::request("watch_docs", { { "scope", "s" }, { "paths", { f.doc.string() } } }) }; },
        R"({"ok":null})" },
    { "read_file", 300, [](auto& f, int) { return std::vector { R::request("read_file", { { "path", (f.repo / "README").string() } }) }; },
        nullptr },
    { "list_dir", 300,
        [](auto& f, int) { return std::vector { R::request("list_dir", { { "cwd", f.repo.string() }, { "dir", "" } }) }; }, nullptr },
    { "search_files", 300,
        [](auto& f, int) {
            return std::vector { R::request("search_files", { { "cwd", f.repo.string() }, { "query", "read" }, { "limit", 10 } }) };
        },
        nullptr },
    { "warm_file_index", 300,
        [](auto& f, int) { return std::vector { R::request("warm_file_index", { { "cwd", f.repo.string() } }) }; },
        R"({"ok":null})" },
    { "read_attachments", 300,
        [](auto& f, int) {
            return std::vector { R::request("read_attachments", { { "paths", { (f.repo / "README").string(), f.image.string() } } }) };
        },
        nullptr },
    { "get_session_page", 300,
        [](auto&, int) {
            // 1 << 20 is 1,048,576, far beyond the two entries the fixture appended.
            return std::vector { R::request("get_session_page", { { "sessionId", SID }, { "before", 1 << 20 }, { "turns", 2 } }) };
        },
        nullptr },
    { "get_session_by_id", 300,
        [](auto&, int) { return std::vector { R::request("get_session_by_id", { { "sessionId", SID }, { "turns", 2 } }) }; },
        nullptr },
    { "add_and_forget_pi_key", 100,
        [](auto&, int) {
            // The key is added and removed within one call, so the next call starts without it.
            // Both commands answer null, which lets one expected text cover the pair.
            return std::vector {
                R::request("add_agent_account",
                    { { "harness", "pi" }, { "provider", "anthropic" }, { "auth", "api_key" }, { "key", "sk-test" } }),
                R::request("sign_out_agent", { { "harness", "pi" }, { "provider", "anthropic" } }),
            };
        },
        R"({"ok":null})" },
    { "agent_accounts", 30, [](auto& f, int) { return std::vector { R::request("agent_accounts", { { "cwd", f.repo.string() } }) }; },
        nullptr },
    { "list_open_apps", 100, [](auto&, int) { return std::vector { R::request("list_open_apps", J::object()) }; }, nullptr },
    { "open_in_app", 100,
        [](auto& f, int) {
            // The application path names nothing that exists, so a refusal is the expected reply,
            // a hundred times over.
            return std::vector { R::request("open_in_app", { { "appPath", "/nowhere/none.desktop" }, { "path", f.repo.string() } }) };
        },
        R"({"err":"/nowhere/none.desktop is not an application Tolk lists."})" },
    { "list_local_servers", 30,
        [](auto&, int) { return std::vector { R::request("list_local_servers", { { "sessionId", SID } }) }; }, nullptr },
    { "check_agent_updates", 30, [](auto&, int) { return std::vector { R::request("check_agent_updates", J::object()) }; },
        nullptr },
    { "fork_and_delete_session", 100,
        [](auto&, int i) {
            // Each call forks to an id of its own and deletes that fork again, so forks do not
            // pile up and SID remains the source throughout.
            return std::vector {
                R::request("fork_session", { { "sessionId", SID }, { "forkId", nth_id(i) }, { "worktree", false } }),
                R::request("delete_session", { { "sessionId", nth_id(i) } }),
            };
        },
        nullptr },
    { "send_msg_with_an_image", 20,
        [](auto& f, int i) {
            // isNewSession is true in each call, so each needs an id not used before; a fixed one
            // would name an existing session from the second call on.
            return std::vector { R::request("send_msg",
                { { "sessionId", nth_id(i) }, { "prompt", "look" }, { "attachmentPaths", { f.image.string() } },
                    { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
                    { "fast", false }, { "cwd", f.repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                    { "worktreeName", nullptr }, { "isNewSession", true } }) };
        },
        nullptr },
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then show the case's name instead of a dump of its bytes.
void PrintTo(Case const& c, std::ostream* out)
{
    *out << c.name;
}

// Joins the fixture with the parameter, which is why the test can hand itself to c.lines.
struct Repeated : AsanInvoke, ::testing::WithParamInterface<Case> {};

TEST_P(Repeated, NoSanitizerReport)
{
    auto const& c = GetParam();
    std::vector<std::string> lines;
    // All calls go to one process, since a double free may show only after dozens of calls on the
    // same heap.
    for (int i = 0; i < c.calls; ++i)
        for (auto& line : c.lines(*this, i))
            lines.push_back(std::move(line));
    InvokeOptions options;
    // Replaces the ordinary program with the one built with AddressSanitizer, which must have been
    // built beforehand.
    options.program = binary_dir() + "/asan/src/app/tolk-invoke";
    // Nothing here is about speed: the limit only ends a hung run.
    options.timeout_seconds = 600;
    // The update probes ask a port nothing listens on, not the network.
    for (auto const* name : { "TOLK_CLAUDE_RELEASES_URL", "TOLK_NPM_REGISTRY_URL", "TOLK_PI_SITE_URL", "TOLK_FX_RELEASES_URL" })
        options.env.emplace_back(name, "http://127.0.0.1:9");
    auto run = invoke(lines, options);

    // The report is the tail of stderr; the run's own lines come before it.
    auto report = run.err.size() > 6000 ? run.err.substr(run.err.size() - 6000) : run.err;
    ASSERT_FALSE(run.timed_out) << report;
    // Checked before the exit code and the reply count, since a sanitizer stop would upset those
    // as well and its report is the more useful message.
    ASSERT_TRUE(run.err.find("AddressSanitizer") == std::string::npos) << report;
    ASSERT_EQ(run.exit_code, 0) << report;
    ASSERT_EQ(run.replies.size(), lines.size()) << report;
    // Replies are matched to requests by position, which the count check above makes possible. The
    // assertions are fatal, so a broken command prints one mismatch and not hundreds.
    for (std::size_t i = 0; i < run.replies.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        if (c.expect)
            ASSERT_EQ(run.replies[i], c.expect);
        else
            ASSERT_TRUE(J::parse(run.replies[i]).contains("ok")) << run.replies[i];
    }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(BlockingPoolCommands, Repeated, ::testing::ValuesIn(CASES),
    [](auto const& info) { return std::string(info.param.name); });

} // namespace
