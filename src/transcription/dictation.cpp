/*
 * Runs a dictation from microphone to text. Starting checks for an installed model, opens the
 * microphone, may mute other sound and warms the engine in the background; stopping takes the
 * recording out of the shared state, unmutes, saves the samples and passes them to
 * transcribe_audio, which a retry of a saved file also uses. The recording pointer changes hands
 * only under recording_lock, while slow audio work runs on the blocking pool after the lock is
 * released. A saved file is deleted only once transcription has not failed.
 */
#include "transcription/dictation.h"

#include "base/utf8.h"
#include "store/settings.h"
#include "transcription/recordings.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>

namespace tolk::transcription {

namespace fs = std::filesystem;

namespace {

std::string path_text(fs::path const& path)
{
    return lossy_utf8(path.native());
}

std::optional<std::string> path_text(std::optional<fs::path> const& path)
{
    if (!path)
        return std::nullopt;
    return path_text(*path);
}

// Guards REPORTER, which may be replaced while a dictation is being reported.
std::mutex REPORTER_LOCK;
DictationReporter REPORTER;

void report_dictation(std::string const& model_id)
{
    DictationReporter reporter;
    {
        // Copied under the lock and called after it is released, so a slow reporter blocks nobody
        // and one that calls set_dictation_reporter does not deadlock.
        std::lock_guard guard(REPORTER_LOCK);
        reporter = REPORTER;
    }
    if (reporter)
        reporter(model_id);
}

rt::Task<void> warm_selected(Engine engine, std::uint64_t generation)
{
    auto model = co_await ready_model();
    if (!model)
        co_return;
    auto path = co_await download::model_path(*model);
    if (!path)
        co_return;
    // A failed warm-up is only logged, since transcribe_audio calls ensure_loaded itself and
    // reports a failure there.
    auto warmed = co_await engine.warm(model->id, *path, generation);
    if (!warmed)
        std::fprintf(stderr, "could not warm the transcription model: %s\n", warmed.error().chain().c_str());
}

} // namespace

void set_dictation_reporter(DictationReporter reporter)
{
    std::lock_guard guard(REPORTER_LOCK);
    REPORTER = std::move(reporter);
}

TranscriptionState& state()
{
    static TranscriptionState* const STATE = new TranscriptionState; // lives until _exit, as the tasks using it
    return *STATE;
}

rt::Task<std::optional<TranscriptionModel>> ready_model()
{
    auto settings = co_await store::settings::read();
    if (!settings.transcription.model)
        co_return std::nullopt;
    auto model = catalog::find(*settings.transcription.model);
    // The file is checked on each call, so a model deleted or cut short since it was selected
    // counts as none.
    if (!model || !co_await download::is_installed(*model))
        co_return std::nullopt;
    co_return model;
}

rt::Task<void> restore_other_audio()
{
    try {
        co_await rt::run_blocking([] { audio::restore_other_audio(); });
    } catch (std::exception const&) {
        // Restoring sound never fails visibly.
    }
}

rt::Task<Result<std::optional<StartRefusal>>> start_transcription(TranscriptionState& s)
{
    // Checked before the microphone is opened, so a refusal leaves nothing to stop or unmute.
    if (!co_await ready_model())
        co_return std::optional<StartRefusal>(NeedsModelRefusal {});
    // Linux asks no permission for a microphone: a missing or unusable
    // source is the refusal Recording::start reports.
    auto settings = (co_await store::settings::read()).transcription;
    std::optional<std::string> device = settings.device;
    auto started = co_await rt::run_blocking([&] { return audio::Recording::start(device); });
    if (!started)
        co_return std::move(started).error();
    // Declared outside the locked block because destroying a Recording stops capture, which must
    // happen on the blocking pool and not under the lock.
    std::unique_ptr<audio::Recording> replaced;
    {
        auto guard = co_await s.recording_lock.lock();
        replaced = std::move(s.recording); // a second start discards the first one's audio
        s.recording = std::move(*started);
    }
    if (replaced)
        co_await rt::run_blocking([&] { replaced.reset(); });
    // Muting comes after a successful start, so a failed start never leaves the output muted. An
    // exception from muting does not end the dictation.
    if (settings.muteWhileRecording) {
        try {
            co_await rt::run_blocking([] { audio::mute_other_audio(); });
        } catch (std::exception const&) {
        }
    }
    // Not awaited: the model loads while the user speaks, and start answers at once.
    rt::spawn(warm_selected(s.engine, s.engine.generation()), "transcription warm err");
    co_return std::optional<StartRefusal>();
}

rt::Task<double> transcription_level(TranscriptionState& s)
{
    // The lock keeps stop or cancel from taking the recording away during the read.
    auto guard = co_await s.recording_lock.lock();
    co_return s.recording ? double(s.recording->take_level()) : 0.0;
}

rt::Task<void> cancel_transcription(TranscriptionState& s)
{
    std::unique_ptr<audio::Recording> dropped;
    {
        auto guard = co_await s.recording_lock.lock();
        // Moving the pointer out leaves null behind, so a stop or cancel arriving meanwhile finds
        // no recording to end twice.
        dropped = std::move(s.recording);
    }
    if (dropped)
        co_await rt::run_blocking([&] { dropped.reset(); });
    co_await restore_other_audio();
}

rt::Task<Result<TranscribeOutcome>> stop_transcription(TranscriptionState& s)
{
    std::unique_ptr<audio::Recording> recording;
    {
        auto guard = co_await s.recording_lock.lock();
        recording = std::move(s.recording);
    }
    if (!recording) {
        co_await restore_other_audio();
        co_return TranscribeOutcome(EmptyOutcome {});
    }
    auto finished = co_await rt::run_blocking([&] { return audio::Recording::finish(std::move(recording)); });
    // Comes before the result is checked, so sound returns even when finishing failed.
    co_await restore_other_audio();
    if (!finished)
        co_return std::move(finished).error();
    // The outer Result tells of failure, the inner optional of silence: a silent recording is
    // neither saved nor transcribed.
    if (!*finished)
        co_return TranscribeOutcome(NoAudioOutcome {});
    std::vector<float> samples = std::move(**finished);
    std::optional<fs::path> saved;
    // Saved before transcription so that a failure leaves a file to retry. If saving fails,
    // transcription goes on without a path.
    auto written = co_await recordings::save(samples);
    if (written)
        saved = *written;
    else
        std::fprintf(stderr, "[recording save err] %s\n", written.error().chain().c_str());
    co_return co_await transcribe_audio(s, std::move(samples), saved);
}

rt::Task<Result<TranscribeOutcome>> retry_transcription(TranscriptionState& s, std::string path)
{
    fs::path given(path);
    auto samples = co_await recordings::read(given);
    if (!samples)
        co_return Fail(samples.error().chain());
    co_return co_await transcribe_audio(s, std::move(*samples), given);
}

rt::Task<TranscribeOutcome> transcribe_audio(TranscriptionState& s, std::vector<float> samples,
                                             std::optional<fs::path> audio_path)
{
    // Asked again because the selection or the file may have changed during recording; the audio
    // file is kept and its path returned.
    auto model = co_await ready_model();
    if (!model)
        co_return NeedsModelOutcome { .audioPath = path_text(audio_path) };
    std::optional<Fail> failure;
    std::string text;
    auto path = co_await download::model_path(*model);
    if (!path) {
        // 3999 samples skip the engine with no failure and no text, so the file is deleted and the
        // outcome is EmptyOutcome; 4000 samples, 0.25 s at 16000 Hz, are transcribed.
        failure = std::move(path).error();
    } else if (samples.size() >= MIN_TRANSCRIBED_SAMPLES) {
        s.engine.touch();
        auto generation = s.engine.generation();
        auto loaded = co_await s.engine.ensure_loaded(model->id, *path, generation);
        if (!loaded) {
            failure = std::move(loaded).error();
        } else {
            auto run = co_await s.engine.transcribe(model->id, std::move(samples));
            if (run)
                text = std::move(*run);
            else
                failure = std::move(run).error();
        }
    }
    // Returns before the deletion below, so the audio stays on disk for retry_transcription.
    if (failure)
        co_return FailedOutcome { .message = failure->chain(), .audioPath = path_text(audio_path) };
    if (audio_path) {
        fs::path done = *audio_path;
        std::error_code ec = co_await rt::run_blocking([&] {
            std::error_code e;
            // fs::remove answers false without an error when the file is already gone; that case
            // is turned into an error so it is logged too.
            if (!fs::remove(done, e) && !e)
                e = std::make_error_code(std::errc::no_such_file_or_directory);
            return e;
        });
        if (ec)
            std::fprintf(stderr, "[recording cleanup err] %s\n", ec.message().c_str());
    }
    if (text.empty())
        co_return EmptyOutcome {};
    report_dictation(model->id);
    co_return TextOutcome { .text = std::move(text) };
}

} // namespace tolk::transcription
