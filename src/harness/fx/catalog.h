#pragma once
// The AI gateway's public model catalog: which effort levels each gateway
// model accepts. One GET, cached for the process: asked again when a model
// is missing (at most every ten minutes) or the list is six hours old.
//
//   auto map = co_await fx::catalog::ladders({ "openai/gpt-5.4", "xai/grok-4.7" });
//   if (auto it = map->find(model.arg); it != map->end()) model.efforts = it->second;
#include "base/fail.h"
#include "events/models.h"
#include "json/json.h"
#include "rt/async.h"
#include "rt/sync.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::fx::catalog {

using Map = std::map<std::string, std::vector<Effort>>;
// Shared read-only by every caller; a fetch replaces it whole.
using SharedMap = std::shared_ptr<Map const>;

// The whole exchange, body included: a model listing waits on it.
constexpr std::chrono::seconds FETCH_LIMIT { 2 };
// A catalog lacking a model, or a failing service, is asked at most this often.
constexpr std::chrono::seconds RETRY_PAUSE { 600 };
// A complete catalog is asked again once it is this old.
constexpr std::chrono::seconds STALE_AGE { 6 * 3600 };

constexpr std::string_view DEFAULT_ORIGIN = "https://ai-gateway.vercel.sh";
constexpr std::string_view MODELS_PATH = "/coding-agent/v1/models";
// The origin, or TOLK_FX_CATALOG's (tests point it at a loopback server).
std::string origin();

// A model's "reasoning_options" as a ladder; none drops the model.
std::optional<std::vector<Effort>> ladder_of(json::Json const& options);
// The answer body; one bad entry spoils the whole answer.
Result<Map> read_listing(std::string_view body);
// One GET of the catalog (blocking: run it off the runtime).
Result<Map> fetch();

using Clock = std::chrono::steady_clock;

// The cache and its rules; the process has one (`ladders`), tests make their own.
class Catalog {
public:
    using Fetcher = std::function<Result<Map>()>;
    using Now = std::function<Clock::time_point()>;
    Catalog(Fetcher fetcher, Now now);

    // The cached map, fetched first when the rules ask for it. Never fails.
    rt::Task<SharedMap> ladders(std::vector<std::string> ids);
    rt::Task<void> forget();

private:
    Fetcher m_fetch;
    Now m_now;
    rt::AsyncMutex m_lock; // held across a fetch: one request in flight
    SharedMap m_map;       // guarded by m_lock; none: nothing cached
    Clock::time_point m_fetched_at;
    Clock::time_point m_attempted_at;
};

rt::Task<SharedMap> ladders(std::vector<std::string> ids);
rt::Task<void> forget();

} // namespace tolk::harness::fx::catalog
