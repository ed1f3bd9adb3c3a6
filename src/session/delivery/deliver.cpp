// Handing one prompt to a running agent: recorded first (logged, then
// emitted), then written in the agent's own protocol.
#include "session/delivery.h"

#include "base/env.h"
#include "command/emit.h"
#include "session/agent.h"
#include "store/attachments.h"
#include "store/held_log.h"
#include "store/session_log.h"

#include <algorithm>
#include <cstdlib>

namespace tolk::session {

namespace {

// How long one line to claude may wait for the agent to read it. Claude
// Code reads its input throughout a turn; an agent that has not taken a
// line for this long has stopped reading, and waiting on would hold the
// session's slot, and every request behind it, for good.
constexpr std::chrono::seconds WRITE_LIMIT { 30 };
// A reading agent empties a full pipe within milliseconds; a write still
// waiting after this counts as stalled, and a stop request kills the agent
// instead of queueing behind the write.
constexpr std::chrono::milliseconds STALL_GRACE { 500 };

// Whole seconds from TOLK_AGENT_WRITE_LIMIT_SECONDS, for tests that cannot
// wait the full limit.
std::chrono::seconds write_limit()
{
    auto seconds = base::positive_env("TOLK_AGENT_WRITE_LIMIT_SECONDS");
    return seconds ? std::chrono::seconds(*seconds) : WRITE_LIMIT;
}

// Counts a write as stalled, for stop requests, while it lives.
class StallMark {
public:
    explicit StallMark(std::shared_ptr<ClaudeStdin> const& input) : stalls(input->stalls)
    {
        if (stalls)
            token = stalls->add(input);
    }
    StallMark(StallMark const&) = delete;
    StallMark& operator=(StallMark const&) = delete;
    ~StallMark()
    {
        if (stalls)
            stalls->remove(token);
    }

private:
    std::shared_ptr<StalledWrites> stalls;
    std::uint64_t token = 0;
};

rt::Task<Result<void>> write_text(std::shared_ptr<ClaudeStdin> input, std::string line)
{
    line.push_back('\n');
    auto guard = co_await input->mutex.lock();
    if (!input->pipe)
        co_return Fail::os(EPIPE);
    auto limit = write_limit();
    std::chrono::steady_clock::duration grace = std::min<std::chrono::steady_clock::duration>(STALL_GRACE, limit);
    std::string_view rest = line;
    auto first = co_await input->pipe->write_within(rest, grace);
    if (!first)
        co_return std::move(first).error();
    rest.remove_prefix(*first);
    if (!rest.empty()) {
        StallMark stalled(input);
        auto more = co_await input->pipe->write_within(rest, limit - grace);
        if (!more && input->broken)
            co_return Fail("the agent was stopped before it read the whole message");
        if (!more)
            co_return std::move(more).error();
        rest.remove_prefix(*more);
    }
    if (rest.empty())
        co_return Ok {};
    // Part of the line is in the pipe, so nothing written after it would
    // parse: this agent is done.
    input->broken = true;
    input->pipe.reset();
    (void)input->agent.kill();
    co_return Fail("the agent stopped reading its input, so it was stopped after " + std::to_string(limit.count())
        + "s \u2014 send the message again to restart it");
}

} // namespace

std::uint64_t StalledWrites::add(std::shared_ptr<ClaudeStdin> input)
{
    rt::detail::Wakeups wakeups;
    std::lock_guard lock(queue->mutex());
    auto token = next_token++;
    entries.emplace_back(token, std::move(input));
    queue->wake_all(wakeups);
    return token;
}

void StalledWrites::remove(std::uint64_t token)
{
    std::shared_ptr<ClaudeStdin> gone; // released after the lock
    std::lock_guard lock(queue->mutex());
    auto it = std::find_if(entries.begin(), entries.end(), [&](auto const& entry) { return entry.first == token; });
    if (it == entries.end())
        return;
    gone = std::move(it->second);
    entries.erase(it);
}

rt::Task<void> StalledWrites::wait()
{
    auto ec = co_await rt::detail::wait_until(queue, [this] { return !entries.empty(); });
    if (ec)
        throw std::system_error(ec);
}

std::vector<std::shared_ptr<ClaudeStdin>> StalledWrites::current()
{
    std::vector<std::shared_ptr<ClaudeStdin>> out;
    std::lock_guard lock(queue->mutex());
    for (auto const& entry : entries)
        out.push_back(entry.second);
    return out;
}

bool is_undelivered(Fail const& error)
{
    auto const& messages = error.messages();
    return std::find(messages.begin(), messages.end(), UNDELIVERED) != messages.end();
}

rt::Task<Result<void>> write_line(std::shared_ptr<ClaudeStdin> input, json::Json value)
{
    // The whole line is built before the lock: writers never interleave.
    std::string line = value.dump();
    co_return co_await write_text(std::move(input), std::move(line));
}

rt::Task<Result<void>> write_line(std::shared_ptr<ClaudeStdin> input, harness::claude_code::control::ControlLine line)
{
    std::string text = line.text();
    // Listed before the write: the answer may be read before the write returns.
    {
        std::lock_guard guard(input->turn_lock);
        input->asked.insert_or_assign(line.request_id, std::string(harness::claude_code::control::purpose(line.request)));
    }
    auto written = co_await write_text(input, std::move(text));
    if (!written) {
        std::lock_guard guard(input->turn_lock);
        input->asked.erase(line.request_id);
    }
    co_return written;
}

bool is_broken(Session const& session)
{
    return is_broken(session.transport);
}

bool is_broken(Transport const& transport)
{
    auto const& ops = agent_ops(transport);
    return ops.broken && ops.broken(transport);
}

rt::Task<std::optional<Result<void>>> open_turn(Transport transport, std::string text)
{
    auto const& ops = agent_ops(transport);
    if (!ops.open_turn)
        co_return std::nullopt;
    co_return std::optional<Result<void>> { co_await ops.open_turn(transport, std::move(text)) };
}

rt::Task<Result<std::string>> deliver_prompt(LiveSession live, Prompt prompt, DeliveryFlags flags)
{
    auto const& session_id = live.session_id;
    auto const& transport = live.transport;
    auto const& ops = agent_ops(transport);
    if (flags.steer && flags.deliver && ops.record_streamed)
        co_await ops.record_streamed(live);
    // Taken first: a delivery that fails before recording leaves a gap.
    std::uint64_t number = next_seq(live.seq);
    // An agent whose client is not in this build refuses before anything
    // is recorded.
    if (flags.deliver && !ops.deliver)
        co_return not_in_this_build(harness_of(transport), "delivery");
    auto prepared = co_await store::attachments::prepare(live.harness, session_id, prompt.text, prompt.attachment_paths);
    if (!prepared)
        co_return std::move(prepared).error();
    json::Json input;
    if (flags.deliver && ops.prepare) {
        auto made = co_await ops.prepare(transport, prepared->text);
        if (!made)
            co_return std::move(made).error();
        input = std::move(*made);
    }

    UserMessage message {
        .text = prepared->text,
        .issues = std::move(prompt.issues),
        .baseline = std::move(prompt.baseline),
        .queued = flags.queued,
        .from = std::move(prompt.from),
    };
    for (auto const& image : prepared->images)
        message.images.push_back(ImageRef { .path = image.path, .mimeType = image.mime });
    auto event = AgentEvent::mint(session_id, live.harness, number, std::nullopt, std::nullopt, std::move(message));
    auto shown = json::encode(event);
    // Behind any held lines: a prompt the log cannot take is not sent.
    auto logged = co_await store::append_in_order(session_id, std::move(event), store::OnFailure::Refuse);
    if (logged.state != store::LogState::Written)
        co_return std::move(*logged.error);
    command::emit_json("agent_event", std::move(shown));
    for (auto const& missing : prepared->left_out)
        co_await report_session_error(live, "Not attached: " + missing + ". The prompt went without it.");
    if (!flags.deliver)
        co_return std::move(prepared->text);

    std::string text = prepared->text;
    auto step = flags.steer && ops.steer ? ops.steer : ops.deliver;
    auto handed = co_await step(transport, std::move(*prepared), std::move(input));
    if (!handed)
        co_return std::move(handed).error();
    co_return text;
}

rt::Task<Result<void>> Session::submit_prompt(std::optional<std::string> baseline, std::optional<MessageSender> sender,
    std::string text, std::vector<std::string> attachment_paths, std::vector<IssueRef> issues, std::uint64_t arrival)
{
    Prompt prompt {
        .text = std::move(text),
        .attachment_paths = std::move(attachment_paths),
        .issues = std::move(issues),
        .baseline = std::move(baseline),
        .from = std::move(sender),
    };
    std::uint64_t ended_before = 0;
    {
        auto guard = co_await status->mutex.lock();
        ended_before = status->value.turns_ended;
    }
    auto delivered = co_await deliver_prompt(live(), std::move(prompt), DeliveryFlags {});
    // A hand-over the agent refused says why: the cause is the user's hint
    // (pi's "No API key found ..."), not only that it failed.
    if (!delivered && is_undelivered(delivered.error()))
        co_return Fail(delivered.error().chain(), delivered.error().kind());
    if (!delivered)
        co_return std::move(delivered).error();
    auto tracker = status;
    auto guard = co_await tracker->mutex.lock();
    // The prompt went to an idle agent, so the turn is this prompt's, also
    // when the agent's own start of it was read first; and it is over when
    // its end was read too (a quick run of pi, which answers the prompt
    // before it runs it).
    if (tracker->value.turns_ended != ended_before)
        co_return Ok {};
    tracker->value.busy = true;
    tracker->value.turn_from = arrival ? arrival : next_arrival();
    if (tracker->value.status != SessionStatus::InProgress) {
        tracker->value.status = SessionStatus::InProgress;
        co_await publish_status(id, SessionStatus::InProgress);
    }
    co_return Ok {};
}

rt::Task<Result<void>> Session::steer(std::string text, std::vector<std::string> attachment_paths,
    std::vector<IssueRef> issues, std::optional<MessageSender> sender)
{
    Prompt prompt {
        .text = std::move(text),
        .attachment_paths = std::move(attachment_paths),
        .issues = std::move(issues),
        .from = std::move(sender),
    };
    auto delivered = co_await deliver_prompt(live(), std::move(prompt), DeliveryFlags { .steer = true });
    if (!delivered)
        co_return std::move(delivered).error();
    co_return Ok {};
}

} // namespace tolk::session
