#pragma once
// GitHub issues through gh (internal to tolk_issues). gh always runs in the
// application home and names the repository with -R, so it never takes a
// repository from the directory it happens to run in.
#include "issues/issues.h"
#include "rt/process.h"
#include "json/nlohmann.h"

namespace tolk::issues::github {

// The host of GitHub's public web site: avatars and the account's "orgName".
inline constexpr std::string_view WEB_HOST = "github.com";

Task<Outcome<std::string>> neutral_dir();
// `limit`: gh's own 60 s when none; `at_exit`: whether the application's exit ends the run.
Task<Outcome<std::string>> run(std::string dir, std::vector<std::string> args,
    std::optional<std::chrono::seconds> limit = std::nullopt, rt::proc::KillOnDrop at_exit = rt::proc::KillOnDrop::No);
Outcome<nlohmann::json> parse(std::string const& answer);

Task<Outcome<IssueDetail>> get_issue(std::string identifier, std::optional<std::chrono::seconds> limit = std::nullopt,
    rt::proc::KillOnDrop at_exit = rt::proc::KillOnDrop::No);
// The repository is the query's teamId, checked by the caller.
Task<Outcome<std::vector<Issue>>> list_issues(IssueQuery query, std::uint64_t page);
Task<Outcome<Done>> update_issue(std::string repo, std::uint64_t number, std::string target);
Task<IssueFilters> list_filters(std::optional<std::string> repo);
Task<std::vector<std::string>> repos_of_projects();
Task<std::vector<IssueLabel>> labels_of(std::string repo);
Task<Outcome<TrackerAccount>> read_account();

// The account gh is signed in with, cached until recheck_gh: none while not
// known; a known value holds the account or none (not signed in).
std::optional<std::optional<TrackerAccount>> cached_account();
void store_account(std::optional<TrackerAccount> account);
void forget_account();

std::optional<std::pair<std::string, std::uint64_t>> split_identifier(std::string_view text);
std::optional<Issue> map_issue(nlohmann::json const& object, std::string const& repo);
IssueState map_state(nlohmann::json const& object);
std::vector<IssueState> states();
std::optional<IssuePerson> map_person(nlohmann::json const& object);
std::string map_label_color(nlohmann::json const& object);
std::vector<IssueComment> map_comments(nlohmann::json const& list);
std::vector<std::uint32_t> pull_requests(nlohmann::json const& list);
// The search text gh gets: newest first unless the text sorts itself.
std::string search_text(std::optional<std::string> const& text);

} // namespace tolk::issues::github
