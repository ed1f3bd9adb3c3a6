// A new session: index item, worktree, title, baseline, first launch, first
// prompt, slot.
#include "agents/accounts.h"
#include "agents/binpath.h"
#include "events/agent_traits.h"
#include "git/git.h"
#include "session/agent.h"
#include "session/harness_text.h"
#include "session/manager.h"
#include "session/neighbours.h"
#include "session/operations.h"
#include "session/prompt_entry.h"
#include "store/attachments.h"
#include "store/home.h"
#include "store/index.h"
#include "store/item_log.h"
#include "store/session_log.h"
#include "store/worktree_names.h"

#include <filesystem>
#include <iostream>

namespace tolk::session {

namespace {

Fail already_exists(std::string const& session_id)
{
    return Fail("a session with the id " + session_id + " already exists");
}

// The item goes in only while no item has this id, checked and written
// under one holding of the index lock, so two new-session calls for one id
// cannot both get past it.
rt::Task<Result<void>> insert_new_item(store::SessionIndexItem item)
{
    bool taken = false;
    auto stored = co_await store::edit_index([&](std::vector<store::SessionIndexItem>& items) {
        for (auto const& existing : items)
            if (existing.sessionId == item.sessionId) {
                taken = true;
                return false;
            }
        items.push_back(item);
        return true;
    });
    if (!stored)
        co_return std::move(stored).error();
    if (taken)
        co_return already_exists(item.sessionId);
    co_return Ok();
}

rt::Task<void> remove_made_worktree(std::string project, std::string session_dir, std::string worktree_name)
{
    // The branch made with the worktree, never the recorded one: that is
    // the project's own (e.g. main) and must survive a failed start.
    auto rolled = co_await git::remove_worktree(project, session_dir, git::worktree_branch(worktree_name));
    if (!rolled)
        std::cerr << "could not roll back " << session_dir << ": " << rolled.error().chain() << '\n';
}

// A launch that failed: the item (and the log, should the launch have
// written to it) goes, and the worktree made for it, by us or by the agent
// (its name was free: no branch, no folder), or the branch a failed
// checkout left.
rt::Task<void> roll_back(std::string id, std::string project, std::string session_dir,
    std::optional<std::string> worktree_name)
{
    // The log this start made goes with the item; anything else where the
    // log goes (a folder, a FIFO, a link: what kept it from opening) is not
    // Tolk's to remove.
    auto log = co_await store::get_session_path(id);
    std::error_code ec;
    Result<void> removed = Ok();
    auto there = log ? std::filesystem::symlink_status(*log, ec) : std::filesystem::file_status();
    if (std::filesystem::exists(there) && !std::filesystem::is_regular_file(there)) {
        removed = co_await store::edit_index([&](std::vector<store::SessionIndexItem>& items) {
            return std::erase_if(items, [&](store::SessionIndexItem const& i) { return i.sessionId == id; }) > 0;
        });
    } else {
        auto gone = co_await store::delete_session(id);
        if (!gone)
            removed = std::move(gone).error();
    }
    if (!removed)
        std::cerr << "could not roll back the session " << id << ": " << removed.error().chain() << '\n';
    if (worktree_name)
        co_await remove_made_worktree(project, session_dir, *worktree_name);
}

// What a new session's agent that ended before its first turn says, with
// its last words on stderr.
Fail ended_at_start(Harness harness, std::string const& session_dir, std::string const& worktree_name,
    std::vector<std::string> const& last_words)
{
    std::error_code ec;
    std::string text = std::filesystem::is_directory(session_dir, ec)
        ? label(harness) + " exited before its first turn"
        : label(harness) + " could not make the worktree " + worktree_name;
    if (!last_words.empty()) {
        text += ". Its last words on stderr:";
        for (auto const& line : last_words)
            text += "\n" + line;
    }
    return Fail(std::move(text));
}

} // namespace

Result<void> check_project_folder(std::string const& cwd)
{
    std::filesystem::path folder(cwd);
    if (!folder.is_absolute())
        return Fail("the project folder must be an absolute path: " + cwd);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return Fail("no such project folder: " + cwd);
    return Ok();
}

rt::Task<std::optional<Fail>> agent_missing(Harness harness)
{
    auto missing = co_await agents::cannot_start(harness);
    if (!missing)
        co_return std::nullopt;
    if (!missing->installable)
        co_return Fail(std::move(missing->cause));
    co_return Fail(missing->cause + ", then send again.");
}

rt::Task<std::optional<Fail>> agent_missing_within(Harness harness, std::chrono::steady_clock::duration& spent)
{
    auto left = std::chrono::steady_clock::duration(agents::answer_limit()) - spent;
    auto asked = std::chrono::steady_clock::now();
    // Late, the lookup runs on: it still fills the program cache.
    auto looking = rt::spawn_join(agent_missing(harness));
    auto found = co_await rt::timeout(std::max(left, std::chrono::steady_clock::duration::zero()), looking.join());
    spent += std::chrono::steady_clock::now() - asked;
    if (!found)
        co_return Fail(agents::unanswered(harness));
    co_return std::move(*found);
}

rt::Task<Result<SendOutcome>> start_new_session(SendRequest request, Prepared prepared, SlotRef slot,
    rt::AsyncMutex::Guard slot_guard)
{
    auto const& id = request.session_id;
    if (auto checked = store::check_session_id(id); !checked)
        co_return std::move(checked).error();
    // The slot stays held to the install, so an agent that dies at once is
    // settled by its reader only once it sits in the slot.
    // Refused before anything is made: a second start would give one id two
    // agents writing to one log.
    auto known = co_await store::get_session_index_item(id);
    if (!known)
        co_return std::move(known).error();
    if (*known || slot->session)
        co_return already_exists(id);
    if (auto folder = check_project_folder(request.cwd); !folder)
        co_return std::move(folder).error();

    // 1. Agent program.
    if (auto missing = co_await agent_missing_within(request.harness, prepared.answer_spent))
        co_return std::move(*missing);

    std::string const project = request.cwd;
    // 2. Base ref.
    std::optional<std::string> base_ref = request.base_ref;
    if (!base_ref && !events::traits(request.harness).creates_worktree && request.use_worktree) {
        auto found = co_await git::default_base(project);
        base_ref = found.value_or("HEAD");
    }
    // 3. Worktree name and session directory.
    std::optional<std::string> worktree_name;
    std::string session_dir = project;
    if (request.use_worktree) {
        // The name becomes a path component and a branch: claude makes the
        // worktree itself from it, past create_worktree's own check.
        if (request.worktree_name && !git::is_valid_worktree_name(*request.worktree_name))
            co_return Fail("\"" + *request.worktree_name
                + "\" cannot be a worktree name: it must be one path component and a valid branch name");
        auto name = co_await store::resolve_unclaimed_worktree_name(project, request.worktree_name);
        if (!name)
            co_return std::move(name).error();
        worktree_name = *name;
        session_dir = store::worktree_path(project, *worktree_name);
    }
    // 4. Recorded branch. A worktree needs a repository: outside one claude
    // exits at once and codex finds no HEAD, and the session never runs.
    std::optional<std::string> branch = request.branch;
    if (request.use_worktree) {
        auto head = co_await git::head_branch(project);
        if (!head)
            co_return std::move(head).error();
        if (!branch)
            branch = std::move(*head);
    } else if (!branch) {
        branch = co_await git::current_branch(project);
    }
    // 5. Worktree. The session is noted first, until it is sure to stay: a
    // kill before that leaves the note, and what was made is cleared at the
    // next start or try of the name; a failure below rolls back itself.
    std::optional<std::string> commit;
    if (base_ref)
        commit = co_await git::resolve_commit(project, *base_ref);
    else if (worktree_name) // the agent makes it from HEAD
        commit = co_await git::resolve_commit(project, "HEAD");
    auto note = co_await store::note_new_session(id, project, worktree_name, commit,
        base_ref ? store::WorktreeMaker::Tolk : store::WorktreeMaker::Agent);
    if (!note)
        co_return std::move(note).error();
    bool made_here = false;
    if (base_ref) {
        if (!worktree_name)
            co_return Fail("a base ref needs a worktree to check it out into");
        auto made = co_await git::create_worktree(project, *worktree_name, *base_ref, store::making_marks(id));
        if (!made)
            co_return std::move(made).error();
        made_here = true;
    }
    // 6. Index item.
    auto item = store::SessionIndexItem::make_new({
        .session_id = id,
        .harness = request.harness,
        .cwd = session_dir,
        .project_path = project,
        .worktree_name = worktree_name,
        .branch = branch,
        .prompt = prepared.tags.prompt,
        .model = prepared.model ? prepared.model->id : ModelId(),
        .effort = prepared.effort,
        .permission_mode = request.permission_mode,
        .fast = prepared.fast,
        .parent_session_id = request.parent_session_id,
    });
    item.issues = prepared.tags.to_link;
    item.hidden = request.hidden;
    // A prompt of pictures alone has no words for a title, nor for a title run.
    std::size_t pictures = 0;
    for (auto const& path : request.attachment_paths)
        pictures += store::attachments::image_mime(path).has_value();
    bool untitled = item.title.empty() && pictures > 0;
    if (untitled)
        item.title = pictures == 1 ? "Image" : std::to_string(pictures) + " images";
    auto stored = co_await insert_new_item(item);
    if (!stored) {
        if (made_here)
            co_await remove_made_worktree(project, session_dir, *worktree_name);
        co_return std::move(stored).error();
    }
    // 9. Baseline: claude makes the worktree at launch from HEAD.
    std::optional<std::string> baseline;
    if (worktree_name && !made_here) {
        // Made by the agent, under the same root: kept out of the project's status too.
        co_await git::exclude_worktree_root(project);
        baseline = co_await git::base_ref_tree(project);
    } else {
        baseline = co_await git::snapshot_tree(session_dir);
    }
    // 10. Launch.
    LaunchRequest launch {
        .harness = request.harness,
        .session_id = id,
        .launch_dir = made_here ? session_dir : project,
        .work_dir = session_dir,
        .model = prepared.model,
        .worktree = (worktree_name && !made_here) ? worktree_name : std::nullopt,
        .fork_from = std::nullopt,
        .fast = prepared.fast,
        .is_new_session = true,
        .permission_mode = request.permission_mode,
        .effort = prepared.effort,
        .answer_spent = prepared.answer_spent,
    };
    bool agent_makes_worktree = launch.worktree.has_value();
    auto started = co_await Session::init(std::move(launch));
    if (!started) {
        // Nothing ran: an item left behind would list a session that
        // never started.
        co_await roll_back(id, project, session_dir, worktree_name);
        co_return std::move(started).error();
    }
    // 11. First prompt.
    auto delivered = co_await started->submit_prompt(baseline, request.sender, prepared.tags.prompt,
        request.attachment_paths, prepared.tags.prompt_refs, request.arrival);
    // A first prompt the log could not take (it cannot be opened) leaves
    // nothing, as a launch that failed: no item, no worktree, no title run.
    if (!delivered) {
        (void)co_await Session::kill_tree(std::move(*started));
        co_await roll_back(id, project, session_dir, worktree_name);
        co_return std::move(delivered).error();
    }
    // An agent that could not make its worktree ends before its first
    // line: left listed, the session would run nowhere, its folder missing.
    if (agent_makes_worktree) {
        if (auto const& ops = agent_ops(started->transport); ops.ended_at_start) {
            if (auto last_words = co_await ops.ended_at_start(*started)) {
                (void)co_await Session::kill_tree(std::move(*started));
                co_await roll_back(id, project, session_dir, worktree_name);
                co_return ended_at_start(request.harness, session_dir, *worktree_name, *last_words);
            }
        }
    }
    // What the item holds that the log does not (the folder, the mode, the
    // model chosen), for a list rebuilt from the logs: as the index holds it
    // now, since the launch may have stored the agent's thread meanwhile.
    if (auto noted = co_await store::note_session_item(id); !noted)
        std::fprintf(stderr, "[session log] %s\n", noted.error().chain().c_str());
    // 12. Events.
    auto events = co_await store::list_session_events(id);
    if (!events) {
        // Never left running unowned, writing to the log with no slot.
        (void)co_await Session::kill_tree(std::move(*started));
        co_await roll_back(id, project, session_dir, worktree_name);
        co_return std::move(events).error();
    }
    // 7, 8. Analytics and the title run, in the background, once the
    // session is sure to stay.
    neighbours::track_session_started(item);
    if (!untitled)
        title::spawn_title_generation(id, request.harness, prepared.tags.prompt, project);
    // 13. Slot. Whatever it held (it was checked empty under this holding)
    // would be stopped, not dropped.
    std::optional<Session> displaced = std::exchange(slot->session, std::move(*started));
    slot_guard.unlock();
    if (displaced)
        (void)co_await Session::kill(std::move(*displaced));
    note->done();
    // 14. Outcome.
    auto issues = item.issues;
    co_return SendOutcome {
        .snapshot = store::SessionSnapshot { .item = std::move(item), .events = std::move(*events), .olderBefore = std::nullopt },
        .queued = std::nullopt,
        .issues = std::move(issues),
    };
}

} // namespace tolk::session
