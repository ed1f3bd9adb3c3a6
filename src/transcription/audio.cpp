/*
 * Captures microphone audio through PulseAudio for dictation, down-mixes and resamples the take
 * for the engine, and can mute the default output and put it back. Public calls open their own
 * short-lived Pulse connection, except that a Recording keeps its connection until finish. While
 * recording, on_read runs on the connection's thread and feeds a shared Captured, whose peak level
 * and samples other threads read; finish closes the stream before it takes the samples. The mute
 * half keeps the earlier state twice, in PRIOR_MUTED for this process and in a note on disk for
 * the next one.
 */
#include "transcription/audio.h"

#include "store/home.h"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <samplerate.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace tolk::transcription::audio {

namespace fs = std::filesystem;

namespace {

// The sound server's client library and the resampler are opened when
// dictation first needs them, not linked: with what they link they were
// some thirty libraries loaded at every start of every process. Each name
// below is a pointer that hides the library's own declaration, so the
// calls read as the library's.
#define TOLK_PULSE_FUNCTIONS(X) \
    X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno) X(pa_context_get_server_info) \
    X(pa_context_get_sink_info_by_name) X(pa_context_get_source_info_list) X(pa_context_get_state) \
    X(pa_context_new) X(pa_context_set_sink_mute_by_name) X(pa_context_set_state_callback) X(pa_context_unref) \
    X(pa_operation_get_state) X(pa_operation_unref) X(pa_sample_spec_valid) X(pa_stream_connect_record) \
    X(pa_stream_disconnect) X(pa_stream_drop) X(pa_stream_get_context) X(pa_stream_get_state) X(pa_stream_new) \
    X(pa_stream_peek) X(pa_stream_readable_size) X(pa_stream_set_read_callback) \
    X(pa_stream_set_state_callback) X(pa_stream_unref) X(pa_strerror) X(pa_threaded_mainloop_free) \
    X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_new) \
    X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop) \
    X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_wait) X(pa_usec_to_bytes)
#define TOLK_SAMPLERATE_FUNCTIONS(X) X(src_new) X(src_process) X(src_strerror) X(src_delete)
// The leading :: takes the type from the library header's declaration, so each pointer has exactly
// the signature of the function it stands for. They start out null: nothing may be called through
// them before pulse_loaded() or samplerate_loaded() has returned true.
#define TOLK_AUDIO_POINTER(name) decltype(&::name) name = nullptr;
TOLK_PULSE_FUNCTIONS(TOLK_AUDIO_POINTER)
TOLK_SAMPLERATE_FUNCTIONS(TOLK_AUDIO_POINTER)
#define TOLK_AUDIO_LOOKUP(name) all = all && (name = reinterpret_cast<decltype(name)>(::dlsym(library, #name)));

constexpr char const* LIBPULSE = "libpulse.so.0";

// Whether each library is there, opened once.
bool pulse_loaded()
{
    // A static local is initialised once even when several threads arrive together, and a failure
    // is remembered like a success: a library installed later is noticed only by the next process.
    // The handle is never closed, since the pointers must stay valid.
    static bool const loaded = [] {
        void* library = ::dlopen(LIBPULSE, RTLD_NOW | RTLD_LOCAL);
        bool all = library != nullptr;
        // The lookups are chained with &&, so the first missing symbol ends them and leaves the
        // later pointers null; a library that lacks one function counts as not there at all.
        TOLK_PULSE_FUNCTIONS(TOLK_AUDIO_LOOKUP)
        return all;
    }();
    return loaded;
}

bool samplerate_loaded()
{
    static bool const loaded = [] {
        void* library = ::dlopen("libsamplerate.so.0", RTLD_NOW | RTLD_LOCAL);
        bool all = library != nullptr;
        TOLK_SAMPLERATE_FUNCTIONS(TOLK_AUDIO_LOOKUP)
        return all;
    }();
    return loaded;
}

// A capture fragment: small enough for a lively level meter, large enough
// not to wake the callback more than 50 times a second.
constexpr std::uint32_t FRAGMENT_MS = 20;

