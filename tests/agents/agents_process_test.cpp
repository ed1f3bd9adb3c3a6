// The agent tools with real children: fake agent programs in a temporary
// HOME, a fake login shell, a loopback version feed, real listening servers.
#include "agents/accounts.h"
#include "agents/agent_updates.h"
#include "agents/apps.h"
#include "agents/local_servers.h"
#include "agents_util.h"
#include "rt/child.h"
#include "support/proc.h"

#include <chrono>
#include <csignal>
#include <algorithm>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using tolk::testing::TempHome;
using tolk::testing::fake_agents_dir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Blocks until the coroutine has finished and returns its value, so test bodies stay plain
// synchronous code and a clock read before and after a call measures how long the caller waits for
// the answer.
template<class T>
T run(asio::awaitable<T> task)
{
    // An awaitable is move-only, so the by-value parameter has to be moved on.
    return rt::block_on(std::move(task));
}

// A result's failure, its value dropped.
template<class T>
Result<void> as_void(Result<T> r)
{
    // Lets calls whose success carries a value, such as run_agent_login with its command line, sit
    // in one table beside calls that give Result<void>.
    if (r)
        return {};
    return std::move(r).error();
}

// The program hang-leaving-child left behind is gone (a zombie waiting for
// init counts) within two seconds; a live one is killed here.
bool orphan_ends(fs::path const& pid_file)
{
    // A pid file that is missing or holds no number counts as failure, so a test cannot pass
    // merely because the child was never started. Refusing 0 and negative numbers also matters for
    // the kill below, where they would address whole process groups.
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0)
        return false;
    auto until = std::chrono::steady_clock::now() + 2s;
    for (;;) {
        // The line reads like "1234 (sh) S 1 ...". The program name may itself hold spaces and
        // brackets, so the last ')' is sought: here it is at index 8 and the state letter at index
        // 10. Text without a bracket, as when the process has no entry any more, counts as gone.
        auto stat = tolk::test::read_proc("/proc/" + std::to_string(pid) + "/stat");
        auto paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z')
            return true;
        // The state is read before the clock, so a pass that was scheduled late still looks at the
        // process once more before giving up.
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace

using BinpathRun = TempHome;

// One name in two places: the PATH folder wins over the known folder ~/.local/bin, and since PATH
// has the answer the login shell is not started, which the probe count of 0 shows.
TEST_F(BinpathRun, SearchOrderAndExecutableTest)
{
    install("claude", bin);
    install("claude", home / ".local/bin");
    EXPECT_EQ(agents::binpath::search_path("claude"), bin / "claude");
    EXPECT_EQ(run(agents::binpath::resolve("claude")), bin / "claude");
    EXPECT_EQ(agents::binpath::login_probe_count_for_tests(), 0);

    fs::create_directories(bin / "dir-named-like");
    write_file(bin / "no-exec-bits", "#!/bin/sh\n");
    fs::create_symlink(home / "missing", bin / "broken");
    // Executable here means that some execute bit is set, not that this user may run the file:
    // mode 0401 gives the owner read and only others execute, yet the link to it is expected to be
    // found. The bits are those of the link's target.
    write_file(home / "others-only", "#!/bin/sh\n");
    fs::permissions(home / "others-only", fs::perms::others_exec | fs::perms::owner_read);
    fs::create_symlink(home / "others-only", bin / "linked");
    // All three names exist in a PATH folder and must still be passed over: a directory, a plain
    // file without execute bits, and a link to nothing.
    for (char const* name : { "dir-named-like", "no-exec-bits", "broken" })
        EXPECT_FALSE(agents::binpath::search_path(name)) << name;
    EXPECT_EQ(agents::binpath::search_path("linked"), bin / "linked"); // the link's own path
}

// Version folders are ranked as byte strings, not as version numbers, and the last one wins.
// "18.0.0" sorts before "9.0.0" because '1' is less than '9', so 9.0.0 is the expected answer.
TEST_F(BinpathRun, VersionTreesInByteOrder)
{
    install("claude", home / ".nvm/versions/node/9.0.0/bin", "x");
    install("claude", home / ".nvm/versions/node/18.0.0/bin", "x");
    EXPECT_EQ(agents::binpath::search_known_dirs("x"), home / ".nvm/versions/node/9.0.0/bin/x");
    // The tool's folder name takes part in the order too: "pnpm" sorts after "nodejs", so its
    // 9.0.0 beats the 22.0.0 beside it. The third argument of install is the name the fake program
    // gets.
    install("claude", home / ".asdf/installs/nodejs/22.0.0/bin", "y");
    install("claude", home / ".asdf/installs/pnpm/9.0.0/bin", "y");
    EXPECT_EQ(agents::binpath::search_known_dirs("y"), home / ".asdf/installs/pnpm/9.0.0/bin/y");
    // Under mise a program may lie in the version folder itself (z) or one folder further down
    // (w); both depths have to be searched.
    install("claude", home / ".local/share/mise/installs/tool/1.0", "z");
    install("claude", home / ".local/share/mise/installs/tool/2.0/w", "w");
    EXPECT_EQ(agents::binpath::search_known_dirs("z"), home / ".local/share/mise/installs/tool/1.0/z");
    EXPECT_EQ(agents::binpath::search_known_dirs("w"), home / ".local/share/mise/installs/tool/2.0/w/w");
}

TEST_F(BinpathRun, LoginShellProbedOnceFailureKeptUntilStale)
{
    fs::path log = home / "log";
    ::setenv("FAKE_LOG", log.c_str(), 1);
    // This folder is neither on the test's own PATH nor among the known folders, so a hit can come
    // only from the PATH that the fake login shell reports.
    install("fx", home / "login-only", "fx");
    ::setenv("FAKE_LOGIN_PATH", (home / "login-only").c_str(), 1);
    EXPECT_EQ(run(agents::binpath::resolve("fx")), home / "login-only/fx");
    EXPECT_EQ(run(agents::binpath::resolve("nothing-here")), std::nullopt);
    // Two lookups, one of them a miss, cost one shell start: what is kept is the shell's PATH, and
    // later names are looked up in it.
    EXPECT_EQ(agents::binpath::login_probe_count_for_tests(), 1);
    // The whole log is compared, so a second start or a changed command line fails here. printenv
    // is called by its full path and so does not depend on the PATH being asked for.
    EXPECT_EQ(read_file(log), "shell -l -c echo __TOLK_PATH__; /usr/bin/printenv PATH\n");

    // The reset drops the kept PATH and sets the probe count back to zero, so the counts below
    // start from here.
    agents::binpath::reset_for_tests();
    ::setenv("FAKE_LOGIN_EXIT", "1", 1);
    EXPECT_EQ(run(agents::binpath::login_shell_which("fx")), std::nullopt);
    EXPECT_EQ(run(agents::binpath::login_shell_which("other")), std::nullopt);
    // A failed probe is kept like a good one: the second name did not start the shell again.
    EXPECT_EQ(agents::binpath::login_probe_count_for_tests(), 1);
    ::unsetenv("FAKE_LOGIN_EXIT");
    // This drops the kept failure but not the count, so the next lookup probes once more and the
    // count goes from 1 to 2.
    agents::binpath::forget_gh();
    EXPECT_EQ(run(agents::binpath::login_shell_which("fx")), home / "login-only/fx");
    EXPECT_EQ(agents::binpath::login_probe_count_for_tests(), 2);
    ::unsetenv("FAKE_LOG");
}

TEST_F(BinpathRun, HangingLoginShellCostsAtMostTheBound)
{
    ::setenv("SHELL", (fake_agents_dir() / "hang").c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    // A shell that never answers ends as "not found", the same as a program that does not exist;
    // the caller sees no separate error.
    EXPECT_EQ(run(agents::binpath::resolve("absent-program")), std::nullopt);
    auto took = std::chrono::steady_clock::now() - start;
    // The 3 s on top leave room for starting and ending the process on a busy machine.
    EXPECT_LT(took, agents::binpath::LOGIN_SHELL_LIMIT + 3s);
    // The failed probe is kept: the next lookup does not wait again.
    start = std::chrono::steady_clock::now();
    // Another name is used on purpose: an answer remembered for the first name could not explain a
    // fast reply here.
    EXPECT_EQ(run(agents::binpath::resolve("absent-too")), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// 2026-12: with SHELL unset (a session started without a login
// environment) the probe ran /bin/sh, whose login reads ~/.profile, and
// found what the agents' own shell (the account's bash, which reads
// ~/.bash_profile) never finds.
TEST_F(BinpathRun, WithoutShellTheProbeRunsTheAccountsOwnShell)
{
    // The user database gives the account's shell independently of the environment, which is what
    // the probe has to fall back on once SHELL is unset.
    std::string shell = ::getpwuid(::getuid())->pw_shell;
    if (fs::path(shell).filename() != "bash")
        GTEST_SKIP() << "this account's shell is " << shell << ", not bash";
    ::unsetenv("SHELL");
    install("claude", home / "profile-bin", "only-in-profile");
    // These two files tell the shells apart. A login bash reads ~/.bash_profile and then does not
    // look at ~/.profile, while a login sh reads ~/.profile. The program is therefore found only
    // if the wrong shell was run.
    write_file(home / ".profile", "PATH=\"$HOME/profile-bin:$PATH\"\n");
    write_file(home / ".bash_profile", "# reads no ~/.profile\n");
    EXPECT_EQ(run(agents::binpath::login_shell_which("only-in-profile")), std::nullopt);
    // The control for the line above: the probe did run and gave a usable PATH, so the earlier
    // miss was not just a failed probe.
    EXPECT_EQ(run(agents::binpath::login_shell_which("bash")), fs::path("/usr/bin/bash"));
    // The account's shell is bash: with the profile read, it finds it too.
    agents::binpath::reset_for_tests();
    // Without ~/.bash_profile a login bash falls back to ~/.profile. The reset before it is needed
    // as well, or the PATH kept from the first probe would answer.
    fs::remove(home / ".bash_profile");
    EXPECT_EQ(run(agents::binpath::login_shell_which("only-in-profile")), home / "profile-bin/only-in-profile");
}

TEST_F(BinpathRun, CodexNeedsAppServerInItsHelp)
{
    // The codex on PATH comes first in the search but does not name app-server in its help, so the
    // lookup goes on to the known folder.
    install("codex-plain", bin, "codex");
    install("codex", home / ".local/bin");
    EXPECT_EQ(run(agents::binpath::codex()), home / ".local/bin/codex");
    EXPECT_EQ(run(agents::binpath::agent_installed(HarnessKind::Codex)), true);

    agents::binpath::reset_for_tests();
    fs::remove(home / ".local/bin/codex");
    // With only the unfit codex left, the lookup gives the bare name and not an empty result. A
    // caller therefore cannot tell from the path whether Codex is usable and has to ask
    // agent_installed.
    EXPECT_EQ(run(agents::binpath::codex()), fs::path("codex"));
    EXPECT_FALSE(run(agents::binpath::agent_installed(HarnessKind::Codex)));
    // A harness this program does not know is looked up under its wire name, and the bare name
    // comes back when nothing is found.
    EXPECT_EQ(run(agents::binpath::agent_binary(Harness::from_wire_name("acme"))), fs::path("acme"));

    // A codex too slow to answer "--help" in time is still installed, but
    // one that answers "app-server" wins over it.
    agents::binpath::reset_for_tests();
    fs::remove(bin / "codex");
    install("hang", bin, "codex");
    // The full path, not the bare "codex", shows that a candidate which gave no answer in time is
    // kept as second choice, unlike one that answered without app-server.
    EXPECT_EQ(run(agents::binpath::codex()), bin / "codex");
    agents::binpath::reset_for_tests();
    // The hanging one is still first on PATH, so this shows that a definite answer outranks the
    // search order.
    install("codex", home / ".local/bin");
    EXPECT_EQ(run(agents::binpath::codex()), home / ".local/bin/codex");
}

TEST_F(BinpathRun, AgentPathPutsFoundDirectoriesAfterOwnPath)
{
    install("claude", home / ".local/bin");
    fs::path claude = run(agents::binpath::claude());
    std::string path = agents::binpath::agent_path(claude);
    // rfind with position 0 is a "starts with" test. The own PATH keeps its order at the front and
    // the folder where claude was found follows it; more folders may come after.
    EXPECT_EQ(path.rfind(bin.native() + ":/usr/bin:/bin:" + (home / ".local/bin").native(), 0), 0u) << path;
    // Installed after the first lookup: still the cached answer.
    install("pi", bin);
    EXPECT_EQ(run(agents::binpath::claude()), claude);
}

using AccountsRun = TempHome;

// One program is on PATH and the other in a known folder, and both count as installed. The rows
// come in a fixed order, which the index accesses below rely on.
TEST_F(AccountsRun, AvailabilityReportsExactlyTheInstalledOnes)
{
    install("claude", bin);
    install("pi", home / ".local/bin");
    auto rows = run(agents::accounts::agent_availability());
    ASSERT_EQ(rows.size(), 5u);
    std::string got;
    for (auto const& r : rows)
        got += std::string(r.harness.wire_name()) + (r.available ? "+ " : "- ");
    EXPECT_EQ(got, "claude_code+ codex- pi+ fx- grok- ");
    // A reason is filled in for an installed agent too, so a reason being present does not mean
    // the agent is missing; `available` has to be read for that.
    EXPECT_EQ(rows[0].reason, "Tolk can't run Claude Code sessions yet.");
    EXPECT_FALSE(rows[0].installCommand);
    EXPECT_EQ(rows[4].reason, "Grok Build isn't installed. Install it as " + agents::docs_url(HarnessKind::Grok) + " says.");
    // Grok has no registry package: the guide alone.
    EXPECT_FALSE(rows[4].installCommand);
    EXPECT_TRUE(rows[4].docsUrl);
    EXPECT_EQ(rows[1].installCommand, "npm install -g @openai/codex");
    // The full text pins the field names, their order, and that an absent optional is written as
    // null and not left out.
    EXPECT_EQ(json::encode(rows[2]), R"({"harness":"pi","available":true,"label":"pi",)"
                                     R"("reason":"Tolk can't run pi sessions yet.","installCommand":null,)"
                                     R"("docsUrl":null,"loginCommand":"pi",)"
                                     R"("loginHint":"then type /login and pick the provider"})");
}

// One survey with a different situation for each agent: signed in, signed out, two providers in
// different states, unreadable output, and an account read from a file. It shows that one agent's
// trouble stays in its own row.
TEST_F(AccountsRun, SurveyReadsEachAgentsStatusInOrder)
{
    for (char const* agent : { "claude", "codex", "pi", "fx", "grok" })
        install(agent, bin);
    ::setenv("FAKE_CLAUDE_STATUS", R"({"loggedIn":true,"email":"dev@example.com","authMethod":"claude.ai"})", 1);
    ::setenv("FAKE_FX_STATUS", "not json", 1);
    ::setenv("FAKE_PI_READY", "zai", 1);
    ::setenv("FAKE_PI_AUTH_CHECK", "1", 1);
    // One entry with a key and one empty object: a provider named in the file is listed even if
    // its entry holds nothing, but it is then logged out.
    write_file(home / ".pi/agent/auth.json", R"({"zai":{"type":"api_key","key":"k"},"openai":{}})");
    write_file(home / ".grok/auth.json", R"({"main":{"email":"g@x.ai","first_name":"Gee","auth_mode":"oidc"}})");
    auto all = run(agents::accounts::agent_accounts(home.native()));
    ::unsetenv("FAKE_CLAUDE_STATUS");
    ::unsetenv("FAKE_FX_STATUS");
    ::unsetenv("FAKE_PI_READY");
    ::unsetenv("FAKE_PI_AUTH_CHECK");
    // The rows are in the order claude, codex, pi, fx, grok; the checks below go by index.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(json::encode(all[0]),
        R"({"harness":"claude_code","label":"Claude Code","installed":true,"accounts":[{"provider":null,)"
        R"("label":"Anthropic","state":"logged_in","detail":"dev@example.com","authType":"Claude subscription",)"
        R"("canSignOut":true,"canChangeMethod":true}],"providers":[],"providerFreeform":false,"loginHint":null,)"
        R"("error":null})");
    ASSERT_EQ(all[1].accounts.size(), 1u);
    EXPECT_EQ(all[1].accounts[0].state, agents::accounts::AccountState::LoggedOut);
    EXPECT_EQ(all[1].accounts[0].detail, std::nullopt); // "Not logged in" only restates the state
    // The file names zai first, yet openai is expected first.
    ASSERT_EQ(all[2].accounts.size(), 2u); // the credential file's providers, sorted
    EXPECT_EQ(all[2].accounts[0].provider, "openai");
    EXPECT_EQ(all[2].accounts[0].state, agents::accounts::AccountState::LoggedOut);
    EXPECT_EQ(all[2].accounts[0].detail, "No credentials");
    EXPECT_EQ(all[2].accounts[1].label, "Z.AI");
    EXPECT_EQ(all[2].accounts[1].state, agents::accounts::AccountState::LoggedIn);
    EXPECT_EQ(all[2].accounts[1].authType, "API key");
    EXPECT_TRUE(all[2].accounts[1].canSignOut);
    // Output that is not JSON gives no accounts and an error, but the list of providers stays
    // filled, as it does not depend on what the program said.
    EXPECT_TRUE(all[3].accounts.empty());
    ASSERT_TRUE(all[3].error);
    // Only the start is compared, because the JSON parser's own message follows it.
    EXPECT_EQ(all[3].error->rfind("couldn't read what fx said about its providers: ", 0), 0u) << *all[3].error;
    EXPECT_EQ(all[3].providers.size(), 3u);
    ASSERT_EQ(all[4].accounts.size(), 1u);
    // The detail joins the e-mail address and the first name from the credential file, and the
    // "oidc" mode is shown as "Grok account".
    EXPECT_EQ(all[4].accounts[0].detail, "g@x.ai · Gee");
    EXPECT_EQ(all[4].accounts[0].authType, "Grok account");
}

// pi 0.73 has no `auth check` (the fake answers as it does): a provider's
// state comes from pi's credential file and the keys pi reads from the
// environment; "unknown" is left for what only pi can weigh.
TEST_F(AccountsRun, PiStatesFromItsCredentialFileAndEnvironment)
{
    install("pi", bin);
    // Three kinds of entry: a usable key, an OAuth entry whose expiry of 1 is long past but which
    // holds a refresh token and is expected as signed in, and an empty key, which counts as no key
    // at all.
    write_file(home / ".pi/agent/auth.json",
        R"({"zai":{"type":"api_key","key":"k"},"anthropic":{"type":"oauth","refresh":"r","access":"a","expires":1},)"
        R"("mistral":{"type":"api_key","key":""}})");
    ::setenv("OPENAI_API_KEY", "sk-test", 1);
    ::unsetenv("GROQ_API_KEY");
    ::unsetenv("MISTRAL_API_KEY");
    // Replaces the model listing, so that the provider names are fixed and pi is not asked for
    // them. The list mixes a provider with a key in the environment, one without, and two whose
    // state cannot be told from here.
    agents::accounts::set_pi_models({
        .providers = []() -> asio::awaitable<Result<std::vector<std::string>>> {
            co_return std::vector<std::string> { "openai", "groq", "my-proxy", "amazon-bedrock" };
        },
        .forget = [] {},
    });
    auto probed = run(agents::accounts::probe(HarnessKind::Pi, home.native()));
    agents::accounts::set_pi_models({});
    ::unsetenv("OPENAI_API_KEY");
    ASSERT_TRUE(probed) << probed.error().text();
    std::string got;
    // One compact item per account: provider=state/auth type/detail, with "-" for an absent value
    // and "/out" when signing out is possible.
    for (auto const& a : *probed)
        got += *a.provider + "=" + json::encode(a.state) + "/" + a.authType.value_or("-") + "/" + a.detail.value_or("-")
            + (a.canSignOut ? "/out" : "") + " ";
    // The listed providers come first in the listing's order, then those found only in the file,
    // sorted. Signing out is offered only where the file has an entry: openai is logged in through
    // the environment and gets no "/out", while mistral has an empty key but an entry that can be
    // removed.
    EXPECT_EQ(got,
        R"(openai="logged_in"/API key/From OPENAI_API_KEY groq="logged_out"/-/No key or sign-in )"
        R"(my-proxy="unknown"/-/- amazon-bedrock="unknown"/-/- anthropic="logged_in"/OAuth/-/out )"
        R"(mistral="logged_out"/-/No key or sign-in/out zai="logged_in"/API key/-/out )");
}

// 2026-12: a pi that never answered held the whole survey for 50 s (its
// model listing, then its checks) and then showed pi as fine.
TEST_F(AccountsRun, APiThatNeverAnswersIsBoundedAndSaysSoWithoutHoldingTheOthers)
{
    install("claude", bin);
    install("hang", bin, "pi");
    write_file(home / ".pi/agent/auth.json", R"({"zai":{"type":"api_key","key":"k"}})");
    ::setenv("FAKE_CLAUDE_STATUS", R"({"loggedIn":true,"email":"dev@example.com","authMethod":"claude.ai"})", 1);
    // As the listing through pi's RPC mode waits for a pi that never answers.
    agents::accounts::set_pi_models({
        .providers = []() -> asio::awaitable<Result<std::vector<std::string>>> {
            // Much longer than the survey's bound, so the listing alone would use up all the time
            // pi gets.
            co_await rt::sleep(60s);
            co_return std::vector<std::string> {};
        },
        .forget = [] {},
    });
    auto start = std::chrono::steady_clock::now();
    auto all = run(agents::accounts::agent_accounts(home.native()));
    auto took = std::chrono::steady_clock::now() - start;
    agents::accounts::set_pi_models({});
    ::unsetenv("FAKE_CLAUDE_STATUS");
    ASSERT_EQ(all.size(), 5u);
    // Pi's row reports the delay, while Claude's row, checked next, still has its full answer: the
    // slow agent costs the others nothing but the wait.
    EXPECT_EQ(all[2].error, "pi took too long to answer");
    ASSERT_EQ(all[0].accounts.size(), 1u);
    EXPECT_EQ(all[0].accounts[0].detail, "dev@example.com");
    // The bound, not the listing's minute (a wide margin for a busy machine).
    EXPECT_LT(took, agents::accounts::RUN_LIMIT + 20s);

    // Listed at once, but every check hangs: no answer either.
    agents::accounts::set_pi_models({
        .providers = []() -> asio::awaitable<Result<std::vector<std::string>>> {
            // Here the listing returns at once, so the time can be lost only in the checks that
            // run the hanging program. This covers the second place where pi can stall.
            co_return std::vector<std::string> { "openai" };
        },
        .forget = [] {},
    });
    // Naming one agent gives a list with that agent's row alone, so it is at index 0 and not 2.
    auto pi = run(agents::accounts::agent_accounts(home.native(), Harness(HarnessKind::Pi)));
    agents::accounts::set_pi_models({});
    ASSERT_EQ(pi.size(), 1u);
    EXPECT_EQ(pi[0].error, "pi took too long to answer");
}

// 2026-12: a Codex that never answered held its row 15-20 s: its "--help"
// ran once per name of the one file (PATH, a known folder's link, the
// login shell's PATH), then its status run had a bound of its own.
TEST_F(AccountsRun, ACodexThatNeverAnswersIsProbedOnceAndItsRowKeepsTheBound)
{
    auto log = home / "codex-runs.log";
    // Each run appends its arguments as one line before it hangs. exec makes the sleep take over
    // the shell's own process, so killing the program leaves no child behind.
    write_file(bin / "codex", "#!/bin/sh\necho \"$*\" >> " + log.string() + "\nexec sleep 1000\n");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    fs::create_directories(home / ".local/bin");
    // Together with PATH and the login shell's PATH set next, one file is now reachable by three
    // routes. The lookup has to see that they are the same program, or it would wait for "--help"
    // once per route.
    fs::create_symlink(bin / "codex", home / ".local/bin/codex");
    ::setenv("FAKE_LOGIN_PATH", bin.c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    auto rows = run(agents::accounts::agent_accounts(home.native(), Harness(HarnessKind::Codex)));
    auto took = std::chrono::steady_clock::now() - start;
    ::unsetenv("FAKE_LOGIN_PATH");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].error, "Codex took too long to answer");
    // The lookup and the status run share this one bound; with a bound each, the row would take
    // about twice as long.
    EXPECT_LT(took, agents::accounts::RUN_LIMIT + 3s);
    // The late lookup goes on and fills the cache: one "--help" in all.
    EXPECT_EQ(run(agents::binpath::codex()), bin / "codex");
    auto runs = read_file(log);
    std::size_t helps = 0;
    // Counts the log lines that end in "--help"; lines of other runs do not match. Starting again
    // at `at + 1` moves past the match just counted.
    for (auto at = runs.find("--help\n"); at != std::string::npos; at = runs.find("--help\n", at + 1))
        ++helps;
    // The log is printed on failure, since it shows which extra runs were made.
    EXPECT_EQ(helps, 1u) << runs;
}

// 2026-12: a damaged credential file of pi's read as no accounts and no error.
TEST_F(AccountsRun, ADamagedPiCredentialFileIsNamedInTheError)
{
    install("pi", bin);
    auto file = home / ".pi/agent/auth.json";
    // Two kinds of damage: text that breaks off before the outer brace is closed, and JSON that is
    // well formed but an array, where an object is needed.
    for (std::string text : { R"({"zai":{"type":"api_key","key":"k"})", "[1, 2]" }) {
        SCOPED_TRACE(text);
        write_file(file, text);
        auto pi = run(agents::accounts::agent_accounts(home.native(), Harness(HarnessKind::Pi)));
        ASSERT_EQ(pi.size(), 1u);
        ASSERT_TRUE(pi[0].error);
        // The message has to begin with the file's full path, so the user knows which file to
        // mend; the parser's reason follows in the brackets.
        EXPECT_EQ(pi[0].error->rfind(file.string() + " isn't readable JSON (", 0), 0u) << *pi[0].error;
    }
    // An empty or missing file is no damage: no accounts, no error.
    write_file(file, "");
    EXPECT_FALSE(run(agents::accounts::agent_accounts(home.native(), Harness(HarnessKind::Pi)))[0].error);
    fs::remove(file);
    EXPECT_FALSE(run(agents::accounts::agent_accounts(home.native(), Harness(HarnessKind::Pi)))[0].error);
}

// 2026-12: a directory where Grok's credential file belongs read as empty
// text and failed as "EOF while parsing a value".
TEST_F(AccountsRun, GrokCredentialFileThatCannotBeReadSaysWhy)
{
    fs::create_directories(home / ".grok/auth.json");
    auto probed = run(agents::accounts::probe(HarnessKind::Grok, home.native()));
    ASSERT_FALSE(probed);
    // The system's own wording for reading a directory is passed on, with no attempt to parse what
    // was read.
    EXPECT_EQ(probed.error().text(), "Is a directory");
    fs::remove(home / ".grok/auth.json");
    // An empty object is valid and gives one account, not none: Grok has a single sign-in, whose
    // state is shown either way.
    write_file(home / ".grok/auth.json", "{}");
    probed = run(agents::accounts::probe(HarnessKind::Grok, home.native()));
    ASSERT_TRUE(probed) << probed.error().text();
    ASSERT_EQ(probed->size(), 1u);
}

TEST_F(AccountsRun, NothingInstalledStillFiveRecords)
{
    // An empty directory argument is accepted, and with nothing installed the survey still gives a
    // full set of rows and not an error.
    auto all = run(agents::accounts::agent_accounts(""));
    ASSERT_EQ(all.size(), 5u);
    for (auto const& a : all) {
        EXPECT_FALSE(a.installed);
        EXPECT_TRUE(a.accounts.empty());
        // the cause send_msg and agent_availability give
        EXPECT_EQ(a.error, a.label + " isn't installed. Install it "
                + (agents::install_command(a.harness).empty() ? "as " + agents::docs_url(a.harness) + " says."
                                                               : "with `" + agents::install_command(a.harness) + "`."));
    }
    // Pi's providers are known without pi being installed, and a name outside the list may be
    // typed in as well.
    EXPECT_EQ(all[2].providers.size(), 35u);
    EXPECT_TRUE(all[2].providerFreeform);
    // one agent asked for on its own: its record only
    auto pi = run(agents::accounts::agent_accounts("", Harness(HarnessKind::Pi)));
    ASSERT_EQ(pi.size(), 1u);
    // Asking for one agent must give the same record as the full survey does.
    EXPECT_EQ(json::encode(pi[0]), json::encode(all[2]));
    EXPECT_EQ(all[3].loginHint, "and pick the provider it asks for");
}

// The program it started goes with it, also one that left its parent: with
// the status program alone killed it lived on.
TEST_F(AccountsRun, StatusProgramThatNeverEndsIsKilledAtTheLimit)
{
    // This fake starts a child that leaves it and writes the child's pid to the file named in
    // FAKE_ORPHAN_PID, which is how orphan_ends finds it later.
    install("hang-leaving-child", bin, "claude");
    ::setenv("FAKE_ORPHAN_PID", (home / "orphan.pid").c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    auto said = run(agents::accounts::run(HarnessKind::ClaudeCode, { "auth", "status" }, ""));
    ::unsetenv("FAKE_ORPHAN_PID");
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error().text(), "Claude Code took too long to answer");
    EXPECT_LT(std::chrono::steady_clock::now() - start, agents::accounts::RUN_LIMIT + 3s);
    // The message and the time above would also be right if only the direct child were killed;
    // this is the check that the one it started is gone too.
    EXPECT_TRUE(orphan_ends(home / "orphan.pid"));
}

TEST_F(AccountsRun, SignOutRefusalsAndArgumentRules)
{
    install("codex", bin);
    ::setenv("FAKE_LOGOUT_EXIT", "1", 1);
    // The program fails without a word, so a general sentence stands in for the reason.
    auto r = run(agents::accounts::sign_out_agent(HarnessKind::Codex, std::nullopt));
    EXPECT_EQ(r.error().text(), "Codex refused the sign-out.");
    ::setenv("FAKE_LOGOUT_ERR", "  token revoked elsewhere \n", 1);
    // When the program writes to standard error, that text, with the blanks around it removed,
    // replaces the general sentence.
    r = run(agents::accounts::sign_out_agent(HarnessKind::Codex, std::nullopt));
    EXPECT_EQ(r.error().text(), "token revoked elsewhere");
    ::unsetenv("FAKE_LOGOUT_EXIT");
    ::unsetenv("FAKE_LOGOUT_ERR");
    EXPECT_TRUE(run(agents::accounts::sign_out_agent(HarnessKind::Codex, std::nullopt)));

    struct Case {
        char const* name;
        Result<void> got;
        char const* message;
    };
    // The calls run while the array is being built, before the loop looks at them. Of these agents
    // only codex is installed, yet the answers concern the arguments and not a missing program:
    // the arguments are checked first. Keep that order, or several rows would fail with an "isn't
    // installed" text.
    Case cases[] = {
        { "pi without provider", run(agents::accounts::sign_out_agent(HarnessKind::Pi, "")), "Which provider?" },
        { "fx unknown provider", run(agents::accounts::sign_out_agent(HarnessKind::Fx, "openai")), "openai is not an fx provider." },
        { "unrecognised", run(agents::accounts::sign_out_agent(Harness::from_wire_name("acme"), std::nullopt)),
            "Tolk cannot drive that agent." },
        { "bad provider", as_void(run(agents::accounts::run_agent_login(HarnessKind::Pi, "Open AI", "oauth", ""))),
            "Open AI is not a provider name." },
        { "key option has no sign-in",
            as_void(run(agents::accounts::run_agent_login(HarnessKind::Codex, std::nullopt, "api_key", ""))),
            "Codex has no such sign-in." },
        { "terminal option", run(agents::accounts::add_agent_account(HarnessKind::ClaudeCode, std::nullopt, "claudeai", "k")),
            "That one is run in a terminal." },
        { "blank key", run(agents::accounts::add_agent_account(HarnessKind::Codex, std::nullopt, "api_key", "   ")),
            "Paste a key first." },
        { "pi key without provider", run(agents::accounts::add_agent_account(HarnessKind::Pi, std::nullopt, "api_key", "k")),
            "Pick a provider first." },
        { "no such option", run(agents::accounts::add_agent_account(HarnessKind::Grok, std::nullopt, "api_key", "k")),
            "Grok Build has no such way of signing in." },
    };
    for (auto const& c : cases) {
        // Puts the row's name into a failure message, as the line number is the same for all rows.
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.got);
        EXPECT_EQ(c.got.error().text(), c.message);
    }
}

TEST_F(AccountsRun, CodexKeyGoesThroughStdinOnly)
{
    install("codex", bin);
    fs::path got = home / "key-received";
    fs::path log = home / "log";
    ::setenv("FAKE_KEY_OUT", got.c_str(), 1);
    ::setenv("FAKE_LOG", log.c_str(), 1);
    // The key has blanks before it and a line break after it, as pasted text often does, and the
    // provider is an empty string, which Codex accepts like none.
    auto r = run(agents::accounts::add_agent_account(HarnessKind::Codex, "", "api_key", "  sk-secret\n"));
    ::unsetenv("FAKE_KEY_OUT");
    ::unsetenv("FAKE_LOG");
    ASSERT_TRUE(r) << r.error().text();
    // Compared exactly, so the key must arrive trimmed and without a line break added.
    EXPECT_EQ(read_file(got), "sk-secret");
    // The log holds the command lines of the runs. A key there could be read in any process
    // listing, which is why it has to go through standard input.
    EXPECT_EQ(read_file(log).find("sk-secret"), std::string::npos);
}

TEST_F(AccountsRun, PiCredentialFileChanges)
{
    fs::path file = home / ".pi/agent/auth.json";
    // Neither the file nor its folders exist yet; writing the first key creates them.
    ASSERT_TRUE(agents::accounts::pi_write_key("openai", "k1"));
    // The exact layout: keys sorted, two spaces of indent and no line break at the end.
    EXPECT_EQ(read_file(file), "{\n  \"openai\": {\n    \"key\": \"k1\",\n    \"type\": \"api_key\"\n  }\n}");
    // Owner read and write and nothing else, mode 0600, since the file holds keys.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // The entry for zai has a field "n" that this code has no use for. Adding another provider
    // rewrites the file and must carry such fields along.
    write_file(file, R"({"zai":{"type":"oauth","refresh":"r","n":[1,2]},"anthropic":{"key":"a"}})");
    ASSERT_TRUE(agents::accounts::pi_write_key("openai", "k2"));
    EXPECT_EQ(agents::accounts::pi_store_providers(), (std::vector<std::string> { "anthropic", "openai", "zai" }));
    auto strict = agents::accounts::pi_auth_strict();
    ASSERT_TRUE(strict);
    // Values survive the rewrite but the order of the keys does not: they come back sorted.
    EXPECT_EQ(strict->at("zai").dump(), R"({"n":[1,2],"refresh":"r","type":"oauth"})");

    // Forgetting a provider that is not there is an error, not a silent success.
    EXPECT_EQ(agents::accounts::pi_forget_provider("nope").error().text(), "pi holds no credential for nope.");
    ASSERT_TRUE(agents::accounts::pi_forget_provider("anthropic"));
    EXPECT_EQ(agents::accounts::pi_store_providers(), (std::vector<std::string> { "openai", "zai" }));

    // An array cannot take a provider's entry. The write is refused and, as checked below, the
    // file keeps its content byte for byte and is not replaced by a fresh one.
    write_file(file, "[1,2]");
    auto refused = agents::accounts::pi_write_key("openai", "k3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().rfind("pi's credential file isn't readable JSON (", 0), 0u);
    EXPECT_EQ(read_file(file), "[1,2]");
    // A file of nothing but blanks counts as an empty store, unlike the array above.
    write_file(file, "  \n\n");
    EXPECT_TRUE(agents::accounts::pi_auth_strict()->empty());
}

TEST_F(AccountsRun, LoginRunsInATerminalThatDeletesTheScript)
{
    install("x-terminal-emulator", bin);
    fs::path log = home / "log";
    // The apostrophe and the blanks test the quoting in the script: an apostrophe would end a
    // single-quoted shell string too early.
    fs::path project = home / "it's a project";
    fs::create_directories(project);
    ::setenv("FAKE_LOG", log.c_str(), 1);
    auto r = run(agents::accounts::run_agent_login(HarnessKind::Grok, std::nullopt, "device",
        project.native()));
    ASSERT_TRUE(r) << r.error().text();
    // The fake terminal ran the script at once; wait for it to delete itself.
    for (int i = 0; i < 50 && read_file(log).find("terminal") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    std::string text = read_file(log);
    // The log may begin with the login shell's line: grok is looked up first.
    auto at = text.find("terminal /");
    ASSERT_NE(at, std::string::npos) << text;
    // The search text includes the slash, so it matches only a line with an absolute path;
    // skipping just "terminal " leaves that slash on the path.
    at += std::string_view("terminal ").size();
    fs::path script = text.substr(at, text.find('\n', at) - at);
    // Polls for up to 2.5 s (50 times 50 ms), as the script deletes itself in another process.
    for (int i = 0; i < 50 && fs::exists(script); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(script));
    EXPECT_EQ(script.filename().native().rfind("tolk-login-", 0), 0u);
    ::unsetenv("FAKE_LOG");
}

// The sign-in runs the program Tolk found (here only the login shell's PATH
// knows it), with the agent PATH, and says what it started; a sign-in that
// fails keeps the window open with its outcome.
TEST_F(AccountsRun, LoginRunsTheFoundProgramAndAFailureStaysReadable)
{
    install("x-terminal-emulator", bin);
    fs::path elsewhere = home / "login-only-bin";
    // install returns the full path of the program it set up; the command line and the PATH
    // expected below are built from it.
    auto claude = install("claude", elsewhere);
    ::setenv("FAKE_LOGIN_PATH", elsewhere.c_str(), 1);
    fs::path log = home / "log";
    fs::path shown = home / "window";
    ::setenv("FAKE_LOG", log.c_str(), 1);
    ::setenv("FAKE_TERMINAL_OUT", shown.c_str(), 1);
    ::setenv("FAKE_LOGIN_ERR", "claude: the browser could not be opened", 1);
    auto r = run(agents::accounts::run_agent_login(HarnessKind::ClaudeCode, std::nullopt, "console", ""));
    ASSERT_TRUE(r) << r.error().text();
    // On success the result is the command as started, with the full path and not the bare name,
    // so the user can see which program was run.
    EXPECT_EQ(*r, claude.native() + " auth login --console");
    // Waits up to 5 s for the prompt, which is the last thing the window shows; once it is there,
    // the text above it and the log are complete.
    for (int i = 0; i < 100 && read_file(shown).find("Press Enter") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    std::string text = read_file(log);
    EXPECT_NE(text.find("claude auth login --console\n"), std::string::npos) << text;
    // The program must see the same PATH that agent_path gives for it, not the bare one of the
    // terminal.
    EXPECT_NE(text.find("login PATH=" + agents::binpath::agent_path(claude) + "\n"), std::string::npos) << text;
    std::string window = read_file(shown);
    // Both parts are needed: the program's own message, and the line that keeps the window open
    // long enough to read it.
    EXPECT_NE(window.find("claude: the browser could not be opened\n"), std::string::npos) << window;
    EXPECT_NE(window.find("It ended with exit status 1. Press Enter to close this window."), std::string::npos) << window;
    for (char const* var : { "FAKE_LOGIN_PATH", "FAKE_LOG", "FAKE_TERMINAL_OUT", "FAKE_LOGIN_ERR" })
        ::unsetenv(var);
}

// A loopback version feed: python's http.server over a directory of files.
class Feed {
public:
    // Leaves `url` empty when the server cannot be started, as a constructor has no result to
    // return; each user asserts that it is filled before going on.
    explicit Feed(fs::path root)
    {
        // Port 0 lets the kernel choose a free port, so parallel runs do not collide. The chosen
        // port is known only from the line the server prints, and "-u" is needed for that line to
        // come through the pipe at once and not sit in a buffer.
        auto child = rt::proc::spawn({ .program = "python3",
            .args = { "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root.native() },
            .stdin_mode = rt::proc::Stdio::Null,
            .stdout_mode = rt::proc::Stdio::Pipe,
            .stderr_mode = rt::proc::Stdio::Null,
            .kill_on_drop = rt::proc::KillOnDrop::Yes });
        if (!child)
            return;
        // The child is stored before the wait for its first line, so from here on it ends together
        // with this object.
        server.emplace(std::move(*child));
        // The reader lives only until the end of the constructor. That does not disturb the
        // server, since it logs its requests to standard error, which is discarded.
        auto lines = rt::proc::LineReader(std::move(*server->take_stdout()), rt::proc::LineText::Lossy);
        auto first = rt::block_on(lines.next());
        // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
        if (first && *first) {
            // " port " is 6 characters long, so the text from at + 6 is "40123 (http...", and stoi
            // stops at the blank and gives 40123.
            auto at = (*first)->find(" port ");
            if (at != std::string::npos)
                url = "http://127.0.0.1:" + std::to_string(std::stoi((*first)->substr(at + 6)));
        }
    }
    std::string url;

private:
    std::optional<rt::proc::Child> server;
};

using Updates = TempHome;

TEST_F(Updates, NewerThanAnswersFromALoopbackFeed)
{
    fs::path root = home / "feed";
    // The file names are the paths that each check asks for below its base address, so one plain
    // file server can stand in for four services.
    write_file(root / "claude-code-releases/stable", "2.1.4\n");
    write_file(root / "@openai/codex/latest", R"({"name":"@openai/codex","version":"0.46.0"})");
    write_file(root / "api/latest-version", R"({"version":7})");
    write_file(root / "latest.txt", "fx 1.10.0\n");
    // Selects the channel, and with it the file "stable" that the Claude check reads.
    write_file(home / ".claude/settings.json", R"({"autoUpdatesChannel":"stable"})");
    Feed feed(root);
    ASSERT_FALSE(feed.url.empty());
    for (char const* var : { "TOLK_CLAUDE_RELEASES_URL", "TOLK_NPM_REGISTRY_URL", "TOLK_PI_SITE_URL", "TOLK_FX_RELEASES_URL" })
        ::setenv(var, feed.url.c_str(), 1);
    for (char const* agent : { "claude", "codex", "pi", "fx", "grok" })
        install(agent, bin);
    ::setenv("FAKE_VERSION", "1.9.9", 1); // fx 1.9.9 against 1.10.0
    auto checks = run(agents::agent_updates::check_agent_updates());
    ::unsetenv("FAKE_VERSION");
    std::string got;
    for (auto const& c : checks)
        got += std::string(c.harness.wire_name()) + "=" + (c.update ? c.update->current + ">" + c.update->latest : c.error.value_or("none"))
            + " ";
    // pi's feed has no string version: its check failed, and its row says so.
    EXPECT_EQ(got, "claude_code=1.9.9>2.1.4 codex=none pi=pi's installed or latest version could not be read fx=1.9.9>1.10.0 grok=0.1.2>0.1.3 ");
    // "update" is written as null when there is none, while "error" is left out altogether when
    // nothing failed.
    EXPECT_EQ(json::encode(checks[1]), R"({"harness":"codex","update":null})");
    EXPECT_EQ(json::encode(checks[2]), R"({"harness":"pi","update":null,"error":"pi's installed or latest version could not be read"})");
    EXPECT_EQ(json::encode(checks[3]),
        R"({"harness":"fx","update":{"harness":"fx","label":"fx","current":"1.9.9","latest":"1.10.0"}})");

    // For fx the feed has only latest.txt, and on the dev channel its check is expected to fail.
    write_file(home / ".fx/settings.json", R"({"update_channel":"dev"})");
    // Nothing is expected to listen on this loopback port, so the connection is refused at once.
    // The time check below makes sure that a refusal is reported right away and not held until the
    // limit.
    auto unreachable = std::string("http://127.0.0.1:1");
    ::setenv("TOLK_CLAUDE_RELEASES_URL", unreachable.c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    checks = run(agents::agent_updates::check_agent_updates());
    EXPECT_LT(std::chrono::steady_clock::now() - start, agents::agent_updates::PROBE_LIMIT);
    got.clear();
    for (auto const& c : checks)
        got += std::string(c.harness.wire_name()) + (c.error ? "!" : "") + " ";
    // An exclamation mark stands for an error. Failed checks keep their rows and their places, and
    // the checks of the others are unaffected.
    EXPECT_EQ(got, "claude_code! codex pi! fx! grok ");
    for (char const* var : { "TOLK_CLAUDE_RELEASES_URL", "TOLK_NPM_REGISTRY_URL", "TOLK_PI_SITE_URL", "TOLK_FX_RELEASES_URL" })
        ::unsetenv(var);
}

// A probe that outlives its limit (a loaded machine, a stalled feed) keeps
// the agent's row, saying why it holds no versions.
TEST_F(Updates, AProbePastItsLimitKeepsTheRowWithTheReason)
{
    // The program never prints a version, so the check has to be ended by its limit. This test
    // therefore takes the full 15 s.
    install("hang", bin, "pi");
    auto checks = run(agents::agent_updates::check_agent_updates());
    std::string pi;
    for (auto const& c : checks)
        if (c.harness == HarnessKind::Pi)
            pi = json::encode(c);
    EXPECT_EQ(pi, R"({"harness":"pi","update":null,"error":"pi's version check took over 15 s"})");
}

// pi prints its version on standard error (the fake does as the real one):
// its check and the re-check after an update read it there.
TEST_F(Updates, PisVersionIsReadFromStandardError)
{
    fs::path root = home / "feed";
    write_file(root / "api/latest-version", R"({"version":"0.74.0"})");
    Feed feed(root);
    ASSERT_FALSE(feed.url.empty());
    ::setenv("TOLK_PI_SITE_URL", feed.url.c_str(), 1);
    install("pi", bin);
    auto checks = run(agents::agent_updates::check_agent_updates());
    std::string got;
    for (auto const& c : checks)
        if (c.harness == HarnessKind::Pi)
            got = c.update ? c.update->current + ">" + c.update->latest : "none";
    // 0.73.1 is what the fake prints on standard error; if only standard output were read, there
    // would be no current version and no update.
    EXPECT_EQ(got, "0.73.1>0.74.0");
    auto updated = run(agents::agent_updates::update_agent(HarnessKind::Pi));
    ASSERT_TRUE(updated) << updated.error().chain();
    // The outer result says that the update ran, the inner optional that a newer version is still
    // on offer. It is filled here because the fake does not change its version: 0.73.1 is read
    // again and 0.74.0 is still newer.
    ASSERT_TRUE(*updated);
    EXPECT_EQ((*updated)->current, "0.73.1");
    ::unsetenv("TOLK_PI_SITE_URL");
}

// The update check abandons a version probe at its limit: the probe's
// program and what it started end with it.
TEST_F(Updates, AnAbandonedVersionProbeTakesWhatItStartedWithIt)
{
    auto program = install("hang-leaving-child", bin, "claude");
    ::setenv("FAKE_ORPHAN_PID", (home / "orphan.pid").c_str(), 1);
    // The limit of 3 s is set from outside and ends the probe while it is still waiting, so the
    // clean-up must happen when the coroutine is abandoned and not only on its own time-out.
    auto found = run(rt::timeout(3s, agents::agent_updates::versions(HarnessKind::ClaudeCode, program)));
    ::unsetenv("FAKE_ORPHAN_PID");
    EXPECT_FALSE(found);
    EXPECT_TRUE(orphan_ends(home / "orphan.pid"));
}

TEST_F(Updates, UpdateFailuresAndTerminalLine)
{
    // An agent that is not known has no label, so its wire name is used in the message.
    auto missing = run(agents::agent_updates::update_agent(Harness::from_wire_name("foo")));
    EXPECT_EQ(missing.error().text(), "foo is not installed");
    install("claude", bin);
    ::setenv("FAKE_UPDATE_ERR", "  network unreachable  ", 1);
    // What the update program wrote to standard error becomes the message, with the blanks around
    // it removed.
    auto failed = run(agents::agent_updates::update_agent(HarnessKind::ClaudeCode));
    ::unsetenv("FAKE_UPDATE_ERR");
    EXPECT_EQ(failed.error().text(), "network unreachable");

    ::setenv("TOLK_CLAUDE_RELEASES_URL", "http://127.0.0.1:1", 1);
    // The update itself succeeds now, but the refused connection makes the re-check fail. The
    // message has to keep the two apart, or the user would take the update for failed.
    auto unread = run(agents::agent_updates::update_agent(HarnessKind::ClaudeCode));
    EXPECT_EQ(unread.error().text(), "Claude Code updated, but its new version could not be read");
    ::unsetenv("TOLK_CLAUDE_RELEASES_URL");
}

using Servers = TempHome;

TEST_F(Servers, ListsASessionsServerAsItsOwnAndOthersByDirectory)
{
    // The second folder's name begins with the first one's, so a plain text prefix test would
    // wrongly take project-old for a part of project. The comparison has to respect the path's
    // components.
    fs::path session = home / "project";
    fs::path sibling = home / "project-old";
    fs::create_directories(session / "web");
    fs::create_directories(sibling);
    // The ":" at the end matters twice: with a command still to come the shell does not replace
    // itself with python, so there is a parent and a child, and the shell exits with 0 after the
    // server was killed.
    auto serve = [](fs::path const& dir, std::string const& port) {
        // The shell stands in for the agent; the server is its child.
        return rt::proc::spawn({ .program = "/bin/sh",
            .args = { "-c", "python3 -m http.server " + port + " --bind 127.0.0.1 >/dev/null 2>&1; :" },
            .cwd = dir.native(),
            .stdin_mode = rt::proc::Stdio::Null,
            .kill_on_drop = rt::proc::KillOnDrop::Yes,
            .group = rt::proc::ProcessGroup::Own });
    };
    // Ports free now, not fixed ones: another run of the suite on this
    // machine may hold those.
    auto free_port = [] {
        // Binding to port 0 makes the kernel pick a free port, and getsockname tells which one;
        // the socket is closed again so that the server can take it.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        ::close(fd);
        // The port is stored in network byte order and has to be turned round before it is used as
        // a number.
        return ntohs(addr.sin_port);
    };
    std::uint16_t const ports[] = { free_port(), free_port(), free_port() };
    // Three servers for three cases: the agent's runs outside the session folder and can be found
    // only through its process, the second has no tie to the agent but runs below the folder, and
    // the third has neither and must not be listed.
    auto agent = serve(home, std::to_string(ports[0]));
    auto inside = serve(session / "web", std::to_string(ports[1]));
    auto outside = serve(sibling, std::to_string(ports[2]));
    ASSERT_TRUE(agent && inside && outside);
    std::uint32_t agent_pid = static_cast<std::uint32_t>(*agent->id());

    // Python's start is slow on a loaded machine: wait for both to listen.
    std::vector<agents::local_servers::LocalServer> got;
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    while (true) {
        got.clear();
        // Other servers on this machine may be listed as well, so only the three ports of this
        // test are kept.
        for (auto const& s : agents::local_servers::discover(agent_pid, session.native()))
            if (s.port == ports[0] || s.port == ports[1] || s.port == ports[2])
                got.push_back(s);
        if (got.size() >= 2 || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(100ms);
    }
    // Puts the agent's server first, as the order in which they are found is not relied on: the
    // comparison is true exactly when a has the agent's port and b does not.
    std::sort(got.begin(), got.end(), [&](auto const& a, auto const& b) { return (a.port == ports[0]) > (b.port == ports[0]); });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].port, ports[0]);
    EXPECT_TRUE(got[0].mine);
    EXPECT_EQ(got[1].port, ports[1]);
    EXPECT_FALSE(got[1].mine);

    // Killing the agent's descendants stops its server and spares the agent.
    run(agents::local_servers::kill_descendants(agent_pid));
    // A shell that was killed itself would not report success. Exit status 0 shows that it
    // outlived its server and ran on to the ":". The 5 s keep the test from hanging if the server
    // was not stopped.
    auto status = run(rt::timeout(5s, agent->wait()));
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success()) << (*status)->text();
    // Ends python along with its shell; killing the shell alone would leave the servers running
    // and their ports taken.
    for (auto* c : { &inside, &outside })
        (void)run((*c)->kill_tree());
}
