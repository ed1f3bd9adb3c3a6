#pragma once
#include <string_view>
#include <vector>

namespace tolk::command {

enum class Runs {
    Main, // answered on the main thread before the dispatcher returns
    Task, // one task per call on the runtime's pool
};

// How a command meets a session whose agent another Tolk process of the
// home runs (that process holds the session's claim). Every row declares
// one, so no command that starts, stops or removes what a session runs on
// comes in without it; the dispatcher applies it to the call's
// `sessionId` before the command runs.
enum class Owner {
    Undeclared, // refused at binding: a row that forgot to say
    Any,        // names no session, reads one, or writes beside its owner (pins, read marks, links)
    Asks,       // refused, naming that process, while another runs the session; holds nothing
    Claims,     // holds the session's claim from arrival to answer: refused while another
                // process runs the session, and none starts it there meanwhile
    ClaimsToArchive, // Claims when its `archived` is true; pins and the rest are Any
};

struct CommandSpec {
    std::string_view name;
    Runs runs;
    Owner owner;
    std::vector<std::string_view> keys; // argument keys in reading order; "?" marks optional
};

std::vector<CommandSpec> const& command_table();
CommandSpec const* find_command(std::string_view name); // exact, case-sensitive

} // namespace tolk::command
