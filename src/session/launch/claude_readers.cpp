// The two tasks of a live claude child, wired to the session's shared
// state: stdout lines are parsed, mapped and ingested one at a time; stderr
// is passed through.
#include "session/delivery.h"

#include "command/emit.h"
#include "harness/claude_code/claude_code.h"
#include "harness/claude_code/commands.h"
#include "harness/stderr_drain.h"
#include "base/ids.h"
#include "base/redact.h"
#include "session/agent_output.h"
#include "session/earlier_conversation.h"
#include "session/ingest.h"
#include "session/manager.h"
#include "session/operations.h"
#include "store/index.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tolk::session {

namespace {

constexpr Harness CLAUDE { HarnessKind::ClaudeCode };

// The error a session gets when claude's output ends in the middle of a turn.
constexpr std::string_view EXITED_MID_TURN
    = "the agent exited before the turn ended — send a message to start it again";

rt::Task<void> ingest_shared(std::shared_ptr<LiveSession const> live, AgentEvent event)
{
    co_await ingest(std::move(event), *live);
}

rt::Task<void> interrupt_late(std::shared_ptr<ClaudeStdin> input)
{
    auto line = harness::claude_code::control::ControlLine::make(harness::claude_code::control::Interrupt {});
    auto sent = co_await write_line(std::move(input), std::move(line));
    if (!sent)
        std::fprintf(stderr, "[claude interrupt err] %s\n", sent.error().chain().c_str());
}

rt::Task<std::vector<std::string>> copy_tasks(SharedStatus status)
{
    auto guard = co_await status->mutex.lock();
    co_return status->value.tasks;
}

// Shown and tracked, never logged: the tasks died with the process.
rt::Task<void> clear_tasks(SharedStatus status, AgentEvent event)
{
    command::emit("agent_event", event);
    auto guard = co_await status->mutex.lock();
    status->value.on_event(event);
}

// The conversation a restart resumes from now on: without it, --resume
// would bring back the one /clear discarded.
rt::Task<void> follow_conversation(std::string session_id, std::string conversation_id)
{
    auto stored = co_await store::set_session_thread_id(session_id, conversation_id);
    if (!stored)
        std::fprintf(stderr, "[claude conversation] %s\n", stored.error().chain().c_str());
}

// After a /clear, until a turn runs in the conversation claude opens: a
// restart starts afresh under an id of ours, never the cleared one.
rt::Task<void> forget_cleared(std::string session_id)
{
    auto stored = co_await store::set_session_thread_id(session_id, uuid_v4(), true);
    if (!stored)
        std::fprintf(stderr, "[claude conversation] %s\n", stored.error().chain().c_str());
}

// A stop kept for this turn goes out now that claude runs it; not awaited
// by the reader, which must go on reading while the write waits for room.
void turn_began(std::shared_ptr<ClaudeStdin> const& input)
{
    bool stop = false;
    {
        std::lock_guard guard(input->turn_lock);
        if (std::exchange(input->turn_running, true))
            return;
        input->began = true;
        input->opening.clear();
        input->unstarted_prompts = std::max(0, input->unstarted_prompts - 1);
        stop = std::exchange(input->stop_at_start, false);
    }
    if (stop)
        rt::spawn(interrupt_late(input), "claude kept interrupt");
}

// claude's first line says it is past its start, and past making the
// worktree it was launched for.
void began(std::shared_ptr<ClaudeStdin> const& input)
{
    std::lock_guard guard(input->turn_lock);
    if (input->start == ClaudeStdin::Start::Waiting)
        input->start = ClaudeStdin::Start::Began;
}

void turn_ended(std::shared_ptr<ClaudeStdin> const& input)
{
    std::lock_guard guard(input->turn_lock);
    // A result with no line of a turn before it (a local command's) took its prompt too.
    if (!std::exchange(input->turn_running, false))
        input->unstarted_prompts = std::max(0, input->unstarted_prompts - 1);
    input->stop_at_start = false;
}

// claude's answer to a control request of Tolk's takes it off the list; an
// error answer is shown as the session's error, in claude's words: the
// window showed the switch as made. An answer to no request of Tolk's
// (another id, or none) is read as nothing.
rt::Task<void> take_answer(std::shared_ptr<LiveSession const> live, std::shared_ptr<ClaudeStdin> input, json::Json response)
{
    auto const& r = response.get();
    if (!r.is_object())
        co_return;
    auto id = r.find("request_id");
    if (id == r.end() || !id->is_string())
        co_return;
    std::string what;
    {
        std::lock_guard guard(input->turn_lock);
        auto asked = input->asked.find(id->get<std::string>());
        if (asked == input->asked.end())
            co_return;
        what = std::move(asked->second);
        input->asked.erase(asked);
    }
    auto subtype = r.find("subtype");
    if (subtype != r.end() && *subtype == "success")
        co_return;
    std::string message = "Claude Code did not " + what;
    auto error = r.find("error");
    if (error != r.end() && error->is_string() && !error->get<std::string>().empty())
        message += ": " + redact_secrets(error->get<std::string>());
    co_await report_session_error(*live, std::move(message));
}

// Plain functions, not the coroutine body: g++ 12 crashes on init-capture
// lambdas inside coroutines.
std::shared_ptr<LiveSession const> live_session(ClaudeReaders const& readers)
{
    return std::make_shared<LiveSession const>(LiveSession {
        .harness = CLAUDE,
        .session_id = readers.session_id,
        .work_dir = readers.work_dir,
        .status = readers.status,
        .queue = readers.queue,
        .seq = readers.seq,
        .transport = transport::ClaudeCode { .input = readers.input },
    });
}

harness::claude_code::StdoutHooks stdout_hooks(ClaudeReaders const& readers)
{
    harness::claude_code::StdoutHooks hooks;
    hooks.session_id = readers.session_id;
    hooks.ingest = [live = live_session(readers)](AgentEvent event) { return ingest_shared(live, std::move(event)); };
    hooks.record_failure = [id = readers.session_id](std::string stage, std::string detail, std::string raw) {
        return session::record_failure(CLAUDE, id, std::move(stage), std::move(detail), std::move(raw));
    };
    hooks.conversation_reset = [id = readers.session_id](std::string conversation) {
        return follow_conversation(id, std::move(conversation));
    };
    hooks.conversation_cleared = [id = readers.session_id] { return forget_cleared(id); };
    hooks.unmade_conversation = readers.unmade_conversation;
    hooks.write_line = [input = readers.input](json::Json line) { return write_line(input, std::move(line)); };
    hooks.title_changed = [id = readers.session_id](std::string title) { return title::take_agent_title(id, std::move(title)); };
    hooks.control_answered = [live = live_session(readers), input = readers.input](json::Json response) {
        return take_answer(live, input, std::move(response));
    };
    hooks.turn_began = [input = readers.input] { turn_began(input); };
    hooks.turn_ended = [input = readers.input] { turn_ended(input); };
    hooks.line_read = [input = readers.input, seen = false]() mutable {
        if (!std::exchange(seen, true))
            began(input);
    };
    hooks.background_tasks = [status = readers.status] { return copy_tasks(status); };
    hooks.end_of_output = [status = readers.status](AgentEvent event) { return clear_tasks(status, std::move(event)); };
    // The agent's own list replaces the probed one, as its protocol asks.
    hooks.commands_changed = [cwd = readers.work_dir.string()](std::vector<harness::claude_code::commands::SlashCommand> const& commands) {
        harness::claude_code::commands::CACHE.insert(cwd, harness::claude_code::commands::supported(commands));
    };
    return hooks;
}

// Why claude could not start the conversation it was launched with.
enum class Refused {
    Gone,  // "--resume" of a conversation whose transcript it swept
    Taken, // "--session-id" of one it made meanwhile (killed in its first turn)
};

bool said(std::vector<std::string> const& lines, std::string_view words)
{
    return std::any_of(lines.begin(), lines.end(), [&](auto const& line) { return line.find(words) != std::string::npos; });
}

std::optional<Refused> refused(ClaudeReaders const& readers, std::optional<std::string> const& startup,
    std::vector<std::string> const& last_stderr)
{
    {
        std::lock_guard guard(readers.input->turn_lock);
        if (readers.input->began)
            return std::nullopt;
    }
    if (startup == "resume_target_not_found" || said(last_stderr, "No conversation found with session ID"))
        return Refused::Gone;
    if (readers.unmade_conversation && said(last_stderr, "is already in use"))
        return Refused::Taken;
    return std::nullopt;
}

// The status and waiting prompts of the agent that refused go to the one
// started in its place.
rt::Task<void> carry_over(Session const& from, Session const& to)
{
    {
        auto old_guard = co_await from.status->mutex.lock();
        auto new_guard = co_await to.status->mutex.lock();
        to.status->value = from.status->value;
    }
    auto old_guard = co_await from.queue->mutex.lock();
    auto new_guard = co_await to.queue->mutex.lock();
    to.queue->value = std::move(from.queue->value);
}

// Writes the prompts the refused agent was given to the new one; the first
// that is no slash command carries the earlier conversation when `earlier`
// holds it (else the next prompt does).
rt::Task<Result<void>> write_opening(std::shared_ptr<ClaudeStdin> input, std::vector<ClaudeStdin::Opening> opening,
    std::string earlier)
{
    {
        std::lock_guard guard(input->turn_lock);
        input->earlier = std::move(earlier);
    }
    for (auto& prompt : opening) {
        std::string text;
        {
            std::lock_guard guard(input->turn_lock);
            text = hand_over(input->earlier, prompt.text);
            ++input->unstarted_prompts;
            if (!input->began)
                input->opening.push_back(prompt);
        }
        auto line = harness::claude_code::control::user_line(text, prompt.images);
        auto written = co_await write_line(input, std::move(line));
        if (!written)
            co_return written;
    }
    co_return Ok {};
}

// claude refused the conversation before any turn began: it is started
// again in the session's slot, on a new conversation (its transcript is
// gone: the user is told, and the log's earlier conversation goes with the
// first prompt) or by resuming the one it made meanwhile, and the prompts
// it was given are written again. False when the slot holds another agent
// by now, or the index cannot be written: the exit is then settled as any.
rt::Task<bool> start_again(ClaudeReaders const& readers, Refused why)
{
    auto slot = co_await manager().existing(readers.session_id);
    if (!slot || !readers.launch)
        co_return false;
    auto guard = co_await (*slot)->mutex.lock();
    auto& held = (*slot)->session;
    if (!held || held->status != readers.status)
        co_return false;
    auto const& id = readers.session_id;
    bool gone = why == Refused::Gone;
    std::string conversation = gone ? uuid_v4() : *readers.unmade_conversation;
    auto stored = co_await store::set_session_thread_id(id, conversation, gone);
    if (!stored) {
        std::fprintf(stderr, "[claude conversation] %s\n", stored.error().chain().c_str());
        co_return false;
    }
    std::vector<ClaudeStdin::Opening> opening;
    {
        std::lock_guard turn(readers.input->turn_lock);
        opening = std::move(readers.input->opening);
    }
    std::string earlier;
    if (gone)
        earlier = co_await earlier_conversation(id, opening.size());

    LaunchRequest request = *readers.launch;
    request.is_new_session = false;
    request.fork_from.reset();
    request.worktree.reset();
    request.launch_dir = request.work_dir;
    auto started = co_await Session::init(std::move(request));
    if (!started) {
        std::vector<std::string> why_not { "couldn't start it again: " + started.error().chain() };
        co_await retire_agent(held, std::move(why_not));
        co_return true;
    }
    co_await carry_over(*held, *started);
    if (gone) {
        auto notice = lost_conversation_notice(CLAUDE, !earlier.empty());
        co_await report_session_error(started->live(), std::move(notice), ErrorLevel::Notice);
    }
    auto input = std::get<transport::ClaudeCode>(started->transport).input;
    auto written = co_await write_opening(input, std::move(opening), std::move(earlier));
    Session refused_agent = std::move(*held);
    held = std::move(*started);
    (void)co_await Session::kill(std::move(refused_agent));
    if (!written) {
        std::vector<std::string> why_not { written.error().chain() };
        co_await retire_agent(held, std::move(why_not));
    }
    co_return true;
}

void watch_startup(harness::claude_code::StdoutHooks& hooks, std::shared_ptr<std::optional<std::string>> startup,
    std::shared_ptr<ClaudeStdin> input)
{
    hooks.startup_failed = [startup, input](std::string reason) {
        // It exits, if not at once: the next prompt starts another claude
        // rather than fail on this one's closed input. A conversation it
        // no longer has is started again here (start_again).
        if (reason != "resume_target_not_found")
            input->broken = true;
        *startup = std::move(reason);
    };
}

rt::Task<void> read_claude_stdout(ClaudeReaders readers)
{
    auto hooks = stdout_hooks(readers);
    auto startup = std::make_shared<std::optional<std::string>>();
    watch_startup(hooks, startup, readers.input);
    rt::proc::LineReader lines(std::move(readers.stdout_pipe));
    harness::claude_code::mapper::Mapper mapper(readers.seq, readers.pending);
    // A read failure is printed by the reader and leaves the child alone.
    auto read = co_await harness::claude_code::read_stdout(lines, mapper, std::move(hooks));
    if (read)
        co_await await_stderr_end(*readers.stderr_tail);
    {
        std::lock_guard guard(readers.input->turn_lock);
        if (readers.input->start == ClaudeStdin::Start::Waiting) {
            readers.input->start = ClaudeStdin::Start::Ended;
            readers.input->last_words = readers.stderr_tail->lines();
        }
    }
    if (!read)
        co_return;
    auto last_stderr = readers.stderr_tail->lines();
    if (auto why = refused(readers, *startup, last_stderr); why && co_await start_again(readers, *why))
        co_return;
    co_await settle_exited_agent(readers.session_id, readers.status, std::move(last_stderr));
}

rt::Task<void> read_claude_stderr(rt::proc::PipeReader pipe, std::shared_ptr<harness::StderrTail> tail)
{
    auto drained = co_await harness::read_stderr(CLAUDE, std::move(pipe), std::move(tail));
    if (!drained)
        std::fprintf(stderr, "Failed to read Claude stderr: %s\n", drained.error().chain().c_str());
}

} // namespace

