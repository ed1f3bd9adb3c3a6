/*
 * Lookups and text helpers that lean on the agents' traits and path code, plus a keyword test
 * whose two overloads share one template.
 */
#include "session/harness_text.h"

#include "agents/binpath.h"
#include "events/agent_traits.h"

#include <algorithm>
#include <cctype>

namespace tolk::session {

std::string label(Harness const& harness) { return std::string(events::label(harness)); }

std::optional<Harness> known_from_wire_name(std::string_view name)
{
    // The match is exact, case included, so a near miss yields none.
    for (auto const& h : events::KNOWN_AGENTS)
        if (h.wire_name() == name)
            return h;
    return std::nullopt;
}

std::string agent_path(std::filesystem::path const& program) { return agents::binpath::agent_path(program); }

namespace {

bool mentions(std::string_view text, auto const& needles)
{
    std::string lower(text);
    // Goes through unsigned char because std::tolower is undefined for negative values, which
    // bytes above 0x7F can be where char is signed.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(needles.begin(), needles.end(),
        [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
}

} // namespace

bool mentions_any(std::string_view text, std::initializer_list<std::string_view> needles) { return mentions(text, needles); }
bool mentions_any(std::string_view text, std::vector<std::string_view> const& needles) { return mentions(text, needles); }

} // namespace tolk::session
