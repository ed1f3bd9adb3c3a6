// The pi launch: pi in RPC mode on the session's own session file, then one
// get_state round trip before the session counts as started.
#include "agents/binpath.h"
#include "harness/pi/client.h"
#include "harness/stderr_drain.h"
#include "session/launch.h"
#include "store/session_log.h"
#include "base/utf8.h"
#include "json/nlohmann.h"

#include <iostream>

namespace tolk::session {

namespace {

constexpr std::chrono::milliseconds EXIT_SETTLE { 500 };

// Hands pi's responses to its client and lets everything else go: pi's
// events are mapped by its own reader, which replaces this one.
rt::Task<void> read_pi_stdout(rt::proc::PipeReader out, std::shared_ptr<harness::pi::PiClient> client)
{
    rt::proc::LineReader lines(std::move(out), rt::proc::LineText::Lossy);
    for (;;) {
        auto line = co_await lines.next();
        if (!line) {
            std::cerr << "Failed to read pi stdout: " << line.error().chain() << '\n';
            break;
        }
        if (!*line)
            break;
        client->accept(**line);
    }
    client->output_ended();
}

rt::Task<void> drain_pi_stderr(rt::proc::PipeReader err)
{
    auto drained = co_await harness::read_stderr(HarnessKind::Pi, std::move(err));
    if (!drained)
        std::cerr << "Failed to read pi stderr: " << drained.error().chain() << '\n';
}

// A contextWindow that is a non-negative integer; anything else is ignored.
std::optional<std::uint64_t> context_window_of(json::Json const& state)
{
    auto const& s = state.get();
    if (!s.is_object() || !s.contains("model") || !s["model"].is_object())
        return std::nullopt;
    auto const& model = s["model"];
    auto it = model.find("contextWindow");
    // Written with a point or an exponent reads as a float: not taken either.
    if (it == model.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
        return std::nullopt;
    return it->get<std::uint64_t>();
}

} // namespace

std::vector<std::string> pi_args(LaunchRequest const& request, std::string const& session_file)
{
    std::vector<std::string> args { "--mode", "rpc", "--session", session_file };
    if (request.model) {
        args.insert(args.end(), { "--provider", request.model->provider, "--model", request.model->arg });
    }
    if (request.effort) {
        args.push_back("--thinking");
        args.emplace_back(effort::name(*request.effort));
    }
    if (request.permission_mode == ApprovalPolicy::Plan) {
        std::string tools;
        for (auto const& tool : harness::pi::tools_for(request.permission_mode))
            tools += (tools.empty() ? "" : ",") + tool;
        args.insert(args.end(), { "--tools", tools });
    }
    args.push_back("--append-system-prompt");
    args.emplace_back(PI_SYSTEM_PROMPT);
    return args;
}

rt::Task<Result<Session>> launch_pi(LaunchRequest request)
{
    auto file = co_await store::pi_session_file(request.session_id);
    if (!file)
        co_return std::move(file).error();
    auto args = pi_args(request, lossy_utf8(file->native()));
    auto program = co_await agents::binpath::pi();
    auto spawned = spawn_agent(program, std::move(args), request, "pi");
    if (!spawned)
        co_return std::move(spawned).error();

    auto client = std::make_shared<harness::pi::PiClient>(std::move(spawned->in));
    auto start = co_await first_seq(request.is_new_session, request.session_id);
    if (!start) {
        client->close();
        co_await kill_and_reap(spawned->child);
        co_return std::move(start).error();
    }
    auto seq = std::make_shared<std::atomic<std::uint64_t>>(*start);
    auto status = new_status();
    auto queue = new_queue();
    auto pending = std::make_shared<harness::PendingTable>();

    // The reader runs before the handshake: it is what hands get_state's
    // answer to the client.
    rt::spawn(read_pi_stdout(std::move(spawned->out), client), "pi stdout");
    rt::spawn(drain_pi_stderr(std::move(spawned->err)), "pi stderr");

    auto state = co_await client->request_within("get_state", std::nullopt, PI_HANDSHAKE_LIMIT);
    if (!state) {
        auto exited = spawned->child.try_wait();
        // pi's output closes a moment before its exit is visible; a pi that
        // went away (not one that timed out) gets that moment.
        if (exited && !*exited && state.error().kind() != FailKind::Timeout) {
            auto status = co_await rt::timeout(EXIT_SETTLE, spawned->child.wait());
            if (status && *status)
                exited = std::optional<rt::proc::ExitStatus>(**status);
        }
        co_await harness::pi::shutdown(client, spawned->child);
        if (exited && *exited)
            co_return std::move(state).error().context("pi exited during the handshake (" + (*exited)->text() + ")");
        co_return std::move(state).error().context("pi did not answer the handshake");
    }
    if (auto window = context_window_of(*state))
        client->context_window->store(*window);

    co_return Session {
        .id = request.session_id,
        .child = std::move(spawned->child),
        .transport = transport::Pi { .client = client },
        .model = request.model ? request.model->id.text : std::string(),
        .seq = seq,
        .status = status,
        .pending = pending,
        .queue = queue,
        .harness = HarnessKind::Pi,
        .fast = false,
        .permission_mode = request.permission_mode,
        .effort = request.effort,
        .work_dir = request.work_dir,
    };
}

} // namespace tolk::session
