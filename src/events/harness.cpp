/*
 * Converts between wire names and Harness values. A name is compared with the known agents first;
 * one that matches none is stored once in a process-wide set behind a lock, and the Harness keeps
 * only a view of that copy.
 */
#include "events/harness.h"

#include "events/agent_traits.h"

#include <array>
#include <mutex>
#include <set>
#include <string>

namespace tolk {

namespace {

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
    // Set nodes stay in place when others are added, so the view remains valid after the lock is
    // released.
    return *it;
}

Harness Harness::from_wire_name(std::string_view name)
{
    for (Harness known : events::KNOWN_AGENTS) {
        if (events::traits(known).wire_name == name)
            return known;
    }
    Harness h(HarnessKind::Unrecognized);
    h.m_name = harness::intern(name);
    return h;
}

std::string_view Harness::wire_name() const
{
    if (m_kind == HarnessKind::Unrecognized)
        return m_name;
    return events::traits(m_kind).wire_name;
}

} // namespace tolk
