#include "github/records.h"

#include "json/value.h"

namespace tolk::github {

namespace {

constexpr std::string_view FORK_BRANCH = "that branch lives in a fork, so it is not this repository's to delete";
constexpr std::string_view NO_HEAD_BRANCH = "that pull request reports no head branch";
constexpr std::string_view BAD_HEAD_BRANCH = "that pull request's head branch is not a valid branch name";

std::string_view merge_flag(MergeMethod method)
{
    switch (method) {
    case MergeMethod::Merge:
        return "--merge";
    case MergeMethod::Squash:
        return "--squash";
    case MergeMethod::Rebase:
        return "--rebase";
    }
    return "--merge";
}

Task<Result<void>> run_pr(std::string dir, std::vector<std::string> args)
{
    auto out = co_await gh(std::move(dir), std::move(args));
    if (!out)
        co_return std::move(out).error();
    co_return Result<void> {};
}

// Whether the pull request reads "MERGED" now; any failure is "no".
Task<bool> merged_state(std::string dir, std::uint64_t number)
{
    auto out = co_await gh(std::move(dir), argv("pr", "view", std::to_string(number), "--json", "state"));
    if (!out)
        co_return false;
    auto doc = json::parse(*out);
    if (!doc || !doc->root().is_object())
        co_return false;
    auto const* state = doc->root().find("state");
    co_return state && state->is_string() && state->as_string() == "MERGED";
}

bool is_unreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'
        || c == '~';
}

// git refuses such names, so only a forged answer carries one; in the API
// path a "." or ".." segment would climb out of refs/heads/ to another
// resource, which the DELETE would then remove.
bool has_dot_component(std::string_view branch)
{
    for (;;) {
        auto slash = branch.find('/');
        auto part = branch.substr(0, slash);
        if (part == "." || part == "..")
            return true;
        if (slash == std::string_view::npos)
            return false;
        branch.remove_prefix(slash + 1);
    }
}

} // namespace

std::string branch_ref_path(Slug const& slug, std::string_view branch)
{
    // Each segment percent-encoded, the slashes between them kept: the
    // branch is a path below refs/heads/, but a "#", "?" or "%" in it must
    // not end the path or decode into another branch's name.
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string path = "repos/" + slug.owner + "/" + slug.name + "/git/refs/heads/";
    for (char c : branch) {
        if (c == '/' || is_unreserved(c)) {
            path += c;
        } else {
            auto u = static_cast<unsigned char>(c);
            path += '%';
            path += HEX[u >> 4];
            path += HEX[u & 0xF];
        }
    }
    return path;
}

Result<std::string> head_ref_to_delete(std::string_view answer)
{
    auto doc = json::parse(answer);
    if (!doc)
        return Fail("could not read that pull request: " + doc.error().text());
    auto const& root = doc->root();
    auto const* cross = root.is_object() ? root.find("isCrossRepository") : nullptr;
    if (!cross || !cross->is_bool() || cross->as_bool())
        return Fail(std::string(FORK_BRANCH));
    auto const* head = root.find("headRefName");
    if (!head || !head->is_string() || head->as_string().empty())
        return Fail(std::string(NO_HEAD_BRANCH));
    if (has_dot_component(head->as_string()))
        return Fail(std::string(BAD_HEAD_BRANCH));
    return std::string(head->as_string());
}

Task<Result<void>> mark_pr_ready(std::string dir, std::uint64_t number)
{
    co_return co_await run_pr(std::move(dir), argv("pr", "ready", std::to_string(number)));
}

Task<Result<void>> reopen_pr(std::string dir, std::uint64_t number)
{
    co_return co_await run_pr(std::move(dir), argv("pr", "reopen", std::to_string(number)));
}

Task<Result<void>> merge_pr(std::string dir, std::uint64_t number, MergeMethod method)
{
    auto merged = co_await run_pr(dir, argv("pr", "merge", std::to_string(number), std::string(merge_flag(method))));
    if (merged)
        co_return merged;
    // gh can fail after GitHub merged (a local branch step, a network cut
    // on the way back): the pull request's own state decides.
    if (co_await merged_state(dir, number))
        co_return Result<void> {};
    co_return merged;
}

Task<Result<void>> delete_branch(std::string dir, std::uint64_t number)
{
    auto slug = co_await repo_slug(dir);
    if (!slug)
        co_return std::move(slug).error();
    auto view = co_await gh(dir, argv("pr", "view", std::to_string(number), "--json", "headRefName,isCrossRepository"));
    if (!view)
        co_return std::move(view).error();
    auto branch = head_ref_to_delete(*view);
    if (!branch)
        co_return std::move(branch).error();
    co_return co_await run_pr(std::move(dir), argv("api", "-X", "DELETE", branch_ref_path(*slug, *branch)));
}

} // namespace tolk::github
