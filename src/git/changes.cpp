#include "base/fd.h"
#include "git/git.h"
#include "git/lines.h"
#include "rt/async.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::git {

namespace {

constexpr std::string_view SNAPSHOT_GONE
    = "this turn's snapshot is no longer in the repository \xE2\x80\x94 git has since collected it";

// Pieces between NUL bytes, empty ones skipped.
std::vector<std::string_view> nul_pieces(std::string_view text)
{
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        auto nul = text.find('\0');
        auto piece = text.substr(0, nul);
        if (!piece.empty())
            pieces.push_back(piece);
        if (nul == std::string_view::npos)
            break;
        text.remove_prefix(nul + 1);
    }
    return pieces;
}

ChangeStatus status_of(std::string_view text)
{
    if (text.empty())
        return ChangeStatus::Modified;
    switch (text.front()) {
    case 'A':
        return ChangeStatus::Added;
    case 'C':
    case 'R':
        return ChangeStatus::Renamed;
    case 'D':
        return ChangeStatus::Deleted;
    default:
        return ChangeStatus::Modified;
    }
}

struct Stamp {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
    auto operator<=>(Stamp const&) const = default;
};

// Each file's modification time from `from` to `to` of the list into
// `stamps`; unreadable ones the epoch. Relative to the top directory's
// descriptor: no path built per file.
void read_stamps(int dir, std::vector<ChangedFile> const& files, std::size_t from, std::size_t to, std::vector<Stamp>& stamps)
{
    for (std::size_t i = from; i < to; ++i) {
        struct stat info;
        if (::fstatat(dir, files[i].path.c_str(), &info, 0) == 0)
            stamps[i] = { info.st_mtim.tv_sec, info.st_mtim.tv_nsec };
    }
}

// A list this long is read in two halves at once: 10,000 files took a
// tenth of the whole view's time on one thread.
constexpr std::size_t STAMPS_SPLIT_AT = 512;

} // namespace

bool is_object_id(std::string_view id)
{
    constexpr std::size_t MAX_ID = 64; // a SHA-256 id
    if (id.empty() || id.size() > MAX_ID)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::vector<NameStatusRow> parse_name_status(std::string_view output)
{
    auto pieces = nul_pieces(output);
    std::vector<NameStatusRow> rows;
    std::size_t at = 0;
    while (at < pieces.size()) {
        auto status = pieces[at++];
        if (at >= pieces.size())
            break;
        auto path = pieces[at++];
        if (status.starts_with('C') || status.starts_with('R')) {
            if (at >= pieces.size())
                break;
            rows.push_back({ std::string(status), std::string(pieces[at++]), std::string(path) });
        } else {
            rows.push_back({ std::string(status), std::string(path), std::nullopt });
        }
    }
    return rows;
}

namespace {

// Each numstat record from `at` on, in order, as its path and counts.
std::vector<std::pair<std::string_view, Counts>> numstat_records(std::vector<std::string_view> const& pieces, std::size_t at)
{
    std::vector<std::pair<std::string_view, Counts>> records;
    while (at < pieces.size()) {
        auto record = pieces[at++];
        auto tab1 = record.find('\t');
        if (tab1 == std::string_view::npos)
            continue;
        auto tab2 = record.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos)
            continue;
        auto added = record.substr(0, tab1);
        auto removed = record.substr(tab1 + 1, tab2 - tab1 - 1);
        auto path = record.substr(tab2 + 1);
        if (path.empty()) {
            // A rename: old and new path follow as pieces of their own.
            if (at + 1 >= pieces.size())
                break;
            path = pieces[at + 1];
            at += 2;
        }
        records.emplace_back(path, Counts {
            .added = parse_count(added).value_or(0),
            .removed = parse_count(removed).value_or(0),
            .binary = added == "-",
        });
    }
    return records;
}

std::unordered_map<std::string, Counts> numstat_from(std::vector<std::string_view> const& pieces, std::size_t at)
{
    std::unordered_map<std::string, Counts> counts;
    for (auto const& [path, found] : numstat_records(pieces, at))
        counts[std::string(path)] = found;
    return counts;
}

} // namespace

