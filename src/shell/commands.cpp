/*
 * Registers the shell's commands by name: the two quit answers are plain functions bound through
 * main, while the notification command is a coroutine bound through task.
 */
#include "shell/commands.h"

#include "command/registry.h"
#include "shell/notify.h"
#include "shell/quit.h"
#include "shell/shell.h"

namespace tolk::shell {

namespace {

Result<void> dismiss_quit_command()
{
    quit::dismiss_quit();
    return {};
}

Result<void> confirm_quit_command()
{
    request_exit();
    return {};
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.main<&dismiss_quit_command>("dismiss_quit");
    r.main<&confirm_quit_command>("confirm_quit");
    r.task<&notify_session_command>("notify_session");
}

} // namespace tolk::shell
