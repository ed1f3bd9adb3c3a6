// The session status: what the tracker derives from events, how a change
// reaches the index and the front end, and the read/unread flip.
#include "command/emit.h"
#include "session/delivery.h"
#include "session/manager.h"
#include "store/index.h"

#include <cstdio>

namespace tolk::session {

// The payload of "session_status"; "modified" is always written.
struct SessionStatusEvent {
    std::string sessionId;
    SessionStatus status = SessionStatus::Idle;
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

// Moves the tracker's status; the new one when it changed.
std::optional<SessionStatus> move_to(StatusTracker& tracker, SessionStatus to)
{
    if (tracker.status == to)
        return std::nullopt;
    tracker.status = to;
    return to;
}

} // namespace

std::optional<SessionStatus> StatusTracker::on_event(AgentEvent const& event)
{
    auto const& payload = event.payload;
    // A subagent's calls run inside the top-level call that started it.
    if (!event.subagent) {
        if (std::holds_alternative<ToolCallStarted>(payload))
            ++open_tool_calls;
        else if (std::holds_alternative<ToolCallCompleted>(payload))
            open_tool_calls -= open_tool_calls > 0 ? 1 : 0;
        else if (std::holds_alternative<TurnCompleted>(payload))
            open_tool_calls = 0;
    }
    if (std::holds_alternative<TurnStarted>(payload)) {
        busy = true;
        return move_to(*this, SessionStatus::InProgress);
    }
    if (auto const* done = std::get_if<TurnCompleted>(&payload)) {
        busy = false;
        auth_failed = done->authFailed;
        return move_to(*this, SessionStatus::Completed);
    }
    if (auto const* changed = std::get_if<BackgroundTasksChanged>(&payload)) {
        tasks.clear();
        for (auto const& task : changed->tasks)
            tasks.push_back(task.taskId);
    }
    return std::nullopt;
}

std::optional<SessionStatus> StatusTracker::on_agent_exit()
{
    busy = false;
    open_tool_calls = 0;
    if (status != SessionStatus::InProgress)
        return std::nullopt;
    return move_to(*this, SessionStatus::Completed);
}

rt::Task<void> publish_status(std::string session_id, SessionStatus status)
{
    SessionStatusEvent event { .sessionId = session_id, .status = status };
    auto stored = co_await store::set_session_status(session_id, status);
    if (!stored)
        std::fprintf(stderr, "[status write err] %s\n", stored.error().chain().c_str());
    else if (*stored)
        event.modified = (*stored)->modified;
    command::emit("session_status", event);
}

rt::Task<Result<std::optional<SessionStatus>>> mark_session_read(std::string session_id, bool read)
{
    SessionStatus from = read ? SessionStatus::Completed : SessionStatus::Idle;
    SessionStatus to = read ? SessionStatus::Idle : SessionStatus::Completed;
    if (auto slot = co_await manager().existing(session_id)) {
        auto guard = co_await (*slot)->mutex.lock();
        if ((*slot)->session) {
            auto status = (*slot)->session->status;
            auto tracker = co_await status->mutex.lock();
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
    auto item = co_await store::get_session_index_item(session_id);
    if (!item)
        co_return std::move(item).error();
    if (!*item || (*item)->status != from)
        co_return std::optional<SessionStatus> {};
    auto stored = co_await store::set_session_status(session_id, to);
    if (!stored)
        co_return std::move(stored).error();
    co_return std::optional<SessionStatus> { to };
}

} // namespace tolk::session