std::unordered_map<std::string, Counts> parse_numstat(std::string_view output)
{
    return numstat_from(nul_pieces(output), 0);
}

namespace {

// The raw records of `pieces` into `rows`; the position of the first
// numstat record.
std::size_t raw_rows(std::vector<std::string_view> const& pieces, std::vector<NameStatusRow>& rows)
{
    std::size_t at = 0;
    // ":<modes> <ids> <status>", its path, and for a rename or copy the
    // new path; the numstat records follow the last of them.
    while (at < pieces.size() && pieces[at].starts_with(':')) {
        auto header = pieces[at++];
        auto status = header.substr(header.rfind(' ') + 1);
        if (at >= pieces.size())
            break;
        auto path = pieces[at++];
        if (status.starts_with('C') || status.starts_with('R')) {
            if (at >= pieces.size())
                break;
            rows.push_back({ std::string(status), std::string(pieces[at++]), std::string(path) });
        } else {
            rows.push_back({ std::string(status), std::string(path), std::nullopt });
        }
    }
    return at;
}

} // namespace

RawNumstat parse_raw_numstat(std::string_view output)
{
    auto pieces = nul_pieces(output);
    RawNumstat out;
    auto at = raw_rows(pieces, out.rows);
    out.counts = numstat_from(pieces, at);
    return out;
}

std::vector<ChangedFile> changes_of_raw_numstat(std::string_view output)
{
    auto pieces = nul_pieces(output);
    std::vector<NameStatusRow> rows;
    auto at = raw_rows(pieces, rows);
    auto records = numstat_records(pieces, at);
    // Both from one diff queue: the counts come in the rows' order, so on
    // 10,000 files no map of paths is built. Where they do not line up, or
    // a path comes twice, by path as merge_changes does.
    bool lined_up = records.size() == rows.size();
    for (std::size_t i = 0; lined_up && i < rows.size(); ++i)
        lined_up = records[i].first == rows[i].path && (i == 0 || rows[i - 1].path < rows[i].path);
    if (!lined_up) {
        std::unordered_map<std::string, Counts> counts;
        for (auto const& [path, found] : records)
            counts[std::string(path)] = found;
        return merge_changes(std::move(rows), counts);
    }
    std::vector<ChangedFile> files;
    files.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto const& found = records[i].second;
        files.push_back(ChangedFile {
            .path = std::move(rows[i].path),
            .oldPath = std::move(rows[i].old_path),
            .status = status_of(rows[i].status),
            .added = found.added,
            .removed = found.removed,
            .binary = found.binary,
        });
    }
    return files;
}

std::vector<ChangedFile> merge_changes(std::vector<NameStatusRow> rows, std::unordered_map<std::string, Counts> const& counts)
{
    std::vector<ChangedFile> files;
    files.reserve(rows.size());
    for (auto& row : rows) {
        Counts found;
        if (auto it = counts.find(row.path); it != counts.end())
            found = it->second;
        files.push_back(ChangedFile {
            .path = std::move(row.path),
            .oldPath = std::move(row.old_path),
            .status = status_of(row.status),
            .added = found.added,
            .removed = found.removed,
            .binary = found.binary,
        });
    }
    return files;
}

Task<Result<std::vector<ChangedFile>>> diff_trees(fs::path dir, std::string base, std::string head)
{
    // One diff gives both the statuses and the counts: on 100,000 files two
    // diffs one after the other took twice git's own time.
    auto out = co_await git(dir, argv("diff", "-M", "-z", "--raw", "--numstat", base, head, "--"));
    if (!out)
        co_return Fail("git diff --raw --numstat failed");
    co_return changes_of_raw_numstat(*out);
}

