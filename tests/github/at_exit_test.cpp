// gh runs that only read end with the application, at every way out,
// each with what it started. 2026-12: after SIGTERM the account check
// (`gh api user`) and the repository lookups (`gh repo view`) ran on with
// parent 1; after SIGINT (Ctrl+C in the terminal) so did an issue's fetch,
// whose gh leads a group of its own that the terminal's signal misses.
#include "../session/live_invoke.h"
#include "git/repo.h"
#include "support/paths.h"
#include "support/proc.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace tolk::test;
using J = nlohmann::json;
namespace fs = std::filesystem;

namespace {

fs::path const FAKE_GH_DIR = fs::path(source_dir()) / "tests/fixtures/gh";

// Gone, or a zombie nobody reaps yet: either way it runs no more.
bool ended(pid_t pid)
{
    // read(2): an ifstream throws when the process is reaped mid-read
    auto text = tolk::test::read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

} // namespace

TEST(GhAtExit, ReadOnlyRunsEndWithTheApplicationAndTheirChildren)
{
    struct Caller {
        char const* name;
        char const* cmd;
        J args;
    };
    TempHome home;
    auto work = home.path() / "work";
    fs::create_directories(work);
    run_git(work, { "init", "-q" });
    run_git(work, { "remote", "add", "origin", "git@github.com:octo/repo.git" });
    Caller const callers[] = {
        { "the account check", "get_integrations", J::object() },
        { "the repository lookup of a branch's pull requests", "prs_for_branch", { { "cwd", work.string() }, { "branch", "main" } } },
        { "an issue list", "list_issues", { { "query", { { "tracker", "github" }, { "teamId", "octo/web" } } }, { "limit", 5 } } },
        { "an issue's fetch", "get_issue", { { "identifier", "octo/web#4" } } },
    };
    for (int sig : { SIGTERM, SIGINT, SIGHUP }) {
        for (auto const& caller : callers) {
            SCOPED_TRACE(std::string(caller.name) + ", signal " + std::to_string(sig));
            auto pids_file = home.path() / "gh-pids";
            fs::remove(pids_file);
            auto rules = home.path() / "gh-rules.json";
            write_file(rules, J::array({ { { "args", J::array() }, { "sleep", 600 }, { "child", pids_file.string() } } }).dump());
            Live app({ { "HOME", home.path().string() }, { "PATH", FAKE_GH_DIR.string() + ":/usr/bin:/bin" },
                         { "SHELL", "/nonexistent/shell" }, { "FAKE_GH_RULES", rules.string() }, { "TOLK_NO_ANALYTICS", "1" } },
                home.path() / "invoke.err", true);
            app.send(caller.cmd, caller.args);
            ASSERT_NO_THROW(wait_for([&] { return fs::exists(pids_file); }, "gh and its child"))
                << read_file(rules) << "\n" << read_file(home.path() / "invoke.err") << "\n" << J(app.lines()).dump();
            pid_t gh = 0, child = 0;
            std::ifstream(pids_file) >> gh >> child;
            ASSERT_GT(gh, 0);
            ASSERT_GT(child, 0);
            ASSERT_FALSE(ended(gh));
            ::kill(app.pid(), sig);
            int status = 0;
            wait_for([&] { return ::waitpid(app.pid(), &status, WNOHANG) == app.pid(); }, "the application's end");
            // Killed on the way out, they are gone within moments; left
            // behind, they would sleep on for ten minutes.
            EXPECT_NO_THROW(wait_for([&] { return ended(gh) && ended(child); }, "gh and its child to end"))
                << read_file(home.path() / "invoke.err");
            ::kill(gh, SIGKILL);
            ::kill(child, SIGKILL);
            app.finish();
        }
    }
}
