#include "session/operations.h"

#include "base/utf8.h"
#include "git/git.h"
#include "session/manager.h"
#include "store/index.h"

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

store::SessionIndexItem repoint_at_repository(store::SessionIndexItem& entry)
{
    auto root = store::worktree_root_of(entry.projectPath).value_or(entry.projectPath);
    entry.cwd = root;
    entry.projectPath = root;
    entry.worktreeName.reset();
    entry.worktreeRemoved = true;
    return entry;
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
    if (auto own = own_worktree(item); !own)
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

    // The lock check comes after the stop: our own agent may be what holds
    // the worktree.
    if (auto live = co_await manager().take(session_id, Descendants::Spared)) {
        auto stopped = co_await Session::kill(std::move(*live));
        if (!stopped)
            co_return std::move(stopped).error();
    }
    auto existed = co_await remove_session_worktree(item);
    if (!existed)
        co_return std::move(existed).error();

    auto repointed = co_await store::update_item<store::SessionIndexItem>(session_id, repoint_at_repository);
    if (!repointed)
        co_return std::move(repointed).error();
    if (!*repointed)
        co_return Fail("no session " + session_id);
    co_return RemovedTree { std::move(**repointed), *existed };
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

rt::Task<Result<RemovedTree>> remove_tree(std::string session_id)
{
    auto seen = std::make_shared<std::unordered_set<std::string>>();
    seen->insert(session_id);
    co_return co_await remove_tree_once(std::move(session_id), std::move(seen));
}

} // namespace tolk::session
