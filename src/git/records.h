#pragma once
// Wire forms of the git records the front end reads.
#include "git/git.h"
#include "json/codec.h"

namespace tolk::json {

template<>
inline constexpr auto RECORD<git::WorktreeDisposition> = record("WorktreeDisposition",
    required("exists", &git::WorktreeDisposition::exists),
    required("changedFiles", &git::WorktreeDisposition::changedFiles),
    required("unpushedCommits", &git::WorktreeDisposition::unpushedCommits),
    optional("lockedBy", &git::WorktreeDisposition::lockedBy));

} // namespace tolk::json
