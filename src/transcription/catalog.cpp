#include "transcription/catalog.h"

#include "json/nlohmann.h"
#include "net/status.h"
#include "store/home.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace tolk::transcription {

namespace {

// The hub account that holds the five repositories, their pinned revisions
// and the files' digests are deployment values: no model hub was reachable
// where this table was written, so they are placeholders until the
// published files are pinned. A model whose revision or digest is still a
// placeholder is not offered for download: every byte would be fetched
// only to fail the checksum.
constexpr char const* HUB = "https://huggingface.co";
constexpr char const* HUB_ACCOUNT = "tolk-speech";
constexpr char const* UNPINNED_REVISION = "0000000000000000000000000000000000000000";
constexpr char const* UNPINNED_SHA256 = "0000000000000000000000000000000000000000000000000000000000000000";

// The model families of the table. This build's speech engine (whisper.cpp
// and parakeet.cpp) has loaders for the first two only.
enum class Family { Whisper, Parakeet, Canary, Nemotron };

constexpr bool engine_loads(Family family)
{
    return family == Family::Whisper || family == Family::Parakeet;
}

constexpr char const* NOT_SUPPORTED_REASON = "the speech engine of this build runs only Whisper and Parakeet models";
constexpr char const* NOT_DOWNLOADABLE_REASON =
    "no published file of this model is pinned to a checksum yet, so a download could not be verified";

struct Row {
    Family family;
    char const* id;
    char const* name;
    char const* description;
    char const* repository;
    char const* filename;
    std::uint64_t size;
    char const* languages;
    std::uint8_t speed;
    std::uint8_t accuracy;
};

// Order matters: every list the application builds follows it.
constexpr Row ROWS[] = {
    { Family::Parakeet, "parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B", "Fast and accurate English.",
      "parakeet-unified-en-0.6b-gguf", "parakeet-unified-en-0.6b-Q8_0.gguf", 731357568, "English", 79, 90 },
    { Family::Nemotron, "nemotron-3.5-asr-streaming-0.6b", "Nemotron Streaming 3.5",
      "Fast, and the only one here that handles two languages in one sentence.", "nemotron-3.5-asr-streaming-0.6b-gguf",
      "nemotron-3.5-asr-streaming-0.6b-Q8_0.gguf", 751094240, "28 languages", 84, 82 },
    { Family::Canary, "canary-180m-flash", "Canary 180M Flash", "Tiny and instant. Runs well on any hardware.", "canary-180m-flash-gguf",
      "canary-180m-flash-Q8_0.gguf", 218447552, "English, German, Spanish, French", 98, 88 },
    { Family::Whisper, "whisper-small", "Whisper Small", "Broad language coverage in a small download, with automatic detection.",
      "whisper-small-gguf", "whisper-small-Q8_0.gguf", 269751136, "99 languages", 78, 80 },
    { Family::Whisper, "whisper-large-v3-turbo", "Whisper Large v3 Turbo", "The widest language coverage on offer here, and the slowest.",
      "whisper-large-v3-turbo-gguf", "whisper-large-v3-turbo-Q8_0.gguf", 886381760, "100 languages", 35, 88 },
};

struct Catalog {
    std::vector<TranscriptionModel> models;
    std::string hub = HUB;
};

// TOLK_SPEECH_CATALOG names a JSON file that points the catalog at another
// hub and replaces the size, digest, revision or file name of the ids it
// lists: {"hub":"http://127.0.0.1:8123","models":{"canary-180m-flash":
// {"sizeBytes":9437184,"sha256":"…"}}}. Tests serve small files this way;
// the published digests cannot be computed without the published files.
void apply_overrides(Catalog& catalog)
{
    char const* file = std::getenv("TOLK_SPEECH_CATALOG");
    if (!file || !*file)
        return;
    std::ifstream in(file);
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        std::fprintf(stderr, "[speech catalog err] %s is not a JSON object; the built-in catalog is used\n", file);
        return;
    }
    if (doc.contains("hub") && doc["hub"].is_string())
        catalog.hub = doc["hub"].get<std::string>();
    if (!doc.contains("models") || !doc["models"].is_object())
        return;
    for (auto& model : catalog.models) {
        if (!doc["models"].contains(model.id))
            continue;
        auto const& o = doc["models"][model.id];
        if (o.contains("sizeBytes") && o["sizeBytes"].is_number_unsigned())
            model.sizeBytes = o["sizeBytes"].get<std::uint64_t>();
        if (o.contains("sha256") && o["sha256"].is_string())
            model.sha256 = o["sha256"].get<std::string>();
        if (o.contains("revision") && o["revision"].is_string())
            model.revision = o["revision"].get<std::string>();
        if (o.contains("filename") && o["filename"].is_string())
            model.filename = o["filename"].get<std::string>();
    }
}

