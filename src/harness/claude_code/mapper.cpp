/*
 * Turns parsed Claude Code lines into AgentEvents, one or none per line, and keeps what has to be
 * remembered between lines. For each line the reader first calls unfinished_answers, which
 * releases streamed blocks whose whole line has not come, then map, which picks a handler by line
 * kind. Handlers end in build, where events get their numbers. The message id, the open and kept
 * blocks and the block counts tie streamed pieces to whole assistant lines. The model and context
 * size are saved for the result's usage, and the pending table holds requests until they are
 * answered or withdrawn.
 */
#include "harness/claude_code/mapper.h"

#include "base/redact.h"
#include "events/withdrawn.h"
#include "json/nlohmann.h"

#include <algorithm>
#include <cstring>

namespace tolk::harness::claude_code::mapper {

namespace p = parser;

namespace {

constexpr std::string_view TOOL_ERROR_OPEN = "<tool_use_error>";
constexpr std::string_view TOOL_ERROR_CLOSE = "</tool_use_error>";

// The result is a view into `s`, so it is valid only as long as the text behind it. Text of
// nothing but whitespace gives an empty view.
std::string_view trim(std::string_view s)
{
    constexpr std::string_view WS = " \t\n\r\f\v";
    auto b = s.find_first_not_of(WS);
    if (b == std::string_view::npos)
        return {};
    auto e = s.find_last_not_of(WS);
    return s.substr(b, e - b + 1);
}

// Reads a count from agent-written JSON without throwing: a missing key, a string, a fraction or a
// negative number all give none, so a bad value is left out rather than shown as 0.
std::optional<std::uint64_t> non_negative(nlohmann::json const& v, char const* key)
{
    auto it = v.find(key);
    if (it == v.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    // nlohmann parses a plain 5 as unsigned, but a value built in code from a signed int keeps the
    // signed type; this accepts it as well.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

::tolk::Usage tokens_only(std::uint64_t total, bool reasoning)
{
    ::tolk::Usage u;
    // Reasoning tokens have a field of their own, so an estimate of them is not taken for the
    // total.
    if (reasoning)
        u.reasoningTokens = total;
    else
        u.totalTokens = total;
    return u;
}

std::optional<AgentEvent> none() { return std::nullopt; }

// Words a failed save by what was lost. The two known codes are put in plain words and any other
// code is shown as it came.
std::string writes_lost_text(p::system::SessionWritesLost const& e)
{
    std::string why = e.error_code == "ENOSPC" ? "the disk is full"
        : e.error_code == "EDQUOT"             ? "the disk quota is used up"
                                               : e.error_code;
    // The transcript goes first: when `lost` names it among other things, the message warns about
    // resuming, and settings are mentioned only when it is not in the list.
    bool transcript = std::find(e.lost.begin(), e.lost.end(), "transcript") != e.lost.end();
    if (transcript)
        return "Claude Code could not save this session's transcript (" + why
            + "): resuming it may miss part of the conversation.";
    return "Claude Code could not save its settings (" + why + ").";
}

// A task's events belong to the tool call that started it; one the SDK
// names no call for (its tool_use_id is optional) belongs to none.
std::optional<Subagent> subagent_of(std::string const& tool_use_id, std::optional<std::string> const& label)
{
    if (tool_use_id.empty())
        return std::nullopt;
    return Subagent { .id = tool_use_id, .label = label };
}

// What the user can do about a start claude refused: its errors say what
// went wrong, and sending again alone fails the same way.
std::optional<std::string> startup_fix(p::result::ErrorDuringExecution const& e)
{
    // An absent reason compares unequal to each of these strings, so an ordinary error falls
    // through to none.
    auto const& reason = e.startup_failure_reason;
    if (reason == "config_file_invalid") {
        // Without a named file the text says "named above". That relies on error_result_text
        // putting the agent's own errors in front of this advice.
        auto const& named = e.invalid_config_file;
        std::string text = "Claude Code starts again only once "
            + (named ? named->path : std::string("the configuration file named above")) + " is valid JSON: mend it";
        if (named && named->backup_path)
            text += ", or copy its backup " + *named->backup_path + " over it";
        return text + ", then send again.";
    }
    if (reason == "org_config_refused")
        return "Your organization refused Claude Code's settings for this sign-in: sign in again (claude auth login) or "
               "ask your organization's administrator, then send again.";
    if (reason == "org_signin_ended")
        return "Your organization sign-in has ended: sign in again (claude auth login), to your organization or to your "
               "own account, then send again.";
    if (reason == "org_config_required_unavailable")
        return "Claude Code could not load the settings your organization requires: check the network connection and "
               "any proxy, then send again.";
    return std::nullopt;
}

// Sets authFailed on the completed turn. Both reasons are ones for which startup_fix advises
// signing in again.
bool refused_sign_in(p::result::ErrorDuringExecution const& e)
{
    return e.startup_failure_reason == "org_signin_ended" || e.startup_failure_reason == "org_config_refused";
}

// Why an error result ended the turn: the agent's own errors, else what the
// limit subtype means; for a start it refused, what to fix as well.
std::optional<std::string> error_text(p::result::ErrorDuringExecution const& e)
{
    // Joins the usable errors with line feeds: "a", "  ", "b" become "a\nb". The subtype is looked
    // at only when nothing usable is left, so the agent's own words win over the general ones.
    std::string text;
    for (auto const& error : e.errors) {
        // Claude Code's own diagnostics of a stopped turn are for its
        // developers: kept out of what the window draws.
        if (trim(error).empty() || trim(error).starts_with("[ede_diagnostic]"))
            continue;
        if (!text.empty())
            text += '\n';
        text += error;
    }
    if (!text.empty())
        return text;
    if (e.subtype == "error_max_turns")
        return "Claude Code stopped: the turn reached its limit of model turns.";
    if (e.subtype == "error_max_budget_usd")
        return "Claude Code stopped: the turn reached its spending limit.";
    if (e.subtype == "error_max_structured_output_retries")
        return "Claude Code stopped: its structured answer failed too many times.";
    // Any other subtype has no wording here, and the turn then ends without a text unless
    // startup_fix has one.
    return std::nullopt;
}

// Puts the errors first and the advice on the next line. With only one of the two, that one stands
// alone; with neither, the result is none.
std::optional<std::string> error_result_text(p::result::ErrorDuringExecution const& e)
{
    auto text = error_text(e);
    auto fix = startup_fix(e);
    if (!fix)
        return text;
    return text ? *text + "\n" + *fix : *fix;
}

// An absent or unfamiliar trigger gets the general sentence at the end, so a reset is reported
// whatever caused it.
std::string reset_text(std::optional<std::string> const& trigger)
{
    if (trigger == "plan_mode_exit")
        return "Conversation cleared as the plan was accepted: Claude Code goes on without the earlier messages.";
    if (trigger == "fresh_session")
        return "Claude Code started a fresh conversation to carry out the plan.";
    if (trigger == "onboarding")
        return "Conversation cleared for onboarding: Claude Code goes on without the earlier messages.";
    return "Conversation cleared: Claude Code goes on without the earlier messages.";
}

// What a line's first block finishes, as the stream told it: its kind and
// its text, or a call's id.
struct Finished {
    // `what` points into the assistant line it was made from. It must be used before the line's
    // content is moved out and must not outlive the line.
    Mapper::Streaming::Kind kind;
    std::string const* what;
};
// Looks at the first block only, as map_assistant does. An empty line or another kind of block
// gives none, and place() then goes by the count of blocks alone.
std::optional<Finished> finishes(p::line::Assistant const& line)
{
    using Kind = Mapper::Streaming::Kind;
    if (line.message.content.empty())
        return std::nullopt;
    auto const& first = line.message.content.front();
    if (auto const* t = std::get_if<p::content::Text>(&first))
        return Finished { Kind::Text, &t->text };
    if (auto const* t = std::get_if<p::content::Thinking>(&first))
        return Finished { Kind::Thinking, &t->thinking };
    if (auto const* tool = std::get_if<p::content::ToolUse>(&first))
        return Finished { Kind::Tool, &tool->id };
    return std::nullopt;
}

} // namespace

// Names are matched exactly and with their case; only MCP tools are known by a prefix. A name not
// listed becomes Other, so a new tool still maps.
ToolType tool_type(std::string_view name)
{
    if (name == "Bash" || name == "BashOutput" || name == "KillShell")
        return ToolType::Shell;
    if (name == "Read" || name == "NotebookRead")
        return ToolType::FileRead;
    if (name == "Edit" || name == "Write" || name == "NotebookEdit")
        return ToolType::FileEdit;
    if (name == "Grep" || name == "Glob")
        return ToolType::Search;
    if (name == "WebFetch" || name == "WebSearch")
        return ToolType::Web;
    if (name == "Task" || name == "Agent")
        return ToolType::SubagentSpawn;
    if (name.starts_with("mcp__"))
        return ToolType::Mcp;
    return ToolType::Other;
}

std::string tool_result_text(std::string text)
{
    // Strips the tags only when they enclose the whole trimmed text: " <tool_use_error> no file
    // </tool_use_error>" becomes "no file". Text without both tags is returned untouched, with its
    // outer whitespace.
    std::string_view t = trim(text);
    // The tags have 16 and 17 characters. Asking for at least 33 first means the two removals
    // below cannot take more than the view holds.
    if (t.size() >= TOOL_ERROR_OPEN.size() + TOOL_ERROR_CLOSE.size() && t.starts_with(TOOL_ERROR_OPEN)
        && t.ends_with(TOOL_ERROR_CLOSE)) {
        t.remove_prefix(TOOL_ERROR_OPEN.size());
        t.remove_suffix(TOOL_ERROR_CLOSE.size());
        return std::string(trim(t));
    }
    return text;
}

// The pending table is shared through its pointer, so the entries the control lines add here are
// seen by its other holders.
Mapper::Mapper(SeqCounter seq, std::shared_ptr<harness::PendingTable> pending)
    : seq(std::move(seq)), pending(std::move(pending))
{
}

// The one place where events are numbered. Handlers call it only for an event they really return,
// since each call uses up a number.
AgentEvent Mapper::build(std::string session_id, std::optional<Subagent> subagent, std::optional<std::string> time,
    AgentEventPayload payload)
{
    // Remembered for events whose source supplies no session id here, such as control requests and
    // kept blocks. It is copied before the id is moved into the event below.
    last_session_id = session_id;
    std::uint64_t number = 0;
    // A subagent's start is numbered in the session's own sequence, the rest of its events in a
    // sequence per subagent id. With the session at 7, the start of "t1" takes 7, its next two
    // events 0 and 1, and the next event of the session itself 8.
    if (!subagent || std::holds_alternative<SubagentStarted>(payload)) {
        number = seq->fetch_add(1);
    } else {
        number = subagent_seqs[subagent->id]++;
    }
    auto event = AgentEvent::mint(std::move(session_id), Harness(HarnessKind::ClaudeCode), number, std::nullopt,
        std::move(subagent), std::move(payload));
    // A time given by the line replaces the one the event was made with. Only map_user passes one.
    if (time)
        event.ts = std::move(*time);
    return event;
}

// For events with no line behind them, such as the reader's closing background-task change. It
// takes its number from the session's sequence, so it sorts after what was mapped before.
AgentEvent Mapper::synthesize(std::string session_id, AgentEventPayload payload)
{
    return build(std::move(session_id), std::nullopt, std::nullopt, std::move(payload));
}

// Takes the line by value because the handlers move strings out of it. Whatever else needs the
// line, unfinished_answers above all, must therefore run before this.
Result<std::optional<AgentEvent>> Mapper::map(p::ClaudeCodeEvent line)
{
    return std::visit(
        [&](auto& l) -> Result<std::optional<AgentEvent>> {
            using L = std::decay_t<decltype(l)>;
            // The chain is settled at compile time: a line kind added to the variant without a
            // branch here stops the build at the static_assert instead of being dropped silently.
            if constexpr (std::is_same_v<L, p::line::System>)
                return map_system(l.event);
            else if constexpr (std::is_same_v<L, p::line::StreamEvent>)
                return map_stream(l);
            else if constexpr (std::is_same_v<L, p::line::Assistant>)
                return map_assistant(l);
            else if constexpr (std::is_same_v<L, p::line::User>)
                return map_user(l);
            else if constexpr (std::is_same_v<L, p::line::Result>)
                return map_result(l.event);
            else if constexpr (std::is_same_v<L, p::line::RateLimitEvent>)
                return map_rate_limit(l);
            else if constexpr (std::is_same_v<L, p::line::ControlRequest>)
                return map_control(l);
            else if constexpr (std::is_same_v<L, p::line::ControlCancelRequest>)
                return map_cancel(l);
            else if constexpr (std::is_same_v<L, p::line::AuthStatus>)
                return map_auth(l);
            else if constexpr (std::is_same_v<L, p::line::ConversationReset>) {
                // The earlier messages are out of the model's context now.
                context_tokens.reset();
                return notice(std::move(l.session_id), reset_text(l.trigger));
            } else if constexpr (std::is_same_v<L, p::line::ActiveGoal>) {
                // A goal checked and not yet met says why; a cleared one nothing.
                if (!l.value || !l.value->last_reason || trim(*l.value->last_reason).empty())
                    return none();
                return notice(std::move(l.session_id), "Goal not met yet: " + *l.value->last_reason);
            }
            else if constexpr (std::is_same_v<L, p::line::ControlResponse> || std::is_same_v<L, p::line::ToolProgress>
                || std::is_same_v<L, p::line::KeepAlive> || std::is_same_v<L, p::line::ToolUseSummary>
                || std::is_same_v<L, p::line::PromptSuggestion>)
                return none();
            else
                static_assert(sizeof(L) == 0, "every line kind is mapped");
        },
        line);
}

// Gives the events of streamed blocks that the stream has moved past without their whole assistant
// line. A result or the start of another message releases every open block; a later block of the
// same message releases those before it. The caller hands them on before the line's own event,
// which keeps the text in order.
std::vector<AgentEvent> Mapper::unfinished_answers(p::ClaudeCodeEvent const& line)
{
    if (auto const* result = std::get_if<p::line::Result>(&line)) {
        // The same test as in map_result: such a result, with no model turn, says nothing about
        // the answer in progress, so the open blocks stay open. The two tests must change
        // together.
        if (auto const* s = std::get_if<p::result::Success>(&result->event))
            if (s->origin && s->origin->kind == "task-notification" && s->num_turns == 0)
                return {};
        // keep() adds the blocks to `kept`, so the clearing has to come after it. Once the turn
        // has its result, blocks of that turn are no longer matched against late lines.
        auto out = keep(std::exchange(streaming, {}));
        kept.clear();
        return out;
    }
    // The blocks of a message before `index` had their turn.
    auto passed_before = [&](std::string const& message, std::uint32_t index) {
        // Splits the open blocks in two. With blocks 0 and 1 open and `index` 1, block 0 is passed
        // and block 1 stays; blocks of another message stay too, whatever their index.
        std::vector<Streaming> passed;
        std::vector<Streaming> open;
        for (auto& s : streaming)
            (s.block.messageId == message && s.block.index < index ? passed : open).push_back(std::move(s));
        streaming = std::move(open);
        return keep(std::move(passed));
    };
    if (auto const* frame = std::get_if<p::line::StreamEvent>(&line)) {
        // Blocks of a subagent are not put into `streaming`, so its frames cannot finish any.
        if (frame->parent_tool_use_id)
            return {};
        // Compared while message_id still names the previous message, since map_stream replaces it
        // only afterwards. A repeated start of the same message releases nothing.
        if (auto const* start = std::get_if<p::frame::MessageStart>(&frame->event))
            return start->message.id == message_id ? std::vector<AgentEvent> {} : keep(std::exchange(streaming, {}));
        if (auto const* next = std::get_if<p::frame::ContentBlockStart>(&frame->event); next && message_id)
            return passed_before(*message_id, next->index);
        return {};
    }
    auto const* assistant = std::get_if<p::line::Assistant>(&line);
    auto at = assistant ? place(*assistant) : std::nullopt;
    // A late line belongs to a block already handed on, so it says nothing new about how far the
    // message has come.
    if (!at || at->late)
        return {};
    // Only blocks before this line's own are released. Its own block stays open for map_assistant,
    // which sends the whole text and closes it.
    return passed_before(assistant->message.id, at->index);
}

// Sends the text gathered so far as if the whole line had come, and moves the blocks to `kept` so
// that a line arriving later is recognized and not shown twice.
std::vector<AgentEvent> Mapper::keep(std::vector<Streaming> blocks)
{
    std::vector<AgentEvent> out;
    for (auto& open : blocks) {
        // For a tool block `text` holds the call's id, not its input, so no call could be told
        // from it. It is dropped without being remembered, and a line that comes later still
        // starts the call.
        if (open.kind == Streaming::Kind::Tool)
            continue;
        // A block with no text makes no event but is still remembered below.
        if (!open.text.empty()) {
            AgentEventPayload payload = open.kind == Streaming::Kind::Thinking
                ? AgentEventPayload(Reasoning { .block = open.block, .text = open.text, .encrypted = false })
                : AgentEventPayload(AssistantText { .block = open.block, .text = open.text });
            out.push_back(build(last_session_id.value_or(""), std::nullopt, std::nullopt, std::move(payload)));
        }
        // The payload above copied the text, which place() needs here to match a late line. Moving
        // the block before that would leave the event empty.
        kept.push_back(std::move(open));
    }
    return out;
}

// Finds which streamed block a whole line belongs to, since the line itself gives no index. None
// means the line cannot be tied to the stream: it is a subagent's, no message has started, or it
// is of another message than the one being streamed.
std::optional<Mapper::Place> Mapper::place(p::line::Assistant const& line) const
{
    auto const& message = line.message;
    if (line.parent_tool_use_id || !message_id || *message_id != message.id)
        return std::nullopt;
    auto count = block_counts.find(message.id);
    // The fallback when nothing matches: the next index after those already taken by whole lines
    // of this message, 0 for the first.
    Place at { .index = count == block_counts.end() ? 0 : count->second, .late = false };
    auto finished = finishes(line);
    if (!finished)
        return at;
    // Blocks are matched by kind and exact text, or by id for a call. Open blocks are tried before
    // kept ones. If "Hi" at index 0 was kept when block 1 began, its line arriving now gives index
    // 0 with `late` set.
    auto same = [&](Streaming const& s) {
        return s.block.messageId == message.id && s.kind == finished->kind && s.text == *finished->what;
    };
    if (auto open = std::find_if(streaming.begin(), streaming.end(), same); open != streaming.end())
        at.index = open->block.index;
    else if (auto done = std::find_if(kept.begin(), kept.end(), same); done != kept.end())
        at = Place { .index = done->block.index, .late = true };
    return at;
}

// ---- system lines

Result<std::optional<AgentEvent>> Mapper::map_system(p::SystemEvent& event)
{
    namespace s = p::system;
    return std::visit(
        [&](auto& e) -> std::optional<AgentEvent> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, s::Init>) {
                // Kept for map_result_usage, which picks this model's context window from the
                // result's list.
                model = e.model;
                SessionInfo info;
                info.cwd = e.cwd;
                info.model = e.model;
                info.harnessVersion = e.claude_code_version;
                info.tools = std::move(e.tools);
                info.mcpServers = std::move(e.mcp_servers);
                info.subagentTypes = std::move(e.agents);
                Settings settings;
                settings.model = e.model;
                settings.approvalPolicy = e.permissionMode;
                settings.fastMode = e.fast_mode_state;
                info.settings = std::move(settings);
                return build(std::move(e.session_id), std::nullopt, std::nullopt, TurnStarted { .info = std::move(info) });
            } else if constexpr (std::is_same_v<E, s::Status>) {
                // Only these two states are worth an event; any other status, or none, is passed
                // over.
                if (e.status == "compacting")
                    return build(std::move(e.session_id), std::nullopt, std::nullopt, ContextCompactionStarted {});
                if (e.status == "requesting")
                    return build(std::move(e.session_id), std::nullopt, std::nullopt, ModelRequestStarted {});
                return none();
            } else if constexpr (std::is_same_v<E, s::TaskStarted>) {
                auto sub = subagent_of(e.tool_use_id, e.subagent_type);
                // The label falls back to the kind of task when no subagent type is given, so the
                // start has one even for a task that is no subagent.
                SubagentStarted payload { .agentId = std::move(e.task_id),
                    .label = e.subagent_type ? *e.subagent_type : e.task_type,
                    .description = std::move(e.description), .prompt = std::move(e.prompt) };
                return build(std::move(e.session_id), std::move(sub), std::nullopt, std::move(payload));
            } else if constexpr (std::is_same_v<E, s::TaskProgress>) {
                auto sub = subagent_of(e.tool_use_id, e.subagent_type);
                SubagentProgress payload { .agentId = std::move(e.task_id), .description = std::move(e.description),
                    .lastTool = std::move(e.last_tool_name), .usage = tokens_only(e.usage.total_tokens, false) };
                return build(std::move(e.session_id), std::move(sub), std::nullopt, std::move(payload));
            } else if constexpr (std::is_same_v<E, s::TaskNotification>) {
                auto sub = subagent_of(e.tool_use_id, std::nullopt);
                // Stays none when the notification has no usage, so an unknown count is not shown
                // as zero.
                std::optional<::tolk::Usage> usage;
                if (e.usage)
                    usage = tokens_only(e.usage->total_tokens, false);
                SubagentCompleted payload { .agentId = std::move(e.task_id), .status = std::move(e.status),
                    .summary = std::move(e.summary), .usage = std::move(usage) };
                return build(std::move(e.session_id), std::move(sub), std::nullopt, std::move(payload));
            } else if constexpr (std::is_same_v<E, s::BackgroundTasksChanged>) {
                BackgroundTasksChanged payload;
                for (auto& t : e.tasks) {
                    payload.tasks.push_back({ .taskId = std::move(t.task_id), .taskType = std::move(t.task_type),
                        .description = std::move(t.description) });
                }
                return build(std::move(e.session_id), std::nullopt, std::nullopt, std::move(payload));
            } else if constexpr (std::is_same_v<E, s::ThinkingTokens>) {
                return build(std::move(e.session_id), std::nullopt, std::nullopt,
                    UsageUpdate { .usage = tokens_only(e.estimated_tokens, true) });
            } else if constexpr (std::is_same_v<E, s::CompactBoundary>) {
                // The size from before the compaction no longer holds. Without this, a result that
                // came before the next assistant message would report the old, fuller context.
                context_tokens.reset();
                auto& m = e.compact_metadata;
                return build(std::move(e.session_id), std::nullopt, std::nullopt,
                    ContextCompacted { .trigger = std::move(m.trigger), .preTokens = m.pre_tokens,
                        .postTokens = m.post_tokens, .durationMs = m.duration_ms });
            } else if constexpr (std::is_same_v<E, s::PermissionDenied>) {
                return build(std::move(e.session_id), std::nullopt, std::nullopt,
                    PermissionDenied { .toolName = std::move(e.tool_name), .toolUseId = std::move(e.tool_use_id),
                        .message = std::move(e.message) });
            } else if constexpr (std::is_same_v<E, s::ApiRetry>) {
                std::optional<std::string> reason = std::move(e.error);
                // "unknown" tells the user nothing, so the retry is sent without a reason.
                if (reason == "unknown")
                    reason.reset();
                return build(std::move(e.session_id), std::nullopt, std::nullopt,
                    ApiRetry { .attempt = e.attempt, .maxRetries = e.max_retries, .status = e.error_status,
                        .reason = std::move(reason) });
            } else if constexpr (std::is_same_v<E, s::Notification>) {
                // The other notifications are dropped; fast mode's are known by the prefix of
                // their key.
                if (!e.key.starts_with("fast-mode-"))
                    return none();
                return build(std::move(e.session_id), std::nullopt, std::nullopt, FastModeNotice { .text = std::move(e.text) });
            } else if constexpr (std::is_same_v<E, s::Informational>) {
                // A hook's block reason comes this way: without it the prompt looks ignored.
                if (trim(e.content).empty())
                    return none();
                // Its levels: info, notice, suggestion, warning; a warning
                // (a hook that blocked) stands out as an error row.
                bool warning = e.level == "warning";
                return notice(std::move(e.session_id), std::move(e.content), warning ? ErrorLevel::Error : ErrorLevel::Notice);
            } else if constexpr (std::is_same_v<E, s::SessionWritesLost>) {
                return alert(std::move(e.session_id), writes_lost_text(e));
            } else if constexpr (std::is_same_v<E, s::ModelRefusal> || std::is_same_v<E, s::ModelRefusalNoFallback>) {
                if (trim(e.content).empty())
                    return none();
                return alert(std::move(e.session_id), std::move(e.content));
            } else if constexpr (std::is_same_v<E, s::LocalCommandOutput>) {
                // What /cost, /context and the like print: their whole answer.
                if (trim(e.content).empty())
                    return none();
                return notice(std::move(e.session_id), std::move(e.content));
            } else if constexpr (std::is_same_v<E, s::PluginInstall>) {
                // Other states of an installation are passed over. The text grows by what is
                // known: the name if it is not empty, then the error if it is not blank.
                if (e.status != "failed")
                    return none();
                std::string text = "Claude Code could not install the plugin";
                if (e.name && !e.name->empty())
                    text += " " + *e.name;
                if (e.error && !trim(*e.error).empty())
                    text += ": " + *e.error;
                return alert(std::move(e.session_id), std::move(text));
            } else if constexpr (std::is_same_v<E, s::FilesPersisted>) {
                if (e.failed.empty())
                    return none();
                // One heading, then a line per file with its error in brackets, left out when
                // blank: "Claude Code could not save 2 files:", "a.txt (denied)", "b.txt".
                std::string text = e.failed.size() == 1 ? "Claude Code could not save a file:"
                                                        : "Claude Code could not save " + std::to_string(e.failed.size()) + " files:";
                for (auto const& f : e.failed)
                    text += "\n" + f.filename + (trim(f.error).empty() ? "" : " (" + f.error + ")");
                return alert(std::move(e.session_id), std::move(text));
            } else {
                // Hooks and their progress, task updates, turn summaries,
                // command lists (the reader refreshes the cache), the
                // agent's own state and progress reports, a remote mirror's
                // trouble, recalled memories and unknown subtypes say
                // nothing the user sees.
                return none();
            }
        },
        event);
}

// ---- results and rate limits

::tolk::Usage Mapper::map_result_usage(p::Usage const& usage, json::Json const& model_usage, double cost) const
{
    ::tolk::Usage out;
    // The per-model figures are free-form JSON and are read field by field. Anything but an object
    // leaves the list empty, and the turn's own totals below are still filled in.
    nlohmann::json const& mu = model_usage.get();
    if (mu.is_object()) {
        // nlohmann keeps object keys sorted byte by byte, the order wanted here.
        for (auto const& [name, v] : mu.items()) {
            ModelUsage m;
            m.model = name;
            // A model whose value is not an object is still listed, by name alone.
            if (v.is_object()) {
                m.inputTokens = non_negative(v, "inputTokens");
                m.outputTokens = non_negative(v, "outputTokens");
                m.cachedInputTokens = non_negative(v, "cacheReadInputTokens");
                m.cacheWriteTokens = non_negative(v, "cacheCreationInputTokens");
                m.webSearchRequests = non_negative(v, "webSearchRequests");
                m.contextWindow = non_negative(v, "contextWindow");
                m.maxOutputTokens = non_negative(v, "maxOutputTokens");
                if (auto it = v.find("costUSD"); it != v.end() && it->is_number())
                    m.costUsd = it->get<double>();
            }
            out.perModel.push_back(std::move(m));
        }
    }
    // Chooses the entry whose context window describes the turn: the model named by the last init,
    // or the only entry there is. With two entries and no match it stays null, and no context
    // window is reported rather than a wrong one. The pointer is taken once the list has stopped
    // growing.
    ModelUsage const* turn_model = nullptr;
    if (model) {
        auto it = std::find_if(out.perModel.begin(), out.perModel.end(), [&](auto const& m) { return m.model == *model; });
        if (it != out.perModel.end())
            turn_model = &*it;
    }
    if (!turn_model && out.perModel.size() == 1)
        turn_model = &out.perModel.front();
    out.inputTokens = usage.input_tokens;
    out.outputTokens = usage.output_tokens;
    out.cachedInputTokens = usage.cache_read_input_tokens;
    out.cacheWriteTokens = usage.cache_creation_input_tokens;
    // With one side missing the other still counts: input 10 and no output give 10. With both
    // missing the total stays none. Cached tokens are reported separately and are not part of this
    // sum.
    if (usage.input_tokens || usage.output_tokens)
        out.totalTokens = usage.input_tokens.value_or(0) + usage.output_tokens.value_or(0);
    out.costUsd = cost;
    // Needs both the size, taken from the last top-level assistant message with usage, and the
    // chosen model's limit. After a reset or compaction the size is none until such a message
    // comes.
    if (context_tokens && *context_tokens != 0 && turn_model && turn_model->contextWindow)
        out.contextWindow = ContextWindow { .usedTokens = *context_tokens, .maxTokens = *turn_model->contextWindow };
    return out;
}

std::optional<AgentEvent> Mapper::map_result(p::ResultEvent& event)
{
    if (auto* s = std::get_if<p::result::Success>(&event)) {
        // The result of a task notification that ran no model turn completes nothing the user
        // asked for. Leaving here also keeps `answered` and `last_final` as they are for the real
        // result.
        if (s->origin && s->origin->kind == "task-notification" && s->num_turns == 0)
            return none();
        bool auth_failed = false;
        // Only a failed turn is searched for sign-in trouble, so an ordinary answer that quotes
        // these phrases does not count as one.
        if (s->is_error) {
            std::string lower = s->result;
            // Lowers A to Z only, independent of the locale; that is enough for the English
            // phrases looked for below. It works on a copy, as the result's text is sent on with
            // its own case.
            std::transform(lower.begin(), lower.end(), lower.begin(),
                [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
            auth_failed = lower.find("please run /login") != std::string::npos
                || lower.find("failed to authenticate") != std::string::npos
                || lower.find("not logged in") != std::string::npos;
        }
        std::optional<std::string> final_text = std::move(s->result);
        // A turn without any top-level text may carry the previous turn's final text again. If the
        // last turn ended with "Done" and this one answered nothing yet also says "Done", the text
        // is dropped; had it streamed or sent "Done" itself, it would stay.
        bool repeated = !answered && !final_text->empty() && final_text == last_final;
        // Saved before the text is dropped, so a third turn with the same text is recognized too.
        last_final = final_text;
        answered = false;
        if (repeated)
            final_text.reset();
        TurnCompleted done { .status = s->is_error ? TurnStatus::Error : TurnStatus::Success,
            .stopReason = std::move(s->stop_reason), .finalText = std::move(final_text),
            .usage = map_result_usage(s->usage, s->modelUsage, s->total_cost_usd), .durationMs = s->duration_ms,
            .head = std::nullopt, .authFailed = auth_failed };
        return build(std::move(s->session_id), std::nullopt, std::nullopt, std::move(done));
    }
    auto& e = std::get<p::result::ErrorDuringExecution>(event);
    // The next turn starts as unanswered. `last_final` is left alone, so it goes on naming the
    // text of the last successful result.
    answered = false;
    // The limits ("error_max_turns", …) carry no terminal reason: the
    // subtype says why the turn ended.
    std::optional<std::string> why = error_result_text(e);
    // Takes the most exact reason there is: the terminal reason, then the startup failure, then
    // the subtype. The text above had to be made first because this may move the subtype out. The
    // startup reason is only copied, as refused_sign_in reads it again below.
    std::string reason = e.terminal_reason ? std::move(*e.terminal_reason)
        : e.startup_failure_reason          ? *e.startup_failure_reason
                                            : std::move(e.subtype);
    TurnCompleted done { .status = TurnStatus::Error, .stopReason = std::move(reason), .finalText = std::move(why),
        .usage = map_result_usage(e.usage, e.modelUsage, e.total_cost_usd), .durationMs = e.duration_ms,
        .head = std::nullopt, .authFailed = refused_sign_in(e) };
    return build(std::move(e.session_id), std::nullopt, std::nullopt, std::move(done));
}

// Text for the user is carried as an Error event that is not fatal. The level tells a plain notice
// from a row that stands out as an error.
std::optional<AgentEvent> Mapper::notice(std::string session_id, std::string text, ErrorLevel level)
{
    return build(std::move(session_id), std::nullopt, std::nullopt,
        Error { .source = ErrorSource::Harness, .message = std::move(text), .fatal = false, .level = level });
}

std::optional<AgentEvent> Mapper::map_auth(p::line::AuthStatus& line)
{
    // Progress of a sign-in says nothing here; its failure does.
    if (!line.error || trim(*line.error).empty())
        return none();
    return alert(std::move(line.session_id), "Claude Code could not sign in: " + *line.error);
}

std::optional<AgentEvent> Mapper::map_rate_limit(p::line::RateLimitEvent& line)
{
    auto& info = line.rate_limit_info;
    // A missing flag counts as no overage, so an allowed state without it stays quiet. A status
    // other than the two allowed ones is reported either way.
    bool overage = info.isUsingOverage.value_or(false);
    // An allowed state is news only while overage is being spent.
    if ((info.status == "allowed" || info.status == "allowed_warning") && !overage)
        return none();
    std::optional<std::string> resets;
    if (info.resetsAt)
        resets = reset_time_text(*info.resetsAt);
    RateLimited payload { .status = std::move(info.status), .resetsAt = std::move(resets),
        .limitType = std::move(info.rateLimitType), .overageStatus = std::move(info.overageStatus),
        .usingOverage = overage, .overageDisabledReason = std::move(info.overageDisabledReason) };
    return build(std::move(line.session_id), std::nullopt, std::nullopt, std::move(payload));
}

// ---- control lines

std::optional<AgentEvent> Mapper::map_control(p::line::ControlRequest& line)
{
    if (auto* elicitation = std::get_if<p::ElicitationRequest>(&line.request))
        return map_elicitation(std::move(line.request_id), *elicitation);
    auto* request = std::get_if<p::PermissionRequest>(&line.request);
    if (!request)
        return none(); // the reader answers it with an error
    // The session id is the one of the last event built, and empty if there has been none yet.
    std::string session = last_session_id.value_or("");
    // The agent's question tool arrives as a permission request but is shown as questions. If its
    // input does not read as questions, control falls through to an ordinary permission request,
    // so the user can still answer and the agent is not left waiting.
    if (request->tool_name == "AskUserQuestion") {
        if (auto questions = p::parse_ask_input(request->input)) {
            // Entered in the table before the event is returned, so an answer to the event finds
            // its request. The id is copied because the payload needs it too.
            pending->insert(line.request_id, permissions::pending_questions(*request));
            QuestionsAsked payload { .requestId = line.request_id, .toolUseId = request->tool_use_id,
                .questions = p::to_questions(*questions) };
            return build(std::move(session), std::nullopt, std::nullopt, std::move(payload));
        }
    }
    // Built while the request is whole: the payload below moves its fields out one by one.
    auto made = permissions::pending_request(*request);
    pending->insert(line.request_id, std::move(made.request));
    PermissionRequested payload { .requestId = std::move(line.request_id), .toolUseId = std::move(request->tool_use_id),
        .toolName = std::move(request->tool_name), .displayName = std::move(request->display_name),
        .title = std::move(request->title), .description = std::move(request->description),
        .input = std::move(request->input), .blockedPath = std::move(request->blocked_path),
        .decisionReason = std::move(request->decision_reason),
        .decisionReasonType = std::move(request->decision_reason_type), .agentId = std::move(request->agent_id),
        .options = std::move(made.options) };
    return build(std::move(session), std::nullopt, std::nullopt, std::move(payload));
}

std::optional<AgentEvent> Mapper::map_elicitation(std::string request_id, p::ElicitationRequest& request)
{
    auto made = permissions::pending_elicitation(request);
    // Copied out before the request is moved into the table, because the event has to carry it
    // too.
    std::string tool_use_id = made.request.tool_use_id;
    pending->insert(request_id, std::move(made.request));
    QuestionsAsked payload { .requestId = std::move(request_id), .toolUseId = std::move(tool_use_id),
        .questions = std::move(made.questions) };
    return build(last_session_id.value_or(""), std::nullopt, std::nullopt, std::move(payload));
}

std::optional<AgentEvent> Mapper::map_cancel(p::line::ControlCancelRequest const& line)
{
    // Taking the entry out means a later answer no longer finds it. An id not in the table has
    // nothing left to withdraw and gives no event. The tool call's id comes from the stored entry.
    auto removed = pending->take(line.request_id);
    if (!removed)
        return none();
    return build(last_session_id.value_or(""), std::nullopt, std::nullopt,
        withdrawn_request(line.request_id, removed->tool_use_id));
}

// ---- conversation lines

Result<std::optional<AgentEvent>> Mapper::map_stream(p::line::StreamEvent& line)
{
    std::optional<Subagent> sub;
    if (line.parent_tool_use_id)
        sub = Subagent { .id = *line.parent_tool_use_id, .label = std::nullopt };
    // Frames give only an index; the message they belong to is the last one started. Without one
    // the frame fails, and the reader records that and goes on with the next line.
    auto block = [&](std::uint32_t index) -> Result<BlockRef> {
        if (!message_id)
            return Fail("content block frame arrived before any message_start");
        return BlockRef { .messageId = *message_id, .index = index };
    };
    // Moves the session id and the subagent out, so it can be called only once per line.
    auto emit = [&](DeltaEvent delta) -> Result<std::optional<AgentEvent>> {
        return std::optional<AgentEvent>(build(std::move(line.session_id), std::move(sub), std::nullopt, Delta { .delta = std::move(delta) }));
    };
    // The top-level blocks this stream opens, until their line finishes them.
    auto open_block = [&](BlockRef const& ref, Streaming::Kind kind) -> Streaming& {
        // Finds the block or opens it, so a delta whose block start was not read still gathers its
        // text. The reference points into `streaming` and holds only until that list next changes.
        auto open = std::find_if(streaming.begin(), streaming.end(), [&](Streaming const& s) { return s.block == ref; });
        if (open == streaming.end())
            open = streaming.insert(streaming.end(), Streaming { .block = ref, .kind = kind, .text = {} });
        return *open;
    };
    namespace f = p::frame;
    if (auto* start = std::get_if<f::MessageStart>(&line.event)) {
        // place() ties lines only to the current message, so blocks kept from the previous one can
        // no longer match. The comparison must come before the id is replaced.
        if (start->message.id != message_id)
            kept.clear();
        message_id = std::move(start->message.id);
        return none();
    }
    if (auto* start = std::get_if<f::ContentBlockStart>(&line.event)) {
        // Block types the window does not draw leave here, before the message is looked up, so
        // they cause no failure either.
        BlockType type;
        if (std::holds_alternative<p::content::Text>(start->content_block))
            type = block::Text {};
        else if (std::holds_alternative<p::content::Thinking>(start->content_block))
            type = block::Thinking {};
        else if (auto* tool = std::get_if<p::content::ToolUse>(&start->content_block))
            type = block::ToolUse { .id = std::move(tool->id), .name = std::move(tool->name) };
        else
            return none();
        auto ref = TRY(block(start->index));
        // Only top-level blocks are followed. A call is remembered by its id, which its whole line
        // repeats; text and thinking start empty and grow with the deltas.
        if (!sub) {
            if (auto const* tool = std::get_if<block::ToolUse>(&type))
                open_block(ref, Streaming::Kind::Tool).text = tool->id;
            else
                open_block(ref, std::holds_alternative<block::Thinking>(type) ? Streaming::Kind::Thinking : Streaming::Kind::Text);
        }
        return emit(BlockStart { .block = std::move(ref), .blockType = std::move(type) });
    }
    if (auto* d = std::get_if<f::ContentBlockDelta>(&line.event)) {
        auto ref = TRY(block(d->index));
        if (auto* t = std::get_if<p::delta::TextDelta>(&d->delta)) {
            if (!sub) {
                // Streamed text already shows the answer, so map_result will not take the final
                // text for a repeat of the previous turn's.
                answered = true;
                open_block(ref, Streaming::Kind::Text).text += t->text;
            }
            return emit(TextDelta { .block = std::move(ref), .text = std::move(t->text) });
        }
        // Thinking goes out as the same kind of delta as text; the block's start told which of the
        // two it is. The text is added to the open block before it is moved into the event.
        if (auto* t = std::get_if<p::delta::ThinkingDelta>(&d->delta)) {
            if (!sub)
                open_block(ref, Streaming::Kind::Thinking).text += t->thinking;
            return emit(TextDelta { .block = std::move(ref), .text = std::move(t->thinking) });
        }
        // Pieces of a call's input are passed on but not gathered, since the whole line brings the
        // complete input.
        if (auto* j = std::get_if<p::delta::InputJsonDelta>(&d->delta))
            return emit(InputDelta { .block = std::move(ref), .partialJson = std::move(j->partial_json) });
        return none();
    }
    if (auto* stop = std::get_if<f::ContentBlockStop>(&line.event)) {
        // The block is not taken out of `streaming` here: it stays until its whole line comes or
        // unfinished_answers releases it.
        auto ref = TRY(block(stop->index));
        return emit(BlockStop { .block = std::move(ref) });
    }
    return none();
}

Result<std::optional<AgentEvent>> Mapper::map_assistant(p::line::Assistant& line)
{
    auto& message = line.message;
    bool top = !line.parent_tool_use_id;
    // How full the context is after this message: 5 input, 100 output, 2000 read from the cache
    // and 300 written to it make 2405. Each message replaces the figure and does not add to it. A
    // subagent's messages are left out, as they do not fill the main conversation.
    if (top && message.usage) {
        auto const& u = *message.usage;
        context_tokens = u.input_tokens.value_or(0) + u.output_tokens.value_or(0) + u.cache_read_input_tokens.value_or(0)
            + u.cache_creation_input_tokens.value_or(0);
    }
    auto at = place(line);
    // Whole lines of one message arrive block by block, so the count gives the next index when the
    // stream gives none. Taking the larger value keeps it from going back: a late line for index 0
    // with the count at 2 leaves it at 2.
    auto& count = block_counts[message.id];
    std::uint32_t index = at ? at->index : count;
    count = std::max(count, index + 1);
    std::optional<BlockRef> ref;
    // Only a line tied to the stream gets a block reference. Others go out without one, since
    // their index is just a count and no streamed block stands behind it.
    if (at) {
        ref = BlockRef { .messageId = message.id, .index = index };
        // keep() has already sent this text, so a second event would show it twice. The entry is
        // removed because its line has now come.
        if (at->late) {
            // Kept already, before this line came.
            std::erase_if(kept, [&](Streaming const& s) { return s.block == *ref; });
            return none();
        }
        auto finished = finishes(line);
        // The whole line replaces the streamed copy. Left in the list, the block would be sent
        // again by unfinished_answers. An open block of another kind at that index is not the one
        // finished, so it stays.
        std::erase_if(streaming, [&](Streaming const& open) {
            return open.block == *ref && finished && open.kind == finished->kind;
        });
    }
    // The reader records this as a failure to map and goes on.
    if (message.content.empty())
        return Fail("assistant message carried no content block");
    std::optional<Subagent> sub;
    if (line.parent_tool_use_id)
        sub = Subagent { .id = *line.parent_tool_use_id, .label = line.subagent_type };
    auto& first = message.content.front();
    AgentEventPayload payload;
    if (auto* t = std::get_if<p::content::Text>(&first)) {
        // Only top-level text counts as the turn's answer; a subagent's does not.
        answered = answered || top;
        // An API error's text is an error's, redacted as every error is.
        payload = AssistantText { .block = std::move(ref), .text = line.error ? redact_secrets(t->text) : std::move(t->text) };
    }
    else if (auto* t = std::get_if<p::content::Thinking>(&first))
        payload = Reasoning { .block = std::move(ref), .text = std::move(t->thinking), .encrypted = false };
    else if (auto* tool = std::get_if<p::content::ToolUse>(&first))
        payload = ToolCallStarted { .callId = std::move(tool->id), .name = tool->name, .toolType = tool_type(tool->name),
            .input = std::move(tool->input), .rawInput = std::nullopt, .title = std::nullopt };
    else
        return none();
    return std::optional<AgentEvent>(build(std::move(line.session_id), std::move(sub), std::nullopt, std::move(payload)));
}

std::optional<AgentEvent> Mapper::map_user(p::line::User& line)
{
    // Replayed and synthetic messages were not newly typed by the user and bring no new result, so
    // they give no event.
    if (line.isReplay || line.isSynthetic)
        return none();
    std::optional<Subagent> sub;
    if (line.parent_tool_use_id)
        sub = Subagent { .id = *line.parent_tool_use_id, .label = line.subagent_type };
    // Moves the line's id, subagent and time into the event, so only one of the returns below may
    // use it. The line's own timestamp becomes the event's time.
    auto make = [&](AgentEventPayload payload) {
        return std::optional<AgentEvent>(build(std::move(line.session_id), std::move(sub), std::move(line.timestamp), std::move(payload)));
    };
    auto user_message = [](std::string text) {
        UserMessage m;
        m.text = std::move(text);
        return m;
    };
    auto& content = line.message.content.value;
    // The content is either a bare string or a list of blocks; of a list, only the first block is
    // read.
    if (auto* text = std::get_if<std::string>(&content))
        return make(user_message(std::move(*text)));
    auto& blocks = std::get<std::vector<p::UserContentBlock>>(content);
    if (blocks.empty())
        return none();
    auto& first = blocks.front().block;
    if (auto* t = std::get_if<p::user::Text>(&first)) {
        // Claude Code's own marker after an interrupt, not something the user typed.
        if (t->text.starts_with("[Request interrupted by user"))
            return none();
        return make(user_message(std::move(t->text)));
    }
    auto* r = std::get_if<p::user::ToolResult>(&first);
    if (!r)
        return none();
    ToolResult result;
    result.text = tool_result_text(r->content.as_text());
    // A result that does not say whether it failed counts as a success.
    result.isError = r->is_error.value_or(false);
    if (line.tool_use_result) {
        // The image a Read returns is also in the content; the copy in the
        // structured result would double the logged size. A kept text without
        // a "base64" key holds none, and stays text rather than a tree.
        constexpr std::string_view KEY = "\"base64\":";
        auto kept = line.tool_use_result->kept_text();
        if (line.tool_use_result->is_object()
            && (!kept || ::memmem(kept->data(), kept->size(), KEY.data(), KEY.size()))) {
            // get() gives the JSON tree that can be edited. Only a result of type "image" with a
            // file object loses its data; the file's other keys stay.
            nlohmann::json& s = line.tool_use_result->get();
            auto type = s.find("type");
            auto file = s.find("file");
            if (type != s.end() && *type == "image" && file != s.end() && file->is_object())
                file->erase("base64");
        }
        result.structured = std::move(line.tool_use_result);
    }
    // Images come from the content, not the structured copy, and travel inside the event as data
    // URLs: "image/png" with "AAAA" becomes "data:image/png;base64,AAAA".
    for (auto& [media, data] : r->content.images()) {
        result.images.push_back(ImageRef { .path = std::nullopt, .url = "data:" + media + ";base64," + data,
            .mimeType = media });
    }
    return make(ToolCallCompleted { .callId = std::move(r->tool_use_id), .result = std::move(result) });
}

} // namespace tolk::harness::claude_code::mapper
