/*
 * Asks Codex for its model list page by page and merges it with the built-in catalog into a ranked
 * list of Model entries. list goes through CACHE to probe_models, which gathers rows and hands
 * them to fold; fold converts each with row_to_model, orders them and marks which are secondary. A
 * failed probe ends in the built-in catalog instead of an error. pick_default, find, resolve and
 * id_for_arg then work on the list the caller passes in and touch no shared state.
 */
#include "harness/codex/models.h"

#include "json/codec.h"
#include "json/nlohmann.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace cm = tolk::harness::codex::models;

namespace tolk::json {

// An explicit specialization must be declared before anything instantiates RECORD for its type, so
// these three stay above read_page.
template<>
inline constexpr auto RECORD<cm::Rung> = record("Rung", required("reasoningEffort", &cm::Rung::reasoningEffort));

// Only id is required. row_to_model copes with the rest being empty, for example by using id when
// displayName is.
template<>
inline constexpr auto RECORD<cm::Row> = record("Row",
    required("id", &cm::Row::id),
    defaulted("displayName", &cm::Row::displayName),
    defaulted("hidden", &cm::Row::hidden),
    defaulted("supportedReasoningEfforts", &cm::Row::supportedReasoningEfforts),
    defaulted("inputModalities", &cm::Row::inputModalities),
    defaulted("additionalSpeedTiers", &cm::Row::additionalSpeedTiers),
    defaulted("serviceTiers", &cm::Row::serviceTiers));

template<>
inline constexpr auto RECORD<cm::ModelList> = record("ModelList",
    defaulted("data", &cm::ModelList::data),
    optional("nextCursor", &cm::ModelList::nextCursor));

} // namespace tolk::json

