// The session status: what the tracker derives from events, how a change
// reaches the index and the front end, and the read/unread flip.
#include "command/emit.h"
#include "session/delivery.h"
#include "session/manager.h"
#include "store/index.h"

#include <algorithm>
#include <cstdio>

namespace tolk::session {

// The payload of "session_status"; "modified" is always written.
struct SessionStatusEvent {
    std::string sessionId;
    SessionStatus status = SessionStatus::Idle;
    // Filled in by store_status only when the index write succeeds and hands back an item;
    // otherwise it stays empty and the event still goes out.
    std::optional<std::string> modified;
};

} // namespace tolk::session

namespace tolk::json {
template<>
inline constexpr auto RECORD<session::SessionStatusEvent> = record("SessionStatusEvent",
    required("sessionId", &session::SessionStatusEvent::sessionId),
    required("status", &session::SessionStatusEvent::status),
    optional("modified", &session::SessionStatusEvent::modified));
}

namespace tolk::session {

namespace {

// The stop reason of a turn ended for its agent, as Codex says it of a
// turn the user stopped (the page shows it as stopped).
constexpr std::string_view INTERRUPTED = "interrupted";

// Moves the tracker's status; the new one when it changed.
std::optional<SessionStatus> move_to(StatusTracker& tracker, SessionStatus to)
{
    // An unchanged status gives nullopt, which lets callers such as cut_turn publish only real
    // changes.
    if (tracker.status == to)
        return std::nullopt;
    tracker.status = to;
    return to;
}

} // namespace

namespace {

// What the running turn has streamed, block by block, until a finished
// block or the turn's end holds it.
void follow_stream(std::vector<StreamedBlock>& streamed, AgentEventPayload const& payload)
{
    auto find = [&](BlockRef const& ref) {
        return std::find_if(streamed.begin(), streamed.end(), [&](StreamedBlock const& b) { return b.block == ref; });
    };
    // A finished block may come without a reference. Nothing is dropped then, and its streamed
    // copy stays until the next turn start or end clears the list.
    auto drop = [&](std::optional<BlockRef> const& ref) {
        if (ref)
            std::erase_if(streamed, [&](StreamedBlock const& b) { return b.block == *ref; });
    };
    if (auto const* d = std::get_if<Delta>(&payload)) {
        if (auto const* start = std::get_if<BlockStart>(&d->delta)) {
            bool thinking = std::holds_alternative<block::Thinking>(start->blockType);
            // Other kinds of block are not tracked. A repeated start for a known block adds no
            // second entry, so the text gathered so far is kept.
            if (thinking || std::holds_alternative<block::Text>(start->blockType))
                if (find(start->block) == streamed.end())
                    streamed.push_back(StreamedBlock { .block = start->block, .thinking = thinking, .text = {} });
        } else if (auto const* piece = std::get_if<TextDelta>(&d->delta)) {
            auto open = find(piece->block);
            // A piece whose start was never seen still counts: it opens a plain text entry. The
            // iterator is taken from insert because growing the vector invalidates the old one.
            if (open == streamed.end())
                open = streamed.insert(streamed.end(), StreamedBlock { .block = piece->block, .thinking = false, .text = {} });
            open->text += piece->text;
        }
    } else if (auto const* text = std::get_if<AssistantText>(&payload)) {
        // The finished event now holds the whole text; were the streamed copy left here, a later
        // cut_turn would record it a second time.
        drop(text->block);
    } else if (auto const* reasoning = std::get_if<Reasoning>(&payload)) {
        drop(reasoning->block);
    } else if (std::holds_alternative<TurnStarted>(payload) || std::holds_alternative<TurnCompleted>(payload)) {
        streamed.clear();
    }
}

} // namespace

// Takes no lock itself, though other coroutines read these fields under the tracker's mutex, so
// the caller has to hold it. The result is the new status, or nullopt when nothing changed;
// publishing it is left to the caller.
std::optional<SessionStatus> StatusTracker::on_event(AgentEvent const& event)
{
    auto const& payload = event.payload;
    // A subagent's calls run inside the top-level call that started it.
    if (!event.subagent) {
        follow_stream(streamed, payload);
        // The count never drops below zero: two starts and one completion leave 1, while a
        // completion at 0 leaves 0. The turn's end resets it, so a call that never reported
        // completion does not look open in the next turn.
        if (std::holds_alternative<ToolCallStarted>(payload))
            ++open_tool_calls;
        else if (std::holds_alternative<ToolCallCompleted>(payload))
            open_tool_calls -= open_tool_calls > 0 ? 1 : 0;
        else if (std::holds_alternative<TurnCompleted>(payload))
            open_tool_calls = 0;
    }
    if (std::holds_alternative<TurnStarted>(payload)) {
        // A turn the agent opened itself, or one whose prompt is still on
        // its way to being marked (submit_prompt then names it).
        if (!std::exchange(busy, true))
            turn_from = next_arrival();
        return move_to(*this, SessionStatus::InProgress);
    }
    if (auto const* done = std::get_if<TurnCompleted>(&payload)) {
        busy = false;
        // mark_in_progress compares this count with the one read before delivery. If deliver_batch
        // read 4 and a quick agent ends its turn first, the count is 5 and the session is not
        // marked busy again for a turn already over.
        ++turns_ended;
        auth_failed = done->authFailed;
        return move_to(*this, SessionStatus::Completed);
    }
    if (auto const* changed = std::get_if<BackgroundTasksChanged>(&payload)) {
        // The event carries the full set of tasks, so the old list is replaced, not merged; an
        // empty event empties it.
        tasks.clear();
        for (auto const& task : changed->tasks)
            tasks.push_back(task.taskId);
    }
    return std::nullopt;
}

std::optional<SessionStatus> StatusTracker::on_agent_exit()
{
    busy = false;
    ++turns_ended;
    open_tool_calls = 0;
    // Only a session in progress becomes Completed. One already marked read (Idle) stays read when
    // its agent exits.
    if (status != SessionStatus::InProgress)
        return std::nullopt;
    return move_to(*this, SessionStatus::Completed);
}

rt::Task<void> keep_streamed(LiveSession const& live, std::vector<StreamedBlock> streamed)
{
    // What the user watched arrive is kept, as a finished block would be.
    for (auto& block : streamed) {
        // A block that was started but received no text leaves nothing to record.
        if (block.text.empty())
            continue;
        AgentEventPayload payload = block.thinking
            ? AgentEventPayload(Reasoning { .block = block.block, .text = std::move(block.text), .encrypted = false })
            : AgentEventPayload(AssistantText { .block = block.block, .text = std::move(block.text) });
        auto event = AgentEvent::mint(live.session_id, live.harness, next_seq(live.seq), std::nullopt, std::nullopt,
            std::move(payload));
        co_await keep_and_show(live.session_id, live.harness, live.seq, std::move(event), "[cut turn log err] ");
    }
}

// Collects and resets the turn's state under the lock, then emits without it. A second call finds
// busy already false, so neither the notice nor the turn end is repeated. With close false no
// TurnCompleted is written here.
rt::Task<void> cut_turn(LiveSession live, std::optional<std::string> notice, bool close)
{
    bool was_busy = false;
    bool changed = false;
    std::vector<StreamedBlock> streamed;
    {
        auto tracker = co_await live.status->mutex.lock();
        auto& t = live.status->value;
        // Both this and the streamed text are read before on_agent_exit, which clears busy.
        was_busy = t.busy;
        streamed = std::exchange(t.streamed, {});
        changed = t.on_agent_exit().has_value();
        // From here turn_before and still_running report no running turn, which also ends a stop
        // watch polling this tracker.
        t.retired = true;
    }
    if (was_busy) {
        // The order is what the log will show: the partial text, then the notice, then the turn's
        // end.
        co_await keep_streamed(live, std::move(streamed));
        if (notice)
            co_await report_session_error(live, std::move(*notice));
        if (close) {
            auto event = AgentEvent::mint(live.session_id, live.harness, next_seq(live.seq), std::nullopt, std::nullopt,
                TurnCompleted { .status = TurnStatus::Success, .stopReason = std::string(INTERRUPTED) });
            co_await keep_and_show(live.session_id, live.harness, live.seq, std::move(event), "[cut turn log err] ");
        }
    }
    if (changed)
        co_await publish_status(live.session_id, SessionStatus::Completed);
    // Done even when no turn was running, since prompts may still be queued for the agent that is
    // gone.
    co_await strand_queue_on_exit(live);
}

std::optional<std::string> stopped_turn_notice(StopReason why)
{
    switch (why) {
    case StopReason::Settled:
        return "the agent was stopped because the session was archived — send a message to start it again";
    case StopReason::WorktreeRemoved:
        return "the agent was stopped because its worktree was removed — send a message to start it again";
    case StopReason::AppExit:
    case StopReason::Deleted:
        // Without a notice, cut_turn still closes the turn but reports no error event.
        return std::nullopt;
    }
    return std::nullopt;
}

rt::Task<void> end_stopped_turn(LiveSession live, StopReason why)
{
    // For a deleted session the tracker is only retired: no events are logged, no status is
    // published and the queue is left alone.
    if (why == StopReason::Deleted) {
        auto tracker = co_await live.status->mutex.lock();
        live.status->value.retired = true;
        co_return;
    }
    co_await cut_turn(std::move(live), stopped_turn_notice(why), true);
}

rt::Task<std::string> store_status(std::string session_id, SessionStatus status)
{
    SessionStatusEvent event { .sessionId = session_id, .status = status };
    auto stored = co_await store::set_session_status(session_id, status);
    // A failed write is only logged, and the caller still gets an event with the new status.
    if (!stored)
        std::fprintf(stderr, "[status write err] %s\n", stored.error().chain().c_str());
    else if (*stored)
        event.modified = (*stored)->modified;
    co_return json::encode(event);
}

// Must not lock the tracker: mark_in_progress awaits this while holding that mutex.
rt::Task<void> publish_status(std::string session_id, SessionStatus status)
{
    command::emit_json("session_status", co_await store_status(std::move(session_id), status));
}

// Flips between Completed (unread) and Idle (read). An empty optional means nothing was changed:
// marking a session read while it is InProgress, for instance, leaves it as it is.
rt::Task<Result<std::optional<SessionStatus>>> mark_session_read(std::string session_id, bool read)
{
    SessionStatus from = read ? SessionStatus::Completed : SessionStatus::Idle;
    SessionStatus to = read ? SessionStatus::Idle : SessionStatus::Completed;
    if (auto slot = co_await manager().existing(session_id)) {
        auto guard = co_await (*slot)->mutex.lock();
        if ((*slot)->session) {
            auto status = (*slot)->session->status;
            auto tracker = co_await status->mutex.lock();
            // Checked and set under one lock, so a status that has just moved to InProgress is not
            // overwritten.
            if (status->value.status != from)
                co_return std::optional<SessionStatus> {};
            status->value.status = to;
            tracker.unlock();
            // Still under the slot, so a launch cannot slip in between.
            auto stored = co_await store::set_session_status(session_id, to);
            if (!stored)
                co_return std::move(stored).error();
            co_return std::optional<SessionStatus> { to };
        }
    }
    // With no session in a slot there is no tracker to update, and the index alone decides.
    auto item = co_await store::get_session_index_item(session_id);
    if (!item)
        co_return std::move(item).error();
    // An unknown session counts as nothing to change, not as an error.
    if (!*item || (*item)->status != from)
        co_return std::optional<SessionStatus> {};
    auto stored = co_await store::set_session_status(session_id, to);
    if (!stored)
        co_return std::move(stored).error();
    co_return std::optional<SessionStatus> { to };
}

} // namespace tolk::session
