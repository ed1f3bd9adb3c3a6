#include "session/operations.h"

#include "base/utf8.h"
#include "browser/automation/automation.h"
#include "session/manager.h"
#include "store/held_log.h"
#include "store/attachments.h"
#include "store/home.h"
#include "store/index.h"
#include "store/owner.h"

#include <cstdio>
#include <unordered_set>

namespace tolk::session {

namespace {

void print_failure(char const* what, std::string const& session_id, std::string const& message)
{
    std::fprintf(stderr, "could not %s for %s: %s\n", what, session_id.c_str(), message.c_str());
}

rt::Task<Result<bool>> delete_once(std::string session_id, std::optional<git::WorktreeDisposition> shown,
    std::shared_ptr<std::unordered_set<std::string>> seen)
{
    // Every path below is built from the id.
    if (auto ok = store::check_session_id(session_id); !ok)
        co_return std::move(ok).error();
    // Held to the end: an agent another process runs is never deleted
    // under it, and none starts elsewhere while the log and item go.
    // (A claim that cannot be made here, a full disk, refuses nothing.)
    auto claim = store::claim_session(session_id);
    if (!claim && store::session_claimed_elsewhere(session_id))
        co_return std::move(claim).error();
    // From here a prompt to the id is refused: it would find the item
    // still there and start an agent the deletion then leaves running.
    auto slot = co_await manager().slot(session_id);
    LeavingMark leaving(std::move(slot), Leaving::Deleted);

    auto children = co_await store::hidden_children(session_id);
    if (!children)
        co_return std::move(children).error();
    for (auto const& child : *children) {
        // A hand-edited index can make sessions each other's hidden children.
        if (!seen->insert(child.sessionId).second)
            continue;
        auto gone = co_await delete_once(child.sessionId, std::nullopt, seen);
        if (!gone)
            co_return std::move(gone).error();
    }

    auto settled = co_await manager().settle(session_id, StopReason::Deleted);
    if (!settled)
        co_return std::move(settled).error();
    // The agent is stopped: no retry may bring the deleted log back.
    co_await store::drop_held(session_id);

    auto item = co_await store::get_session_index_item(session_id);
    if (!item)
        co_return std::move(item).error();
    DeletedWorktree worktree;
    if (*item) {
        // With its agent stopped, nothing of the session's writes there
        // any more: what goes is looked at now.
        if (shown)
            if (auto unchanged = co_await check_deleted_worktree(**item, *shown); !unchanged)
                co_return std::move(unchanged).error();
        auto settled = co_await remove_deleted_session_worktree(std::move(**item));
        if (settled)
            worktree = std::move(*settled);
        else
            print_failure("remove worktree", session_id, settled.error().text());
    }

    browser::automation::delete_recordings(session_id);

    // Its pictures and pi's session file go with the log and item, there.
    auto deleted = co_await store::delete_session(session_id, worktree.hand_over);
    if (deleted) {
        leaving.deleted();
        tell_handed_over(worktree);
    }
    co_return deleted;
}

} // namespace

rt::Task<Result<bool>> delete_session(std::string session_id, std::optional<git::WorktreeDisposition> shown)
{
    auto seen = std::make_shared<std::unordered_set<std::string>>();
    seen->insert(session_id);
    co_return co_await delete_once(std::move(session_id), std::move(shown), std::move(seen));
}

} // namespace tolk::session
