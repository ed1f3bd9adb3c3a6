// The per-session queue of prompts that wait for the agent, and its drains.
// A drain never returns its failures: each becomes an "error" event.
#include "session/delivery.h"

#include "command/emit.h"
#include "base/ids.h"
#include "json/nlohmann.h"
#include "events/agent_traits.h"
#include "session/agent.h"
#include "session/manager.h"
#include "store/attachments.h"
#include "store/session_log.h"

#include <cstdio>

namespace tolk::session {

namespace {

// Takes the whole queue, leaving it empty.
rt::Task<std::vector<QueuedMessage>> drain(SharedQueue queue)
{
    auto guard = co_await queue->mutex.lock();
    co_return std::exchange(queue->value, {});
}

Prompt prompt_of(QueuedMessage message)
{
    return Prompt {
        .text = std::move(message.text),
        .attachment_paths = std::move(message.attachmentPaths),
        .issues = std::move(message.issues),
        .from = std::move(message.from),
    };
}

// Marks the session busy after a delivery; publishes while still holding
// the tracker so a turn end cannot interleave. A turn that ended since
// `ended_before` was read (a quick agent runs the whole turn before it
// answers the delivery) leaves it as that end left it.
rt::Task<void> mark_in_progress(std::string session_id, SharedStatus status, std::uint64_t ended_before)
{
    auto guard = co_await status->mutex.lock();
    if (status->value.turns_ended != ended_before)
        co_return;
    // Joined to a running turn (a tool call open), the turn stays the one
    // it was; otherwise these prompts open one now.
    if (!std::exchange(status->value.busy, true))
        status->value.turn_from = next_arrival();
    if (status->value.status != SessionStatus::InProgress) {
        status->value.status = SessionStatus::InProgress;
        co_await publish_status(session_id, SessionStatus::InProgress);
    }
}

QueuedMessage queued_message(std::string const& session_id, std::string text, std::vector<std::string> attachment_paths,
    std::vector<IssueRef> issues, std::optional<MessageSender> sender)
{
    return QueuedMessage {
        .id = uuid_v7(),
        .sessionId = session_id,
        .text = std::move(text),
        .attachmentPaths = std::move(attachment_paths),
        .from = std::move(sender),
        .issues = std::move(issues),
    };
}

// Whoever queued it (the window, the companion CLI, another session), the
// window shows every waiting message: unseen, it is typed again and runs twice.
void announce_queued(QueuedMessage const& message)
{
    command::emit_json("message_queued",
        nlohmann::json { { "id", message.id }, { "sessionId", message.sessionId }, { "text", message.text },
            { "attachmentPaths", message.attachmentPaths } }
            .dump());
}

} // namespace

rt::Task<QueuedMessage> Session::queue_msg(std::string text, std::vector<std::string> attachment_paths,
    std::vector<IssueRef> issues, std::optional<MessageSender> sender)
{
    auto message = queued_message(id, std::move(text), std::move(attachment_paths), std::move(issues),
        std::move(sender));
    auto shared = queue;
    auto guard = co_await shared->mutex.lock();
    shared->value.push_back(message);
    announce_queued(message);
    co_return message;
}

rt::Task<std::optional<QueuedMessage>> Session::queue_if_in_flight(std::string text,
    std::vector<std::string> attachment_paths, std::vector<IssueRef> issues, std::optional<MessageSender> sender,
    bool* tool_call_open)
{
    auto tracker = status;
    auto shared = queue;
    // Tracker before queue, as everywhere.
    auto status_guard = co_await tracker->mutex.lock();
    if (!tracker->value.busy)
        co_return std::nullopt;
    bool open = tracker->value.tool_call_open();
    if (tool_call_open)
        *tool_call_open = open;
    auto message = queued_message(id, std::move(text), std::move(attachment_paths), std::move(issues),
        std::move(sender));
    auto queue_guard = co_await shared->mutex.lock();
    shared->value.push_back(message);
    // With a tool call open the caller delivers it at once, and the window
    // shows it as the waiting prompt it becomes: announced too, it is drawn twice.
    if (!(tool_call_open && open))
        announce_queued(message);
    co_return message;
}

rt::Task<void> flush_queued(LiveSession live)
{
    if (events::traits(harness_of(live.transport)).flush == events::QueueFlush::OneTurn)
        co_await flush_one_per_turn(std::move(live));
    else
        co_await deliver_batch(std::move(live));
}

rt::Task<void> deliver_batch(LiveSession live)
{
    // An agent that is ending would take the prompts with it: they wait,
    // and its exit says each was not sent (strand_queue_on_exit).
    if (is_broken(live.transport))
        co_return;
    std::uint64_t ended_before = 0;
    {
        auto guard = co_await live.status->mutex.lock();
        ended_before = live.status->value.turns_ended;
    }
    auto messages = co_await drain(live.queue);
    if (messages.empty())
        co_return;
    bool any = false;
    for (auto& message : messages) {
        auto prompt = prompt_of(std::move(message));
        auto delivered = co_await deliver_prompt(live, std::move(prompt), DeliveryFlags { .queued = true });
        if (delivered) {
            any = true;
            continue;
        }
        std::fprintf(stderr, "[queued flush err] %s\n", delivered.error().text().c_str());
        co_await report_send_failure(live, delivered.error().text());
    }
    if (any)
        co_await mark_in_progress(live.session_id, live.status, ended_before);
}

rt::Task<void> flush_one_per_turn(LiveSession live)
{
    auto const& status = live.status;
    auto const& queue = live.queue;
    for (;;) {
        std::vector<QueuedMessage> messages;
        {
            auto status_guard = co_await status->mutex.lock();
            auto queue_guard = co_await queue->mutex.lock();
            // As in deliver_batch: an ending agent's prompts wait for its exit.
            if (!is_broken(live.transport))
                messages = std::exchange(queue->value, {});
            if (messages.empty()) {
                status->value.busy = false;
                bool changed = status->value.status != SessionStatus::Completed;
                status->value.status = SessionStatus::Completed;
                queue_guard.unlock();
                status_guard.unlock();
                if (changed)
                    co_await publish_status(live.session_id, SessionStatus::Completed);
                co_return;
            }
        }
        // Before the prompts go out: they were queued with these controls.
        if (auto const& ops = agent_ops(live.transport); ops.apply_deferred)
            co_await ops.apply_deferred(live);
        std::string joined;
        for (auto& message : messages) {
            auto prompt = prompt_of(std::move(message));
            auto recorded = co_await deliver_prompt(live, std::move(prompt),
                DeliveryFlags { .queued = true, .deliver = false });
            if (!recorded) {
                std::fprintf(stderr, "[queued flush err] %s\n", recorded.error().text().c_str());
                co_await report_send_failure(live, recorded.error().text());
                continue;
            }
            if (!joined.empty())
                joined += "\n\n";
            joined += *recorded;
        }
        // Nothing recorded: no turn with an empty prompt; the next round finds
        // the queue empty (or newer prompts) and settles the status.
        if (joined.empty())
            continue;
        auto opened = co_await open_turn(live.transport, std::move(joined));
        if (!opened || *opened)
            co_return;
        std::fprintf(stderr, "[queued flush err] %s\n", opened->error().text().c_str());
        co_await report_send_failure(live, opened->error().text());
    }
}

rt::Task<void> report_send_failure(LiveSession live, std::string text)
{
    std::string message = "This message could not be sent: " + text;
    co_await report_session_error(std::move(live), std::move(message));
}

rt::Task<void> report_session_error(LiveSession live, std::string message, ErrorLevel level)
{
    auto const& session_id = live.session_id;
    auto event = AgentEvent::mint(session_id, live.harness, next_seq(live.seq), std::nullopt, std::nullopt,
        Error { .source = ErrorSource::Process, .message = std::move(message), .fatal = false, .level = level });
    co_await keep_and_show(session_id, live.harness, live.seq, std::move(event), "[session error log err] ");
}

rt::Task<void> strand_queue_on_exit(LiveSession live)
{
    auto const& session_id = live.session_id;
    auto messages = co_await drain(live.queue);
    for (auto& message : messages) {
        UserMessage payload {
            .text = message.text,
            .issues = std::move(message.issues),
            .queued = true,
            .from = std::move(message.from),
        };
        auto prepared
            = co_await store::attachments::prepare(live.harness, session_id, message.text, message.attachmentPaths);
        if (prepared) {
            payload.text = std::move(prepared->text);
            for (auto const& image : prepared->images)
                payload.images.push_back(ImageRef { .path = image.path, .mimeType = image.mime });
        } else {
            std::fprintf(stderr, "[fx strand prepare err] %s\n", prepared.error().chain().c_str());
        }
        auto event
            = AgentEvent::mint(session_id, live.harness, next_seq(live.seq), std::nullopt, std::nullopt, std::move(payload));
        co_await keep_and_show(session_id, live.harness, live.seq, std::move(event), "[fx strand log err] ");
        std::string failure = "the agent exited before this queued message was sent — send it again to retry";
        co_await report_send_failure(live, std::move(failure));
    }
}

rt::Task<std::optional<QueuedMessage>> cancel_queued(std::string session_id)
{
    auto slot = co_await manager().existing(session_id);
    if (!slot)
        co_return std::nullopt;
    auto guard = co_await (*slot)->mutex.lock();
    if (!(*slot)->session)
        co_return std::nullopt;
    auto queue = (*slot)->session->queue;
    auto queue_guard = co_await queue->mutex.lock();
    if (queue->value.empty())
        co_return std::nullopt;
    QueuedMessage last = std::move(queue->value.back());
    queue->value.pop_back();
    co_return last;
}

} // namespace tolk::session
