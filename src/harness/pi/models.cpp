/*
 * Turns the JSON that pi answers with into the application's Model, Effort and PiCommand records.
 * Model rows and level lists are picked apart by hand, with presence and type checked before each
 * read, while commands go through record tables and the codec. row_to_model takes its efforts from
 * the caller: row_efforts can derive them from the same row, and efforts_of reads them from an
 * answer when it cannot. by_provider then groups finished models by the provider that row_to_model
 * set. No state is kept between calls.
 */
#include "harness/pi/models.h"

#include "json/codec.h"
#include "json/nlohmann.h"

namespace tolk::harness::pi::models {

namespace {

struct CommandRow {
    std::string name;
    std::optional<std::string> description;
    // Kept as raw JSON so that a source of the wrong type costs only the source: 3 here becomes an
    // empty string in read_commands, and the command stays.
    json::Json source; // "extension", "prompt" or "skill"; read as written
};
struct CommandsData {
    std::vector<CommandRow> commands;
};

} // namespace

} // namespace tolk::harness::pi::models

namespace tolk::json {
namespace pmo = harness::pi::models;
// Specializations belong in the template's own namespace, and they must come before the decode in
// read_commands that uses them.
template<>
inline constexpr auto RECORD<pmo::CommandRow> = record("PiCommand",
    required("name", &pmo::CommandRow::name), optional("description", &pmo::CommandRow::description),
    defaulted("source", &pmo::CommandRow::source));
template<>
inline constexpr auto RECORD<pmo::CommandsData> = record("CommandsData", defaulted("commands", &pmo::CommandsData::commands));
} // namespace tolk::json

namespace tolk::harness::pi::models {

Result<std::pair<std::string, std::string>> row_key(json::Json const& row)
{
    auto const& r = row.get();
    // contains() has to come first: operator[] on a const nlohmann object is undefined for a
    // missing key.
    if (!r.is_object() || !r.contains("id") || !r["id"].is_string())
        return Fail("row has no id");
    if (!r.contains("provider") || !r["provider"].is_string())
        return Fail("row has no provider");
    return std::pair { r["provider"].get<std::string>(), r["id"].get<std::string>() };
}

std::vector<Effort> efforts_of(json::Json const& data)
{
    std::vector<Effort> out;
    auto const& d = data.get();
    if (!d.is_object() || !d.contains("levels") || !d["levels"].is_array())
        return out;
    for (auto const& level : d["levels"])
        if (level.is_string())
            if (auto e = effort::from_arg(level.get<std::string>()))
                out.push_back(*e);
    return out;
}

std::optional<std::vector<Effort>> row_efforts(json::Json const& row)
{
    auto const& r = row.get();
    if (!r.is_object() || !r.contains("reasoning") || !r["reasoning"].is_boolean())
        return std::nullopt;
    std::vector<Effort> out;
    // pi offers only "off" for a model without reasoning: nothing to choose.
    if (!r["reasoning"].get<bool>())
        return out;
    nlohmann::json const* map = r.contains("thinkingLevelMap") && r["thinkingLevelMap"].is_object()
        ? &r["thinkingLevelMap"]
        : nullptr;
    constexpr std::pair<std::string_view, Effort> LEVELS[] = { { "off", Effort::Off }, { "minimal", Effort::Minimal },
        { "low", Effort::Low }, { "medium", Effort::Medium }, { "high", Effort::High }, { "xhigh", Effort::Xhigh } };
    for (auto const& [word, effort] : LEVELS) {
        // Without a map this iterator is a mere placeholder; `named` tests `map` first, so it is
        // never compared.
        auto mapped = map ? map->find(std::string(word)) : nlohmann::json::const_iterator {};
        bool named = map && mapped != map->end();
        if (named && mapped->is_null())
            continue;
        // With { "minimal": null, "xhigh": "max" } the result is off, low, medium, high, xhigh;
        // with no map it is off to high.
        if (effort == Effort::Xhigh && !named)
            continue;
        out.push_back(effort);
    }
    return out;
}

std::optional<Model> row_to_model(json::Json const& row, std::vector<Effort> efforts)
{
    auto key = row_key(row);
    if (!key)
        return std::nullopt;
    auto const& [provider, id] = *key;
    auto const& r = row.get();
    std::string label = r.contains("name") && r["name"].is_string() ? r["name"].get<std::string>() : id;
    auto model = Model::make(provider + "/" + id, id, std::move(label), std::move(efforts), std::nullopt);
    model.provider = provider;
    // A row without an "input" array counts as taking images; once the array is there, even empty,
    // it must list "image".
    model.acceptsImages = true;
    if (r.contains("input") && r["input"].is_array()) {
        model.acceptsImages = false;
        for (auto const& kind : r["input"])
            if (kind.is_string() && kind.get<std::string>() == "image")
                model.acceptsImages = true;
    }
    model.secondary = false;
    model.supportsFast = false;
    return model;
}

std::vector<std::pair<std::string, std::vector<Model>>> by_provider(std::vector<Model> const& models)
{
    std::vector<std::pair<std::string, std::vector<Model>>> groups;
    for (auto const& m : models) {
        // A linear search keeps first-appearance order: providers b, a, b give group b with two
        // models, then a with one.
        auto it = std::find_if(groups.begin(), groups.end(), [&](auto const& g) { return g.first == m.provider; });
        if (it == groups.end()) {
            groups.emplace_back(m.provider, std::vector<Model> {});
            // emplace_back may reallocate and invalidates the end iterator, so `it` is taken
            // afresh.
            it = std::prev(groups.end());
        }
        it->second.push_back(m);
    }
    return groups;
}

std::vector<PiCommand> read_commands(json::Json const& data)
{
    std::vector<PiCommand> out;
    auto read = json::decode<CommandsData>(data.dump());
    if (!read)
        return out;
    for (auto& row : read->commands)
        out.push_back({ .name = std::move(row.name), .description = row.description.value_or(""),
            .source = row.source.get().is_string() ? row.source.get().get<std::string>() : std::string() });
    return out;
}

} // namespace tolk::harness::pi::models
