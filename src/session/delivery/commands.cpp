#include "session/commands.h"

#include "command/registry.h"
#include "session/delivery.h"

namespace tolk::session {

namespace {

rt::Task<Result<std::optional<QueuedMessage>>> cancel_queued_command(std::string session_id)
{
    co_return co_await cancel_queued(std::move(session_id));
}

} // namespace

void bind_delivery_commands(command::Registry& r)
{
    r.task<&mark_session_read>("mark_session_read");
    r.task<&cancel_queued_command>("cancel_queued");
    r.task<&interrupt_session>("interrupt_session");
    r.task<&stop_task>("stop_task");
    r.task<&respond_permission>("respond_permission");
    r.task<&answer_questions>("answer_questions");
}

} // namespace tolk::session
