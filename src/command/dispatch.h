#pragma once
// The one handler of front-end commands: looks a call up in the command
// table, reads its arguments and runs it on the main thread or as a task.
#include "command/table.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::command {

struct CallArgs;
struct Reply;
class Registry;

// The application's registry; each subsystem binds its commands into it.
Registry& registry();

// Called on the main thread. Returns false, without calling `respond` and
// leaving `call` alone, when no command has that exact name (`name` may point
// into `call`'s document). `respond` is called exactly once: before return
// for main-thread commands, later from a pool thread for tasks.
bool dispatch(std::string_view name, CallArgs&& call, std::function<void(Reply)> respond);

// The shell's text for a name that is no command; a long name is shortened.
std::string not_found_text(std::string_view name);

} // namespace tolk::command
