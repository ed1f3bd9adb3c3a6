#include "update/commands.h"

#include "command/registry.h"
#include "update/updater.h"

namespace tolk::update {

namespace {

asio::awaitable<Result<void>> check_update_command(UpdateChannel channel) { co_return co_await check_update(channel); }

asio::awaitable<Result<void>> install_update_command() { co_return co_await install_update(); }

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&check_update_command>("check_update");
    r.task<&install_update_command>("install_update");
}

} // namespace tolk::update
