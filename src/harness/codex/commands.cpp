/*
 * Reads the skills Codex lists and turns a prompt that opens with a slash word into the input
 * items of a turn. The records tell the JSON decoder which fields a row must have and which have
 * defaults; decoded groups are flattened into one list of enabled skills. When a turn is built,
 * the prompt's first word is looked up in that list by exact name, and the text after it becomes
 * an item of its own.
 */
#include "harness/codex/commands.h"

#include "base/utf8.h"
#include "json/codec.h"
#include "json/nlohmann.h"

namespace cc = tolk::harness::codex::commands;

namespace tolk::json {

namespace {
struct SkillsScope {
    std::vector<cc::Skill> skills;
};
struct SkillsList {
    std::vector<SkillsScope> data;
};
} // namespace

template<>
inline constexpr auto RECORD<cc::Skill> = record("Skill",
    required("name", &cc::Skill::name),
    defaulted("description", &cc::Skill::description),
    required("path", &cc::Skill::path),
    defaulted("enabled", &cc::Skill::enabled, true));

template<>
inline constexpr auto RECORD<SkillsScope> = record("SkillsScope", defaulted("skills", &SkillsScope::skills));

template<>
inline constexpr auto RECORD<SkillsList> = record("SkillsList", defaulted("data", &SkillsList::data));

} // namespace tolk::json

namespace tolk::harness::codex::commands {

ProbeCache<std::vector<Skill>> CACHE { ProbeCache<std::vector<Skill>>::FOREVER };

std::vector<Skill> read_rows(json::Json const& result)
{
    auto list = json::decode<json::SkillsList>(result.dump());
    std::vector<Skill> out;
    if (!list)
        return out;
    for (auto& scope : list->data)
        for (auto& skill : scope.skills)
            if (skill.enabled)
                out.push_back(std::move(skill));
    return out;
}

std::optional<std::string> asked_skill(std::string_view prompt)
{
    if (prompt.empty() || prompt.front() != '/')
        return std::nullopt;
    // White space between the slash and the word is skipped by its width in bytes, so a multi-byte
    // space is passed whole. "/review src" and "/ review src" both give "review"; "/" alone gives
    // none.
    std::size_t at = 1;
    while (at < prompt.size()) {
        auto space = white_space_at(prompt, at);
        if (!space)
            break;
        at += space;
    }
    std::size_t end = at;
    while (end < prompt.size() && !white_space_at(prompt, end))
        ++end;
    if (end == at)
        return std::nullopt;
    return std::string(prompt.substr(at, end - at));
}

std::string without_command(std::string_view prompt)
{
    // Skips the leading slashes, then the word up to the first white space: "/review  src/a.cpp"
    // leaves "src/a.cpp", and "/review" leaves nothing.
    std::size_t at = 0;
    while (at < prompt.size() && prompt[at] == '/')
        ++at;
    while (at < prompt.size() && !white_space_at(prompt, at))
        ++at;
    if (at >= prompt.size())
        return {};
    return std::string(trim_white_space(prompt.substr(at)));
}

json::Json turn_input(std::string const& prompt, std::vector<Skill> const* skills)
{
    auto text_item = [](std::string text) { return nlohmann::json { { "type", "text" }, { "text", std::move(text) } }; };
    auto word = asked_skill(prompt);
    // Without a list, or with a word that matches no skill in it, the prompt goes out whole as
    // text, slash included.
    if (word && skills) {
        for (auto const& skill : *skills) {
            if (skill.name != *word)
                continue;
            auto input = nlohmann::json::array();
            input.push_back({ { "type", "skill" }, { "name", skill.name }, { "path", skill.path } });
            if (auto rest = without_command(prompt); !rest.empty())
                input.push_back(text_item(std::move(rest)));
            return json::Json(std::move(input));
        }
    }
    return json::Json(nlohmann::json::array({ text_item(prompt) }));
}

} // namespace tolk::harness::codex::commands
