/*
 * Loads and rewrites one JSON preferences file in the app's home directory. Loads go through
 * read_outcome, which tells damaged content from a failed read; update acts on that difference,
 * while read and ensure_install_id treat both as a failure. The two writers take SETTINGS_LOCK,
 * then the file lock, and hold both until they return, so load, change and write form one step.
 */
#include "store/settings.h"

#include "base/ids.h"
#include "store/home.h"

#include <cstdio>
#include <cstdlib>

namespace tolk::store::settings {

namespace fs = std::filesystem;

rt::AsyncMutex SETTINGS_LOCK;

namespace {

constexpr char const* FILE_NAME = "settings.json";

// A read that tells a damaged file (replaced by update) from one that
// cannot be read at all (left alone).
struct ReadOutcome {
    Result<AppSettings> record;
    // Set only when text was read but did not decode; meaningless while record holds a value.
    bool damaged = false;
};

rt::Task<ReadOutcome> read_outcome(fs::path dir)
{
    fs::path path = dir / FILE_NAME;
    auto text = co_await store::read_json_text(path);
    if (!text)
        co_return ReadOutcome { std::move(text).error(), false };
    // No text is not a failure: it gives the plain defaults, so analytics is on here, unlike in
    // fallback().
    if (!text->has_value())
        co_return ReadOutcome { AppSettings {}, false };
    auto parsed = json::decode<AppSettings>(**text);
    if (!parsed)
        co_return ReadOutcome { std::move(parsed).error().context("could not parse " + path.string()), true };
    co_return ReadOutcome { std::move(parsed).value(), false };
}

void print_read_error(Fail const& fail)
{
    std::fprintf(stderr, "[settings read err] %s\n", fail.chain(": ").c_str());
}

} // namespace

AppSettings fallback()
{
    AppSettings s;
    // The member default is true, so without this line a failed read would turn analytics on for a
    // user who had turned it off.
    s.analyticsEnabled = false;
    return s;
}

rt::Task<Result<AppSettings>> read_from(fs::path dir)
{
    // Drops the damaged flag, so callers see one kind of failure; update needs the flag and calls
    // read_outcome itself.
    auto outcome = co_await read_outcome(std::move(dir));
    co_return std::move(outcome.record);
}

rt::Task<Result<void>> write_to(fs::path dir, AppSettings record)
{
    co_return co_await store::write_atomic(dir / FILE_NAME, json::encode_pretty(record));
}

rt::Task<AppSettings> read()
{
    auto dir = co_await store::get_home_app_dir();
    if (!dir) {
        print_read_error(dir.error());
        co_return fallback();
    }
    auto record = co_await read_from(*dir);
    if (!record) {
        print_read_error(record.error());
        co_return fallback();
    }
    co_return std::move(record).value();
}

rt::Task<Result<AppSettings>> update(rt::Callback<void(AppSettings&)> change)
{
    auto guard = co_await SETTINGS_LOCK.lock();
    auto dir = co_await store::get_home_app_dir();
    if (!dir)
        co_return std::move(dir).error();
    // Across processes too, from the read to the rename.
    auto held = co_await store::lock_beside(*dir / FILE_NAME);
    if (!held)
        co_return std::move(held).error();
    auto outcome = co_await read_outcome(*dir);
    AppSettings record;
    if (outcome.record) {
        record = std::move(outcome.record).value();
    } else if (outcome.damaged) {
        // The damaged file is replaced: its values are lost, as they could
        // not be read. Analytics stays off unless the change turns it on.
        print_read_error(outcome.record.error());
        record = fallback();
    } else {
        co_return std::move(outcome.record).error();
    }
    // Works on the local record only: if the write below fails, the changed record is dropped and
    // the caller gets the error.
    change(record);
    auto written = co_await write_to(*dir, record);
    if (!written)
        co_return std::move(written).error();
    co_return record;
}

rt::Task<std::optional<std::string>> ensure_install_id()
{
    auto guard = co_await SETTINGS_LOCK.lock();
    auto dir = co_await store::get_home_app_dir();
    if (!dir) {
        print_read_error(dir.error());
        co_return std::nullopt;
    }
    auto held = co_await store::lock_beside(*dir / FILE_NAME);
    if (!held) {
        print_read_error(held.error());
        co_return std::nullopt;
    }
    // A damaged file ends the call here and is not replaced, unlike in update.
    auto record = co_await read_from(*dir);
    if (!record) {
        print_read_error(record.error());
        co_return std::nullopt;
    }
    if (!record->analyticsEnabled)
        co_return std::nullopt;
    // Checked under both locks: of two callers that find no id, the first saves one and the second
    // returns that same id.
    if (record->installId)
        co_return record->installId;
    record->installId = uuid_v4();
    auto written = co_await write_to(*dir, *record);
    if (!written) {
        std::fprintf(stderr, "[settings write err] install id not persisted: %s\n",
            written.error().chain(": ").c_str());
        // The unsaved id is withheld, since the next call would make a different one.
        co_return std::nullopt;
    }
    co_return record->installId;
}

bool analytics_locked() { return std::getenv("TOLK_NO_ANALYTICS") != nullptr; }

rt::Task<SettingsView> get_settings(AnalyticsService service)
{
    bool enabled = false;
    // While locked the file is not read: a stored true is answered as enabled false, locked true.
    if (!analytics_locked())
        enabled = (co_await read()).analyticsEnabled;
    co_return SettingsView { .analyticsEnabled = enabled, .analyticsLocked = analytics_locked(),
        .analyticsAvailable = service == AnalyticsService::Named };
}

} // namespace tolk::store::settings
