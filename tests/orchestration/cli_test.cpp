// The `tolk` program as agents run it: through the fake Claude Code's shell,
// a login shell in a home made as Debian makes one, with the TOLK_ENDPOINT
// and TOLK_SESSION_ID the launch gives it.
#include "server.h"
#include "support/paths.h"

#include <fstream>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

// The id is fixed here because the client names a new session itself: it goes out in `send_msg` as
// `sessionId`, and the script below compares `$TOLK_SESSION_ID` with it to know the parent's turn.
constexpr char const* PARENT = "0190a5b2-7c1e-7000-8000-0000000000e1";

// Waits for the record of a `$run` step called `name`, and returns its first line parsed. The wait
// is at most 1500 passes of 20 ms, about 30 s. On a timeout the result is a null J, so a test that
// reads `ran["exit"]` fails on its assertion with the dump instead of throwing out of the parse.
J run_record(fs::path const& records, std::string const& name)
{
    auto file = records / ("run-" + name + ".json");
    for (int i = 0; i < 1500 && complete_lines(file).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read once more after the loop, which ends the same way whether a line came or the passes ran
    // out.
    auto lines = complete_lines(file);
    return lines.empty() ? J() : J::parse(lines[0]);
}

// Runs the program through the shell and returns its exit code, standard output and standard error
// as one J, so two runs can be compared whole. Each word is wrapped in single quotes and nothing
// in it is escaped, so an argument or value must not hold a single quote. Texts the shell would
// spoil, or that are too long for it, go through `tolk_exec` instead.
J tolk_run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
    std::string program = tolk_cli())
{
    // The tests may themselves be started from inside a session; its id would otherwise reach the
    // program and change whose project or session it acts for. `env` applies the assignments after
    // `-u`, so a caller may still set the variable through `env`.
    std::string command = "env -u TOLK_SESSION_ID";
    for (auto const& [k, v] : env)
        command += " '" + k + "=" + v + "'";
    command += " '" + program + "'";
    for (auto const& a : args)
        command += " '" + a + "'";
    // The process id keeps test programs that run side by side apart. Within one process the names
    // repeat, so calls must follow one another.
    auto out = fs::temp_directory_path() / ("tolk-cli-" + std::to_string(::getpid()) + ".txt");
    auto err = out.string() + ".err";
    int status = std::system((command + " > " + out.string() + " 2> " + err).c_str());
    // -1 stands for an end that was no normal exit, a value a program's own exit code (0 to 255)
    // cannot take.
    J result = { { "exit", WIFEXITED(status) ? WEXITSTATUS(status) : -1 }, { "stdout", read_file(out) }, { "stderr", read_file(err) } };
    fs::remove(out);
    fs::remove(err);
    return result;
}

} // namespace

