// Claude Code's steps: every line goes to claude's stdin through write_line;
// the launch and the readers are launch/claude.cpp and launch/claude_readers.cpp.
#include "session/agent.h"

#include "agents/accounts.h"
#include "agents/binpath.h"
#include "harness/claude_code/control.h"
#include "session/delivery.h"
#include "session/earlier_conversation.h"
#include "session/harness_text.h"
#include "session/launch.h"

#include <algorithm>

namespace tolk::session {

namespace cc = harness::claude_code::control;

// Named: every agent's steps go by the same names, and a unity batch holds
// several agents' files.
namespace claude_code_steps {
namespace {

using Commands = std::vector<SlashCommand>;

// The composer waits no longer than this for a Claude Code probe, the
// program lookup included.
constexpr std::chrono::seconds CLAUDE_PROBE_LIMIT { 15 };

// Gives a reference into the transport, so it lasts no longer than the transport does. Any other
// alternative makes std::get throw std::bad_variant_access.
std::shared_ptr<ClaudeStdin> const& input_of(Transport const& transport)
{
    return std::get<transport::ClaudeCode>(transport).input;
}

rt::Task<Result<Session>> launch(LaunchRequest request)
{
    if (!request.model)
        co_return Fail("a Claude Code session needs a model");
    co_return co_await launch_claude(std::move(request));
}

// claude prints its first line within moments of its start, the worktree
// made; one that neither prints nor ends within the answer bound goes the
// ordinary road (its launch's watch ends it).
constexpr auto START_STEP = std::chrono::milliseconds(20);

// Looks at the start state every START_STEP until it is Began or Ended, or the limit is used up.
// Running out of time gives the same answer as a good start.
rt::Task<std::optional<std::vector<std::string>>> ended_at_start(Session& session)
{
    // A copy of the pointer, so the input outlives the sleeps below whatever becomes of the
    // session's transport.
    auto input = input_of(session.transport);
    auto const limit = agents::answer_limit();
    // Adds up the sleeps asked for, not the clock: a limit of one second would mean 50 looks, and
    // slightly more than a second in all.
    for (auto waited = std::chrono::steady_clock::duration::zero(); waited < limit; waited += START_STEP) {
        {
            // Freed before the sleep: the task may resume on another pool thread, and a std::mutex
            // must be unlocked by the thread that locked it.
            std::lock_guard guard(input->turn_lock);
            if (input->start == ClaudeStdin::Start::Began)
                co_return std::nullopt;
            if (input->start == ClaudeStdin::Start::Ended)
                co_return input->last_words;
        }
        co_await rt::sleep(START_STEP);
    }
    co_return std::nullopt;
}

bool broken(Transport const& transport)
{
    auto const& input = input_of(transport);
    return input && input->broken;
}

// Turns the prompt into one user line and counts it as unstarted before writing it; a failed write
// takes the count back. The unnamed JSON argument is unused, as this agent has no prepare step.
rt::Task<Result<void>> deliver(Transport const& transport, store::attachments::Prepared prompt, json::Json)
{
    std::vector<cc::PromptImage> images;
    // The image data is moved out, so from here on `images` holds it and the prompt does not.
    for (auto& image : prompt.images)
        images.push_back({ .media_type = image.mime, .data = std::move(image.data) });
    auto const& input = input_of(transport);
    std::string text;
    // Counted before the write: the reader may see the turn begin first.
    {
        std::lock_guard guard(input->turn_lock);
        // Text from an earlier conversation goes out joined to the prompt, while `opening` below
        // keeps the prompt's text alone.
        text = input->earlier.empty() ? prompt.text : hand_over(input->earlier, prompt.text);
        ++input->unstarted_prompts;
        // The images are copied, not moved, because user_line still needs them.
        if (!input->began)
            input->opening.push_back({ .text = prompt.text, .images = images });
    }
    auto line = cc::user_line(text, images);
    auto written = co_await write_line(input, std::move(line));
    if (!written) {
        std::lock_guard guard(input->turn_lock);
        // Not below zero: if the count went from 1 to 0 during the write, it stays 0.
        input->unstarted_prompts = std::max(0, input->unstarted_prompts - 1);
    }
    co_return written;
}

// Claude is sent the model's `arg`, while the session records its id. The session changes only
// after the line was written, so a failed write leaves the old model in place; the two switches
// below keep the same order.
rt::Task<Result<void>> set_model(Session& session, Model model)
{
    auto line = cc::ControlLine::make(cc::SetModel { .model = model.arg });
    auto written = co_await write_line(input_of(session.transport), std::move(line));
    if (!written)
        co_return std::move(written).error();
    session.model = model.id.text;
    co_return Ok {};
}

rt::Task<Result<void>> set_permission_mode(Session& session, ApprovalPolicy mode)
{
    auto line = cc::ControlLine::make(cc::SetPermissionMode { .mode = std::string(cc::sdk_mode(mode)) });
    auto written = co_await write_line(input_of(session.transport), std::move(line));
    if (!written)
        co_return std::move(written).error();
    session.permission_mode = mode;
    co_return Ok {};
}

rt::Task<Result<void>> set_fast(Session& session, bool fast)
{
    auto line = cc::ControlLine::make(cc::ApplyFlagSettings { .settings = { .fastMode = fast } });
    auto written = co_await write_line(input_of(session.transport), std::move(line));
    if (!written)
        co_return std::move(written).error();
    session.fast = fast;
    co_return Ok {};
}

// Stops the running turn with a control line, or leaves a mark for a turn that has yet to begin.
rt::Task<Result<void>> interrupt(Session& session)
{
    auto const& input = input_of(session.transport);
    {
        std::lock_guard guard(input->turn_lock);
        // After deliver has counted a prompt, say 0 to 1, but before its turn runs, there is no
        // turn to interrupt. The flag is set under the lock that guards the count, and Ok is
        // returned with nothing written. With no prompt pending, the line goes out even if no turn
        // runs.
        if (!input->turn_running && input->unstarted_prompts > 0) {
            input->stop_at_start = true;
            co_return Ok {};
        }
    }
    auto line = cc::ControlLine::make(cc::Interrupt {});
    co_return co_await write_line(input, std::move(line));
}

rt::Task<Result<void>> stop_task(Session& session, std::string task_id)
{
    // The id goes out as given; Claude Code answers an unknown one itself.
    auto line = cc::ControlLine::make(cc::StopTask { .task_id = std::move(task_id) });
    co_return co_await write_line(input_of(session.transport), std::move(line));
}

rt::Task<Result<void>> decide(Session& session, std::string const& request_id, harness::PendingRequest const& request,
    harness::ResolvedOption const& option)
{
    auto line = harness::claude_code::permissions::decision_response(request_id, request, option);
    co_return co_await write_line(input_of(session.transport), std::move(line));
}

rt::Task<Result<void>> answer(Session& session, std::string const& request_id, harness::PendingRequest const& request,
    std::map<std::string, std::string> const& answers)
{
    namespace perm = harness::claude_code::permissions;
    // An elicitation is answered from its own form; any other request is answered from the request
    // as a whole.
    auto const* form = std::get_if<harness::reply::Elicitation>(&request.reply);
    auto line = form ? perm::elicitation_response(request_id, *form, answers)
                     : perm::answer_response(request_id, request, answers);
    co_return co_await write_line(input_of(session.transport), std::move(line));
}

// Kept as a task of its own so that one time limit covers both the program lookup and the probe.
rt::Task<Result<Commands>> find_and_probe_claude(std::string cwd)
{
    auto program = co_await agents::binpath::claude();
    auto path = session::agent_path(program);
    co_return co_await harness::claude_code::commands::probe(program, std::move(cwd), std::move(path));
}

rt::Task<Result<Commands>> probe_claude_within_limit(std::string cwd)
{
    // Two layers come back: an empty outer value means the limit passed, while the inner Result
    // carries the probe's own success or failure.
    auto probed = co_await rt::timeout(CLAUDE_PROBE_LIMIT, find_and_probe_claude(std::move(cwd)));
    if (!probed)
        co_return Fail("timed out asking the CLI for its slash commands");
    co_return std::move(*probed);
}

// The call passes a copy of `cwd` into the coroutine, so the running task does not depend on this
// object staying alive.
struct ClaudeProbe {
    std::string cwd;
    rt::Task<Result<Commands>> operator()() const { return probe_claude_within_limit(cwd); }
};

rt::Task<Result<Commands>> slash_commands(std::string cwd)
{
    // Copies `cwd`, which is still needed as the cache key on the next line.
    ClaudeProbe probe { cwd };
    co_return co_await harness::claude_code::commands::CACHE.get_or_probe(cwd, std::move(probe));
}

// Only builds the command; running it is left to the caller.
rt::Task<Result<title::TitleCommand>> title_command(std::string prompt, std::filesystem::path dir)
{
    title::TitleCommand command;
    command.program = co_await agents::binpath::claude();
    // No tools at all (a list of refusals misses the tools a newer Claude
    // Code adds), and whatever would still ask is refused.
    command.args = { "-p", prompt, "--model", "haiku", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",
        "--tools", "", "--permission-mode", "dontAsk" };
    command.cwd = dir;
    co_return command;
}

} // namespace
} // namespace claude_code_steps

// Designated initialisers must follow the order of the fields in AgentOps. Steps not named stay
// null and get the answer described there: without `stop` the agent is killed at once, and without
// `set_effort` an effort switch is refused.
AgentOps const transport::ClaudeCode::OPS {
    .launch = claude_code_steps::launch,
    .broken = claude_code_steps::broken,
    .ended_at_start = claude_code_steps::ended_at_start,
    .deliver = claude_code_steps::deliver,
    .set_model = claude_code_steps::set_model,
    .set_permission_mode = claude_code_steps::set_permission_mode,
    .set_fast = claude_code_steps::set_fast,
    .interrupt = claude_code_steps::interrupt,
    .stop_task = claude_code_steps::stop_task,
    .decide = claude_code_steps::decide,
    .answer = claude_code_steps::answer,
    .slash_commands = claude_code_steps::slash_commands,
    .title_command = claude_code_steps::title_command,
};

} // namespace tolk::session
