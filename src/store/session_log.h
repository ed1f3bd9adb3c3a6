#pragma once
// Session event logs ~/.tolk/sessions/<id>.jsonl: appends, whole reads, the
// next sequence number, fork copies, and pages of whole turns read from the
// end of the log.
#include "base/fail.h"
#include "base/fd.h"
#include "events/event.h"
#include "json/encoded.h"
#include "store/session_item.h"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::store {

// Both refuse an id that is not UUID-like text (check_session_id).
asio::awaitable<Result<fs::path>> get_session_path(std::string session_id);
asio::awaitable<Result<fs::path>> pi_session_file(std::string session_id);

asio::awaitable<Result<void>> append_session_event(std::string session_id, AgentEvent event);
// Blocking: one line appended under the log's flock, after mending a last
// line a crash cut off. With LogCreate::No a missing log is left missing
// (false).
enum class LogCreate : std::uint8_t { Yes, No };
Result<bool> append_log_line(fs::path const& path, std::string line, LogCreate create);
// The line made under the flock from the seq of the log's last line (none
// in an empty log, or where it does not read). `end`, when given, gets where
// the log ended once the line was in, read under the same flock.
struct LogEnd {
    std::uint64_t dev = 0, ino = 0, size = 0;
    friend bool operator==(LogEnd const&, LogEnd const&) = default;
};
Result<bool> append_log_line(fs::path const& path, std::function<std::string(std::optional<std::uint64_t>)> const& make,
    LogCreate create, LogEnd* end = nullptr);
// Blocking: where the log at `path` ends now; none when it is not there.
std::optional<LogEnd> log_end(fs::path const& path);
asio::awaitable<Result<std::vector<AgentEvent>>> list_session_events(std::string session_id);
asio::awaitable<Result<std::uint64_t>> next_seq_by_session_id(std::string session_id);
std::optional<std::uint64_t> max_seq(std::string_view text);

// Events of a log text. A last line without its line feed that does not
// parse was cut off by a crash mid-append; any other line that does not
// parse (garbage, NUL bytes, two lines glued, bytes that are not UTF-8) is
// damage. Both are skipped with one stderr note each read, never allowed
// to make the whole session unreadable; the file is left as it is. `at` is
// where `text` starts in the file, for the note.
// Shown: where lines were skipped, one "error" event says how many, so that
// a conversation read for the window shows that part of it is missing.
// Never stored: it is made again on every read, with the same id.
enum class Unreadable : std::uint8_t { Dropped, Shown };
std::vector<AgentEvent> parse_log_text(std::string_view text, std::string_view what, std::uint64_t at = 0,
    Unreadable unreadable = Unreadable::Dropped);

// The notice of `lines` unreadable lines starting at byte `at` of a log:
// after `before`, with its number, or else first (number 0), with the
// session and agent of `after`. One of the two is set.
AgentEvent unreadable_notice(AgentEvent const* before, AgentEvent const* after, std::uint64_t at, std::uint64_t lines);

// ---- whole reads, a piece at a time

// A whole log is read this many bytes at a time: memory holds one piece and
// the longest line, whatever the log's length.
constexpr std::size_t LOG_READ_CHUNK = 1 << 20;

// Blocking. Every event of the log at `path` to `each`, in file order, one
// line decoded at a time; lines that do not parse are skipped and noted as
// parse_log_text notes them. False when there is no log; "could not open
// session file" when it cannot be read. A failure of `each` ends the walk
// and is returned as it is.
// `unreadable`, when set, is told the byte offset of every skipped line.
Result<bool> for_each_log_event(fs::path const& path, std::function<Result<void>(AgentEvent&)> const& each,
    std::function<void(std::uint64_t at)> const& unreadable = {});

// The text of a SessionSnapshot, its events added one at a time.
class SnapshotText {
public:
    // `expected_bytes`: about what the events take as text (a log's length).
    SnapshotText(SessionIndexItem const& item, std::size_t expected_bytes);
    void add(AgentEvent const& event);
    // An event's compact JSON, without its line feed.
    void add_encoded(std::string_view event_json);
    json::Encoded finish(std::optional<std::uint64_t> older_before) &&;

private:
    std::string m_text;
    bool m_first = true;
};

