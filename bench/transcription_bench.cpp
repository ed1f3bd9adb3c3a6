// Resampling speed (seconds of 48 kHz stereo audio per second of CPU) and
// the engine's load time of the tiny generated model.
#include "transcription/audio.h"
#include "transcription/engine.h"
#include "support/paths.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace tolk::transcription;

namespace {

// Two independent Google Benchmark cases, each preparing its input before the timed loop, so the
// clock covers one library call and the destruction of its result per iteration.
constexpr double SECONDS_OF_AUDIO = 10;

void BM_Resample48kStereo(benchmark::State& state)
{
    // 480,000 frames, so the interleaved buffer holds 960,000 floats: left at even indexes, right
    // at odd.
    std::size_t frames = std::size_t(48000 * SECONDS_OF_AUDIO);
    std::vector<float> stereo(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        stereo[2 * i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
        stereo[2 * i + 1] = 0.3f * float(std::sin(2 * M_PI * 660 * double(i) / 48000));
    }
    for (auto _ : state) {
        auto out = audio::to_engine_samples(stereo, 48000, 2);
        benchmark::DoNotOptimize(out);
    }
    // kIsRate divides the total by CPU time, which MeasureProcessCPUTime widens to all the
    // process's threads: 100 iterations make 1,000 s of audio, and 2 s of CPU then reports 500.
    state.counters["audio_s_per_cpu_s"] =
        benchmark::Counter(SECONDS_OF_AUDIO * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample48kStereo)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_LoadGeneratedModel(benchmark::State& state)
{
    std::filesystem::path model = std::filesystem::temp_directory_path() / "tolk-bench-tiny-model.bin";
    std::string make = "python3 " + tolk::test::source_dir() + "/tests/fixtures/tiny_whisper_model.py " + model.string();
    // Needs python3 on the PATH; the library may call this function several times while choosing
    // an iteration count, and each call generates the model anew.
    if (std::system(make.c_str()) != 0) {
        state.SkipWithError("could not generate the model");
        return;
    }
    for (auto _ : state) {
        auto loaded = engine::load(model);
        if (!loaded) {
            state.SkipWithError(loaded.error().chain().c_str());
            return;
        }
        benchmark::DoNotOptimize(loaded);
    }
    std::filesystem::remove(model);
}
BENCHMARK(BM_LoadGeneratedModel)->Unit(benchmark::kMillisecond);

} // namespace
