/*
 * Plain records for linked issues and tracker accounts, each with a table that maps its fields to
 * JSON keys.
 */
#pragma once
// Issue-tracker records the event model and the settings file carry: an
// issue linked by a prompt, and the connected Linear account.
#include "json/codec.h"

#include <string>

namespace tolk {

enum class IssueTracker : std::uint8_t { Linear, Github };

struct IssueRef {
    // Every JSON key is required, so this default matters only to code that builds a record
    // itself. TrackerAccount starts from Linear instead.
    IssueTracker tracker = IssueTracker::Github;
    std::string id;
    std::string identifier;
    std::string title;
    std::string url;
    // Compares all fields, so the same issue with a changed title counts as different.
    friend bool operator==(IssueRef const&, IssueRef const&) = default;
};

struct TrackerAccount {
    IssueTracker tracker = IssueTracker::Linear;
    std::string userId;
    std::string userName;
    std::string orgName;
    friend bool operator==(TrackerAccount const&, TrackerAccount const&) = default;
};

} // namespace tolk

namespace tolk::json {

// These words end up in saved text. Renaming one would stop it matching what was written before.
template<>
inline constexpr auto ENUM<IssueTracker> = enumeration<IssueTracker>("IssueTracker",
    { { IssueTracker::Linear, "linear" }, { IssueTracker::Github, "github" } });

template<>
inline constexpr auto RECORD<IssueRef> = record("IssueRef",
    required("tracker", &IssueRef::tracker),
    required("id", &IssueRef::id),
    required("identifier", &IssueRef::identifier),
    required("title", &IssueRef::title),
    required("url", &IssueRef::url));

template<>
inline constexpr auto RECORD<TrackerAccount> = record("TrackerAccount",
    required("tracker", &TrackerAccount::tracker),
    required("userId", &TrackerAccount::userId),
    required("userName", &TrackerAccount::userName),
    required("orgName", &TrackerAccount::orgName));

} // namespace tolk::json
