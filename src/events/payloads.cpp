#include "events/payloads.h"

#include <cstdio>

namespace tolk::json {

// Declared here, not in the header: only this file instantiates the union's
// reader and writer (27 kinds), so includers stay cheap to compile.
template<>
inline constexpr auto UNION<AgentEventPayload> = internally_tagged<AgentEventPayload>("AgentEventPayload", "type",
    { "turn_started", "turn_completed", "user_message", "assistant_text", "reasoning", "delta",
        "tool_call_started", "tool_call_completed", "file_edits", "subagent_started", "subagent_progress",
        "subagent_completed", "background_tasks_changed", "usage_update", "rate_limited", "permission_requested",
        "questions_asked", "permission_decided", "permission_denied", "fast_mode_notice", "model_request_started",
        "context_compaction_started", "api_retry", "context_compacted", "error", "index_record", "unrecognized" },
    CatchAll::Last);

static_assert([] {
    for (std::size_t i = 0; i < std::size(PAYLOAD_TAGS); ++i) {
        if (UNION<AgentEventPayload>.wire[i] != PAYLOAD_TAGS[i])
            return false;
    }
    return true;
}());

bool Codec<AgentEventPayload>::decode(Value const& v, AgentEventPayload& out, Decoder& d)
{
    return detail::read_union(v, out, d);
}

void Codec<AgentEventPayload>::encode(Writer& w, AgentEventPayload const& p)
{
    w.begin_object();
    detail::write_union_body(w, p);
    w.end_object();
}

} // namespace tolk::json

namespace tolk {

bool is_transient(AgentEventPayload const& payload)
{
    switch (payload.index()) {
    case 5:  // delta
    case 13: // usage_update
    case 15: // permission_requested
    case 16: // questions_asked
    case 17: // permission_decided
    case 20: // model_request_started
        return true;
    default:
        return false;
    }
}

std::string_view payload_tag(AgentEventPayload const& payload) { return PAYLOAD_TAGS[payload.index()]; }

std::string reset_time_text(std::int64_t seconds)
{
    // Days rounded towards minus infinity, so the time of day is 0..86399.
    std::int64_t days = seconds / 86400;
    std::int64_t rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm), in
    // 64 bits so any count of seconds is safe.
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // The calendar of the agents' own tooling stops here; a count beyond it
    // is nonsense, shown as the epoch rather than failing the event.
    constexpr std::int64_t MIN_YEAR = -262144;
    constexpr std::int64_t MAX_YEAR = 262143;
    if (year < MIN_YEAR || year > MAX_YEAR)
        return "1970-01-01T00:00:00.000Z";
    char buf[64];
    // Years outside 0..9999 carry a sign, as RFC 3339 extended years do.
    char const* year_format = (year >= 0 && year <= 9999) ? "%04lld" : "%+05lld";
    int n = std::snprintf(buf, sizeof buf, year_format, static_cast<long long>(year));
    std::snprintf(buf + n, sizeof buf - n, "-%02lld-%02lldT%02lld:%02lld:%02lld.000Z", static_cast<long long>(month),
        static_cast<long long>(day), static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
        static_cast<long long>(rem % 60));
    return buf;
}

} // namespace tolk
