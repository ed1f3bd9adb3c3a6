#pragma once
// Codex skills: the answer to "skills/list", the enabled skills of a
// directory (cached for the run), and the skill input item a prompt that
// starts with "/<skill>" becomes.
//
//   auto skills = codex::commands::read_rows(result);      // never fails
//   auto input = codex::commands::turn_input(prompt, skills); // [skill item, text item]
#include "events/probe_cache.h"
#include "json/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::codex::commands {

struct Skill {
    std::string name;
    std::string description;
    std::string path;
    bool enabled = true;
    friend bool operator==(Skill const&, Skill const&) = default;
};

// By working directory; read once per run.
extern ProbeCache<std::vector<Skill>> CACHE;

// The enabled skills, every group's in order; an unreadable answer gives none.
std::vector<Skill> read_rows(json::Json const& result);

// The skill a prompt names: the first word after its leading "/"; none
// when the prompt does not start with "/" or has no word after it.
std::optional<std::string> asked_skill(std::string_view prompt);
// The prompt after its command word, trimmed; empty when nothing follows.
std::string without_command(std::string_view prompt);
// The turn input: the skill item and the rest when the prompt names an
// enabled skill in `skills`, else one text item with the whole prompt.
json::Json turn_input(std::string const& prompt, std::vector<Skill> const* skills);

} // namespace tolk::harness::codex::commands
