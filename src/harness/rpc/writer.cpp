#include "harness/rpc/rpc.h"

namespace tolk::rpc {

namespace {

rt::Task<void> write_lines(std::shared_ptr<rt::Channel<Outbound>> queue, proc::PipeWriter stdin_pipe)
{
    for (;;) {
        auto item = co_await queue->receive();
        if (!item || std::holds_alternative<CloseInput>(*item))
            break;
        auto& line = std::get<std::string>(*item);
        auto wrote = co_await stdin_pipe.write_all(line);
        if (!wrote)
            break;
        wrote = co_await stdin_pipe.write_all("\n");
        if (!wrote)
            break;
    }
    // Later sends must fail rather than vanish into a queue nobody reads.
    queue->close();
    stdin_pipe.close();
}

} // namespace

OutboundSender spawn_writer(proc::PipeWriter stdin_pipe)
{
    auto queue = std::make_shared<rt::Channel<Outbound>>(rt::Channel<Outbound>::UNBOUNDED);
    rt::spawn(write_lines(queue, std::move(stdin_pipe)), "rpc writer");
    return OutboundSender(std::make_shared<OutboundSender::Link>(queue));
}

} // namespace tolk::rpc
