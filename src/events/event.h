#pragma once
// One event of a session: the session log line, the payload of the
// "agent_event" front-end event and an element of the store's event lists
// are all the same compact JSON object.
//
//   auto event = AgentEvent::mint(session_id, harness, seq, turn_id, std::nullopt,
//                                 AssistantText { .block = ref, .text = text });
//   std::string line = event_line(event);           // compact JSON + "\n"
//   auto events = TRY(parse_event_lines(log_text)); // all or nothing
#include "events/harness.h"
#include "events/payloads.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk {

struct Subagent {
    std::string id; // tells subagents apart within a session
    std::optional<std::string> label;
    friend bool operator==(Subagent const&, Subagent const&) = default;
};

struct AgentEvent {
    std::string id; // UUID v7 when minted; any text when read
    std::string sessionId;
    Harness harness;
    std::uint64_t seq = 0;
    std::string ts; // RFC 3339 UTC with milliseconds when minted; any text when read
    std::optional<std::string> turnId;
    std::optional<Subagent> subagent;
    AgentEventPayload payload;

    // The only way a new event is made: assigns a UUID v7 id (ordered in
    // minting order across the process) and the current time.
    static AgentEvent mint(std::string session_id, Harness harness, std::uint64_t seq,
        std::optional<std::string> turn_id, std::optional<Subagent> subagent, AgentEventPayload payload);

    friend bool operator==(AgentEvent const&, AgentEvent const&) = default;
};

// Compact JSON, keys in table order, absent values as null.
std::string encode_event(AgentEvent const& event);
// One JSON value (whitespace around it allowed); messages end with the position.
Result<AgentEvent> decode_event(std::string_view text);

// The log line: the compact JSON and one line feed. The store finds turn
// starts by searching raw lines for "type":"user_message" without spaces,
// so this form must stay compact.
std::string event_line(AgentEvent const& event);

// A session log's text into its events, one per line (LF or CR LF; a final
// LF makes no empty line). The first bad line, a blank one included, fails
// the whole read.
Result<std::vector<AgentEvent>> parse_event_lines(std::string_view text);

// The events as one log text (their lines joined), for a fork's copy.
std::string log_text(std::vector<AgentEvent> const& events);

} // namespace tolk

namespace tolk::json {

template<>
inline constexpr auto RECORD<Subagent> = record("Subagent",
    required("id", &Subagent::id),
    optional("label", &Subagent::label));

template<>
struct Codec<AgentEvent> {
    static bool decode(Value const& v, AgentEvent& out, Decoder& d);
    static void encode(Writer& w, AgentEvent const& e);
};

} // namespace tolk::json
