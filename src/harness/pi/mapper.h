#pragma once
// pi's event lines into common events, numbered from the session's shared
// counter. Pure apart from minting and the ids of streamed messages.
//
//   Mapper mapper(session_id, session.seq, client->context_window);
//   for (auto& event : mapper.map(std::move(pi_event))) co_await ingest(std::move(event));
#include "events/event.h"
#include "harness/pi/parser.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolk::harness::pi::mapper {

using SeqCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using WindowCell = std::shared_ptr<std::atomic<std::uint64_t>>;

// How the last finished assistant message ended.
struct Outcome {
    std::optional<std::string> stop_reason;
    std::optional<std::string> error_message;
};

class Mapper {
public:
    Mapper(std::string session_id, SeqCounter counter, WindowCell context_window);

    std::vector<AgentEvent> map(parser::PiEvent event);
    // A prompt is being steered into the run: the text and thinking the
    // current message has streamed so far, as "assistant_text" and
    // "reasoning" events, so that the log keeps them before the prompt. The
    // rest of each open block streams on under a new message id (a
    // "block_start" for each, after the recorded text), and the message's
    // end then gives only what came after.
    std::vector<AgentEvent> cut();

    std::optional<std::string> message_id;
    std::optional<Outcome> outcome;
    std::optional<::tolk::Usage> usage;
    bool compacted = false;
    // pi 0.73 ends a run with agent_end and never settles: until this pi has
    // settled once, agent_end ends the turn, and a settle right after it
    // adds nothing.
    bool settles = false;
    bool ended_at_end = false;

private:
    AgentEvent mint(AgentEventPayload payload);
    std::vector<AgentEvent> end_turn();
    std::vector<AgentEvent> map_update(parser::AssistantEvent update);
    std::vector<AgentEvent> map_message_end(parser::PiMessage const& message);

    // A tool call block whose id pi has not named yet: its start and pieces
    // wait for it.
    struct HeldCall {
        std::optional<std::string> name;
        std::vector<std::string> pieces;
    };
    std::map<std::uint32_t, HeldCall> held_calls;

    // Text and thinking blocks of the current message as streamed, by
    // position; `recorded` is how much of the text a cut already gave.
    struct Streamed {
        bool thinking = false;
        bool open = false;
        std::string text;
        std::size_t recorded = 0;
    };
    std::map<std::uint32_t, Streamed> streamed;

    std::string session_id;
    SeqCounter counter;
    WindowCell context_window;
};

// The words of a user message's content: a text, or its text blocks joined.
std::string user_text(json::Json const& content);
// What an extension's failure says: "command:boom: kaboom".
std::string extension_error_text(parser::event::ExtensionError const& error);
// The "text" strings of a tool result's content, in order.
std::vector<std::string> flatten_content(json::Json const& content);
// The tool kind by pi's tool name (exact).
ToolType tool_type(std::string_view name);
// A tool result's text: joined content texts, a bare string, or the JSON text.
std::string result_text(json::Json const& result);

} // namespace tolk::harness::pi::mapper
