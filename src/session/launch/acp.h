#pragma once
// The output reader fx and Grok share: both speak the Agent Client
// Protocol, and Grok is mapped as fx is. What differs is in the hooks.
#include "harness/acp/mapper.h"
#include "harness/stderr_drain.h"
#include "harness/rpc/client.h"
#include "session/launch.h"
#include "session/session.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::session {

struct AcpReader {
    // Its transport's handle is filled once the session is open; the reader
    // reads it through current().
    LiveSession live;
    SharedPending pending;
    harness::rpc::RpcClient client;
    harness::acp::StopTexts texts;
    // The answer to the prompt in flight; none before the session is open.
    std::function<std::optional<harness::acp::AgentUpdate>(Transport const& transport, std::string_view line)>
        prompt_answer;
    // Grok: titles and commands. Called before the update is mapped.
    std::function<rt::Task<void>(harness::acp::SessionUpdate const& update)> on_update;
    // Grok: a request other than a permission request; false when it is not one.
    std::function<rt::Task<bool>(harness::rpc::Request const& request, std::string const& line)> on_request;
    // The agent's last stderr lines, for the answer a request its exit left
    // unanswered gets; none: "<agent> exited" alone.
    std::shared_ptr<harness::StderrTail> stderr_tail;

    // The session is open: its handle joins the reader.
    void open(Transport transport);
    LiveSession current() const;
    bool is_open() const;

    mutable std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    bool opened = false; // guarded by mutex, as `live` is
};

rt::Task<void> read_acp_stdout(rt::proc::PipeReader out, std::shared_ptr<AcpReader> reader);

// The reader on the agent's stdout and the drain on its stderr started, then
// "initialize": its first answer comes within what the send left of the
// bound Accounts gives it (answer_left), or it is said never to answer, in
// Accounts' words, with all it started gone.
rt::Task<Result<void>> start_acp(Spawned& spawned, std::shared_ptr<AcpReader> reader, LaunchRequest const& request);

} // namespace tolk::session
