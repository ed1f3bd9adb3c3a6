// The git views on a generated repository of 100,000 files with 10,000
// changed, beside git's own `git status` and `git status` + `git diff --stat`
// on the same tree in the same run, and each of ours in turn with git's own.
// Run: build/bench/git_views_bench
#include "git/git.h"
#include "rt/async.h"
#include "rt/child.h"

#include <benchmark/benchmark.h>
#include <algorithm>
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

// git's own run of `args` in the generated repository, as a whole process.
std::string gits_own(std::vector<std::string> args)
{
    rt::proc::Options options;
    options.program = "/usr/bin/git";
    options.args = std::move(args);
    options.env_set = { { "GIT_OPTIONAL_LOCKS", "0" } };
    options.cwd = repo().dir.string();
    options.stdin_mode = rt::proc::Stdio::Null;
    auto out = rt::block_on(rt::proc::output(std::move(options)));
    return out ? std::move(out->out) : std::string();
}

void BM_GitStatusPorcelain(benchmark::State& state)
{
    std::size_t lines = 0;
    for (auto _ : state)
        lines = git::count_changes(gits_own({ "status", "--porcelain" }));
    state.counters["entries"] = double(lines);
}
BENCHMARK(BM_GitStatusPorcelain)->Unit(benchmark::kMillisecond)->UseRealTime();

// What git itself takes to give what the change list shows: the statuses
// and the line counts.
void BM_GitStatusAndDiffStat(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(gits_own({ "status", "--porcelain" }));
        benchmark::DoNotOptimize(gits_own({ "diff", "--stat" }));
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

// Ours and git's own in turn, each iteration, so that a change in the
// machine's speed falls on both: "vs_git" is ours over git's for the whole
// run, "vs_git_max" the worst single pair.
template<class Ours, class Gits>
void beside_git(benchmark::State& state, Ours ours, Gits gits)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration mine {}, theirs {};
    double worst = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        gits();
        auto t1 = Clock::now();
        ours();
        auto t2 = Clock::now();
        theirs += t1 - t0;
        mine += t2 - t1;
        worst = std::max(worst, std::chrono::duration<double>(t2 - t1) / std::chrono::duration<double>(t1 - t0));
    }
    state.counters["vs_git"] = std::chrono::duration<double>(mine) / std::chrono::duration<double>(theirs);
    state.counters["vs_git_max"] = worst;
}

void BM_WorkStatusBesideGitStatus(benchmark::State& state)
{
    auto const& r = repo();
    (void)rt::block_on(git::work_status(r.dir));
    beside_git(
        state, [&] { benchmark::DoNotOptimize(rt::block_on(git::work_status(r.dir))); },
        [] { benchmark::DoNotOptimize(gits_own({ "status", "--porcelain" })); });
}
BENCHMARK(BM_WorkStatusBesideGitStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_ChangesSinceBesideGitStatusAndDiffStat(benchmark::State& state)
{
    auto const& r = repo();
    if (!rt::block_on(git::changes_since(r.dir, r.baseline, std::nullopt))) {
        state.SkipWithError("no first list");
        return;
    }
    bool listed = true;
    beside_git(
        state, [&] { listed = listed && rt::block_on(git::changes_since(r.dir, r.baseline, std::nullopt)); },
        [] {
            benchmark::DoNotOptimize(gits_own({ "status", "--porcelain" }));
            benchmark::DoNotOptimize(gits_own({ "diff", "--stat" }));
        });
    if (!listed)
        state.SkipWithError("a list failed");
}
BENCHMARK(BM_ChangesSinceBesideGitStatusAndDiffStat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

} // namespace
