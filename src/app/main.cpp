// The application entry: GTK owns the main thread, the back end's runtime
// runs beside it and hops onto the main thread through the GLib main loop.
// Command-line arguments are ignored.
#include "app/commands.h"
#include "app/startup.h"
#include "command/dispatch.h"
#include "rt/runtime.h"
#include "shell/commands.h"
#include "shell/shell.h"

int main()
{
    tolk::rt::init_process();
    tolk::app::bind_all_commands();
    // Bound here, not in bind_all_commands: the headless driver shares that
    // and must not link GTK.
    tolk::shell::bind_commands(tolk::command::registry());
    return tolk::shell::run({
        .assets = tolk::shell::frontend_assets(),
        .setup = [] { tolk::app::start_background_tasks(); },
    });
}
