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

// Why this build cannot offer a catalog model: "notSupported" when its
// speech engine has no loader for the model's family, "notDownloadable"
// when no published file is pinned (revision and digest), so a download
// could not be verified and would be fetched only to fail.
inline constexpr std::string_view NOT_SUPPORTED = "notSupported";
inline constexpr std::string_view NOT_DOWNLOADABLE = "notDownloadable";
struct ModelUnavailable {
    std::string kind;
    std::string reason;
};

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
    std::optional<ModelUnavailable> unavailable; // none: downloadable and runnable here
};

// The catalog's own pick; `catalog::recommended` falls back from it when
// this build cannot offer it.
inline constexpr std::string_view RECOMMENDED_MODEL = "canary-180m-flash";

namespace catalog {

// The built-in table; with TOLK_SPEECH_CATALOG set, its file's values
// replace those of the ids it names (see catalog.cpp).
std::vector<TranscriptionModel> const& models();
// Exact, case-sensitive match of the whole id.
std::optional<TranscriptionModel> find(std::string_view id);
// The hub's address without a trailing slash.
std::string hub();
// RECOMMENDED_MODEL when this build can install it (download and run it),
// else the first in the catalog's order that it can; RECOMMENDED_MODEL
// again when it can install none.
std::string recommended();
// "Not supported by this build: …" / "Not downloadable in this build: …".
std::string unavailable_text(ModelUnavailable const& why);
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
inline constexpr auto RECORD<transcription::ModelUnavailable> = record("ModelUnavailable",
    required("kind", &transcription::ModelUnavailable::kind),
    required("reason", &transcription::ModelUnavailable::reason));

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
    required("accuracy", &transcription::TranscriptionModel::accuracy),
    optional("unavailable", &transcription::TranscriptionModel::unavailable));

} // namespace tolk::json
