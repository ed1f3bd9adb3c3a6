// The application entry: GTK owns the main thread, the back end's runtime
// runs beside it and hops onto the main thread through the GLib main loop.
// Command-line arguments are ignored. A second start on the same home shows
// the running window and ends.
#include "app/commands.h"
#include "base/marks.h"
#include "analytics/analytics.h"
#include "app/startup.h"
#include "browser/webkit_host.h"
#include "command/dispatch.h"
#include "rt/runtime.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "shell/page_preload.h"
#include "shell/rendering.h"
#include "shell/window.h"
#include "transcription/audio.h"
#include "update/updater.h"

#include <cstdio>
#include <cstdlib>

int main()
{
    tolk::base::startup_mark("main");
    // First: it may set variables for GTK, and no thread may read the
    // environment while it changes.
    tolk::shell::prepare_rendering();
    tolk::shell::prepare_page_preload();
    tolk::analytics::install_failure_hook();
    tolk::rt::init_process();
    auto instance = tolk::shell::claim_instance();
    if (!instance)
        std::fprintf(stderr, "[single instance err] %s\n", instance.error().chain().c_str());
    else if (*instance == tolk::shell::Instance::Other)
        return 0;
    else if (*instance == tolk::shell::Instance::Silent) {
        std::fprintf(stderr, "Tolk already runs on this home and does not answer; not starting a second copy.\n");
        return 1;
    }
    tolk::app::bind_all_commands();
    // Bound here, not in bind_all_commands: the headless driver shares that
    // and must not link GTK.
    tolk::shell::bind_commands(tolk::command::registry());
    // An installed update restarts through the shell's exit, after the
    // window state is saved.
    tolk::update::set_exit_requester([] { tolk::shell::request_exit(); });
    return tolk::shell::run({
        .assets = tolk::shell::frontend_assets(),
        .setup = [] {
            // SIGTERM, SIGINT and SIGHUP quit as Quit does: the window state is saved and the agents stopped.
            tolk::app::on_exit_signal([] { tolk::shell::request_exit(); });
            bool software = tolk::shell::prepare_rendering() == tolk::shell::Rendering::Software;
            tolk::browser::install_webkit_host(tolk::shell::browser_layer(), GTK_WIDGET(tolk::shell::main_view()), software);
            tolk::app::start_background_tasks(tolk::app::SocketServer::Serve, tolk::app::CliSync::Run);
        },
        // Every way out ends here: the agents stop with what they started,
        // sound muted for a dictation comes back even when the window closes
        // mid-way, and an installed update restarts.
        .exit = [](int status) {
            tolk::app::stop_sessions_for_exit();
            tolk::transcription::audio::restore_other_audio();
            tolk::update::exit_or_relaunch(status);
        },
        // Before the window is put together: the first screen's answer waits
        // for the index's read, which on two busy cores ended after the page
        // first asked.
        .page_asked = [] { tolk::app::read_index_ahead(); },
    });
}
