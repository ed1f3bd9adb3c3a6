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

template<>
inline constexpr auto RECORD<git::BranchList> = record("BranchList",
    optional("current", &git::BranchList::current),
    required("branches", &git::BranchList::branches),
    optional("defaultBase", &git::BranchList::defaultBase),
    required("dirty", &git::BranchList::dirty));

template<>
inline constexpr auto RECORD<git::WorkStatus> = record("WorkStatus",
    required("dirty", &git::WorkStatus::dirty),
    optional("branch", &git::WorkStatus::branch),
    optional("upstream", &git::WorkStatus::upstream),
    required("ahead", &git::WorkStatus::ahead),
    optional("defaultBranch", &git::WorkStatus::defaultBranch),
    optional("aheadOfBase", &git::WorkStatus::aheadOfBase));

} // namespace tolk::json
