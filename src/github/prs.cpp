/*
 * Loads the pull requests of one branch with their checks and conversation. prs_for_branch sends
 * the query, read_prs parses the answer and orders the result, and map_pr converts each raw record
 * by moving its parts out. Within that, conversation merges comments, reviews and review threads
 * into one list ordered by time. When anything fails, the error is classified, and a missing gh is
 * reported as such only if the checkout has a GitHub remote.
 */
#include "github/records.h"

#include "base/utf8.h"
#include "git/git.h"

#include <algorithm>
#include <unordered_map>

namespace tolk::github {

// The five newest open and the two newest merged or closed pull requests
// of a branch, each with its conversation and the checks of its last commit.
std::string_view const BRANCH_PRS_QUERY
    = "\n"
      "query($owner:String!,$repo:String!,$branch:String!){\n"
      " repository(owner:$owner,name:$repo){\n"
      "  open: pullRequests(headRefName:$branch,states:OPEN,first:5,orderBy:{field:CREATED_AT,direction:DESC}){nodes{...pr}}\n"
      "  settled: pullRequests(headRefName:$branch,states:[MERGED,CLOSED],first:2,orderBy:{field:CREATED_AT,direction:DESC}){nodes{...pr}}\n"
      " }}\n"
      "fragment pr on PullRequest{\n"
      " number title url state isDraft baseRefName headRefName headRef{name} isCrossRepository mergeable mergeStateStatus reviewDecision updatedAt\n"
      " additions deletions changedFiles\n"
      " author{login avatarUrl}\n"
      " comments(first:50){nodes{author{login avatarUrl} body createdAt url}}\n"
      " reviews(first:50){nodes{id author{login avatarUrl} body submittedAt state}}\n"
      " reviewThreads(first:30){nodes{isResolved path line comments(first:50){nodes{author{login avatarUrl} body createdAt url pullRequestReview{id}}}}}\n"
      " commits(last:1){nodes{commit{statusCheckRollup{contexts(first:50){nodes{\n"
      "   __typename\n"
      "   ... on StatusContext{context state targetUrl avatarUrl}\n"
      "   ... on CheckRun{name status conclusion detailsUrl checkSuite{workflowRun{workflow{name}} app{name logoUrl}}}\n"
      " }}}}}}\n"
      "}\n";

namespace {

// Treats a missing list and a list without nodes alike, as empty. The nodes are moved out, so each
// list can be taken only once.
template<class T>
std::vector<T> take_nodes(std::optional<Nodes<T>>& list)
{
    if (!list || !list->nodes)
        return {};
    return std::move(*list->nodes);
}

// A comment without an author keeps an empty name and no avatar. Path, resolved flag and replies
// stay at their defaults for conversation to fill in on thread heads.
PrComment map_comment(RawComment comment, CommentKind kind)
{
    PrComment out;
    if (comment.author) {
        out.author = std::move(comment.author->login);
        out.avatar = std::move(comment.author->avatarUrl);
    }
    out.body = std::move(comment.body);
    out.createdAt = std::move(comment.createdAt);
    out.url = std::move(comment.url);
    out.kind = kind;
    return out;
}

// Comparing text is enough because GitHub sends timestamps as ISO 8601 in UTC: on the same day
// "09:59:00Z" sorts before "10:00:00Z". Entries with equal times keep the order they were added
// in.
void sort_by_created(std::vector<PrComment>& entries)
{
    std::stable_sort(entries.begin(), entries.end(),
        [](PrComment const& a, PrComment const& b) { return a.createdAt < b.createdAt; });
}

CommentKind review_kind(std::string_view state)
{
    if (state == "CHANGES_REQUESTED")
        return CommentKind::ChangesRequested;
    if (state == "APPROVED")
        return CommentKind::Approved;
    return CommentKind::Reviewed;
}

// Works in three passes: plain comments, then threads grouped by review id, then reviews, which
// claim their groups. It empties those lists of the record but only copies pr.url, which map_pr
// still needs.
std::vector<PrComment> conversation(RawPr& pr)
{
    std::vector<PrComment> entries;
    for (auto& comment : take_nodes(pr.comments))
        entries.push_back(map_comment(std::move(comment), CommentKind::Comment));

    // Thread heads filed under the review they were written in, in thread order.
    std::unordered_map<std::string, std::vector<PrComment>> by_review;
    std::vector<std::string> review_order; // first filing order, for the heads left over
    std::vector<PrComment> loose;
    for (auto& thread : take_nodes(pr.reviewThreads)) {
        auto comments = take_nodes(thread.comments);
        if (comments.empty())
            continue;
        // The review id has to be read before the first comment is moved into the head below.
        std::string review_key;
        if (comments.front().pullRequestReview)
            review_key = comments.front().pullRequestReview->id;
        auto head = map_comment(std::move(comments.front()), CommentKind::Comment);
        if (thread.path)
            head.path = thread.line ? *thread.path + ":" + std::to_string(*thread.line) : *thread.path;
        head.resolved = thread.isResolved;
        // Replies stay in the order of the answer; only heads and top-level entries are sorted.
        for (std::size_t i = 1; i < comments.size(); ++i)
            head.replies.push_back(map_comment(std::move(comments[i]), CommentKind::Comment));
        if (review_key.empty()) {
            loose.push_back(std::move(head));
        } else {
            // The key is noted only when its group is new, so review_order holds each id once
            // however many threads share it.
            auto [it, fresh] = by_review.try_emplace(review_key);
            if (fresh)
                review_order.push_back(review_key);
            it->second.push_back(std::move(head));
        }
    }

    for (auto& review : take_nodes(pr.reviews)) {
        std::vector<PrComment> heads;
        if (auto it = by_review.find(review.id); it != by_review.end()) {
            heads = std::move(it->second);
            // Erasing a claimed group is what keeps its heads from being added a second time by
            // the leftover loop below.
            by_review.erase(it);
        }
        sort_by_created(heads);
        bool has_body = !is_white_space_only(review.body);
        // A review with a blank body and no threads has nothing to show, unless it is an approval,
        // where the state itself is the message.
        if (!has_body && heads.empty() && review.state != "APPROVED")
            continue;
        PrComment entry;
        if (review.author) {
            entry.author = std::move(review.author->login);
            entry.avatar = std::move(review.author->avatarUrl);
        }
        entry.body = std::move(review.body);
        // The submission time stands in for a creation time, so reviews sort among the plain
        // comments.
        entry.createdAt = std::move(review.submittedAt);
        // The query asks for no link on a review, so it points at the pull request.
        entry.url = pr.url;
        entry.kind = review_kind(review.state);
        entry.replies = std::move(heads);
        entries.push_back(std::move(entry));
    }
    // Heads whose review was not fetched stand on their own.
    for (auto const& key : review_order) {
        // Walks the recorded order instead of the map, whose iteration order is unspecified and
        // would show through wherever timestamps are equal.
        auto it = by_review.find(key);
        if (it == by_review.end())
            continue;
        for (auto& head : it->second)
            entries.push_back(std::move(head));
    }
    for (auto& head : loose)
        entries.push_back(std::move(head));
    sort_by_created(entries);
    return entries;
}

} // namespace

PullRequest map_pr(RawPr pr)
{
    PullRequest out;
    // Must run before the url is moved out further down, because review entries copy it.
    out.comments = conversation(pr);
    out.checks = check_rows(take_nodes(pr.commits));
    out.number = pr.number;
    out.title = std::move(pr.title);
    out.url = std::move(pr.url);
    out.state = std::move(pr.state);
    out.isDraft = pr.isDraft;
    if (pr.author)
        out.author = std::move(pr.author->login);
    out.baseRefName = std::move(pr.baseRefName);
    out.headRefName = std::move(pr.headRefName);
    // GitHub answers a null headRef once the branch is deleted, while headRefName still carries
    // its name.
    out.headRefExists = pr.headRef.has_value();
    // Without an answer the pull request counts as coming from a fork, the same cautious reading
    // head_ref_to_delete uses.
    out.isCrossRepository = pr.isCrossRepository.value_or(true);
    out.mergeable = std::move(pr.mergeable);
    out.mergeStateStatus = std::move(pr.mergeStateStatus);
    if (pr.reviewDecision && !pr.reviewDecision->empty())
        out.reviewDecision = std::move(pr.reviewDecision);
    out.additions = pr.additions;
    out.deletions = pr.deletions;
    out.changedFiles = pr.changedFiles;
    out.updatedAt = std::move(pr.updatedAt);
    return out;
}

Result<std::vector<PullRequest>> read_prs(std::string_view answer)
{
    auto repository = TRY(read_answer<PrsRepository>(answer));
    std::vector<PullRequest> prs;
    if (!repository)
        return prs;
    for (auto& pr : take_nodes(repository->open))
        prs.push_back(map_pr(std::move(pr)));
    for (auto& pr : take_nodes(repository->settled))
        prs.push_back(map_pr(std::move(pr)));
    // Open #7 and #9 with merged #12 come out as 9, 7, 12: being open outranks a larger number.
    std::stable_sort(prs.begin(), prs.end(), [](PullRequest const& a, PullRequest const& b) {
        bool a_open = a.state == "OPEN", b_open = b.state == "OPEN";
        if (a_open != b_open)
            return a_open;
        return a.number > b.number;
    });
    return prs;
}

namespace {

// Whether any remote of the checkout is on the GitHub host; the path part
// of the URL is not looked at.
bool has_github_remote(std::string_view remotes)
{
    while (!remotes.empty()) {
        auto lf = remotes.find('\n');
        auto line = remotes.substr(0, lf);
        remotes.remove_prefix(lf == std::string_view::npos ? remotes.size() : lf + 1);
        std::vector<std::string_view> fields;
        std::size_t at = 0, start = 0;
        // Runs one step past the end and treats that position as a separator of width 1, so the
        // last field is stored too. "origin", a tab, the URL and "(fetch)" give three fields, with
        // the URL at index 1.
        while (at <= line.size()) {
            std::size_t n = at < line.size() ? white_space_at(line, at) : 1;
            if (n) {
                if (at > start)
                    fields.push_back(line.substr(start, at - start));
                at += n;
                start = at;
            } else {
                ++at;
            }
        }
        // Blank lines and lines without a URL are passed over.
        if (fields.size() < 2)
            continue;
        auto host = git::remote_host(fields[1]);
        if (host && *host == git::GITHUB_HOST)
            return true;
    }
    return false;
}

} // namespace

// Request and parse failures meet in one variable, so both are classified the same way. The
// directory is copied into the request because the remote lookup may need it afterwards.
Task<Result<std::vector<PullRequest>>> prs_for_branch(std::string dir, std::string branch)
{
    auto answer = co_await graphql(dir, std::string(BRANCH_PRS_QUERY), branch);
    Fail failure;
    if (answer) {
        auto prs = read_prs(*answer);
        if (prs)
            co_return std::move(prs).value();
        failure = std::move(prs).error();
    } else {
        failure = std::move(answer).error();
    }
    auto why = unavailable(failure.text());
    if (why.kind == PrUnavailable::Kind::NoCli) {
        // Without gh, say "install gh" only where a GitHub remote makes it useful.
        auto remotes = co_await git::git(dir, argv("remote", "-v"));
        // If git itself fails, for instance outside a repository, that also counts as having no
        // remote.
        if (!remotes || !has_github_remote(*remotes))
            why = { PrUnavailable::Kind::NoRemote, {} };
    }
    co_return as_fail(why);
}

} // namespace tolk::github
