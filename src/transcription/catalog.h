#pragma once
// The five speech models offered for download, in the order of every list
// built from them, and where a downloaded model lives.
#include "base/fail.h"
#include "json/codec.h"
#include "rt/async.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolk::transcription {

struct TranscriptionModel {
    std::string id; // the settings' value, and the local file's stem
    std::string name;
    std::string description;
    std::string repo; // account/repository on the model hub
    std::string revision;
    std::string filename; // inside the repository
    std::uint64_t sizeBytes = 0;
    std::string sha256;
    std::string languages;
    std::uint8_t speed = 0;
    std::uint8_t accuracy = 0;
};

inline constexpr std::string_view RECOMMENDED_MODEL = "canary-180m-flash";

namespace catalog {

// The built-in table; with TOLK_SPEECH_CATALOG set, its file's values
// replace those of the ids it names (see catalog.cpp).
std::vector<TranscriptionModel> const& models();
// Exact, case-sensitive match of the whole id.
std::optional<TranscriptionModel> find(std::string_view id);
// The hub's address without a trailing slash.
std::string hub();
// "https" unless the hub is a loopback http server (tests).
std::string hub_protocols();
// hub/repo/resolve/revision/filename
std::string download_url(TranscriptionModel const& model);

} // namespace catalog

namespace download {

// ~/.tolk/models/<id>.gguf (the directory is made when missing).
rt::Task<Result<std::filesystem::path>> model_path(TranscriptionModel const& model);
// A regular file of exactly sizeBytes; any error answers false.
rt::Task<bool> is_installed(TranscriptionModel const& model);
rt::Task<std::vector<std::string>> installed_ids();

} // namespace download

} // namespace tolk::transcription

namespace tolk::json {

template<>
inline constexpr auto RECORD<transcription::TranscriptionModel> = record("TranscriptionModel",
    required("id", &transcription::TranscriptionModel::id),
    required("name", &transcription::TranscriptionModel::name),
    required("description", &transcription::TranscriptionModel::description),
    required("repo", &transcription::TranscriptionModel::repo),
    required("revision", &transcription::TranscriptionModel::revision),
    required("filename", &transcription::TranscriptionModel::filename),
    required("sizeBytes", &transcription::TranscriptionModel::sizeBytes),
    required("sha256", &transcription::TranscriptionModel::sha256),
    required("languages", &transcription::TranscriptionModel::languages),
    required("speed", &transcription::TranscriptionModel::speed),
    required("accuracy", &transcription::TranscriptionModel::accuracy));

} // namespace tolk::json