// 2026-12: the agents' commands run in login shells, where /etc/profile
// sets PATH afresh: the application's folder on the agent's own PATH was
// gone, and every `tolk` answered "command not found". The start-up sync
// puts it in ~/.local/bin, which ~/.profile adds.
TEST_F(OpsFixture, AnAgentCreatesListsAndMessagesSessionsThroughTolk)
{
    // The login files and the record folder have to be in place before the server starts: the
    // first is what the agent's login shell reads, the second is where the script redirects its
    // output, and a redirection doesn't create folders.
    add_debian_login_files(home->path());
    auto records = home->path() / "records";
    fs::create_directories(records);
    // Only the parent's first turn runs the commands; every other turn (the
    // child's, the message's) answers "ok". Each session records its run under
    // its own name: the child's empty run may end before the parent's does.
    std::string script = "if [ \"$TOLK_SESSION_ID\" = " + std::string(PARENT) + " ]; then "
        "child=$(tolk new 'Review the parser') || exit 1; "
        "tolk ls --json > \"$FAKE_RECORD_DIR/ls.json\" || exit 2; "
        "tolk send \"$child\" 'Look at lexer.c first' > \"$FAKE_RECORD_DIR/send.txt\" || exit 3; "
        "echo \"$child\"; fi";
    // One turn of three steps: run a command, announce the session, report a result. The command's
    // name holds the session id, so parent and child write `run-tolk-<id>.json` files of their
    // own, and `run_record` can ask for the parent's alone.
    J fake = J::parse(R"({"turns":[[
        {"$run":{"name":"tolk-${SESSION_ID}","command":""}},
        {"type":"system","subtype":"init","cwd":"/","session_id":"${SESSION_ID}","tools":["Bash"],"mcp_servers":[],
         "model":"sonnet","permissionMode":"default","claude_code_version":"2.1.0","agents":[],"fast_mode_state":"off"},
        {"type":"result","subtype":"success","is_error":false,"duration_ms":1,"result":"ok","session_id":"${SESSION_ID}",
         "total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":0,
         "cache_creation_input_tokens":0},"modelUsage":{}}]]})");
    // The script is put in through the JSON value and not pasted into the text above, since it is
    // full of double quotes that `dump` has to escape.
    fake["turns"][0][0]["$run"]["command"] = script;
    write_file(records / "script.json", fake.dump());
    // `agents_dir()` comes first in PATH, so its programs win over ones of the same name installed
    // on the machine; the rest of PATH stays for the ordinary tools. The `FAKE_` variables are
    // given to the server and have to reach the agents it launches, whose script uses
    // `$FAKE_RECORD_DIR`.
    Server server(*home, { { "PATH", agents_dir().string() + ":" + std::getenv("PATH") }, { "FAKE_RECORD_DIR", records.string() },
                             { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() } },
        {}, { "--cli-sync" });
    ASSERT_TRUE(server.ready()) << server.err();
    server.command({ { "id", 1 }, { "cmd", "send_msg" },
        { "args", { { "sessionId", PARENT }, { "prompt", "Split the work" }, { "attachmentPaths", J::array() }, { "harness", "claude_code" },
                      { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" }, { "fast", false },
                      { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
                      { "isNewSession", true } } } });

    // The script's exit code names the step that failed: 1 for `tolk new`, 2 for `tolk ls`, 3 for
    // `tolk send`. Only when the three succeed does it print the child's id, so the exit code is
    // checked before the output is used.
    J ran = run_record(records, "tolk-" + std::string(PARENT));
    ASSERT_EQ(ran["exit"], 0) << ran.dump();
    std::string child = ran["stdout"];
    // `echo` ended the id with a newline. What is left must be a UUID in its text form: 32 hex
    // digits and 4 hyphens, 36 characters.
    child.pop_back();
    ASSERT_EQ(child.size(), 36u) << ran.dump();

    auto created = server.event("session_created");
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)["payload"]["sessionId"], child);
    EXPECT_EQ((*created)["payload"]["parentSessionId"], PARENT);

    // ls --json is the caller's project: parent and child, the child naming its parent.
    J listed = J::parse(read_file(records / "ls.json"));
    // The size is asserted, not just expected, because the lines below index both entries. The
    // order is part of the check too: the parent stands before the child it made.
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["sessionId"], PARENT);
    EXPECT_EQ(listed[1]["sessionId"], child);
    EXPECT_EQ(listed[1]["parentSessionId"], PARENT);

    // The child is busy with its first turn or idle: the answer says which.
    std::string sent = read_file(records / "send.txt");
    EXPECT_TRUE(sent == "queued\n" || sent == "sent\n") << sent;

    // The stored index is looked at as well as the answers, which shows that the parent link was
    // kept and not only announced. The entry is looked up by its id, so its place in the index
    // doesn't matter.
    auto items = index();
    auto made = std::find_if(items.begin(), items.end(), [&](auto const& i) { return i.sessionId == child; });
    ASSERT_NE(made, items.end());
    EXPECT_EQ(made->parentSessionId, PARENT);
    EXPECT_EQ(made->model, ModelId("sonnet")); // the caller's model, on the caller's harness

    // The child's agent got its first prompt, then the message under the parent's header.
    std::string header = "[message from the Tolk session \"";
    // `tolk send` returns before the child's agent has read the message, so the agent's recorded
    // input is polled, again for about 30 s at most. The files are read anew on each pass, since
    // both the launch and its input may still be on their way.
    bool delivered = false;
    for (int i = 0; i < 1500 && !delivered; ++i) {
        for (auto const& launch : complete_lines(records / "launches.jsonl")) {
            J l = J::parse(launch);
            // The parent's launch is in the same file and is passed over. The child may have more
            // than one launch, and the message may arrive in any of them, so the loop doesn't stop
            // at the first.
            if (l["env"]["TOLK_SESSION_ID"] != child)
                continue;
            EXPECT_EQ(l["env"]["TOLK_ENDPOINT"], (home->tolk() / "tolk.sock").string());
            // Each launch's input is recorded in a file named after its process id, which ties the
            // lines to the environment checked just above.
            for (auto const& line : complete_lines(records / ("stdin-" + std::to_string(l["pid"].get<int>()) + ".jsonl"))) {
                std::string text = line;
                // The three parts must stand in one line, so the child's first prompt can't supply
                // one of them and the message another. The line is searched as raw JSON, where the
                // header's quote is written `\"`. `header` has 32 characters; `dump` makes them 33
                // and adds a quote at both ends, and `substr(1, 32)` drops the opening quote and
                // ends on the backslash, so the pattern is the header up to its escaped quote.
                if (text.find("Look at lexer.c first") != std::string::npos && text.find("(" + std::string(PARENT) + ")]") != std::string::npos
                    && text.find(J(header).dump().substr(1, header.size())) != std::string::npos)
                    delivered = true;
            }
        }
        if (!delivered)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(delivered);
}

