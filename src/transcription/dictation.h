#pragma once
// Dictation: the recording in progress, the speech engine, and the start,
// level, stop, cancel and retry steps the front end drives.
#include "base/fail.h"
#include "json/codec.h"
#include "rt/sync.h"
#include "transcription/audio.h"
#include "transcription/catalog.h"
#include "transcription/engine.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolk::transcription {

// Fewer samples than this (a quarter of a second) hold no word; they never
// reach the engine.
inline constexpr std::size_t MIN_TRANSCRIBED_SAMPLES = 4000;

struct TranscriptionState {
    explicit TranscriptionState(SpeechLoader loader = &engine::load) : engine(Engine::with_idle(ENGINE_IDLE, loader)) {}
    rt::AsyncMutex recording_lock; // guards `recording`; never held across other work
    std::unique_ptr<audio::Recording> recording;
    Engine engine;
};

// The application's state, made on first use.
TranscriptionState& state();

struct NeedsModelRefusal {};
struct NeedsPermissionRefusal {};
using StartRefusal = std::variant<NeedsModelRefusal, NeedsPermissionRefusal>;

struct TextOutcome {
    std::string text;
};
struct NeedsModelOutcome {
    std::optional<std::string> audioPath;
};
struct NoAudioOutcome {};
struct EmptyOutcome {};
struct FailedOutcome {
    std::string message;
    std::optional<std::string> audioPath;
};
using TranscribeOutcome = std::variant<TextOutcome, NeedsModelOutcome, NoAudioOutcome, EmptyOutcome, FailedOutcome>;

// Analytics sits beside this module, not below it: start-up installs the
// reporter that sends "feature_used" for a dictation that gave text.
using DictationReporter = std::function<void(std::string const& model_id)>;
void set_dictation_reporter(DictationReporter reporter);

// The selected model when it is in the catalog and installed.
rt::Task<std::optional<TranscriptionModel>> ready_model();

rt::Task<Result<std::optional<StartRefusal>>> start_transcription(TranscriptionState& s);
rt::Task<double> transcription_level(TranscriptionState& s);
rt::Task<void> cancel_transcription(TranscriptionState& s);
rt::Task<Result<TranscribeOutcome>> stop_transcription(TranscriptionState& s);
rt::Task<Result<TranscribeOutcome>> retry_transcription(TranscriptionState& s, std::string path);
rt::Task<TranscribeOutcome> transcribe_audio(TranscriptionState& s, std::vector<float> samples,
                                             std::optional<std::filesystem::path> audio_path);

// Runs audio::restore_other_audio on the blocking pool.
rt::Task<void> restore_other_audio();

} // namespace tolk::transcription

namespace tolk::json {

template<>
inline constexpr auto RECORD<transcription::NeedsModelRefusal> = record<transcription::NeedsModelRefusal>("NeedsModel");
template<>
inline constexpr auto RECORD<transcription::NeedsPermissionRefusal> =
    record<transcription::NeedsPermissionRefusal>("NeedsPermission");
template<>
inline constexpr auto UNION<transcription::StartRefusal> =
    internally_tagged<transcription::StartRefusal>("StartRefusal", "kind", { "needsModel", "needsPermission" });

template<>
inline constexpr auto RECORD<transcription::TextOutcome> =
    record("TextOutcome", flatten(&transcription::TextOutcome::text));
template<>
inline constexpr auto RECORD<transcription::NeedsModelOutcome> =
    record("NeedsModelOutcome", optional("audioPath", &transcription::NeedsModelOutcome::audioPath));
template<>
inline constexpr auto RECORD<transcription::NoAudioOutcome> = record<transcription::NoAudioOutcome>("NoAudioOutcome");
template<>
inline constexpr auto RECORD<transcription::EmptyOutcome> = record<transcription::EmptyOutcome>("EmptyOutcome");
template<>
inline constexpr auto RECORD<transcription::FailedOutcome> = record("FailedOutcome",
    required("message", &transcription::FailedOutcome::message),
    optional("audioPath", &transcription::FailedOutcome::audioPath));
template<>
inline constexpr auto UNION<transcription::TranscribeOutcome> = adjacently_tagged<transcription::TranscribeOutcome>(
    "TranscribeOutcome", "kind", "value", { "text", "needsModel", "noAudio", "empty", "failed" });

} // namespace tolk::json
