// The tracker commands through tolk-invoke on a scratch home: Linear against
// a loopback mock that logs every request (its key, query text and
// variables), GitHub through the fake gh that logs its argv.
#include "issues/mock.h"
#include "support/paths.h"

#include <chrono>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tolk::test;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Goes first on the child's PATH in call(), so that a plain "gh" resolves to the fixture ahead of
// an installed one.
fs::path const FAKE_GH_DIR = fs::path(source_dir()) / "tests/fixtures/gh";

// Builds one request as compact JSON text. The json type sorts its keys, so
// request("get_integrations") gives {"args":{},"cmd":"get_integrations"}.
std::string request(std::string const& cmd, json args = json::object())
{
    return json { { "cmd", cmd }, { "args", std::move(args) } }.dump();
}

// Permission bits of a path, following links. If stat fails, the zeroed struct gives 0, which no
// check for 0600 accepts.
unsigned mode_of(fs::path const& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return info.st_mode & 0777;
}

// One Linear issue node as the issues query answers it.
json node(std::string identifier, int priority, std::string title = "Crash on start")
{
    // The id is derived from the identifier ("id-TLK-1"), and all nodes share the same dates, so a
    // list built from them differs in order by priority alone. Tests that need a description,
    // comments or team states add those members to the result.
    return {
        { "id", "id-" + identifier }, { "identifier", identifier }, { "title", title },
        { "url", "https://linear.app/t/issue/" + identifier }, { "priority", priority },
        { "createdAt", "2026-12-01T10:00:00Z" }, { "updatedAt", "2026-12-02T10:00:00Z" },
        { "state", { { "id", "s-todo" }, { "name", "Todo" }, { "type", "unstarted" }, { "color", "#aaaaaa" } } },
        { "assignee", { { "name", "Ann" }, { "avatarUrl", "https://a/ann.png" } } }, { "creator", nullptr },
        { "labels", { { "nodes", { { { "name", "bug" }, { "color", "#ff0000" } } } } } },
        { "attachments", { { "nodes", json::array() } } }, { "team", { { "key", "TLK" } } },
        { "project", nullptr },
    };
}

// Wraps the nodes as data.issues.nodes, the shape the list query and the lookup by number are both
// answered with. For no issues pass json::array(), since empty braces would make a null.
json issues_answer(json nodes)
{
    return { { "data", { { "issues", { { "nodes", std::move(nodes) } } } } } };
}

// Must match the sent query byte for byte, the newlines at both ends included, because the list
// test compares the whole request body as text.
std::string const ISSUES_QUERY_TEXT = "\n"
                                      "query($filter:IssueFilter,$first:Int!){\n"
                                      " issues(filter:$filter,first:$first,orderBy:createdAt){nodes{\n"
                                      "  id identifier title url priority createdAt updatedAt\n"
                                      "  state{id name type color}\n"
                                      "  assignee{name avatarUrl}\n"
                                      "  creator{name avatarUrl}\n"
                                      "  labels(first:10){nodes{name color}}\n"
                                      "  attachments(first:20){nodes{url}}\n"
                                      "  team{key}\n"
                                      "  project{name}\n"
                                      " }}}\n";

struct Trackers : ::testing::Test {
    // Declared before linear, so the mock started in this directory is destroyed before the
    // directory's owner. It is a pointer so that fresh_home() can swap it.
    std::unique_ptr<TempHome> home = std::make_unique<TempHome>();
    LinearMock linear;
    fs::path gh_log;
    fs::path gh_rules;

    void SetUp() override
    {
        tolk::rt::init_process();
        fresh_home();
    }

    // Replaces the home, so that a loop's next case sees no credentials, settings or gh log of the
    // one before. Stored keys and gh rules are gone afterwards, so call it ahead of store_key(),
    // gh() and start(), which work on the current home.
    void fresh_home()
    {
        home = std::make_unique<TempHome>();
        gh_log = home->path() / "gh.log";
        gh_rules = home->path() / "gh-rules.json";
        // An empty rule list, so the file named in FAKE_GH_RULES exists even in tests that script
        // no gh answers.
        write_file(gh_rules, "[]");
    }

    // A fatal failure in the mock's start returns from this helper, not from the test that called
    // it; the test is marked failed but runs on.
    void start(json script) { ASSERT_NO_FATAL_FAILURE(linear.start(home->path(), "linear", script)); }
    // Overwrites the whole rule list, so all rules of a test go into one call.
    void gh(json rules) { write_file(gh_rules, rules.dump()); }
    fs::path credentials() const { return home->tolk() / "credentials.json"; }

    // Puts a key in place without connect_linear. No viewer query is then logged, and tests can
    // count the requests of the command they are about; settings.json gets no account either.
    void store_key(std::string const& key)
    {
        fs::create_directories(home->tolk());
        write_file(credentials(), json { { "linear", key } }.dump());
        fs::permissions(credentials(), fs::perms::owner_read | fs::perms::owner_write);
    }

    // The parsed replies, one for each request and in their order, with the process's stderr text.
    struct Run {
        std::vector<json> replies;
        std::string err;
    };