// The first half needs no application: a missing socket, the version and the help. The second half
// starts a server on the still empty home, so a refusal there is the application's own, passed on
// after `tolk: `.
TEST(TolkProgram, SaysWhenTolkIsNotRunningAndPassesRefusalsOn)
{
    TempHome home;
    // Nothing has been started in the new home yet, so no socket exists at this path. The message
    // must name the path it tried.
    auto none = tolk_run({ "ls" }, { { "TOLK_ENDPOINT", (home.path() / "tolk.sock").string() } });
    EXPECT_EQ(none["exit"], 1);
    EXPECT_EQ(none["stderr"], "tolk: Tolk isn't running (nothing answers at " + (home.path() / "tolk.sock").string() + ")\n");

    auto version = tolk_run({ "--version" });
    EXPECT_EQ(version["stdout"], std::string("tolk ") + TOLK_VERSION + "\n");
    // Help after a command is the usage, on standard output, and no error.
    for (auto const& command : { "new", "ls", "send", "issue", "browser" }) {
        auto help = tolk_run({ command, "--help" });
        EXPECT_EQ(help["exit"], 0) << command;
        EXPECT_EQ(help["stderr"], "") << command;
        // Only the beginning is compared, so the usage may grow further down without breaking the
        // test.
        EXPECT_TRUE(help["stdout"].get<std::string>().starts_with("usage:\n  tolk new ")) << command;
    }

    Server server(home, {});
    ASSERT_TRUE(server.ready()) << server.err();
    std::vector<std::pair<std::string, std::string>> env = { { "TOLK_ENDPOINT", server.socket().string() } };
    auto refused = tolk_run({ "send", "no-such-session", "hello" }, env);
    EXPECT_EQ(refused["exit"], 1);
    EXPECT_EQ(refused["stderr"], "tolk: no session no-such-session\n");
    // Session `s` doesn't exist, and this is the application's answer to that. Getting it shows
    // that the words passed the program's own parsing, with no browser needed.
    auto browser = tolk_run({ "browser", "open", "about:blank", "--session", "s" }, env);
    EXPECT_EQ(browser["stderr"], "tolk: no session s\n");
    // The verbs the answers' hints spell as words reach the same verb.
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> const spellings = {
        { { "tab" }, { "tabs" } },
        { { "record", "stop" }, { "record_stop" } },
        { { "record", "start" }, { "record_start" } },
        { { "tab", "close", "3" }, { "tab_close", "3" } },
    };
    // Each pair holds the spelling in separate words and the verb with an underscore. Both are run
    // with the same session option and must end alike.
    for (auto const& [words, verb] : spellings) {
        std::vector<std::string> as_words = { "browser" }, as_verb = { "browser" };
        as_words.insert(as_words.end(), words.begin(), words.end());
        as_verb.insert(as_verb.end(), verb.begin(), verb.end());
        // The loop goes over pointers so that the option is added to the two lists themselves, not
        // to copies.
        for (auto* args : { &as_words, &as_verb }) {
            args->push_back("--session");
            args->push_back("s");
        }
        auto a = tolk_run(as_words, env), b = tolk_run(as_verb, env);
        EXPECT_EQ(a, b) << verb[0];
        // Equal results alone prove little, as two spellings refused as unknown could be equal
        // too. This rules that out.
        EXPECT_EQ(b["stderr"].get<std::string>().find("unknown"), std::string::npos) << b.dump();
    }
    // With no sessions, `--json` still prints an array, so a script can parse the output without a
    // special case for empty.
    auto empty = tolk_run({ "ls", "--json" }, env);
    EXPECT_EQ(empty["exit"], 0) << empty.dump();
    EXPECT_EQ(empty["stdout"], "[]\n");
}

// `tolk update` installs the companion beside the running application's
// executable over an older one, keeping its mode, and says what to do when
// it cannot; an agent told "run `tolk update`" then finds the versions agree.
TEST(TolkProgram, UpdateInstallsTheRunningAppsOwnCompanionOverAnOlderOne)
{
    TempHome home;
    auto bin = home.path() / "bin";
    fs::create_directories(bin);
    auto old = bin / "tolk";
    fs::copy_file(fs::path(binary_dir()) / "tests/fixtures/tolk_old", old);
    // 0751 is an odd mode on purpose of the check at the end: an ordinary fresh executable would
    // get something like 0755, so finding 0751 again shows that the mode was carried over.
    fs::permissions(old, static_cast<fs::perms>(0751));
    auto missing = (home.path() / "none.sock").string();
    // The old program is the one run here, as its last argument says. It needs the application to
    // find the newer companion, so without one it must stop and say what to do.
    auto not_running = tolk_run({ "update" }, { { "TOLK_ENDPOINT", missing } }, old.string());
    EXPECT_EQ(not_running["exit"], 1);
    EXPECT_EQ(not_running["stderr"], "tolk: Tolk isn't running (nothing answers at " + missing
            + "): start the Tolk app, then run `tolk update` again\n");
    // The failed update must have left the old program in place and able to run.
    EXPECT_EQ(tolk_run({ "--version" }, {}, old.string())["stdout"], "tolk 0.0.1\n");

    Server server(home, {});
    ASSERT_TRUE(server.ready()) << server.err();
    // The readiness check's bare connection leaves its line; nothing after it may.
    ASSERT_TRUE(server.err_has("conn err"));
    // Taken only once the readiness check's line is there; a line that came later would look like
    // something the updates below had caused.
    auto logged = server.err();
    std::vector<std::pair<std::string, std::string>> env = { { "TOLK_ENDPOINT", server.socket().string() } };
    // An outdated tolk is refused with the same advice.
    auto refused = tolk_run({ "ls" }, env, old.string());
    // The message gives the path with symbolic links resolved, so the expected one is resolved in
    // the same way.
    auto companion = fs::canonical(tolk_cli()).string();
    EXPECT_EQ(refused["stderr"], "tolk: this tolk CLI speaks protocol v5, the app speaks v6 \u2014 run `tolk update`, or "
                                 "copy " + companion + " over this tolk\n")
        << refused.dump();

    // The old program replaces the very file it was started from. From here on `old` is only a
    // path: what it holds is the current version, as the next checks show.
    auto updated = tolk_run({ "update" }, env, old.string());
    EXPECT_EQ(updated["exit"], 0) << updated.dump();
    EXPECT_EQ(updated["stdout"], std::string("tolk updated from 0.0.1 to ") + TOLK_VERSION + " (" + old.string() + ")\n");
    EXPECT_EQ(tolk_run({ "--version" }, {}, old.string())["stdout"], std::string("tolk ") + TOLK_VERSION + "\n");
    EXPECT_EQ(static_cast<unsigned>(fs::status(old).permissions()), 0751u);
    // Counts the entries of `bin`. One means that the update left no temporary or backup file
    // beside the program.
    EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);
    // The same command that was refused for its protocol above now gets its answer.
    EXPECT_EQ(tolk_run({ "ls", "--json" }, env, old.string())["stdout"], "[]\n");

    // Three outcomes have three wordings: replaced, already the same version, and, for the run
    // without `old`, the application's own companion, which has nothing to be replaced with.
    auto again = tolk_run({ "update" }, env, old.string());
    EXPECT_EQ(again["exit"], 0);
    EXPECT_EQ(again["stdout"], std::string("tolk ") + TOLK_VERSION + " already matches the running app ("
            + fs::canonical(invoke_path()).string() + ")\n");
    auto own = tolk_run({ "update" }, env);
    EXPECT_EQ(own["exit"], 0);
    EXPECT_EQ(own["stdout"], std::string("tolk ") + TOLK_VERSION + " is the running app's own (" + companion + ")\n");
    // The probe that finds the app ends each connection cleanly on its side.
    EXPECT_EQ(server.err(), logged);
}

