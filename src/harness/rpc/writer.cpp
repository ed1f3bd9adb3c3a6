/*
 * Feeds an agent's stdin from an unbounded queue, so sending a line does not wait on the pipe.
 * spawn_writer starts one task that takes items in order and writes each as a line; the returned
 * sender shares that queue. The task ends on CloseInput, a closed queue, a failed write or a short
 * one.
 */
#include "harness/rpc/rpc.h"

#include <cstdio>

namespace tolk::harness::rpc {

namespace {

rt::Task<void> write_lines(std::shared_ptr<rt::Channel<Outbound>> queue, rt::proc::PipeWriter stdin_pipe,
    std::chrono::steady_clock::duration limit)
{
    for (;;) {
        auto item = co_await queue->receive();
        if (!item || std::holds_alternative<CloseInput>(*item))
            break;
        auto& line = std::get<std::string>(*item);
        line.push_back('\n');
        auto wrote = co_await stdin_pipe.write_within(line, limit);
        if (!wrote)
            break;
        // A short count means the limit ran out partway through a line; anything sent after it
        // would be glued to the broken half.
        if (*wrote < line.size()) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
            std::fprintf(stderr, "[rpc writer err] the agent stopped reading its input; closed it after %llds\n",
                static_cast<long long>(seconds));
            break;
        }
    }
    // Later sends must fail rather than vanish into a queue nobody reads.
    queue->close();
    stdin_pipe.close();
}

} // namespace

OutboundSender spawn_writer(rt::proc::PipeWriter stdin_pipe, std::chrono::steady_clock::duration limit)
{
    auto queue = std::make_shared<rt::Channel<Outbound>>(rt::Channel<Outbound>::UNBOUNDED);
    rt::spawn(write_lines(queue, std::move(stdin_pipe), limit), "rpc writer");
    return OutboundSender(std::make_shared<OutboundSender::Link>(queue));
}

} // namespace tolk::harness::rpc
