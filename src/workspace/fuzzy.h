#pragma once
// The fuzzy file finder: an index of a folder's relative file paths, filled
// by a background scan, and a ranked fuzzy match over it.
#include "base/fail.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolk::workspace::fuzzy {

// Where a path's characters may score, for a bound on its score before
// matching: which characters sit at a word boundary (anywhere, and inside
// the file name), and which pairs of characters are adjacent (hashed).
// Bits as in PathTable::chars, so a set may hold more than the path has.
struct PathShape {
    std::uint64_t boundary = 0;
    std::uint64_t name_boundary = 0;
    std::array<std::uint64_t, 2> pairs {};
};

// Paths in one arena: a scan of 100,000 files makes no per-path allocation.
struct PathTable {
    std::string text;                 // every path, back to back
    std::string lower;                // the same bytes, ASCII lower-cased
    std::vector<std::uint32_t> start; // start[i]..start[i+1] is path i
    std::vector<std::uint32_t> name;  // offset of path i's last component
    std::vector<std::uint64_t> chars; // which characters path i holds, a bit each, case folded
    std::vector<PathShape> shape;

    std::size_t size() const { return start.empty() ? 0 : start.size() - 1; }
    std::string_view path(std::size_t i) const { return std::string_view(text).substr(start[i], start[i + 1] - start[i]); }
    void add(std::string_view relative);
    void append(PathTable const& more);
};

// Walks `root` (not following symbolic links, skipping version-control
// folders and the session worktrees under .claude/worktrees) and hands over batches of relative paths as it goes. Holds three
// descriptors at most, however wide or deep the tree. `folder`, when set,
// is shown each folder entered, by its open descriptor.
void scan_folder(std::filesystem::path const& root, std::atomic<bool> const& stop,
    std::function<void(PathTable&&)> const& batch, std::function<void(int folder_fd)> const& folder = {});

// After its first scan the index follows the folder: inotify reports a file
// made, removed or renamed anywhere in it, and a rescan a moment later
// replaces the table whole (searches meanwhile use the old one). Where the
// folders cannot all be watched, the index rescans on a timer instead.
class Index {
public:
    // Starts the first scan in the background; fails when `root` is not a folder.
    static Result<std::unique_ptr<Index>> create(std::filesystem::path root);
    ~Index();

    // True when the first scan finished within `limit`.
    bool wait_scanned(std::chrono::steady_clock::duration limit);
    // Waits for the first scan, but once `patience` has passed only until
    // it has published some paths; `limit` in all. True when it finished.
    bool wait_first_answer(std::chrono::steady_clock::duration patience, std::chrono::steady_clock::duration limit);

    // Hit indexes into `paths`, best first; `limit` of them at most.
    struct Hit {
        std::uint32_t path;
        std::int32_t score;
    };
    std::vector<Hit> search(std::string_view query, std::size_t limit) const;
    // The same, as relative paths with "/" separators, read under the same
    // lock as the search: a rescan between the two would renumber the hits.
    std::vector<std::string> search_paths(std::string_view query, std::size_t limit) const;
    // For a hit: its relative path with "/" separators.
    std::string path(std::uint32_t i) const;
    std::size_t size() const;
    // Rescans so far (the first scan not counted).
    std::uint64_t rescans() const { return rescan_count.load(); }

private:
    Index() = default;
    void follow(std::filesystem::path const& root);
    mutable std::shared_mutex mutex;
    PathTable paths;
    std::mutex scan_mutex;
    std::condition_variable scan_done;
    bool scanned = false;
    bool has_paths = false; // the first scan has published a batch
    std::atomic<bool> stop { false };
    std::atomic<std::uint64_t> rescan_count { 0 };
    int wake_fd = -1; // an eventfd: the destructor's signal to the follower
    std::thread scanner;
};

// A slot several searches may hold: empty once torn down.
struct Slot {
    std::shared_mutex lock;
    std::unique_ptr<Index> index;
};

// Scores `candidate` against one query term; none when it is no match.
// Exposed for tests and benchmarks.
struct Query {
    std::vector<std::string> terms; // as matched: lower-cased unless the term has capitals
    std::vector<bool> exact_case;
    std::uint64_t chars = 0;        // the terms' characters, as in PathTable::chars
    std::size_t length = 0;         // the terms' lengths summed
    // Per term: for each byte, which of the term's first 64 characters it matches.
    std::vector<std::array<std::uint64_t, 256>> places;
};
Query parse_query(std::string_view text);
std::optional<std::int32_t> score_path(Query const& query, std::string_view path, std::string_view lower, std::size_t name_offset);
std::vector<Index::Hit> search_table(PathTable const& table, Query const& query, std::size_t limit);

} // namespace tolk::workspace::fuzzy
