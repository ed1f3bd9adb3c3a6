#include "session/operations.h"

#include "base/utf8.h"
#include "git/git.h"
#include "session/delivery.h"
#include "session/manager.h"
#include "store/index.h"

#include <memory>
#include <unordered_set>

namespace tolk::session {

namespace {

// An item names its worktree by projectPath and worktreeName, both from the
// index file. Only a worktree we could have made is ever handed to git for
// removal: one plain name directly under the repository's worktree root.
Result<std::filesystem::path> own_worktree(store::SessionIndexItem const& item)
{
    auto path = std::filesystem::path(store::worktree_path(item.projectPath, *item.worktreeName));
    if (!git::is_valid_worktree_name(*item.worktreeName) || !git::is_managed_worktree(item.projectPath, path))
        return Fail(lossy_utf8(path.native()) + " is not a worktree Tolk created, so it will not be removed");
    return path;
}

std::string repository_of(store::SessionIndexItem const& entry)
{
    return store::worktree_root_of(entry.projectPath).value_or(entry.projectPath);
}

// `dir` is the worktree or a folder inside it.
bool lies_in(std::string const& dir, std::filesystem::path const& worktree)
{
    auto relative = std::filesystem::path(dir).lexically_normal().lexically_relative(worktree.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// Other sessions working in the worktree: a fork made without a worktree of
// its own runs in its source's, and so do hidden children an agent started
// there. They lose their folder with it.
std::vector<std::string> sharers_of(std::vector<store::SessionIndexItem> const& items, std::string const& owner,
    std::filesystem::path const& worktree)
{
    std::vector<std::string> out;
    for (auto const& entry : items)
        if (entry.sessionId != owner && !entry.worktreeName && lies_in(entry.cwd, worktree))
            out.push_back(entry.sessionId);
    return out;
}

// The sharers (also one forked meanwhile) move to the repository in the
// write that repoints the owner, when `repoint_owner`, into `repointed`.
// Whether anything changed: nothing does when the owner to repoint is gone
// from the index.
bool repoint_at_repository(std::vector<store::SessionIndexItem>& items, store::SessionIndexItem const& owner,
    std::filesystem::path const& worktree, bool repoint_owner, std::optional<store::SessionIndexItem>& repointed)
{
    std::string root = repository_of(owner);
    for (auto& entry : items) {
        if (entry.sessionId != owner.sessionId)
            continue;
        root = repository_of(entry);
        if (repoint_owner) {
            entry.cwd = root;
            entry.projectPath = root;
            entry.worktreeName.reset();
            entry.worktreeRemoved = true;
            repointed = entry;
        }
        break;
    }
    if (repoint_owner && !repointed)
        return false;
    bool changed = repointed.has_value();
    for (auto& entry : items) {
        if (entry.sessionId == owner.sessionId || entry.worktreeName || !lies_in(entry.cwd, worktree))
            continue;
        entry.cwd = root;
        if (lies_in(entry.projectPath, worktree))
            entry.projectPath = root;
        changed = true;
    }
    return changed;
}

// Out of its slot, then stopped; no lock is held while it stops.
rt::Task<Result<void>> stop_agent(std::string const& session_id)
{
    if (auto live = co_await manager().take(session_id, Descendants::Spared)) {
        co_await end_stopped_turn(live->live(), StopReason::WorktreeRemoved);
        co_return co_await Session::kill(std::move(*live));
    }
    co_return Ok();
}

struct Released {
    bool existed = false;
    std::optional<store::SessionIndexItem> owner; // repointed
};

// The owner's agent and those of the sessions sharing its worktree are
// stopped, the worktree and branch removed, and the sharers' items (and
// the owner's, when `repoint_owner`) moved to the repository.
rt::Task<Result<Released>> release_worktree(store::SessionIndexItem const& item, std::filesystem::path worktree,
    bool repoint_owner)
{
    auto const& session_id = item.sessionId;
    auto items = co_await store::read_index();
    if (!items)
        co_return std::move(items).error();
    auto sharers = sharers_of(*items, session_id, worktree);

    // Prompts to these sessions are refused until the items point at the
    // repository, or an agent would start inside the folder being removed.
    std::vector<std::unique_ptr<LeavingMark>> marks;
    auto own_slot = co_await manager().slot(session_id);
    marks.push_back(std::make_unique<LeavingMark>(std::move(own_slot), Leaving::WorktreeRemoved));
    for (auto const& id : sharers) {
        auto slot = co_await manager().slot(id);
        marks.push_back(std::make_unique<LeavingMark>(std::move(slot), Leaving::WorktreeRemoved));
    }

    // The lock check comes after the stop: our own agent may be what holds
    // the worktree.
    auto stopped = co_await stop_agent(session_id);
    if (!stopped)
        co_return std::move(stopped).error();
    for (auto const& id : sharers) {
        auto stopped_sharer = co_await stop_agent(id);
        if (!stopped_sharer)
            co_return std::move(stopped_sharer).error();
    }
    auto existed = co_await remove_session_worktree(item);
    if (!existed)
        co_return std::move(existed).error();

    std::optional<store::SessionIndexItem> repointed;
    auto edited = co_await store::edit_index([&](std::vector<store::SessionIndexItem>& all) {
        return repoint_at_repository(all, item, worktree, repoint_owner, repointed);
    });
    if (!edited)
        co_return std::move(edited).error();
    co_return Released { .existed = *existed, .owner = std::move(repointed) };
}

rt::Task<Result<RemovedTree>> remove_tree_once(std::string session_id, std::shared_ptr<std::unordered_set<std::string>> seen)
{
    auto found = co_await store::get_session_index_item(session_id);
    if (!found)
        co_return std::move(found).error();
    if (!*found)
        co_return Fail("no session " + session_id);
    auto item = std::move(**found);
    if (!item.worktreeName)
        co_return Fail("that session is not running in a worktree");
    // Checked before anything is stopped: a foreign path costs nothing.
    auto own = own_worktree(item);
    if (!own)
        co_return std::move(own).error();

    auto children = co_await store::hidden_children(session_id);
    if (!children)
        co_return std::move(children).error();
    for (auto const& child : *children) {
        if (!child.worktreeName)
            continue;
        // A hand-edited index can make parents each other's children.
        if (!seen->insert(child.sessionId).second)
            continue;
        auto removed = co_await remove_tree_once(child.sessionId, seen);
        if (!removed)
            co_return std::move(removed).error().context("could not remove the worktree of hidden session \""
                + child.sessionId + "\"");
    }

    auto released = co_await release_worktree(item, *own, true);
    if (!released)
        co_return std::move(released).error();
    if (!released->owner)
        co_return Fail("no session " + session_id);
    co_return RemovedTree { std::move(*released->owner), released->existed };
}

} // namespace

rt::Task<Result<bool>> remove_session_worktree(store::SessionIndexItem item)
{
    if (!item.worktreeName)
        co_return false;
    auto path = own_worktree(item);
    if (!path)
        co_return std::move(path).error();
    std::error_code ec;
    bool existed = std::filesystem::exists(*path, ec);
    auto removed = co_await git::remove_worktree(item.projectPath, *path, git::worktree_branch(*item.worktreeName));
    if (!removed)
        co_return std::move(removed).error();
    co_return existed;
}

rt::Task<Result<bool>> remove_deleted_session_worktree(store::SessionIndexItem item)
{
    if (!item.worktreeName)
        co_return false;
    auto own = own_worktree(item);
    if (!own)
        co_return std::move(own).error();
    auto released = co_await release_worktree(item, std::move(*own), false);
    if (!released)
        co_return std::move(released).error();
    co_return released->existed;
}

rt::Task<Result<RemovedTree>> remove_tree(std::string session_id)
{
    auto seen = std::make_shared<std::unordered_set<std::string>>();
    seen->insert(session_id);
    co_return co_await remove_tree_once(std::move(session_id), std::move(seen));
}

} // namespace tolk::session
