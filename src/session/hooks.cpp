#include "command/registry.h"
#include "session/manager.h"
#include "session/operations.h"
#include "store/session_list.h"

#include <mutex>

namespace tolk::session {

namespace {
std::mutex REPORTER_LOCK;
FeatureReporter REPORTER; // guarded by REPORTER_LOCK

asio::awaitable<Result<void>> settle_hook(std::string session_id)
{
    co_return co_await manager().settle(std::move(session_id));
}

asio::awaitable<Result<bool>> delete_hook(std::string session_id)
{
    co_return co_await delete_session(std::move(session_id));
}
} // namespace

void set_feature_reporter(FeatureReporter reporter)
{
    std::lock_guard guard(REPORTER_LOCK);
    REPORTER = std::move(reporter);
}

void feature_used(std::string_view feature)
{
    FeatureReporter reporter;
    {
        std::lock_guard guard(REPORTER_LOCK);
        reporter = REPORTER;
    }
    if (reporter)
        reporter(feature);
}

void install_hooks()
{
    // Archiving stops the agent and deleting goes through the whole session
    // teardown, not only the store's index and log.
    store::set_session_hooks({
        .feature_used = [](std::string_view feature) { feature_used(feature); },
        .settle = settle_hook,
        .delete_session = delete_hook,
    });
}

} // namespace tolk::session