// A connection to the sound server on its own thread (pa_threaded_mainloop);
// every call below runs with the loop's lock held.
class Pulse {
public:
    // Returns only once the connection is ready for requests, or with the reason it is not. An
    // early return at any step is cleaned up by ~Pulse, which copes with a half-built object.
    static Result<std::unique_ptr<Pulse>> connect()
    {
        if (!pulse_loaded())
            return Fail(std::string(LIBPULSE) + " is not installed").context("could not start a sound-server client");
        auto p = std::unique_ptr<Pulse>(new Pulse);
        p->loop = pa_threaded_mainloop_new();
        if (!p->loop)
            return Fail("could not start a sound-server client");
        p->context = pa_context_new(pa_threaded_mainloop_get_api(p->loop), "Tolk");
        if (!p->context)
            return Fail("could not start a sound-server client");
        // The callback only wakes the waiting loop below, which then reads the state itself. It is
        // set before connecting, so no state change can go by without a wake-up.
        pa_context_set_state_callback(
            p->context, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
            p->loop);
        // No autospawn: dictation must not start a sound server of its own.
        if (pa_context_connect(p->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return Fail(pa_strerror(pa_context_errno(p->context))).context("could not reach the sound server");
        if (pa_threaded_mainloop_start(p->loop) < 0)
            return Fail("could not start a sound-server client");
        p->started = true;
        // Declared after p, so on a failing return the lock is released before ~Pulse runs;
        // stopping the loop while holding its lock would deadlock.
        Locked locked(*p);
        for (;;) {
            auto state = pa_context_get_state(p->context);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state))
                return Fail(pa_strerror(pa_context_errno(p->context))).context("could not reach the sound server");
            // Waiting gives up the lock while asleep and holds it again on return. The state is
            // read afresh each time round, because a wake-up does not say what changed.
            pa_threaded_mainloop_wait(p->loop);
        }
        return p;
    }

    // Must run without the lock held, as stopping joins the loop's thread. Once that thread has
    // ended nothing else touches the context, so it is dropped without locking, and before the
    // loop whose API it was built on.
    ~Pulse()
    {
        if (started)
            pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop)
            pa_threaded_mainloop_free(loop);
    }

    // Holds the loop's lock for a scope. It is for threads other than the loop's own: callbacks
    // already run with the lock held and must not take it.
    struct Locked {
        explicit Locked(Pulse& p) : p(p) { pa_threaded_mainloop_lock(p.loop); }
        ~Locked() { pa_threaded_mainloop_unlock(p.loop); }
        Pulse& p;
    };

    // Waits for an operation started under the lock.
    bool wait(pa_operation* op)
    {
        if (!op)
            return false;
        // The operation's callback has to signal the loop, or this sleeps on. Callers pass the
        // address of a local as callback data; that is sound because this returns only when the
        // operation no longer runs.
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
        // True means finished, not succeeded: an operation cancelled by a lost connection ends
        // here too. Callers that care look at what their callback stored.
        return true;
    }

    std::string error() const { return pa_strerror(pa_context_errno(context)); }

    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool started = false;
};

struct Source {
    std::string name; // the server's id
    std::string description;
    pa_sample_spec spec {};
    bool monitor = false;
};

// Filled by on_server and on_source on the loop's thread while list_sources waits; loop is there
// so that they can wake it.
struct Listing {
    pa_threaded_mainloop* loop;
    std::vector<Source> sources;
    std::string default_source;
    std::string default_sink;
};

void on_server(pa_context*, pa_server_info const* info, void* user)
{
    auto& l = *static_cast<Listing*>(user);
    // The info is null when the request failed, and its strings last only as long as the callback,
    // so they are copied. A missing name becomes an empty string.
    if (info) {
        l.default_source = info->default_source_name ? info->default_source_name : "";
        l.default_sink = info->default_sink_name ? info->default_sink_name : "";
    }
    pa_threaded_mainloop_signal(l.loop, 0);
}

// Called once for each source with eol 0, then a last time with a non-zero eol and no source, for
// the end of the list or an error. Only that last call wakes the waiter.
void on_source(pa_context*, pa_source_info const* info, int eol, void* user)
{
    auto& l = *static_cast<Listing*>(user);
    if (eol == 0 && info)
        l.sources.push_back({ .name = info->name ? info->name : "",
            .description = info->description ? info->description : "",
            .spec = info->sample_spec,
            .monitor = info->monitor_of_sink != PA_INVALID_INDEX });
    if (eol != 0)
        pa_threaded_mainloop_signal(l.loop, 0);
}

