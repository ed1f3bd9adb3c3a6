/*
 * Builds the fixed Claude Code and Codex model lists and answers lookups on them. Each call makes
 * a fresh list, so callers may change it or move models out. Claude Code and Codex accept only
 * models from their own list, while Pi, fx and Grok accept names that are not built-in ids.
 * Command-line words are turned into ids first and then pass the same check as ids do.
 */
#include "events/models.h"

#include "events/agent_traits.h"

#include <array>
#include <cstdio>

namespace tolk {

namespace {

// The order must match the Effort enum, because both conversions go by position: "high" sits at
// index 2, the value of Effort::High. A level added to one needs the same place in the other.
constexpr std::array<std::string_view, 8> EFFORT_NAMES = { "low", "medium", "high", "xhigh", "max", "ultra", "off",
    "minimal" };

using enum Effort;

// Model::make leaves both flags false, so they are set afterwards.
Model built_in(char const* id, char const* arg, char const* label, std::vector<Effort> efforts,
    std::optional<Effort> default_effort, bool secondary, bool fast)
{
    auto m = Model::make(id, arg, label, std::move(efforts), default_effort);
    m.secondary = secondary;
    m.supportsFast = fast;
    return m;
}

bool any_has_id(std::vector<Model> const& list, ModelId const& id)
{
    for (auto const& m : list) {
        if (m.id == id)
            return true;
    }
    return false;
}

} // namespace

std::optional<Effort> effort::from_arg(std::string_view word)
{
    for (std::size_t i = 0; i < EFFORT_NAMES.size(); ++i) {
        if (EFFORT_NAMES[i] == word)
            return static_cast<Effort>(i);
    }
    return std::nullopt;
}

// The value indexes the table directly, so it must be one of the declared levels.
std::string_view effort::name(Effort e) { return EFFORT_NAMES[static_cast<std::size_t>(e)]; }

Model Model::make(std::string id, std::string arg, std::string label, std::vector<Effort> efforts,
    std::optional<Effort> default_effort)
{
    // Sets what most callers want: images accepted, no provider, neither flag set. Callers change
    // the fields afterwards, as the fx listing does with the provider.
    return Model {
        .id = ModelId(std::move(id)),
        .label = std::move(label),
        .efforts = std::move(efforts),
        .defaultEffort = default_effort,
        .arg = std::move(arg),
        .provider = "",
        .acceptsImages = true,
        .secondary = false,
        .supportsFast = false,
    };
}

// Id and argument are the same word for each of these. Haiku has no effort levels and therefore no
// default one.
std::vector<Model> events::models::claude_models()
{
    std::vector<Effort> const five = { Low, Medium, High, Xhigh, Max };
    return {
        built_in("fable", "fable", "Fable 5.1", five, High, false, false),
        built_in("opus", "opus", "Opus 5.5", five, High, false, true),
        built_in("claude-fable-5", "claude-fable-5", "Fable 5", five, High, true, false),
        built_in("claude-opus-5", "claude-opus-5", "Opus 5", five, High, true, true),
        built_in("sonnet", "sonnet", "Sonnet 5", five, High, true, false),
        built_in("haiku", "haiku", "Haiku 4.5", {}, std::nullopt, true, false),
    };
}

// Ids and arguments can differ here: the id "gpt56_sol" belongs to the argument "gpt-5.6-sol".
// Compare each with its own kind. The two Luna models stop at Max, the others go on to Ultra.
std::vector<Model> events::models::codex_models()
{
    std::vector<Effort> const six = { Low, Medium, High, Xhigh, Max, Ultra };
    std::vector<Effort> const five = { Low, Medium, High, Xhigh, Max };
    return {
        built_in("gpt6_astra", "gpt-6-astra", "6 Astra", six, Medium, false, true),
        built_in("gpt-6-sol", "gpt-6-sol", "6 Sol", six, Medium, false, true),
        built_in("gpt56_sol", "gpt-5.6-sol", "5.6 Sol", six, Medium, false, true),
        built_in("gpt-6-luna", "gpt-6-luna", "6 Luna", five, Medium, true, true),
        built_in("gpt56_terra", "gpt-5.6-terra", "5.6 Terra", six, Medium, true, true),
        built_in("gpt56_luna", "gpt-5.6-luna", "5.6 Luna", five, Medium, true, true),
    };
}

// The older models still resolve and run on Codex, but unknown_model_message does not suggest
// them, since it uses the shorter list.
std::vector<Model> events::models::every_codex_model()
{
    auto list = codex_models();
    std::vector<Effort> const four = { Low, Medium, High, Xhigh };
    list.push_back(Model::make("gpt55", "gpt-5.5", "GPT-5.5", four, Medium));
    list.push_back(Model::make("gpt54", "gpt-5.4", "GPT-5.4", four, Medium));
    list.push_back(Model::make("gpt54_mini", "gpt-5.4-mini", "GPT-5.4-Mini", four, Medium));
    return list;
}

// These are ids, not arguments. The first two must stay in the built-in lists, or runs_on would
// refuse the default.
std::optional<ModelId> events::models::default_model_for(Harness harness)
{
    switch (harness.kind()) {
    case HarnessKind::ClaudeCode:
        return ModelId("opus");
    case HarnessKind::Codex:
        return ModelId("gpt-6-sol");
    case HarnessKind::Grok:
        return ModelId("grok-4.7");
    case HarnessKind::Pi:
    case HarnessKind::Fx:
    case HarnessKind::Unrecognized:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Model> events::models::find_model(ModelId const& id)
{
    if (id.empty())
        return std::nullopt;
    // Loops over the functions, not their results, so the Codex list is built only when the Claude
    // Code list has no match.
    for (auto* list : { claude_models, every_codex_model }) {
        for (auto& m : list()) {
            if (m.id == id)
                return std::move(m);
        }
    }
    return std::nullopt;
}

bool events::models::runs_on(ModelId const& id, Harness harness)
{
    if (id.empty())
        return false;
    switch (harness.kind()) {
    case HarnessKind::ClaudeCode:
        return any_has_id(claude_models(), id);
    case HarnessKind::Codex:
        return any_has_id(every_codex_model(), id);
    case HarnessKind::Pi:
    case HarnessKind::Fx:
    // For Grok, "opus" is refused because find_model knows it, while "grok-4.7" is accepted
    // without checking that such a model exists.
    case HarnessKind::Grok:
        // These agents take any model name but the built-in ones.
        return !find_model(id);
    case HarnessKind::Unrecognized:
        return false;
    }
    return false;
}

std::optional<ModelId> events::models::id_for_arg(std::string_view word, Harness harness)
{
    if (word.empty())
        return std::nullopt;
    std::optional<ModelId> id;
    switch (harness.kind()) {
    case HarnessKind::Pi:
    case HarnessKind::Fx:
    case HarnessKind::Grok:
        // The word "unknown" becomes the empty id here, which runs_on refuses below.
        id = ModelId(std::string(word));
        break;
    case HarnessKind::ClaudeCode:
    case HarnessKind::Codex:
    case HarnessKind::Unrecognized:
        // Both lists are searched whatever the harness; the runs_on check at the end drops a match
        // from the wrong one. "opus" for Codex is found here and then refused, while "gpt-5.6-sol"
        // gives the id "gpt56_sol".
        for (auto* list : { claude_models, every_codex_model }) {
            for (auto& m : list()) {
                if (m.arg == word) {
                    id = std::move(m.id);
                    break;
                }
            }
            // The break above leaves only the inner loop; this one ends the search.
            if (id)
                break;
        }
        break;
    }
    if (!id || !runs_on(*id, harness))
        return std::nullopt;
    return id;
}

std::string events::models::unknown_model_message(std::string_view word, Harness harness)
{
    // Stays empty for harnesses without a built-in list, which selects the other ending of the
    // message.
    std::vector<Model> list;
    if (harness.kind() == HarnessKind::ClaudeCode)
        list = claude_models();
    else if (harness.kind() == HarnessKind::Codex)
        list = codex_models();

    std::string out = "unknown model \"";
    for (std::size_t i = 0; i < word.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and wrongly pass the test for
        // control characters below.
        unsigned char c = static_cast<unsigned char>(word[i]);
        // Each continue moves on to the next byte of the word, past the checks after the switch.
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (c == 0xc2 && i + 1 < word.size() && static_cast<unsigned char>(word[i + 1]) >= 0x80
            && static_cast<unsigned char>(word[i + 1]) <= 0x9f) {
            // U+0080..U+009F, the other control characters.
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(word[i + 1]));
            out += buf;
            ++i;
        } else {
            // Other bytes pass unchanged, so the rest of UTF-8 text stays readable.
            out += static_cast<char>(c);
        }
    }
    // "try " with nothing after it reads as a cut-off message.
    if (list.empty())
        return out + "\" \u2014 " + std::string(label(harness)) + " offers no models here";
    out += "\" \u2014 try ";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ", ";
        // Lists the argument, the word a user can type, not the label or the id.
        out += list[i].arg;
    }
    return out;
}

} // namespace tolk
