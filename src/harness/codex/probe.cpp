#include "harness/codex/probe.h"

#include "harness/codex/codex.h"
#include "harness/rpc/client.h"
#include "rt/child.h"
#include "rt/group.h"

namespace tolk::harness::codex::probe {

namespace {

// A killed process is gone at once unless the kernel holds it.
constexpr auto GROUP_GONE_LIMIT = std::chrono::seconds(5);

// Whatever else the child says is dropped: only the answers matter here.
// Its output ended, nothing more can be answered: a launcher that cannot
// run (node missing) is told at once instead of at the limit, past which a
// loaded machine read it as an agent that never answers.
rt::Task<void> route_answers(rt::proc::PipeReader out, rpc::RpcClient client)
{
    rt::proc::LineReader lines(std::move(out), rt::proc::LineText::Lossy);
    for (;;) {
        auto line = co_await lines.next();
        if (!line || !*line) {
            client.peer_gone("codex exited");
            co_return;
        }
        (void)client.accept(**line);
    }
}

rt::Task<Result<json::Json>> one_request(rt::proc::PipeWriter in, rt::proc::PipeReader out, std::string method,
    json::Json params, std::chrono::steady_clock::duration handshake_limit)
{
    rpc::RpcClient client(std::move(in));
    rt::spawn(route_answers(std::move(out), client), "codex probe stdout");
    auto shook = co_await handshake(client, handshake_limit);
    if (!shook)
        co_return std::move(shook).error();
    co_return co_await client.request(std::move(method), std::move(params));
}

} // namespace

rt::Task<Result<json::Json>> ask(std::filesystem::path program, std::string path, std::string method, json::Json params,
    std::optional<std::string> cwd, std::chrono::steady_clock::duration handshake_limit)
{
    rt::proc::Options options {
        .program = program.string(),
        .args = { "app-server" },
        .env_set = { { "PATH", std::move(path) } },
        .cwd = std::move(cwd),
        .stdin_mode = rt::proc::Stdio::Pipe,
        .stdout_mode = rt::proc::Stdio::Pipe,
        .stderr_mode = rt::proc::Stdio::Null,
        .kill_on_drop = rt::proc::KillOnDrop::Yes,
        // npm's `codex` is a launcher: the server it starts goes with the group.
        .group = rt::proc::ProcessGroup::Own,
    };
    auto child = rt::proc::spawn(options);
    if (!child)
        co_return std::move(child).error().context("couldn't start codex to ask it " + method);
    auto in = child->take_stdin();
    if (!in)
        co_return Fail("failed to take stdin");
    auto out = child->take_stdout();
    if (!out)
        co_return Fail("failed to take stdout");
    auto group = child->id();
    auto answered = co_await rt::timeout(PROBE_LIMIT, one_request(std::move(*in), std::move(*out), method, std::move(params), handshake_limit));
    (void)child->kill();
    (void)co_await child->wait();
    if (group)
        co_await rt::proc::end_group(*group, GROUP_GONE_LIMIT);
    if (!answered)
        co_return Fail("deadline has elapsed", FailKind::Timeout).context("timed out asking codex " + method);
    co_return std::move(*answered);
}

} // namespace tolk::harness::codex::probe
