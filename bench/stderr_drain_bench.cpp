// An agent's stderr drained as a session drains it: a real child writes
// lines of ordinary log text (some with a key in them) to a pipe, and
// read_stderr relays them within its budget and keeps the tail that the
// session's error quotes. items/s is lines per second; the relay writes to
// /dev/null, so the figure is the drain's own cost.
#include "harness/stderr_drain.h"
#include "rt/async.h"
#include "rt/runtime.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

using namespace tolk;

namespace {

constexpr std::size_t DRAIN_LINES = 1'000'000;

std::filesystem::path write_lines(std::size_t with_key_every)
{
    auto path = std::filesystem::temp_directory_path() / ("tolk-stderr-bench-" + std::to_string(::getpid()) + "-"
        + std::to_string(with_key_every) + ".txt");
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < DRAIN_LINES; ++i) {
        out << "2026-12-17T10:11:12.345Z debug [mcp] request " << i << " took 12ms, retrying the connection";
        if (with_key_every && i % with_key_every == 0)
            out << " with api_key=sk-abcdefghijklmnop";
        out << '\n';
    }
    return path;
}

void drain(benchmark::State& state, std::size_t with_key_every)
{
    rt::init_process();
    auto path = write_lines(with_key_every);
    auto size = std::filesystem::file_size(path);
    // The relay's lines go nowhere: the drain is measured, not the terminal.
    int saved = ::dup(2);
    int null = ::open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        rt::proc::Options options { .program = "/bin/cat", .args = { path.string() } };
        options.stderr_mode = rt::proc::Stdio::Inherit;
        options.stdout_mode = rt::proc::Stdio::Pipe;
        auto child = rt::proc::spawn(options);
        if (!child)
            throw std::runtime_error(child.error().chain());
        auto tail = std::make_shared<harness::StderrTail>();
        ::dup2(null, 2);
        auto drained = rt::block_on(harness::read_stderr(HarnessKind::ClaudeCode, std::move(*child->take_stdout()), tail));
        ::dup2(saved, 2);
        if (!drained)
            throw std::runtime_error(drained.error().chain());
        benchmark::DoNotOptimize(tail->lines());
        (void)rt::block_on(child->wait());
    }
    ::close(null);
    ::close(saved);
    std::filesystem::remove(path);
    state.SetItemsProcessed(std::int64_t(state.iterations() * DRAIN_LINES));
    state.SetBytesProcessed(std::int64_t(state.iterations() * size));
}

// cat's stdout stands in for the agent's stderr: the drain reads whatever pipe it is given.
void BM_StderrDrainPlainLines(benchmark::State& state) { drain(state, 0); }
void BM_StderrDrainLinesWithKeys(benchmark::State& state) { drain(state, 100); }

// What the tail cost before it redacted only what it shows: the secret
// search on every line, alone (lines per second).
void BM_RedactEveryLine(benchmark::State& state)
{
    std::string line = "2026-12-17T10:11:12.345Z debug [mcp] request 12345 took 12ms, retrying the connection";
    for (auto _ : state)
        benchmark::DoNotOptimize(harness::redact_secrets(line));
    state.SetItemsProcessed(std::int64_t(state.iterations()));
}

} // namespace

BENCHMARK(BM_RedactEveryLine);
BENCHMARK(BM_StderrDrainPlainLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StderrDrainLinesWithKeys)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