    // Sends all the requests through one tolk-invoke run, so what an earlier request stored or
    // cached is there for the later ones. The tests on cached GitHub accounts depend on that.
    Run call(std::vector<std::string> const& requests)
    {
        InvokeOptions options;
        options.flags.push_back("--no-startup");
        options.env.emplace_back("PATH", FAKE_GH_DIR.string() + ":/usr/bin:/bin");
        options.env.emplace_back("SHELL", "/nonexistent/shell");
        options.env.emplace_back("FAKE_GH_LOG", gh_log.string());
        options.env.emplace_back("FAKE_GH_RULES", gh_rules.string());
        options.env.emplace_back("TOLK_NO_ANALYTICS", "1");
        // The base is empty until the mock is started, so tests without a mock pass neither
        // variable.
        if (!linear.base.empty()) {
            options.env.emplace_back("TOLK_LINEAR_ENDPOINT", linear.endpoint());
            options.env.emplace_back("TOLK_LINEAR_UPLOADS", linear.base);
        }
        auto run = run_invoke(*home, requests, options);
        // EXPECT and not ASSERT, since a fatal assertion can be used only in a function that
        // returns void.
        EXPECT_EQ(run.replies.size(), requests.size()) << run.err;
        Run out { {}, run.err };
        for (auto const& line : run.replies)
            out.replies.push_back(json::parse(line));
        // Pads missing replies with null so that tests may index by request. If four requests got
        // two replies, entries 2 and 3 are null and fail their comparisons instead of reading past
        // the end.
        out.replies.resize(requests.size());
        return out;
    }

    // One object for each gh run in the current home, in the order logged. Tests read its argv and
    // cwd members and take the vector's size as the number of runs.
    std::vector<json> gh_calls() const
    {
        std::vector<json> out;
        for (auto const& line : complete_lines(gh_log))
            out.push_back(json::parse(line));
        return out;
    }
};

// The account as Linear answers it. The id, name and organization name here come back as userId,
// userName and orgName in the replies and in settings.json.
json const VIEWER_ANSWER = { { "data",
    { { "viewer", { { "id", "u-1" }, { "name", "Ann Lee" }, { "organization", { { "name", "Acme" } } } } } } } };

} // namespace