// The running application's path is anyone's folder name: `tolk update`
// printed it as it was, and an OSC in it retitled the terminal.
TEST(TolkProgram, UpdateNamesTheAppsFolderSafely)
{
    TempHome home;
    // The folder's name holds a whole OSC sequence: ESC, `]0;owned`, and the BEL that ends it.
    auto dir = home.path() / "app\x1b]0;owned\x07";
    fs::create_directories(dir);
    // The application is started from this folder, and its companion must stand beside it, so both
    // are copied. The program run below is still the one from `tolk_cli()`: the same version in
    // another place, hence "already matches" and not "the running app's own".
    fs::copy_file(invoke_path(), dir / "tolk-invoke");
    fs::copy_file(tolk_cli(), dir / "tolk");
    Server server(home, {}, {}, {}, (dir / "tolk-invoke").string());
    ASSERT_TRUE(server.ready()) << server.err();
    auto ran = tolk_run({ "update" }, { { "TOLK_ENDPOINT", server.socket().string() } });
    EXPECT_EQ(ran["exit"], 0) << ran.dump();
    // U+FFFD in UTF-8. ESC and BEL each become one of these, while the printable `]0;owned`
    // between them stays, so the name can still be recognised.
    std::string const R = "\xEF\xBF\xBD";
    EXPECT_EQ(ran["stdout"], std::string("tolk ") + TOLK_VERSION + " already matches the running app ("
            + fs::canonical(home.path()).string() + "/app" + R + "]0;owned" + R + "/tolk-invoke)\n");
}

namespace {

// A stand-in for the application on a socket of its own: it records each
// connection's request line and answers with `answer`, or, when that is
// empty, holds the connection open without a word.
class FakeApp {
public:
    // Listens before it returns, so a program started right after it can connect even if the
    // thread hasn't reached `accept4` yet; the connection waits in the queue. `bind` fails on a
    // path that exists, and the destructor leaves the socket file behind, so a caller that uses
    // one path again removes the file first. The path must fit `sun_path`; the zeroed address and
    // the `- 1` keep it terminated.
    FakeApp(fs::path socket, std::string answer) : m_socket(std::move(socket)), m_answer(std::move(answer))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_socket.c_str(), sizeof address.sun_path - 1);
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listen, 16) != 0)
            throw std::runtime_error("the fake application cannot listen");
        // Started last, when the listening socket is ready. The thread uses `this`, so the object
        // has to stay where it is until the destructor has joined it.
        m_thread = std::thread([this] { serve(); });
    }

    ~FakeApp()
    {
        // Wakes the accept.
        ::shutdown(m_listen, SHUT_RDWR);
        // Joined before the sockets are closed: the thread may still be using the listening
        // descriptor, and once it has ended `m_held` can be read without the lock.
        m_thread.join();
        ::close(m_listen);
        for (int fd : m_held)
            ::close(fd);
    }

    // Returns a copy, since the thread may add to the list at any time. A request is stored before
    // its answer is sent, so once a program has ended with its answer, its request is in here.
    std::vector<std::string> requests()
    {
        std::lock_guard guard(m_lock);
        return m_requests;
    }

