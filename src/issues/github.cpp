/*
 * Lists, reads, opens and closes GitHub issues by running gh and turning its JSON into the
 * tracker-neutral types. A request takes its working directory from neutral_dir, goes through run,
 * which sorts failures into "not connected" and the rest, then through parse and the map
 * functions. Those tolerate absent fields; an issue is given up only when it has no usable number.
 * The account lookup has a process-wide cache behind a shared lock, which read_account itself
 * neither reads nor fills: its caller does both.
 */
#include "issues/github.h"

#include "base/utf8.h"
#include "git/git.h"
#include "github/github.h"
#include "issues/linear.h"
#include "issues/members.h"
#include "store/home.h"
#include "store/projects.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <mutex>
#include <shared_mutex>

namespace tolk::issues::github {

namespace {

using nlohmann::json;

// These must cover what map_issue reads. A field missing here raises no error; it just comes out
// empty in every issue.
constexpr std::string_view ISSUE_FIELDS
    = "number,title,url,state,assignees,author,labels,closedByPullRequestsReferences,createdAt,updatedAt,id";
// Adds the body and the comments, which are fetched for a single issue and not for a whole list.
constexpr std::string_view DETAIL_FIELDS
    = "number,title,body,url,state,assignees,author,labels,closedByPullRequestsReferences,createdAt,updatedAt,id,comments";
// What gh is asked for at most; a repository with more shows the first ones.
constexpr std::string_view LABEL_LIMIT = "100";
constexpr std::string_view SORT_MARKER = "sort:";
// The leading space parts it from the user's words; search_text trims it off when there are none.
constexpr std::string_view SORT_NEWEST = " sort:created-desc";

// The outer optional says whether gh was asked, the inner one what it answered: no outer value is
// "not asked yet", an outer value holding nothing is "asked, no account".
struct AccountCache {
    std::shared_mutex lock;
    std::optional<std::optional<TrackerAccount>> value;
};

AccountCache& account_cache()
{
    static auto* cache = new AccountCache; // outlives tasks still running at exit
    return *cache;
}

// Builds one argument per part from a mix of literals, strings and string views. emplace_back is
// needed because a string_view converts to std::string only explicitly.
template<class... A>
std::vector<std::string> argv(A&&... parts)
{
    std::vector<std::string> out;
    out.reserve(sizeof...(parts));
    (out.emplace_back(std::forward<A>(parts)), ...);
    return out;
}

// A JSON integer that is not negative; 5.0 and 5e0 are not integers here.
std::optional<std::uint64_t> whole_number(json const* value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    // The JSON library keeps signed and unsigned integers as separate kinds; a signed one counts
    // when it is zero or more.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

// Changes A to Z only and ignores the locale; bytes of UTF-8 characters pass through as they are.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

namespace {

void add_filters(std::vector<std::string>& args, IssueQuery const& query)
{
    switch (query.scope) {
    case IssueScope::Assigned:
        args.push_back("--assignee");
        args.push_back("@me");
        break;
    case IssueScope::Created:
        args.push_back("--author");
        args.push_back("@me");
        break;
    case IssueScope::All:
        break;
    }
    if (query.label && !query.label->empty()) {
        args.push_back("--label");
        args.push_back(*query.label);
    }
    // Passed even when the user typed nothing, because search_text then still yields the sort
    // order.
    args.push_back("--search");
    args.push_back(search_text(query.text));
}

} // namespace

// gh can take the repository from the directory it runs in. The issue and label commands here name
// it with -R and run in the app's own directory, so no checkout has a say.
Task<Outcome<std::string>> neutral_dir()
{
    auto home = co_await store::get_home_app_dir();
    if (!home)
        co_return IssueUnavailable::other(home.error());
    co_return lossy_utf8(home->native());
}

// Without a limit, the default inside GhBound stands. Failures come back as text, so their kind is
// told from the wording.
Task<Outcome<std::string>> run(std::string dir, std::vector<std::string> args,
    std::optional<std::chrono::seconds> limit, rt::proc::KillOnDrop at_exit)
{
    ::tolk::github::GhBound bound { .at_exit = at_exit };
    if (limit)
        bound.limit = *limit;
    auto out = co_await ::tolk::github::gh(std::move(dir), std::move(args), bound);
    if (out)
        co_return std::move(*out);
    std::string const& text = out.error().text();
    // A missing gh counts as not connected, the same as a gh without a login.
    if (text.starts_with(::tolk::github::GH_NOT_FOUND))
        co_return IssueUnavailable::not_connected();
    auto lower = ascii_lower(text);
    // Should gh word its login errors differently, they fall through to "other" and the user sees
    // gh's own text.
    if (lower.find("gh auth login") != std::string::npos || lower.find("authentication token") != std::string::npos)
        co_return IssueUnavailable::not_connected();
    co_return IssueUnavailable::other(text);
}

Outcome<json> parse(std::string const& answer)
{
    auto parsed = ::tolk::json::Json::parse(answer);
    if (!parsed)
        return IssueUnavailable::other(parsed.error());
    return std::move(parsed->get());
}

// Splits "owner/repo#number" after trimming: " acme/app#12 " gives "acme/app" and 12. "#5",
// "app#5", "a/b/c#5" and "acme/app#" give nothing.
std::optional<std::pair<std::string, std::uint64_t>> split_identifier(std::string_view raw)
{
    std::string text = trim(raw);
    auto hash = text.rfind('#');
    if (hash == std::string::npos)
        return std::nullopt;
    std::string repo = text.substr(0, hash);
    // Exactly one slash, with text on both sides of it.
    auto slash = repo.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= repo.size()
        || repo.find('/', slash + 1) != std::string::npos)
        return std::nullopt;
    std::string_view digits = std::string_view(text).substr(hash + 1);
    // from_chars takes no plus sign, so one is dropped: "+12" reads as 12, while "++12" fails the
    // digit check below.
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The digits are known to be good by now, so this catches overflow: 18446744073709551616, one
    // past the largest 64-bit value, is refused and not wrapped.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return std::pair { std::move(repo), number };
}

// The order matters: map_state picks by index, 0 for open and 1 for closed. The ids are also the
// targets that update_issue compares with.
std::vector<IssueState> states()
{
    return {
        IssueState { .id = "open", .name = "Open", .kind = IssueStateKind::Unstarted, .color = "#1a7f37" },
        IssueState { .id = "completed", .name = "Closed", .kind = IssueStateKind::Completed, .color = "#8250df" },
    };
}

// Anything but "closed", in whatever case, counts as open, a missing or non-text state included.
IssueState map_state(json const& object)
{
    auto const* state = member(object, "state");
    bool closed = state && state->is_string() && ascii_lower(state->get<std::string>()) == "closed";
    return states()[closed ? 1 : 0];
}

// No login means no person. An empty name falls back to the login, and a bot gets no avatar
// address.
std::optional<IssuePerson> map_person(json const& object)
{
    std::string login = text_of(object, "login");
    if (login.empty())
        return std::nullopt;
    std::string name = text_of(object, "name");
    auto const* is_bot = member(object, "is_bot");
    // Compared as JSON values, so an is_bot that is not a boolean is simply unequal and does not
    // throw.
    bool bot = (is_bot && *is_bot == json(true)) || login.ends_with("[bot]");
    IssuePerson person { .name = name.empty() ? login : name, .avatar = std::nullopt };
    if (!bot)
        person.avatar = "https://" + std::string(WEB_HOST) + "/" + login + ".png";
    return person;
}

// "d73a4a" becomes "#d73a4a"; a missing colour stays empty, not a lone "#".
std::string map_label_color(json const& object)
{
    std::string color = text_of(object, "color");
    return color.empty() ? std::string() : "#" + color;
}

std::vector<std::uint32_t> pull_requests(json const& list)
{
    std::vector<std::uint32_t> numbers;
    if (list.is_array())
        for (auto const& element : list)
            if (auto n = whole_number(member(element, "number")))
                numbers.push_back(static_cast<std::uint32_t>(*n));
    return pr_numbers(std::move(numbers));
}

std::vector<IssueComment> map_comments(json const& list)
{
    std::vector<IssueComment> comments;
    if (!list.is_array())
        return comments;
    for (auto const& element : list) {
        IssueComment comment;
        auto const* author = member(element, "author");
        // A comment whose author is absent or has no login is kept under "Unknown", so the thread
        // has no gaps.
        comment.author = (author ? map_person(*author) : std::nullopt)
                             .value_or(IssuePerson { .name = "Unknown", .avatar = std::nullopt });
        comment.body = text_of(element, "body");
        comment.createdAt = text_of(element, "createdAt");
        if (auto url = text_of(element, "url"); !url.empty())
            comment.url = std::move(url);
        comments.push_back(std::move(comment));
    }
    return comments;
}

// The number is the one field an issue cannot do without, as its identifier is built from it;
// other absent texts are left empty.
std::optional<Issue> map_issue(json const& object, std::string const& repo)
{
    auto number = whole_number(member(object, "number"));
    if (!number)
        return std::nullopt;
    Issue issue;
    issue.tracker = IssueTracker::Github;
    issue.id = text_of(object, "id");
    // The same form split_identifier takes apart, so a listed issue can be handed straight back to
    // get_issue.
    issue.identifier = repo + "#" + std::to_string(*number);
    issue.title = text_of(object, "title");
    issue.url = text_of(object, "url");
    issue.state = map_state(object);
    issue.priority = IssuePriority::None;
    // GitHub allows several assignees, the Issue holds one: the first is taken.
    if (auto const* assignees = member(object, "assignees"); assignees && assignees->is_array() && !assignees->empty())
        issue.assignee = map_person(assignees->front());
    if (auto const* author = member(object, "author"))
        issue.author = map_person(*author);
    if (auto const* labels = member(object, "labels"); labels && labels->is_array())
        for (auto const& label : *labels)
            issue.labels.push_back({ text_of(label, "name"), map_label_color(label) });
    issue.team = repo;
    issue.updatedAt = text_of(object, "updatedAt");
    issue.createdAt = text_of(object, "createdAt");
    if (auto const* prs = member(object, "closedByPullRequestsReferences"))
        issue.pullRequests = pull_requests(*prs);
    return issue;
}

// Adds newest-first unless the user chose an order. "crash" becomes "crash sort:created-desc",
// empty text becomes "sort:created-desc", and "crash sort:updated-asc" stays as typed.
std::string search_text(std::optional<std::string> const& text)
{
    std::string trimmed = trim(text.value_or(""));
    std::string_view rest = trimmed;
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(SPACE);
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        // Tested only at the start of a word, so "resort:x" does not pass for a sort order and
        // still gets the default.
        if (rest.starts_with(SORT_MARKER))
            return trimmed;
        auto end = rest.find_first_of(SPACE);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return trim(trimmed + std::string(SORT_NEWEST));
}

Task<Outcome<IssueDetail>> get_issue(std::string identifier, std::optional<std::chrono::seconds> limit,
    rt::proc::KillOnDrop at_exit)
{
    auto split = split_identifier(identifier);
    if (!split)
        co_return IssueUnavailable::other(identifier + " is not an issue identifier");
    auto dir = co_await neutral_dir();
    if (!dir)
        co_return dir.why;
    auto out = co_await run(*dir, argv("issue", "view", std::to_string(split->second), "-R", split->first, "--json", DETAIL_FIELDS), limit, at_exit);
    if (!out)
        co_return out.why;
    auto answer = parse(*out);
    if (!answer)
        co_return answer.why;
    auto issue = map_issue(*answer, split->first);
    // gh answered with valid JSON, but without a usable number in it.
    if (!issue)
        co_return IssueUnavailable::other("No issue " + identifier);
    IssueDetail detail { .issue = std::move(*issue), .description = std::nullopt, .comments = {}, .states = states() };
    // A blank body is left as no description, so the caller need not tell the two apart.
    if (auto body = trim(text_of(*answer, "body")); !body.empty())
        detail.description = std::move(body);
    if (auto const* comments = member(*answer, "comments"))
        detail.comments = map_comments(*comments);
    co_return detail;
}

Task<Outcome<std::vector<Issue>>> list_issues(IssueQuery query, std::uint64_t page)
{
    // An empty slug is not refused here; the list_issues in browse.cpp does that before calling.
    std::string repo = query.teamId.value_or("");
    auto dir = co_await neutral_dir();
    if (!dir)
        co_return dir.why;
    auto args = argv("issue", "list", "-R", repo, "--json", ISSUE_FIELDS, "--limit", std::to_string(page), "--state",
        query.settled ? "closed" : "open");
    add_filters(args, query);
    auto out = co_await run(*dir, std::move(args));
    if (!out)
        co_return out.why;
    auto answer = parse(*out);
    if (!answer)
        co_return answer.why;
    std::vector<Issue> issues;
    // An answer that is no array gives an empty list, and an element without a number is skipped
    // without failing the rest.
    if (answer->is_array())
        for (auto const& element : *answer)
            if (auto issue = map_issue(element, repo))
                issues.push_back(std::move(*issue));
    co_return issues;
}

Task<Outcome<Done>> update_issue(std::string repo, std::uint64_t number, std::string target)
{
    auto dir = co_await neutral_dir();
    if (!dir)
        co_return dir.why;
    std::string n = std::to_string(number);
    // The current state is read first, so closing a closed issue or opening an open one succeeds
    // without a second gh command.
    auto out = co_await run(*dir, argv("issue", "view", n, "-R", repo, "--json", "state"));
    if (!out)
        co_return out.why;
    auto answer = parse(*out);
    if (!answer)
        co_return answer.why;
    if (map_state(*answer).id == target)
        co_return Done {};
    // Every target but "open" closes the issue, so the caller must have checked the id.
    auto args = target == "open" ? argv("issue", "reopen", n, "-R", repo)
                                 : argv("issue", "close", n, "-R", repo, "--reason", "completed");
    auto changed = co_await run(*dir, std::move(args));
    if (!changed)
        co_return changed.why;
    co_return Done {};
}

// Gives each GitHub repository once, in the order of the projects. Two checkouts of one repository
// share a slug, and a project without a slug is passed over. If the projects cannot be read, the
// list is empty.
Task<std::vector<std::string>> repos_of_projects()
{
    std::vector<std::string> repos;
    auto projects = co_await store::projects::list_projects();
    if (!projects)
        co_return repos;
    for (auto const& project : *projects) {
        auto slug = co_await git::github_slug(project.path);
        if (slug && std::find(repos.begin(), repos.end(), *slug) == repos.end())
            repos.push_back(std::move(*slug));
    }
    co_return repos;
}

Task<std::vector<IssueLabel>> labels_of(std::string repo)
{
    std::vector<IssueLabel> labels;
    auto dir = co_await neutral_dir();
    if (!dir)
        co_return labels;
    auto out = co_await run(*dir, argv("label", "list", "-R", repo, "--json", "name,color", "--limit", LABEL_LIMIT));
    // A failed run is carried over as a failed answer, so one check below covers both gh and the
    // parsing.
    Outcome<json> answer = out ? parse(*out) : Outcome<json>(out.why);
    if (!answer) {
        // Logged and not returned: the filters still work without labels.
        std::cerr << "[github labels " << repo << "] " << answer.why.debug() << '\n';
        co_return labels;
    }
    if (answer->is_array())
        for (auto const& element : *answer)
            if (auto name = text_of(element, "name"); !name.empty())
                labels.push_back({ std::move(name), map_label_color(element) });
    co_return labels;
}

Task<IssueFilters> list_filters(std::optional<std::string> repo)
{
    IssueFilters filters;
    for (auto& r : co_await repos_of_projects()) {
        filters.teamStates[r] = states();
        // The slug serves as both values of the team entry, since GitHub has no team here;
        // list_issues expects it back as teamId.
        filters.teams.push_back({ r, r });
    }
    // Labels cost a gh run per repository, so they are read for the chosen one alone.
    if (repo && !repo->empty())
        filters.labels = co_await labels_of(*repo);
    co_return filters;
}

Task<Outcome<TrackerAccount>> read_account()
{
    auto dir = co_await neutral_dir();
    if (!dir)
        co_return dir.why;
    auto out = co_await run(*dir, argv("api", "user", "--jq", "{login,name}"));
    if (!out)
        co_return out.why;
    auto answer = parse(*out);
    if (!answer)
        co_return answer.why;
    std::string login = text_of(*answer, "login");
    // An answer without a login is taken as not connected, which get_integrations then caches.
    if (login.empty())
        co_return IssueUnavailable::not_connected();
    std::string name = text_of(*answer, "name");
    co_return TrackerAccount { .tracker = IssueTracker::Github, .userId = login,
        .userName = name.empty() ? login : name, .orgName = std::string(WEB_HOST) };
}

// Hands out a copy made under the shared lock, so readers do not block one another and a later
// store cannot change what they hold.
std::optional<std::optional<TrackerAccount>> cached_account()
{
    std::shared_lock guard(account_cache().lock);
    return account_cache().value;
}

// Storing nullopt still fills the cache: it records that there is no account. To have gh asked
// again, call forget_account.
void store_account(std::optional<TrackerAccount> account)
{
    std::unique_lock guard(account_cache().lock);
    account_cache().value = std::move(account);
}

void forget_account()
{
    std::unique_lock guard(account_cache().lock);
    // Clears the outer optional, which returns the cache to "not asked yet".
    account_cache().value.reset();
}

} // namespace tolk::issues::github
