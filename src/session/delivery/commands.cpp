#include "session/commands.h"

#include "command/registry.h"
#include "session/delivery.h"

namespace tolk::session {

namespace {

rt::Task<Result<std::optional<QueuedMessage>>> cancel_queued_command(std::string session_id)
{
    co_return co_await cancel_queued(std::move(session_id));
}

rt::Task<Result<void>> interrupt_command(std::string session_id, command::Admitted admitted)
{
    auto const* arrived = static_cast<std::uint64_t const*>(admitted.mark.get());
    co_return co_await interrupt_session(std::move(session_id), arrived ? *arrived : 0);
}

} // namespace

void bind_delivery_commands(command::Registry& r)
{
    r.task<&mark_session_read>("mark_session_read");
    r.task<&cancel_queued_command>("cancel_queued");
    r.task<&interrupt_command>("interrupt_session");
    // Its place among the prompts is where it came in, not where its task
    // began: it stops what ran then, and what a prompt before it starts.
    r.admit("interrupt_session", [](command::CallArgs const&) -> std::shared_ptr<void> {
        return std::make_shared<std::uint64_t>(next_arrival());
    });
    r.task<&stop_task>("stop_task");
    r.task<&respond_permission>("respond_permission");
    r.task<&answer_questions>("answer_questions");
}

} // namespace tolk::session
