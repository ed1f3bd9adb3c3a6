// The command bodies: which tracker serves a call, page bounds, the checks
// around a change, connections and attachments.
#include "issues/github.h"
#include "issues/issues.h"

#include "analytics/analytics.h"
#include "issues/linear.h"

#include "agents/binpath.h"
#include "git/git.h"
#include "store/index.h"
#include "store/settings.h"

#include <algorithm>

namespace tolk::issues {

namespace {

// One '#' anywhere picks GitHub: "acme/app#12" goes there, "ENG-12" goes to Linear. The full shape
// is checked later by github::split_identifier, so a malformed GitHub name fails there and is not
// tried on Linear.
bool is_github(std::string_view identifier)
{
    return identifier.find('#') != std::string_view::npos;
}

// Bridges the trackers' Outcome to the commands' Result: a failure's reason becomes a Fail, a
// value is moved out, which is why the outcome must be an rvalue.
template<class T>
Result<T> result_of(Outcome<T>&& outcome)
{
    if (!outcome)
        return outcome.why.as_fail();
    return std::move(*outcome.value);
}

// A node that is no object, an absent key and a value that is not a string give the same empty
// text, so an odd answer from the tracker does not throw here.
std::string member_text(nlohmann::json const& node, char const* key)
{
    if (!node.is_object())
        return {};
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

Task<Result<std::vector<Issue>>> list_issues(IssueQuery query, std::uint64_t limit)
{
    // A limit out of range is pulled to the nearer bound, not refused.
    std::uint64_t page = std::clamp(limit, PAGE_MIN, PAGE_MAX);
    if (query.tracker == IssueTracker::Github) {
        // For GitHub, teamId holds the "owner/repo" slug that ends up behind gh's -R, so there is
        // nothing to list without one.
        if (!query.teamId || query.teamId->empty())
            co_return IssueUnavailable::other("Pick a repository").as_fail();
        co_return result_of(co_await github::list_issues(std::move(query), page));
    }
    // The key is read from the credentials file on each call, so a connect or disconnect counts
    // from the next call on.
    auto key = co_await linear_key();
    if (!key)
        co_return key.why.as_fail();
    co_return result_of(co_await linear::list_issues(std::move(*key), std::move(query), page));
}

// The GitHub branch needs no unwrapping: its list_filters returns plain filters and leaves out
// what it could not read. The Linear branch can fail, for instance when no key is stored.
Task<Result<IssueFilters>> list_issue_filters(IssueTracker tracker, std::optional<std::string> repo)
{
    if (tracker == IssueTracker::Github)
        co_return co_await github::list_filters(std::move(repo));
    auto key = co_await linear_key();
    if (!key)
        co_return key.why.as_fail();
    co_return result_of(co_await linear::list_filters(std::move(*key)));
}

// The id matters to Linear alone; a GitHub identifier already carries the repository and the
// number.
Task<Result<IssueDetail>> get_issue(std::string identifier, std::optional<std::string> id)
{
    if (is_github(identifier))
        co_return result_of(co_await github::get_issue(std::move(identifier)));
    auto key = co_await linear_key();
    if (!key)
        co_return key.why.as_fail();
    co_return result_of(co_await linear::get_issue(std::move(*key), std::move(identifier), std::move(id)));
}

Task<Result<IssueDetail>> update_issue(std::string identifier, std::string id, std::optional<std::string> state_id,
    std::optional<IssuePriority> priority)
{
    if (is_github(identifier)) {
        // Refused before the state is looked at, so a call that asks for both a state and a
        // priority changes nothing on GitHub.
        if (priority)
            co_return IssueUnavailable::other("GitHub issues have no priority").as_fail();
        if (state_id) {
            auto split = github::split_identifier(identifier);
            if (!split)
                co_return IssueUnavailable::other(identifier + " is not an issue identifier").as_fail();
            // These are the two ids github::states() hands out. github::update_issue closes the
            // issue for any target but "open", so an unknown id has to be stopped here.
            if (*state_id != "completed" && *state_id != "open")
                co_return IssueUnavailable::other("No status " + *state_id).as_fail();
            auto changed = co_await github::update_issue(split->first, split->second, *state_id);
            if (!changed)
                co_return changed.why.as_fail();
        }
        // Read again after the change, so the caller gets the issue as GitHub now has it. With no
        // state_id this is a plain read.
        co_return result_of(co_await github::get_issue(std::move(identifier)));
    }
    auto key = co_await linear_key();
    if (!key)
        co_return key.why.as_fail();
    // The key and the id are not moved here, because the read after the change needs them again.
    auto changed = co_await linear::update_issue(*key, id, std::move(state_id), priority);
    if (!changed)
        co_return changed.why.as_fail();
    co_return result_of(co_await linear::get_issue(std::move(*key), std::move(identifier), std::move(id)));
}

Task<Result<std::optional<std::string>>> github_repo(std::string cwd)
{
    co_return co_await git::github_slug(cwd);
}

Task<Result<std::vector<IssueRef>>> unlink_issue(std::string session_id, std::string key)
{
    auto left = co_await store::unlink_session_issue(std::move(session_id), std::move(key));
    if (!left)
        co_return IssueUnavailable::other(left.error()).as_fail();
    co_return std::move(*left);
}

// There is no GitHub branch: an asset is fetched with the Linear key, and without one the call
// fails as not connected.
Task<Result<IssueAsset>> fetch_issue_asset(std::string url)
{
    auto key = co_await linear_key();
    if (!key)
        co_return key.why.as_fail();
    co_return result_of(co_await linear::fetch_asset(std::move(*key), std::move(url)));
}

Task<Result<IntegrationsView>> get_integrations()
{
    IntegrationsView view;
    // "Not connected" while a key may sit in a file that cannot be read
    // would hide why; the answer says it.
    auto key = co_await stored_key();
    if (!key)
        co_return std::move(key).error();
    auto settings = co_await store::settings::read();
    // The account comes from settings but shows only while a key is stored, so an account left in
    // settings after its key is gone does not look connected.
    if (*key)
        view.linear = settings.linearAccount;
    if (!(co_await agents::binpath::gh()))
        co_return view;
    // The cache has two levels: a hit may hold an empty account, meaning gh was asked and is not
    // logged in. That also returns here without running gh again.
    if (auto cached = github::cached_account()) {
        view.github = *cached;
        co_return view;
    }
    auto account = co_await github::read_account();
    if (account) {
        github::store_account(*account);
        view.github = std::move(*account);
    } else if (account.why.kind == IssueUnavailable::Kind::NotConnected) {
        // Only a definite "not connected" is remembered. After another failure, such as a timeout,
        // the cache stays unfilled and the next call asks gh again.
        github::store_account(std::nullopt);
    }
    co_return view;
}

// Proves the key by asking Linear who it belongs to, then stores it, then records the account. A
// key that Linear rejects is therefore never written, and an earlier key stays in place.
Task<Result<IntegrationsView>> connect_linear(std::string raw)
{
    std::string key = trim(raw);
    if (key.empty())
        co_return Fail("Paste a Linear API key first.");
    auto data = co_await linear::query(key, linear::VIEWER_QUERY, nlohmann::json::object());
    if (!data) {
        // Each case returns, so the code below the switch runs only with an answer in hand.
        switch (data.why.kind) {
        case IssueUnavailable::Kind::Unauthorized:
            co_return Fail("Linear rejected that key. Check it was copied whole and has not been revoked.");
        case IssueUnavailable::Kind::Offline:
            co_return Fail("Could not reach Linear: " + data.why.detail);
        case IssueUnavailable::Kind::NotConnected:
        case IssueUnavailable::Kind::Other:
            co_return Fail(data.why.detail);
        }
    }
    if (!data->is_object() || !data->contains("viewer"))
        co_return Fail("Linear answered with no account");
    auto const& viewer = (*data)["viewer"];
    TrackerAccount account { .tracker = IssueTracker::Linear, .userId = member_text(viewer, "id"),
        .userName = member_text(viewer, "name"), .orgName = "" };
    if (viewer.is_object())
        if (auto org = viewer.find("organization"); org != viewer.end())
            account.orgName = member_text(*org, "name");
    // The key goes first: in the other order, a failed key write would leave settings naming an
    // account that has no key.
    if (auto stored = co_await write_key(key); !stored)
        co_return std::move(stored).error();
    auto updated = co_await store::settings::update([&account](store::AppSettings& s) { s.linearAccount = account; });
    if (!updated)
        co_return Fail(updated.error().text());
    analytics::feature_used("linear_connected");
    co_return co_await get_integrations();
}

Task<Result<IntegrationsView>> disconnect_linear()
{
    // If the key cannot be removed, the account is kept as well, so the view goes on showing
    // Linear as connected while its key exists.
    if (auto removed = co_await delete_key(); !removed)
        co_return std::move(removed).error();
    auto updated = co_await store::settings::update([](store::AppSettings& s) { s.linearAccount.reset(); });
    if (!updated)
        co_return Fail(updated.error().text());
    co_return co_await get_integrations();
}

} // namespace tolk::issues