// Asks two questions one after the other under a single lock: the server's default names, then its
// sources. Waiting releases the lock in between, so the callbacks can run.
Result<Listing> list_sources(Pulse& pulse)
{
    Pulse::Locked locked(pulse);
    Listing l { .loop = pulse.loop };
    if (!pulse.wait(pa_context_get_server_info(pulse.context, on_server, &l)))
        return Fail(pulse.error());
    if (!pulse.wait(pa_context_get_source_info_list(pulse.context, on_source, &l)))
        return Fail(pulse.error());
    return l;
}

// Translates the server's id into the text shown to users; empty when no source has that id.
std::string description_of(Listing const& l, std::string const& name)
{
    for (auto const& s : l.sources)
        if (s.name == name)
            return s.description;
    return {};
}

} // namespace

// Devices are named by description, the same text Recording::start compares with its device
// argument, so a name from this list can be handed back to it. Sources without a description are
// left out, as they could not be told apart.
Result<std::vector<InputDevice>> list_input_devices()
{
    auto pulse = Pulse::connect();
    if (!pulse)
        return std::move(pulse).error().context("could not enumerate input devices");
    auto listing = list_sources(**pulse);
    if (!listing)
        return std::move(listing).error().context("could not enumerate input devices");
    std::string default_name = description_of(*listing, listing->default_source);
    std::vector<InputDevice> devices;
    for (auto const& s : listing->sources)
        if (!s.monitor && !s.description.empty())
            devices.push_back({ .name = s.description, .isDefault = !default_name.empty() && s.description == default_name });
    return devices;
}

// Runs on the sound server's thread for each fragment. The level is raised without the lock, so a
// meter can poll it without holding up the capture; only the samples need the mutex.
void append(Captured& captured, float const* values, std::size_t count)
{
    float peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        float a = std::fabs(values[i]);
        if (a > peak) // false for NaN
            peak = a;
    }
    // For non-negative floats the bit patterns order like the values.
    std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
    std::uint32_t seen = captured.level.load();
    // Raises the level to this peak unless it is already as high. With 0.25 stored (0x3E800000)
    // and a peak of 0.5 (0x3F000000) the exchange goes through; the other way round the loop ends
    // at once. A failed exchange reloads seen, so a higher level set meanwhile is kept.
    while (seen < bits && !captured.level.compare_exchange_weak(seen, bits)) {
    }
    std::lock_guard guard(captured.lock);
    captured.samples.insert(captured.samples.end(), values, values + count);
}

// Gives the highest peak since the last call and starts again from zero in one atomic step, so no
// peak is lost between reading and clearing. All-zero bits are 0.0f.
float take_level(Captured& captured)
{
    return std::bit_cast<float>(captured.level.exchange(0));
}

namespace {

// Feeds the resampler fixed pieces of RESAMPLE_CHUNK frames through one state, which carries the
// filter's history across the seams. The ratio is output over input: a source at twice ENGINE_RATE
// has 0.5 and yields about half as many samples.
std::vector<float> resample(std::vector<float> const& mono, std::uint32_t rate)
{
    double ratio = double(ENGINE_RATE) / double(rate);
    int error = 0;
    if (!samplerate_loaded())
        return mono;
    SRC_STATE* state = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    if (!state)
        return mono;
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(ratio * double(mono.size())));
    std::vector<float> chunk(RESAMPLE_CHUNK);
    // Room for what one full piece yields at this ratio, with 64 frames to spare. Output that does
    // not fit is no loss, as the inner loop calls again.
    std::vector<float> produced(static_cast<std::size_t>(std::ceil(ratio * RESAMPLE_CHUNK)) + 64);
    for (std::size_t at = 0; at < mono.size(); at += RESAMPLE_CHUNK) {
        std::size_t n = std::min(RESAMPLE_CHUNK, mono.size() - at);
        std::copy_n(mono.begin() + at, n, chunk.begin());
        std::fill(chunk.begin() + n, chunk.end(), 0.0f); // the last piece is padded with zeros
        bool last = at + RESAMPLE_CHUNK >= mono.size();
        long fed = 0;
        // One call need not take the whole piece, so fed remembers how far it got and the next
        // call goes on from there. A piece before the last is done when all of it is taken; the
        // last also has to give an empty output.
        for (;;) {
            SRC_DATA data {};
            data.data_in = chunk.data() + fed;
            data.input_frames = long(RESAMPLE_CHUNK) - fed;
            data.data_out = produced.data();
            data.output_frames = long(produced.size());
            data.src_ratio = ratio;
            data.end_of_input = last ? 1 : 0;
            if (int e = src_process(state, &data); e != 0) {
                std::fprintf(stderr, "[transcription resample err] %s\n", src_strerror(e));
                src_delete(state);
                return mono;
            }
            fed += data.input_frames_used;
            out.insert(out.end(), produced.begin(), produced.begin() + data.output_frames_gen);
            // At the end the resampler drains its delay line until it gives nothing.
            if (fed >= long(RESAMPLE_CHUNK) && (!last || data.output_frames_gen == 0))
                break;
        }
    }
    src_delete(state);
    return out;
}

} // namespace