// Blocking: the SessionSnapshot of `item` with every event of its log.
Result<json::Encoded> whole_snapshot_text(fs::path const& log, SessionIndexItem const& item);

// A fork's rewrite of one event (see repoint_events).
void repoint_event(AgentEvent& event, std::string const& fork_id, fs::path const& old_dir, fs::path const& new_dir,
    std::string const& source_cwd);

asio::awaitable<Result<std::size_t>> copy_session_log(SessionIndexItem source, std::string fork_id);
asio::awaitable<Result<void>> copy_pi_session_file(std::string source_id, std::string fork_id);
Result<void> copy_dir(fs::path const& from, fs::path const& to);
void repoint_events(std::vector<AgentEvent>& events, std::string const& fork_id, fs::path const& old_dir,
    fs::path const& new_dir, std::string const& source_cwd);

// Start-up: the session logs no index item lists. An empty one last
// written before `written_before` is a fork's reservation a kill left, and
// goes; one with lines is a conversation whose item was lost (an older
// index restored, a damaged one set aside): it is kept and listed again,
// its item rebuilt from its lines. Links and odd files are left alone.
// An empty log no index item lists (a fork's reservation) is removed only
// when it was last written this long before: another process may be
// between reserving it and filling it.
constexpr auto EMPTY_LOG_GRACE = std::chrono::hours(1);
struct LogUpkeep {
    std::size_t removed = 0;   // empty reservations
    std::size_t recovered = 0; // conversations listed again
    std::size_t unlisted = 0;  // kept, but no line of them reads
};
asio::awaitable<Result<LogUpkeep>> tend_unlisted_logs(std::chrono::system_clock::time_point written_before);
// The blocking core: the logs in `dir` none of `listed` names, each item
// rebuilt (empty reservations removed as above). A log that stands for no
// item is remembered by its length and time in `unlistable.json` beside
// them, and while it stays so read no further than its first line that
// reads: one of an agent this build knows is listed, whatever a stamp says.
struct UnlistedScan {
    LogUpkeep upkeep;
    std::vector<SessionIndexItem> found; // oldest first
};
Result<UnlistedScan> scan_unlisted_logs(fs::path const& dir, std::set<std::string> const& listed,
    std::chrono::system_clock::time_point written_before);
// Appends the found items whose ids `current` does not hold; how many. A
// hidden one whose parents lead to no shown session is shown.
std::size_t add_unlisted(std::vector<SessionIndexItem>& current, std::vector<SessionIndexItem> found);

// ---- pages by turn

// The first read window; each further pass doubles it.
constexpr std::size_t PAGE_WINDOW = 262'144;
// How the event writer spells the tag of a user message.
inline constexpr std::string_view USER_MESSAGE_TAG = R"("type":"user_message")";

struct SessionPage {
    std::vector<AgentEvent> events;
    std::optional<std::uint64_t> olderBefore;
};

struct SessionSnapshot {
    SessionIndexItem item;
    std::vector<AgentEvent> events;
    std::optional<std::uint64_t> olderBefore;
};

asio::awaitable<Result<SessionPage>> read_session_page(std::string session_id, std::optional<std::uint64_t> before, std::uint32_t turns);
std::optional<std::size_t> turn_cut(std::string_view window, bool at_file_start, std::uint32_t wanted);
bool opens_turn(std::string_view line);

} // namespace tolk::store

namespace tolk::json {

template<>
inline constexpr auto RECORD<store::SessionPage> = record("SessionPage",
    required("events", &store::SessionPage::events),
    optional("olderBefore", &store::SessionPage::olderBefore));

template<>
inline constexpr auto RECORD<store::SessionSnapshot> = record("SessionSnapshot",
    flatten(&store::SessionSnapshot::item),
    required("events", &store::SessionSnapshot::events),
    optional("olderBefore", &store::SessionSnapshot::olderBefore));

} // namespace tolk::json
