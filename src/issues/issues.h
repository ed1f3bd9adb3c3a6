#pragma once
// Issue trackers: GitHub issues through gh, Linear over GraphQL. The records
// both trackers map into, why a tracker call failed, the Linear key's file,
// issue identifiers and the tags of a prompt, and the command bodies.
//
//   auto issues = co_await issues::list_issues(IssueQuery { .tracker = IssueTracker::Github, .teamId = "octo/web" }, 50);
//   if (!issues) co_return issues.error();   // {"kind":"not_connected"} to the front end
#include "base/fail.h"
#include "events/issue_ref.h"
#include "json/codec.h"

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::issues {

template<class T = void>
using Task = asio::awaitable<T>;

// ---- records

// Index order is the sort order of a team's states: never reorder.
enum class IssueStateKind : std::uint8_t { Triage, Backlog, Unstarted, Started, Completed, Canceled, Other };
// Index order is the order of comparison: urgent sorts first.
enum class IssuePriority : std::uint8_t { Urgent, High, Medium, Low, None };
enum class IssueScope : std::uint8_t { Assigned, Created, All };

struct IssueState {
    std::string id;
    std::string name;
    IssueStateKind kind = IssueStateKind::Other;
    std::string color;
    bool operator==(IssueState const&) const = default;
};

struct IssuePerson {
    std::string name;
    std::optional<std::string> avatar;
    bool operator==(IssuePerson const&) const = default;
};

struct IssueLabel {
    std::string name;
    std::string color;
    bool operator==(IssueLabel const&) const = default;
};

struct IssueComment {
    IssuePerson author;
    std::string body;
    std::string createdAt;
    std::optional<std::string> url;
    bool operator==(IssueComment const&) const = default;
};

struct Issue {
    IssueTracker tracker = IssueTracker::Linear;
    std::string id;
    std::string identifier;
    std::string title;
    std::string url;
    IssueState state;
    IssuePriority priority = IssuePriority::None;
    std::optional<IssuePerson> assignee;
    std::optional<IssuePerson> author;
    std::vector<IssueLabel> labels;
    std::optional<std::string> team;
    std::optional<std::string> project;
    std::string updatedAt;
    std::string createdAt;
    std::vector<std::uint32_t> pullRequests;
    bool operator==(Issue const&) const = default;

    IssueRef to_ref() const;
};

struct IssueDetail {
    Issue issue;
    std::optional<std::string> description;
    std::vector<IssueComment> comments;
    std::vector<IssueState> states;
};

struct IssueGroup {
    std::string id;
    std::string name;
    bool operator==(IssueGroup const&) const = default;
};

struct IssueFilters {
    std::vector<IssueGroup> teams;
    std::vector<IssueGroup> projects;
    std::vector<IssueLabel> labels;
    std::map<std::string, std::vector<IssueState>> teamStates;
};

struct IssueAsset {
    std::string mime;
    std::string dataUrl;
    std::uint64_t bytes = 0;
};

struct IssueQuery {
    IssueTracker tracker = IssueTracker::Linear;
    std::optional<std::string> text;
    IssueScope scope = IssueScope::Assigned;
    std::optional<std::string> teamId;
    std::optional<std::string> projectId;
    std::optional<std::string> label;
    bool settled = false;
};

struct IntegrationsView {
    std::optional<TrackerAccount> linear;
    std::optional<TrackerAccount> github;
};

// Why a tracker call failed; the front end branches on "kind".
struct IssueUnavailable {
    enum class Kind : std::uint8_t { NotConnected, Unauthorized, Offline, Other };
    Kind kind = Kind::Other;
    std::string detail; // Offline and Other only

    static IssueUnavailable not_connected() { return { Kind::NotConnected, {} }; }
    static IssueUnavailable unauthorized() { return { Kind::Unauthorized, {} }; }
    static IssueUnavailable offline(std::string why) { return { Kind::Offline, std::move(why) }; }
    static IssueUnavailable other(std::string why) { return { Kind::Other, std::move(why) }; }
    // The outermost message only.
    static IssueUnavailable other(Fail const& fail) { return other(fail.text()); }

    // {"kind":"not_connected"} / {"kind":"offline","detail":"..."}
    std::string json() const;
    // NotConnected, Other("quoted \"detail\""): for stderr lines.
    std::string debug() const;
    // The command error whose JSON value is the object itself.
    Fail as_fail() const;
    bool operator==(IssueUnavailable const&) const = default;
};

// A tracker result: the value or why not.
template<class T>
struct Outcome {
    std::optional<T> value;
    IssueUnavailable why;
    Outcome(T v) : value(std::move(v)) { }
    Outcome(IssueUnavailable u) : why(std::move(u)) { }
    explicit operator bool() const { return value.has_value(); }
    T& operator*() { return *value; }
    T* operator->() { return &*value; }
};
struct Done { };

// Letter case ignored for ASCII letters only.
bool same_identifier(std::string_view a, std::string_view b);

// ---- credentials (~/.tolk/credentials.json, owner-only)

using Credentials = std::map<std::string, std::string>;

Task<Result<std::filesystem::path>> credentials_path();
// Never fails: an unreadable file reads as empty, with a stderr line.
Task<Credentials> read_credentials();
Task<Result<void>> write_credentials(Credentials map);
Result<void> write_credentials_at(std::filesystem::path const& path, Credentials const& map);
Task<std::optional<std::string>> read_key();
// As read_key, but a file that cannot be read is its failure, for the
// commands that answer whether Linear is connected.
Task<Result<std::optional<std::string>>> stored_key();
Task<Outcome<std::string>> linear_key();
// Under the credentials lock. A file that cannot be read or parsed is
// moved aside first, so its other members survive for the user.
Task<Result<void>> write_key(std::string key);
// Fails, leaving the file as it is, when the file cannot be read.
Task<Result<void>> delete_key();

// ---- identifiers and prompt tags

// TLK-53 for "tlk-53.", owner/web#12 for "owner/web#12)"; none when the text
// is no identifier.
std::optional<std::string> parse_identifier(std::string_view text);
std::vector<std::string> issue_tags(std::string_view prompt);

struct WantedTag {
    std::string identifier;
    bool mentioned = false;
    bool named = false;
};
struct ExpandedTags {
    std::string text;
    std::vector<IssueRef> issues; // go with the message
    std::vector<IssueRef> link;   // become links of the session
};

// What becomes of a tag typed in the prompt: it travels with the message
// only, or (the window's composer, where the user picked it) it is also
// linked once the tracker knows it. Named identifiers are always linked.
enum class TypedTags { Travel, Link };

std::vector<WantedTag> wanted_tags(std::string_view prompt, std::vector<std::string> const& named);
ExpandedTags apply_tags(std::string const& prompt, std::vector<WantedTag> const& wanted,
    std::vector<std::optional<IssueRef>> const& fetched, TypedTags typed = TypedTags::Travel);
// Never fails; a prompt without tags or named identifiers reads no file.
Task<ExpandedTags> expand_tags(std::string prompt, std::vector<std::string> named, TypedTags typed = TypedTags::Travel);

// ---- command bodies

inline constexpr std::uint64_t PAGE_MIN = 1;
// Linear's page limit; GitHub lists are held to the same bound.
inline constexpr std::uint64_t PAGE_MAX = 250;

Task<Result<std::vector<Issue>>> list_issues(IssueQuery query, std::uint64_t limit);
Task<Result<IssueFilters>> list_issue_filters(IssueTracker tracker, std::optional<std::string> repo);
Task<Result<IssueDetail>> get_issue(std::string identifier, std::optional<std::string> id);
Task<Result<IssueDetail>> update_issue(std::string identifier, std::string id, std::optional<std::string> state_id,
    std::optional<IssuePriority> priority);
Task<Result<std::optional<std::string>>> github_repo(std::string cwd);
Task<Result<std::vector<IssueRef>>> unlink_issue(std::string session_id, std::string key);
Task<Result<IssueAsset>> fetch_issue_asset(std::string url);
// Fails when the credentials file cannot be read, with the reason.
Task<Result<IntegrationsView>> get_integrations();
Task<Result<IntegrationsView>> connect_linear(std::string key);
Task<Result<IntegrationsView>> disconnect_linear();

} // namespace tolk::issues

