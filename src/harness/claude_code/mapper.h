#pragma once
// Claude Code lines into common events: at most one AgentEvent per line,
// numbered from the session's shared counter (a subagent's events from its
// own counter). Pure apart from minting: no I/O, the pending table's lock
// only for one insert or removal.
//
//   Mapper mapper(session.seq, session.pending);
//   auto event = mapper.map(std::move(line));   // Result<std::optional<AgentEvent>>
#include "events/event.h"
#include "harness/claude_code/parser.h"
#include "harness/claude_code/permissions.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolk::harness::claude_code::mapper {

using SeqCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class Mapper {
public:
    Mapper(SeqCounter seq, std::shared_ptr<harness::PendingTable> pending);

    // An event, nothing, or a failure whose text the reader records.
    Result<std::optional<AgentEvent>> map(parser::ClaudeCodeEvent line);
    // Before each line: a finished block ("assistant_text", "reasoning") for
    // each streamed block whose assistant line never came and that the line
    // takes the place of: a result ends the turn, another message starts,
    // or a later block of the message begins or has its line. Without it the
    // text the user watched stream in is lost.
    std::vector<AgentEvent> unfinished_answers(parser::ClaudeCodeEvent const& line);
    // One event outside any line: no subagent, the time of making.
    AgentEvent synthesize(std::string session_id, AgentEventPayload payload);
    // The one way an event is made here; `time` replaces the minted time.
    AgentEvent build(std::string session_id, std::optional<Subagent> subagent, std::optional<std::string> time,
        AgentEventPayload payload);
    ::tolk::Usage map_result_usage(parser::Usage const& usage, json::Json const& model_usage, double cost) const;

    // Context size at the last top-level assistant message with usage.
    std::optional<std::uint64_t> context_tokens;
    // The message the stream is delivering (last "message_start").
    std::optional<std::string> message_id;
    // The model the last "init" named.
    std::optional<std::string> model;
    std::optional<std::string> last_session_id;
    // The last result's text, and whether the turn since has answered with
    // text of its own: a turn with none (a /compact) whose result repeats
    // the earlier answer has no answer to show.
    std::optional<std::string> last_final;
    bool answered = false;
    std::map<std::string, std::uint32_t> block_counts;
    std::map<std::string, std::uint64_t> subagent_seqs;
    // Top-level blocks of the stream still waiting for their assistant line,
    // in the order they began.
    struct Streaming {
        enum class Kind { Text, Thinking, Tool };
        BlockRef block;
        Kind kind = Kind::Text;
        std::string text; // what streamed; a tool call's id
    };
    std::vector<Streaming> streaming;
    // Blocks of the streaming message kept before their line came: a line
    // that still comes for one is not told twice.
    std::vector<Streaming> kept;

private:
    Result<std::optional<AgentEvent>> map_system(parser::SystemEvent& event);
    std::optional<AgentEvent> map_result(parser::ResultEvent& event);
    std::optional<AgentEvent> map_rate_limit(parser::line::RateLimitEvent& line);
    std::optional<AgentEvent> map_auth(parser::line::AuthStatus& line);
    std::optional<AgentEvent> map_elicitation(std::string request_id, parser::ElicitationRequest& request);
    // A line of text for the user in the conversation: news drawn as a note
    // (notice), or a non-fatal error row (alert).
    std::optional<AgentEvent> notice(std::string session_id, std::string text, ErrorLevel level = ErrorLevel::Notice);
    std::optional<AgentEvent> alert(std::string session_id, std::string text)
    {
        return notice(std::move(session_id), std::move(text), ErrorLevel::Error);
    }
    std::optional<AgentEvent> map_control(parser::line::ControlRequest& line);
    std::optional<AgentEvent> map_cancel(parser::line::ControlCancelRequest const& line);
    Result<std::optional<AgentEvent>> map_stream(parser::line::StreamEvent& line);
    Result<std::optional<AgentEvent>> map_assistant(parser::line::Assistant& line);
    // Where a top-level line of the streaming message belongs: the open block
    // it finishes (its text or call id), else the next by count; `late` when
    // it finishes a block already kept. Nothing for any other line.
    struct Place {
        std::uint32_t index = 0;
        bool late = false;
    };
    std::optional<Place> place(parser::line::Assistant const& line) const;
    std::vector<AgentEvent> keep(std::vector<Streaming> blocks);
    std::optional<AgentEvent> map_user(parser::line::User& line);

    SeqCounter seq;
    std::shared_ptr<harness::PendingTable> pending;
};

// The tool type a Claude Code tool name gives (exact names; "mcp__" prefix).
ToolType tool_type(std::string_view name);
// A tool result's text: the message alone when it is wrapped in
// <tool_use_error> markers, else as given.
std::string tool_result_text(std::string text);

} // namespace tolk::harness::claude_code::mapper
