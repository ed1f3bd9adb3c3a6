/*
 * Turns GitHub's GraphQL answers into raw structs, and ties those structs and the public types to
 * their JSON keys and words. An answer enters through read_answer, which strips the envelope and
 * returns the repository part as the T its caller chose, such as MarksRepository or PrsRepository.
 * The functions declared below, map_pr among them, then take the raw values and give the public
 * types. The tables in tolk::json name struct members by pointer, so a member and its table entry
 * have to change together. Nothing here keeps state between calls.
 */
#pragma once
// GitHub's answer records and the wire forms the front end reads
// (internal to tolk_github). Answers are read strictly: a repeated key, or
// null or a wrong type where the record has no optional value, makes the
// whole answer unreadable.
#include "github/github.h"
#include "json/codec.h"

#include <variant>

namespace tolk::github {

// An argument list built outside the coroutine: g++ 12 rejects a braced
// list of string literals kept alive across a co_await.
template<class... A>
std::vector<std::string> argv(A&&... parts)
{
    std::vector<std::string> out;
    // The fold below appends from left to right, so the arguments keep their order, and each
    // becomes an owned string: argv("repo", "view") holds two strings that no longer depend on the
    // caller's literals.
    out.reserve(sizeof...(parts));
    (out.emplace_back(std::forward<A>(parts)), ...);
    return out;
}

// The wrapper GraphQL connections put around a list. The list itself may be null, but its elements
// are plain T, so under the strict reading described above one null element makes the whole answer
// unreadable.
template<class T>
struct Nodes {
    std::optional<std::vector<T>> nodes;
};

struct GraphQlError {
    std::string message;
};

template<class T>
struct ResponseData {
    std::optional<T> repository;
};

// data is optional because GraphQL may send null or leave it out when a query fails. errors is a
// plain list because a successful answer simply has no such key.
template<class T>
struct Response {
    std::optional<ResponseData<T>> data;
    std::vector<GraphQlError> errors;
};

// The envelope rule both readers apply: unreadable, or the first GraphQL
// error's message alone; else the repository part (none when absent).
template<class T>
Result<std::optional<T>> read_answer(std::string_view answer)
{
    // Envelope and T are decoded in one pass, so a wrong type deep inside a single record fails
    // here, before errors or data are looked at.
    auto read = json::decode<Response<T>>(answer);
    if (!read)
        return Fail("could not read GitHub's answer: " + read.error().text());
    // This must come before the data test. GraphQL can send partial data beside its errors, and
    // such an answer is refused as a whole instead of being passed on with holes.
    if (!read->errors.empty())
        return Fail(std::move(read->errors.front().message));
    // An answer of {"data":null} without errors counts as success holding an empty optional, so
    // callers have to check for it separately from Fail.
    if (!read->data)
        return std::optional<T> {};
    // A null repository ends as the same empty optional as null data; the caller cannot tell the
    // two apart.
    return std::move(read->data->repository);
}

// ---- checks

struct RawApp {
    std::optional<std::string> logoUrl;
};
struct RawWorkflow {
    std::string name;
};
struct RawWorkflowRun {
    std::optional<RawWorkflow> workflow;
};
// The workflow name lies two optional steps down, in workflowRun and then workflow. Checks that
// GitHub Actions did not start have no workflow run, so a reader must test both steps.
struct RawCheckSuite {
    std::optional<RawWorkflowRun> workflowRun;
    std::optional<RawApp> app;
};
// status says how far the run has got and conclusion how it ended; GitHub leaves conclusion null
// until the run completes. Both stay as text, so a word GitHub adds later does not break decoding.
struct RawCheckRun {
    std::string name;
    std::string status;
    std::optional<std::string> conclusion;
    std::optional<std::string> detailsUrl;
    std::optional<RawCheckSuite> checkSuite;
};
// The older commit status form. It has one state where a check run has status and conclusion, and
// its label is called context instead of name.
struct RawStatusContext {
    std::string context;
    std::string state;
    std::optional<std::string> targetUrl;
    std::optional<std::string> avatarUrl;
};
// Takes the place of a check whose type is not listed, so that one new kind of check does not make
// the whole answer unreadable. It keeps nothing of the original.
struct RawUnknownCheck {};
using RawCheck = std::variant<RawCheckRun, RawStatusContext, RawUnknownCheck>;

// Reached through RawCommitNode by both the marks and the branch answers. Both members are
// optional, so a query can select the overall state, the single checks, or both.
struct RawRollup {
    std::optional<Nodes<RawCheck>> contexts;
    std::optional<std::string> state;
};
// GitHub gives a null rollup for a commit that has no checks at all, so an empty value here is
// ordinary.
struct RawCommit {
    std::optional<RawRollup> statusCheckRollup;
};
struct RawCommitNode {
    std::optional<RawCommit> commit;
};

// The optional result allows a check to give no row; a RawUnknownCheck, for one, carries no name
// or state to build it from.
std::optional<PrCheck> map_check(RawCheck check);
std::vector<PrCheck> check_rows(std::vector<RawCommitNode> nodes);
// The result has no empty or error value, so even a null commits list has to come out as one of
// the PrChecksState values.
PrChecksState read_checks(std::optional<Nodes<RawCommitNode>> const& commits);

// ---- marks

struct RawPrMark {
    std::uint64_t number = 0;
    std::string headRefName;
    bool isDraft = false;
    std::optional<std::string> mergeable;
    std::optional<std::string> mergeStateStatus;
    std::optional<Nodes<RawCommitNode>> commits;
};
// RawPrMark has no state member, though PrMark needs one. The list a mark arrives in is what tells
// open from merged, so the two must not be joined before that is recorded.
struct MarksRepository {
    std::optional<Nodes<RawPrMark>> open;
    std::optional<Nodes<RawPrMark>> merged;
};

// ---- branch pull requests

struct RawAuthor {
    // Holders keep this in an optional because GitHub sends a null author once the account has
    // been deleted.
    std::string login;
    std::optional<std::string> avatarUrl;
};
struct RawNodeId {
    std::string id;
};
// Serves both the comments on the pull request itself and those inside a review thread.
// pullRequestReview carries the id of the review a thread comment was sent with, which can be
// matched against RawReview::id.
struct RawComment {
    std::optional<RawAuthor> author;
    std::string body;
    std::string createdAt;
    std::string url;
    std::optional<RawNodeId> pullRequestReview;
};
struct RawReview {
    std::string id;
    std::optional<RawAuthor> author;
    std::string body;
    std::string submittedAt;
    std::string state;
};
struct RawThread {
    bool isResolved = false;
    std::optional<std::string> path;
    // GitHub sends null when the thread is outdated and its line is no longer in the diff, so a
    // thread can have a path but no line.
    std::optional<std::uint32_t> line;
    std::optional<Nodes<RawComment>> comments;
};
struct RawPr {
    std::uint64_t number = 0;
    std::string title;
    std::string url;
    std::string state;
    bool isDraft = false;
    std::optional<RawAuthor> author;
    std::string baseRefName;
    std::string headRefName;
    // GitHub sends null once the head branch is deleted, while headRefName still holds its name.
    // The content is kept as raw JSON because headRefExists on the wire needs no more than a yes
    // or no.
    std::optional<json::Json> headRef; // presence only
    std::optional<bool> isCrossRepository;
    // Plain strings here but optional in RawPrMark: a null mergeable or mergeStateStatus is
    // accepted for a mark, yet makes an answer with full pull requests unreadable.
    std::string mergeable;
    std::string mergeStateStatus;
    // Null when the repository does not demand a review, which is different from a review still
    // being awaited.
    std::optional<std::string> reviewDecision;
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
    std::uint32_t changedFiles = 0;
    std::optional<Nodes<RawComment>> comments;
    std::optional<Nodes<RawReview>> reviews;
    std::optional<Nodes<RawThread>> reviewThreads;
    std::optional<Nodes<RawCommitNode>> commits;
    std::string updatedAt;
};
struct PrsRepository {
    std::optional<Nodes<RawPr>> open;
    std::optional<Nodes<RawPr>> settled;
};

// Taken by value so that long texts such as comment bodies can be moved out of the raw record
// instead of copied.
PullRequest map_pr(RawPr pr);

} // namespace tolk::github