namespace tolk::json {

template<>
inline constexpr auto ENUM<issues::IssueStateKind> = enumeration<issues::IssueStateKind>("IssueStateKind",
    { { issues::IssueStateKind::Triage, "triage" }, { issues::IssueStateKind::Backlog, "backlog" },
        { issues::IssueStateKind::Unstarted, "unstarted" }, { issues::IssueStateKind::Started, "started" },
        { issues::IssueStateKind::Completed, "completed" }, { issues::IssueStateKind::Canceled, "canceled" },
        { issues::IssueStateKind::Other, "other" } });

template<>
inline constexpr auto ENUM<issues::IssuePriority> = enumeration<issues::IssuePriority>("IssuePriority",
    { { issues::IssuePriority::Urgent, "urgent" }, { issues::IssuePriority::High, "high" },
        { issues::IssuePriority::Medium, "medium" }, { issues::IssuePriority::Low, "low" },
        { issues::IssuePriority::None, "none" } });

template<>
inline constexpr auto ENUM<issues::IssueScope> = enumeration<issues::IssueScope>("IssueScope",
    { { issues::IssueScope::Assigned, "assigned" }, { issues::IssueScope::Created, "created" },
        { issues::IssueScope::All, "all" } });

template<>
inline constexpr auto RECORD<issues::IssueState> = record("IssueState",
    required("id", &issues::IssueState::id), required("name", &issues::IssueState::name),
    required("kind", &issues::IssueState::kind), required("color", &issues::IssueState::color));

template<>
inline constexpr auto RECORD<issues::IssuePerson> = record("IssuePerson",
    required("name", &issues::IssuePerson::name), optional("avatar", &issues::IssuePerson::avatar));

template<>
inline constexpr auto RECORD<issues::IssueLabel> = record("IssueLabel",
    required("name", &issues::IssueLabel::name), required("color", &issues::IssueLabel::color));

template<>
inline constexpr auto RECORD<issues::IssueComment> = record("IssueComment",
    required("author", &issues::IssueComment::author), required("body", &issues::IssueComment::body),
    required("createdAt", &issues::IssueComment::createdAt), optional("url", &issues::IssueComment::url));

template<>
inline constexpr auto RECORD<issues::Issue> = record("Issue",
    required("tracker", &issues::Issue::tracker), required("id", &issues::Issue::id),
    required("identifier", &issues::Issue::identifier), required("title", &issues::Issue::title),
    required("url", &issues::Issue::url), required("state", &issues::Issue::state),
    required("priority", &issues::Issue::priority), optional("assignee", &issues::Issue::assignee),
    optional("author", &issues::Issue::author), required("labels", &issues::Issue::labels),
    optional("team", &issues::Issue::team), optional("project", &issues::Issue::project),
    required("updatedAt", &issues::Issue::updatedAt), required("createdAt", &issues::Issue::createdAt),
    required("pullRequests", &issues::Issue::pullRequests));

template<>
inline constexpr auto RECORD<issues::IssueDetail> = record("IssueDetail",
    flatten(&issues::IssueDetail::issue), optional("description", &issues::IssueDetail::description),
    required("comments", &issues::IssueDetail::comments), required("states", &issues::IssueDetail::states));

template<>
inline constexpr auto RECORD<issues::IssueGroup> = record("IssueGroup",
    required("id", &issues::IssueGroup::id), required("name", &issues::IssueGroup::name));

template<>
inline constexpr auto RECORD<issues::IssueFilters> = record("IssueFilters",
    required("teams", &issues::IssueFilters::teams), required("projects", &issues::IssueFilters::projects),
    required("labels", &issues::IssueFilters::labels), required("teamStates", &issues::IssueFilters::teamStates));

template<>
inline constexpr auto RECORD<issues::IssueAsset> = record("IssueAsset",
    required("mime", &issues::IssueAsset::mime), required("dataUrl", &issues::IssueAsset::dataUrl),
    required("bytes", &issues::IssueAsset::bytes));

template<>
inline constexpr auto RECORD<issues::IssueQuery> = record("IssueQuery",
    defaulted("tracker", &issues::IssueQuery::tracker), optional("text", &issues::IssueQuery::text),
    defaulted("scope", &issues::IssueQuery::scope), optional("teamId", &issues::IssueQuery::teamId),
    optional("projectId", &issues::IssueQuery::projectId), optional("label", &issues::IssueQuery::label),
    defaulted("settled", &issues::IssueQuery::settled));

template<>
inline constexpr auto RECORD<issues::IntegrationsView> = record("IntegrationsView",
    optional("linear", &issues::IntegrationsView::linear), optional("github", &issues::IntegrationsView::github));

} // namespace tolk::json
