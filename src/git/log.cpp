/*
 * Reads commit history and the reflog by running git and turning its text into `Commit` values.
 * Both log functions ask for the same `LOG_FORMAT` and hand the output to `parse_log`, which picks
 * fields by position, so the format, `LOG_FIELDS` and those positions have to change together. The
 * branch log first looks for the commit the branch started from, in its reflog, and falls back on
 * the default remote branch. A git command that fails gives an empty list, which a caller cannot
 * tell from a history without commits.
 */
#include "git/git.h"
#include "git/lines.h"

#include <algorithm>
#include <array>

namespace tolk::git {

namespace {

// Every field ends in NUL (%x00 and -z's terminator): git refuses a NUL in
// a commit message and in an author, so no field can hold one, while any
// other byte (0x1F, newlines, tabs) may be in a name or a subject.
constexpr std::string_view LOG_FORMAT = "--format=%H%x00%P%x00%an%x00%ae%x00%aI%x00%s%x00%b";
// Six %x00 separators end the first six fields and -z ends the body, which makes seven.
constexpr std::size_t LOG_FIELDS = 7;

constexpr std::string_view REFLOG_CREATED = "branch: Created from ";
constexpr std::string_view REFLOG_RESET = "branch: Reset to ";

std::string page_size(std::uint32_t limit)
{
    // A limit of 0 becomes 1, as `-n 0` would list nothing.
    return std::to_string(std::clamp<std::uint32_t>(limit, 1, MAX_LOG_PAGE));
}

} // namespace

std::vector<Commit> parse_log(std::string_view output)
{
    std::vector<Commit> commits;
    // Views into `output`, copied into strings only once a record is full. Ten fields give one
    // commit, and the last three are dropped.
    std::array<std::string_view, LOG_FIELDS> fields;
    std::size_t filled = 0;
    while (!output.empty()) {
        auto nul = output.find('\0');
        fields[filled++] = output.substr(0, nul);
        output.remove_prefix(nul == std::string_view::npos ? output.size() : nul + 1);
        if (filled < LOG_FIELDS)
            continue;
        filled = 0;
        auto sha = trim(fields[0]);
        if (sha.empty())
            continue;
        // %P separates parents by spaces: a merge's "a b" keeps "a", its first parent, and a root
        // commit's empty field gives none.
        auto parents = split_fields(fields[1]);
        commits.push_back(Commit {
            .sha = std::string(sha),
            .parent = parents.empty() ? std::nullopt : std::optional<std::string>(parents.front()),
            .subject = std::string(fields[5]),
            .body = std::string(trim(fields[6])),
            .author = std::string(fields[2]),
            .authorEmail = std::string(trim(fields[3])),
            .authoredAt = std::string(trim(fields[4])),
        });
    }
    return commits;
}

std::optional<std::string> parse_fork_point(std::string_view reflog)
{
    std::optional<std::string_view> found;
    // The reflog runs newest first, so the first match is the latest creation or reset.
    // `for_each_line` cannot be stopped early; once `found` is set, the remaining lines are passed
    // over.
    for_each_line(reflog, [&](std::string_view line) {
        if (found)
            return;
        auto tab = line.find('\t');
        if (tab == std::string_view::npos)
            return;
        auto message = line.substr(tab + 1);
        if (message.starts_with(REFLOG_CREATED) || message.starts_with(REFLOG_RESET))
            found = trim(line.substr(0, tab));
    });
    if (!found || !is_object_id(*found))
        return std::nullopt;
    return std::string(*found);
}

Task<std::optional<std::string>> fork_point(fs::path dir)
{
    auto branch = co_await current_branch(dir);
    if (!branch)
        co_return std::nullopt;
    auto reflog = co_await git(dir, argv("reflog", "show", "--format=%H%x09%gs", "refs/heads/" + *branch));
    if (!reflog)
        co_return std::nullopt;
    co_return parse_fork_point(*reflog);
}

Task<std::vector<Commit>> log_commits(fs::path dir, std::uint32_t limit, std::uint32_t skip)
{
    auto out = co_await git(std::move(dir),
        argv("log", "-z", LOG_FORMAT, "-n", page_size(limit), "--skip=" + std::to_string(skip), "HEAD", "--"));
    if (!out)
        co_return std::vector<Commit> {};
    co_return parse_log(*out);
}

Task<std::vector<Commit>> log_branch_commits(fs::path dir, std::uint32_t limit, std::uint32_t skip)
{
    // A reflog entry can expire, hence the second choice. With neither base the list is empty
    // rather than the whole history.
    auto base = co_await fork_point(dir);
    if (!base)
        base = co_await default_base(dir);
    if (!base)
        co_return std::vector<Commit> {};
    auto resolved = co_await resolve_commit(dir, *base);
    if (!resolved)
        co_return std::vector<Commit> {};
    // The id, never the name: origin/HEAD may point at a branch named
    // "--output=<file>", which log would take as an option.
    auto out = co_await git(std::move(dir), argv("log", "-z", LOG_FORMAT, "--first-parent", "-n", page_size(limit),
                                                "--skip=" + std::to_string(skip), "HEAD", "--not", *resolved, "--"));
    if (!out)
        co_return std::vector<Commit> {};
    co_return parse_log(*out);
}

} // namespace tolk::git
