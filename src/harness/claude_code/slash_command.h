#pragma once
// One slash command offered to the composer; every harness lists these.
// Apart from the probe (commands.h) so the line parser reads the lists
// claude pushes without the runtime.
#include "json/codec.h"

#include <string>
#include <vector>

namespace tolk::harness::claude_code::commands {

struct SlashCommand {
    std::string name;
    std::string description;
    std::string argumentHint;
    std::vector<std::string> aliases;
    bool operator==(SlashCommand const&) const = default;
};

} // namespace tolk::harness::claude_code::commands

namespace tolk::json {

template<>
inline constexpr auto RECORD<harness::claude_code::commands::SlashCommand> = record("SlashCommand",
    required("name", &harness::claude_code::commands::SlashCommand::name),
    defaulted("description", &harness::claude_code::commands::SlashCommand::description),
    defaulted("argumentHint", &harness::claude_code::commands::SlashCommand::argumentHint),
    defaulted("aliases", &harness::claude_code::commands::SlashCommand::aliases));

} // namespace tolk::json
