/*
 * Binds the session operations to named commands and wraps each in the steps a caller needs around
 * it. Fork and worktree removal record a feature use once they have succeeded, while deletion and
 * slash commands pass straight through. Changing flags is the involved path: an archive first
 * takes claims on the session and its hidden descendants, then writes the flags, carries them down
 * to the descendants and stops the agents. Errors from the store or an operation return to the
 * caller, except that an agent which can't be stopped is only printed.
 */
#include "session/commands.h"

#include "command/registry.h"
#include "git/git.h"
#include "git/records.h"
#include "session/manager.h"
#include "session/operations.h"
#include "store/index.h"
#include "store/owner.h"
#include "store/session_list.h"

#include <cstdio>
#include <unordered_set>

namespace tolk::session {

namespace {

asio::awaitable<Result<json::Encoded>> fork_session_command(std::string session_id, std::string fork_id, bool worktree)
{
    auto forked = co_await fork(std::move(session_id), std::move(fork_id), worktree);
    if (forked)
        feature_used("fork");
    co_return forked;
}

asio::awaitable<Result<store::SessionIndexItem>> remove_session_worktree_command(std::string session_id,
    std::optional<git::WorktreeDisposition> shown)
{
    auto removed = co_await remove_tree(std::move(session_id), std::move(shown));
    if (!removed)
        co_return std::move(removed).error();
    // A session whose worktree did not exist still succeeds and returns its item, but isn't
    // counted as a deletion.
    if (removed->existed)
        feature_used("worktree_deleted");
    co_return std::move(removed->item);
}

// Holds of the claims of a session and its hidden descendants, for an
// archive that stops their agents: refused while another process runs one.
asio::awaitable<Result<std::vector<store::SessionClaim>>> claim_with_hidden(std::string root_id)
{
    std::vector<store::SessionClaim> held;
    std::vector<std::string> ids { root_id };
    std::unordered_set<std::string> seen { root_id };
    // Walks by index because the loop appends to the vector it reads, which would invalidate
    // iterators. With root A, hidden child B, and A listed again as B's child, the ids become A, B
    // and the walk ends, since A is already in the seen set.
    for (std::size_t next = 0; next < ids.size(); ++next) {
        auto claim = store::claim_session(ids[next]);
        // A failed claim refuses the archive only when another process holds the session. After
        // any other failure the walk goes on without that claim.
        if (claim)
            held.push_back(std::move(*claim));
        else if (store::session_claimed_elsewhere(ids[next]))
            co_return std::move(claim).error();
        auto children = co_await store::hidden_children(ids[next]);
        if (!children)
            co_return std::move(children).error();
        for (auto const& child : *children)
            if (seen.insert(child.sessionId).second)
                ids.push_back(child.sessionId);
    }
    co_return held;
}

// The order matters: claims, then the session's own flags, then its descendants, then the stops.
// The claims live in this coroutine's frame, so no early return leaves one held.
asio::awaitable<Result<std::optional<store::SessionIndexItem>>> set_session_flags_command(std::string session_id,
    std::optional<bool> archived, std::optional<bool> pinned, std::optional<bool> hidden)
{
    // Before anything is written: an archive answered ok while another
    // process runs the agent would leave it running there.
    std::vector<store::SessionClaim> held;
    if (archived && *archived) {
        auto claimed = co_await claim_with_hidden(session_id);
        if (!claimed)
            co_return std::move(claimed).error();
        held = std::move(*claimed);
    }
    auto changed = co_await store::set_session_flags(session_id, archived, pinned, hidden);
    if (!changed)
        co_return std::move(changed).error();
    // No item came back for the id, so the answer is empty and neither descendants nor agents are
    // touched.
    if (!*changed)
        co_return std::optional<store::SessionIndexItem>();
    for (auto const& f : (*changed)->features)
        feature_used(f);
    std::vector<std::string> stop { session_id };
    // Runs for both values of the flag: false carries the unarchiving down to the hidden
    // descendants too, but stops nothing. When the flag is absent the descendants are left alone.
    if (archived) {
        auto reached = co_await store::archive_hidden_descendants(session_id, *archived);
        if (!reached)
            co_return std::move(reached).error();
        stop.insert(stop.end(), reached->begin(), reached->end());
        // Archiving stops the agents of the session and its hidden descendants.
        if (*archived) {
            for (auto const& id : stop) {
                // The flags are already written by now, so one agent that fails to stop neither
                // undoes the archive nor keeps the rest from being stopped.
                auto settled = co_await manager().settle(id, StopReason::Settled);
                if (!settled)
                    std::fprintf(stderr, "could not stop settled session %s: %s\n", id.c_str(), settled.error().text().c_str());
            }
        }
    }
    co_return std::optional<store::SessionIndexItem>(std::move((*changed)->item));
}

// The whole teardown (live process, worktree, attachments), which ends with
// the store's index and log.
asio::awaitable<Result<bool>> delete_session_command(std::string session_id, std::optional<git::WorktreeDisposition> shown)
{
    co_return co_await delete_session(std::move(session_id), std::move(shown));
}

asio::awaitable<Result<git::WorktreeDisposition>> worktree_disposition_command(std::string session_id)
{
    auto item = co_await store::get_session_index_item(std::move(session_id));
    if (!item)
        co_return std::move(item).error();
    // An unknown session and one without a worktree get the same default disposition, not an
    // error.
    if (!*item || !(*item)->worktreeName)
        co_return git::WorktreeDisposition {};
    auto const& found = **item;
    auto disposition = co_await git::worktree_disposition(store::worktree_path(found.projectPath, *found.worktreeName),
        found.projectPath);
    // The git side knows nothing of sessions, so those sharing the worktree are looked up
    // separately and added to its answer.
    auto workers = co_await worktree_workers(found);
    if (!workers)
        co_return std::move(workers).error();
    disposition.sharedWith = std::move(*workers);
    co_return disposition;
}

asio::awaitable<Result<std::vector<SlashCommand>>> list_slash_commands_command(std::string cwd, Harness harness)
{
    co_return co_await list_slash_commands(std::move(cwd), harness);
}

} // namespace

void bind_operation_commands(command::Registry& r)
{
    r.task<&fork_session_command>("fork_session");
    r.task<&remove_session_worktree_command>("remove_session_worktree");
    r.task<&list_slash_commands_command>("list_slash_commands");
    r.task<&set_session_flags_command>("set_session_flags");
    r.task<&delete_session_command>("delete_session");
    r.task<&worktree_disposition_command>("worktree_disposition");
}

} // namespace tolk::session