namespace tolk::harness::codex::models {

// Outside the anonymous namespace, so it has external linkage, unlike the helpers below.
ProbeCache<std::vector<Model>> CACHE { ProbeCache<std::vector<Model>>::FOREVER };

namespace {

using events::models::codex_models;
using events::models::every_codex_model;

bool holds(std::vector<std::string> const& list, std::string_view word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::optional<Model> entry_with_arg(std::string const& arg)
{
    for (auto& m : every_codex_model())
        if (m.arg == arg)
            return m;
    return std::nullopt;
}

template<class List>
std::optional<std::size_t> position_of(List const& list, ModelId const& id)
{
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == id)
            return i;
    return std::nullopt;
}

} // namespace

// Goes through text: the parsed value is dumped and decoded again as a ModelList. Nullopt means
// the page did not fit that shape.
std::optional<ModelList> read_page(json::Json const& result)
{
    auto page = json::decode<ModelList>(result.dump());
    if (!page)
        return std::nullopt;
    return std::move(*page);
}

// Keeps the order Codex gave; a rung whose word effort::from_arg does not know is dropped, not
// treated as an error.
std::vector<Effort> ladder(Row const& row)
{
    std::vector<Effort> out;
    for (auto const& rung : row.supportedReasoningEfforts)
        if (auto e = effort::from_arg(rung.reasoningEffort))
            out.push_back(*e);
    return out;
}

Model row_to_model(Row const& row)
{
    // The row's id is matched against arg, not against the catalog's id, so m.id can differ from
    // the word Codex uses. That word is kept in m.arg.
    auto entry = entry_with_arg(row.id);
    Model m;
    m.id = entry ? entry->id : ModelId(row.id);
    if (entry && !entry->label.empty())
        m.label = entry->label;
    else
        m.label = row.displayName.empty() ? row.id : row.displayName;
    // Efforts come from the row even for a catalog model. The default is Medium if offered, else
    // the first rung; with no readable rung defaultEffort is left untouched.
    m.efforts = ladder(row);
    if (std::find(m.efforts.begin(), m.efforts.end(), Effort::Medium) != m.efforts.end())
        m.defaultEffort = Effort::Medium;
    else if (!m.efforts.empty())
        m.defaultEffort = m.efforts.front();
    m.arg = row.id;
    // A row that names no modalities counts as accepting images; only a non-empty list without
    // "image" turns them off.
    m.acceptsImages = row.inputModalities.empty() || holds(row.inputModalities, "image");
    m.supportsFast = holds(row.additionalSpeedTiers, "fast")
        || std::any_of(row.serviceTiers.begin(), row.serviceTiers.end(), [](json::Json const& tier) {
               auto const& t = tier.get();
               // A tier that is not an object yields end(), and the return tests is_object()
               // first, so the iterator is never dereferenced then.
               auto id = t.is_object() ? t.find("id") : t.end();
               return t.is_object() && id != t.end() && id->is_string() && id->get<std::string>() == "priority";
           });
    return m;
}

std::vector<Model> fold(std::vector<Row> rows)
{
    auto catalog = codex_models();
    auto extended = every_codex_model();
    auto default_id = events::models::default_model_for(HarnessKind::Codex);
    // Ranks: the default and the catalog's primaries in catalog order, then
    // models this build does not know in listed order, then the catalog's
    // secondaries, then older models. A Codex that lists many newer models
    // once pushed the recommended ones out of the picker's first view.
    auto const known = static_cast<std::int64_t>(catalog.size());
    std::vector<std::pair<std::int64_t, Model>> ranked;
    for (auto const& row : rows) {
        if (row.hidden || row.id.empty())
            continue;
        auto m = row_to_model(row);
        // Unknown models keep this rank. With a catalog of 5, a primary at position 1 ranks 1, an
        // unknown model 5, and a secondary at position 3 ranks 5 + 1 + 3 = 9.
        std::int64_t rank = known;
        if (auto at = position_of(catalog, m.id)) {
            auto position = static_cast<std::int64_t>(*at);
            bool primary = !catalog[*at].secondary || (default_id && m.id == *default_id);
            rank = primary ? position : known + 1 + position;
        } else if (position_of(extended, m.id)) {
            rank = std::numeric_limits<std::int64_t>::max();
        }
        ranked.emplace_back(rank, std::move(m));
    }
    // Must be stable: all unknown models share one rank, as do all older ones, and only their
    // listed order separates them.
    std::stable_sort(ranked.begin(), ranked.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    // At most three primary models: the picker shows them first.
    constexpr int PRIMARY_MODELS = 3;
    int primary = 0;
    std::vector<Model> out;
    for (auto& [rank, m] : ranked) {
        bool in_catalog_primaries = rank < known;
        // The limit holds back only unknown models; catalog primaries stay primary whatever the
        // count. With two of those listed and three unknown models, the first unknown becomes the
        // third primary and the other two are secondary.
        bool secondary = primary >= PRIMARY_MODELS && !in_catalog_primaries;
        if (rank > known)
            secondary = true;
        m.secondary = secondary;
        if (!secondary)
            ++primary;
        out.push_back(std::move(m));
    }
    return out;
}

ModelId pick_default(std::vector<Model> const& models)
{
    // Candidates in order of preference; the first one present in models wins. Otherwise the first
    // listed model is taken, or an empty id when the list is empty.
    std::vector<ModelId> candidates;
    if (auto d = events::models::default_model_for(HarnessKind::Codex))
        candidates.push_back(*d);
    for (auto const& m : codex_models())
        if (!m.secondary)
            candidates.push_back(m.id);
    for (auto const& c : candidates)
        if (position_of(models, c))
            return c;
    return models.empty() ? ModelId() : models.front().id;
}

std::optional<Model> find(ModelId const& id, std::vector<Model> const& models)
{
    if (id.empty())
        return std::nullopt;
    if (auto at = position_of(models, id))
        return models[*at];
    return std::nullopt;
}

std::optional<Model> resolve(ModelId const& requested, std::vector<Model> const& models)
{
    if (requested.empty())
        return std::nullopt;
    if (auto listed = find(requested, models))
        return listed;
    // A known Codex model resolves even when the list lacks it, using its built-in entry.
    auto extended = every_codex_model();
    if (auto at = position_of(extended, requested))
        return extended[*at];
    // An id that find_model knows but neither Codex list holds is refused, not turned into a
    // made-up entry.
    if (events::models::find_model(requested))
        return std::nullopt;
    // An id nobody knows is passed on as typed, serving as id, label and arg, with no efforts
    // filled in.
    Model made;
    made.id = requested;
    made.label = requested.text;
    made.arg = requested.text;
    made.acceptsImages = true;
    made.secondary = true;
    return made;
}

// The given list is searched first, so its id wins over a built-in entry with the same arg.
std::optional<ModelId> id_for_arg(std::string_view word, std::vector<Model> const& models)
{
    for (auto const& m : models)
        if (m.arg == word)
            return m.id;
    for (auto const& m : every_codex_model())
        if (m.arg == word)
            return m.id;
    return std::nullopt;
}

namespace {

rt::Task<Result<std::vector<Model>>> probe_models(AskPage ask)
{
    std::vector<Row> rows;
    std::optional<json::Json> cursor;
    // MAX_PAGES bounds the loop even if Codex keeps returning a cursor.
    for (int page = 0; page < MAX_PAGES; ++page) {
        nlohmann::json params = { { "includeHidden", false } };
        if (cursor)
            params["cursor"] = cursor->get();
        auto answer = co_await ask(json::Json(std::move(params)));
        // A failed request discards the rows of earlier pages, while an unreadable page below
        // merely ends the loop and keeps them.
        if (!answer)
            co_return std::move(answer).error();
        auto read = read_page(*answer);
        if (!read)
            break;
        for (auto& row : read->data)
            rows.push_back(std::move(row));
        if (!read->nextCursor)
            break;
        cursor = std::move(read->nextCursor);
    }
    auto models = fold(std::move(rows));
    // An empty list counts as a failure, which makes list fall back to the catalog.
    if (models.empty())
        co_return Fail("codex listed no models this build could read");
    co_return models;
}

} // namespace

rt::Task<std::vector<Model>> list(AskPage ask)
{
    // Named, not a temporary of the co_await (g++ 12 may destroy one twice).
    auto probe = [ask] { return probe_models(ask); };
    // The key is the same on every call, whichever ask is passed.
    auto probing = CACHE.get_or_probe("", std::move(probe));
    auto listed = co_await std::move(probing);
    // Callers never see the error: it goes to stderr and they get the built-in catalog, without
    // fold's ranking.
    if (!listed) {
        std::fprintf(stderr, "[codex models] %s\n", listed.error().chain().c_str());
        co_return codex_models();
    }
    co_return std::move(*listed);
}

} // namespace tolk::harness::codex::models
