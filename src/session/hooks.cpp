#include "session/operations.h"

#include <mutex>

namespace tolk::session {

namespace {
std::mutex REPORTER_LOCK;
FeatureReporter REPORTER; // guarded by REPORTER_LOCK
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

} // namespace tolk::session