constexpr auto STDERR_SETTLE_LIMIT = std::chrono::seconds(2);
constexpr auto STDERR_SETTLE_STEP = std::chrono::milliseconds(20);

rt::Task<void> await_stderr_end(harness::StderrTail const& tail)
{
    for (auto waited = std::chrono::steady_clock::duration::zero(); !tail.closed() && waited < STDERR_SETTLE_LIMIT;
         waited += STDERR_SETTLE_STEP)
        co_await rt::sleep(STDERR_SETTLE_STEP);
}

std::string exited_mid_turn_message(std::vector<std::string> const& last_stderr)
{
    std::string message(EXITED_MID_TURN);
    if (last_stderr.empty())
        return message;
    message += "\nIts last words on stderr:";
    for (auto const& line : last_stderr)
        message += "\n" + line;
    return message;
}

rt::Task<void> settle_exited_agent(std::string session_id, SharedStatus status, std::vector<std::string> last_stderr)
{
    auto slot = co_await manager().existing(session_id);
    if (!slot)
        co_return;
    auto guard = co_await (*slot)->mutex.lock();
    if (!(*slot)->session || (*slot)->session->status != status)
        co_return;
    co_await retire_agent((*slot)->session, last_stderr);
}

rt::Task<void> retire_agent(std::optional<Session>& held, std::vector<std::string> last_stderr)
{
    // What the turn streamed is kept; the notice says the agent is gone.
    co_await cut_turn(held->live(), exited_mid_turn_message(last_stderr), false);
    // Left in the slot, the dead agent would take the next prompt and fail
    // it with a broken pipe; an empty slot makes that prompt resume it.
    Session gone = std::move(*held);
    held.reset();
    (void)co_await Session::kill(std::move(gone));
}

void spawn_claude_readers(ClaudeReaders readers)
{
    auto stderr_pipe = std::move(readers.stderr_pipe);
    readers.stderr_tail = std::make_shared<harness::StderrTail>();
    auto tail = readers.stderr_tail;
    rt::spawn(read_claude_stdout(std::move(readers)), "claude stdout");
    rt::spawn(read_claude_stderr(std::move(stderr_pipe), std::move(tail)), "claude stderr");
}

} // namespace tolk::session