private:
    // Takes one connection after another until `accept4` fails, which the destructor's shutdown
    // brings about.
    void serve()
    {
        for (int fd; (fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            std::string line;
            char c;
            // One byte at a time is slow but stops exactly at the newline. A connection closed
            // early also ends the loop and is stored with what it sent, even if that is nothing,
            // so the number of requests is the number of connections taken.
            while (::read(fd, &c, 1) == 1 && c != '\n')
                line += c;
            {
                std::lock_guard guard(m_lock);
                m_requests.push_back(line);
            }
            if (m_answer.empty()) {
                // The descriptor is kept and not closed: a close would tell the program at once
                // that no answer is coming, and it would never have to use its own timeout.
                m_held.push_back(fd);
                continue;
            }
            // MSG_NOSIGNAL: a program that gives up on a long answer closes early.
            for (std::size_t at = 0; at < m_answer.size();) {
                // `send` may take only part of the answer, as with the one of 64 MiB, so the loop
                // goes on from `at` with what is left.
                ssize_t n = ::send(fd, m_answer.data() + at, m_answer.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += std::size_t(n);
            }
            ::close(fd);
        }
    }

    fs::path m_socket;
    std::string m_answer;
    int m_listen = -1;
    std::thread m_thread;
    // Guards `m_requests` alone. `m_answer` doesn't change once the thread runs, and `m_held`
    // belongs to the thread until it is joined.
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::vector<int> m_held;
};

// The program run directly (no shell: some arguments exceed what one shell
// word may hold), in `cwd`, with `env` added.
J tolk_exec(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env, fs::path const& cwd)
{
    // Both files have the same names on each call and lie in `cwd`, so the folder must be writable
    // and two calls must not share it at the same time.
    auto out = cwd / "tolk-stdout.txt", err = cwd / "tolk-stderr.txt";
    pid_t pid = fork();
    // The folder, the environment and the redirected outputs are changed in the child only, so the
    // test process keeps its own.
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        // 126 and 127 tell a failed start from the program's own codes, 1 and 2 in these tests.
        // `_exit` leaves without running the test program's exit handlers or flushing its copied
        // buffers.
        if (::chdir(cwd.c_str()) != 0)
            _exit(126);
        ::unsetenv("TOLK_SESSION_ID");
        for (auto const& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
        std::string program = tolk_cli();
        // These pointers lead into `program` and `args`, which therefore have to live until
        // `execv`; `args` is taken by value to give it characters it may point to as `char*`.
        std::vector<char*> argv { program.data() };
        for (auto& a : args)
            argv.push_back(a.data());
        // `execv` finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program killed by a signal gives the signal's number negated, so a crash with SIGSEGV (11)
    // shows as -11 and can't be mistaken for a refusal with exit code 1.
    J result = { { "exit", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status) }, { "stdout", read_file(out) },
        { "stderr", read_file(err) } };
    fs::remove(out);
    fs::remove(err);
    return result;
}

} // namespace

// Each case gives the fake application one fixed answer and expects exit code 1 with a one-line
// message. A crash would show as a negative exit code.
TEST(TolkProgram, AnswersOfAnotherShapeAreRefusedWithoutACrash)
{
    TempHome home;
    auto socket = home.path() / "fake.sock";
    struct Case {
        char const* name;
        std::vector<std::string> args;
        std::string answer;
        std::string stderr_text;
    };
    std::string const unexpected = "tolk: unexpected answer from Tolk\n";
    // The last case's size is worked out to the byte: 29 characters before the text, 64 MiB - 31
    // of `x`, and 2 to close it make 67108864, exactly the limit. The newline added when the case
    // is run is the byte too many. A change to the text around the `x`s has to change the 31 as
    // well.
    Case const cases[] = {
        { "created without a session", { "new", "--project", "/p", "hi" }, R"({"status":"created"})", unexpected },
        { "a session without its id", { "new", "--project", "/p", "hi" }, R"({"status":"created","session":{"sessionId":5}})", unexpected },
        { "sessions that are a number", { "ls" }, R"({"status":"listed","sessions":5})", unexpected },
        { "a listed session of numbers", { "ls" }, R"({"status":"listed","sessions":[{"sessionId":1,"status":2,"title":3}]})", unexpected },
        { "an error whose message is a number", { "send", "s", "hi" }, R"({"status":"error","message":5})", unexpected },
        { "the answer to another request", { "send", "s", "hi" }, R"({"status":"listed","sessions":[]})", unexpected },
        { "no status", { "send", "s", "hi" }, R"({"queued":true})", unexpected },
        { "issues that are text", { "issue", "link", "--session", "s", "TLK-1" }, R"({"status":"linked","issues":"TLK-1"})", unexpected },
        { "browser without its output", { "browser", "tabs", "--session", "s" }, R"({"status":"browser","data":null})", unexpected },
        { "an error as it should be", { "send", "s", "hi" }, R"({"status":"error","message":"no session s"})", "tolk: no session s\n" },
        // Well formed, and over the limit by its last byte.
        { "an answer over the limit", { "browser", "eval", "x", "--session", "s" },
            R"({"status":"error","message":")" + std::string((64 << 20) - 31, 'x') + "\"}",
            "tolk: the answer is over tolk's 64 MiB limit (67108864 bytes)\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake application of the case before has left its socket file, and `bind` would fail
        // on it.
        fs::remove(socket);
        FakeApp app(socket, c.answer + "\n");
        auto ran = tolk_exec(c.args, { { "TOLK_ENDPOINT", socket.string() } }, home.path());
        EXPECT_EQ(ran["exit"], 1) << ran.dump();
        EXPECT_EQ(ran["stderr"], c.stderr_text);
    }
}

