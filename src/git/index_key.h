#pragma once
// What identifies an index file's content (internal to tolk_git).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>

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

} // namespace tolk::git
