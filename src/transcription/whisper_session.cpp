// The speech engine's sessions (whisper.cpp and parakeet.cpp as shipped by
// whisper.rn, see third_party/whisper). A GGUF model goes to the loader of
// the family it names, through gguf_model.h; a ggml one is tried as a
// whisper model first, then as a parakeet one.
#include "transcription/engine.h"
#include "transcription/gguf_model.h"
#include "transcription/model_check.h"

#include <parakeet.h>
#include <whisper.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

namespace tolk::transcription {

namespace {

// The engine reports why a load failed only through its log callback. Its
// last line is the generic one ("failed to load model"); the first names
// the cause ("invalid model data (bad magic)"): both are kept.
thread_local std::string FIRST_ENGINE_ERROR;
thread_local std::string LAST_ENGINE_ERROR;

void clear_engine_error()
{
    FIRST_ENGINE_ERROR.clear();
    LAST_ENGINE_ERROR.clear();
}

// Empty when the engine logged no error.
std::string engine_error()
{
    if (FIRST_ENGINE_ERROR == LAST_ENGINE_ERROR)
        return LAST_ENGINE_ERROR;
    return FIRST_ENGINE_ERROR + ", then " + LAST_ENGINE_ERROR;
}

// A dictation is short; more threads than this only contend with the
// window and the agents for the cores.
constexpr int MAX_ENGINE_THREADS = 4;

void on_engine_log(wsp_ggml_log_level level, char const* text, void*)
{
    if (level != WSP_GGML_LOG_LEVEL_ERROR || !text)
        return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    if (FIRST_ENGINE_ERROR.empty())
        FIRST_ENGINE_ERROR = line;
    LAST_ENGINE_ERROR = line;
}

void quiet_engine()
{
    static std::once_flag once;
    // Its info lines would fill the application's stderr on every load.
    std::call_once(once, [] {
        whisper_log_set(on_engine_log, nullptr);
        parakeet_log_set(on_engine_log, nullptr);
    });
}

// whisper.cpp and parakeet.cpp share one C API under two prefixes: each
// engine's calls are named once here, and one session and one loader serve
// both.
struct WhisperEngine {
    using Context = whisper_context;
    using State = whisper_state;
    using Loader = whisper_model_loader;
    static constexpr auto init_from_loader = whisper_init_with_params_no_state;
    static constexpr auto context_params = whisper_context_default_params;
    static constexpr auto init_state = whisper_init_state;
    static constexpr auto full = whisper_full_with_state;
    static constexpr auto n_segments = whisper_full_n_segments_from_state;
    static constexpr auto segment_text = whisper_full_get_segment_text_from_state;
    static constexpr auto free_state = whisper_free_state;
    static constexpr auto free_context = whisper_free;

    static whisper_full_params params()
    {
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.translate = false;
        params.language = "auto"; // no hint: the model's default or its own detection
        params.print_progress = false;
        params.print_realtime = false;
        params.print_special = false;
        params.print_timestamps = false;
        return params;
    }
};

struct ParakeetEngine {
    using Context = parakeet_context;
    using State = parakeet_state;
    using Loader = parakeet_model_loader;
    static constexpr auto init_from_loader = parakeet_init_with_params_no_state;
    static constexpr auto context_params = parakeet_context_default_params;
    static constexpr auto init_state = parakeet_init_state;
    static constexpr auto full = parakeet_full_with_state;
    static constexpr auto n_segments = parakeet_full_n_segments_from_state;
    static constexpr auto segment_text = parakeet_full_get_segment_text_from_state;
    static constexpr auto free_state = parakeet_free_state;
    static constexpr auto free_context = parakeet_free;

    static parakeet_full_params params() { return parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY); }
};

template<class Engine>
class EngineSession final : public SpeechSession {
public:
    EngineSession(typename Engine::Context* context, typename Engine::State* state) : context(context), state(state) {}
    ~EngineSession() override
    {
        Engine::free_state(state);
        Engine::free_context(context);
    }

    Result<std::string> run(std::vector<float> const& samples) override
    {
        if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            return Fail("the engine takes fewer than 2^31 samples");
        auto params = Engine::params();
        params.n_threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, MAX_ENGINE_THREADS);
        clear_engine_error();
        int code = Engine::full(context, state, params, samples.data(), static_cast<int>(samples.size()));
        if (code != 0)
            return Fail(LAST_ENGINE_ERROR.empty() ? "the engine stopped with code " + std::to_string(code)
                                                  : engine_error());
        std::string text;
        int segments = Engine::n_segments(state);
        for (int i = 0; i < segments; ++i)
            if (char const* segment = Engine::segment_text(state, i))
                text += segment;
        return text;
    }

private:
    typename Engine::Context* context;
    typename Engine::State* state;
};

// A session over a loaded model; the model is freed if it gets no state.
template<class Engine>
Result<std::unique_ptr<SpeechSession>> session_over(typename Engine::Context* context)
{
    typename Engine::State* state = Engine::init_state(context);
    if (!state) {
        Engine::free_context(context);
        return Fail(LAST_ENGINE_ERROR.empty() ? "no memory for its state" : engine_error())
            .context("could not start a model session");
    }
    return std::unique_ptr<SpeechSession>(std::make_unique<EngineSession<Engine>>(context, state));
}

