/*
 * Exposes the updater to the front end: two thin coroutines forward to check_update and
 * install_update, a third answers with the reason cli_sync last stored, and bind_commands
 * registers the three under the names the front end calls.
 */
#include "update/commands.h"

#include "command/registry.h"
#include "update/cli_sync.h"
#include "update/updater.h"

namespace tolk::update {

namespace {

asio::awaitable<Result<void>> check_update_command(UpdateChannel channel) { co_return co_await check_update(channel); }

asio::awaitable<Result<void>> install_update_command() { co_return co_await install_update(); }

asio::awaitable<Result<std::optional<std::string>>> cli_unreachable_command() { co_return cli_unreachable(); }

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&check_update_command>("check_update");
    r.task<&install_update_command>("install_update");
    r.task<&cli_unreachable_command>("cli_unreachable");
}

} // namespace tolk::update