// Connects, views and disconnects twice in one process, starting from a credentials file that
// already has another member. The second disconnect finds no key and must still answer like the
// first.
TEST_F(Trackers, ConnectLinearStoresTheKeyOwnerOnlyAndNeverLogsIt)
{
    start({ { "graphql", { { { "match", "viewer" }, { "json", VIEWER_ANSWER } } } } });
    // The name is empty, so the login has to serve as userName too: both come out as "octo".
    gh(json::array({ { { "args", { "api", "user" } }, { "stdout", R"({"login":"octo","name":""})" } } }));
    // A file another tool left readable by others, with a member of its own.
    fs::create_directories(home->tolk());
    // This member has to survive both the write that adds the key and the one that removes it.
    write_file(credentials(), R"({"jira":"j-1"})");
    // Mode 0644. The check for 0600 at the end passes only if rewriting the file also narrows the
    // mode it already had.
    fs::permissions(credentials(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
            | fs::perms::others_read);

    // The spaces and the newline around the key must be trimmed before it is used; the mock's log
    // below shows the bare key in the header.
    auto run = call({ request("connect_linear", { { "key", "  lin_api_secret\n" } }), request("get_integrations"),
        request("disconnect_linear"), request("disconnect_linear") });

    json const linear_account = { { "tracker", "linear" }, { "userId", "u-1" }, { "userName", "Ann Lee" }, { "orgName", "Acme" } };
    json const github_account = { { "tracker", "github" }, { "userId", "octo" }, { "userName", "octo" }, { "orgName", "github.com" } };
    // Connecting answers with the view of both trackers, the same object get_integrations gives,
    // and not just with the new account.
    EXPECT_EQ(run.replies[0], json({ { "ok", { { "linear", linear_account }, { "github", github_account } } } }));
    EXPECT_EQ(run.replies[1], run.replies[0]);
    EXPECT_EQ(run.replies[2], json({ { "ok", { { "linear", nullptr }, { "github", github_account } } } }));
    EXPECT_EQ(run.replies[3], run.replies[2]);

    auto requests = linear.requests();
    // Of the four requests just the connect asks Linear; the view and the disconnects are answered
    // without it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/graphql");
    // The header is the key alone, with no scheme such as Bearer in front.
    EXPECT_EQ(requests[0]["authorization"], "lin_api_secret");
    EXPECT_EQ(requests[0]["contentType"], "application/json");
    // Compared as text, so the order of the members and the escaped newlines count. Inside the raw
    // string, \n is a backslash and an n, as JSON writes it.
    EXPECT_EQ(requests[0]["body"], R"({"query":"\nquery{viewer{id name organization{name}}}\n","variables":{}})");
    // gh was asked once: the account stays cached.
    EXPECT_EQ(gh_calls().size(), 1u);
    EXPECT_EQ(run.err.find("lin_api_secret"), std::string::npos) << run.err;

    // After the disconnects only the other member is left, owner-only.
    EXPECT_EQ(read_file(credentials()), "{\n  \"jira\": \"j-1\"\n}");
    EXPECT_EQ(mode_of(credentials()), 0600u);
    // Indexing a non-const json adds a null for a missing member, so this accepts both a null
    // account and none.
    EXPECT_TRUE(json::parse(read_file(home->tolk() / "settings.json"))["linearAccount"].is_null());
}

// Here no credentials file exists beforehand, so the mode checked is the one the file was created
// with, not one that was narrowed.
TEST_F(Trackers, ConnectLinearLeavesTheKeyAtOwnerOnly)
{
    start({ { "graphql", { { { "match", "viewer" }, { "json", VIEWER_ANSWER } } } } });
    auto run = call({ request("connect_linear", { { "key", "lin_api_2" } }) });
    ASSERT_TRUE(run.replies[0].contains("ok")) << run.replies[0];
    EXPECT_EQ(read_file(credentials()), "{\n  \"linear\": \"lin_api_2\"\n}");
    EXPECT_EQ(mode_of(credentials()), 0600u);
    EXPECT_EQ(json::parse(read_file(home->tolk() / "settings.json"))["linearAccount"]["orgName"], "Acme");
}

// Each case gets a new home and a restarted mock, then expects a plain string as error, no
// credentials file, and one request or none. The refusal must come before the key is written.
TEST_F(Trackers, ConnectLinearRefusals)
{
    struct Case {
        char const* name;
        char const* key;
        // Has no "match" member, so it answers whichever query arrives.
        json rule;
        char const* message;
    };
    // The two keys that cannot be sent are paired with a good answer: if a request did go out, the
    // connect would succeed and the case would fail. The authentication error sets no status of
    // its own, so it has to be told from the message, and gives the same text as a 401.
    Case const CASES[] = {
        { "blank key", " \t", json({ { "json", VIEWER_ANSWER } }), "Paste a Linear API key first." },
        { "line break in the key", "lin_1\r\nX-Extra: 1", json({ { "json", VIEWER_ANSWER } }),
            "That Linear API key is malformed: it holds a line break or another character a request header cannot carry." },
        { "401", "k", json::parse(R"({"status":401,"raw":"no"})"),
            "Linear rejected that key. Check it was copied whole and has not been revoked." },
        { "authentication error", "k", json::parse(R"({"json":{"errors":[{"message":"AUTHENTICATION required"}]}})"),
            "Linear rejected that key. Check it was copied whole and has not been revoked." },
        { "500", "k", json::parse(R"({"status":500,"raw":"<html>"})"), "Linear answered 500 Internal Server Error" },
        { "no viewer", "k", json::parse(R"({"json":{"data":{}}})"), "Linear answered with no account" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        fresh_home();
        // json::array makes a list of one rule. Plain braces around a single json value may be
        // taken as a copy of that value.
        start({ { "graphql", json::array({ c.rule }) } });
        auto run = call({ request("connect_linear", { { "key", c.key } }) });
        EXPECT_EQ(run.replies[0], json({ { "err", c.message } }));
        EXPECT_FALSE(fs::exists(credentials()));
        // The name is a char pointer, so it is wrapped in a string_view to compare text and not
        // pointers. The first two cases are refused before Linear is asked, hence zero requests.
        bool sendable = std::string_view(c.name) != "blank key" && std::string_view(c.name) != "line break in the key";
        EXPECT_EQ(linear.requests().size(), sendable ? 1u : 0u);
    }
}

// A file that does not parse counts as no key for a read, while connecting renames it and starts a
// new one. The list request goes first, so it meets the damaged file still in place.
TEST_F(Trackers, UnreadableCredentialsAreMovedAsideNotOverwritten)
{
    start({ { "graphql", { { { "match", "viewer" }, { "json", VIEWER_ANSWER } } } } });
    fs::create_directories(home->tolk());
    // Cut off after the colon, so the text is not valid JSON although the key in it can be seen.
    write_file(credentials(), R"({"linear":"old", "jira": )");
    auto run = call({ request("list_issues", { { "query", json::object() }, { "limit", 5 } }),
        request("connect_linear", { { "key", "new" } }) });
    EXPECT_EQ(run.replies[0], json({ { "err", { { "kind", "not_connected" } } } }));
    ASSERT_TRUE(run.replies[1].contains("ok")) << run.replies[1];
    // The moved file keeps the exact bytes, so the old key and the jira member can still be
    // recovered by hand.
    EXPECT_EQ(read_file(home->tolk() / "credentials.json.unreadable"), R"({"linear":"old", "jira": )");
    // Nothing is carried over from the damaged text: the new file holds the new key alone.
    EXPECT_EQ(read_file(credentials()), "{\n  \"linear\": \"new\"\n}");
    // Only the start of the message is compared, as the parser's own wording follows the colon.
    EXPECT_NE(run.err.find("[credentials read err] could not parse " + credentials().string() + ": "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("[credentials] moved the unreadable file aside to " + credentials().string() + ".unreadable"),
        std::string::npos)
        << run.err;
}

// 2026-12: with the file a link (or a folder, or damaged), disconnecting
// answered ok while the key stayed in the linked file, and the view said
// "not connected" with the reason on stderr only. Both refuse with it now,
// and nothing is written through the link or in its place.
TEST_F(Trackers, ACredentialsFileThatCannotBeReadIsRefusedWithItsCause)
{
    struct Case {
        char const* name;
        // Puts the case's obstacle at the credentials path. Some of these capture the test's
        // locals by reference, so they may run only while the test does.
        std::function<void(fs::path const&)> make;
        // Each capital P is replaced by the real path before comparing, so the wording may hold no
        // other capital P.
        std::string cause; // after "could not open <path>: " or the parse error's start
    };
    // Works out the path at each call, because fresh_home() gives every case another home.
    auto target_of = [&] { return home->path() / "dotfiles-credentials.json"; };
    Case const CASES[] = {
        { "a link to the keys", [&](fs::path const& at) {
             write_file(target_of(), R"({"linear":"lin_linked"})");
             fs::create_symlink(target_of(), at);
         }, "could not open P: P is a link, and links are not followed" },
        { "a dangling link", [&](fs::path const& at) { fs::create_symlink(home->path() / "nowhere.json", at); },
            "could not open P: P is a link, and links are not followed" },
        { "a folder", [](fs::path const& at) { fs::create_directories(at); }, "could not open P: P is not a regular file" },
        { "damaged text", [](fs::path const& at) { write_file(at, R"({"linear":"lin_x", )"); }, "could not parse P: " },
        { "not UTF-8", [](fs::path const& at) { write_file(at, "{\"linear\":\"\xff\"}"); },
            "could not open P: stream did not contain valid UTF-8" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        fresh_home();
        fs::create_directories(home->tolk());
        // An account is stored so that the end of the loop can show that the refused disconnect
        // left it alone.
        write_file(home->tolk() / "settings.json", R"({"linearAccount":{"tracker":"linear","userId":"u-1","userName":"Ann","orgName":"Acme"}})");
        c.make(credentials());
        auto run = call({ request("get_integrations"), request("disconnect_linear") });
        std::string cause = c.cause;
        // Past each path put in: a temporary home's name may hold a P.
        std::string const path = credentials().string();
        // In "could not open P: P is a link" the first P is at 15. Once it is replaced, the search
        // resumes at 15 plus the path's length and finds the second two characters further on.
        for (std::size_t at = 0; (at = cause.find('P', at)) != std::string::npos; at += path.size())
            cause.replace(at, 1, path);
        // Both commands must report the same cause, each behind its own opening words.
        for (auto const& [reply, opening] : { std::pair { run.replies[0], "could not read the Linear key: " },
                 std::pair { run.replies[1], "could not disconnect Linear: " } }) {
            // Checked first because get<std::string>() throws on anything but a string.
            ASSERT_TRUE(reply.contains("err") && reply["err"].is_string()) << reply;
            // A prefix check, since the damaged text case gives just the start of the parse error.
            EXPECT_TRUE(reply["err"].get<std::string>().starts_with(opening + cause)) << reply;
        }
        // Left as it was: the link a link, its target with the key, the account kept.
        if (std::string_view(c.name) == "a link to the keys") {
            EXPECT_TRUE(fs::is_symlink(credentials()));
            EXPECT_EQ(read_file(target_of()), R"({"linear":"lin_linked"})");
        }
        EXPECT_EQ(json::parse(read_file(home->tolk() / "settings.json"))["linearAccount"]["userId"], "u-1");
    }
}

// Another process editing the credentials (its lock taken beside the file)
// holds the key's write back until it is done; then the key is written over
// what that edit left.
TEST_F(Trackers, ConnectingWaitsForAnotherProcessesEditOfTheCredentials)
{
    start({ { "graphql", { { { "match", "viewer" }, { "json", VIEWER_ANSWER } } } } });
    fs::create_directories(home->tolk());
    ::chmod(home->tolk().c_str(), 0700);
    // O_CLOEXEC matters here: a flock belongs to the open file description, so a child that
    // inherited this descriptor would keep the lock held after the close below.
    int held = ::open((credentials().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Run run;
    // call() blocks until the process ends, and that process waits for the lock held here, so it
    // needs a thread of its own. The thread writes run, which may be read only after the join.
    std::thread connect([&] { run = call({ request("connect_linear", { { "key", "new" } }) }); });
    // The key is checked with Linear first; the write would follow at once.
    for (int i = 0; i < 2000 && linear.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits up to 20 s (2000 times 10 ms) for the key check to reach the mock. This
    // pause then gives a write that ignored the lock time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Must not be an ASSERT: returning from the test with the thread still joinable would
    // terminate the whole program.
    EXPECT_FALSE(fs::exists(credentials())) << "the key was written while another process held the lock";
    // Plays the other process's edit, made while the lock is held. Closing the descriptor
    // afterwards releases the lock.
    write_file(credentials(), R"({"jira":"j-1"})");
    ::close(held);
    connect.join();
    ASSERT_TRUE(run.replies[0].contains("ok")) << run.replies[0];
    // Both members are there only if the file is read after the lock is gained; contents read
    // earlier would lose jira.
    EXPECT_EQ(read_file(credentials()), "{\n  \"jira\": \"j-1\",\n  \"linear\": \"new\"\n}");
}

// Lists open issues and then settled ones from the same four nodes, and checks the order, the
// converted fields and the variables sent.
TEST_F(Trackers, LinearListSortsByPriorityAndSendsTheFilter)
{
    store_key("k-1");
    start({ { "graphql", { { { "match", "issues(filter:$filter" },
                               { "json", issues_answer({ node("TLK-1", 3), node("TLK-2", 0), node("TLK-3", 1), node("TLK-4", 3) }) } } } } });
    // The limits are out of range on purpose: 999 is brought down to 250 and 0 up to 1, as the
    // "first" variables below show.
    auto run = call({ request("list_issues", { { "query", json::object() }, { "limit", 999 } }),
        request("list_issues", { { "query", { { "settled", true }, { "scope", "all" } } }, { "limit", 0 } }) });

    auto identifiers = [](json const& reply) {
        std::vector<std::string> out;
        for (auto const& issue : reply["ok"])
            out.push_back(issue["identifier"]);
        return out;
    };
    // Priority 1 leads and 0, which means none, goes last. The priorities 3, 0, 1, 3 of TLK-1 to
    // TLK-4 thus give TLK-3, TLK-1, TLK-4, TLK-2, where the two with 3 keep the order they were
    // answered in.
    EXPECT_EQ(identifiers(run.replies[0]), (std::vector<std::string> { "TLK-3", "TLK-1", "TLK-4", "TLK-2" }));
    // The settled list is not sorted by priority; it keeps Linear's order.
    EXPECT_EQ(identifiers(run.replies[1]), (std::vector<std::string> { "TLK-1", "TLK-2", "TLK-3", "TLK-4" }));
    // Shows the conversions: priority 1 becomes "urgent", a state's type becomes kind, avatarUrl
    // becomes avatar, and a null project becomes an empty string.
    EXPECT_EQ(run.replies[0]["ok"][0], json::parse(R"({"tracker":"linear","id":"id-TLK-3","identifier":"TLK-3",
        "title":"Crash on start","url":"https://linear.app/t/issue/TLK-3",
        "state":{"id":"s-todo","name":"Todo","kind":"unstarted","color":"#aaaaaa"},"priority":"urgent",
        "assignee":{"name":"Ann","avatar":"https://a/ann.png"},"author":null,"labels":[{"name":"bug","color":"#ff0000"}],
        "team":"TLK","project":"","updatedAt":"2026-12-02T10:00:00Z","createdAt":"2026-12-01T10:00:00Z","pullRequests":[]})"));

    auto requests = linear.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["authorization"], "k-1");
    // An empty query means issues assigned to the key's owner and neither completed nor canceled.
    EXPECT_EQ(requests[0]["body"], json({ { "query", ISSUES_QUERY_TEXT },
                                           { "variables", json::parse(R"({"filter":{"assignee":{"isMe":{"eq":true}},
                                                "state":{"type":{"nin":["completed","canceled"]}}},"first":250})") } })
                                       .dump());
    // Scope "all" drops the assignee condition, and settled turns the state condition from "nin"
    // into "in".
    EXPECT_EQ(json::parse(requests[1]["body"].get<std::string>())["variables"],
        json::parse(R"({"filter":{"state":{"type":{"in":["completed","canceled"]}}},"first":1})"));
}

// Maps each way Linear can fail to the error kind the caller gets. The table needs a stored key to
// reach the network; the part after it runs without one.
TEST_F(Trackers, LinearFailureKinds)
{
    struct Case {
        char const* name;
        json rule;
        json reply; // "HOST" in a detail stands for the mock's host and port
    };
    // A 403 counts as unauthorized even with usable issues in its body, while a 200 that is not
    // JSON gives an empty list and no error. The timeout's delay of 25 must stay above the 20 s
    // limit, which makes that case slow.
    Case const CASES[] = {
        { "401", json::parse(R"({"status":401,"raw":""})"), json::parse(R"({"err":{"kind":"unauthorized"}})") },
        { "403 with data", json({ { "status", 403 }, { "json", issues_answer({ node("TLK-1", 1) }) } }),
            json::parse(R"({"err":{"kind":"unauthorized"}})") },
        { "500", json::parse(R"({"status":500,"raw":"<html>down</html>"})"),
            json::parse(R"({"err":{"kind":"other","detail":"Linear answered 500 Internal Server Error"}})") },
        { "502 without body", json::parse(R"({"status":502,"raw":""})"),
            json::parse(R"({"err":{"kind":"other","detail":"Linear answered 502 Bad Gateway"}})") },
        { "200 not JSON", json::parse(R"({"raw":"<html>hello</html>"})"), json::parse(R"({"ok":[]})") },
        { "GraphQL error", json::parse(R"({"json":{"errors":[{"message":"Team not found"}]}})"),
            json::parse(R"({"err":{"kind":"other","detail":"Team not found"}})") },
        { "timeout", json({ { "delay", 25 }, { "json", issues_answer(json::array()) } }),
            json::parse(R"({"err":{"kind":"offline","detail":"HOST did not answer within 20 s"}})") },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        // The new home has no key, so the order is fixed: fresh home, then key, then mock.
        fresh_home();
        store_key("k");
        start({ { "graphql", json::array({ c.rule }) } });
        auto run = call({ request("list_issues", { { "query", json::object() }, { "limit", 10 } }) });
        // The mock's host and port are known only once it runs, so they are put into the expected
        // text here, which is then parsed again.
        auto expected = c.reply.dump();
        if (auto at = expected.find("HOST"); at != std::string::npos)
            expected.replace(at, 4, linear.host());
        EXPECT_EQ(run.replies[0], json::parse(expected));
    }

    // Without a key nothing is sent.
    fresh_home();
    start({ { "graphql", json::array({ { { "json", issues_answer(json::array()) } } }) } });
    // The asset is on another host, yet the answer is not_connected: the missing key is noticed
    // before the host is looked at.
    auto run = call({ request("list_issues", { { "query", json::object() }, { "limit", 10 } }),
        request("get_issue", { { "identifier", "TLK-1" } }),
        request("fetch_issue_asset", { { "url", "https://evil.example/x.png" } }) });
    for (auto const& reply : run.replies)
        EXPECT_EQ(reply, json({ { "err", { { "kind", "not_connected" } } } }));
    EXPECT_TRUE(linear.requests().empty());
}

// The second mock would answer with a valid empty list, so following the redirect would show both
// in the reply and in that mock's log. The key must not reach it.
TEST_F(Trackers, LinearRedirectIsNotFollowed)
{
    LinearMock elsewhere;
    ASSERT_NO_FATAL_FAILURE(
        elsewhere.start(home->path(), "elsewhere", { { "graphql", { { { "json", issues_answer(json::array()) } } } } }));
    store_key("k-secret");
    start({ { "graphql", { { { "status", 302 }, { "location", elsewhere.endpoint() }, { "raw", "" } } } } });
    auto run = call({ request("list_issues", { { "query", json::object() }, { "limit", 10 } }) });
    // A redirect is reported like other unexpected statuses, with its code and reason.
    EXPECT_EQ(run.replies[0], json({ { "err", { { "kind", "other" }, { "detail", "Linear answered 302 Found" } } } }));
    EXPECT_EQ(linear.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
}

// Reads an issue by its identifier, changes it, and asks for a change with nothing in it. One
// issue serves both lookups, so the replies can be compared whole.
TEST_F(Trackers, LinearGetAndUpdate)
{
    std::string const uuid = "0190a5b2-7c1e-7000-8000-00000000abcd";
    json detail = node("TLK-53", 2);
    // Replaces the id node() derived, so that the update and the reading after it can be checked
    // for this exact value.
    detail["id"] = uuid;
    detail["description"] = "  Steps:\n1. open\n ";
    // The states are listed against their positions and the comments below newest first, so the
    // reply shows that both get sorted.
    detail["team"] = json::parse(R"({"key":"TLK","states":{"nodes":[
        {"id":"s-done","name":"Done","type":"completed","color":"#0f0","position":1},
        {"id":"s-todo","name":"Todo","type":"unstarted","color":"#aaaaaa","position":0}]}})");
    detail["comments"] = json::parse(R"({"nodes":[
        {"body":"later","createdAt":"2026-12-03T00:00:00Z","url":"https://l/c2","user":{"name":"Bo","avatarUrl":""}},
        {"body":"first","createdAt":"2026-12-01T00:00:00Z","url":"","user":null}]})");
    // Three queries are told apart by a piece of their text: the update, the lookup by id, and the
    // lookup by number, which is answered as a list.
    start({ { "graphql",
        { { { "match", "issueUpdate" }, { "json", { { "data", { { "issueUpdate", { { "success", true } } } } } } } },
            { { "match", "issue(id:$id)" }, { "json", { { "data", { { "issue", detail } } } } } },
            { { "match", "number:{eq:$number}" }, { "json", issues_answer({ detail }) } } } } });
    store_key("k");
    // With a null id the issue is looked up from its identifier, and the lower case "tlk" must be
    // sent as "TLK". The last request has an id but neither state nor priority.
    auto run = call({
        request("get_issue", { { "identifier", "tlk-53" }, { "id", nullptr } }),
        request("update_issue", { { "identifier", "TLK-53" }, { "id", uuid }, { "stateId", "s-done" }, { "priority", "high" } }),
        request("update_issue", { { "identifier", "TLK-53" }, { "id", uuid } }),
    });
    ASSERT_TRUE(run.replies[0].contains("ok")) << run.replies[0];
    auto const& got = run.replies[0]["ok"];
    EXPECT_EQ(got["description"], "Steps:\n1. open");
    // Sorted by creation date, oldest first. A comment without a user gets the name "Unknown", and
    // empty links and avatars become null.
    EXPECT_EQ(got["comments"], json::parse(R"([
        {"author":{"name":"Unknown","avatar":null},"body":"first","createdAt":"2026-12-01T00:00:00Z","url":null},
        {"author":{"name":"Bo","avatar":null},"body":"later","createdAt":"2026-12-03T00:00:00Z","url":"https://l/c2"}])"));
    EXPECT_EQ(got["states"][0]["id"], "s-todo");
    EXPECT_EQ(got["states"][1]["id"], "s-done");
    // A successful update answers with the issue read again. The mock returns the same issue as
    // before, so it equals the first reply despite the new state.
    EXPECT_EQ(run.replies[1], run.replies[0]);
    EXPECT_EQ(run.replies[2], json({ { "err", { { "kind", "other" }, { "detail", "Nothing to change" } } } }));

    auto requests = linear.requests();
    // One lookup by number, one mutation and one reading by id; the request with nothing to change
    // sends none.
    ASSERT_EQ(requests.size(), 3u);
    auto body = [&](std::size_t i) { return json::parse(requests[i]["body"].get<std::string>()); };
    // The json type treats 53 and 53.0 as equal, so this comparison cannot tell whether a float
    // was sent. The text search that follows does.
    EXPECT_EQ(body(0)["variables"], json::parse(R"({"key":"TLK","number":53.0})"));
    // The number travels as a float: the query declares it Float!.
    EXPECT_NE(requests[0]["body"].get<std::string>().find(R"("number":53.0)"), std::string::npos);
    EXPECT_EQ(body(1)["query"], "\nmutation($id:String!,$input:IssueUpdateInput!){\n issueUpdate(id:$id,input:$input){success}}\n");
    // The priority's name is sent as Linear's number: "high" becomes 2.
    EXPECT_EQ(body(1)["variables"], json::parse(R"({"id":")" + uuid + R"(","input":{"priority":2,"stateId":"s-done"}})"));
    EXPECT_EQ(body(2)["variables"], json({ { "id", uuid } }));
}

// Covers the size limit from both sides, the type given with a file, the hosts allowed and the
// failing statuses. All fetches share one process and one key.
TEST_F(Trackers, LinearAttachments)
{
    // 10 MiB: 10 * 1024 * 1024 bytes.
    constexpr std::uint64_t CAP = 10485760;
    store_key("k-files");
    // The sizes lie at the limit and one byte above it. The file with announce set to false must
    // meet the same refusal as the other one that is too large.
    start({ { "files",
        { { "/f/a.png", { { "type", "image/png; charset=x" }, { "size", 3 } } },
            { "/f/cap", { { "type", nullptr }, { "size", CAP } } },
            { "/f/over", { { "type", "image/png" }, { "size", CAP + 1 } } },
            { "/f/over-unannounced", { { "type", "image/png" }, { "size", CAP + 1 }, { "announce", false } } },
            { "/f/denied", { { "status", 403 }, { "size", 0 } } } } } });
    auto fetch = [&](std::string url) { return request("fetch_issue_asset", { { "url", std::move(url) } }); };
    auto run = call({ fetch(linear.base + "/f/a.png"), fetch(linear.base + "/f/cap"), fetch(linear.base + "/f/over"),
        fetch(linear.base + "/f/over-unannounced"), fetch("https://evil.example/f/a.png"),
        fetch("http://127.0.0.2/f/a.png"), fetch(linear.base + "/f/gone"), fetch(linear.base + "/f/denied") });
    // The type loses its parameters: "image/png; charset=x" becomes "image/png". Three bytes make
    // exactly four base64 characters, and "eHh4" is "xxx".
    EXPECT_EQ(run.replies[0], json({ { "ok", { { "mime", "image/png" }, { "dataUrl", "data:image/png;base64,eHh4" }, { "bytes", 3 } } } }));
    ASSERT_TRUE(run.replies[1].contains("ok"));
    // The limit is inclusive: a file of exactly this size is delivered.
    EXPECT_EQ(run.replies[1]["ok"]["bytes"], CAP);
    // A file answered without a type gets the general binary one.
    EXPECT_EQ(run.replies[1]["ok"]["mime"], "application/octet-stream");
    json const too_large = { { "err", { { "kind", "other" }, { "detail", "that file is too large" } } } };
    EXPECT_EQ(run.replies[2], too_large);
    EXPECT_EQ(run.replies[3], too_large);
    json const not_hosted = { { "err", { { "kind", "other" }, { "detail", "that file is not hosted by Linear" } } } };
    EXPECT_EQ(run.replies[4], not_hosted);
    // Another loopback address is not enough: the file has to come from the configured upload
    // origin.
    EXPECT_EQ(run.replies[5], not_hosted);
    EXPECT_EQ(run.replies[6], json({ { "err", { { "kind", "other" }, { "detail", "Linear answered 404 Not Found" } } } }));
    // A 403 means unauthorized for files just as it does for lists, though other statuses are
    // given as text.
    EXPECT_EQ(run.replies[7], json({ { "err", { { "kind", "unauthorized" } } } }));

    auto requests = linear.requests();
    ASSERT_EQ(requests.size(), 6u); // none for the two other hosts
    for (auto const& r : requests) {
        EXPECT_EQ(r["method"], "GET");
        EXPECT_EQ(r["authorization"], "k-files");
    }
}

TEST_F(Trackers, LinearAttachmentStatusComesBeforeItsSize)
{
    // 2026-12: an error page over the cap answered "that file is too large".
    constexpr std::uint64_t OVER = 11u << 20;
    store_key("k-files");
    // 11 MiB is 11534336 bytes, over the limit of 10485760, so checking the size first would hide
    // the status in all three cases.
    start({ { "files",
        { { "/f/gone", { { "status", 404 }, { "size", OVER } } },
            { "/f/gone-unannounced", { { "status", 404 }, { "size", OVER }, { "announce", false } } },
            { "/f/denied", { { "status", 401 }, { "size", OVER } } } } } });
    auto fetch = [&](std::string path) { return request("fetch_issue_asset", { { "url", linear.base + path } }); };
    auto run = call({ fetch("/f/gone"), fetch("/f/gone-unannounced"), fetch("/f/denied") });
    json const gone = { { "err", { { "kind", "other" }, { "detail", "Linear answered 404 Not Found" } } } };
    EXPECT_EQ(run.replies[0], gone);
    EXPECT_EQ(run.replies[1], gone);
    EXPECT_EQ(run.replies[2], json({ { "err", { { "kind", "unauthorized" } } } }));
}

TEST_F(Trackers, LinearKeyTravelsInClearToLoopbackOnly)
{
    // 2026-12: an http endpoint or upload origin on any host was used as
    // given, the key in clear. 127.0.0.2 stands for a host that is not
    // loopback by name.
    store_key("k-clear");
    // Calls the mock directly because the fixture's start() takes no host. Both a list and a file
    // are scripted, so a request that got through would be answered with ok.
    ASSERT_NO_FATAL_FAILURE(linear.start(home->path(), "linear",
        { { "graphql", { { { "json", issues_answer(json::array()) } } } },
            { "files", { { "/f/a.png", { { "type", "image/png" }, { "size", 3 } } } } } },
        "127.0.0.2"));
    auto run = call({ request("list_issues", { { "query", json::object() }, { "limit", 10 } }),
        request("fetch_issue_asset", { { "url", linear.base + "/f/a.png" } }) });
    for (auto const& reply : run.replies) {
        ASSERT_TRUE(reply.contains("err")) << reply;
        EXPECT_EQ(reply["err"]["kind"], "offline") << reply;
        // rfind with position 0 can match only at the very start, so this is a prefix check; the
        // reason after the colon is left open.
        EXPECT_EQ(reply["err"]["detail"].get<std::string>().rfind("could not reach " + linear.host() + ": ", 0), 0u)
            << reply;
    }
    // The refusal has to come before anything is sent, since the key would be part of the first
    // request.
    EXPECT_TRUE(linear.requests().empty());
}

// Runs six GitHub requests against scripted gh output. It checks how gh's fields are converted,
// which requests are refused without running gh, and the exact arguments of those that do run it.
TEST_F(Trackers, GithubIssuesThroughGh)
{
    // Chosen for its odd values: a blank body, a second assignee, an assignee and a label with
    // missing members, a repeated pull request and a comment author with an empty login.
    json const detail = json::parse(R"({"number":12,"title":"Broken build","body":"  \n ","url":"https://github.com/octo/web/issues/12",
        "state":"OPEN","assignees":[{"login":"ann","name":"Ann"},{"login":"bo"}],"author":{"login":"ci[bot]"},
        "labels":[{"name":"bug","color":"d73a4a"},{"name":"x"}],"closedByPullRequestsReferences":[{"number":3},{"number":1},{"number":3}],
        "createdAt":"2026-12-01","updatedAt":"2026-12-02","id":"I_12",
        "comments":[{"author":{"login":""},"body":"hm","createdAt":"2026-12-03","url":""}]})");
    // Rules name the leading arguments of a command. The one for reading just the state is listed
    // ahead of the shorter "issue view 12", whose arguments it also begins with.
    gh(json::array({
        { { "args", { "issue", "list" } }, { "stdout", json::array({ detail, { { "number", 5.0 } } }).dump() } },
        { { "args", { "issue", "view", "12", "-R", "octo/web", "--json", "state" } }, { "stdout", R"({"state":"OPEN"})" } },
        { { "args", { "issue", "view", "12" } }, { "stdout", detail.dump() } },
        { { "args", { "issue", "close" } }, { "stdout", "" } },
    }));
    auto run = call({
        request("list_issues",
            { { "query", { { "tracker", "github" }, { "teamId", "octo/web" }, { "scope", "created" }, { "label", "bug" }, { "text", " crash " } } },
                { "limit", 0 } }),
        request("list_issues", { { "query", { { "tracker", "github" }, { "teamId", "" } } }, { "limit", 5 } }),
        request("get_issue", { { "identifier", "octo/web#12" }, { "id", "ignored" } }),
        request("update_issue", { { "identifier", "octo/web#12" }, { "id", "I_12" }, { "stateId", "completed" } }),
        request("update_issue", { { "identifier", "octo/web#12" }, { "id", "I_12" }, { "stateId", "open" }, { "priority", "none" } }),
        request("update_issue", { { "identifier", "octo/web#12" }, { "id", "I_12" }, { "stateId", "closed" } }),
    });
    // Of the two assignees the first is kept, the pull requests 3, 1, 3 become 1, 3, and a label
    // colour gains its "#" or stays empty. The bot login gets no avatar.
    json const issue = json::parse(R"({"tracker":"github","id":"I_12","identifier":"octo/web#12","title":"Broken build",
        "url":"https://github.com/octo/web/issues/12","state":{"id":"open","name":"Open","kind":"unstarted","color":"#1a7f37"},
        "priority":"none","assignee":{"name":"Ann","avatar":"https://github.com/ann.png"},"author":{"name":"ci[bot]","avatar":null},
        "labels":[{"name":"bug","color":"#d73a4a"},{"name":"x","color":""}],"team":"octo/web","project":null,
        "updatedAt":"2026-12-02","createdAt":"2026-12-01","pullRequests":[1,3]})");
    EXPECT_EQ(run.replies[0], json({ { "ok", json::array({ issue }) } }));
    EXPECT_EQ(run.replies[1], json({ { "err", { { "kind", "other" }, { "detail", "Pick a repository" } } } }));
    // A single issue is the list's object plus description, comments and states. The blank body
    // becomes a null description.
    json full = issue;
    full["description"] = nullptr;
    full["comments"] = json::parse(R"([{"author":{"name":"Unknown","avatar":null},"body":"hm","createdAt":"2026-12-03","url":null}])");
    full["states"] = json::parse(R"([{"id":"open","name":"Open","kind":"unstarted","color":"#1a7f37"},
        {"id":"completed","name":"Closed","kind":"completed","color":"#8250df"}])");
    // The id passed along was "ignored", so a GitHub issue is found by its identifier.
    EXPECT_EQ(run.replies[2], json({ { "ok", full } }));
    EXPECT_EQ(run.replies[3], run.replies[2]);
    // The state asked for is valid, but the priority makes the whole update fail, with no gh run
    // for either part.
    EXPECT_EQ(run.replies[4], json({ { "err", { { "kind", "other" }, { "detail", "GitHub issues have no priority" } } } }));
    // "closed" is not a state id; the closed state has the id "completed" and the name "Closed".
    EXPECT_EQ(run.replies[5], json({ { "err", { { "kind", "other" }, { "detail", "No status closed" } } } }));

    auto calls = gh_calls();
    // One run for the list, one for the get, and three for the update that closes: read the state,
    // close, read the issue again. The three refused requests add none.
    ASSERT_EQ(calls.size(), 5u);
    // The limit 0 is raised to 1, scope "created" becomes an author filter for the signed-in user,
    // and the search text is trimmed before the sort order is added to it.
    EXPECT_EQ(calls[0]["argv"], json::parse(R"(["issue","list","-R","octo/web","--json",
        "number,title,url,state,assignees,author,labels,closedByPullRequestsReferences,createdAt,updatedAt,id",
        "--limit","1","--state","open","--author","@me","--label","bug","--search","crash sort:created-desc"])"));
    EXPECT_EQ(calls[1]["argv"], json::parse(R"(["issue","view","12","-R","octo/web","--json",
        "number,title,body,url,state,assignees,author,labels,closedByPullRequestsReferences,createdAt,updatedAt,id,comments"])"));
    EXPECT_EQ(calls[2]["argv"], json::parse(R"(["issue","view","12","-R","octo/web","--json","state"])"));
    // The state id is passed on as the reason for closing.
    EXPECT_EQ(calls[3]["argv"], json::parse(R"(["issue","close","12","-R","octo/web","--reason","completed"])"));
    EXPECT_EQ(calls[4]["argv"], calls[1]["argv"]);
    // gh must run in the tolk folder. The expected path is made canonical because the temporary
    // directory may be reached through a link.
    for (auto const& c : calls)
        EXPECT_EQ(c["cwd"], fs::canonical(home->tolk()).string());
}

