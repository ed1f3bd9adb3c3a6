/*
 * Holds one process-wide reporter that feature_used calls, or skips when none is set.
 */
#include "session/operations.h"

#include <mutex>

namespace tolk::session {

namespace {
std::mutex FEATURE_REPORTER_LOCK;
FeatureReporter FEATURE_REPORTER; // guarded by FEATURE_REPORTER_LOCK
} // namespace

void set_feature_reporter(FeatureReporter reporter)
{
    std::lock_guard guard(FEATURE_REPORTER_LOCK);
    FEATURE_REPORTER = std::move(reporter);
}

void feature_used(std::string_view feature)
{
    // Copied under the lock and called outside it, so a reporter may itself call
    // set_feature_reporter without deadlocking.
    FeatureReporter reporter;
    {
        std::lock_guard guard(FEATURE_REPORTER_LOCK);
        reporter = FEATURE_REPORTER;
    }
    if (reporter)
        reporter(feature);
}

} // namespace tolk::session
