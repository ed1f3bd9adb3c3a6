/*
 * Builds usage events as JSON and posts them to an analytics service in the background. The
 * reporting calls go through start, which counts the report and spawns counted; that awaits send
 * and counts down again, which is what wait_idle waits for. send may end early when reporting is
 * off, no host or install id is available, or the day was already claimed. Failed posts are
 * written to stderr and do not reach the caller. The in-flight count and the claimed days have
 * separate locks.
 */
#include "analytics/analytics.h"

#include "json/nlohmann.h"
#include "net/http.h"
#include "net/status.h"
#include "store/index.h"
#include "store/settings.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

namespace tolk::analytics {

namespace {

char const* env(char const* name) { return std::getenv(name); }

// The variable's presence decides, not its value: even "0" switches reporting off.
bool switched_off() { return env("TOLK_NO_ANALYTICS") != nullptr; }

// Reports in flight, for wait_idle.
std::mutex IDLE_LOCK;
std::condition_variable IDLE_CHANGED;
int IN_FLIGHT = 0;

std::mutex DAYS_LOCK;
// Maps a day key to the date last claimed for it. It lives in memory, so a new process starts
// without claims.
std::map<std::string, std::string> REPORTED;

constexpr char const* ARCH =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

// The count goes down when send returns, also when it ended early without posting.
rt::Task<void> counted(std::string event, json::Json properties, std::optional<std::string> day_key)
{
    co_await send(std::move(event), std::move(properties), std::move(day_key));
    std::lock_guard guard(IDLE_LOCK);
    --IN_FLIGHT;
    IDLE_CHANGED.notify_all();
}

void start(std::string event, json::Json properties, std::optional<std::string> day_key = std::nullopt)
{
    {
        // Counted before the task is spawned; otherwise wait_idle could see zero while a report
        // was about to start.
        std::lock_guard guard(IDLE_LOCK);
        ++IN_FLIGHT;
    }
    rt::spawn(counted(std::move(event), std::move(properties), std::move(day_key)), "analytics err");
}

// The answer is never read; a sink that drops it keeps a large one from
// counting as a failure.
net::Sink const DISCARD { .on_data = [](std::string_view) { return true; }, .on_progress = {} };

} // namespace

// The environment takes precedence over the build's value, even when set to an empty text, which
// makes send and analytics_identity stop.
std::string service_host()
{
    if (char const* host = env("TOLK_ANALYTICS_HOST"))
        return host;
    return TOLK_ANALYTICS_HOST_BUILD;
}

std::string project_key()
{
    if (char const* key = env("TOLK_ANALYTICS_KEY"))
        return key;
    return TOLK_ANALYTICS_KEY_BUILD;
}

json::Json const& base_properties()
{
    // Built once, on first use, and shared by reference; code that adds properties has to work on
    // a copy, as event_properties does.
    static json::Json const BASE = [] {
        nlohmann::json base = nlohmann::json::object();
        base["app_version"] = TOLK_VERSION;
        base["os"] = "linux";
        base["arch"] = ARCH;
#ifdef NDEBUG
        base["is_debug"] = false;
#else
        base["is_debug"] = true;
#endif
        base["source"] = "app";
        return json::Json(std::move(base));
    }();
    return BASE;
}

json::Json event_properties(json::Json const& properties)
{
    json::Json merged = base_properties();
    if (properties.is_object()) {
        // The event's values are written over the copied base, so an event with its own "source"
        // replaces "app". Properties that are not an object add nothing.
        for (auto const& [key, value] : properties.get().items())
            merged.get()[key] = value;
    }
    return merged;
}

std::string capture_record(std::string const& event, std::string const& distinct_id, json::Json const& properties)
{
    nlohmann::json record = nlohmann::json::object();
    record["api_key"] = project_key();
    record["distinct_id"] = distinct_id;
    record["event"] = event;
    record["properties"] = event_properties(properties).get();
    return json::Json(std::move(record)).dump();
}

// Returns true for the first claim of a key on a date. Test and update happen under one lock, so
// of two reports racing for the same day just one gets true.
bool claim_day(std::string const& key, std::string const& date)
{
    std::lock_guard guard(DAYS_LOCK);
    // try_emplace leaves an existing entry alone, so at->second still holds the earlier date for
    // the comparison. Claiming day A, day A and day B gives true, false, true.
    auto [at, inserted] = REPORTED.try_emplace(key, date);
    if (!inserted && at->second == date)
        return false;
    at->second = date;
    return true;
}

std::string local_date()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    // localtime_r fills the caller's buffer, whereas localtime shares a static one between
    // threads.
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// The day is claimed after the other checks, so a report stopped by them does not use it up. The
// claim is not taken back when the post fails.
rt::Task<void> send(std::string event, json::Json properties, std::optional<std::string> day_key)
{
    if (switched_off())
        co_return;
    std::string host = service_host();
    if (host.empty())
        co_return;
    auto id = co_await store::settings::ensure_install_id();
    if (!id)
        co_return;
    // The date when the report is made, not when it was asked for.
    if (day_key && !claim_day(*day_key, local_date()))
        co_return;
    std::string url = host + std::string(CAPTURE_PATH);
    net::Request request {
        .method = "POST",
        .url = url,
        .headers = { { "Content-Type", "application/json" }, { "User-Agent", "Tolk/" TOLK_VERSION } },
        .body = capture_record(event, *id, properties),
        .protocols = net::allowed_protocols(url),
        .total_limit = CAPTURE_LIMIT,
    };
    // The blocking call works on a pointer to the request in this coroutine's frame, which stays
    // alive because the coroutine waits for the result.
    net::Request const* r = &request;
    auto response = co_await rt::run_blocking([r] { return net::perform(*r, &DISCARD); });
    if (!response)
        std::fprintf(stderr, "[analytics err] %s\n", response.error().text().c_str());
    else if (response->status < 200 || response->status > 299)
        std::fprintf(stderr, "[analytics err] %s from %s\n", net::status_text(response->status).c_str(), url.c_str());
}

void track(std::string event, json::Json properties) { start(std::move(event), std::move(properties)); }

void feature_used(std::string feature)
{
    nlohmann::json properties = { { "feature", std::move(feature) } };
    start("feature_used", json::Json(std::move(properties)));
}

void track_active_day() { start("active_day", json::Json::object(), "active_day"); }

// "kind" is set last and replaces one the caller put into properties. Properties that are not an
// object are exchanged for an empty one, so the kind is still reported.
void error(std::string kind, json::Json properties)
{
    json::Json merged = properties.is_object() ? std::move(properties) : json::Json::object();
    merged.get()["kind"] = std::move(kind);
    start("error", std::move(merged));
}

rt::Task<std::optional<SurveyIdentity>> analytics_identity()
{
    if (switched_off() || service_host().empty())
        co_return std::nullopt;
    json::Json person = base_properties();
    // An unreadable index merely leaves out session_count; a missing install id, in contrast,
    // means no identity at all.
    auto index = co_await store::read_index();
    if (index)
        person.get()["session_count"] = index->size();
    auto id = co_await store::settings::ensure_install_id();
    if (!id)
        co_return std::nullopt;
    co_return SurveyIdentity { .key = project_key(), .host = service_host(), .distinctId = *id,
        .personProperties = std::move(person) };
}

// Blocks the calling thread without a time limit. The predicate is checked under the lock, so a
// count that reached zero earlier is not missed.
void wait_idle()
{
    std::unique_lock guard(IDLE_LOCK);
    IDLE_CHANGED.wait(guard, [] { return IN_FLIGHT == 0; });
}

void forget_days_for_tests()
{
    std::lock_guard guard(DAYS_LOCK);
    REPORTED.clear();
}

} // namespace tolk::analytics
