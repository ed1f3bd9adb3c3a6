#include "session/operations.h"

#include "base/utf8.h"
#include "command/emit.h"
#include "git/git.h"
#include "session/delivery.h"
#include "session/manager.h"
#include "store/index.h"
#include "store/item_log.h"
#include "store/owner.h"

#include <memory>
#include <unordered_set>

namespace tolk::session {

namespace {

constexpr std::chrono::milliseconds LOCK_HOLDER_WAIT { 3000 };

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

// Whether the entry names this very worktree as its own: a list made again
// from the logs named a fork made here by the folder it ran in, its
// source's worktree, and such lists stay on disk.
bool names(store::SessionIndexItem const& entry, std::filesystem::path const& worktree)
{
    return entry.worktreeName
        && std::filesystem::path(store::worktree_path(entry.projectPath, *entry.worktreeName)).lexically_normal()
        == worktree.lexically_normal();
}

// Other sessions working in the worktree: a fork made without a worktree of
// its own runs in its source's, and so do hidden children an agent started
// there. They lose their folder with it.
bool shares(store::SessionIndexItem const& entry, std::string const& owner, std::filesystem::path const& worktree)
{
    return entry.sessionId != owner && (!entry.worktreeName || names(entry, worktree)) && lies_in(entry.cwd, worktree);
}

std::vector<std::string> sharers_of(std::vector<store::SessionIndexItem> const& items, std::string const& owner,
    std::filesystem::path const& worktree)
{
    std::vector<std::string> out;
    for (auto const& entry : items)
        if (shares(entry, owner, worktree))
            out.push_back(entry.sessionId);
    return out;
}

// The sharers still at work there: a settled one is done with it; any
// other would lose its folder and what it wrote in it, so the worktree
// stays while one is listed.
std::vector<store::SessionIndexItem const*> workers_of(std::vector<store::SessionIndexItem> const& items,
    std::string const& owner, std::filesystem::path const& worktree)
{
    std::vector<store::SessionIndexItem const*> out;
    for (auto const& entry : items)
        if (shares(entry, owner, worktree) && !entry.archived)
            out.push_back(&entry);
    return out;
}

std::vector<std::string> titles_of(std::vector<store::SessionIndexItem const*> const& items)
{
    std::vector<std::string> out;
    for (auto const* entry : items)
        out.push_back(entry->title);
    return out;
}

Fail still_worked_in(std::vector<std::string> const& titles)
{
    return Fail(workers_text(titles) + " in this worktree too, so it stays");
}

std::string unsaved_text(git::WorktreeDisposition const& d)
{
    if (d.damaged)
        return "whatever is left of a half-removed worktree";
    std::string out;
    if (d.changedFiles > 0)
        out = std::to_string(d.changedFiles) + (d.changedFiles == 1 ? " uncommitted file" : " uncommitted files");
    if (d.unpushedCommits > 0)
        out += (out.empty() ? "" : " and ") + std::to_string(d.unpushedCommits)
            + (d.unpushedCommits == 1 ? " commit on no other branch" : " commits on no other branch");
    return out;
}

// The files are looked at again as the removal begins: what was written
// after the user was asked was never shown to them.
rt::Task<Result<void>> check_shown(store::SessionIndexItem const& item, std::filesystem::path const& worktree,
    git::WorktreeDisposition const& shown)
{
    auto now = co_await git::worktree_disposition(worktree, item.projectPath);
    bool more = now.changedFiles > shown.changedFiles || now.unpushedCommits > shown.unpushedCommits
        || (now.damaged && !shown.damaged);
    if (more)
        co_return Fail(*item.worktreeName + " changed since you were asked: now " + unsaved_text(now)
            + " would go with it, so it stays");
    co_return Ok();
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
            store::note_item(entry);
            repointed = entry;
        }
        break;
    }
    if (repoint_owner && !repointed)
        return false;
    bool changed = repointed.has_value();
    for (auto& entry : items) {
        if (!shares(entry, owner.sessionId, worktree))
            continue;
        entry.cwd = root;
        if (lies_in(entry.projectPath, worktree))
            entry.projectPath = root;
        if (entry.worktreeName) {
            entry.projectPath = root;
            entry.worktreeName.reset();
            entry.worktreeRemoved = true;
        }
        store::note_item(entry);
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

// The owner's agent and those of the settled sessions sharing its worktree
// are stopped, the worktree and branch removed, and the sharers' items (and
// the owner's, when `repoint_owner`) moved to the repository. Refused while
// a sharer still works there, or when more would go than `shown` held.
rt::Task<Result<Released>> release_worktree(store::SessionIndexItem const& item, std::filesystem::path worktree,
    bool repoint_owner, std::optional<git::WorktreeDisposition> shown)
{
    auto const& session_id = item.sessionId;
    auto items = co_await store::read_index();
    if (!items)
        co_return std::move(items).error();
    if (auto workers = workers_of(*items, session_id, worktree); !workers.empty())
        co_return still_worked_in(titles_of(workers));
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
    // An agent whose Tolk was killed runs on until it reads the end of its
    // input, holding its worktree's lock that long: it is given that time.
    co_await git::lock_released(repository_of(item), worktree, LOCK_HOLDER_WAIT);
    // Once nothing of ours writes there: a session that came to work in it
    // meanwhile (unsettled, forked), or files written since the user was asked.
    auto again = co_await store::read_index();
    if (!again)
        co_return std::move(again).error();
    if (auto workers = workers_of(*again, session_id, worktree); !workers.empty())
        co_return still_worked_in(titles_of(workers));
    if (shown)
        if (auto unchanged = co_await check_shown(item, worktree, *shown); !unchanged)
            co_return std::move(unchanged).error();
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

// A deleted session's worktree that another session still works in becomes
// that session's own (the first in the list), with its branch: removed with
// it later, never under it now. Its log's record says so, for a list made
// again, and the window hears it: its row asks about the worktree from now.
std::optional<store::SessionIndexItem> hand_over_in(std::vector<store::SessionIndexItem>& all,
    store::SessionIndexItem const& item, std::filesystem::path const& worktree)
{
    for (auto& entry : all) {
        if (!shares(entry, item.sessionId, worktree) || entry.archived)
            continue;
        entry.worktreeName = item.worktreeName;
        entry.projectPath = repository_of(item);
        entry.worktreeRemoved = false;
        // In its log too: a rebuilt item owns what its record says.
        store::note_item(entry);
        return entry;
    }
    return std::nullopt;
}

rt::Task<Result<RemovedTree>> remove_tree_once(std::string session_id, std::optional<git::WorktreeDisposition> shown,
    std::shared_ptr<std::unordered_set<std::string>> seen)
{
    auto found = co_await store::get_session_index_item(session_id);
    if (!found)
        co_return std::move(found).error();
    if (!*found)
        co_return Fail("no session " + session_id);
    auto item = std::move(**found);
    if (!item.worktreeName)
        co_return Fail("that session is not running in a worktree");
    // Held to the end, as a deletion holds it (a hidden child's too): a
    // worktree another process's agent works in is never removed under it.
    auto claim = store::claim_session(session_id);
    if (!claim && store::session_claimed_elsewhere(session_id))
        co_return std::move(claim).error();
    // Checked before anything is stopped: a foreign path costs nothing.
    auto own = own_worktree(item);
    if (!own)
        co_return std::move(own).error();
    // Before anything is stopped or removed, hidden children's worktrees too.
    auto workers = co_await worktree_workers(item);
    if (!workers)
        co_return std::move(workers).error();
    if (!workers->empty())
        co_return still_worked_in(*workers);

    auto children = co_await store::hidden_children(session_id);
    if (!children)
        co_return std::move(children).error();
    for (auto const& child : *children) {
        if (!child.worktreeName)
            continue;
        // A hand-edited index can make parents each other's children.
        if (!seen->insert(child.sessionId).second)
            continue;
        auto removed = co_await remove_tree_once(child.sessionId, std::nullopt, seen);
        if (!removed)
            co_return std::move(removed).error().context("could not remove the worktree of hidden session \""
                + child.sessionId + "\"");
    }

    auto released = co_await release_worktree(item, *own, true, std::move(shown));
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

std::string workers_text(std::vector<std::string> const& titles)
{
    auto quoted = [](std::string const& title) { return "\"" + title + "\""; };
    if (titles.size() == 1)
        return quoted(titles[0]) + " works";
    if (titles.size() == 2)
        return quoted(titles[0]) + " and " + quoted(titles[1]) + " work";
    return quoted(titles[0]) + " and " + std::to_string(titles.size() - 1) + " other sessions work";
}

rt::Task<Result<std::vector<std::string>>> worktree_workers(store::SessionIndexItem item)
{
    if (!item.worktreeName)
        co_return std::vector<std::string> {};
    auto items = co_await store::read_index();
    if (!items)
        co_return std::move(items).error();
    auto worktree = std::filesystem::path(store::worktree_path(item.projectPath, *item.worktreeName));
    co_return titles_of(workers_of(*items, item.sessionId, worktree));
}

rt::Task<Result<void>> check_deleted_worktree(store::SessionIndexItem item, git::WorktreeDisposition shown)
{
    if (!item.worktreeName)
        co_return Ok();
    auto own = own_worktree(item);
    if (!own)
        co_return Ok(); // never removed: nothing of it can go
    auto workers = co_await worktree_workers(item);
    if (!workers)
        co_return std::move(workers).error();
    if (!workers->empty())
        co_return Ok(); // it stays, handed over
    co_return co_await check_shown(item, *own, shown);
}

rt::Task<Result<DeletedWorktree>> remove_deleted_session_worktree(store::SessionIndexItem item)
{
    DeletedWorktree out;
    if (!item.worktreeName)
        co_return out;
    auto own = own_worktree(item);
    if (!own)
        co_return std::move(own).error();
    // Looked at under the list's lock, which writes nothing: a deletion that
    // waits there for another process and is cut short (Quit, a kill) has
    // removed nothing yet.
    bool worked_in = false;
    auto looked = co_await store::edit_index([&](std::vector<store::SessionIndexItem>& all) {
        worked_in = !workers_of(all, item.sessionId, *own).empty();
        return false;
    });
    if (!looked)
        co_return std::move(looked).error();
    // Handed over in the write that removes the session, never before: a
    // deletion cut short in between would leave the worktree two owners.
    if (worked_in) {
        out.hand_over = [item, worktree = *own, heir = out.heir](std::vector<store::SessionIndexItem>& all) {
            *heir = hand_over_in(all, item, worktree);
        };
        co_return out;
    }
    auto released = co_await release_worktree(item, std::move(*own), false, std::nullopt);
    if (!released)
        co_return std::move(released).error();
    out.existed = released->existed;
    co_return out;
}

void tell_handed_over(DeletedWorktree const& settled)
{
    if (*settled.heir)
        command::emit_json("worktree_handed_over", json::encode(store::encode_effort(**settled.heir)));
}

rt::Task<Result<RemovedTree>> remove_tree(std::string session_id, std::optional<git::WorktreeDisposition> shown)
{
    auto seen = std::make_shared<std::unordered_set<std::string>>();
    seen->insert(session_id);
    co_return co_await remove_tree_once(std::move(session_id), std::move(shown), std::move(seen));
}

} // namespace tolk::session