// Nothing comes back when no value reaches SILENCE, which covers an empty take. One loud enough
// value in any channel is enough to keep the whole take.
std::optional<std::vector<float>> to_engine_samples(std::vector<float> values, std::uint32_t rate, std::uint16_t channels)
{
    bool silent = true;
    for (float v : values)
        if (std::fabs(v) >= SILENCE) {
            silent = false;
            break;
        }
    if (silent)
        return std::nullopt;
    std::vector<float> mono;
    if (channels >= 2) {
        mono.reserve(values.size() / channels);
        // Values are interleaved, one per channel in each frame, and a frame becomes their
        // average: stereo 0.2, 0.4 gives 0.3. An incomplete frame at the end is dropped, so five
        // stereo values make two samples.
        for (std::size_t at = 0; at + channels <= values.size(); at += channels) {
            float sum = 0;
            for (std::uint16_t c = 0; c < channels; ++c)
                sum += values[at + c];
            mono.push_back(sum / float(channels));
        }
    } else {
        mono = std::move(values);
    }
    // Mono can still be empty here, when there were fewer values than channels.
    if (rate == ENGINE_RATE || mono.empty())
        return mono;
    return resample(mono, rate);
}

// Owns the capture and all it leans on. The connection must outlive pa_stream, and captured keeps
// alive the buffer that on_read reaches through a plain pointer.
struct Recording::Stream {
    std::unique_ptr<Pulse> pulse;
    pa_stream* stream = nullptr;
    std::shared_ptr<Captured> captured;

    ~Stream()
    {
        if (!stream)
            return;
        {
            // Callbacks run only under this lock, so once they are cleared here none is under way
            // and none will follow. The inner scope lets the lock go before the members, and with
            // them the loop, are destroyed.
            Pulse::Locked locked(*pulse);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        stream = nullptr;
    }
};

namespace {

void on_read(pa_stream* s, std::size_t, void* user)
{
    auto& captured = *static_cast<Captured*>(user);
    void const* data = nullptr;
    std::size_t bytes = 0;
    // Takes all fragments that are waiting, not just one. Each peek that yields data or a hole
    // must be paired with a drop, or the next peek would return the same fragment.
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &bytes) < 0)
            return;
        // Nothing was peeked, so there is nothing to drop.
        if (bytes == 0)
            break;
        if (data) // a hole in the stream has no data, only a length
            append(captured, static_cast<float const*>(data), bytes / sizeof(float));
        pa_stream_drop(s);
    }
}

// Wakes Recording::start, which waits for the stream to become ready. A failure later on has no
// one waiting for it, so it is logged here.
void on_stream_state(pa_stream* s, void* loop)
{
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED)
        std::fprintf(stderr, "[transcription capture err] %s\n",
            pa_strerror(pa_context_errno(pa_stream_get_context(s))));
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

} // namespace

