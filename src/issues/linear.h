#pragma once
// Linear's GraphQL API with the user's key (internal to tolk_issues). No
// request follows a redirect: the key must reach no other host.
#include "issues/issues.h"
#include "json/nlohmann.h"

#include <chrono>

namespace tolk::issues::linear {

using namespace std::chrono_literals;

// The whole exchange, sending to the last byte of the answer.
inline constexpr std::chrono::milliseconds EXCHANGE_LIMIT = 20s;
// Attachments are read into memory, and once more as Base64.
inline constexpr std::uint64_t ASSET_CAP = 10ull << 20;

// TOLK_LINEAR_ENDPOINT, else Linear's own; TOLK_LINEAR_UPLOADS names the
// upload origin ("https://host"), so tests can point both at a loopback mock.
std::string endpoint();
std::string upload_origin();

extern std::string_view const ISSUES_QUERY;
extern std::string_view const FILTERS_QUERY;
extern std::string_view const UPDATE_MUTATION;
extern std::string_view const ISSUE_QUERY;
extern std::string_view const ISSUE_BY_NUMBER_QUERY;
extern std::string_view const VIEWER_QUERY;

// The answer's "data" (null when none).
Task<Outcome<nlohmann::json>> query(std::string key, std::string_view text, nlohmann::json variables);
std::optional<std::string> first_error(nlohmann::json const& answer);
nlohmann::json build_filter(IssueQuery const& query);
std::optional<nlohmann::json> update_input(std::optional<std::string> const& state_id,
    std::optional<IssuePriority> priority);
std::optional<std::pair<std::string, double>> split_identifier(std::string_view text);

IssueState map_state(nlohmann::json const* node);
std::optional<Issue> map_issue(nlohmann::json const& node);
std::vector<IssueState> map_states(nlohmann::json const& team);
std::vector<IssueGroup> map_groups(nlohmann::json const& data, char const* member);
std::vector<IssueComment> map_comments(nlohmann::json const& node);
Outcome<IssueDetail> read_detail(nlohmann::json const& node, std::string const& identifier);
std::vector<std::uint32_t> pull_requests(nlohmann::json const& node);
IssuePriority priority_of(nlohmann::json const* value);
int priority_number(IssuePriority priority);

Task<Outcome<std::vector<Issue>>> list_issues(std::string key, IssueQuery query, std::uint64_t page);
Task<Outcome<IssueFilters>> list_filters(std::string key);
Task<Outcome<IssueDetail>> get_issue(std::string key, std::string identifier, std::optional<std::string> id);
Task<Outcome<Done>> update_issue(std::string key, std::string id, std::optional<std::string> state_id,
    std::optional<IssuePriority> priority);

bool is_upload(std::string_view url);
Task<Outcome<IssueAsset>> fetch_asset(std::string key, std::string url);
// "image/png" from "image/png; charset=x"; octet-stream when none is usable.
std::string media_type(std::string_view header);

} // namespace tolk::issues::linear

namespace tolk::issues {

// Sorted ascending, repeats removed.
std::vector<std::uint32_t> pr_numbers(std::vector<std::uint32_t> numbers);
// "500 Internal Server Error".
std::string status_text(long status);
std::string trim(std::string_view text);

} // namespace tolk::issues
