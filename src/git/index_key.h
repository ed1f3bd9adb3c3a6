#pragma once
// What identifies an index file's content, and what is read from one
// (internal to tolk_git).
#include "git/git.h"
#include "rt/async.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace tolk::git {

// Its file (git replaces an index by a rename, never in place) and its
// closing checksum.
struct IndexKey {
    std::array<std::int64_t, 7> stat {};
    std::string tail;
    bool operator==(IndexKey const&) const = default;
};

// The key of the open index `fd` whose status is `st`; none when it is
// too short to be an index or cannot be read.
std::optional<IndexKey> index_key_of(int fd, struct stat const& st);
std::optional<IndexKey> index_key_at(char const* path);

struct TopAndIndex {
    fs::path top;
    std::optional<fs::path> index;
    std::size_t hash_size = 0; // of the repository's object ids; 0: unknown
};

// The work tree's top directory, its index file and its object format,
// asked in one run; the index none where the lines cannot be told apart (a
// path with a line feed).
Task<std::optional<TopAndIndex>> top_and_index(fs::path cwd);

// The overrides a repository needs so that none of its own filters runs,
// or, when its config cannot be read, that probe's own output (a query
// then fails with it).
using Probed = std::variant<Env, rt::proc::Output>;
Task<Result<Probed>> probe_filters(fs::path cwd);
// What keeps the repository's own filters out of several commands run
// together on one work tree (a snapshot's add, write-tree and diff), found
// once for all of them: `top` for a command that reads no working-tree
// file, `tree` (every checked-out submodule's too) and `kept_out` (the
// gitlinks left unprobed) for one that does.
struct FilterGuard {
    Result<Probed> top = Fail("no probe");
    Result<Probed> tree = Fail("no probe");
    std::vector<std::string> kept_out;
};
// From the probe of the top repository's config, started by the caller
// beside its own work, and the work tree `where` is (none: no submodule
// is probed).
Task<std::shared_ptr<FilterGuard const>> filter_guard(rt::JoinHandle<Result<Probed>> probe, std::optional<TopAndIndex> where);
// query_output and git_with_index under `guard` instead of a probe of
// their own.
Task<Result<rt::proc::Output>> query_output(
    fs::path cwd, std::vector<std::string> args, Env env, FilterGuard const& guard, std::optional<std::string> input = std::nullopt);
Task<std::optional<std::string>> git_with_index(fs::path cwd, std::string index, std::vector<std::string> args, FilterGuard const& guard);
// The whole of a file read into memory of its own, its pages made in one
// go: in a process that has just started, the faults of 2,000 fresh pages
// one by one took most of the read of a 100,000-file index.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(FileBytes const&) = delete;
    FileBytes& operator=(FileBytes const&) = delete;
    ~FileBytes();
    std::string_view view() const { return { mapped, size }; }

private:
    friend std::optional<FileBytes> read_whole(int fd, std::size_t size);
    char* mapped = nullptr;
    std::size_t mapped_size = 0;
    std::size_t size = 0;
};
// The first `size` bytes of the open file `fd`; none when it has fewer or
// cannot be read.
std::optional<FileBytes> read_whole(int fd, std::size_t size);
// An entry of an index file, as far as these readers need it.
struct IndexEntry {
    std::string_view path;
    std::uint32_t mode = 0;
    std::uint32_t ctime_seconds = 0;
    std::uint32_t mtime_seconds = 0;
};

// Calls `each` for every entry of the index file `bytes` of a repository
// whose object ids are `hash_size` bytes, in order; false for an index this
// reader does not see whole (another version, a split or sparse index, an
// extension git requires, damage).
bool for_each_index_entry(std::string_view bytes, std::size_t hash_size, std::function<void(IndexEntry const&)> const& each);

// The gitlink paths (mode 160000) of the index file `bytes` of a repository
// whose object ids are `hash_size` bytes, a conflicted one once: what
// `ls-files --stage` lists of them. None for an index this reader does not
// see whole (another version, a split or sparse index, an extension git
// requires, damage): git is asked then.
std::optional<std::vector<std::string>> gitlinks_of_index(std::string_view bytes, std::size_t hash_size);

// The time a copy of the index `bytes`, written in second `written_seconds`,
// is to carry so that git takes as unsettled each entry whose file changed
// in that second: git compares an entry's modification time with the
// index's own, and a file whose old time was put back (its size the same)
// shows the change in its ctime alone. Seconds, as git compares where it
// was not built for nanoseconds; none for an index not seen whole.
std::optional<std::int64_t> settled_before(std::string_view bytes, std::size_t hash_size, std::int64_t written_seconds);

} // namespace tolk::git
