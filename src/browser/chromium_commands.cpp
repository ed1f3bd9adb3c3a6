// The browser engine's status and download commands: thin bindings over chromium.h.
#include "browser/chromium_commands.h"

#include "browser/chromium.h"
#include "command/registry.h"

namespace tolk::browser::chromium {

namespace {

Result<ChromiumStatus> status_command()
{
    return current();
}

// Answers at once; the run reports through "chromium_status" events.
Result<void> download_command()
{
    rt::spawn(run(), "chromium download err");
    return {};
}

asio::awaitable<Result<void>> remove_command()
{
    co_return co_await remove();
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.main<&status_command>("chromium_status");
    r.main<&download_command>("chromium_download");
    r.task<&remove_command>("chromium_remove");
}

} // namespace tolk::browser::chromium
