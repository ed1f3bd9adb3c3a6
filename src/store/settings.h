#pragma once
// ~/.tolk/settings.json: the back end's application-wide preferences. No copy
// stays in memory; every read goes to the file. Every change goes through
// settings::update or ensure_install_id under SETTINGS_LOCK and the file
// lock beside the file, so concurrent writers, of this process or another,
// never undo each other.
//
//   auto written = co_await settings::update([](AppSettings& s) { s.linearAccount.reset(); });
//   if (!written) co_return written.error().context("could not disconnect linear");
#include "events/issue_ref.h"
#include "json/codec.h"
#include "rt/sync.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tolk::store {

struct TranscriptionSettings {
    std::optional<std::string> model;
    std::optional<std::string> device; // none: the system's default input
    bool muteWhileRecording = true;
    friend bool operator==(TranscriptionSettings const&, TranscriptionSettings const&) = default;
};

// The defaults are the member initialisers: analytics on until turned off.
struct AppSettings {
    bool analyticsEnabled = true;
    std::optional<std::string> installId;
    std::optional<TrackerAccount> linearAccount;
    TranscriptionSettings transcription;
    friend bool operator==(AppSettings const&, AppSettings const&) = default;
};

// What get_settings and set_analytics_enabled answer. analyticsEnabled is
// the stored choice (false while locked); analyticsAvailable is false when
// the build names no analytics service, so the choice can change nothing.
struct SettingsView {
    bool analyticsEnabled = false;
    bool analyticsLocked = false;
    bool analyticsAvailable = false;
};

// Whether the build (or TOLK_ANALYTICS_HOST) names an analytics service;
// the analytics module knows, the store only passes it on.
enum class AnalyticsService { Named, None };

namespace settings {

// Guards only the read-modify-write of the file; not re-entrant.
extern rt::AsyncMutex SETTINGS_LOCK;

// What a read answers when the file cannot be trusted: the defaults with analytics off.
AppSettings fallback();

// The two building blocks; only this module calls them.
rt::Task<Result<AppSettings>> read_from(std::filesystem::path dir);
rt::Task<Result<void>> write_to(std::filesystem::path dir, AppSettings record);

// Never fails: a file that cannot be read or parsed gives fallback() after a
// "[settings read err] " line on stderr. Takes no lock.
rt::Task<AppSettings> read();

// Applies `change` under SETTINGS_LOCK to the file's content of this moment
// and rewrites it whole. A damaged file is replaced by fallback() plus the
// change; an unreadable one fails and nothing is written. `change` must not
// call update or ensure_install_id (the lock is not re-entrant).
rt::Task<Result<AppSettings>> update(rt::Callback<void(AppSettings&)> change);

// The install id, made and saved on first need while analytics is on; none
// while it is off or the file cannot be read or written.
rt::Task<std::optional<std::string>> ensure_install_id();

// TOLK_NO_ANALYTICS present in the environment, with any value, even empty.
bool analytics_locked();
rt::Task<SettingsView> get_settings(AnalyticsService service);

} // namespace settings

} // namespace tolk::store

namespace tolk::json {

template<>
inline constexpr auto RECORD<store::TranscriptionSettings> = record("TranscriptionSettings",
    defaulted("model", &store::TranscriptionSettings::model),
    defaulted("device", &store::TranscriptionSettings::device),
    defaulted("muteWhileRecording", &store::TranscriptionSettings::muteWhileRecording, true));

template<>
inline constexpr auto RECORD<store::AppSettings> = record("AppSettings",
    defaulted("analyticsEnabled", &store::AppSettings::analyticsEnabled, true),
    defaulted("installId", &store::AppSettings::installId),
    defaulted("linearAccount", &store::AppSettings::linearAccount),
    defaulted("transcription", &store::AppSettings::transcription));

template<>
inline constexpr auto RECORD<store::SettingsView> = record("SettingsView",
    required("analyticsEnabled", &store::SettingsView::analyticsEnabled),
    required("analyticsLocked", &store::SettingsView::analyticsLocked),
    required("analyticsAvailable", &store::SettingsView::analyticsAvailable));

} // namespace tolk::json
