/*
 * Binds the front end's two capture commands to the registry through thin wrappers: the snapshot
 * as a coroutine task, the shutter acknowledgement as a plain call that only posts its work and
 * returns.
 */
#include "browser/automation/commands.h"

#include "browser/automation/automation.h"
#include "command/registry.h"

namespace tolk::browser::automation {

namespace {

asio::awaitable<Result<std::string>> browser_snapshot_command(std::string session_id)
{
    co_return co_await browser_snapshot(std::move(session_id));
}

Result<void> browser_shutter_ready_command(std::uint64_t shot) { return browser_shutter_ready(shot); }

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&browser_snapshot_command>("browser_snapshot");
    r.main<&browser_shutter_ready_command>("browser_shutter_ready");
}

} // namespace tolk::browser::automation
