#include "shell/quit.h"
#include "command/emit.h"
#include "shell/shell.h"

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
    command::emit_null("quit_requested");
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
