/*
 * Fetches the model catalog over HTTP and keeps, per model id, the effort levels it lists. fetch
 * downloads the body, read_listing decodes it and ladder_of reduces each model's options to a
 * list. Catalog caches the map behind an async lock and decides when to ask again; the free
 * functions ladders and forget use one process-wide instance. A failed fetch is logged, and
 * callers get the older map or an empty one.
 */
#include "harness/fx/catalog.h"

#include "json/codec.h"
#include "json/nlohmann.h"
#include "net/http.h"
#include "net/status.h"

#include <cstdio>
#include <cstdlib>

namespace tolk::harness::fx::catalog {

struct Entry {
    std::string id;
    json::Json reasoning_options;
};
struct Listing {
    std::vector<Entry> data;
};

} // namespace tolk::harness::fx::catalog

namespace tolk::json {

namespace fc = harness::fx::catalog;

template<>
inline constexpr auto RECORD<fc::Entry> = record("Entry",
    required("id", &fc::Entry::id),
    defaulted("reasoning_options", &fc::Entry::reasoning_options));
template<>
inline constexpr auto RECORD<fc::Listing> = record("Listing", required("data", &fc::Listing::data));

} // namespace tolk::json

namespace tolk::harness::fx::catalog {

std::string origin()
{
    char const* set = std::getenv("TOLK_FX_CATALOG");
    return set && *set ? std::string(set) : std::string(DEFAULT_ORIGIN);
}

// None and an empty ladder differ. Null, or an array without an "effort" element, gives an empty
// ladder and the model stays in the map; a wrong shape gives none and read_listing leaves the
// model out. The first "effort" element decides, and values that are not strings or that from_arg
// rejects are skipped.
std::optional<std::vector<Effort>> ladder_of(json::Json const& options)
{
    auto const& j = options.get();
    if (j.is_null())
        return std::vector<Effort> {};
    if (!j.is_array())
        return std::nullopt;
    for (auto const& element : j) {
        if (!element.is_object())
            continue;
        auto type = element.find("type");
        if (type == element.end() || !type->is_string() || type->get<std::string>() != "effort")
            continue;
        auto values = element.find("values");
        if (values == element.end() || !values->is_array())
            return std::nullopt;
        std::vector<Effort> ladder;
        for (auto const& v : *values)
            if (v.is_string())
                if (auto e = effort::from_arg(v.get<std::string>()))
                    ladder.push_back(*e);
        return ladder;
    }
    return std::vector<Effort> {};
}

Result<Map> read_listing(std::string_view body)
{
    auto listing = json::decode<Listing>(body);
    if (!listing)
        return std::move(listing).error();
    Map map;
    // A model left out here looks missing to Catalog::ladders, so asking for it brings another
    // fetch once RETRY_PAUSE has passed.
    for (auto const& entry : listing->data)
        if (auto ladder = ladder_of(entry.reasoning_options))
            map[entry.id] = std::move(*ladder);
    return map;
}

Result<Map> fetch()
{
    auto url = origin() + std::string(MODELS_PATH);
    auto answer = net::perform(net::Request {
        .url = url,
        .protocols = net::allowed_protocols(url),
        .connect_limit = FETCH_LIMIT,
        .total_limit = FETCH_LIMIT,
    });
    if (!answer)
        return std::move(answer).error().context("asking the AI Gateway for its model catalog");
    if (answer->status < 200 || answer->status >= 300)
        return Fail(net::status_text(answer->status)).context("the AI Gateway refused the model catalog");
    return read_listing(answer->body).context("reading the AI Gateway's model catalog");
}

Catalog::Catalog(Fetcher fetcher, Now now) : m_fetch(std::move(fetcher)), m_now(std::move(now)) {}

rt::Task<SharedMap> Catalog::ladders(std::vector<std::string> ids)
{
    auto guard = co_await m_lock.lock();
    bool fetch_now = !m_map;
    if (m_map) {
        auto now = m_now();
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - m_fetched_at);
        auto since_attempt = std::chrono::duration_cast<std::chrono::seconds>(now - m_attempted_at);
        bool stale = age >= STALE_AGE;
        bool incomplete = m_map->empty();
        for (auto const& id : ids)
            incomplete = incomplete || !m_map->contains(id);
        // The pause outranks both reasons: a model missing 300 seconds after the last attempt gets
        // the cached map as it is, at 600 seconds a fetch. An empty map is incomplete even when no
        // ids are asked for.
        fetch_now = since_attempt >= RETRY_PAUSE && (stale || incomplete);
    }
    if (fetch_now) {
        auto attempt = m_now();
        Fetcher const* fetcher = &m_fetch;
        auto fetched = co_await rt::run_blocking([fetcher] { return (*fetcher)(); });
        if (fetched) {
            m_map = std::make_shared<Map const>(std::move(fetched).value());
            m_fetched_at = m_now();
        } else {
            std::fprintf(stderr, "[fx catalog] %s\n", fetched.error().chain(": ").c_str());
            // An older map survives a failure with its age unchanged. With none, an empty map is
            // stored, so calls within the pause return at once instead of each waiting on a
            // failing service.
            if (!m_map) {
                m_map = std::make_shared<Map const>();
                m_fetched_at = attempt;
            }
        }
        m_attempted_at = attempt;
    }
    co_return m_map;
}

rt::Task<void> Catalog::forget()
{
    auto guard = co_await m_lock.lock();
    // With no map the next ladders call fetches whatever the pause says. Maps already handed out
    // stay valid through shared ownership.
    m_map.reset();
}

namespace {

Catalog& process_catalog()
{
    // Never deleted, so no destructor runs at exit while a task may still be using it.
    static auto* catalog = new Catalog(fetch, [] { return Clock::now(); });
    return *catalog;
}

} // namespace

rt::Task<SharedMap> ladders(std::vector<std::string> ids) { co_return co_await process_catalog().ladders(std::move(ids)); }

rt::Task<void> forget() { co_await process_catalog().forget(); }

} // namespace tolk::harness::fx::catalog