// Returns once the stream is ready, with samples already being collected. A requested device that
// is no longer there falls back to the server's default source, but never to a monitor.
Result<std::unique_ptr<Recording>> Recording::start(std::optional<std::string> const& device)
{
    auto pulse = Pulse::connect();
    // Its own words, cause and all: "no microphone" sent users looking for
    // a device when the sound server was not running.
    if (!pulse)
        return Fail(pulse.error().chain());
    auto listing = list_sources(**pulse);
    // Points into listing, which therefore has to live until the stream is connected by the
    // source's name below.
    Source const* chosen = nullptr;
    if (listing) {
        if (device)
            for (auto const& s : listing->sources)
                if (!s.monitor && s.description == *device) {
                    chosen = &s;
                    break;
                }
        if (!chosen)
            for (auto const& s : listing->sources)
                if (s.name == listing->default_source && !s.monitor) {
                    chosen = &s;
                    break;
                }
    }
    if (!chosen)
        return Fail("no microphone is available");
    if (!pa_sample_spec_valid(&chosen->spec))
        return Fail("the source reports no valid sample format").context("microphone offers no usable input format");

    auto recording = std::unique_ptr<Recording>(new Recording);
    recording->rate = chosen->spec.rate;
    recording->channels = chosen->spec.channels;
    // Reserved before any callback exists, so no lock is needed. It spares the capture thread from
    // regrowing the buffer early on: at 48000 Hz stereo each second takes 96000 floats.
    recording->captured->samples.reserve(std::size_t(recording->rate) * recording->channels * PREALLOCATED_SECONDS);

    // The server converts the source's own format: floats at its rate and
    // channel count, so resampling and down-mixing stay ours.
    pa_sample_spec spec { .format = PA_SAMPLE_FLOAT32NE, .rate = recording->rate, .channels = std::uint8_t(recording->channels) };
    // Declared outside the locked scope: on a failing return the lock is released first, and then
    // ~Stream takes it again to close what was opened.
    auto stream = std::make_unique<Stream>();
    stream->pulse = std::move(*pulse);
    stream->captured = recording->captured;
    Pulse& p = *stream->pulse;
    {
        Pulse::Locked locked(p);
        stream->stream = pa_stream_new(p.context, "dictation", &spec, nullptr);
        if (!stream->stream)
            return Fail(p.error()).context("could not open the microphone");
        pa_stream_set_read_callback(stream->stream, on_read, stream->captured.get());
        pa_stream_set_state_callback(stream->stream, on_stream_state, p.loop);
        pa_buffer_attr attr {};
        attr.maxlength = std::uint32_t(-1);
        // The fragment size is in bytes. At 48000 Hz stereo, 20 ms are 960 frames of 8 bytes, so
        // 7680. The maxlength of -1 leaves the buffer's limit to the server.
        attr.fragsize = std::uint32_t(pa_usec_to_bytes(FRAGMENT_MS * PA_USEC_PER_MSEC, &spec));
        if (pa_stream_connect_record(stream->stream, chosen->name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return Fail(p.error()).context("could not open the microphone");
        for (;;) {
            auto state = pa_stream_get_state(stream->stream);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state))
                return Fail(p.error()).context("could not start recording");
            pa_threaded_mainloop_wait(p.loop);
        }
    }
    recording->stream = std::move(stream);
    return recording;
}

// Defined here because Stream is a complete type only in this file, and destroying the pointer to
// it needs that.
Recording::~Recording() = default;

// Takes the recording over, so it cannot be finished twice. The stream goes first: after that
// nothing appends, and the samples can be moved out whole instead of copied.
Result<std::optional<std::vector<float>>> Recording::finish(std::unique_ptr<Recording> recording)
{
    recording->stream.reset(); // capture and callbacks stop here
    std::vector<float> values;
    {
        std::lock_guard guard(recording->captured->lock);
        values = std::move(recording->captured->samples);
    }
    return to_engine_samples(std::move(values), recording->rate, recording->channels);
}

namespace {

} // namespace

} // namespace tolk::transcription::audio

// Both keys are required, so a note that lacks one fails to decode and restore_noted_mute discards
// it. The specialisation has to stand outside the audio namespace, which is why that is closed and
// opened again around it.
template<>
inline constexpr auto tolk::json::RECORD<tolk::transcription::audio::PriorMute> = tolk::json::record("PriorMute",
    tolk::json::required("sink", &tolk::transcription::audio::PriorMute::sink),
    tolk::json::required("muted", &tolk::transcription::audio::PriorMute::muted));