// A ggml file's layout up to its tensors, read as `family`'s loader reads
// it. A file that cannot be opened or is not ggml's passes: the engine's
// loader refuses it by its magic and says why.
Result<void> check_ggml_file(std::filesystem::path const& path, model_check::Family family)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Ok();
    std::uint32_t magic = 0;
    if (::pread(fd, &magic, sizeof magic, 0) != sizeof magic || magic != model_check::GGML_FILE_MAGIC) {
        ::close(fd);
        return Ok();
    }
    struct stat st {};
    std::uint64_t size = ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
    std::uint64_t at = 0;
    model_check::Source source {
        .read = [&](void* out, std::size_t n) {
            auto* to = static_cast<char*>(out);
            for (std::size_t got = 0; got < n;) {
                ssize_t r = ::pread(fd, to + got, n - got, off_t(at + got));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    return false;
                got += std::size_t(r);
            }
            at += n;
            return true;
        },
        .skip = [&](std::uint64_t n) {
            if (n > size - std::min(at, size))
                return false;
            at += n;
            return true;
        },
    };
    auto checked = model_check::check_layout(family, source);
    ::close(fd);
    return checked;
}

Result<std::unique_ptr<SpeechSession>> load_parakeet(std::string const& name, std::string const& whisper_error)
{
    clear_engine_error();
    parakeet_context* context = parakeet_init_from_file_with_params_no_state(name.c_str(), parakeet_context_default_params());
    if (!context) {
        std::string why = LAST_ENGINE_ERROR.empty() ? "no engine here reads " + name : engine_error();
        return Fail("as a whisper model: " + whisper_error + "; as a parakeet model: " + why)
            .context("could not load the transcription model");
    }
    return session_over<ParakeetEngine>(context);
}

// The read error first: the engine's complaints may be about the zeros
// that stood in for what could not be read.
Fail refused(gguf::ModelStream const& stream, std::filesystem::path const& path)
{
    if (stream.read_error())
        return Fail(*stream.read_error()).context("could not load the transcription model");
    return Fail(LAST_ENGINE_ERROR.empty() ? "the engine refused it" : engine_error())
        .context(path.string())
        .context("could not load the transcription model");
}

template<class Loader>
Loader loader_over(gguf::ModelStream& stream)
{
    return Loader {
        .context = &stream,
        .read = [](void* s, void* out, std::size_t size) { return static_cast<gguf::ModelStream*>(s)->read(out, size); },
        .eof = [](void* s) { return static_cast<gguf::ModelStream*>(s)->eof(); },
        .close = [](void*) {},
    };
}

// A model the stream could not read whole is refused, even when the engine
// made a context of it.
template<class Engine>
Result<std::unique_ptr<SpeechSession>> load_from_stream(gguf::ModelStream& stream, std::filesystem::path const& path)
{
    auto loader = loader_over<typename Engine::Loader>(stream);
    typename Engine::Context* context = Engine::init_from_loader(&loader, Engine::context_params());
    if (context && stream.read_error()) {
        Engine::free_context(context);
        context = nullptr;
    }
    if (!context)
        return refused(stream, path);
    return session_over<Engine>(context);
}

Result<std::unique_ptr<SpeechSession>> load_gguf(std::filesystem::path const& path)
{
    clear_engine_error();
    auto stream = gguf::ModelStream::open(path, [] { return engine_error(); });
    if (!stream)
        return std::move(stream).error().context("could not load the transcription model");
    gguf::ModelStream& s = **stream;
    auto family = s.family() == gguf::Family::Whisper ? model_check::Family::Whisper : model_check::Family::Parakeet;
    std::vector<char> scratch;
    model_check::Source source {
        .read = [&](void* out, std::size_t size) { return s.read(out, size) == size; },
        .skip = [&](std::uint64_t size) {
            scratch.resize(std::size_t(std::min<std::uint64_t>(size, 1 << 16)));
            for (std::uint64_t left = size; left > 0;) {
                std::size_t take = std::size_t(std::min<std::uint64_t>(left, scratch.size()));
                if (s.read(scratch.data(), take) != take)
                    return false;
                left -= take;
            }
            return true;
        },
    };
    if (auto checked = model_check::check_layout(family, source); !checked)
        return std::move(checked).error().context(path.string()).context("could not load the transcription model");
    s.rewind();
    clear_engine_error();
    if (s.family() == gguf::Family::Whisper)
        return load_from_stream<WhisperEngine>(s, path);
    return load_from_stream<ParakeetEngine>(s, path);
}

} // namespace

namespace engine {

Result<std::unique_ptr<SpeechSession>> load(std::filesystem::path const& path)
{
    quiet_engine();
    std::string const& name = path.native();
    if (name.find('\0') != std::string::npos)
        return Fail("the model path holds a NUL byte").context("could not load the transcription model");
    if (gguf::looks_like_gguf(path))
        return load_gguf(path);
    // The family is the one whose ranges the file keeps: their vocabularies
    // do not overlap. Only then does an engine loader read it.
    auto as_whisper = check_ggml_file(path, model_check::Family::Whisper);
    if (!as_whisper) {
        auto as_parakeet = check_ggml_file(path, model_check::Family::Parakeet);
        if (!as_parakeet)
            return Fail("as a whisper model, " + as_whisper.error().chain() + "; as a parakeet model, "
                + as_parakeet.error().chain())
                .context(path.string())
                .context("could not load the transcription model");
        return load_parakeet(name, as_whisper.error().chain());
    }
    clear_engine_error();
    whisper_context* context = whisper_init_from_file_with_params_no_state(name.c_str(), whisper_context_default_params());
    if (!context) {
        std::string why = LAST_ENGINE_ERROR.empty() ? "it cannot read " + name : engine_error();
        if (auto as_parakeet = check_ggml_file(path, model_check::Family::Parakeet); !as_parakeet)
            return Fail("as a whisper model: " + why).context("could not load the transcription model");
        return load_parakeet(name, why);
    }
    return session_over<WhisperEngine>(context);
}

} // namespace engine

} // namespace tolk::transcription