namespace {

Task<void> sort_by_recency_under(fs::path dir, std::optional<std::string> top_line, std::vector<ChangedFile>& files)
{
    if (files.empty())
        co_return;
    fs::path top = top_line ? fs::path(*top_line) : dir;
    // One hop to the blocking pool for the whole list (or each half), not
    // one per file.
    std::vector<Stamp> stamps(files.size());
    Fd dir_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd) {
        int at = dir_fd.get();
        auto const* list = &files;
        auto* into = &stamps;
        std::size_t half = files.size() < STAMPS_SPLIT_AT ? files.size() : files.size() / 2;
        std::optional<rt::JoinHandle<void>> second;
        if (half < files.size())
            second.emplace(rt::spawn_join(rt::run_blocking([at, list, into, half] { read_stamps(at, *list, half, list->size(), *into); })));
        co_await rt::run_blocking([at, list, into, half] { read_stamps(at, *list, 0, half, *into); });
        if (second)
            co_await second->join();
    }
    // Sorted as positions, each compare two loads; then moved once.
    std::vector<std::uint32_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = std::uint32_t(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (stamps[a] != stamps[b])
            return stamps[a] > stamps[b];
        if (files[a].path != files[b].path)
            return files[a].path < files[b].path;
        return a < b;
    });
    std::vector<ChangedFile> sorted;
    sorted.reserve(files.size());
    for (auto i : order)
        sorted.push_back(std::move(files[i]));
    files = std::move(sorted);
}

// git prints paths from the repository's top directory, whatever
// subdirectory it runs in; joined to a subdirectory cwd they name nothing,
// and every file would sort as the epoch.
Task<std::optional<std::string>> top_of(fs::path dir)
{
    auto top = co_await git_line(std::move(dir), argv("rev-parse", "--show-toplevel"));
    co_return top;
}

} // namespace

Task<void> sort_by_recency(fs::path dir, std::vector<ChangedFile>& files)
{
    if (files.empty())
        co_return;
    auto top = co_await top_of(dir);
    co_await sort_by_recency_under(std::move(dir), std::move(top), files);
}

Task<Result<ChangeSet>> changes_since(fs::path dir, std::string baseline, std::optional<std::string> head)
{
    if (!is_object_id(baseline))
        co_return Fail("invalid baseline id");
    if (head && !is_object_id(*head))
        co_return Fail("invalid head id");
    bool working_tree = !head;
    Result<std::vector<ChangedFile>> files = Fail("no diff");
    // The top directory the recency sort needs, as the snapshot found it.
    std::optional<std::string> top;
    if (working_tree) {
        // The snapshot's index against the baseline is the diff of the
        // snapshot's tree, read while that tree is written.
        auto snapshot = co_await snapshot_with(dir, argv("diff", "--cached", "-M", "-z", "--raw", "--numstat", baseline, "--"));
        if (!snapshot.tree)
            co_return Fail("could not snapshot the working tree");
        head = std::move(snapshot.tree);
        if (snapshot.top)
            top = snapshot.top->string();
        if (snapshot.query)
            files = changes_of_raw_numstat(*snapshot.query);
    }
    if (!files)
        files = co_await diff_trees(dir, baseline, *head);
    if (!files) {
        bool gone = !co_await object_exists(dir, baseline);
        if (!gone)
            gone = !co_await object_exists(dir, *head);
        if (gone)
            co_return Fail(std::string(SNAPSHOT_GONE));
        co_return std::move(files).error();
    }
    if (working_tree) {
        if (!top)
            top = co_await top_of(dir);
        co_await sort_by_recency_under(dir, std::move(top), *files);
    }
    ChangeSet set { .base = std::move(baseline), .head = std::move(*head), .files = std::move(*files) };
    for (auto const& file : set.files) {
        set.added += file.added;
        set.removed += file.removed;
    }
    co_return set;
}

} // namespace tolk::git
