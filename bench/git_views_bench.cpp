// The git views on a generated repository of 100,000 files with 10,000
// changed, beside git's own `git status` and `git status` + `git diff --stat`
// on the same tree in the same run.
// Run: build/bench/git_views_bench
#include "git/git.h"
#include "rt/async.h"
#include "rt/child.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tolk;

namespace {

constexpr std::size_t REPO_FILES = 100'000;
constexpr std::size_t CHANGED_FILES = 10'000;
constexpr std::size_t NEW_FILES = 1'000;

void must_git(fs::path const& dir, std::vector<std::string> args)
{
    rt::proc::Options options;
    options.program = "/usr/bin/git";
    options.args = std::move(args);
    options.cwd = dir.string();
    options.stdin_mode = rt::proc::Stdio::Null;
    auto out = rt::block_on(rt::proc::output(std::move(options)));
    if (!out || !out->status.success())
        throw std::runtime_error("git failed: " + (out ? out->err : out.error().chain()));
}

struct Generated {
    fs::path dir;
    std::string baseline;
};

// Made once and kept between runs: committing 100,000 files takes a while.
Generated const& repo()
{
    static Generated made = [] {
        fs::path dir = fs::temp_directory_path() / "tolk-bench-git-views-100k";
        if (!fs::exists(dir / ".git" / "tolk-bench-done")) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            must_git(dir, { "init", "-q", "-b", "main" });
            for (std::size_t i = 0; i < REPO_FILES; ++i) {
                auto sub = dir / ("d" + std::to_string(i / 1000)) / ("e" + std::to_string(i / 50 % 20));
                if (i % 50 == 0)
                    fs::create_directories(sub);
                std::ofstream(sub / ("f" + std::to_string(i) + ".txt")) << "file " << i << "\nsecond line\n";
            }
            must_git(dir, { "add", "-A" });
            must_git(dir, { "-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "base" });
            // Edited files spread over the tree, and new ones in a folder.
            for (std::size_t i = 0; i < CHANGED_FILES - NEW_FILES; ++i) {
                std::size_t n = i * (REPO_FILES / (CHANGED_FILES - NEW_FILES));
                auto file = dir / ("d" + std::to_string(n / 1000)) / ("e" + std::to_string(n / 50 % 20)) / ("f" + std::to_string(n) + ".txt");
                std::ofstream(file, std::ios::app) << "changed\n";
            }
            fs::create_directories(dir / "new");
            for (std::size_t i = 0; i < NEW_FILES; ++i)
                std::ofstream(dir / "new" / ("n" + std::to_string(i) + ".txt")) << "new " << i << "\n";
            std::ofstream(dir / ".git" / "tolk-bench-done");
        }
        auto tree = rt::block_on(git::head_tree(dir));
        if (!tree)
            throw std::runtime_error("no HEAD tree");
        return Generated { dir, *tree };
    }();
    return made;
}

void BM_GitStatusPorcelain(benchmark::State& state)
{
    auto const& r = repo();
    std::size_t lines = 0;
    for (auto _ : state) {
        rt::proc::Options options;
        options.program = "/usr/bin/git";
        options.args = { "status", "--porcelain" };
        options.env_set = { { "GIT_OPTIONAL_LOCKS", "0" } };
        options.cwd = r.dir.string();
        options.stdin_mode = rt::proc::Stdio::Null;
        auto out = rt::block_on(rt::proc::output(std::move(options)));
        lines = git::count_changes(out->out);
    }
    state.counters["entries"] = double(lines);
}
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond)->UseRealTime();

// What git itself takes to give what the change list shows: the statuses
// and the line counts.
void BM_GitStatusAndDiffStat(benchmark::State& state)
{
    auto const& r = repo();
    for (auto _ : state) {
        for (auto args : { std::vector<std::string> { "status", "--porcelain" }, std::vector<std::string> { "diff", "--stat" } }) {
            rt::proc::Options options;
            options.program = "/usr/bin/git";
            options.args = std::move(args);
            options.env_set = { { "GIT_OPTIONAL_LOCKS", "0" } };
            options.cwd = r.dir.string();
            options.stdin_mode = rt::proc::Stdio::Null;
            benchmark::DoNotOptimize(rt::block_on(rt::proc::output(std::move(options))));
        }
    }
}
BENCHMARK(BM_GitStatusAndDiffStat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkStatus(benchmark::State& state)
{
    auto const& r = repo();
    std::uint32_t dirty = 0;
    for (auto _ : state)
        dirty = rt::block_on(git::work_status(r.dir)).dirty;
    state.counters["dirty"] = double(dirty);
}
BENCHMARK(BM_WorkStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

// Calls after the first, as the window makes them: each starts from the
// last one's index (the first, from the real index, is the one below).
void BM_ChangesSinceWorkingTree(benchmark::State& state)
{
    auto const& r = repo();
    std::size_t files = 0;
    if (!rt::block_on(git::changes_since(r.dir, r.baseline, std::nullopt))) {
        state.SkipWithError("no first list");
        return;
    }
    for (auto _ : state) {
        auto set = rt::block_on(git::changes_since(r.dir, r.baseline, std::nullopt));
        if (!set) {
            state.SkipWithError(set.error().text().c_str());
            return;
        }
        files = set->files.size();
    }
    state.counters["files"] = double(files);
}
BENCHMARK(BM_ChangesSinceWorkingTree)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first list after the real index changed (here only its time: any
// change will do), which cannot start from the last snapshot's index.
void BM_ChangesSinceAfterTheIndexChanged(benchmark::State& state)
{
    auto const& r = repo();
    std::size_t files = 0;
    auto index = r.dir / ".git" / "index";
    auto stamp = fs::last_write_time(index);
    bool moved = false;
    for (auto _ : state) {
        state.PauseTiming();
        moved = !moved;
        fs::last_write_time(index, moved ? stamp + std::chrono::nanoseconds(1) : stamp);
        state.ResumeTiming();
        auto set = rt::block_on(git::changes_since(r.dir, r.baseline, std::nullopt));
        if (!set) {
            state.SkipWithError(set.error().text().c_str());
            return;
        }
        files = set->files.size();
    }
    state.counters["files"] = double(files);
}
BENCHMARK(BM_ChangesSinceAfterTheIndexChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same list made one step after the other (snapshot, then a diff of
// the two trees): the anchor for the one above.
void BM_SnapshotThenDiffTrees(benchmark::State& state)
{
    auto const& r = repo();
    std::size_t files = 0;
    for (auto _ : state) {
        auto tree = rt::block_on(git::snapshot_tree(r.dir));
        auto set = tree ? rt::block_on(git::diff_trees(r.dir, r.baseline, *tree)) : Result<std::vector<git::ChangedFile>>(Fail("no snapshot"));
        if (!set) {
            state.SkipWithError(set.error().text().c_str());
            return;
        }
        files = set->size();
    }
    state.counters["files"] = double(files);
}
BENCHMARK(BM_SnapshotThenDiffTrees)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
