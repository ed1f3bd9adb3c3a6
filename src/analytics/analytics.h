#pragma once
// Usage reports to the product-analytics service. Every report is its own
// task: callers never wait for the network and nothing here fails them.
// Nothing is sent when TOLK_NO_ANALYTICS is set (any value), when the
// settings turn analytics off, or when the build names no service.
#include "json/codec.h"
#include "json/json.h"
#include "rt/async.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::analytics {

using namespace std::chrono_literals;

// The service may be slow or gone; a report is dropped after this.
inline constexpr std::chrono::milliseconds CAPTURE_LIMIT = 10s;
inline constexpr std::string_view CAPTURE_PATH = "/i/v0/e/";

// Build settings (TOLK_ANALYTICS_HOST, TOLK_ANALYTICS_KEY); the environment
// variables of the same names replace them, so tests reach a loopback server.
std::string service_host();
std::string project_key();

// {"app_version","arch","is_debug","os","source"}, built once per process.
json::Json const& base_properties();
// The base properties overlaid with `properties` when it is an object.
json::Json event_properties(json::Json const& properties);
// {"api_key","distinct_id","event","properties"}, keys sorted.
std::string capture_record(std::string const& event, std::string const& distinct_id, json::Json const& properties);

// True when `key` was not yet claimed for `date` (and claims it).
bool claim_day(std::string const& key, std::string const& date);
// "%Y-%m-%d" of the local date now.
std::string local_date();

// The task body: one capture, or nothing (see the top of this file).
rt::Task<void> send(std::string event, json::Json properties, std::optional<std::string> day_key = std::nullopt);

// Started and forgotten.
void track(std::string event, json::Json properties);
void feature_used(std::string feature);
void track_active_day();
// Event "error": the members of `properties`, then "kind" (which wins).
void error(std::string kind, json::Json properties);

// For the front end's own analytics client; none when analytics is off.
struct SurveyIdentity {
    std::string key;
    std::string host;
    std::string distinctId;
    json::Json personProperties;
};
rt::Task<std::optional<SurveyIdentity>> analytics_identity();

// Until every report started so far has ended. The headless driver waits
// here before it exits, or its last reports would die with it.
void wait_idle();

// The process-wide failure hook: std::terminate and fatal signals leave a
// small record in the home; the next start reports it as an error of kind
// "panic" (a dying process cannot finish a request).
void install_failure_hook();
// Sends and removes the record a previous run left (a small file read on
// the calling thread; the report is its own task).
void report_previous_failure();

// Tests only: forgets claimed days.
void forget_days_for_tests();

} // namespace tolk::analytics

namespace tolk::json {

template<>
inline constexpr auto RECORD<analytics::SurveyIdentity> = record("SurveyIdentity",
    required("key", &analytics::SurveyIdentity::key),
    required("host", &analytics::SurveyIdentity::host),
    required("distinctId", &analytics::SurveyIdentity::distinctId),
    required("personProperties", &analytics::SurveyIdentity::personProperties));

} // namespace tolk::json
