#pragma once
// The session index ~/.tolk/sessions/index.json: reads through a cache that
// is reused while the file's stamp and the count of writes beside it are
// unchanged, whole-file writes, and every read-modify-write under INDEX_LOCK.
#include "base/fail.h"
#include "rt/callable.h"
#include "store/home.h"
#include "store/session_item.h"

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolk::rt {
class AsyncMutex;
}

namespace tolk::store {

using IndexSnapshot = std::shared_ptr<std::vector<SessionIndexItem> const>;

// Serialises every read-modify-write of the index in the process. Hold it
// from before read_index until write_session_index has returned. Across
// processes edit_index adds the file lock beside the index (FileLock).
extern rt::AsyncMutex INDEX_LOCK;

asio::awaitable<Result<fs::path>> index_path();
// The shared snapshot; never change it.
asio::awaitable<Result<IndexSnapshot>> cached_index();
// Start-up: the index read into the cache, and its listing of live sessions
// encoded, before the window first asks for it (at 50,000 sessions the read
// and the encoding took longer than the page takes to ask). An index that
// does not read is left to recover_damaged_index.
asio::awaitable<void> read_index_ahead();
// An owned copy of the whole index.
asio::awaitable<Result<std::vector<SessionIndexItem>>> read_index();
// Replaces the file with `items` (in stored form) and refreshes the cache,
// under the file lock beside the index.
asio::awaitable<Result<void>> write_session_index(std::vector<SessionIndexItem> items);
asio::awaitable<Result<std::optional<SessionIndexItem>>> get_session_index_item(std::string session_id);
asio::awaitable<Result<std::vector<SessionIndexItem>>> list_session_index_items(bool archived);
// The same list as a view of the shared snapshot: a listing of a large index
// is encoded straight from the cache instead of from a copy of its items.
struct IndexListing {
    IndexSnapshot snapshot;
    bool archived = false;
    // The length of the file the snapshot stands for (0: unknown), which
    // sizes the listing's text.
    std::uint64_t file_bytes = 0;
};
asio::awaitable<Result<IndexListing>> list_session_index(bool archived);
// The text of list_session_index: the one read_index_ahead made when it
// stands for the same snapshot (handed out once), else encoded now.
asio::awaitable<Result<std::string>> listing_text(bool archived);
// The worktreeName of every item of `project_path`, in index order.
// Room for the text of `items` items when `known_bytes` held `known_items`
// (none known: an estimate): the text then grows without being copied.
std::size_t text_room(std::size_t items, std::uint64_t known_bytes, std::size_t known_items);
std::vector<std::string> claimed_worktree_names(std::vector<SessionIndexItem> const& items, std::string_view project_path);

// The locked read-modify-write under every edit (INDEX_LOCK, then the file
// lock beside the index, so another process's edits wait too; a cache that
// another process's write made stale is read again): `change` gets the whole
// list and returns whether it changed it, to be written back. It changes
// nothing when it returns false: the list may be the cache's own.
// With LockWait::No it fails at once while another process holds the lock.
asio::awaitable<Result<void>> edit_index(rt::Callback<bool(std::vector<SessionIndexItem>&)> change,
    LockWait wait = LockWait::Bounded);

// `change` returning none writes nothing.
template<class R>
asio::awaitable<Result<std::optional<R>>> edit_item(rt::Callback<std::optional<R>(std::vector<SessionIndexItem>&)> change)
{
    std::optional<R> out;
    auto done = co_await edit_index([&](std::vector<SessionIndexItem>& items) {
        out = change(items);
        return out.has_value();
    });
    if (!done)
        co_return std::move(done).error();
    co_return out;
}

// `change` runs on the first entry with this id; no entry: none, no write.
template<class R>
asio::awaitable<Result<std::optional<R>>> update_item(std::string session_id, rt::Callback<R(SessionIndexItem&)> change)
{
    co_return co_await edit_item<R>([&](std::vector<SessionIndexItem>& items) -> std::optional<R> {
        for (auto& item : items)
            if (item.sessionId == session_id)
                return change(item);
        return std::nullopt;
    });
}

asio::awaitable<Result<std::optional<SessionIndexItem>>> set_session_title(std::string session_id, std::string title);
// A generated title, only over `placeholder` (the one made from the first
// prompt): a title the user gave meanwhile stays. The item when set.
asio::awaitable<Result<std::optional<SessionIndexItem>>> set_generated_title(std::string session_id, std::string title,
    std::string placeholder);
asio::awaitable<Result<std::optional<SessionIndexItem>>> set_session_status(std::string session_id, SessionStatus status);
// The agent's conversation the session goes on in; `fresh`: the agent has
// not made it yet (started under this id, not resumed).
asio::awaitable<Result<void>> set_session_thread_id(std::string session_id, std::string thread_id, bool fresh = false);
// Writes the item's record into its log as the index holds it now (see
// store/item_log.h), under the index's lock.
asio::awaitable<Result<void>> note_session_item(std::string session_id);
asio::awaitable<Result<void>> touch_session_index_item(std::string session_id, std::string model,
    std::optional<Effort> effort, ApprovalPolicy permission_mode, bool fast);
asio::awaitable<Result<std::vector<IssueRef>>> link_session_issue(std::string session_id, IssueRef issue);
asio::awaitable<Result<std::vector<IssueRef>>> unlink_session_issue(std::string session_id, std::string key);
asio::awaitable<Result<void>> append_session_index_item(SessionIndexItem item);
// Removes every entry with this id, then the session's log; true when the
// index held one. `along` edits the other entries in the same write (a
// worktree handed over): the two are made together or not at all.
asio::awaitable<Result<bool>> delete_session(std::string session_id,
    std::function<void(std::vector<SessionIndexItem>&)> along = {});
// Start-up: a deletion that a kill or Quit cut short left its session's log
// set aside. Still listed, the session gets its log back; no longer listed,
// the log goes. The notices that say which, one per session. A deletion
// still running in another process is left to it.
asio::awaitable<Result<std::vector<std::string>>> settle_cut_short_deletions();
asio::awaitable<Result<std::vector<SessionIndexItem>>> hidden_children(std::string session_id);

// A fork into a new worktree not made yet: its first prompt makes it.
bool worktree_to_be_made(SessionIndexItem const& item, std::function<bool(fs::path const&)> const& is_dir);
// The listed fork whose worktree, not made yet, holds `cwd` (a fork made
// "here" of it shares that folder), or null.
SessionIndexItem const* pending_worktree_at(std::vector<SessionIndexItem> const& items, fs::path const& cwd,
    std::function<bool(fs::path const&)> const& is_dir);
// Repoints entries whose working directory is gone; true when any changed.
// A session `running_elsewhere` is left to its process: the folder of one
// being made there may not be made yet (claude makes its own worktree).
bool mark_relocated(std::vector<SessionIndexItem>& entries, std::function<bool(fs::path const&)> const& is_dir,
    std::function<bool(std::string const&)> const& running_elsewhere = {});
asio::awaitable<Result<void>> backfill_removed_worktrees();

// Start-up: every "in_progress" entry back to "idle", writing only on change,
// but for the sessions another process runs (`running_elsewhere`).
asio::awaitable<Result<void>> reset_in_progress_sessions(std::function<bool(std::string const&)> running_elsewhere = {});
// An index that is not a list of items (bad JSON, bad UTF-8, an item that
// does not read) is recovered, at start-up and whenever a read meets it:
// the file is kept as `index.json.damaged-<UTC time>` (renamed, or copied
// when some of its items read), the items that read stay as they are, and
// the conversations no item lists any more are listed again from their
// logs. The user is told once (list_notices.h). None when the index reads
// (or is missing, or is no regular file).
struct IndexRecovery {
    std::optional<fs::path> aside;
    std::size_t kept = 0;     // items that read, kept as they were
    std::size_t dropped = 0;  // items that did not read
    std::size_t relisted = 0; // conversations listed again from their logs
};
asio::awaitable<Result<std::optional<IndexRecovery>>> recover_damaged_index(LockWait wait = LockWait::No);
// Whether the index as it stands is damaged as above, told by the shared
// read: one under way (the read begun at launch) is waited for, else the
// file is read into the cache. Start-up asks this before recovering: a
// parse of its own beside the launch's read took half the processors the
// first list needed.
asio::awaitable<bool> index_is_damaged();
// Where a store file that does not read is kept: `<path>.damaged-<UTC
// time>`, with "-2", "-3"… when that name is taken.
fs::path aside_name(fs::path const& path);

} // namespace tolk::store

namespace tolk::json {

// Encoded as the array list_session_index_items answers; never decoded.
template<>
struct Codec<store::IndexListing> {
    static void encode(Writer& w, store::IndexListing const& listing);
};

} // namespace tolk::json
