/*
 * Declares what the settings screen asks for and what it gets back: a status snapshot, and a
 * progress payload emitted while a model downloads. The calls that change something answer a
 * Result, except cancelling, which only leaves a request for the running download. Both structs
 * are also described as JSON records at the end, and those have to be kept in step with the
 * fields.
 */
#pragma once
// The dictation settings screen and speech-model downloads: status, the
// chosen model, microphone and mute switch, deleting, downloading and
// cancelling a download.
#include "base/fail.h"
#include "json/codec.h"
#include "rt/async.h"
#include "transcription/audio.h"
#include "transcription/catalog.h"
#include "transcription/dictation.h"

#include <optional>
#include <string>
#include <vector>

namespace tolk::transcription {

struct TranscriptionStatus {
    std::vector<TranscriptionModel> models;
    // Ids, not whole models: a screen matches them against `models`.
    std::vector<std::string> installed;
    // Not set when no model is chosen.
    std::optional<std::string> selectedModel;
    std::string recommended;
    std::vector<audio::InputDevice> devices;
    // Why no device could be listed (the sound server unreachable), not
    // set when the list was read and is empty.
    std::optional<std::string> devicesError;
    // The stored choice, not checked against `devices`, so it can name a microphone that is not in
    // the list.
    std::optional<std::string> selectedDevice;
    bool muteWhileRecording = true;
    // True when ready_model() found a model, which is asked apart from `installed` and
    // `selectedModel`.
    bool ready = false;
};

// The payload of "transcription_download_progress".
struct DownloadProgress {
    std::string modelId;
    std::uint64_t received = 0;
    // After a failure or a cancel this is the catalog's size for the model, with `received` back
    // at 0.
    std::uint64_t total = 0;
    // Set only when the download failed; a cancel leaves it unset and sets `cancelled`.
    std::optional<std::string> error;
    bool cancelled = false;
};

rt::Task<TranscriptionStatus> transcription_status();
rt::Task<Result<void>> set_transcription_mute(bool mute);
rt::Task<Result<void>> select_transcription_device(std::optional<std::string> device);
rt::Task<Result<void>> select_transcription_model(TranscriptionState& s, std::optional<std::string> model_id);
rt::Task<Result<void>> delete_transcription_model(TranscriptionState& s, std::string model_id);
// Answers Ok for a cancelled download too, so Ok alone does not mean the model is there.
rt::Task<Result<void>> download_transcription_model(std::string model_id);
void cancel_transcription_download(std::string const& model_id);

} // namespace tolk::transcription

namespace tolk::json {

// The std::optional members are entered with optional(), the others with required(). A field added
// to the struct is not part of the record until it is entered here.
template<>
inline constexpr auto RECORD<transcription::TranscriptionStatus> = record("TranscriptionStatus",
    required("models", &transcription::TranscriptionStatus::models),
    required("installed", &transcription::TranscriptionStatus::installed),
    optional("selectedModel", &transcription::TranscriptionStatus::selectedModel),
    required("recommended", &transcription::TranscriptionStatus::recommended),
    required("devices", &transcription::TranscriptionStatus::devices),
    optional("devicesError", &transcription::TranscriptionStatus::devicesError),
    optional("selectedDevice", &transcription::TranscriptionStatus::selectedDevice),
    required("muteWhileRecording", &transcription::TranscriptionStatus::muteWhileRecording),
    required("ready", &transcription::TranscriptionStatus::ready));

// Follows the same pairing: `error` alone may be absent.
template<>
inline constexpr auto RECORD<transcription::DownloadProgress> = record("DownloadProgress",
    required("modelId", &transcription::DownloadProgress::modelId),
    required("received", &transcription::DownloadProgress::received),
    required("total", &transcription::DownloadProgress::total),
    optional("error", &transcription::DownloadProgress::error),
    required("cancelled", &transcription::DownloadProgress::cancelled));

} // namespace tolk::json
