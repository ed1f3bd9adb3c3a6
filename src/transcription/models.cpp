/*
 * Serves the dictation settings screen: it gathers the status, stores choices, and downloads or
 * deletes models. Choices go through the settings store, and the two calls that change or delete a
 * model unload the engine first. A download runs under a lock for its id, writes beside the
 * target, and is renamed into place only once it has succeeded. Two sets of shared state tie the
 * calls together, each behind its own mutex: the per-id locks, and the ids whose cancel was asked
 * for, which a running download polls through a callback.
 */
#include "transcription/models.h"

#include "command/emit.h"
#include "net/download.h"
#include "store/settings.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

namespace tolk::transcription {

namespace fs = std::filesystem;

namespace {

Fail unknown_model(std::string const& id)
{
    return Fail("unknown model \"" + id + "\"");
}

// One download per model at a time; a lock per id, never removed.
std::mutex IN_FLIGHT_LOCK;
std::map<std::string, std::shared_ptr<rt::AsyncMutex>> IN_FLIGHT;

// Guards CANCELLED, which the cancel call writes while a download's callback reads it from inside
// blocking work.
std::mutex CANCELLED_LOCK;
std::set<std::string> CANCELLED;

// The map's mutex is held only for the lookup, not while a caller waits for the slot. The waiting
// is done on the returned AsyncMutex, so a long download of one model does not hold up the lookup
// for another.
std::shared_ptr<rt::AsyncMutex> in_flight_slot(std::string const& id)
{
    std::lock_guard guard(IN_FLIGHT_LOCK);
    auto& slot = IN_FLIGHT[id];
    // operator[] has just inserted a null pointer if this id is new.
    if (!slot)
        slot = std::make_shared<rt::AsyncMutex>();
    return slot;
}

void cancel_flag(std::string const& id, bool on)
{
    std::lock_guard guard(CANCELLED_LOCK);
    if (on)
        CANCELLED.insert(id);
    else
        CANCELLED.erase(id);
}

bool is_cancelled(std::string const& id)
{
    std::lock_guard guard(CANCELLED_LOCK);
    return CANCELLED.contains(id);
}

// Callers tell four states apart by the arguments: running (counts only), done (received equals
// total), failed (0 received, with an error) and cancelled (0 received, the flag set, no error).
void emit_progress(std::string const& id, std::uint64_t received, std::uint64_t total,
                   std::optional<std::string> error, bool cancelled)
{
    command::emit("transcription_download_progress",
        DownloadProgress { .modelId = id, .received = received, .total = total, .error = std::move(error),
                           .cancelled = cancelled });
}

} // namespace

// Model, device and mute come from a single settings read, so they agree with each other. A
// microphone list that fails does not fail the status: its reason goes into devicesError and the
// rest is still answered.
rt::Task<TranscriptionStatus> transcription_status()
{
    auto settings = (co_await store::settings::read()).transcription;
    auto devices = co_await rt::run_blocking([] { return audio::list_input_devices(); });
    auto installed = co_await download::installed_ids();
    auto ready = co_await ready_model();
    TranscriptionStatus status;
    status.models = catalog::models();
    status.installed = std::move(installed);
    status.selectedModel = settings.model;
    status.recommended = catalog::recommended();
    if (devices)
        status.devices = std::move(*devices);
    else
        status.devicesError = devices.error().chain();
    status.selectedDevice = settings.device;
    status.muteWhileRecording = settings.muteWhileRecording;
    status.ready = ready.has_value();
    co_return status;
}

rt::Task<Result<void>> set_transcription_mute(bool mute)
{
    auto written = co_await store::settings::update([&mute](store::AppSettings& s) { s.transcription.muteWhileRecording = mute; });
    if (!written)
        co_return std::move(written).error();
    co_return Ok();
}

// An empty device is stored as it is, which clears the choice.
rt::Task<Result<void>> select_transcription_device(std::optional<std::string> device)
{
    auto written = co_await store::settings::update([&device](store::AppSettings& s) { s.transcription.device = device; });
    if (!written)
        co_return std::move(written).error();
    co_return Ok();
}

// Without an id the catalog checks are skipped and the stored choice is cleared. An id the catalog
// does not know is refused before the engine or the settings are touched.
rt::Task<Result<void>> select_transcription_model(TranscriptionState& s, std::optional<std::string> model_id)
{
    if (model_id) {
        auto model = catalog::find(*model_id);
        if (!model)
            co_return unknown_model(*model_id);
        // A model file this engine has no loader for would only fail at the
        // first dictation; one that is merely not downloadable here but was
        // put in place by hand can be chosen.
        if (model->unavailable && model->unavailable->kind == NOT_SUPPORTED)
            co_return Fail(catalog::unavailable_text(*model->unavailable));
    }
    // Unloading comes before the write, so if the write fails the old choice stays in the settings
    // but its model has already been unloaded.
    co_await s.engine.unload();
    auto written = co_await store::settings::update([&model_id](store::AppSettings& a) { a.transcription.model = model_id; });
    if (!written)
        co_return std::move(written).error();
    co_return Ok();
}

// Goes in the order unload, remove, deselect. Each step returns on failure, so a file that could
// not be removed keeps its place in the settings.
rt::Task<Result<void>> delete_transcription_model(TranscriptionState& s, std::string model_id)
{
    auto model = catalog::find(model_id);
    if (!model)
        co_return unknown_model(model_id);
    co_await s.engine.unload();
    auto path = co_await download::model_path(*model);
    if (!path)
        co_return std::move(path).error();
    fs::path file = *path;
    // The lambda may capture by reference because this coroutine's frame, which holds `file`,
    // outlives the awaited call.
    std::error_code ec = co_await rt::run_blocking([&] {
        std::error_code e;
        fs::remove(file, e); // a file that is not there is no error
        return e;
    });
    if (ec)
        co_return Fail::os(ec.value()).context("could not delete the model");
    // The comparison is made inside the update, on the settings being changed, so deleting one
    // model leaves the choice of another alone.
    auto written = co_await store::settings::update([&model_id](store::AppSettings& a) {
        if (a.transcription.model == model_id)
            a.transcription.model.reset();
    });
    if (!written)
        co_return std::move(written).error();
    co_return Ok();
}

// A cancelled download answers Ok, not a failure; listeners learn of it from the progress event.
// Other download failures are both emitted and returned, with the same text.
rt::Task<Result<void>> download_transcription_model(std::string model_id)
{
    auto found = catalog::find(model_id);
    if (!found)
        co_return unknown_model(model_id);
    TranscriptionModel model = *found;
    if (model.unavailable)
        co_return Fail(catalog::unavailable_text(*model.unavailable));
    // A second call for the same model waits here until the first is through. Both would use the
    // same part file, so without the lock they would write over and remove each other's bytes.
    auto slot = in_flight_slot(model.id);
    auto slot_guard = co_await slot->lock();
    auto path = co_await download::model_path(model);
    if (!path)
        co_return std::move(path).error();
    fs::path target = *path;
    // Only the extension changes, so a target "m.bin" gives "m.part" in the same folder, and the
    // later rename stays within one directory.
    fs::path part = fs::path(target).replace_extension("part");
    // A cancel sent while nothing was downloading leaves its id in the set. Unless it is erased
    // here, is_cancelled would answer true from the start of this download.
    cancel_flag(model.id, false);

    net::Download request {
        .url = catalog::download_url(model),
        .destination = part,
        .size = model.sizeBytes,
        .sha256 = model.sha256,
        .protocols = catalog::hub_protocols(),
        .progress = [id = model.id](std::uint64_t received, std::uint64_t total) {
            emit_progress(id, received, total, std::nullopt, false);
        },
        .cancelled = [id = model.id] { return is_cancelled(id); },
    };
    auto got = co_await rt::run_blocking([&] { return net::download_verified(request); });
    if (!got) {
        // A failed removal is dropped on purpose, so that the download's own error is the one
        // reported.
        std::error_code ignored;
        fs::remove(part, ignored);
        cancel_flag(model.id, false);
        if (got.error().kind() == FailKind::Cancelled) {
            emit_progress(model.id, 0, model.sizeBytes, std::nullopt, true);
            co_return Ok();
        }
        // The fixed text, but with its cause for a redirect refused or in a
        // loop: "could not reach the download server" alone would hide that
        // the server answered (the engine and update downloads name it too).
        std::string text = got.error().kind() == FailKind::Redirect ? got.error().chain() : got.error().text();
        emit_progress(model.id, 0, model.sizeBytes, text, false);
        co_return Fail(text);
    }
    // The target name appears only after the download succeeded, so a partial file is not found
    // under it.
    std::error_code moved;
    fs::rename(part, target, moved);
    if (moved)
        co_return Fail("could not move the downloaded model into place");
    emit_progress(model.id, model.sizeBytes, model.sizeBytes, std::nullopt, false);
    // The file is in place, so a waiting call for this model need not also wait for the settings
    // write.
    slot_guard.unlock();
    // Downloading a model selects it only when none is chosen; an existing choice is kept.
    auto written = co_await store::settings::update([&model](store::AppSettings& a) {
        if (!a.transcription.model)
            a.transcription.model = model.id;
    });
    if (!written)
        co_return std::move(written).error();
    co_return Ok();
}

// Only raises the flag and returns at once; the download stops when it next polls. The id is not
// checked, and a flag no download takes notice of stays until the next download of that id clears
// it.
void cancel_transcription_download(std::string const& model_id)
{
    cancel_flag(model_id, true);
}

} // namespace tolk::transcription
