#include "shell/quit.h"
#include "command/emit.h"
#include "shell/shell.h"
#include "store/held_log.h"

#include <string>

#include <mutex>

namespace tolk::shell::quit {

namespace {

// Held only for the few steps below, never across waiting.
std::mutex PENDING_QUIT_LOCK;
bool PENDING_QUIT = false;

} // namespace

void request()
{
    std::lock_guard guard(PENDING_QUIT_LOCK);
    if (PENDING_QUIT) {
        request_exit();
        return;
    }
    PENDING_QUIT = true;
    // Lines a full disk kept from a session's log go with the process: the
    // prompt says so (null, as before, when there are none).
    auto unsaved = store::sessions_holding_lines();
    if (unsaved == 0)
        command::emit_null("quit_requested");
    else
        command::emit_json("quit_requested", "{\"unsavedSessions\":" + std::to_string(unsaved) + "}");
}

void dismiss_quit()
{
    std::lock_guard guard(PENDING_QUIT_LOCK);
    PENDING_QUIT = false;
}

bool pending()
{
    std::lock_guard guard(PENDING_QUIT_LOCK);
    return PENDING_QUIT;
}

} // namespace tolk::shell::quit
