#pragma once
// The speech engine: at most one model in memory, loaded on demand on the
// blocking pool, loads serialised, unloaded after an idle period. Clones of
// an Engine share one state.
//
//   engine.touch();
//   auto generation = engine.generation();
//   auto loaded = co_await engine.ensure_loaded(model.id, path, generation);
//   auto text = co_await engine.transcribe(model.id, std::move(samples));
#include "base/fail.h"
#include "rt/async.h"
#include "rt/sync.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolk::transcription {

// A model loaded in the speech engine with a session over it. The engine's
// headers stay inside the one file that implements this (whisper_session.cpp);
// tests put a fake behind the same seam.
class SpeechSession {
public:
    virtual ~SpeechSession() = default;
    // 16 kHz mono samples, nominally in -1..1; the full transcript text.
    virtual Result<std::string> run(std::vector<float> const& samples) = 0;
};

using SpeechLoader = Result<std::unique_ptr<SpeechSession>> (*)(std::filesystem::path const& path);

namespace engine {
// Blocking: reads and checks the whole model file.
Result<std::unique_ptr<SpeechSession>> load(std::filesystem::path const& path);
} // namespace engine

// How long after its last use the model stays in memory: a model of several
// hundred megabytes is not kept resident for a user who stopped dictating.
inline constexpr std::chrono::seconds ENGINE_IDLE = std::chrono::seconds(600);

class Engine {
public:
    static Engine with_idle(std::chrono::steady_clock::duration idle, SpeechLoader loader = &engine::load);

    // Marks a use; the model is unloaded `idle` after the last one.
    void touch();
    // Raised by every unload; a load begun under an older value is dropped.
    std::uint64_t generation() const;

    rt::Task<Result<void>> ensure_loaded(std::string model_id, std::filesystem::path path, std::uint64_t generation);
    rt::Task<Result<void>> warm(std::string model_id, std::filesystem::path path, std::uint64_t generation);
    rt::Task<Result<std::string>> transcribe(std::string model_id, std::vector<float> samples);
    rt::Task<void> unload();

    // The id of the model in memory, if any.
    rt::Task<std::optional<std::string>> loaded_model() const;

    struct State;

private:
    explicit Engine(std::shared_ptr<State> state) : state(std::move(state)) {}
    std::shared_ptr<State> state;
};

} // namespace tolk::transcription
