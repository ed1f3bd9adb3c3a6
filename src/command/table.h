#pragma once
#include <string_view>
#include <vector>

namespace tolk::command {

enum class Runs {
    Main, // answered on the main thread before the dispatcher returns
    Task, // one task per call on the runtime's pool
};

struct CommandSpec {
    std::string_view name;
    Runs runs;
    std::vector<std::string_view> keys; // argument keys in reading order; "?" marks optional
};

std::vector<CommandSpec> const& command_table();
CommandSpec const* find_command(std::string_view name); // exact, case-sensitive

} // namespace tolk::command
