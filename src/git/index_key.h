#pragma once
// What identifies an index file's content, and what is read from one
// (internal to tolk_git).
#include <array>
#include <cstdint>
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

// The gitlink paths (mode 160000) of the index file `bytes` of a repository
// whose object ids are `hash_size` bytes, a conflicted one once: what
// `ls-files --stage` lists of them. None for an index this reader does not
// see whole (another version, a split or sparse index, an extension git
// requires, damage): git is asked then.
std::optional<std::vector<std::string>> gitlinks_of_index(std::string_view bytes, std::size_t hash_size);

} // namespace tolk::git
