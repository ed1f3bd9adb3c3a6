#pragma once
// The model catalog: the built-in Claude Code and Codex models, effort
// levels, the default model of each harness, and which harness runs a model.
// Plain data and pure functions: safe from any task.
#include "events/harness.h"
#include "json/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk {

// A model identifier. Made from text, "unknown" becomes the empty id, which
// means no model and matches nothing.
struct ModelId {
    std::string text;

    ModelId() = default;
    explicit ModelId(std::string t) : text(t == "unknown" ? std::string() : std::move(t)) {}
    bool empty() const { return text.empty(); }
    friend bool operator==(ModelId const&, ModelId const&) = default;
};

// Ascending from Low: the built-in lists give a model's levels in this
// order. pi's two levels below low come last, so the others keep their
// numbers.
enum class Effort : std::uint8_t { Low, Medium, High, Xhigh, Max, Ultra, Off, Minimal };

namespace effort {
// Exact, byte for byte: "High", " high" and "" give none.
std::optional<Effort> from_arg(std::string_view word);
std::string_view name(Effort e);
}

struct Model {
    ModelId id;
    std::string label;
    std::vector<Effort> efforts;
    std::optional<Effort> defaultEffort;
    std::string arg; // the word the agent program takes and a CLI user types
    std::string provider;
    bool acceptsImages = true;
    bool secondary = false;
    bool supportsFast = false;

    static Model make(std::string id, std::string arg, std::string label, std::vector<Effort> efforts,
        std::optional<Effort> default_effort);
};

namespace events::models {

std::vector<Model> claude_models();
std::vector<Model> codex_models();
// codex_models followed by three older Codex models.
std::vector<Model> every_codex_model();

std::optional<ModelId> default_model_for(Harness harness);
// The built-in model with this id (Claude Code list first, then every Codex model).
std::optional<Model> find_model(ModelId const& id);
bool runs_on(ModelId const& id, Harness harness);
// The model a command-line word names for `harness`: Claude Code and Codex
// match the model's arg; Pi, fx and Grok take the word itself.
std::optional<ModelId> id_for_arg(std::string_view word, Harness harness);

// "unknown model \"<word>\" — try <args of the harness's built-in list>".
std::string unknown_model_message(std::string_view word, Harness harness);

} // namespace events::models

} // namespace tolk

namespace tolk::json {

// A JSON string; "unknown" reads as the empty id.
template<>
struct Codec<ModelId> {
    static bool decode(Value const& v, ModelId& out, Decoder& d)
    {
        std::string text;
        if (!read(v, text, d))
            return false;
        out = ModelId(std::move(text));
        return true;
    }
    static void encode(Writer& w, ModelId const& id) { w.string(id.text); }
};

template<>
inline constexpr auto ENUM<Effort> = enumeration<Effort>("Effort", {
    { Effort::Low, "low" },
    { Effort::Medium, "medium" },
    { Effort::High, "high" },
    { Effort::Xhigh, "xhigh" },
    { Effort::Max, "max" },
    { Effort::Ultra, "ultra" },
    { Effort::Off, "off" },
    { Effort::Minimal, "minimal" },
});

// Only ever written (to the front end); all nine keys, always.
template<>
inline constexpr auto RECORD<Model> = record("Model",
    required("id", &Model::id),
    required("label", &Model::label),
    required("efforts", &Model::efforts),
    optional("defaultEffort", &Model::defaultEffort),
    required("arg", &Model::arg),
    required("provider", &Model::provider),
    required("acceptsImages", &Model::acceptsImages),
    required("secondary", &Model::secondary),
    required("supportsFast", &Model::supportsFast));

} // namespace tolk::json
