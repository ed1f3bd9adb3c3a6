#pragma once
// What identifies an index file's content, and what is read from one
// (internal to tolk_git).
#include "git/git.h"

#include <array>
#include <cstdint>
#include <functional>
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
