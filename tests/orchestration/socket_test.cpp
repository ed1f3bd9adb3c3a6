// The companion-CLI socket of the running back end (tolk-invoke --socket on
// a scratch home), spoken to in raw lines.
#include "server.h"

#include "orchestration/orchestration.h"

#include <poll.h>
#include <sys/stat.h>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* CALLER = "0190a5b2-7c1e-7000-8000-00000000c001";
constexpr char const* GRANDCHILD = "0190a5b2-7c1e-7000-8000-00000000c003";
constexpr char const* CHILD = "0190a5b2-7c1e-7000-8000-00000000c002";
constexpr char const* OTHER = "0190a5b2-7c1e-7000-8000-00000000c004";
constexpr char const* ARCHIVED = "0190a5b2-7c1e-7000-8000-00000000c005";

// Whether any agent started with FAKE_RECORD_DIR=records read a user
// message holding `text`, within the wait.
bool agent_read(fs::path const& records, std::string const& text)
{
    for (int i = 0; i < 1500; ++i) {
        for (auto const& file : fs::directory_iterator(records)) {
            if (file.path().filename().string().rfind("stdin-", 0) != 0)
                continue;
            for (auto const& line : complete_lines(file.path())) {
                auto j = J::parse(line, nullptr, false);
                if (j.is_discarded() || j.value("type", "") != "user")
                    continue;
                J const& content = j["message"]["content"];
                if (content.is_string() && content.get<std::string>().find(text) != std::string::npos)
                    return true;
                for (auto const& block : content.is_array() ? content : J::array())
                    if (block.value("text", "").find(text) != std::string::npos)
                        return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string error_line(std::string const& message)
{
    return "{\"status\":\"error\",\"message\":" + J(message).dump() + "}\n";
}

struct SocketFixture : OpsFixture {
    fs::path records;
    std::unique_ptr<Server> server;

    void SetUp() override
    {
        OpsFixture::SetUp();
        records = home->path() / "records";
        fs::create_directories(records);
    }
    void TearDown() override
    {
        server.reset();
        OpsFixture::TearDown();
    }

    void start(std::vector<std::pair<std::string, std::string>> env = {})
    {
        env.emplace_back("PATH", agents_dir().string() + ":" + std::getenv("PATH"));
        env.emplace_back("FAKE_RECORD_DIR", records.string());
        server = std::make_unique<Server>(*home, std::move(env));
        ASSERT_TRUE(server->ready()) << server->err();
    }

    // The three generations and two more: a caller in the repo with a child
    // and a grandchild, a session of another project, an archived one.
    void seed_family()
    {
        auto caller = item(CALLER, HarnessKind::ClaudeCode, "Parent work");
        caller.model = ModelId("sonnet");
        caller.effort = Effort::High;
        caller.permissionMode = ApprovalPolicy::Plan;
        auto child = item(CHILD, HarnessKind::ClaudeCode, "Child work");
        child.parentSessionId = CALLER;
        child.hidden = true;
        auto grandchild = item(GRANDCHILD, HarnessKind::ClaudeCode, "Grandchild work");
        grandchild.parentSessionId = CHILD;
        auto other = item(OTHER, HarnessKind::ClaudeCode, "Elsewhere");
        other.projectPath = "/somewhere/else";
        auto archived = item(ARCHIVED, HarnessKind::ClaudeCode, "Old");
        archived.archived = true;
        seed({ caller, child, grandchild, other, archived });
    }

    std::vector<std::string> listed(J request)
    {
        request["v"] = 6;
        request["cmd"] = "list_sessions";
        auto answer = server->json(request);
        std::vector<std::string> ids;
        for (auto const& s : answer["sessions"])
            ids.push_back(s["sessionId"]);
        return ids;
    }
};

} // namespace

TEST_F(SocketFixture, RefusalsReachOnlyTheClientWithTheirExactTexts)
{
    seed_family();
    start();
    struct stat st {};
    ASSERT_EQ(::stat(server->socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case {
        char const* name;
        std::string line;
        std::string answer;
    };
    // The companion beside the serving program, the one `tolk update` installs.
    std::string const companion = (fs::canonical(invoke_path()).parent_path() / "tolk").string();
    auto browser = [](std::string const& session, std::string const& action) {
        return R"({"v":6,"cmd":"browser","sessionId":")" + session + R"(","action":)" + action + "}";
    };
    Case const cases[] = {
        { "older client", R"({"v":5,"cmd":"list_sessions"})",
            error_line("this tolk CLI speaks protocol v5, the app speaks v6 \u2014 run `tolk update`, or copy " + companion
                + " over this tolk") },
        { "newer client without a command", R"({"v":7})",
            error_line("this tolk CLI speaks protocol v7, the app speaks v6 \u2014 update the Tolk app") },
        { "probe of the array form", "[5]",
            error_line("this tolk CLI speaks protocol v5, the app speaks v6 \u2014 run `tolk update`, or copy " + companion
                + " over this tolk") },
        { "no command", R"({"v":6})", error_line("could not parse the request: missing field `cmd` at line 1 column 7") },
        { "key twice", R"({"v":6,"cmd":"send_message","sessionId":"s","prompt":"a","prompt":"b"})",
            error_line("could not parse the request: duplicate field `prompt` at line 1 column 70") },
        { "unknown command", R"({"v":6,"cmd":"rm"})",
            error_line("could not parse the request: unknown variant `rm`, expected one of `create_session`, `list_sessions`, `send_message`, `link_issues`, `browser` at line 1 column 18") },
        { "version out of range", R"({"v":4294967296,"cmd":"list_sessions"})",
            error_line("could not parse the request: invalid value: integer `4294967296`, expected u32 at line 1 column 15") },
        { "tab id out of range", R"({"v":6,"cmd":"browser","sessionId":"s","action":{"action":"tab_close","id":2147483648}})",
            error_line("could not parse the request: invalid value: integer `2147483648`, expected i32 at line 1 column 87") },
        { "browser before it lands", browser(CALLER, R"({"action":"open","url":"about:blank"})"),
            error_line("Chromium is not available in this build") },
        { "browser verb without a tab", browser(CALLER, R"({"action":"back"})"),
            error_line("no tab is open in this session's browser; `tolk browser open <url>` first") },
        { "browser address refused", browser(CALLER, R"({"action":"open","url":"ftp://x/"})"),
            error_line("only http and https pages can be opened from here, not ftp:") },
        // Not even a look at its tabs: a browser is made on first use.
        { "browser of no session", browser("s", R"({"action":"open","url":"about:blank"})"), error_line("no session s") },
        { "tabs of no session", browser("s", R"({"action":"tabs"})"), error_line("no session s") },
        { "no session to send to", R"({"v":6,"cmd":"send_message","sessionId":"nope","prompt":"hi"})", error_line("no session nope") },
        { "blank prompt", R"({"v":6,"cmd":"create_session","prompt":" \n "})", error_line("a session needs a prompt") },
        { "not UTF-8", "{\"v\":6,\"cmd\":\"list_sessions\",\"x\":\"\xff\"}",
            error_line("could not read the request: the request is not valid UTF-8") },
        { "over the line limit", R"({"v":6,"cmd":"list_sessions","x":")" + std::string(orchestration::MAX_REQUEST_BYTES, 'a') + "\"}",
            error_line("could not read the request: the request line is over the 1 MiB limit (1048576 bytes)") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server->line(c.line), c.answer);
    }
    // Two lines on one connection: one answer, then the connection closes.
    EXPECT_EQ(ask(server->socket(), "{\"v\":7}\n{\"v\":5}\n"),
        error_line("this tolk CLI speaks protocol v7, the app speaks v6 \u2014 update the Tolk app"));
    // A request without its line feed is answered once the client closes its side.
    EXPECT_EQ(ask(server->socket(), "{\"v\":7}"), error_line("this tolk CLI speaks protocol v7, the app speaks v6 \u2014 update the Tolk app"));
    // A client that closes its side at once gets the parse error of an empty line.
    EXPECT_EQ(ask(server->socket(), ""), error_line("could not parse the request: EOF while parsing a value at line 1 column 0"));
    // Bad requests are answered, never printed (the readiness probes, which
    // hang up at once, only cost a failed write).
    for (auto const& c : cases)
        EXPECT_EQ(server->err().find(J(c.answer).dump().substr(0, 20)), std::string::npos);
    EXPECT_EQ(server->err().find("could not parse"), std::string::npos);
    EXPECT_EQ(server->err().find("could not read"), std::string::npos);
}

TEST_F(SocketFixture, AClientThatSendsNothingIsAnsweredAfterItsWait)
{
    start();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server->socket().c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    (void)!::send(fd, "{\"v\":", 5, MSG_NOSIGNAL); // and never the rest, nor a close
    timeval bound { .tv_sec = 30, .tv_usec = 0 }; // fail, not hang, without an answer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // Meanwhile others are served.
    EXPECT_EQ(server->line(R"({"v":7})"), error_line("this tolk CLI speaks protocol v7, the app speaks v6 \u2014 update the Tolk app"));
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        out.append(chunk, std::size_t(n));
    ::close(fd);
    EXPECT_EQ(out, error_line("could not read the request: no request line arrived within 5 seconds"));
}

// Connections held open by child processes, `per_process` each (under the
// cap of one process), each having sent `bytes`; ended with the object.
class IdleClients {
public:
    IdleClients(fs::path const& socket, int count, int per_process, std::string const& bytes)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        for (int made = 0; made < count; made += per_process) {
            int ready[2];
            if (::pipe2(ready, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe failed");
            pid_t pid = ::fork();
            if (pid == 0) {
                // Only calls that are safe after fork in a threaded process.
                char opened = 0;
                for (int i = 0; i < per_process && made + i < count; ++i) {
                    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                        ::_exit(1);
                    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
                        ::_exit(1);
                    ++opened;
                }
                (void)!::write(ready[1], &opened, 1);
                for (;;)
                    ::pause();
            }
            ::close(ready[1]);
            char opened = 0;
            bool told = ::read(ready[0], &opened, 1) == 1;
            ::close(ready[0]);
            pids.push_back(pid);
            if (!told)
                throw std::runtime_error("an idle client could not connect");
            held += opened;
        }
    }
    ~IdleClients()
    {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    int held = 0;

private:
    std::vector<pid_t> pids;
};

// Out of descriptors, accepting rests instead of spinning: one log line per
// burst, and requests are answered again once the idle clients go.
TEST_F(SocketFixture, IdleClientsThatExhaustTheDescriptorsDoNotStopTheServer)
{
    if (std::system("command -v prlimit >/dev/null") != 0)
        GTEST_SKIP() << "needs prlimit";
    std::vector<std::pair<std::string, std::string>> env = { { "PATH", agents_dir().string() + ":" + std::getenv("PATH") } };
    // Low enough that the descriptors run out before the connection cap.
    server = std::make_unique<Server>(*home, env, std::vector<std::string> { "prlimit", "--nofile=48" });
    ASSERT_TRUE(server->ready()) << server->err();
    {
        // From several processes: one alone is held to its cap first.
        IdleClients idle(server->socket(), 300, 10, "");
        ASSERT_TRUE(server->err_has("[orchestration accept err] Too many open files")) << server->err();
    }
    EXPECT_EQ(server->line(R"({"v":7})"), error_line("this tolk CLI speaks protocol v7, the app speaks v6 \u2014 update the Tolk app"));
    EXPECT_FALSE(server->exited());
    // Spinning wrote thousands of these a second; each burst writes one.
    std::string err = server->err();
    std::size_t accept_lines = 0;
    for (std::size_t at = 0; (at = err.find("[orchestration accept err]", at)) != std::string::npos; ++at)
        ++accept_lines;
    EXPECT_GE(accept_lines, 1u);
    EXPECT_LE(accept_lines, 30u) << err.substr(0, 2000);
    // The rest is at most a line per connection: those that hung up before their answer.
    EXPECT_LT(err.size(), 300u * 120) << err.substr(0, 2000);
}

TEST_F(SocketFixture, ASocketPathTooLongForAUnixSocketFailsAtBind)
{
    auto deep = home->path() / std::string(120, 'd');
    fs::create_directories(deep);
    std::vector<std::pair<std::string, std::string>> env = { { "HOME", deep.string() } };
    server = std::make_unique<Server>(*home, env);
    std::string socket = (deep / ".tolk" / "tolk.sock").string();
    EXPECT_TRUE(server->err_has("[orchestration err] could not bind " + socket + ": File name too long")) << server->err();
}

TEST_F(SocketFixture, ListsByTheCallersProjectOrAll)
{
    seed_family();
    start();
    std::vector<std::string> const in_repo = { CALLER, CHILD, GRANDCHILD };
    std::vector<std::string> const every = { CALLER, CHILD, GRANDCHILD, OTHER };
    EXPECT_EQ(listed({ { "parentSessionId", CALLER } }), in_repo);
    EXPECT_EQ(listed({ { "projectPath", repo.string() + "/../repo" } }), in_repo); // canonical
    EXPECT_EQ(listed({ { "projectPath", repo.string() + "/" } }), in_repo);
    EXPECT_EQ(listed({ { "all", true }, { "parentSessionId", CALLER } }), every);
    EXPECT_EQ(listed(J::object()), every);
    EXPECT_EQ(listed({ { "parentSessionId", "no-such-session" } }), every);

    auto answer = server->json({ { "v", 6 }, { "cmd", "list_sessions" }, { "parentSessionId", CALLER } });
    J const& child = answer["sessions"][1];
    EXPECT_EQ(child["parentSessionId"], CALLER);
    EXPECT_EQ(child["hidden"], true);
    EXPECT_EQ(child["status"], "idle");
    EXPECT_TRUE(child.contains("branch") && child["branch"].is_null());
}

TEST_F(SocketFixture, CreatesASessionWithTheCallersSettings)
{
    seed_family();
    start();
    auto refused = server->json({ { "v", 6 }, { "cmd", "create_session" }, { "prompt", "deeper" }, { "parentSessionId", GRANDCHILD } });
    EXPECT_EQ(refused["message"],
        "this session is 2 levels deep already \u2014 a spawned session may create sessions, but those may not create more. "
        "Ask the user to start the next batch from a top-level session.");
    auto hidden = server->json({ { "v", 6 }, { "cmd", "create_session" }, { "prompt", "p" }, { "projectPath", repo.string() }, { "hidden", true } });
    EXPECT_EQ(hidden["message"], "--hidden needs a calling session: a hidden session shows only in its parent's crew");
    auto harness = server->json({ { "v", 6 }, { "cmd", "create_session" }, { "prompt", "p" }, { "parentSessionId", CALLER }, { "harness", "Codex" } });
    EXPECT_EQ(harness["message"], "unknown harness \"Codex\" \u2014 try claude_code, codex, pi, fx, grok");
    auto base = server->json({ { "v", 6 }, { "cmd", "create_session" }, { "prompt", "p" }, { "parentSessionId", CALLER }, { "from", "nowhere" } });
    EXPECT_EQ(base["message"], "nowhere is neither a session id nor a branch, tag or commit in " + repo.string());

    auto created = server->json({ { "v", 6 }, { "cmd", "create_session" }, { "prompt", "Review the parser" },
        { "parentSessionId", CHILD }, { "from", "main" } });
    ASSERT_EQ(created["status"], "created") << created.dump();
    EXPECT_EQ(created["base_ref"], "main");
    std::string id = created["session"]["sessionId"];
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7');
    EXPECT_EQ(created["session"]["parentSessionId"], CHILD);

    auto announced = server->event("session_created");
    ASSERT_TRUE(announced);
    EXPECT_EQ((*announced)["payload"]["sessionId"], id);
    EXPECT_EQ((*announced)["payload"]["parentSessionId"], CHILD);

    auto items = index();
    auto made = std::find_if(items.begin(), items.end(), [&](auto const& i) { return i.sessionId == id; });
    ASSERT_NE(made, items.end());
    EXPECT_EQ(made->parentSessionId, CHILD);
    EXPECT_EQ(made->projectPath, repo.string());
    EXPECT_TRUE(made->worktreeName.has_value());
    // Same harness as the caller: its permission mode always, its effort and fast flag.
    EXPECT_EQ(made->permissionMode, ApprovalPolicy::Auto); // the child's, seeded with the default
}

TEST_F(SocketFixture, CreatesNothingWithoutAProjectFolderItCanUse)
{
    seed_family();
    start();
    write_file(home->path() / "plain-file", "x");
    struct Case {
        char const* name;
        J change;
        std::string message;
    };
    auto browser = [](std::string const& session, std::string const& action) {
        return R"({"v":6,"cmd":"browser","sessionId":")" + session + R"(","action":)" + action + "}";
    };
    Case const cases[] = {
        { "NUL in the project", { { "projectPath", repo.string() + std::string("\0/elsewhere", 11) } },
            "projectPath must not contain a NUL byte" },
        { "NUL in the base", { { "projectPath", repo.string() }, { "from", std::string("main\0x", 6) } }, "from must not contain a NUL byte" },
        { "NUL in an issue", { { "projectPath", repo.string() }, { "issues", { std::string("TLK-1\0", 6) } } },
            "issues must not contain a NUL byte" },
        { "a word that is no issue", { { "projectPath", repo.string() }, { "issues", { "TLK-1", "not an issue" } } },
            "not an issue is not an issue identifier" },
        { "missing folder", { { "projectPath", repo.string() + "/gone" } }, "no such project folder: " + repo.string() + "/gone" },
        { "a file", { { "projectPath", (home->path() / "plain-file").string() } },
            "no such project folder: " + fs::canonical(home->path() / "plain-file").string() },
        { "relative", { { "projectPath", "repo" } }, "the project folder must be an absolute path: repo" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        J request = { { "v", 6 }, { "cmd", "create_session" }, { "prompt", "p" } };
        request.update(c.change);
        EXPECT_EQ(server->json(request), J({ { "status", "error" }, { "message", c.message } }));
    }
    EXPECT_EQ(index().size(), 5u);
    EXPECT_TRUE(complete_lines(records / "launches.jsonl").empty());
}

TEST_F(SocketFixture, MessagesCarryTheSendersHeader)
{
    seed_family();
    start();
    auto self = server->json({ { "v", 6 }, { "cmd", "send_message" }, { "sessionId", CALLER }, { "prompt", "hi" }, { "fromSessionId", CALLER } });
    EXPECT_EQ(self["message"], "a session cannot send a message to itself");
    auto sent = server->json({ { "v", 6 }, { "cmd", "send_message" }, { "sessionId", CALLER }, { "prompt", "Check the\nparser" },
        { "fromSessionId", CHILD } });
    ASSERT_EQ(sent["status"], "sent") << sent.dump();
    EXPECT_EQ(sent["queued"], false);

    // The receiver's agent was started for the message and read it.
    std::string expected = "[message from the Tolk session \"Child work\" (" + std::string(CHILD) + ")]\n\nCheck the\nparser";
    EXPECT_TRUE(agent_read(records, expected)) << expected;
}

TEST_F(SocketFixture, LinksIssuesAndAnnouncesEachChange)
{
    seed_family();
    start();
    auto empty = server->json({ { "v", 6 }, { "cmd", "link_issues" }, { "sessionId", "nope" }, { "issues", J::array() } });
    EXPECT_EQ(empty["message"], "name at least one issue, like TLK-53");
    auto linked = server->json({ { "v", 6 }, { "cmd", "link_issues" }, { "sessionId", CALLER },
        { "issues", { { { "identifier", "tlk-53" }, { "title", "Dark mode" }, { "url", "https://linear.app/t/TLK-53" } }, { { "identifier", "acme/web#7" } }, { { "identifier", "#7" } } } } });
    // A bare number names no repository: the trackers' reader refuses it,
    // and with it the whole request: nothing is linked.
    EXPECT_EQ(linked["message"], "#7 is not an issue identifier");
    EXPECT_TRUE(index()[0].issues.empty());
    linked = server->json({ { "v", 6 }, { "cmd", "link_issues" }, { "sessionId", CALLER },
        { "issues", { { { "identifier", "tlk-53" }, { "title", "Dark mode" }, { "url", "https://linear.app/t/TLK-53" } }, { { "identifier", "acme/web#7" } } } } });
    ASSERT_EQ(linked["status"], "linked") << linked.dump();
    EXPECT_EQ(linked["issues"], J::parse(R"([{"identifier":"TLK-53","title":"Dark mode","url":"https://linear.app/t/TLK-53"},{"identifier":"acme/web#7","title":"","url":""}])"));
    auto changed = server->event("issues_changed");
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["payload"]["sessionId"], CALLER);
    EXPECT_EQ((*changed)["payload"]["issues"][0]["tracker"], "linear");
    EXPECT_EQ((*changed)["payload"]["issues"][1]["tracker"], "github");
    auto items = index();
    EXPECT_EQ(items[0].issues.size(), 2u);

    // 2026-12: the first of these was unlinked (and announced) before the
    // second was found to be no identifier. Now the request changes nothing.
    auto partly = server->json({ { "v", 6 }, { "cmd", "link_issues" }, { "sessionId", CALLER }, { "unlink", true },
        { "issues", { { { "identifier", "acme/web#7" } }, { { "identifier", "not an issue" } } } } });
    EXPECT_EQ(partly["message"], "not an issue is not an issue identifier");
    EXPECT_EQ(index()[0].issues.size(), 2u);
    auto titled = server->json({ { "v", 6 }, { "cmd", "link_issues" }, { "sessionId", CALLER },
        { "issues", { { { "identifier", "ENG-2" } }, { { "identifier", "bad id" }, { "title", "T" } } } } });
    EXPECT_EQ(titled["message"], "bad id is not an issue identifier");
    EXPECT_EQ(index()[0].issues.size(), 2u);
}

TEST(SocketHome, ServedOnlyWhenOursAndClosedToOthers)
{
    struct Case {
        unsigned mode, owner;
        std::string refusal; // empty: served
    };
    auto browser = [](std::string const& session, std::string const& action) {
        return R"({"v":6,"cmd":"browser","sessionId":")" + session + R"(","action":)" + action + "}";
    };
    Case const cases[] = {
        { 040700, 1000, "" },
        { 040500, 1000, "" },
        { 040300, 1000, "" },
        { 040701, 1000, "/h/.tolk is mode 0701; refusing to serve a socket that other accounts can reach. Run `chmod 700 /h/.tolk` and restart." },
        { 040710, 1000, "/h/.tolk is mode 0710; refusing to serve a socket that other accounts can reach. Run `chmod 700 /h/.tolk` and restart." },
        { 040750, 1000, "/h/.tolk is mode 0750; refusing to serve a socket that other accounts can reach. Run `chmod 700 /h/.tolk` and restart." },
        { 040755, 1000, "/h/.tolk is mode 0755; refusing to serve a socket that other accounts can reach. Run `chmod 700 /h/.tolk` and restart." },
        { 040700, 0, "/h/.tolk belongs to uid 0, not to this account (uid 1000); refusing to serve a socket there." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode);
        auto fit = orchestration::check_home("/h/.tolk", c.mode, c.owner, 1000);
        EXPECT_EQ(fit ? std::string() : fit.error().text(), c.refusal);
    }
}

TEST_F(SocketFixture, AClientThatLeavesEarlyCostsOnlyItsConnection)
{
    start();
    for (int i = 0; i < 20; ++i) {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, server->socket().c_str(), sizeof address.sun_path - 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::string line = std::string(R"({"v":6,"cmd":"list_sessions","x":")") + std::string(200000, 'a') + "\"}\n";
        (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    // The server may not have read every one of them yet (a loaded machine):
    // until it has, they count against this process's cap. Once read, each
    // costs nothing more.
    std::string const v7 = error_line("this tolk CLI speaks protocol v7, the app speaks v6 \u2014 update the Tolk app");
    std::string answer;
    for (int i = 0; i < 1500 && (answer = server->line(R"({"v":7})")).find("too many connections") != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(answer, v7);
    EXPECT_FALSE(server->exited());
}

TEST_F(SocketFixture, RefusesAPeerOfAnotherAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the server as another user";
    if (std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs setpriv to run the server as another user";
    // The server runs as nobody in a home nobody owns; root's connection
    // passes the socket's file mode (root passes every mode) but not the peer check.
    fs::create_directories(tolk());
    for (auto const& p : { home->path(), tolk() })
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(tolk().c_str(), 0700), 0);
    server = std::make_unique<Server>(*home, std::vector<std::pair<std::string, std::string>> {},
        std::vector<std::string> { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" });
    ASSERT_TRUE(server->ready()) << server->err();
    EXPECT_EQ(ask(server->socket(), "{\"v\":7}\n"), "");
    EXPECT_TRUE(server->err_has("[orchestration conn err] refused a connection from uid 0"));
    // And nobody itself is served.
    auto as_nobody = home->path() / "nobody-answer.txt";
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups env TOLK_ENDPOINT=" + server->socket().string()
        + " " + tolk_cli() + " ls --all > " + as_nobody.string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(as_nobody);
}

namespace {

struct Exchange {
    bool sent = false;      // every byte went out
    std::string answer;
    bool clean_end = false; // the answer ended in an end of input, not a reset
};

// As a client writes a request: all of it, blocking, then its side closed
// and the answer read to its end.
Exchange exchange_whole(fs::path const& socket, std::string const& bytes)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Exchange e;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return e;
    }
    timeval bound { .tv_sec = 60, .tv_usec = 0 }; // fail, not hang
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += std::size_t(n);
    }
    e.sent = at == bytes.size();
    ::shutdown(fd, SHUT_WR);
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            e.clean_end = n == 0;
            break;
        }
        e.answer.append(chunk, std::size_t(n));
    }
    ::close(fd);
    return e;
}

} // namespace

// The client still writing when the answer is ready reads it whole, and the
// connection ends cleanly, not in a reset.
TEST_F(SocketFixture, AClientStillWritingGetsItsAnswerAndACleanEnd)
{
    start();
    auto over = [](std::size_t bytes) {
        std::string line = R"({"v":6,"cmd":"list_sessions","x":")";
        line.append(bytes - line.size() - 3, 'a');
        return line + "\"}\n";
    };
    struct Case {
        char const* name;
        std::string bytes;
        std::string answer;
    };
    std::string const too_long = error_line("could not read the request: the request line is over the 1 MiB limit (1048576 bytes)");
    Case const cases[] = {
        { "a line just over the limit", over(orchestration::MAX_REQUEST_BYTES + 10), too_long },
        { "a line of 100 MB", over(100'000'000), too_long },
        { "a megabyte after the first line", "{\"v\":7}\n" + std::string(1 << 20, 'b'),
            error_line("this tolk CLI speaks protocol v7, the app speaks v6 \u2014 update the Tolk app") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = exchange_whole(server->socket(), c.bytes);
        EXPECT_TRUE(e.sent);
        EXPECT_EQ(e.answer, c.answer);
        EXPECT_TRUE(e.clean_end);
    }
    EXPECT_EQ(server->err().find("could not read"), std::string::npos) << server->err();
}

// 2026-12: 64 idle or half-written connections held every reader for 5 s
// each: behind 500 idle ones, a listing waited over a minute. Now none of
// them costs the others anything: the listing is answered while they are
// all still open, well inside their own 5 s.
TEST_F(SocketFixture, IdleAndHalfWrittenClientsDelayNoOtherRequest)
{
    seed_family();
    start();
    auto opening = std::chrono::steady_clock::now();
    IdleClients idle(server->socket(), 500, 10, "");
    IdleClients half(server->socket(), 300, 10, R"({"v":6,"cmd":"list_ses)");
    auto all_open = std::chrono::steady_clock::now();
    ASSERT_EQ(idle.held + half.held, 800);
    auto answer = server->json({ { "v", 6 }, { "cmd", "list_sessions" }, { "all", true } });
    auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(answer.contains("sessions")) << answer;
    EXPECT_GE(answer["sessions"].size(), 4u) << answer;
    // Answered while every one of them was still waiting for its line: the
    // first of them was opened less than their wait before the answer.
    EXPECT_LT(answered - opening, orchestration::REQUEST_WAIT)
        << "opening took " << std::chrono::duration<double>(all_open - opening).count() << " s, the answer "
        << std::chrono::duration<double>(answered - all_open).count() << " s";
    EXPECT_FALSE(server->exited());
}

// One process holds at most its cap of connections; the next is refused at
// once with the reason, another process is served, and the place comes
// back once one of them is closed.
TEST_F(SocketFixture, AProcessHoldingItsCapOfConnectionsIsRefusedOneMore)
{
    start();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server->socket().c_str(), sizeof address.sun_path - 1);
    std::string const refusal = error_line("too many connections from process " + std::to_string(::getpid()) + " (at most "
        + std::to_string(orchestration::MAX_CONNECTIONS_PER_PEER) + " at once)");
    std::string const v7 = error_line("this tolk CLI speaks protocol v7, the app speaks v6 \u2014 update the Tolk app");
    // A connection of ours the server has not yet seen close (the fixture's
    // readiness probe, or a try before) still counts: one of the held ones
    // is then turned away. Such a try is made again; the one where all are
    // held must refuse the next.
    std::vector<int> held;
    std::string beyond;
    for (int attempt = 0; attempt < 50; ++attempt) {
        for (int fd : held)
            ::close(fd);
        held.clear();
        for (std::size_t i = 0; i < orchestration::MAX_CONNECTIONS_PER_PEER; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
            held.push_back(fd);
        }
        // Accepted after the held ones, so each of them was held or turned
        // away by the time this is answered.
        beyond = server->line(R"({"v":7})");
        bool turned_away = false;
        for (int fd : held) {
            pollfd p { .fd = fd, .events = POLLIN, .revents = 0 };
            turned_away = turned_away || ::poll(&p, 1, 0) > 0;
        }
        if (!turned_away)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(beyond, refusal);
    // Another process is served meanwhile.
    auto other = home->path() / "other-process.txt";
    std::string command = "env TOLK_ENDPOINT=" + server->socket().string() + " " + tolk_cli() + " ls --all > " + other.string() + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(other);
    // A held one closed gives its place back, once the server has seen it go.
    ::close(held.back());
    held.pop_back();
    std::string again;
    for (int i = 0; i < 1500 && (again = server->line(R"({"v":7})")) != v7; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(again, v7);
    for (int fd : held)
        ::close(fd);
    EXPECT_EQ(server->err().find("too many"), std::string::npos) << server->err();
}

// 2026-12: a client that read nothing of its answer but sent a byte every
// 2 s kept the whole answer held (64 of them held 4.2 GB for 40 s): its
// wait counted from the last byte it sent. Now from the last byte it took.
TEST_F(SocketFixture, AClientThatTakesNothingOfItsAnswerIsCutWhateverItSends)
{
    // A listing of some megabytes: far more than the socket's buffers hold.
    std::vector<store::SessionIndexItem> many;
    for (int i = 0; i < 6000; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "0190a5b2-7c1e-7000-8000-%012d", i);
        many.push_back(item(id, HarnessKind::ClaudeCode, std::string(200, 't')));
    }
    seed(std::move(many));
    start();
    auto whole = server->line(R"({"v":6,"cmd":"list_sessions","all":true})");
    ASSERT_GT(whole.size(), 1'000'000u) << whole.substr(0, 200);

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server->socket().c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string request = "{\"v\":6,\"cmd\":\"list_sessions\",\"all\":true}\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    // A byte every half second, reading nothing, until the server lets go
    // (a send then fails) or three times its wait has passed.
    auto started = std::chrono::steady_clock::now();
    bool cut = false;
    while (std::chrono::steady_clock::now() - started < 3 * orchestration::DRAIN_WAIT) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut) << "the connection was still held after "
                     << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s";
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        got.append(chunk, std::size_t(n));
    ::close(fd);
    EXPECT_LT(got.size(), whole.size());
    EXPECT_FALSE(server->exited());
    // Others are answered as before.
    EXPECT_EQ(server->line(R"({"v":6,"cmd":"list_sessions","all":true})").size(), whole.size());
}

namespace {

constexpr char const* LIST_ALL = R"({"v":6,"cmd":"list_sessions","all":true})";

// A connection that has sent `line` and reads nothing yet; -1 on failure.
int sent_and_holding(fs::path const& socket, std::string const& line)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string bytes = line + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the answer has begun to arrive on `fd`, within the wait.
bool answer_begun(int fd)
{
    pollfd p { .fd = fd, .events = POLLIN, .revents = 0 };
    return ::poll(&p, 1, int(std::chrono::milliseconds(SERVER_WAIT).count())) == 1;
}

std::string read_to_end(int fd)
{
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        got.append(chunk, std::size_t(n));
    ::close(fd);
    return got;
}

} // namespace

// 2026-12: every client that read nothing of a listing held its own copy
// (256 of them on a 64 MB index held 2.2 GB), and every one past the
// answers' budget was refused the listing. One line is built for them and
// held once: each gets the listing whole once it reads, however many wait.
TEST_F(SocketFixture, ClientsThatReadNothingOfOneListingHoldItOnceAndEachGetsItWhole)
{
    std::vector<store::SessionIndexItem> many;
    for (int i = 0; i < 6000; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "0190a5b2-7c1e-7000-8000-%012d", i);
        auto it = item(id, HarnessKind::ClaudeCode);
        it.title = "Session " + std::to_string(i) + " " + std::string(2000, 't');
        many.push_back(std::move(it));
    }
    // The listing's line is the whole record's, byte for byte.
    proto::Listed expected;
    for (auto const& it : many)
        expected.sessions.push_back(orchestration::summarize(it));
    seed(std::move(many));
    start();
    auto const whole = server->line(LIST_ALL);
    ASSERT_EQ(whole, proto::encode_line(expected)) << whole.substr(0, 300);

    // More clients than the budget holds answers of this size, each counted,
    // in processes of at most the cap of connections each.
    std::size_t const clients = orchestration::MAX_HELD_ANSWER_BYTES / whole.size() + 4;
    std::size_t const per_process = orchestration::MAX_CONNECTIONS_PER_PEER;
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (std::size_t first = 0; first < clients; first += per_process) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            std::vector<int> fds;
            for (std::size_t i = first; i < std::min(clients, first + per_process); ++i)
                fds.push_back(sent_and_holding(server->socket(), LIST_ALL));
            // Every answer of this process begun before any is read.
            char mark = 'r';
            for (int fd : fds)
                if (fd < 0 || !answer_begun(fd))
                    mark = 'f';
            (void)!::write(ready[1], &mark, 1);
            (void)!::read(go[0], &mark, 1);
            int wrong = 0;
            for (int fd : fds)
                wrong += fd < 0 || read_to_end(fd) != whole;
            ::_exit(wrong);
        }
        children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    for (std::size_t i = 0; i < children.size(); ++i) {
        char mark = 0;
        ASSERT_EQ(::read(ready[0], &mark, 1), 1);
        EXPECT_EQ(mark, 'r') << "a client's answer never began";
    }
    ::close(go[1]); // all of them read now
    ::close(ready[0]);
    int wrong = 0;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        wrong += WIFEXITED(status) ? WEXITSTATUS(status) : int(per_process);
    }
    EXPECT_EQ(wrong, 0) << "of " << clients << " clients holding the listing of " << whole.size() << " bytes";
    EXPECT_FALSE(server->exited());
}

// A listing held for a client that reads nothing is its answer as of its
// request: a client asking after the index changed is given the change, the
// one holding still gets what it asked for.
TEST_F(SocketFixture, AListingHeldForAClientIsNotGivenToOneAskingAfterAChange)
{
    std::vector<store::SessionIndexItem> many;
    for (int i = 0; i < 3000; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "0190a5b2-7c1e-7000-8000-%012d", i);
        auto it = item(id, HarnessKind::ClaudeCode);
        it.title = "Session " + std::to_string(i) + " " + std::string(300, 't');
        many.push_back(std::move(it));
    }
    seed(many);
    start();
    auto const before = server->line(LIST_ALL);
    ASSERT_GT(before.size(), 1'000'000u) << before.substr(0, 200);
    int held = sent_and_holding(server->socket(), LIST_ALL);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(answer_begun(held));

    many[1500].title = "Renamed while a listing was held";
    seed(many);
    auto const after = server->line(LIST_ALL);
    EXPECT_NE(after.find("Renamed while a listing was held"), std::string::npos) << after.substr(0, 200);
    EXPECT_EQ(read_to_end(held), before);
}