namespace tolk::json {

// These tables run from the inner types to the ones that hold them. C++ wants a specialisation
// declared before the first use that would instantiate the general template, so keep that order
// when adding a type. This partial one serves each Nodes<T>.
template<class T>
inline constexpr auto RECORD<github::Nodes<T>> = record("Nodes", optional("nodes", &github::Nodes<T>::nodes));
template<>
inline constexpr auto RECORD<github::GraphQlError> = record("GraphQlError",
    defaulted("message", &github::GraphQlError::message));
template<class T>
inline constexpr auto RECORD<github::ResponseData<T>> = record("ResponseData",
    optional("repository", &github::ResponseData<T>::repository));
template<class T>
inline constexpr auto RECORD<github::Response<T>> = record("Response",
    optional("data", &github::Response<T>::data),
    defaulted("errors", &github::Response<T>::errors));

template<>
inline constexpr auto RECORD<github::RawApp> = record("RawApp", optional("logoUrl", &github::RawApp::logoUrl));
template<>
inline constexpr auto RECORD<github::RawWorkflow> = record("RawWorkflow", defaulted("name", &github::RawWorkflow::name));
template<>
inline constexpr auto RECORD<github::RawWorkflowRun> = record("RawWorkflowRun",
    optional("workflow", &github::RawWorkflowRun::workflow));
template<>
inline constexpr auto RECORD<github::RawCheckSuite> = record("RawCheckSuite",
    optional("workflowRun", &github::RawCheckSuite::workflowRun),
    optional("app", &github::RawCheckSuite::app));
template<>
inline constexpr auto RECORD<github::RawCheckRun> = record("CheckRun",
    defaulted("name", &github::RawCheckRun::name),
    defaulted("status", &github::RawCheckRun::status),
    optional("conclusion", &github::RawCheckRun::conclusion),
    optional("detailsUrl", &github::RawCheckRun::detailsUrl),
    optional("checkSuite", &github::RawCheckRun::checkSuite));
template<>
inline constexpr auto RECORD<github::RawStatusContext> = record("StatusContext",
    defaulted("context", &github::RawStatusContext::context),
    defaulted("state", &github::RawStatusContext::state),
    optional("targetUrl", &github::RawStatusContext::targetUrl),
    optional("avatarUrl", &github::RawStatusContext::avatarUrl));
// With no member pointer to deduce the type from, it has to be spelled out as a template argument.
template<>
inline constexpr auto RECORD<github::RawUnknownCheck> = record<github::RawUnknownCheck>("Unknown");
// The tag sits among the check's own keys, so a query has to select __typename. The names follow
// the order of the RawCheck alternatives and must stay in step with it: "CheckRun" gives the
// first, "StatusContext" the second, and a name not listed falls to the last, RawUnknownCheck.
template<>
inline constexpr auto UNION<github::RawCheck> = internally_tagged<github::RawCheck>("RawCheck", "__typename",
    { "CheckRun", "StatusContext", "Unknown" }, CatchAll::Last);
template<>
inline constexpr auto RECORD<github::RawRollup> = record("RawRollup",
    optional("contexts", &github::RawRollup::contexts),
    optional("state", &github::RawRollup::state));
template<>
inline constexpr auto RECORD<github::RawCommit> = record("RawCommit",
    optional("statusCheckRollup", &github::RawCommit::statusCheckRollup));
template<>
inline constexpr auto RECORD<github::RawCommitNode> = record("RawCommitNode",
    optional("commit", &github::RawCommitNode::commit));

// number is the one required key, since its member default of 0 would otherwise pass for a real
// pull request number.
template<>
inline constexpr auto RECORD<github::RawPrMark> = record("RawPrMark",
    required("number", &github::RawPrMark::number),
    defaulted("headRefName", &github::RawPrMark::headRefName),
    defaulted("isDraft", &github::RawPrMark::isDraft),
    optional("mergeable", &github::RawPrMark::mergeable),
    optional("mergeStateStatus", &github::RawPrMark::mergeStateStatus),
    optional("commits", &github::RawPrMark::commits));
// open and merged are not fields of GitHub's repository type but aliases, so the query has to give
// its two pull request lists exactly these names. The same goes for open and settled in
// PrsRepository.
template<>
inline constexpr auto RECORD<github::MarksRepository> = record("MarksRepository",
    optional("open", &github::MarksRepository::open),
    optional("merged", &github::MarksRepository::merged));

template<>
inline constexpr auto RECORD<github::RawAuthor> = record("RawAuthor",
    defaulted("login", &github::RawAuthor::login),
    optional("avatarUrl", &github::RawAuthor::avatarUrl));
template<>
inline constexpr auto RECORD<github::RawNodeId> = record("RawNodeId", defaulted("id", &github::RawNodeId::id));
template<>
inline constexpr auto RECORD<github::RawComment> = record("RawComment",
    optional("author", &github::RawComment::author),
    defaulted("body", &github::RawComment::body),
    defaulted("createdAt", &github::RawComment::createdAt),
    defaulted("url", &github::RawComment::url),
    optional("pullRequestReview", &github::RawComment::pullRequestReview));
template<>
inline constexpr auto RECORD<github::RawReview> = record("RawReview",
    defaulted("id", &github::RawReview::id),
    optional("author", &github::RawReview::author),
    defaulted("body", &github::RawReview::body),
    defaulted("submittedAt", &github::RawReview::submittedAt),
    defaulted("state", &github::RawReview::state));
template<>
inline constexpr auto RECORD<github::RawThread> = record("RawThread",
    defaulted("isResolved", &github::RawThread::isResolved),
    optional("path", &github::RawThread::path),
    optional("line", &github::RawThread::line),
    optional("comments", &github::RawThread::comments));
template<>
inline constexpr auto RECORD<github::RawPr> = record("RawPr",
    required("number", &github::RawPr::number),
    defaulted("title", &github::RawPr::title),
    defaulted("url", &github::RawPr::url),
    defaulted("state", &github::RawPr::state),
    defaulted("isDraft", &github::RawPr::isDraft),
    optional("author", &github::RawPr::author),
    defaulted("baseRefName", &github::RawPr::baseRefName),
    defaulted("headRefName", &github::RawPr::headRefName),
    optional("headRef", &github::RawPr::headRef),
    optional("isCrossRepository", &github::RawPr::isCrossRepository),
    defaulted("mergeable", &github::RawPr::mergeable),
    defaulted("mergeStateStatus", &github::RawPr::mergeStateStatus),
    optional("reviewDecision", &github::RawPr::reviewDecision),
    defaulted("additions", &github::RawPr::additions),
    defaulted("deletions", &github::RawPr::deletions),
    defaulted("changedFiles", &github::RawPr::changedFiles),
    optional("comments", &github::RawPr::comments),
    optional("reviews", &github::RawPr::reviews),
    optional("reviewThreads", &github::RawPr::reviewThreads),
    optional("commits", &github::RawPr::commits),
    defaulted("updatedAt", &github::RawPr::updatedAt));
template<>
inline constexpr auto RECORD<github::PrsRepository> = record("PrsRepository",
    optional("open", &github::PrsRepository::open),
    optional("settled", &github::PrsRepository::settled));

// ---- wire forms

template<>
inline constexpr auto ENUM<github::CheckState> = enumeration<github::CheckState>("CheckState",
    { { github::CheckState::Success, "success" }, { github::CheckState::Failure, "failure" },
        { github::CheckState::Pending, "pending" }, { github::CheckState::Skipped, "skipped" },
        { github::CheckState::Cancelled, "cancelled" }, { github::CheckState::Neutral, "neutral" } });
// Upper case here, lower case in CheckState. The front end receives these exact words, so
// respelling one changes what it has to match.
template<>
inline constexpr auto ENUM<github::PrChecksState> = enumeration<github::PrChecksState>("PrChecksState",
    { { github::PrChecksState::Running, "RUNNING" }, { github::PrChecksState::Failing, "FAILING" },
        { github::PrChecksState::Clear, "CLEAR" } });
template<>
inline constexpr auto RECORD<github::PrCheck> = record("PrCheck",
    required("name", &github::PrCheck::name),
    required("state", &github::PrCheck::state),
    optional("url", &github::PrCheck::url),
    optional("workflow", &github::PrCheck::workflow),
    optional("avatar", &github::PrCheck::avatar));

// There is no word for a pull request closed without merging, in line with MarksRepository, which
// has just an open and a merged list.
template<>
inline constexpr auto ENUM<github::PrMarkState> = enumeration<github::PrMarkState>("PrMarkState",
    { { github::PrMarkState::Open, "OPEN" }, { github::PrMarkState::Merged, "MERGED" } });
template<>
inline constexpr auto RECORD<github::PrMark> = record("PrMark",
    required("number", &github::PrMark::number),
    required("headRefName", &github::PrMark::headRefName),
    required("isDraft", &github::PrMark::isDraft),
    required("state", &github::PrMark::state),
    required("checksState", &github::PrMark::checksState),
    optional("mergeable", &github::PrMark::mergeable),
    optional("mergeStateStatus", &github::PrMark::mergeStateStatus));

template<>
inline constexpr auto ENUM<github::CommentKind> = enumeration<github::CommentKind>("CommentKind",
    { { github::CommentKind::Comment, "comment" }, { github::CommentKind::Approved, "approved" },
        { github::CommentKind::ChangesRequested, "changes_requested" }, { github::CommentKind::Reviewed, "reviewed" } });
// One shape carries plain comments, reviews and threads, told apart by kind. Among the raw records
// RawThread alone has a path and a resolved flag, so path may be missing, while resolved is
// required and needs a value for the other kinds too.
template<>
inline constexpr auto RECORD<github::PrComment> = record("PrComment",
    required("author", &github::PrComment::author),
    optional("avatar", &github::PrComment::avatar),
    required("body", &github::PrComment::body),
    required("createdAt", &github::PrComment::createdAt),
    required("url", &github::PrComment::url),
    required("kind", &github::PrComment::kind),
    optional("path", &github::PrComment::path),
    required("resolved", &github::PrComment::resolved),
    required("replies", &github::PrComment::replies));
// Doubts in the raw record have to be settled before this point: isCrossRepository may be null in
// RawPr but is required here, and headRef has become a plain headRefExists. reviewDecision alone
// stays optional.
template<>
inline constexpr auto RECORD<github::PullRequest> = record("PullRequest",
    required("number", &github::PullRequest::number),
    required("title", &github::PullRequest::title),
    required("url", &github::PullRequest::url),
    required("state", &github::PullRequest::state),
    required("isDraft", &github::PullRequest::isDraft),
    required("author", &github::PullRequest::author),
    required("baseRefName", &github::PullRequest::baseRefName),
    required("headRefName", &github::PullRequest::headRefName),
    required("headRefExists", &github::PullRequest::headRefExists),
    required("isCrossRepository", &github::PullRequest::isCrossRepository),
    required("mergeable", &github::PullRequest::mergeable),
    required("mergeStateStatus", &github::PullRequest::mergeStateStatus),
    optional("reviewDecision", &github::PullRequest::reviewDecision),
    required("checks", &github::PullRequest::checks),
    required("comments", &github::PullRequest::comments),
    required("additions", &github::PullRequest::additions),
    required("deletions", &github::PullRequest::deletions),
    required("changedFiles", &github::PullRequest::changedFiles),
    required("updatedAt", &github::PullRequest::updatedAt));

// A merge method added to the enum also needs a pair here, or it has no word on the wire.
template<>
inline constexpr auto ENUM<github::MergeMethod> = enumeration<github::MergeMethod>("MergeMethod",
    { { github::MergeMethod::Merge, "merge" }, { github::MergeMethod::Squash, "squash" },
        { github::MergeMethod::Rebase, "rebase" } });

} // namespace tolk::json
