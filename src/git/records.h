/*
 * Ties the members of the git structs and enums to the names they have in JSON. Each table is a
 * specialization of `RECORD` or `ENUM`, found by type, so it must be declared before code that
 * would instantiate it for that type. The quoted strings are what the front end depends on: a C++
 * member can be renamed freely, but a changed string breaks its reader.
 */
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
    optional("lockedBy", &git::WorktreeDisposition::lockedBy),
    defaulted_omitted("damaged", &git::WorktreeDisposition::damaged),
    defaulted_omitted("sharedWith", &git::WorktreeDisposition::sharedWith));

// The wire names are listed by hand, so a new enumerator needs its own pair here.
template<>
inline constexpr auto ENUM<git::ChangeStatus> = enumeration<git::ChangeStatus>("ChangeStatus",
    { { git::ChangeStatus::Added, "added" }, { git::ChangeStatus::Modified, "modified" },
        { git::ChangeStatus::Deleted, "deleted" }, { git::ChangeStatus::Renamed, "renamed" } });

template<>
inline constexpr auto RECORD<git::ChangedFile> = record("ChangedFile",
    required("path", &git::ChangedFile::path),
    optional("oldPath", &git::ChangedFile::oldPath),
    required("status", &git::ChangedFile::status),
    required("added", &git::ChangedFile::added),
    required("removed", &git::ChangedFile::removed),
    required("binary", &git::ChangedFile::binary));

template<>
inline constexpr auto RECORD<git::ChangeSet> = record("ChangeSet",
    required("base", &git::ChangeSet::base),
    required("head", &git::ChangeSet::head),
    required("files", &git::ChangeSet::files),
    required("added", &git::ChangeSet::added),
    required("removed", &git::ChangeSet::removed));

// Enum values join words with an underscore ("too_large"), unlike the camel case of the keys.
template<>
inline constexpr auto ENUM<git::Unreadable> = enumeration<git::Unreadable>("Unreadable",
    { { git::Unreadable::Binary, "binary" }, { git::Unreadable::TooLarge, "too_large" } });

// All three keys are optional, so a reader cannot count on any of them.
template<>
inline constexpr auto RECORD<git::FileVersions> = record("FileVersions",
    optional("oldText", &git::FileVersions::oldText),
    optional("newText", &git::FileVersions::newText),
    optional("unreadable", &git::FileVersions::unreadable));

// `parse_log` leaves `parent` empty for a root commit, so it is the one optional key. A commit
// without a body has an empty string there, and `authoredAt` is git's ISO 8601 text, not a number.
template<>
inline constexpr auto RECORD<git::Commit> = record("Commit",
    required("sha", &git::Commit::sha),
    optional("parent", &git::Commit::parent),
    required("subject", &git::Commit::subject),
    required("body", &git::Commit::body),
    required("author", &git::Commit::author),
    required("authorEmail", &git::Commit::authorEmail),
    required("authoredAt", &git::Commit::authoredAt));

template<>
inline constexpr auto RECORD<git::BranchList> = record("BranchList",
    optional("current", &git::BranchList::current),
    required("branches", &git::BranchList::branches),
    optional("defaultBase", &git::BranchList::defaultBase),
    required("dirty", &git::BranchList::dirty));

// `ahead` is required though `upstream` is not, so a reader must look at `upstream` to learn
// whether there is one.
template<>
inline constexpr auto RECORD<git::WorkStatus> = record("WorkStatus",
    required("dirty", &git::WorkStatus::dirty),
    optional("branch", &git::WorkStatus::branch),
    optional("upstream", &git::WorkStatus::upstream),
    required("ahead", &git::WorkStatus::ahead),
    optional("defaultBranch", &git::WorkStatus::defaultBranch),
    optional("aheadOfBase", &git::WorkStatus::aheadOfBase));

} // namespace tolk::json
