#pragma once
// fx's slash commands: the skills on disk (a folder holding SKILL.md, whose
// front matter has the description), in fx's own folders and those of the
// other agent tools, in the project first and then the home directory.
// fx itself is never asked.
//
//   auto commands = fx::commands::walk(cwd);   // [{"name":"deploy","description":"Ships it."}]
#include "harness/claude_code/commands.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::fx::commands {

using SlashCommand = harness::claude_code::commands::SlashCommand;

// A skill's description sits at its head; a large skill file costs no more.
constexpr std::size_t SKILL_HEAD_BYTES = 4096;

// Every skill of the project's and the home directory's skill folders; the
// first folder to name a skill wins. `home` empty: the project's alone.
std::vector<SlashCommand> walk(std::filesystem::path const& project, std::filesystem::path const& home);
// One folder's skills, by name. A symbolic link counts only when it
// resolves inside one of `roots`.
std::vector<SlashCommand> skills_in(std::filesystem::path const& folder, std::vector<std::filesystem::path> const& roots);
// The "description:" of a SKILL.md head's front matter, or the empty text.
std::string front_matter_description(std::string_view text);

} // namespace tolk::harness::fx::commands
