// Session::init: the unrecognised harness's refusal, the agent's own
// launch, and the launch steps every agent started here shares.
#include "agents/accounts.h"
#include "session/agent.h"
#include "session/harness_text.h"
#include "session/launch.h"
#include "rt/group.h"
#include "session/neighbours.h"
#include "store/session_log.h"

namespace tolk::session {

rt::Task<Result<Session>> Session::init(LaunchRequest request)
{
    if (!request.harness.recognized())
        co_return Fail("this session runs on " + std::string(request.harness.wire_name())
            + ", which this version of Tolk can't drive \u2014 update Tolk");
    // A launcher that used the whole bound on the send's model listing is
    // not started again only to be waited on for another.
    if (answer_left(request) <= std::chrono::steady_clock::duration::zero())
        co_return Fail(agents::unanswered(request.harness));
    // One process of the home runs a session's agent: the caller's hold is
    // shared, or the claim is taken here.
    auto claim = store::claim_session(request.session_id);
    if (!claim)
        co_return std::move(claim).error();
    auto started = co_await agent_ops(request.harness).launch(std::move(request));
    if (started)
        started->claim = std::move(*claim);
    co_return started;
}

std::chrono::steady_clock::duration answer_left(LaunchRequest const& request)
{
    return std::chrono::steady_clock::duration(agents::answer_limit()) - request.answer_spent;
}

Result<Spawned> spawn_agent(std::filesystem::path const& program, std::vector<std::string> args,
    LaunchRequest const& request, std::string_view what, std::vector<std::pair<std::string, std::string>> extra_env)
{
    rt::proc::Options options {
        .program = program.string(),
        .args = std::move(args),
        .cwd = request.launch_dir.string(),
        .stdin_mode = rt::proc::Stdio::Pipe,
        .stdout_mode = rt::proc::Stdio::Pipe,
        .stderr_mode = rt::proc::Stdio::Pipe,
        // Stopping an agent is explicit (Session::kill), never a side effect
        // of a handle going away.
        .kill_on_drop = rt::proc::KillOnDrop::No,
        // A group of its own, so stopping it also ends the program a
        // launcher (npm's `codex`) started, which would otherwise live on
        // with parent 1 and keep the conversation's write lock.
        .group = rt::proc::ProcessGroup::Own,
        // An agent that exits while a daemon it started (setsid, double
        // fork) holds its stdout open must still end its turn: its readers
        // stop at its exit, once what it wrote is read.
        .output_end = rt::proc::OutputEnd::ChildExit,
    };
    if (auto endpoint = neighbours::child_endpoint())
        options.env_set.emplace_back("TOLK_ENDPOINT", *endpoint);
    options.env_set.emplace_back("TOLK_SESSION_ID", request.session_id);
    options.env_set.emplace_back("PATH", session::agent_path(program));
    for (auto& entry : extra_env)
        options.env_set.push_back(std::move(entry));

    auto child = rt::proc::spawn(options);
    if (!child) {
        // The outermost text is what the user reads: it carries the
        // system's cause, below spawn's own "cannot start <program>".
        auto const& m = child.error().messages();
        std::string cause;
        for (std::size_t i = m.size() > 1 ? m.size() - 1 : m.size(); i-- > 0;)
            cause += (cause.empty() ? "" : ": ") + m[i];
        return std::move(child).error().context("couldn't start " + std::string(what) + ": " + cause);
    }
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // Cannot happen with three Pipe modes; if it did, the child must not
    // outlive the failed launch.
    auto missing = !in ? "failed to take stdin" : !out ? "failed to take stdout" : !err ? "failed to take stderr" : nullptr;
    if (missing) {
        (void)child->kill();
        (void)child->try_wait();
        return Fail(missing);
    }
    return Spawned { .child = std::move(*child), .in = std::move(*in), .out = std::move(*out), .err = std::move(*err) };
}

rt::Task<Result<std::uint64_t>> first_seq(bool is_new_session, std::string session_id)
{
    if (is_new_session)
        co_return std::uint64_t { 0 };
    co_return co_await store::next_seq_by_session_id(std::move(session_id));
}

// A killed process is gone at once unless the kernel holds it.
constexpr auto GROUP_GONE_LIMIT = std::chrono::seconds(5);

rt::Task<void> kill_and_reap(rt::proc::Child& child)
{
    auto group = child.id();
    if (!group)
        co_return;
    (void)child.kill();
    (void)co_await child.wait();
    // What a launcher started lives on in its group otherwise.
    co_await rt::proc::end_group(*group, GROUP_GONE_LIMIT);
}

SharedStatus new_status() { return std::make_shared<Locked<StatusTracker>>(); }
SharedQueue new_queue() { return std::make_shared<Locked<std::vector<QueuedMessage>>>(); }

} // namespace tolk::session
