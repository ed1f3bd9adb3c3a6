#include "session/ingest.h"

#include "base/redact.h"
#include "command/emit.h"
#include "events/agent_traits.h"
#include "git/git.h"
#include "session/delivery.h"
#include "store/held_log.h"
#include "store/tool_images.h"

#include <cstdio>

namespace tolk::session {

namespace {

enum class FlushWay { None, Inline, Spawned };

FlushWay flush_way(AgentEventPayload const& payload, events::QueueFlush flush)
{
    bool one_turn = flush == events::QueueFlush::OneTurn;
    bool tool_boundary
        = std::holds_alternative<ToolCallStarted>(payload) || std::holds_alternative<ToolCallCompleted>(payload);
    if (!std::holds_alternative<TurnCompleted>(payload) && !(tool_boundary && !one_turn))
        return FlushWay::None;
    if (flush == events::QueueFlush::Batch)
        return FlushWay::Inline;
    return FlushWay::Spawned;
}

// The page learns it once per outage; the cause follows the colon.
constexpr std::string_view UNSAVED = "This conversation could not be saved: ";
constexpr std::string_view UNSAVED_END = " \u2014 what is shown is kept and written to its log once there is room again";

// What an agent says went wrong quotes its stderr, its API's answer or a
// file it read: shown and logged, it never carries a key. A failed turn's
// text is its error too (Claude Code's "errors", Codex's error message).
void redact_failure_texts(AgentEventPayload& payload)
{
    if (auto* error = std::get_if<Error>(&payload))
        error->message = redact_secrets(error->message);
    else if (auto* done = std::get_if<TurnCompleted>(&payload); done && done->status == TurnStatus::Error && done->finalText)
        done->finalText = redact_secrets(*done->finalText);
    else if (auto* denied = std::get_if<PermissionDenied>(&payload))
        denied->message = redact_secrets(denied->message);
    else if (auto* retry = std::get_if<ApiRetry>(&payload); retry && retry->reason)
        retry->reason = redact_secrets(*retry->reason);
}

} // namespace

rt::Task<void> keep_and_show(std::string session_id, Harness harness, SeqCounter seq, AgentEvent event, std::string_view tag,
    std::optional<std::string> shown, std::optional<SessionStatus> status)
{
    if (!shown)
        shown = json::encode(event);
    auto kept = co_await store::append_in_order(session_id, std::move(event), store::OnFailure::Hold);
    std::optional<std::string> status_told;
    if (status)
        status_told = co_await store_status(session_id, *status);
    command::emit_json("agent_event", std::move(*shown));
    if (status_told)
        command::emit_json("session_status", std::move(*status_told));
    if (kept.state == store::LogState::Written)
        co_return;
    auto cause = kept.error ? kept.error->chain() : std::string("unknown error");
    std::fprintf(stderr, "%.*s%s\n", int(tag.size()), tag.data(), cause.c_str());
    if (!kept.began_holding)
        co_return;
    auto notice = AgentEvent::mint(session_id, harness, next_seq(seq), std::nullopt, std::nullopt,
        Error { .source = ErrorSource::Process, .message = std::string(UNSAVED) + cause + std::string(UNSAVED_END), .fatal = false });
    auto told = json::encode(notice);
    // Behind the event it reports, so the log tells the same story later.
    co_await store::append_in_order(session_id, std::move(notice), store::OnFailure::Hold);
    command::emit_json("agent_event", std::move(told));
}

rt::Task<void> ingest(AgentEvent event, LiveSession const& live)
{
    redact_failure_texts(event.payload);
    if (auto* done = std::get_if<TurnCompleted>(&event.payload))
        done->head = co_await git::snapshot_tree(live.work_dir);
    if (auto* result = std::get_if<ToolCallCompleted>(&event.payload); result && !result->result.images.empty())
        result->result.images
            = co_await store::attachments::archive_result_images(live.session_id, std::move(result->result.images));
    auto queue_flush = events::traits(harness_of(live.transport)).flush;
    bool one_turn = queue_flush == events::QueueFlush::OneTurn;
    auto flush = flush_way(event.payload, queue_flush);

    bool turn_waiting = false;
    SessionStatus before;
    SessionStatus after;
    {
        auto guard = co_await live.status->mutex.lock();
        auto& tracker = live.status->value;
        // Stopped on purpose: its turn was closed for it (end_stopped_turn).
        if (tracker.retired)
            co_return;
        before = tracker.status;
        tracker.on_event(event);
        if (one_turn && std::holds_alternative<TurnCompleted>(event.payload)) {
            auto queue_guard = co_await live.queue->mutex.lock();
            turn_waiting = !live.queue->value.empty() && !is_broken(live.transport);
            queue_guard.unlock();
            if (turn_waiting) {
                // The waiting prompts open the next turn at once.
                tracker.busy = true;
                tracker.turn_from = next_arrival();
                tracker.status = SessionStatus::InProgress;
            }
        }
        after = tracker.status;
    }
    // Told only once the tracker holds it: a prompt sent on seeing a turn end
    // must find the session idle, not be queued behind (or joined to) the
    // turn that just ended.
    if (is_transient(event.payload)) {
        command::emit("agent_event", event);
        if (after != before)
            co_await publish_status(live.session_id, after);
        co_return;
    }
    // The page gets the images' URLs; the log keeps their archived paths.
    std::optional<std::string> shown;
    if (auto* result = std::get_if<ToolCallCompleted>(&event.payload); result && !result->result.images.empty()) {
        shown = json::encode(event);
        for (auto& image : result->result.images)
            image.url.reset();
    }
    co_await keep_and_show(live.session_id, live.harness, live.seq, std::move(event), "[write err] ", std::move(shown),
        after != before ? std::optional<SessionStatus>(after) : std::nullopt);

    switch (flush) {
    case FlushWay::None:
        break;
    case FlushWay::Inline:
        co_await flush_queued(live);
        break;
    case FlushWay::Spawned:
        if (one_turn && !turn_waiting)
            break;
        rt::spawn(flush_queued(live), "queued flush err");
        break;
    }
}

} // namespace tolk::session
