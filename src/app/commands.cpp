/*
 * Fills the process-wide command registry by running each subsystem's binder in turn, then gives
 * git a way to find its index folder and installs the reporters. A static flag lets only the first
 * call do this work.
 */
#include "app/commands.h"
#include "app/startup.h"

#include "agents/commands.h"
#include "analytics/commands.h"
#include "browser/automation/commands.h"
#include "browser/chromium_commands.h"
#include "browser/commands.h"
#include "command/dispatch.h"
#include "events/commands.h"
#include "git/commands.h"
#include "git/git.h"
#include "github/commands.h"
#include "issues/commands.h"
#include "session/commands.h"
#include "store/commands.h"
#include "store/home.h"
#include "transcription/commands.h"
#include "update/commands.h"
#include "workspace/commands.h"

namespace tolk::app {

void bind_all_commands()
{
    // Later calls return at once, so no binder meets the registry twice.
    static bool bound = false;
    if (bound)
        return;
    bound = true;
    command::Registry& r = command::registry();
    events::bind_commands(r);
    store::bind_commands(r);
    workspace::bind_commands(r);
    agents::bind_commands(r);
    git::bind_commands(r);
    github::bind_commands(r);
    issues::bind_commands(r);
    session::bind_commands(r);
    transcription::bind_commands(r);
    analytics::bind_commands(r);
    update::bind_commands(r);
    browser::bind_commands(r);
    browser::chromium::bind_commands(r);
    browser::automation::bind_commands(r);
    // Passed as a callback, so the folder is looked up when git asks; a failed lookup becomes
    // nullopt.
    git::keep_snapshot_indexes_in([]() -> std::optional<std::filesystem::path> {
        auto folder = store::sync::app_subdir(store::GIT_INDEXES);
        return folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt;
    });
    install_reporters();
}

} // namespace tolk::app
