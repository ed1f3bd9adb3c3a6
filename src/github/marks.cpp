/*
 * Fetches a light summary of a repository's pull requests, open and merged, in one GraphQL
 * request. pr_marks sends the query and read_pr_marks turns the answer text into marks, so parsing
 * can run without gh. A failure at either step leaves pr_marks as a PrUnavailable error.
 */
#include "github/records.h"

namespace tolk::github {

// The 100 most recently updated open and merged pull requests: enough for
// the branches a user works on, in one request.
std::string_view const PR_MARKS_QUERY = "\n"
                                        "query($owner:String!,$repo:String!){\n"
                                        " repository(owner:$owner,name:$repo){\n"
                                        "  open: pullRequests(states:OPEN,first:100,orderBy:{field:UPDATED_AT,direction:DESC}){nodes{\n"
                                        "   number headRefName isDraft mergeable mergeStateStatus\n"
                                        "   commits(last:1){nodes{commit{statusCheckRollup{state}}}}\n"
                                        "  }}\n"
                                        "  merged: pullRequests(states:MERGED,first:100,orderBy:{field:UPDATED_AT,direction:DESC}){nodes{\n"
                                        "   number headRefName isDraft\n"
                                        "  }}\n"
                                        " }}\n";

// An answer without a repository gives an empty list, not an error.
Result<std::vector<PrMark>> read_pr_marks(std::string_view answer)
{
    auto repository = TRY(read_answer<MarksRepository>(answer));
    std::vector<PrMark> marks;
    if (!repository)
        return marks;
    // Both lists share this mapping. The merged part of the query asks for no commits or merge
    // fields, so those marks get Clear and unset optionals.
    auto add = [&](std::optional<Nodes<RawPrMark>>& list, PrMarkState state) {
        if (!list || !list->nodes)
            return;
        for (auto& node : *list->nodes) {
            marks.push_back(PrMark {
                .number = node.number,
                .headRefName = std::move(node.headRefName),
                .isDraft = node.isDraft,
                .state = state,
                .checksState = read_checks(node.commits),
                .mergeable = std::move(node.mergeable),
                .mergeStateStatus = std::move(node.mergeStateStatus),
            });
        }
    };
    // Open marks come before merged ones and nothing is deduplicated: a branch name used again
    // after a merge can appear in both groups.
    add(repository->open, PrMarkState::Open);
    add(repository->merged, PrMarkState::Merged);
    return marks;
}

Task<Result<std::vector<PrMark>>> pr_marks(std::string dir)
{
    // No branch is passed because this query declares no $branch variable.
    auto answer = co_await graphql(std::move(dir), std::string(PR_MARKS_QUERY), std::nullopt);
    if (!answer)
        co_return as_fail(unavailable(answer.error().text()));
    auto marks = read_pr_marks(*answer);
    if (!marks)
        co_return as_fail(unavailable(marks.error().text()));
    co_return std::move(marks).value();
}

} // namespace tolk::github