namespace tolk::transcription::audio {

namespace {

std::mutex PRIOR_MUTED_LOCK;
// Set only while this process holds the output muted; empty means there is nothing of its own to
// restore.
std::optional<PriorMute> PRIOR_MUTED; // guarded by PRIOR_MUTED_LOCK

struct SinkQuery {
    pa_threaded_mainloop* loop;
    std::optional<bool> muted;
};

struct Done {
    pa_threaded_mainloop* loop;
    bool ok = false;
};

// Empty when the state could not be learnt, for instance because the sink is gone: the callback
// then never fills in muted. That is kept apart from a plain false, so nobody restores a guessed
// state.
std::optional<bool> sink_muted(Pulse& p, std::string const& sink)
{
    Pulse::Locked locked(p);
    SinkQuery q { .loop = p.loop };
    auto op = pa_context_get_sink_info_by_name(p.context, sink.c_str(),
        [](pa_context*, pa_sink_info const* info, int eol, void* user) {
            auto& q = *static_cast<SinkQuery*>(user);
            if (eol == 0 && info)
                q.muted = info->mute != 0;
            if (eol != 0)
                pa_threaded_mainloop_signal(q.loop, 0);
        },
        &q);
    if (!p.wait(op))
        return std::nullopt;
    return q.muted;
}

bool set_sink_muted(Pulse& p, std::string const& sink, bool muted)
{
    Pulse::Locked locked(p);
    Done d { .loop = p.loop };
    auto op = pa_context_set_sink_mute_by_name(p.context, sink.c_str(), muted ? 1 : 0,
        [](pa_context*, int success, void* user) {
            auto& d = *static_cast<Done*>(user);
            d.ok = success != 0;
            pa_threaded_mainloop_signal(d.loop, 0);
        },
        &d);
    // The order matters: ok is written by the callback during the wait and means nothing before
    // it. A cancelled request leaves it false.
    return p.wait(op) && d.ok;
}

std::optional<fs::path> mute_note_path()
{
    auto home = store::sync::get_home_app_dir();
    if (!home)
        return std::nullopt;
    return *home / MUTE_NOTE;
}

void write_mute_note(PriorMute const& prior)
{
    if (auto path = mute_note_path()) {
        auto written = store::sync::write_atomic(*path, json::encode(prior));
        if (!written)
            std::fprintf(stderr, "[mute note err] %s\n", written.error().chain().c_str());
    }
}

void remove_mute_note()
{
    if (auto path = mute_note_path()) {
        std::error_code ignored;
        fs::remove(*path, ignored);
    }
}

} // namespace

// Does its work in a fixed order: read the sink's present state, note it, mute, and only then
// remember it in PRIOR_MUTED. Without a connection, a default sink or a known state it leaves the
// output as it is.
void mute_other_audio()
{
    std::lock_guard guard(PRIOR_MUTED_LOCK);
    if (PRIOR_MUTED)
        return; // the first prior state is the one to restore
    auto pulse = Pulse::connect();
    if (!pulse)
        return;
    std::string sink;
    {
        auto listing = list_sources(**pulse);
        if (!listing || listing->default_sink.empty())
            return;
        sink = listing->default_sink;
    }
    auto prior = sink_muted(**pulse, sink);
    if (!prior)
        return;
    // Noted before the output goes quiet: a crash while dictating would
    // otherwise leave it muted for good.
    PriorMute noted { .sink = sink, .muted = *prior };
    write_mute_note(noted);
    if (set_sink_muted(**pulse, sink, true))
        PRIOR_MUTED = std::move(noted);
    else
        remove_mute_note();
}

// Sets the sink back to what it was, not simply to unmuted: one that was muted before stays muted.
// It acts on the remembered sink even if the default has changed since. On failure both the state
// and the note are kept, so a later call can try again.
void restore_other_audio()
{
    std::lock_guard guard(PRIOR_MUTED_LOCK);
    if (!PRIOR_MUTED)
        return;
    auto pulse = Pulse::connect();
    if (!pulse)
        return;
    if (set_sink_muted(**pulse, PRIOR_MUTED->sink, PRIOR_MUTED->muted)) {
        PRIOR_MUTED.reset();
        remove_mute_note();
    }
}

// Undoes a mute left by a process that ended before restoring it. The note is removed only when
// the sink has been set back or the text cannot be decoded.
void restore_noted_mute()
{
    std::lock_guard guard(PRIOR_MUTED_LOCK);
    if (PRIOR_MUTED)
        return; // this run's own mute: restored by its own stop
    auto path = mute_note_path();
    if (!path)
        return;
    auto text = store::sync::read_json_text(*path);
    if (!text || !*text)
        return;
    auto noted = json::decode<PriorMute>(**text);
    if (!noted) {
        remove_mute_note(); // nothing can be restored from it
        return;
    }
    auto pulse = Pulse::connect();
    if (!pulse)
        return; // kept: the next start tries again
    if (set_sink_muted(**pulse, noted->sink, noted->muted))
        remove_mute_note();
}

} // namespace tolk::transcription::audio
