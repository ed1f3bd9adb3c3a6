/*
 * Turns the raw check records of a pull request's commits into PrCheck rows, and their rolled-up
 * state into one PrChecksState. Rows go from check_rows through map_check, which takes its input
 * apart by moving, with conclusion_state as the shared table lookup. read_checks works apart from
 * them: it reads the rollup's own state and looks at no single check.
 */
#include "github/records.h"

namespace tolk::github {

namespace {

struct ConclusionRow {
    std::string_view text;
    CheckState state;
};

// GitHub's check conclusions, run statuses and status-context states;
// compared exactly, anything else is neutral.
constexpr ConclusionRow CONCLUSIONS[] = {
    { "SUCCESS", CheckState::Success },
    { "FAILURE", CheckState::Failure },
    { "ERROR", CheckState::Failure },
    { "TIMED_OUT", CheckState::Failure },
    { "STARTUP_FAILURE", CheckState::Failure },
    { "ACTION_REQUIRED", CheckState::Failure },
    { "PENDING", CheckState::Pending },
    { "WAITING", CheckState::Pending },
    { "QUEUED", CheckState::Pending },
    { "IN_PROGRESS", CheckState::Pending },
    { "EXPECTED", CheckState::Pending },
    { "REQUESTED", CheckState::Pending },
    { "SKIPPED", CheckState::Skipped },
    { "CANCELLED", CheckState::Cancelled },
};

// An empty link becomes no link, so a reader of the row need only test whether the optional is
// set.
std::optional<std::string> non_empty(std::optional<std::string> text)
{
    if (text && text->empty())
        return std::nullopt;
    return text;
}

} // namespace

// Matching is case-sensitive and cannot fail: "TIMED_OUT" gives Failure, while "success", an empty
// text or a word the table lacks gives Neutral.
CheckState conclusion_state(std::string_view text)
{
    for (auto const& row : CONCLUSIONS)
        if (row.text == text)
            return row.state;
    return CheckState::Neutral;
}

std::optional<PrCheck> map_check(RawCheck check)
{
    if (auto* run = std::get_if<RawCheckRun>(&check)) {
        PrCheck row { .name = std::move(run->name) };
        // A conclusion wins over the status, and an empty one counts as none. So "IN_PROGRESS"
        // without a conclusion is Pending, "COMPLETED" with "FAILURE" is Failure, and "COMPLETED"
        // without a conclusion is Neutral, since it will not change by waiting.
        if (run->conclusion && !run->conclusion->empty())
            row.state = conclusion_state(*run->conclusion);
        else
            row.state = run->status == "COMPLETED" ? CheckState::Neutral : CheckState::Pending;
        row.url = non_empty(std::move(run->detailsUrl));
        if (run->checkSuite) {
            auto& suite = *run->checkSuite;
            if (suite.workflowRun && suite.workflowRun->workflow && !suite.workflowRun->workflow->name.empty())
                row.workflow = std::move(suite.workflowRun->workflow->name);
            if (suite.app)
                row.avatar = std::move(suite.app->logoUrl);
        }
        return row;
    }
    if (auto* status = std::get_if<RawStatusContext>(&check)) {
        return PrCheck {
            .name = std::move(status->context),
            .state = conclusion_state(status->state),
            .url = non_empty(std::move(status->targetUrl)),
            .workflow = std::nullopt,
            .avatar = std::move(status->avatarUrl),
        };
    }
    // An entry of neither kind yields no row, and check_rows leaves it out.
    return std::nullopt;
}

std::vector<PrCheck> check_rows(std::vector<RawCommitNode> nodes)
{
    std::vector<PrCheck> rows;
    for (auto& node : nodes) {
        if (!node.commit || !node.commit->statusCheckRollup)
            continue;
        auto& contexts = node.commit->statusCheckRollup->contexts;
        if (!contexts || !contexts->nodes)
            continue;
        for (auto& check : *contexts->nodes)
            if (auto row = map_check(std::move(check)))
                rows.push_back(std::move(*row));
    }
    return rows;
}

// The first commit that has a rollup state decides; later ones are not reached. Clear means only
// that nothing is reported as running or failing: a missing list, a commit without checks and
// "SUCCESS" all end there.
PrChecksState read_checks(std::optional<Nodes<RawCommitNode>> const& commits)
{
    if (!commits || !commits->nodes)
        return PrChecksState::Clear;
    for (auto const& node : *commits->nodes) {
        if (!node.commit || !node.commit->statusCheckRollup || !node.commit->statusCheckRollup->state)
            continue;
        auto const& state = *node.commit->statusCheckRollup->state;
        if (state == "PENDING" || state == "EXPECTED")
            return PrChecksState::Running;
        if (state == "FAILURE" || state == "ERROR")
            return PrChecksState::Failing;
        return PrChecksState::Clear;
    }
    return PrChecksState::Clear;
}

} // namespace tolk::github
