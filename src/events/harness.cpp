#include "events/harness.h"

#include <array>
#include <mutex>
#include <set>
#include <string>

namespace tolk {

namespace {

// Index = HarnessKind.
constexpr std::array<std::string_view, 5> WIRE_NAMES = { "claude_code", "codex", "pi", "fx", "grok" };

std::mutex UNKNOWN_NAMES_LOCK;
std::set<std::string, std::less<>>& unknown_names()
{
    // Never destroyed: names handed out must outlive every static destructor.
    static auto* names = new std::set<std::string, std::less<>>;
    return *names;
}

} // namespace

std::string_view harness::intern(std::string_view name)
{
    std::lock_guard guard(UNKNOWN_NAMES_LOCK);
    auto& names = unknown_names();
    auto it = names.find(name);
    if (it == names.end())
        it = names.emplace(name).first;
    return *it;
}

Harness Harness::from_wire_name(std::string_view name)
{
    for (std::size_t i = 0; i < WIRE_NAMES.size(); ++i) {
        if (WIRE_NAMES[i] == name)
            return Harness(static_cast<HarnessKind>(i));
    }
    Harness h(HarnessKind::Unrecognized);
    h.m_name = harness::intern(name);
    return h;
}

std::string_view Harness::wire_name() const
{
    if (m_kind == HarnessKind::Unrecognized)
        return m_name;
    return WIRE_NAMES[static_cast<std::size_t>(m_kind)];
}

} // namespace tolk
