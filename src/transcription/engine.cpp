/*
 * Hands one speech session between loading, transcribing and unloading by means of two async locks
 * and two counters in the shared State. A caller reads generation(), passes it to ensure_loaded()
 * and then calls transcribe(), which checks the model id again because an unload can come in
 * between. A raised generation makes a load under way drop its result, and the use count lets a
 * newer touch() overrule the unload scheduled by an older one.
 */
#include "transcription/engine.h"

#include <exception>

namespace tolk::transcription {

namespace {

struct Loaded {
    std::string model_id;
    std::unique_ptr<SpeechSession> session;
};

} // namespace

struct Engine::State {
    rt::AsyncMutex loaded_lock; // guards `loaded`
    std::optional<Loaded> loaded;
    rt::AsyncMutex load_lock; // held for a whole load or idle unload; before loaded_lock, never after
    std::atomic<std::uint64_t> generation { 0 };
    std::atomic<std::uint64_t> uses { 0 };
    std::chrono::steady_clock::duration idle;
    SpeechLoader loader;
};

namespace {

// Waits out a load or a run in progress by taking both locks before it compares the count. The
// shared pointer keeps State alive through the sleep, even when the Engine is gone.
rt::Task<void> idle_unload(std::shared_ptr<Engine::State> state, std::uint64_t use)
{
    co_await rt::sleep(state->idle);
    auto load_guard = co_await state->load_lock.lock();
    auto guard = co_await state->loaded_lock.lock();
    // Only the task of the last touch finds the count unchanged.
    if (state->uses.load() == use)
        state->loaded.reset();
}

} // namespace

Engine Engine::with_idle(std::chrono::steady_clock::duration idle, SpeechLoader loader)
{
    auto state = std::make_shared<State>();
    state->idle = idle;
    state->loader = loader;
    return Engine(std::move(state));
}

void Engine::touch()
{
    // After two touches the tasks hold 1 and 2: the first finds the count at 2 and leaves the
    // model, the second unloads it.
    std::uint64_t use = state->uses.fetch_add(1) + 1;
    rt::spawn(idle_unload(state, use), "transcription idle unload err");
}

std::uint64_t Engine::generation() const
{
    return state->generation.load();
}

// Ok does not promise a model in memory: a stale `generation` also gives Ok, and transcribe() then
// reports the change.
rt::Task<Result<void>> Engine::ensure_loaded(std::string model_id, std::filesystem::path path, std::uint64_t generation)
{
    {
        auto guard = co_await state->loaded_lock.lock();
        if (state->loaded && state->loaded->model_id == model_id)
            co_return Ok();
    }
    auto load_guard = co_await state->load_lock.lock();
    {
        // Another load may have finished during the wait for load_lock; without this second look
        // the same model would be loaded twice.
        auto guard = co_await state->loaded_lock.lock();
        if (state->loaded && state->loaded->model_id == model_id)
            co_return Ok();
    }
    // The selection changed after the caller read it: its model is not wanted.
    if (state->generation.load() != generation)
        co_return Ok();
    std::optional<Result<std::unique_ptr<SpeechSession>>> session;
    SpeechLoader loader = state->loader;
    try {
        session.emplace(co_await rt::run_blocking([&] { return loader(path); }));
    } catch (std::exception const&) {
        co_return Fail("the model loader panicked");
    }
    if (!*session)
        co_return std::move(*session).error();
    // loaded_lock is not held during the load, so unload() may have run: the generation is
    // compared again under the lock.
    auto guard = co_await state->loaded_lock.lock();
    if (state->generation.load() == generation)
        state->loaded = Loaded { .model_id = std::move(model_id), .session = std::move(**session) };
    co_return Ok();
}

rt::Task<Result<void>> Engine::warm(std::string model_id, std::filesystem::path path, std::uint64_t generation)
{
    touch();
    co_return co_await ensure_loaded(std::move(model_id), std::move(path), generation);
}

rt::Task<Result<std::string>> Engine::transcribe(std::string model_id, std::vector<float> samples)
{
    // Held for the whole run: runs never overlap, and no unload takes the
    // model from under one.
    auto guard = co_await state->loaded_lock.lock();
    if (!state->loaded || state->loaded->model_id != model_id)
        co_return Fail("the transcription model changed while transcribing");
    Loaded loaded = std::move(*state->loaded);
    state->loaded.reset();
    std::optional<Result<std::string>> text;
    try {
        text.emplace(co_await rt::run_blocking([&] { return loaded.session->run(samples); }));
    } catch (std::exception const&) {
        // The session may be half-way through a run: it is not used again.
        co_return Fail("the transcription thread panicked");
    }
    state->loaded = std::move(loaded);
    if (!*text)
        co_return std::move(*text).error().context("transcription failed");
    std::string const& full = **text;
    auto first = full.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos)
        co_return std::string();
    auto last = full.find_last_not_of(" \t\r\n\f\v");
    // For " hi\n" first is 1 and last is 2, so two characters are kept: "hi".
    co_return full.substr(first, last - first + 1);
}

rt::Task<void> Engine::unload()
{
    // Raised before the lock is awaited: a session stored first is reset below, and a load that
    // comes later sees the new value and drops its own.
    state->generation.fetch_add(1);
    auto guard = co_await state->loaded_lock.lock();
    state->loaded.reset();
}

rt::Task<std::optional<std::string>> Engine::loaded_model() const
{
    auto guard = co_await state->loaded_lock.lock();
    if (!state->loaded)
        co_return std::nullopt;
    co_return state->loaded->model_id;
}

} // namespace tolk::transcription
