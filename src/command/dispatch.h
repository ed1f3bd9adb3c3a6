#pragma once
// The one handler of front-end commands: looks a call up in the command
// table, reads its arguments and runs it on the main thread or as a task.
#include "command/table.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// Who owns a session, as the dispatcher asks it for a command's Owner
// (the session layer binds it, from store/owner.h). `claim` hands back a
// hold of the session's claim, kept until the call has its answer, or the
// refusal's text; `ask` the refusal's text while another process runs the
// session, else nothing. Both run on the main thread as the call arrives.
struct OwnerCheck {
    std::function<std::variant<std::shared_ptr<void>, std::string>(std::string const& session_id)> claim;
    std::function<std::optional<std::string>(std::string const& session_id)> ask;
};
void set_owner_check(OwnerCheck check);

// The shell's text for a name that is no command; a long name is shortened.
std::string not_found_text(std::string_view name);

} // namespace tolk::command
