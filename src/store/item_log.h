#pragma once
// What a session's log holds of its index item: the record lines the store
// writes into it whenever the item's lasting fields change, and the item a
// log stands for when its index entry was lost (an index cut short, an
// older copy restored, an entry removed by hand).
#include "base/fail.h"
#include "events/payloads.h"
#include "store/session_item.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::store {

// The lasting fields of `item`, as its log keeps them.
IndexRecord record_of(SessionIndexItem const& item);

// Blocking. Appends the record of `item` to its log when the log exists
// (none is made for it), unless the record equals the last one this process
// wrote there and nothing was written after it. A failure is said on stderr, never fails the edit
// that called it: the index is what the session runs from.
void note_item(SessionIndexItem const& item);
// The record's log line, for a copy that writes it itself (a fork), with
// the seq of the line before it: the log's numbers never go down.
std::string record_line(SessionIndexItem const& item, std::uint64_t seq = 0);

// `text` with control characters (C0, DEL, C1) and the bidirectional
// controls taken out, so that a title reads as it was written.
std::string clean_title(std::string_view text);
// An absolute path without control characters, bytes that are not UTF-8,
// or "." and ".." parts, no longer than PATH_MAX.
bool is_clean_dir(std::string_view path);

// Blocking. The index item the log at `path` stands for, from its last
// record, or for a log written before records, from its lines: the agent,
// the first prompt as the title, the folder and mode the agent reported.
// Every value taken from the log is checked, a record only taken when its
// line names this session and agent; a log of an agent this build
// does not know stands for no item ("…: it was written by an agent this
// build does not know"). None when no line reads.
Result<std::optional<SessionIndexItem>> item_from_log(fs::path const& path, std::string const& id);

} // namespace tolk::store
