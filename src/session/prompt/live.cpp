// A prompt to an existing session: restart rule, live controls, then steer,
// queue or deliver; an agent is started when none runs.
#include "events/agent_traits.h"
#include "git/git.h"
#include "session/agent.h"
#include "session/delivery.h"
#include "session/harness_text.h"
#include "session/manager.h"
#include "session/prompt_entry.h"
#include "store/home.h"
#include "store/index.h"
#include "store/item_log.h"
#include "store/worktree_names.h"

#include <iostream>
#include <system_error>

namespace tolk::session {

namespace {

struct StatusRead {
    bool busy = false;
    bool auth_failed = false;
    bool idle = false;
    bool retired = false;
};

rt::Task<StatusRead> read_status(Session& session)
{
    auto guard = co_await session.status->mutex.lock();
    auto const& t = session.status->value;
    co_return StatusRead { .busy = t.busy, .auth_failed = t.auth_failed, .idle = !t.busy && t.tasks.empty(),
        .retired = t.retired };
}

// Controls the harness cannot switch in a running agent.
bool needs_restart(Session const& session, SendRequest const& request, Prepared const& prepared)
{
    auto const& restarts = events::traits(session.harness).restarts;
    return (restarts.effort && session.effort != prepared.effort) || (restarts.model && session.model != request.model)
        || (restarts.permission_mode && (session.permission_mode != request.permission_mode || session.mode_strayed))
        || (restarts.fast && session.fast != prepared.fast);
}

// A model the agent's own listing does not hold (a listed harness leaves
// such a prompt without model).
bool unlisted_model(SendRequest const& request, Prepared const& prepared)
{
    return !prepared.model && !request.model.empty() && request.harness.recognized()
        && agent_ops(request.harness).find_model;
}

bool controls_apply_while_busy(Harness harness) { return events::traits(harness).controls_while_busy; }

// `copied`: the source's conversation the fork's item held at launch.
rt::Task<Result<void>> clear_fork_from(std::string session_id, std::optional<std::string> copied)
{
    co_return co_await store::edit_index([&](std::vector<store::SessionIndexItem>& items) {
        for (auto& item : items)
            if (item.sessionId == session_id) {
                item.forkFrom.reset();
                // The source's conversation it started from is no longer its
                // own to go on with: a Claude Code fork runs under its own id.
                // One the fork's agent named since (a /clear) is its own.
                if (item.harness.kind() == HarnessKind::ClaudeCode && item.threadId == copied) {
                    item.threadId.reset();
                    item.threadFresh = false;
                }
                store::note_item(item);
                return true;
            }
        return false;
    });
}

bool exists(std::string const& dir)
{
    std::error_code ec;
    return std::filesystem::exists(dir, ec) && !ec;
}

bool is_directory(std::string const& dir)
{
    std::error_code ec;
    return std::filesystem::is_directory(dir, ec) && !ec;
}

Fail other_harness(std::string const& session_id, Harness runs, Harness asked)
{
    return Fail("session " + session_id + " runs on " + session::label(runs) + ", not " + session::label(asked));
}

rt::Task<Result<void>> apply_controls(Session& session, SendRequest const& request, Prepared const& prepared)
{
    co_return co_await apply_live_controls(session, prepared.model, request.model, prepared.effort,
        request.permission_mode, prepared.fast);
}

// Step 6: the slot holds a live agent. Sets `queued` when the prompt waits.
rt::Task<Result<void>> to_live_agent(Session& session, StatusRead status, std::string work_dir, SendRequest request,
    Prepared prepared, std::optional<QueuedMessage>& queued)
{
    auto const& ops = agent_ops(session.transport);
    auto touched = co_await store::touch_session_index_item(request.session_id, request.model, prepared.effort,
        request.permission_mode, prepared.fast);
    if (!touched)
        co_return std::move(touched).error();
    if (!status.busy || controls_apply_while_busy(session.harness)) {
        auto applied = co_await apply_controls(session, request, prepared);
        if (!applied)
            co_return std::move(applied).error();
    }
    auto const& prompt = prepared.tags.prompt;
    auto const& refs = prepared.tags.prompt_refs;
    if (status.busy) {
        switch (events::traits(session.harness).busy_prompt) {
        case events::BusyPrompt::Steer: {
            auto steered = co_await session.steer(prompt, request.attachment_paths, refs, request.sender);
            if (steered)
                co_return Ok();
            if (!is_undelivered(steered.error()))
                co_return std::move(steered).error();
            std::cerr << "[steer err] " << steered.error().chain() << '\n';
            co_await report_send_failure(session.live(), steered.error().chain());
            co_return Ok();
        }
        case events::BusyPrompt::QueueWithControls: {
            ops.defer_controls(session, prepared.model, request.permission_mode, prepared.effort);
            auto waiting = co_await session.queue_if_in_flight(prompt, request.attachment_paths, refs, request.sender);
            if (waiting) {
                queued = std::move(waiting);
                co_return Ok();
            }
            // The turn ended meanwhile: apply now and deliver at once.
            ops.drop_deferred(session);
            auto applied = co_await apply_controls(session, request, prepared);
            if (!applied)
                co_return std::move(applied).error();
            break;
        }
        case events::BusyPrompt::Queue: {
            // Decided again under the tracker lock: the turn may have ended
            // (or a tool call opened) since `status` was read, and a prompt
            // queued after the turn-end flush would wait for a turn that
            // never comes.
            bool tool_call_open = false;
            auto waiting = co_await session.queue_if_in_flight(prompt, request.attachment_paths, refs,
                request.sender, &tool_call_open);
            if (!waiting) {
                if (!controls_apply_while_busy(session.harness)) {
                    auto applied = co_await apply_controls(session, request, prepared);
                    if (!applied)
                        co_return std::move(applied).error();
                }
                break;
            }
            if (tool_call_open) {
                co_await flush_queued(session.live());
                co_return Ok();
            }
            queued = std::move(waiting);
            co_return Ok();
        }
        }
    }
    auto baseline = co_await git::snapshot_tree(work_dir);
    co_return co_await session.submit_prompt(baseline, request.sender, prompt, request.attachment_paths, refs,
        request.arrival);
}

// Step 7: no agent runs; start one resuming the conversation. The new
// session goes to `started` only once the prompt was delivered.
rt::Task<Result<void>> start_agent(std::optional<store::SessionIndexItem> item, std::string work_dir,
    SendRequest request, Prepared prepared, std::optional<Session>& started)
{
    std::string launch_dir = work_dir;
    std::optional<std::string> worktree;
    bool pending_fork = item && item->forkFrom && item->worktreeName;
    // A worktree already there (one a deleted source left to its fork) is
    // worked in as it is.
    bool worktree_at_launch = pending_fork && events::traits(request.harness).creates_worktree && !exists(work_dir);
    // Held until the fork mark is cleared: a kill before that leaves the
    // fork pending, and the next start clears what was made of its worktree.
    store::NewSessionNote making;
    if (worktree_at_launch) {
        launch_dir = item->projectPath;
        worktree = item->worktreeName;
        // Apart from the co_await: g++ 12 destroys a conditional's temporary twice there.
        auto head = (co_await git::resolve_commit(item->projectPath, "HEAD")).value_or(std::string());
        auto noted = co_await store::note_fork_worktree(request.session_id, item->projectPath, *item->worktreeName, head,
            store::WorktreeMaker::Agent);
        if (!noted)
            co_return std::move(noted).error();
        making = std::move(*noted);
    } else if (pending_fork && !exists(work_dir)) {
        auto base = co_await git::default_base(item->projectPath);
        auto ref = base.value_or("HEAD");
        auto commit = (co_await git::resolve_commit(item->projectPath, ref)).value_or(std::string());
        auto noted = co_await store::note_fork_worktree(request.session_id, item->projectPath, *item->worktreeName, commit,
            store::WorktreeMaker::Tolk);
        if (!noted)
            co_return std::move(noted).error();
        making = std::move(*noted);
        auto made = co_await git::create_worktree(item->projectPath, *item->worktreeName, ref,
            store::making_marks(request.session_id));
        if (!made)
            co_return std::move(made).error();
    } else if (item && !exists(work_dir)) {
        // A fork made "here" of a fork whose worktree is not made yet: the
        // first prompt of either makes it, and the other works in it as it is.
        auto listed = co_await store::read_index();
        if (!listed)
            co_return std::move(listed).error();
        if (auto const* owner = store::pending_worktree_at(*listed, work_dir, is_directory)) {
            auto base = co_await git::default_base(owner->projectPath);
            auto made = co_await git::create_worktree(owner->projectPath, *owner->worktreeName, base.value_or("HEAD"));
            if (!made)
                co_return store::with_cause("could not make the worktree of \"" + owner->title + "\", which this session shares",
                    made.error());
        }
    }

    // A folder removed by hand: said as such, not as an agent that cannot
    // be started, and before the prompt's choices are written to the item.
    if (!is_directory(launch_dir))
        co_return Fail("no such session folder: " + launch_dir);

    std::optional<std::string> baseline;
    if (worktree_at_launch) {
        co_await git::exclude_worktree_root(item->projectPath);
        baseline = co_await git::base_ref_tree(item->projectPath);
    } else {
        baseline = co_await git::snapshot_tree(work_dir);
    }

    bool forks_at_launch = events::traits(request.harness).fork == events::Fork::AtLaunch;
    LaunchRequest launch {
        .harness = request.harness,
        .session_id = request.session_id,
        .launch_dir = launch_dir,
        .work_dir = work_dir,
        .model = prepared.model,
        .worktree = worktree,
        .fork_from = (item && forks_at_launch) ? item->forkFrom : std::nullopt,
        .fast = prepared.fast,
        .is_new_session = false,
        .permission_mode = request.permission_mode,
        .effort = prepared.effort,
        .answer_spent = prepared.answer_spent,
    };
    // A program removed since it was found, or a launcher that cannot run
    // (its interpreter gone): said as a new session says it, not as the
    // broken pipe of an agent that never started.
    if (auto missing = co_await agent_missing_within(request.harness, launch.answer_spent))
        co_return std::move(*missing);
    auto session = co_await Session::init(std::move(launch));
    if (!session) {
        // Gone from PATH since the session was made: said as a new session says it.
        if (auto missing = co_await agent_missing(request.harness))
            co_return std::move(*missing);
        co_return std::move(session).error();
    }
    // Only what runs is stored: a launch that failed leaves the item as it was.
    auto touched = co_await store::touch_session_index_item(request.session_id, request.model, prepared.effort,
        request.permission_mode, prepared.fast);
    if (!touched) {
        (void)co_await Session::kill(std::move(*session));
        co_return std::move(touched).error();
    }
    // A fork whose worktree the agent makes stays a pending fork until it
    // has: its mark is cleared once the agent is past its start.
    if (item && item->forkFrom && !worktree_at_launch) {
        auto cleared = co_await clear_fork_from(request.session_id, item->threadId);
        if (!cleared) {
            // Stopped, not dropped: nothing may run on without a slot.
            (void)co_await Session::kill(std::move(*session));
            co_return std::move(cleared).error();
        }
        making.done();
    }
    auto delivered = co_await session->submit_prompt(baseline, request.sender, prepared.tags.prompt, request.attachment_paths,
        prepared.tags.prompt_refs, request.arrival);
    if (!delivered) {
        (void)co_await Session::kill(std::move(*session));
        co_return std::move(delivered).error();
    }
    if (worktree_at_launch) {
        if (auto const& ops = agent_ops(session->transport); ops.ended_at_start) {
            if (auto last_words = co_await ops.ended_at_start(*session)) {
                (void)co_await Session::kill_tree(std::move(*session));
                std::string text = label(request.harness) + " could not make the worktree " + *worktree;
                for (auto const& line : *last_words)
                    text += "\n" + line;
                co_return Fail(std::move(text));
            }
        }
        auto cleared = co_await clear_fork_from(request.session_id, item->threadId);
        if (!cleared) {
            (void)co_await Session::kill(std::move(*session));
            co_return std::move(cleared).error();
        }
        making.done();
    }
    started = std::move(*session);
    co_return Ok();
}

} // namespace

rt::Task<Result<SendOutcome>> prompt_live_session(SendRequest request, Prepared prepared, SlotRef slot,
    std::uint64_t seen)
{
    // 1. The slot lock is held to the end, so prompts to one session and
    // every other operation on its slot run one at a time.
    auto guard = co_await slot->mutex.lock();
    if (auto refused = refused_prompt(*slot, seen, request.session_id))
        co_return std::move(*refused);

    // 2, 3. Status and the restart rule. An agent killed for not reading
    // its input may still sit in the slot until its reader retires it.
    if (slot->session && is_broken(*slot->session))
        co_await retire_agent(slot->session);
    // So may one ended for not heeding a stop (its turn closed for it).
    if (slot->session && (co_await read_status(*slot->session)).retired)
        co_await retire_agent(slot->session);
    // Before anything is stopped or written: the item and the agent stay
    // with the harness they were made with.
    if (slot->session && slot->session->harness != request.harness)
        co_return other_harness(request.session_id, slot->session->harness, request.harness);
    StatusRead status;
    bool restart = false;
    if (slot->session) {
        // What the agent switched on its own is the session's before the
        // prompt's controls are compared with it.
        if (auto const& ops = agent_ops(slot->session->transport); ops.take_applied)
            ops.take_applied(*slot->session);
        status = co_await read_status(*slot->session);
        restart = !status.busy
            && (status.auth_failed || (status.idle && needs_restart(*slot->session, request, prepared)));
    }
    // An agent started now would run without the model asked for, as a
    // live switch refuses it; checked before the running one is stopped.
    if ((!slot->session || restart) && unlisted_model(request, prepared)) {
        // A program gone from PATH lists nothing: that is the news.
        if (auto missing = co_await agent_missing(request.harness))
            co_return std::move(*missing);
        co_return Fail("unknown model " + request.model);
    }
    if (slot->session) {
        if (restart) {
            auto old = std::exchange(slot->session, std::nullopt);
            auto stopped = co_await Session::kill(std::move(*old));
            if (!stopped)
                co_return std::move(stopped).error();
        }
    }

    // 4. Index item.
    auto item = co_await store::get_session_index_item(request.session_id);
    if (!item)
        co_return std::move(item).error();
    // Deleted in this run, by a deletion that ended before this prompt came
    // in (one that checked the item first, as `tolk send` does): an agent
    // started now would write a log no item lists.
    if (!*item && slot->deletions.load() > 0)
        co_return Fail("session " + request.session_id + " was deleted");
    // Nor is an id no item lists a session to resume: its agent would write
    // a log no item lists, and claude, asked to resume a conversation it
    // never had, would be started again and again.
    if (!*item && !slot->session)
        co_return Fail("no such session: " + request.session_id);
    if (*item && (*item)->harness != request.harness)
        co_return other_harness(request.session_id, (*item)->harness, request.harness);
    std::string work_dir = *item ? (*item)->cwd : request.cwd;
    std::vector<IssueRef> issues = *item ? (*item)->issues : std::vector<IssueRef> {};

    // 5. Links.
    for (auto const& ref : prepared.tags.to_link) {
        auto linked = co_await store::link_session_issue(request.session_id, ref);
        if (linked)
            issues = std::move(*linked);
        else
            std::cerr << "[issue link err] " << linked.error().chain() << '\n';
    }

    std::optional<QueuedMessage> queued;
    if (slot->session) {
        // 6.
        auto done = co_await to_live_agent(*slot->session, status, work_dir, std::move(request), std::move(prepared), queued);
        if (!done) {
            // Out of the slot now, so the next prompt starts a new agent.
            if (slot->session && is_broken(*slot->session))
                co_await retire_agent(slot->session);
            co_return std::move(done).error();
        }
    } else {
        // 7.
        std::optional<Session> started;
        auto done = co_await start_agent(std::move(*item), work_dir, std::move(request), std::move(prepared), started);
        if (!done)
            co_return std::move(done).error();
        slot->session = std::move(started);
    }
    // 8, 9.
    co_return SendOutcome { .snapshot = std::nullopt, .queued = std::move(queued), .issues = std::move(issues) };
}

} // namespace tolk::session
