/*
 * Each test gets its own home and a one-commit git repository from SetUp. Tests then seed the
 * index and logs through the store, build JSON request lines, and pass them to a tolk-invoke run
 * whose replies, events and stderr they check. Store calls are coroutines, so helpers block on
 * them and turn errors into test failures or exceptions.
 */
#pragma once
// Scratch homes with seeded sessions and real git repositories, for the
// session operation tests (fork, delete, worktree removal, titles, slash
// commands). The test process points HOME at the scratch home too, so the
// store API seeds exactly what tolk-invoke then reads.
#include "base/ids.h"
#include "events/event.h"
#include "json/nlohmann.h"
#include "rt/child.h"
#include "rt/runtime.h"
#include "store/home.h"
#include "store/index.h"
#include "store/session_log.h"
#include "support/invoke.h"
#include "support/paths.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolk::test {

namespace fs = std::filesystem;

template<class T>
T run(rt::Task<T> task)
{
    return rt::block_on(std::move(task));
}

inline fs::path agents_dir()
{
    return fs::path(source_dir()) / "tests/fixtures/agents";
}

inline std::string git_out(fs::path const& cwd, std::vector<std::string> args)
{
    rt::proc::Options o;
    o.program = "git";
    o.args = std::move(args);
    o.cwd = cwd.string();
    // With no stdin, git cannot sit waiting for typed input and hang the test.
    o.stdin_mode = rt::proc::Stdio::Null;
    // Commits need an identity, and the scratch home has no git config to supply one.
    o.env_set = { { "GIT_AUTHOR_NAME", "t" }, { "GIT_AUTHOR_EMAIL", "t@t" }, { "GIT_COMMITTER_NAME", "t" },
        { "GIT_COMMITTER_EMAIL", "t@t" } };
    auto out = rt::block_on(rt::proc::output(o));
    // An empty result means git gave no output at all, so the error chain is reported; a non-zero
    // exit reports git's stderr instead.
    if (!out || !out->status.success())
        throw std::runtime_error("git failed: " + (out ? out->err : out.error().chain()));
    return out->out;
}

struct OpsFixture : ::testing::Test {
    std::unique_ptr<TempHome> home;
    fs::path repo;

    void SetUp() override
    {
        rt::init_process();
        home = std::make_unique<TempHome>();
        ::setenv("HOME", home->path().c_str(), 1);
        // Must follow the setenv and precede any store call, or the store could keep using the
        // directory of an earlier test's home.
        store::forget_home_app_dir_for_tests();
        // canonical fails on a path that does not exist, so it resolves the home first and "repo"
        // is appended before being created.
        repo = fs::canonical(home->path()) / "repo";
        fs::create_directories(repo);
        git_out(repo, { "init", "-q", "-b", "main" });
        write_file(repo / "README", "hello\n");
        git_out(repo, { "add", "README" });
        git_out(repo, { "commit", "-q", "-m", "first" });
    }

    void TearDown() override { home.reset(); }

    fs::path tolk() const { return home->tolk(); }
    fs::path log_of(std::string const& id) const { return tolk() / "sessions" / (id + ".jsonl"); }

    store::SessionIndexItem item(std::string id, Harness harness = HarnessKind::ClaudeCode, std::string title = "Add dark mode")
    {
        auto i = store::SessionIndexItem::make_new({ .session_id = std::move(id), .harness = harness,
            .cwd = repo.string(), .project_path = repo.string(), .prompt = title, .model = {} });
        return i;
    }

    void seed(std::vector<store::SessionIndexItem> items)
    {
        auto written = run(store::write_session_index(std::move(items)));
        // ASSERT leaves this helper but not the calling test, which carries on with the failure
        // recorded.
        ASSERT_TRUE(written) << written.error().chain();
    }

    void append(std::string const& id, AgentEventPayload payload)
    {
        // The number is read and then used in a separate step, so nothing else may append to this
        // session in between.
        auto seq = run(store::next_seq_by_session_id(id));
        ASSERT_TRUE(seq);
        auto event = AgentEvent::mint(id, HarnessKind::ClaudeCode, *seq, std::nullopt, std::nullopt, std::move(payload));
        auto done = run(store::append_session_event(id, std::move(event)));
        ASSERT_TRUE(done) << done.error().chain();
    }

    std::vector<store::SessionIndexItem> index()
    {
        auto items = run(store::read_index());
        // ASSERT macros need a void function, so a failed read throws here.
        if (!items)
            throw std::runtime_error(items.error().chain());
        return *items;
    }

    // tolk-invoke with the fake agents first on PATH.
    InvokeRun invoke(std::vector<std::string> const& requests, InvokeOptions options = {})
    {
        // options is a by-value copy, so a caller can reuse its own for several runs without flags
        // piling up.
        options.flags.push_back("--no-startup");
        options.env.emplace_back("PATH", agents_dir().string() + ":" + std::getenv("PATH"));
        return run_invoke(*home, requests, options);
    }

    static std::string request(std::string const& cmd, nlohmann::json args)
    {
        return nlohmann::json { { "cmd", cmd }, { "args", std::move(args) } }.dump();
    }
};

// The one reply of a single-request run, parsed.
inline nlohmann::json reply(InvokeRun const& r, std::size_t i = 0)
{
    // With one reply, i = 1 gives 1 <= 1 and throws, quoting stderr to show why the run fell
    // short.
    if (r.replies.size() <= i)
        throw std::runtime_error("no reply " + std::to_string(i) + "; stderr: " + r.err);
    return nlohmann::json::parse(r.replies[i]);
}

} // namespace tolk::test
