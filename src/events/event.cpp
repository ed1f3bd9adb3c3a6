/*
 * Turns events into compact JSON and back, alone or as whole session logs. Minting builds a new
 * event with its own id and time. Writing and reading go through the codec defined here, which
 * passes the work to generic record code, so one field table decides both directions. The log
 * functions repeat the single-event step for each line.
 */
#include "events/event.h"

#include "base/ids.h"

namespace tolk::json {

// Declared here, not in the header: only this file instantiates the event's
// reader and writer, so includers do not compile the 26-kind union.
template<>
inline constexpr auto RECORD<AgentEvent> = record("AgentEvent",
    required("id", &AgentEvent::id),
    required("sessionId", &AgentEvent::sessionId),
    required("harness", &AgentEvent::harness),
    required("seq", &AgentEvent::seq),
    required("ts", &AgentEvent::ts),
    optional("turnId", &AgentEvent::turnId),
    optional("subagent", &AgentEvent::subagent),
    required("payload", &AgentEvent::payload));

bool Codec<AgentEvent>::decode(Value const& v, AgentEvent& out, Decoder& d)
{
    return detail::decode_builtin(v, out, d);
}

void Codec<AgentEvent>::encode(Writer& w, AgentEvent const& e)
{
    detail::encode_builtin(w, e);
}

} // namespace tolk::json

namespace tolk {

AgentEvent AgentEvent::mint(std::string session_id, Harness harness, std::uint64_t seq,
    std::optional<std::string> turn_id, std::optional<Subagent> subagent, AgentEventPayload payload)
{
    return AgentEvent {
        .id = uuid_v7(),
        .sessionId = std::move(session_id),
        .harness = harness,
        .seq = seq,
        .ts = now_rfc3339(),
        .turnId = std::move(turn_id),
        .subagent = std::move(subagent),
        .payload = std::move(payload),
    };
}

std::string encode_event(AgentEvent const& event)
{
    json::Writer w;
    w.reserve(256);
    json::write(w, event);
    return w.take();
}

Result<AgentEvent> decode_event(std::string_view text) { return json::decode<AgentEvent>(text); }

std::string event_line(AgentEvent const& event)
{
    json::Writer w;
    w.reserve(256);
    json::write(w, event);
    // JSON escapes line feeds inside strings, so the one added here ends the record and cannot be
    // confused with text in the payload.
    std::string line = w.take();
    line += '\n';
    return line;
}

Result<std::vector<AgentEvent>> parse_event_lines(std::string_view text)
{
    std::vector<AgentEvent> events;
    // TRY returns the first error at once, and the events gathered so far go with the local
    // vector.
    for (std::string_view line : json::split_lines(text))
        events.push_back(TRY(decode_event(line)));
    return events;
}

std::string log_text(std::vector<AgentEvent> const& events)
{
    // Each line brings its own line feed, so no separator is needed. No events give an empty
    // string.
    std::string out;
    for (auto const& e : events)
        out += event_line(e);
    return out;
}

} // namespace tolk
