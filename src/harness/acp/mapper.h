#pragma once
// An ACP agent's updates and prompt answers into common events: streamed
// text and reasoning, tool calls and their results, subagents, context
// window usage, and the start and end of turns. fx's mapping; Grok speaks
// the same protocol and is mapped the same way. No I/O; never fails.
//
//   acp::Mapper mapper(acp::EventContext { session_id, HarnessKind::Fx, seq }, acp::FX_TEXTS);
//   for (auto& event : mapper.map(std::move(update))) co_await ingest(std::move(event), live);
#include "harness/acp/updates.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::acp {

// What a turn the agent ended early says, per agent.
struct StopTexts {
    std::string_view max_turn_requests;
    std::string_view max_tokens;
    std::string_view refused;
};
inline constexpr StopTexts FX_TEXTS {
    .max_turn_requests = "fx stopped: the turn hit its request limit.",
    .max_tokens = "fx stopped: the model hit its output token limit.",
    .refused = "fx refused this prompt.",
};
inline constexpr StopTexts GROK_TEXTS {
    .max_turn_requests = "Grok stopped: the turn hit its request limit.",
    .max_tokens = "Grok stopped: the model hit its output token limit.",
    .refused = "Grok refused this prompt.",
};

class Mapper {
public:
    Mapper(EventContext context, StopTexts texts) : context(std::move(context)), texts(texts) {}

    std::vector<AgentEvent> map(AgentUpdate update);
    // Starts the calls held for their input: a permission request about one
    // must not come before its call.
    std::vector<AgentEvent> flush();

private:
    void start_call(std::vector<AgentEvent>& out, update::ToolCall call);
    void flush_held(std::vector<AgentEvent>& out);
    void file_edits(std::vector<AgentEvent>& out, std::string const& id, std::optional<std::vector<ToolContent>> const& content);
    void ensure_turn(std::vector<AgentEvent>& out);
    void stream(std::vector<AgentEvent>& out, BlockKind kind, std::string id, std::string text);
    void close_open(std::vector<AgentEvent>& out);
    void turn_completed(std::vector<AgentEvent>& out, TurnCompleted payload);
    void message_chunk(std::vector<AgentEvent>& out, update::AgentMessageChunk chunk);
    void plan(std::vector<AgentEvent>& out, update::Plan const& plan);
    void tool_call(std::vector<AgentEvent>& out, update::ToolCall call);
    void tool_call_update(std::vector<AgentEvent>& out, update::ToolCallUpdate call);
    void prompt_result(std::vector<AgentEvent>& out, PromptResponse response);
    void prompt_error(std::vector<AgentEvent>& out, PromptError error);
    // A block boundary: a chunk without a message id no longer continues a
    // suppressed "[context]" message.
    void end_block();

    EventContext context;
    StopTexts texts;
    std::optional<OpenBlock> open;
    std::optional<ContextWindow> window;
    std::map<std::string, std::string> tool_outputs;
    std::set<std::string> suppressed;
    std::set<std::string> subagents;
    // Calls announced with an empty input, started once an update brings it
    // (or anything else comes first), in the order announced.
    std::vector<update::ToolCall> held;
    std::set<std::string> edited;
    std::uint64_t thoughts = 0;
    bool turn_open = false;
};

// The task of a "subagent" call: input.request.task, trimmed; none when empty.
std::optional<std::string> subagent_task(json::Json const& input);
// The report inside a subagent's result envelope, whose end may carry more
// than the string's closing quote.
std::optional<std::string> unwrap_report(std::string_view text);
// One hunk from the first to the last changed line, with three lines of
// context, "@@ -a,b +c,d @@" first; empty when the texts are equal.
std::string unified_diff(std::string_view old_text, std::string_view new_text);

} // namespace tolk::harness::acp
