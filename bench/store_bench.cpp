// Store benchmarks: fuzzy search over a generated 100,000-file tree (or the
// folder in TOLK_BENCH_TREE, e.g. /usr), pages of a large session log, and
// reads of a 50,000-session index served from the cache.
// Run: build/bench/store_bench
#include "rt/async.h"
#include "workspace/files.h"
#include "workspace/fuzzy.h"
#include "store/home.h"
#include "store/index.h"
#include "store/session_log.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tolk;

namespace {

constexpr std::size_t TREE_FILES = 100'000;

// A tree shaped like a large repository: nested folders, mixed names.
fs::path generated_tree()
{
    static fs::path root = [] {
        fs::path r = fs::temp_directory_path() / "tolk-bench-tree";
        if (fs::exists(r / ".done"))
            return r;
        std::mt19937 rng(7);
        char const* words[] = { "core", "util", "main", "view", "model", "test", "api", "lib", "parser", "render", "store", "net" };
        char const* exts[] = { ".cpp", ".h", ".ts", ".tsx", ".rs", ".md", ".json" };
        std::size_t made = 0;
        for (int a = 0; made < TREE_FILES; ++a)
            for (int b = 0; b < 20 && made < TREE_FILES; ++b) {
                auto dir = r / ("pkg" + std::to_string(a)) / words[b % 12] / ("m" + std::to_string(b));
                fs::create_directories(dir);
                for (int f = 0; f < 50 && made < TREE_FILES; ++f, ++made)
                    std::ofstream(dir / (std::string(words[rng() % 12]) + "_" + words[rng() % 12] + std::to_string(f) + exts[rng() % 7]));
            }
        std::ofstream(r / ".done");
        return r;
    }();
    return root;
}

fs::path tree()
{
    if (char const* given = std::getenv("TOLK_BENCH_TREE"))
        return fs::path(given);
    return generated_tree();
}

void BM_IndexBuild(benchmark::State& state)
{
    auto root = tree();
    std::size_t files = 0;
    for (auto _ : state) {
        auto index = std::move(*workspace::fuzzy::Index::create(root));
        index->wait_scanned(std::chrono::seconds(60));
        files = index->size();
    }
    state.counters["files/s"] = benchmark::Counter(double(files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Query(benchmark::State& state)
{
    static auto index = [] {
        auto i = std::move(*workspace::fuzzy::Index::create(tree()));
        i->wait_scanned(std::chrono::seconds(60));
        return i;
    }();
    char const* queries[] = { "main", "parsrend", "coreutil.h", "view model ts", "pkg12/api", "zzq" };
    std::size_t q = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(index->search(queries[q++ % 6], 50));
}
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(20)->ReportAggregatesOnly(true);

constexpr char const* QUERIES[] = { "main", "parsrend", "coreutil.h", "view model ts", "pkg12/api", "zzq" };
constexpr int LATENCY_ROUNDS = 40;

double percentile_ms(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    return samples[std::size_t(p * double(samples.size() - 1) + 0.5)];
}

template<class F>
std::vector<double> timed(F&& one)
{
    std::vector<double> ms;
    for (int round = 0; round < LATENCY_ROUNDS; ++round)
        for (auto q : QUERIES) {
            auto t0 = std::chrono::steady_clock::now();
            one(q);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    return ms;
}

// Every path scored and sorted: the ranking a faster search must keep.
std::vector<std::string> reference_top(workspace::fuzzy::Index const& index, char const* query, std::size_t limit)
{
    auto q = workspace::fuzzy::parse_query(query);
    std::vector<std::pair<std::int32_t, std::string>> all;
    for (std::uint32_t i = 0; i < index.size(); ++i) {
        auto path = index.path(i);
        std::string lower = path;
        for (auto& c : lower)
            c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        auto slash = path.rfind('/');
        if (auto s = workspace::fuzzy::score_path(q, path, lower, slash == std::string::npos ? 0 : slash + 1))
            all.emplace_back(*s, std::move(path));
    }
    std::sort(all.begin(), all.end(), [](auto const& a, auto const& b) {
        if (a.first != b.first)
            return a.first > b.first;
        if (a.second.size() != b.second.size())
            return a.second.size() < b.second.size();
        return a.second < b.second;
    });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < all.size() && i < limit; ++i)
        out.push_back(std::move(all[i].second));
    return out;
}

std::vector<std::string> lines_of(fs::path const& file)
{
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Per-query latency (limit 50) as p50/p95, beside fzy -e and fzf --filter
// run end to end on the same path list. Each query's hits must equal the
// full sort's; how many of fzy's top 10 are in ours is reported per query
// (fzy_top10_<query>, of fzy_top10_of_<query> fzy found) and over all.
void BM_QueryPercentiles(benchmark::State& state)
{
    auto index = std::move(*workspace::fuzzy::Index::create(tree()));
    index->wait_scanned(std::chrono::seconds(60));
    auto list = fs::temp_directory_path() / "tolk-bench-paths.txt";
    auto top = fs::temp_directory_path() / "tolk-bench-top.txt";
    {
        std::ofstream out(list, std::ios::trunc);
        for (std::uint32_t i = 0; i < index->size(); ++i)
            out << index->path(i) << '\n';
    }
    auto shell = [&](std::string const& tool, char const* q) {
        auto command = tool + " '" + q + "' < " + list.string() + " > /dev/null";
        benchmark::DoNotOptimize(std::system(command.c_str()));
    };
    bool tools = !std::getenv("TOLK_BENCH_NO_TOOLS");
    double shared = 0, compared = 0;
    for (auto q : QUERIES) {
        auto ours = index->search_paths(q, 50);
        if (ours != reference_top(*index, q, 50)) {
            state.SkipWithError((std::string("ranking differs from the full sort for ") + q).c_str());
            return;
        }
        if (!tools)
            continue;
        auto command = std::string("fzy -e '") + q + "' < " + list.string() + " | head -10 > " + top.string();
        benchmark::DoNotOptimize(std::system(command.c_str()));
        auto theirs = lines_of(top);
        ours.resize(std::min<std::size_t>(ours.size(), 10));
        double here = 0;
        for (auto const& t : theirs)
            here += double(std::count(ours.begin(), ours.end(), t));
        std::string name = q;
        std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        state.counters["fzy_top10_" + name] = here;
        state.counters["fzy_top10_of_" + name] = double(theirs.size());
        shared += here;
        compared += double(theirs.size());
    }
    if (compared > 0)
        state.counters["fzy_top10_shared"] = shared / compared;
    for (auto _ : state) {
        auto ours = timed([&](char const* q) { benchmark::DoNotOptimize(index->search(q, 50)); });
        state.counters["p50_ms"] = percentile_ms(ours, 0.50);
        state.counters["p95_ms"] = percentile_ms(ours, 0.95);
        state.counters["max_ms"] = percentile_ms(ours, 1.0);
        if (tools) {
            auto fzy = timed([&](char const* q) { shell("fzy -e", q); });
            auto fzf = timed([&](char const* q) { shell("fzf --filter", q); });
            state.counters["fzy_p50_ms"] = percentile_ms(fzy, 0.50);
            state.counters["fzy_p95_ms"] = percentile_ms(fzy, 0.95);
            state.counters["fzf_p50_ms"] = percentile_ms(fzf, 0.50);
            state.counters["fzf_p95_ms"] = percentile_ms(fzf, 0.95);
        }
    }
}
BENCHMARK(BM_QueryPercentiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Latency while the folder stays still, then while it changes under the
// index (in the generated tree: it must be writable): a file made and
// removed every 50 ms keeps it rescanning. Watching must not slow a search.
void BM_QueryWhileFollowing(benchmark::State& state)
{
    auto root = generated_tree();
    auto index = std::move(*workspace::fuzzy::Index::create(root));
    index->wait_scanned(std::chrono::seconds(60));
    auto still = timed([&](char const* q) { benchmark::DoNotOptimize(index->search(q, 50)); });
    state.counters["still_p50_ms"] = percentile_ms(still, 0.50);
    state.counters["still_p95_ms"] = percentile_ms(still, 0.95);
    std::atomic<bool> done { false };
    std::thread churn([&] {
        for (int i = 0; !done; ++i) {
            auto file = root / ("churn" + std::to_string(i % 2) + ".txt");
            std::ofstream { file };
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    });
    for (auto _ : state) {
        // Rescans come at most every four scan durations: measure through a few.
        std::vector<double> ours;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (index->rescans() < 3 && std::chrono::steady_clock::now() < until) {
            auto round = timed([&](char const* q) { benchmark::DoNotOptimize(index->search(q, 50)); });
            ours.insert(ours.end(), round.begin(), round.end());
        }
        state.counters["p50_ms"] = percentile_ms(ours, 0.50);
        state.counters["p95_ms"] = percentile_ms(ours, 0.95);
    }
    done = true;
    churn.join();
    state.counters["rescans"] = double(index->rescans());
}
BENCHMARK(BM_QueryWhileFollowing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The first search after warming a project's index, as the front end asks
// them: the warm-up starts the scan, the search answers while it runs, from
// what the scan has read by then (indexed_at_answer of all_files; both from
// the last round).
void BM_FirstSearchAfterWarm(benchmark::State& state)
{
    auto root = tree().string();
    std::size_t round = 0, hits = 0, at_answer = 0, all = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new cache key each round ("/usr", "/usr/", "/usr//"...) makes a fresh index.
        auto project = root + std::string(round++, '/');
        auto handle = workspace::files::index_for(project);
        state.ResumeTiming();
        auto found = workspace::files::search(project, "main", 50);
        state.PauseTiming();
        hits = found ? found->size() : 0;
        if (handle) {
            std::shared_lock read((*handle)->lock);
            if (auto const& index = (*handle)->index) {
                at_answer = index->size();
                index->wait_scanned(std::chrono::seconds(60));
                all = index->size();
            }
        }
        state.ResumeTiming();
    }
    state.counters["hits"] = double(hits);
    state.counters["indexed_at_answer"] = double(at_answer);
    state.counters["all_files"] = double(all);
}
BENCHMARK(BM_FirstSearchAfterWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000be9c4";

// A log of `turns` turns, each a user message and ~`turn_bytes` of replies.
void make_log(std::uint64_t turns, std::size_t turn_bytes)
{
    ::setenv("HOME", (fs::temp_directory_path() / "tolk-bench-home").c_str(), 1);
    auto path = *rt::block_on(store::get_session_path(SID));
    if (fs::exists(path) && fs::file_size(path) > turns * turn_bytes / 2)
        return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::uint64_t seq = 0;
    for (std::uint64_t t = 0; t < turns; ++t) {
        UserMessage u;
        u.text = "turn " + std::to_string(t);
        out << event_line(AgentEvent::mint(SID, Harness(), seq++, std::nullopt, std::nullopt, u));
        for (std::size_t b = 0; b < turn_bytes; b += 4096) {
            AssistantText a;
            a.text = std::string(4000, 'x');
            out << event_line(AgentEvent::mint(SID, Harness(), seq++, std::nullopt, std::nullopt, a));
        }
    }
}

void BM_PageOfBigLog(benchmark::State& state)
{
    // 20,000 turns of ~53 KiB: a 1 GiB log.
    make_log(20'000, 53'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(rt::block_on(store::read_session_page(SID, std::nullopt, 16)));
}
BENCHMARK(BM_PageOfBigLog)->Unit(benchmark::kMillisecond);

void BM_DecodeWholeLog(benchmark::State& state)
{
    std::string text;
    for (int i = 0; i < 20'000; ++i) {
        AssistantText a;
        a.text = std::string(1000, 'y');
        text += event_line(AgentEvent::mint(SID, Harness(), std::uint64_t(i), std::nullopt, std::nullopt, a));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(store::parse_log_text(text, "bench"));
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeWholeLog)->Unit(benchmark::kMillisecond)->UseRealTime();

// A read served from the cache, as every prompt, listing and delete makes
// one: what it costs to know the file is still the one parsed.
void BM_IndexReadFromCache(benchmark::State& state)
{
    static bool made = [] {
        ::setenv("HOME", (fs::temp_directory_path() / "tolk-bench-home").c_str(), 1);
        std::vector<store::SessionIndexItem> items;
        for (int i = 0; i < 50'000; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "0190a5b2-7c1e-7000-8000-%012d", i);
            items.push_back(store::SessionIndexItem::make_new({ .session_id = id, .harness = Harness(), .cwd = "/home/u/src/p",
                .project_path = "/home/u/src/p", .prompt = "Session number " + std::to_string(i) + " doing some work", .model = ModelId("m") }));
        }
        return rt::block_on(store::write_session_index(std::move(items))).has_value();
    }();
    if (!made) {
        state.SkipWithError("the index was not written");
        return;
    }
    // A thousand reads in one task: a hand-over to the runtime per read
    // would cost more than the read.
    auto reads = []() -> rt::Task<std::size_t> {
        std::size_t served = 0;
        for (int i = 0; i < 1000; ++i)
            served += (co_await store::cached_index()).has_value();
        co_return served;
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(rt::block_on(reads()));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_IndexReadFromCache)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);

} // namespace