// 2026-12: `tolk ls` wrote a title's escape sequences to the terminal (an
// OSC retitled the window, a CSI erased the screen): titles made from a
// prompt or rebuilt from a log keep what the prompt held. Later: a usage
// error echoed the word it refused as it came, a U+202E drew the rest of a
// listed title reversed, and --json wrote DEL and U+009B (a CSI) raw.
TEST(TolkProgram, TextsItPrintsCannotDriveTheTerminal)
{
    TempHome home;
    auto socket = home.path() / "fake.sock";
    std::string const R = "\xEF\xBF\xBD"; // U+FFFD
    struct Case {
        char const* name;
        std::vector<std::string> args;
        std::string answer;
        std::string stdout_text;
        std::string stderr_text;
    };
    std::string const listed = R"({"status":"listed","sessions":[{"sessionId":"s1","status":"completed","branch":"b\u001b[2Jx","hidden":false,)"
                               R"("title":"\u001b]0;owned\u0007fix\u001b[31m it\u009b1m\nnext\u007f \u202egnp.exe\u2066"}]})";
    Case const cases[] = {
        { "ls", { "ls" }, listed,
            "s1  completed  [b" + R + "[2Jx]  " + R + "]0;owned" + R + "fix" + R + "[31m it" + R + "1m next" + R + " " + R
                + "gnp.exe" + R + "\n",
            "" },
        { "ls --json escapes what a terminal acts on", { "ls", "--json" }, listed,
            R"([{"branch":"b\u001b[2Jx","hidden":false,"sessionId":"s1","status":"completed","title":"\u001b]0;owned\u0007fix\u001b[31m it)"
            R"(\u009b1m\nnext\u007f \u202egnp.exe\u2066"}])" "\n", "" },
        { "a page's text keeps its lines", { "browser", "snapshot", "--session", "s" },
            R"({"status":"browser","output":"line one\n\u001b[?1049hline\ttwo\u202e","data":{}})", "line one\n" + R + "[?1049hline\ttwo" + R + "\n", "" },
        { "browser --json", { "browser", "--json", "eval", "x", "--session", "s" },
            R"({"status":"browser","output":"","data":{"v":"\u009b2J\u007f\u200f"}})", R"({"v":"\u009b2J\u007f\u200f"})" "\n", "" },
        { "an error", { "send", "s", "hi" }, R"({"status":"error","message":"no session \u001b]52;c;aGk=\u0007\u202e"})", "",
            "tolk: no session " + R + "]52;c;aGk=" + R + R + "\n" },
        { "a linked issue", { "issue", "link", "--session", "s", "TLK-1" },
            R"({"status":"linked","issues":[{"identifier":"TLK-1","title":"\u001b[8mhidden"}]})", "TLK-1  " + R + "[8mhidden\n", "" },
        { "a refused argument", { "ls", "\x1b]0;owned\x07" }, "", "", "tolk: unknown argument " + R + "]0;owned" + R + "\n" },
        { "a refused option", { "new", "--\xc2\x9b" "2J\xff", "hi" }, "", "", "tolk: unknown option --" + R + "2J" + R + "\n" },
        { "a refused browser option", { "browser", "--session", "s", "click", "--\xe2\x80\xae" "a" }, "", "",
            "tolk: browser click has no option --" + R + "a\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(socket);
        FakeApp app(socket, c.answer + "\n");
        auto ran = tolk_exec(c.args, { { "TOLK_ENDPOINT", socket.string() } }, home.path());
        // On a failure the output may hold bytes that aren't UTF-8, on which a plain `dump`
        // throws; replacing them keeps the failure readable.
        EXPECT_EQ(ran["stdout"], c.stdout_text) << ran.dump(-1, ' ', false, J::error_handler_t::replace);
        auto err = ran["stderr"].get<std::string>();
        // An empty answer marks the cases refused before anything is sent. Their message is
        // followed by the usage, which is cut off here; were it missing, `find` would give `npos`
        // and the whole text would be compared.
        if (c.answer.empty())
            EXPECT_EQ(err.substr(0, err.find("usage:")), c.stderr_text);
        else
            EXPECT_EQ(err, c.stderr_text) << ran.dump(-1, ' ', false, J::error_handler_t::replace);
    }
}

TEST(TolkProgram, GivesUpOnASilentApplicationAndRefusesRequestsOverTheLimit)
{
    TempHome home;
    auto socket = home.path() / "fake.sock";
    // The empty answer makes it hold connections open. The wait of 1 s in `TOLK_TIMEOUT` keeps the
    // runs that go unanswered short.
    FakeApp app(socket, "");
    std::vector<std::pair<std::string, std::string>> env = { { "TOLK_ENDPOINT", socket.string() }, { "TOLK_TIMEOUT", "1" } };
    auto silent = tolk_exec({ "ls" }, env, home.path());
    EXPECT_EQ(silent["exit"], 1);
    EXPECT_EQ(silent["stderr"], "tolk: Tolk did not answer within 1 s; it may be stuck (TOLK_TIMEOUT sets the wait in seconds)\n");

    // Ten words of 110 KB: one shell word may hold at most 128 KiB.
    std::vector<std::string> big = { "send", "s" };
    // 10 × 110000 is 1100000 bytes, over the 1048576 allowed even before the rest of the request
    // is counted, while each word stays under what `execv` accepts.
    for (int i = 0; i < 10; ++i)
        big.push_back(std::string(110000, 'x'));
    auto over = tolk_exec(big, env, home.path());
    EXPECT_EQ(over["exit"], 1);
    EXPECT_NE(over["stderr"].get<std::string>().find("over Tolk's 1 MiB line limit (1048576 bytes)"), std::string::npos) << over["stderr"];
    EXPECT_EQ(app.requests().size(), 1u); // only the silent one was sent

    // A relative project is this program's folder, not the application's.
    fs::create_directories(home.path() / "repo");
    (void)tolk_exec({ "new", "--project", "repo", "hi" }, env, home.path());
    (void)tolk_exec({ "ls", "--project", "repo" }, env, home.path());
    // The two runs above time out like the first, so their results are ignored; what counts is the
    // lines they sent. With the first `ls` they make three, the oversized one having sent nothing.
    auto sent = app.requests();
    ASSERT_EQ(sent.size(), 3u);
    // The program runs in `home.path()`, so `repo` must arrive as that folder's absolute path,
    // with symbolic links above it resolved.
    std::string const absolute = (fs::canonical(home.path()) / "repo").string();
    EXPECT_EQ(J::parse(sent[1])["projectPath"], absolute);
    EXPECT_EQ(J::parse(sent[2])["projectPath"], absolute);
}

// Each command line's action, as the application receives it: texts,
// scripts and locators stay whole; only the verb's own keys are fields, and
// the options stand before or after the verb.
TEST(TolkProgram, BrowserWordsBecomeTheVerbsFields)
{
    TempHome home;
    auto socket = home.path() / "fake.sock";
    FakeApp app(socket, R"({"status":"browser","output":"ok","data":null})" "\n");
    struct Case {
        std::vector<std::string> args;
        // Compared as parsed JSON, so the order of the keys is free. The `j` in the raw strings is
        // needed where a text holds `)"`, as in `(()=>42)()"`, which would end a plain raw string.
        char const* action;
    };
    // `key=value` is a field only if the verb has that key: `text=` is one for `fill` and `type`,
    // but for `click` the word stays the locator. Once a free text has begun it takes the rest, so
    // `type #q hello text=world` types `hello text=world`, while in `type text=hi #q` the key
    // comes first and `#q` is left as the target. Types follow the field: `42` stays a string for
    // `fill`, but `100` is a number for `wait`.
    Case const cases[] = {
        { { "fill", "input", "1+1=2" }, R"j({"action":"fill","at":{"by":"target","target":"input"},"text":"1+1=2"})j" },
        { { "fill", "input", "text=x" }, R"j({"action":"fill","at":{"by":"target","target":"input"},"text":"x"})j" },
        { { "fill", "input", "42" }, R"j({"action":"fill","at":{"by":"target","target":"input"},"text":"42"})j" },
        { { "type", "#q", "a", "b=c", "d" }, R"j({"action":"type","at":{"by":"target","target":"#q"},"text":"a b=c d"})j" },
        { { "type", "#q", "hello", "text=world" }, R"j({"action":"type","at":{"by":"target","target":"#q"},"text":"hello text=world"})j" },
        { { "type", "text=hi", "#q" }, R"j({"action":"type","at":{"by":"target","target":"#q"},"text":"hi"})j" },
        { { "eval", "(()=>42)()" }, R"j({"action":"eval","js":"(()=>42)()"})j" },
        { { "eval", "let", "a", "=", "1;", "a" }, R"j({"action":"eval","js":"let a = 1; a"})j" },
        { { "click", "text=Pop" }, R"j({"action":"click","at":{"by":"target","target":"text=Pop"}})j" },
        // A selector of several words stays one locator.
        { { "click", "main", "a" }, R"j({"action":"click","at":{"by":"target","target":"main a"}})j" },
        { { "click", "{\"by\":\"text\",\"text\":\"Pop\"}" }, R"j({"action":"click","at":{"by":"text","text":"Pop"}})j" },
        { { "wait", "100" }, R"j({"action":"wait","ms":100})j" },
        { { "wait", "#done" }, R"j({"action":"wait","selector":"#done"})j" },
        { { "wait", "--url", "/done" }, R"j({"action":"wait","url":"/done"})j" },
        { { "wait", "load=load" }, R"j({"action":"wait","load":"load"})j" },
        { { "screenshot", "--full" }, R"j({"action":"screenshot","full":true})j" },
        { { "screenshot", "shot.png", "full=true" }, R"j({"action":"screenshot","full":true,"path":"shot.png"})j" },
        { { "snapshot", "--interactive", "main" }, R"j({"action":"snapshot","interactive":true,"selector":"main"})j" },
        // Short flags, alone or run together.
        { { "snapshot", "-i" }, R"j({"action":"snapshot","interactive":true})j" },
        { { "snapshot", "-c", "-i", "main" }, R"j({"action":"snapshot","compact":true,"interactive":true,"selector":"main"})j" },
        { { "snapshot", "-ic" }, R"j({"action":"snapshot","compact":true,"interactive":true})j" },
        { { "screenshot", "-f", "shot.png" }, R"j({"action":"screenshot","full":true,"path":"shot.png"})j" },
        // A number and a lone dash are words; inside a text, so is any dash.
        { { "scroll", "up", "-5" }, R"j({"action":"scroll","amount":-5,"direction":"up"})j" },
        { { "press", "-" }, R"j({"action":"press","key":"-"})j" },
        { { "type", "#q", "a", "-b" }, R"j({"action":"type","at":{"by":"target","target":"#q"},"text":"a -b"})j" },
        { { "type", "#q", "--", "-b" }, R"j({"action":"type","at":{"by":"target","target":"#q"},"text":"-b"})j" },
        { { "get", "attr", "href", "a" }, R"j({"action":"get","at":{"by":"target","target":"a"},"name":"href","what":"attr"})j" },
        { { "get", "text", "h1" }, R"j({"action":"get","at":{"by":"target","target":"h1"},"what":"text"})j" },
        { { "tab", "switch", "3" }, R"j({"action":"tab_switch","id":3})j" },
        { { "scroll", "down", "300" }, R"j({"action":"scroll","amount":300,"direction":"down"})j" },
        { { "eval", "--", "--json" }, R"j({"action":"eval","js":"--json"})j" },
    };
    for (auto const& c : cases) {
        std::string trace;
        for (auto const& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        // The session option before the verb, after it, and in its = form.
        std::vector<std::vector<std::string>> const placings = { { "--session", "s" }, {}, { "--session=s" } };
        // Placing 0 puts the option before the verb, 1 after the verb's words and 2 before it in
        // the `=` form. The list for 1 is empty because its option is added at the end.
        for (std::size_t p = 0; p < placings.size(); ++p) {
            std::vector<std::string> args = { "browser" };
            if (p != 1)
                args.insert(args.end(), placings[p].begin(), placings[p].end());
            args.insert(args.end(), c.args.begin(), c.args.end());
            if (p == 1) {
                args.push_back("--session");
                args.push_back("s");
            }
            if (p == 1 && std::find(c.args.begin(), c.args.end(), "--") != c.args.end())
                continue; // "--session" after "--" is the verb's text
            auto before = app.requests().size();
            auto ran = tolk_exec(args, { { "TOLK_ENDPOINT", socket.string() } }, home.path());
            ASSERT_EQ(ran["exit"], 0) << ran.dump();
            EXPECT_EQ(ran["stdout"], "ok\n");
            auto requests = app.requests();
            // Exactly one more request per run, which is what makes `requests.back()` the one this
            // run sent.
            ASSERT_EQ(requests.size(), before + 1);
            auto sent = J::parse(requests.back());
            EXPECT_EQ(sent["sessionId"], "s");
            EXPECT_EQ(sent["action"], J::parse(c.action));
        }
    }

    struct Refusal {
        std::vector<std::string> args;
        char const* message;
    };
    // Without a text begun, a dash starts an option: `type -b #q` is refused, though `type #q a
    // -b` above types it. Of the run-together `-ix` only the unknown `-x` is named. In `fill
    // text=x input y` the text is given by its key and `input` is the target, so `y` is left over.
    Refusal const refusals[] = {
        { { "back", "x" }, "too many arguments for browser back: x" },
        { { "click", "--full" }, "browser click has no option --full" },
        { { "fill", "text=x", "input", "y" }, "too many arguments for browser fill: y" },
        { { "fill", "text=x", "text=y" }, "text is given twice" },
        { { "--frob", "tabs" }, "unknown option --frob before the browser verb" },
        { { "snapshot", "-x" }, "browser snapshot has no option -x" },
        { { "snapshot", "-ix" }, "browser snapshot has no option -x" },
        { { "click", "-i" }, "browser click has no option -i" },
        { { "type", "-b", "#q" }, "browser type has no option -b" },
        { { "-i", "snapshot" }, "unknown option -i before the browser verb" },
    };
    for (auto const& r : refusals) {
        std::vector<std::string> args = { "browser", "--session", "s" };
        args.insert(args.end(), r.args.begin(), r.args.end());
        auto before = app.requests().size();
        auto ran = tolk_exec(args, { { "TOLK_ENDPOINT", socket.string() } }, home.path());
        // 2 is the code for a command line the program refuses by itself; 1, in the tests above,
        // is for a failure in reaching the application or in its answer.
        EXPECT_EQ(ran["exit"], 2) << ran.dump();
        EXPECT_EQ(app.requests().size(), before) << "sent before it was refused";
        auto err = ran["stderr"].get<std::string>();
        // Only the first line is compared, so what follows the message is left open.
        EXPECT_EQ(err.substr(0, err.find('\n')), std::string("tolk: ") + r.message);
    }
}