TEST_F(Trackers, GithubSignedOut)
{
    // An empty argument list matches whatever gh is asked, so each run fails with exit code 4 and
    // the sign-in hint.
    gh(json::array({ { { "args", json::array() }, { "stderr", "To get started with GitHub CLI, please run:  gh auth login\n" },
        { "exit", 4 } } }));
    // The runs add up to four: one each for the get, the list, the first view and the filters.
    // Just the second view is answered from the cache.
    auto run = call({ request("get_issue", { { "identifier", "octo/web#1" } }),
        request("list_issues", { { "query", { { "tracker", "github" }, { "teamId", "octo/web" } } }, { "limit", 5 } }),
        request("get_integrations"), request("get_integrations"),
        request("list_issue_filters", { { "tracker", "github" }, { "repo", "octo/web" } }) });
    EXPECT_EQ(run.replies[0], json({ { "err", { { "kind", "not_connected" } } } }));
    EXPECT_EQ(run.replies[1], run.replies[0]);
    // Being signed out is an error for a get or a list, but a normal answer with null accounts for
    // the view.
    EXPECT_EQ(run.replies[2], json({ { "ok", { { "linear", nullptr }, { "github", nullptr } } } }));
    EXPECT_EQ(run.replies[3], run.replies[2]);
    EXPECT_EQ(run.replies[4],
        json({ { "ok", { { "teams", json::array() }, { "projects", json::array() }, { "labels", json::array() }, { "teamStates", json::object() } } } }));
    // Signed out is cached: the second view ran no gh.
    EXPECT_EQ(gh_calls().size(), 4u);
    // The filters come back empty with ok, so the reason can be found only in this stderr line.
    EXPECT_NE(run.err.find("[github labels octo/web] NotConnected\n"), std::string::npos) << run.err;
}