bool lower_hex(std::string const& text, std::size_t length)
{
    if (text.size() != length)
        return false;
    bool nonzero = false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
        nonzero = nonzero || c != '0';
    }
    return nonzero; // all zeros is the placeholder
}

std::optional<ModelUnavailable> unavailable(Family family, TranscriptionModel const& model)
{
    if (!engine_loads(family))
        return ModelUnavailable { .kind = std::string(NOT_SUPPORTED), .reason = NOT_SUPPORTED_REASON };
    if (!lower_hex(model.revision, 40) || !lower_hex(model.sha256, 64))
        return ModelUnavailable { .kind = std::string(NOT_DOWNLOADABLE), .reason = NOT_DOWNLOADABLE_REASON };
    return std::nullopt;
}

Catalog const& the_catalog()
{
    static Catalog const CATALOG = [] {
        Catalog c;
        for (auto const& r : ROWS)
            c.models.push_back({ .id = r.id, .name = r.name, .description = r.description,
                .repo = std::string(HUB_ACCOUNT) + "/" + r.repository, .revision = UNPINNED_REVISION,
                .filename = r.filename, .sizeBytes = r.size, .sha256 = UNPINNED_SHA256, .languages = r.languages,
                .speed = r.speed, .accuracy = r.accuracy });
        apply_overrides(c);
        for (std::size_t i = 0; i < c.models.size(); ++i)
            c.models[i].unavailable = unavailable(ROWS[i].family, c.models[i]);
        while (!c.hub.empty() && c.hub.back() == '/')
            c.hub.pop_back();
        return c;
    }();
    return CATALOG;
}

} // namespace

namespace catalog {

std::vector<TranscriptionModel> const& models()
{
    return the_catalog().models;
}

std::optional<TranscriptionModel> find(std::string_view id)
{
    for (auto const& m : models())
        if (m.id == id)
            return m;
    return std::nullopt;
}

std::string hub()
{
    return the_catalog().hub;
}

std::string recommended()
{
    auto const& all = models();
    for (auto const& m : all)
        if (m.id == RECOMMENDED_MODEL && !m.unavailable)
            return m.id;
    for (auto const& m : all)
        if (!m.unavailable)
            return m.id;
    // Nothing here can be installed: no model can take the pick's place.
    return std::string(RECOMMENDED_MODEL);
}

std::string unavailable_text(ModelUnavailable const& why)
{
    return (why.kind == NOT_SUPPORTED ? "Not supported by this build: " : "Not downloadable in this build: ") + why.reason;
}

std::string hub_protocols()
{
    return net::allowed_protocols(the_catalog().hub);
}

std::string download_url(TranscriptionModel const& model)
{
    return hub() + "/" + model.repo + "/resolve/" + model.revision + "/" + model.filename;
}

} // namespace catalog

namespace download {

rt::Task<Result<std::filesystem::path>> model_path(TranscriptionModel const& model)
{
    auto dir = co_await store::app_subdir("models");
    if (!dir)
        co_return std::move(dir).error();
    co_return *dir / (model.id + ".gguf");
}

rt::Task<bool> is_installed(TranscriptionModel const& model)
{
    auto path = co_await model_path(model);
    if (!path)
        co_return false;
    std::error_code ec;
    auto status = std::filesystem::status(*path, ec);
    if (ec || !std::filesystem::is_regular_file(status))
        co_return false;
    auto size = std::filesystem::file_size(*path, ec);
    co_return !ec && size == model.sizeBytes;
}

rt::Task<std::vector<std::string>> installed_ids()
{
    std::vector<std::string> ids;
    for (auto const& m : catalog::models())
        if (co_await is_installed(m))
            ids.push_back(m.id);
    co_return ids;
}

} // namespace download

} // namespace tolk::transcription
